// Socket and text utilities shared by every network user of the SDK: a TCP client socket with
// time-outs and a connect that gives up after its own time-out, exact reads, name resolution, line
// readers over a received text, the value of a tagged element, and Base64.
//
// Sockets are POSIX sockets. Every send of the SDK goes through send_all, which sends with
// MSG_NOSIGNAL: a peer that has closed makes the send fail (EPIPE), it never raises SIGPIPE in the
// host. A non-blocking connect in progress reports EINPROGRESS; a receive that runs into the socket's
// receive time-out fails with EAGAIN.
//
// Nothing here keeps global state except the thread's last resolver error; an object or a call
// serves one caller on one thread. Every text helper bounds its writes by the destination it is
// given, whatever the input.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

// ---- Sockets ------------------------------------------------------------------------------------

constexpr int32_t kDefaultConnectTimeoutMs = 3000;
constexpr int32_t kSocketReceiveBufferSize = 16384;
constexpr int32_t kSocketSendBufferSize = 8192;

// A TCP client connection. A plain record: the fields say the socket's state and may be read
// directly. Not copyable; destruction closes the socket.
struct TcpClientSocket {
  int32_t socket = -1;  // -1 when closed
  int32_t connect_timeout_ms = kDefaultConnectTimeoutMs;
  int32_t send_timeout_ms = 0;
  int32_t receive_timeout_ms = 0;
  uint32_t nonblocking = 0;  // last value given to the socket's non-blocking switch
  int32_t no_delay = 0;      // 1 once the Nagle algorithm is off

  TcpClientSocket() = default;
  ~TcpClientSocket() { close(); }
  TcpClientSocket(const TcpClientSocket&) = delete;
  TcpClientSocket& operator=(const TcpClientSocket&) = delete;

  // socket = -1, nonblocking = 0, no_delay = 0 (an open socket is closed first).
  void init();
  // Opens a TCP stream socket of `family` with the two time-outs applied (0 = no time-out) and
  // connect_timeout_ms = 3000. 1, or 0 with the socket closed.
  int32_t create(int32_t send_timeout_ms, int32_t receive_timeout_ms, int family);
  // Connects within connect_timeout_ms. 1 once connected (the socket is blocking again). 0 on an
  // immediate failure, a refused connection or the time-out; the socket then stays open and
  // non-blocking for the caller to close.
  int32_t connect(const sockaddr* address, socklen_t address_length);
  // Switches off the Nagle algorithm. 0 when the option fails; 1 otherwise, also when closed.
  int32_t set_no_delay();
  // Ask for a 16 384-byte receive / 8 192-byte send buffer; a refusal is ignored. Always 1.
  int32_t set_receive_buffer();
  int32_t set_send_buffer();
  // 1, or 0 when the switch fails; 1 when closed.
  int32_t set_nonblocking(uint32_t on);
  void close();
};

// Receives exactly n bytes into buffer. n, or -1 when the peer closes first, on an error or on the
// socket's receive time-out (the bytes received so far are then lost to the caller).
int32_t receive_exact(int32_t socket, void* buffer, int32_t n);

// Sends all n bytes (MSG_NOSIGNAL). n, or -1 on an error or the socket's send time-out.
int32_t send_all(int32_t socket, const void* data, int32_t n);

// Applies send and receive time-outs in milliseconds (0 = none). false when an option fails.
bool set_socket_timeouts(int32_t socket, int32_t send_timeout_ms, int32_t receive_timeout_ms);

// Switches a socket's O_NONBLOCK flag. false when the switch fails.
bool set_socket_nonblocking(int32_t socket, bool on);

// Starts a non-blocking connect and waits at most timeout_ms until the socket is connected. true
// once connected, the socket blocking again; false on an immediate failure other than EINPROGRESS,
// on the time-out or when the connection is refused, with the socket left non-blocking.
bool connect_with_timeout(int32_t socket, const sockaddr* address, socklen_t address_length,
                          int32_t timeout_ms);

// The first address the resolver gives for a host and port.
struct ResolvedAddress {
  sockaddr_storage address;
  socklen_t length;
  int family;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address); }
};

// getaddrinfo(host, decimal port) for stream sockets of any family; *out = its first result. false
// when nothing was resolved; the resolver's code (EAI_*) is then the thread's last socket error.
bool resolve(const char* host, uint16_t port, ResolvedAddress* out);
// The code of the calling thread's last failed resolve, 0 when there was none.
int32_t last_socket_error();

// ---- Text ---------------------------------------------------------------------------------------

// A read position over a NUL-terminated text. length is the text's length without its NUL.
struct LineCursor {
  const char* text = nullptr;
  int32_t position = 0;
  int32_t length = 0;

  LineCursor() = default;
  explicit LineCursor(const char* t);  // position 0, length strlen(t)
};

// Number of lines: a line ends after '\n' or at the end of the text; a final '\n' does not start
// another line. Leaves position 0 and length strlen(text). 0, cursor untouched, for a null text.
int32_t count_lines(LineCursor* cursor);

// Copies the next line, its '\n' included, into destination and advances past it. 1, or 0 for a
// null text, at the end of the text or for a destination of size 0. A line longer than
// destination_size - 1 keeps its first destination_size - 1 characters; the rest of it is skipped,
// so that each call still takes one whole line.
int32_t next_line(char* destination, size_t destination_size, LineCursor* cursor);
template <size_t N>
int32_t next_line(char (&destination)[N], LineCursor* cursor) {
  return next_line(destination, N, cursor);
}

// An element value holds at most 31 characters and its NUL.
constexpr size_t kElementValueSize = 32;

// The first place in text where name stands whole: not followed by a digit, so that "Region1" is not
// found inside "Region10". Null when it does not occur (or for a null text or an empty name).
const char* find_name(const char* text, const char* name);

// From `start`, the characters between the next '>' and the '<' after it, cut to their first 31,
// into out (NUL-terminated). Returns the position just after that '<'; null, with out untouched,
// when either bracket is missing.
const char* element_value(const char* start, char (&out)[kElementValueSize]);

// Bytes that base64_encode needs for `length` source bytes, its NUL included.
constexpr size_t base64_encoded_size(size_t length) { return (length + 2) / 3 * 4 + 1; }

// RFC 4648 Base64 with the standard alphabet and '=' padding, no line breaks, NUL-terminated.
// Returns the number of characters written without the NUL, or -1 (destination empty if it has
// room for the NUL) when destination_size is below base64_encoded_size(length).
int32_t base64_encode(const void* source, size_t length, char* destination, size_t destination_size);
