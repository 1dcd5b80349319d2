// Sockets of net_util.h.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "sdk/net/net_util.h"

namespace {

// Holds a getaddrinfo code, not an errno value, for each thread separately. Only a failed
// resolve() writes it and a later success does not clear it; the socket calls leave their cause in
// errno.
thread_local int32_t g_last_socket_error = 0;

// 2500 ms becomes 2 s and 500000 us; the remainder keeps tv_usec below one million, as the kernel
// requires.
timeval ToTimeval(int32_t ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  return tv;
}

// The steady clock does not jump when the system time is set, so deadlines built on it hold.
int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// close() runs first, so socket must already hold -1 or a descriptor that this object owns.
void TcpClientSocket::init() {
  close();
  nonblocking = 0;
  no_delay = 0;
}

// Resets connect_timeout_ms to the default, so a different value has to be set between create()
// and connect(). Returns 1, or 0 with no socket left open.
int32_t TcpClientSocket::create(int32_t send_ms, int32_t receive_ms, int family) {
  close();
  connect_timeout_ms = kDefaultConnectTimeoutMs;
  send_timeout_ms = send_ms;
  receive_timeout_ms = receive_ms;
  // Close-on-exec: a program the host starts must not keep the camera connection open.
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return 0;
  socket = fd;
  nonblocking = 0;
  no_delay = 0;
  if (!set_socket_timeouts(fd, send_ms, receive_ms)) {
    close();
    return 0;
  }
  return 1;
}

// The flag mirrors the descriptor, which is nonblocking during the connect. A failure leaves the
// flag at 1 and the socket open until close().
int32_t TcpClientSocket::connect(const sockaddr* address, socklen_t address_length) {
  if (socket < 0) return 0;
  nonblocking = 1;
  if (!connect_with_timeout(socket, address, address_length, connect_timeout_ms)) return 0;
  nonblocking = 0;
  return 1;
}

int32_t TcpClientSocket::set_no_delay() {
  if (socket < 0) return 1;
  no_delay = 1;
  const int on = 1;
  return setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 ? 1 : 0;
}

// Best effort: if the kernel refuses the size, the connection works with the buffer it has, so the
// result is 1 either way.
int32_t TcpClientSocket::set_receive_buffer() {
  if (socket >= 0) {
    const int size = kSocketReceiveBufferSize;
    (void)setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  return 1;
}

int32_t TcpClientSocket::set_send_buffer() {
  if (socket >= 0) {
    const int size = kSocketSendBufferSize;
    (void)setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  return 1;
}

int32_t TcpClientSocket::set_nonblocking(uint32_t on) {
  if (socket < 0) return 1;
  nonblocking = on;
  return set_socket_nonblocking(socket, on != 0) ? 1 : 0;
}

// Resetting to -1 makes a second call harmless, which init() and create() rely on.
void TcpClientSocket::close() {
  if (socket >= 0) ::close(socket);
  socket = -1;
}

// Returns n or -1. An early end of stream, a timeout and an error all give -1, and bytes already
// read are not reported, so the caller cannot resume the message.
int32_t receive_exact(int32_t socket, void* buffer, int32_t n) {
  auto* p = static_cast<uint8_t*>(buffer);
  int32_t got = 0;
  while (got < n) {
    const ssize_t r = recv(socket, p + got, size_t(n - got), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    got += int32_t(r);
  }
  return n;
}

int32_t send_all(int32_t socket, const void* data, int32_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  int32_t sent = 0;
  while (sent < n) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the process.
    const ssize_t r = send(socket, p + sent, size_t(n - sent), MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    sent += int32_t(r);
  }
  return n;
}

// Zero means waiting without limit for these options; negative values are refused.
bool set_socket_timeouts(int32_t socket, int32_t send_timeout_ms, int32_t receive_timeout_ms) {
  if (socket < 0 || send_timeout_ms < 0 || receive_timeout_ms < 0) return false;
  const timeval send_tv = ToTimeval(send_timeout_ms);
  const timeval receive_tv = ToTimeval(receive_timeout_ms);
  return setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &send_tv, sizeof send_tv) == 0 &&
         setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &receive_tv, sizeof receive_tv) == 0;
}

bool set_socket_nonblocking(int32_t socket, bool on) {
  const int flags = fcntl(socket, F_GETFL);
  if (flags < 0) return false;
  // Changes only O_NONBLOCK and keeps the other status flags; the second fcntl is skipped when
  // nothing changes.
  const int wanted = on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
  return wanted == flags || fcntl(socket, F_SETFL, wanted) == 0;
}

// On success the socket is blocking again. On failure it stays open, possibly nonblocking, with
// the cause in errno.
bool connect_with_timeout(int32_t socket, const sockaddr* address, socklen_t address_length,
                          int32_t timeout_ms) {
  if (!set_socket_nonblocking(socket, true)) return false;
  if (::connect(socket, address, address_length) != 0) {
    // EINTR leaves the connect running on its own, like EINPROGRESS.
    if (errno != EINPROGRESS && errno != EINTR) return false;
    // poll, not select: a host may hold descriptors above FD_SETSIZE.
    const int64_t deadline = NowMs() + (timeout_ms > 0 ? timeout_ms : 0);
    for (;;) {
      pollfd p{socket, POLLOUT, 0};
      // Recomputed on each pass so that signals cannot stretch the wait: 5000 ms interrupted after
      // 1200 leaves 3800.
      const int64_t left = deadline - NowMs();
      const int r = poll(&p, 1, left > 0 ? int(left) : 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        // poll sets no errno on a timeout, so it is supplied here.
        if (r == 0) errno = ETIMEDOUT;
        return false;
      }
      break;
    }
    // Writable also means "failed": a refused or reset connect is reported through SO_ERROR.
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return false;
    if (error != 0) {
      errno = error;
      return false;
    }
  }
  return set_socket_nonblocking(socket, false);
}

// Takes the first address that the resolver lists, IPv4 or IPv6. The family it stores is what
// create() needs, and a failure leaves *out untouched.
bool resolve(const char* host, uint16_t port, ResolvedAddress* out) {
  char service[8];
  snprintf(service, sizeof service, "%u", unsigned(port));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // A null host would resolve to the loopback address; it names no camera.
  const int code = host ? getaddrinfo(host, service, &hints, &list) : EAI_NONAME;
  // The size test protects the memcpy below from an address longer than its destination.
  if (code != 0 || list == nullptr || list->ai_addrlen > sizeof out->address) {
    g_last_socket_error = code != 0 ? code : EAI_FAIL;
    if (list) freeaddrinfo(list);
    return false;
  }
  memset(out, 0, sizeof *out);
  memcpy(&out->address, list->ai_addr, list->ai_addrlen);
  out->length = list->ai_addrlen;
  out->family = list->ai_family;
  freeaddrinfo(list);
  return true;
}

int32_t last_socket_error() { return g_last_socket_error; }
