/*
 * Runs the alarm-stop exchange on the caller's thread: resolve the host, connect, send one text
 * command, gather the reply, judge it. Formatting the command and judging the reply are left to
 * the functions of alarm_text.cpp, so what stays here is the socket, the deadline and the log. A
 * step that fails logs a warning and returns 0 at once, so the result alone does not separate a
 * network failure from a reply that did not confirm.
 */
#include "sdk/control/alarm_command.h"

#include <sys/socket.h>

#include <netdb.h>

#include <cerrno>

#include "platform/tick/tick.h"
#include "sdk/core/client_record.h"
#include "sdk/core/log.h"
#include "sdk/net/net_util.h"

namespace {

constexpr char kStep[] = "alarm command";

// Takes the error as a value, so calls made while logging cannot change it, and returns 0 so that
// a caller can log and leave in one statement.
int32_t FailErrno(const ClientRecord& client, const char* what, int error) {
  char text[128];
  LogClient(LogLevel::kWarning, &client, kStep, "%s: %s", what, ErrnoText(error, text, sizeof text));
  return 0;
}

}  // namespace

int32_t StopAlarm(const ClientRecord& client, int32_t alarm) {
  if (client.host.source_kind == 2) return 0;
  ResolvedAddress address;
  if (!resolve(client.host_name, client.address_port, &address)) {
    LogClient(LogLevel::kWarning, &client, kStep, "resolve \"%s\": %s", LogHostName(client.host_name),
              gai_strerror(last_socket_error()));
    return 0;
  }

  TcpClientSocket s;  // closed on every return
  s.init();
  if (!s.create(kAlarmTimeoutMs, kAlarmTimeoutMs, address.family)) return FailErrno(client, "socket", errno);
  if (!s.connect(address.get(), address.length)) {
    if (errno == ETIMEDOUT) {
      LogClient(LogLevel::kWarning, &client, kStep, "connect: no answer within %d ms", int(s.connect_timeout_ms));
      return 0;
    }
    return FailErrno(client, "connect", errno);
  }

  char command[128];
  const size_t length = FormatAlarmCommand(command, sizeof command, alarm, client.host.profile_number);
  if (length == 0) {
    LogClient(LogLevel::kWarning, &client, kStep, "the command for alarm %d does not fit", int(alarm));
    return 0;
  }
  if (send_all(s.socket, command, int32_t(length)) != int32_t(length)) return FailErrno(client, "send", errno);

  // TCP may deliver the reply in any number of pieces: gather them until the reply is complete or
  // the camera closes, all within the one receive time-out. At the time-out what arrived is judged,
  // since a last line without its '\n' is ended only by the connection.
  char reply[kAlarmReplyCapacity + 1];
  size_t received = 0;
  const uint32_t start = GetTickCount();
  while (!AlarmReplyComplete(reply, received)) {
    // Unsigned subtraction keeps the elapsed time right even when the tick counter wraps between
    // the two readings.
    const uint32_t waited = GetTickCount() - start;
    if (waited >= uint32_t(kAlarmTimeoutMs)) break;
    // Each receive gets only what is left of the deadline: after 1200 ms it may wait 1800 ms. The
    // check above keeps this at 1 ms or more.
    if (!set_socket_timeouts(s.socket, kAlarmTimeoutMs, kAlarmTimeoutMs - int32_t(waited)))
      return FailErrno(client, "socket time-outs", errno);
    const ssize_t n = recv(s.socket, reply + received, size_t(kAlarmReplyCapacity) - received, 0);
    if (n > 0) {
      received += size_t(n);
      continue;
    }
    // An interrupted receive goes back through the deadline check, so signals cannot extend the
    // wait.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return FailErrno(client, "receive", errno);
    break;  // closed, or the time-out
  }
  reply[received] = '\0';
  if (AlarmReplyConfirms(reply)) return 1;
  char shown[64];
  size_t n = 0;
  // Control bytes become '?', so the reply's line breaks cannot split the log line. The cast keeps
  // bytes from 0x80 up from comparing as negative where char is signed.
  for (size_t i = 0; i < received && n < sizeof shown - 1; ++i) shown[n++] = (unsigned char)reply[i] < 0x20 ? '?' : reply[i];
  shown[n] = '\0';
  if (received == 0) {
    LogClient(LogLevel::kWarning, &client, kStep, "no reply within %d ms", int(kAlarmTimeoutMs));
  } else {
    LogClient(LogLevel::kWarning, &client, kStep, "the camera did not confirm: \"%s\"", shown);
  }
  return 0;
}
