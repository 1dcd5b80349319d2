// The alarm command channel: one MCTP text command on the camera's address port that asks the camera
// to stop an alarm. Lines end in a single '\n'.
//
//   request                    reply that confirms
//   CMD:ALARM MCTP/1.0 CS      <any line>
//   @1@<alarm>@<profile>       @<n>@<n>@1       (third number 1; the first two are not examined)
//   END                        <any line>       (exactly three lines; the last '\n' may be missing)
#pragma once

#include <cstddef>
#include <cstdint>

struct ClientRecord;

constexpr int kAlarmReplyCapacity = 1024;
constexpr int32_t kAlarmTimeoutMs = 3000;

// Formats the command; returns its length, or 0 when it does not fit `capacity` (with its NUL).
size_t FormatAlarmCommand(char* out, size_t capacity, int32_t alarm, int32_t profile_number);

// Judges a reply text (NUL-terminated): true when it confirms the stop.
bool AlarmReplyConfirms(const char* reply);

// Whether the `length` bytes received so far end the reply: its third line has ended (a third '\n'),
// or the reply buffer is full. A reply whose last line lacks its '\n' ends only with the connection.
bool AlarmReplyComplete(const char* received, size_t length);

// Sends the command for `alarm` to the client's host_name at address_port and judges the reply:
// what arrived until the reply was complete, the camera closed the connection, or the receive
// time-out (3 s in all, however TCP splits the reply) ran out. 1 when the camera confirmed; 0
// otherwise (nothing received included), and for a source_kind of 2 without any network activity.
// The socket is closed on every path.
int32_t StopAlarm(const ClientRecord& client, int32_t alarm);
