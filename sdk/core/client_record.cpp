/*
 * Copies the host's start parameters into the client's record and takes the server address apart
 * into a name and a port.
 */
#include "sdk/core/client_record.h"

#include <cstdlib>
#include <cstring>


void HostRecord::CopyFrom(const KVNET_HOST_PARAM& p) {
  source_kind = p.source_kind;
  view_enabled = p.view_enabled;
  profile_number = p.profile_number;
  stream_play_mode = p.stream_play_mode;
  video_window = p.video_window;
  notify_window = p.notify_window;
  notify_message = p.notify_message;
  enhance_mode = p.enhance_mode;
  callback_user_data = p.callback_user_data;
  memcpy(server_address, p.server_address, sizeof server_address);
  // A host array filled to its last byte has no terminator: the final character gives way to one.
  server_address[sizeof server_address - 1] = '\0';
  memcpy(user_name, p.user_name, sizeof user_name);
  user_name[sizeof user_name - 1] = '\0';
  memcpy(password, p.password, sizeof password);
  password[sizeof password - 1] = '\0';
  http_port_param = p.http_port_param;
}

// The record's constructor and destructor belong to the API floor (sdk/api/client_lifecycle.cpp),
// the one floor that sees the type of every part it owns.

void ClientRecord::SplitServerAddress() {
  static_assert(sizeof host_name > sizeof host.server_address);
  memcpy(host_name, host.server_address, sizeof host.server_address);
  host_name[sizeof host.server_address - 1] = '\0';
  const size_t n = strlen(host_name);
  address_port = 80;
  // Runs from the end down to index 1: "cam:8080" gives "cam" and 8080, while "cam:" gives port 0,
  // since atoi finds no digits.
  for (size_t i = n; i-- > 1;) {
    if (host_name[i] != ':') continue;
    address_port = uint16_t(atoi(host_name + i + 1));
    host_name[i] = '\0';
    break;
  }
}
