#include "sdk/control/alarm_command.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>

#include "sdk/api/client_record.h"
#include "sdk/transport/net_util.h"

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

  // One receive: the camera answers with one short segment.
  char reply[kAlarmReplyCapacity + 1];
  ssize_t n;
  do n = recv(s.socket, reply, kAlarmReplyCapacity, 0);
  while (n < 0 && errno == EINTR);
  if (n < 0) return 0;
  reply[n] = '\0';
  return AlarmReplyConfirms(reply) ? 1 : 0;
}
