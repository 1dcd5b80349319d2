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

// Sends the command for `alarm` to the client's host_name at address_port and judges the one reply
// received within the time-out. 1 when the camera confirmed; 0 otherwise, and for a source_kind of 2
// without any network activity. The socket is closed on every path.
int32_t StopAlarm(const ClientRecord& client, int32_t alarm);
