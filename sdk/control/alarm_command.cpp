#include "sdk/control/alarm_command.h"

#include <sys/socket.h>

#include <cerrno>

#include "platform/tick/tick.h"
#include "sdk/core/client_record.h"
#include "sdk/net/net_util.h"

int32_t StopAlarm(const ClientRecord& client, int32_t alarm) {
  if (client.host.source_kind == 2) return 0;
  ResolvedAddress address;
  if (!resolve(client.host_name, client.address_port, &address)) return 0;

  TcpClientSocket s;  // closed on every return
  s.init();
  if (!s.create(kAlarmTimeoutMs, kAlarmTimeoutMs, address.family)) return 0;
  if (!s.connect(address.get(), address.length)) return 0;

  char command[128];
  const size_t length = FormatAlarmCommand(command, sizeof command, alarm, client.host.profile_number);
  if (length == 0 || send_all(s.socket, command, int32_t(length)) != int32_t(length)) return 0;

  // TCP may deliver the reply in any number of pieces: gather them until the reply is complete or
  // the camera closes, all within the one receive time-out. At the time-out what arrived is judged,
  // since a last line without its '\n' is ended only by the connection.
  char reply[kAlarmReplyCapacity + 1];
  size_t received = 0;
  const uint32_t start = GetTickCount();
  while (!AlarmReplyComplete(reply, received)) {
    const uint32_t waited = GetTickCount() - start;
    if (waited >= uint32_t(kAlarmTimeoutMs)) break;
    if (!set_socket_timeouts(s.socket, kAlarmTimeoutMs, kAlarmTimeoutMs - int32_t(waited))) return 0;
    const ssize_t n = recv(s.socket, reply + received, size_t(kAlarmReplyCapacity) - received, 0);
    if (n > 0) {
      received += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return 0;
    break;  // closed, or the time-out
  }
  reply[received] = '\0';
  return AlarmReplyConfirms(reply) ? 1 : 0;
}
