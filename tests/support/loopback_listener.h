// A listening TCP socket on 127.0.0.1 at a port the system chose, for the scripted peers of the tests.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// The socket (its port in *port), or -1 when none could be opened.
inline int ListenOnLoopback(int* port, int backlog = 4) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}
