// A client record pointing at a loopback camera, as KVNET_ClientStart would leave it for the control
// exports (they read only host_name, http_port, address_port, source_kind and profile_number).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "control/scripted_server.h"
#include "sdk/core/client_record.h"

inline void PointAt(ClientRecord& c, uint16_t port, const char* host = "127.0.0.1") {
  c.host.source_kind = 1;
  c.host.profile_number = 1;
  strncpy(c.host_name, host, sizeof c.host_name - 1);
  c.http_port = port;
  c.address_port = port;
}

inline std::string HttpReply(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: text/html\r\n\r\n" + body;
}

// A loopback port that nothing listens on: bound, then closed.
inline uint16_t UnusedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  close(fd);
  return ntohs(a.sin_port);
}
