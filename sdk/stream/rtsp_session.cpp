/*
 * Opens an RTSP session with a camera through an HTTP tunnel of two connections: requests go out
 * in Base64 on the POST connection, and replies, then the stream, come in on the GET connection.
 * The handshake runs a fixed chain of steps, each of which stops the chain by returning false
 * after its cause has been recorded and logged. Each reply is left as text in one shared buffer,
 * which the next reply overwrites, so a step must parse it before it asks again. The lock guards
 * the sockets, URL, CSeq and session identifier; waits for replies happen outside it, so that
 * another thread can end them by shutting the sockets down.
 */
#include "sdk/stream/rtsp_session.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/sync/event.h"
#include "sdk/core/client_record.h"
#include "sdk/core/log.h"
#include "sdk/core/sdk_state.h"
#include "sdk/net/net_util.h"
#include "sdk/stream/live_session.h"

namespace {

constexpr char kUserAgent[] = "TOVEX_MEDIA_PLAYER";
constexpr char kRtspVersion[] = "RTSP/1.0";
// One byte of the buffer is held back for the terminator, because the parsers search the reply as
// a C string.
constexpr int32_t kMaxReply = RtspTunnelSession::kBufferSize - 1;
// A request's text; its Base64 form must fit the request buffer.
constexpr int32_t kTextSize = 1530;
// The longest text is 1529 characters; that is 510 groups of three, hence 2040 Base64 characters.
// Raising kTextSize without the buffer stops the build here.
static_assert(base64_encoded_size(kTextSize - 1) <= size_t(RtspTunnelSession::kBufferSize));
constexpr int32_t kCookieDigits = 24;
// Interleaved channel pair of the SETUP of track k. Tracks 2 and 3 share 4-5: the camera's messages
// come on 4 whichever of the two it names.
constexpr const char* kChannels[4] = {"0-1", "2-3", "4-5", "4-5"};

// The steady clock keeps deadlines right when the system time is set forwards or backwards during
// a wait.
int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// snprintf that reports a text that does not fit as -1 instead of cutting it.
__attribute__((format(printf, 3, 4))) int32_t FormatText(char* out, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(out, size, format, args);
  va_end(args);
  // vsnprintf returns the length the whole text would have had, without the terminator, so a
  // result equal to size is already one character too long. The -1 needs no check where the text
  // is built: send_request turns it into a failure.
  return n < 0 || size_t(n) >= size ? -1 : n;
}

// Waits until fd has something to read (or has failed) before the deadline.
bool WaitReadable(int fd, int64_t deadline) {
  // A signal may interrupt poll, so each round computes the time left anew; restarting with the
  // full time-out could stretch the wait past the deadline.
  for (;;) {
    const int64_t left = deadline - NowMs();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, int(std::min<int64_t>(left, INT32_MAX)));
    // An error or a hang-up also makes poll return a positive count. The recv that follows is what
    // tells data from a closed or failed connection.
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
}

// Receives exactly n bytes (or drops them when buffer is null) before the deadline.
bool ReceiveBefore(int fd, char* buffer, int32_t n, int64_t deadline) {
  char scratch[512];
  // A count of zero succeeds at once without touching the socket, which lets callers pass an empty
  // remainder such as total - kept.
  while (n > 0) {
    if (!WaitReadable(fd, deadline)) return false;
    char* into = buffer ? buffer : scratch;
    const size_t want = buffer ? size_t(n) : std::min(size_t(n), sizeof scratch);
    const ssize_t r = recv(fd, into, want, MSG_DONTWAIT);
    // A readable report does not guarantee that recv finds data, so a would-block result goes back
    // to waiting; the deadline still ends the loop.
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) return false;
    if (buffer) buffer += r;
    n -= int32_t(r);
  }
  return true;
}

// The tunnel's session cookie: 24 decimal digits from the operating system's random source. A byte
// of 250 or more is drawn again, so that every digit is equally likely.
bool MakeCookie(char (&cookie)[kCookieDigits + 1]) {
  int n = 0;
  while (n < kCookieDigits) {
    uint8_t bytes[32];
    const ssize_t got = getrandom(bytes, sizeof bytes, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (ssize_t i = 0; i < got && n < kCookieDigits; ++i) {
      // The 250 accepted values hold each digit exactly 25 times. With all 256, the digits 0 to 5
      // would come up 26 times and 6 to 9 only 25. For example, 137 gives '7', while 253 is
      // skipped.
      if (bytes[i] < 250) cookie[n++] = char('0' + bytes[i] % 10);
    }
  }
  cookie[kCookieDigits] = '\0';
  return true;
}

// The multiplication is done in 64 bits and then clamped: a setting of 3 000 000 s would be 3 000
// 000 000 ms and becomes INT32_MAX, and a negative setting becomes 0.
int32_t ConnectTimeoutMs() {
  const int64_t ms = int64_t(Sdk().connect_timeout_s.load()) * 1000;
  return int32_t(std::clamp<int64_t>(ms, 0, INT32_MAX));
}

bool Contains(const char* text, const char* part) { return strstr(text, part) != nullptr; }

}  // namespace

RtspTunnelSession::RtspTunnelSession(ClientRecord* client, const RtspTunnelTiming& timing)
    : client_(client), timing_(timing) {
  lock_.Init();
}

// Closing is final here, so no other thread may still be using a descriptor of this session when
// it is destroyed.
RtspTunnelSession::~RtspTunnelSession() {
  JMutexLock hold(lock_);
  retire(receive_socket_);
  retire(send_socket_);
  release_retired();
}

// Takes a socket out of use without closing it; the caller holds lock_. The shutdown wakes a
// thread that is waiting on the descriptor, while the number stays reserved. Closing at once would
// let the system give the same number to another file, which that thread would then read or write.
// A socket that is already -1 is left alone, so repeated calls are harmless.
void RtspTunnelSession::retire(Polled<int32_t>& socket) {
  const int32_t fd = socket;
  if (fd < 0) return;
  shutdown(fd, SHUT_RDWR);
  retired_.push_back(fd);
  socket = -1;
}

// The real close, for the moment when no thread can still hold one of the retired numbers. The
// caller holds lock_.
void RtspTunnelSession::release_retired() {
  for (int32_t fd : retired_) ::close(fd);
  retired_.clear();
}

// Prepares a fresh pair of unconnected sockets for the next handshake and returns 0, -2 when the
// address does not resolve, or -1 when a socket cannot be made. On failure both members stay -1,
// so a handshake started anyway ends in begin_attempt.
int32_t RtspTunnelSession::open_sockets() {
  {
    // Runs on the receiver thread, the only one that receives on these descriptors.
    JMutexLock hold(lock_);
    retire(receive_socket_);
    retire(send_socket_);
    release_retired();
  }
  ResolvedAddress address;
  // The name is resolved between the two locked sections, since a lookup can take long and would
  // hold up close_sockets and the getters.
  if (!resolve(client_->host_name, client_->address_port, &address)) {
    LogClient(LogLevel::kError, client_, "resolve", "\"%s\": %s", LogHostName(client_->host_name),
              gai_strerror(last_socket_error()));
    return -2;
  }
  JMutexLock hold(lock_);
  const int r = ::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  const int s = ::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (r < 0 || s < 0) {
    char text[128];
    // The error text is made before the closes below, which could change errno.
    LogClient(LogLevel::kError, client_, "open sockets", "%s", ErrnoText(errno, text, sizeof text));
    if (r >= 0) ::close(r);
    if (s >= 0) ::close(s);
    return -1;
  }
  receive_socket_ = r;
  send_socket_ = s;
  return 0;
}

// Ends the session from any thread: waits on the sockets return, and later steps see -1 and report
// that the client is stopping. The descriptors themselves are closed by the next open_sockets or
// by the destructor.
void RtspTunnelSession::close_sockets() {
  JMutexLock hold(lock_);
  retire(receive_socket_);
  retire(send_socket_);
}

// Returns a copy made under the lock, because a handshake on another thread may rewrite the buffer
// at any time.
std::string RtspTunnelSession::session_id() const {
  JMutexLock hold(lock_);
  return session_id_;
}

std::string RtspTunnelSession::url() const {
  JMutexLock hold(lock_);
  return url_;
}

uint16_t RtspTunnelSession::cseq() const {
  JMutexLock hold(lock_);
  return cseq_;
}

const char* RtspTunnelSession::reply_failure(ReplyStatus status) const {
  switch (status) {
    case ReplyStatus::kOk: return "no failure";
    case ReplyStatus::kTimedOut: return "no reply";
    case ReplyStatus::kClosed: return "the camera closed the connection";
    case ReplyStatus::kFailed: return "receive failed";
    case ReplyStatus::kBadLength: return "the reply's Content-Length cannot be read";
    case ReplyStatus::kTooLong: return "the reply's header does not fit 2 047 bytes";
  }
  return "?";
}

// Reads one reply into response_, always terminated when the result is kOk, under a single
// deadline for header and body together. It peeks, asks rtsp_reply_length where the reply ends,
// then takes bytes up to that point. With 100 bytes used, 500 more peeked and a total of 180, it
// takes 80 and leaves 420 for the next reader.
RtspTunnelSession::ReplyStatus RtspTunnelSession::receive_reply(int fd, bool with_body) {
  // The camera's next bytes may follow the reply in the same segment (after PLAY, the stream), so
  // the header is looked at with MSG_PEEK and only the reply's own bytes are taken.
  const int64_t deadline = NowMs() + timing_.socket_timeout_ms;
  int32_t used = 0;
  response_[0] = '\0';
  reply_errno_ = 0;
  // Finds out why a read stopped by looking at the socket once more: a passed deadline is a
  // time-out, an end of stream is a close, and the rest is a failure with its errno. The
  // terminator cuts off bytes that a broken read left beyond the given count.
  auto failed = [this, fd, deadline](int32_t received) {
    response_[received] = '\0';
    if (!WaitReadable(fd, deadline)) return ReplyStatus::kTimedOut;
    char probe;
    const ssize_t r = recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (r == 0) return ReplyStatus::kClosed;
    reply_errno_ = r < 0 ? errno : 0;
    return ReplyStatus::kFailed;
  };
  for (;;) {
    if (used == kMaxReply) return ReplyStatus::kTooLong;  // no blank line within the buffer
    if (!WaitReadable(fd, deadline)) return failed(used);
    const ssize_t peeked = recv(fd, response_ + used, size_t(kMaxReply - used), MSG_PEEK | MSG_DONTWAIT);
    if (peeked < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (peeked <= 0) return failed(used);
    const int32_t total = rtsp_reply_length(response_, used + int32_t(peeked), with_body);
    if (total == kReplyMalformed) return ReplyStatus::kBadLength;
    if (total == kReplyIncomplete) {
      // An unfinished header must be consumed, or the next wait would return at once with the same
      // bytes and the loop would spin. The length is computed from the start of response_ each
      // round, so a blank line split between two blocks is still found.
      if (!ReceiveBefore(fd, response_ + used, int32_t(peeked), deadline)) return failed(used);
      used += int32_t(peeked);
      continue;
    }
    // The header is complete and lies beyond `used`, so total > used.
    const int32_t kept = std::min(total, kMaxReply);
    if (!ReceiveBefore(fd, response_ + used, kept - used, deadline)) return failed(used);
    used = kept;
    // What exceeds the buffer is still read off the connection, so that the next reply starts at
    // its own first byte. A reply of 3000 bytes keeps 2047 and drops 953, and still counts as kOk.
    if (!ReceiveBefore(fd, nullptr, total - kept, deadline)) return failed(used);
    if (with_body && rtsp_reply_body_until_pause(response_, used)) used = receive_body_until_pause(fd, used, deadline);
    response_[used] = '\0';
    return ReplyStatus::kOk;
  }
}

int32_t RtspTunnelSession::receive_body_until_pause(int fd, int32_t used, int64_t deadline) {
  // Some cameras send a description without saying its length. Nothing else is due on this
  // connection before the next request, so the body is what arrives until the camera pauses; a new
  // reply or an interleaved packet at the start of a line is never taken into it.
  char scratch[512];
  // Carried from block to block so that a line start is recognised when its newline came in the
  // block before. At first it is the newline that ends the header, so a packet or reply directly
  // after the header gives an empty body.
  char last = response_[used - 1];  // the body's last byte so far, kept or dropped
  for (;;) {
    // Each block starts a new pause, but never beyond the reply's deadline, so a camera that keeps
    // sending cannot hold the loop for ever.
    const int64_t pause_end = std::min(NowMs() + int64_t(timing_.body_pause_ms), deadline);
    if (!WaitReadable(fd, pause_end)) return used;
    const ssize_t peeked = recv(fd, scratch, sizeof scratch, MSG_PEEK | MSG_DONTWAIT);
    if (peeked < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (peeked <= 0) return used;  // the camera closed: the body ends with the connection
    int32_t body = 0;  // the bytes of this block that belong to the body
    bool next_begins = false;
    for (char previous = last; body < int32_t(peeked); previous = scratch[body++]) {
      if (previous != '\n') continue;
      const int32_t left = int32_t(peeked) - body;
      if (scratch[body] == '$' || (left >= 5 && memcmp(scratch + body, "RTSP/", 5) == 0)) {
        next_begins = true;
        break;
      }
    }
    // With 1900 bytes used and 300 belonging to the body, 147 are kept and the other 153 dropped.
    // Once the buffer is full, take is 0 and the body is only drained.
    const int32_t take = std::min(body, kMaxReply - used);
    if (take > 0) {
      if (!ReceiveBefore(fd, response_ + used, take, deadline)) return used;
      used += take;
    }
    // Beyond the buffer the body is read and dropped, as for a reply longer than its buffer.
    if (body > take && !ReceiveBefore(fd, nullptr, body - take, deadline)) return used;
    if (body > 0) last = scratch[body - 1];
    if (next_begins) return used;
  }
}

// Encodes into request_, a member buffer used without the lock, so two encoded sends must not run
// at the same time. The result counts Base64 characters, not those of the text.
int32_t RtspTunnelSession::send_encoded(int fd, const char* text, int32_t length) {
  const int32_t n = base64_encode(text, size_t(length), request_, sizeof request_);
  if (n < 0) return -1;
  return send_all(fd, request_, n);
}

// Records the cause in failure_, logs it, and returns false so that a step can end with "return
// fail(...)". Call it without lock_ held, since the log line reaches the host's callback.
bool RtspTunnelSession::fail(const char* step, const char* format, ...) {
  char cause[400];
  va_list args;
  va_start(args, format);
  vsnprintf(cause, sizeof cause, format, args);
  va_end(args);
  snprintf(failure_, sizeof failure_, "%s: %s", step, cause);
  // Sockets closed under the attempt: the client is stopping, and this is no camera's fault.
  const bool stopping = receive_socket_ < 0;
  LogClient(stopping ? LogLevel::kDebug : LogLevel::kWarning, client_, step, "%s%s", cause,
            stopping ? " (the client is stopping)" : "");
  return false;
}

bool RtspTunnelSession::fail_errno(const char* step, const char* what, int error) {
  char text[128];
  return fail(step, "%s: %s", what, ErrnoText(error, text, sizeof text));
}

bool RtspTunnelSession::send_request(const char* step, int fd, const char* text, int32_t n, bool encoded) {
  if (n < 0) return fail(step, "the request does not fit its buffer (URL too long)");
  const int32_t sent = encoded ? send_encoded(fd, text, n) : send_all(fd, text, n);
  // Only a plain send can be compared with n. An encoded one reports the longer Base64 count: 300
  // characters of text become 400.
  if (sent < 0 || (!encoded && sent != n)) return fail_errno(step, "send", errno);
  return true;
}

bool RtspTunnelSession::expect_reply(const char* step, int fd, bool with_body) {
  const ReplyStatus status = receive_reply(fd, with_body);
  if (status == ReplyStatus::kTimedOut) {
    return fail(step, "no reply within %d ms", int(timing_.socket_timeout_ms));
  }
  if (status == ReplyStatus::kFailed) return fail_errno(step, "receive", reply_errno_);
  if (status != ReplyStatus::kOk) return fail(step, "%s", reply_failure(status));
  return true;
}

// Judges the reply last read into response_. The protocol version plays no part, so the tunnel's
// HTTP reply and the RTSP replies pass through the same test.
bool RtspTunnelSession::expect_ok(const char* step) {
  if (Contains(response_, "200 OK")) return true;
  char status[128];
  read_status_text(response_, status);
  if (status[0] == '\0') return fail(step, "the reply has no status line");
  return fail(step, "the camera answered %s", status);
}

// The attempt's own state: the connections, the camera's address and the tunnel's cookie.
struct RtspTunnelSession::Attempt {
  // Copies of the session's two sockets, used by the steps without the lock. They stay valid as
  // numbers after close_sockets, which shuts the descriptors down but does not close them; a step
  // then simply fails.
  int fd_receive = -1;
  int fd_send = -1;
  ResolvedAddress camera{};
  char cookie[kCookieDigits + 1] = {};
};

// Clears what an earlier attempt left behind, so that an old login, session identifier or track
// list cannot reach the new one, then copies the sockets. It needs open_sockets to have run;
// otherwise the state is kClosed.
bool RtspTunnelSession::begin_attempt(Attempt& a) {
  ClientRecord& c = *client_;
  const int32_t timeout = timing_.socket_timeout_ms;
  memset(track_ids_, 0, sizeof track_ids_);
  failure_[0] = '\0';
  auth_.Reset();
  refused_ = false;
  enum { kReady, kUrlTooLong, kClosed, kOptions } state = kReady;
  int error = 0;
  {
    JMutexLock hold(lock_);
    cseq_ = 1;
    session_id_[0] = '\0';
    a.fd_receive = receive_socket_;
    a.fd_send = send_socket_;
    if (FormatText(url_, sizeof url_, "http://%s:%u/camera-media/profile%d", c.host_name, unsigned(c.http_port),
                   int(c.host.profile_number)) < 0) {
      state = kUrlTooLong;
    } else if (a.fd_receive < 0 || a.fd_send < 0) {
      state = kClosed;
    } else if (!set_socket_timeouts(a.fd_receive, timeout, timeout) ||
               !set_socket_timeouts(a.fd_send, timeout, timeout)) {
      state = kOptions;
      // Saved at once, because leaving the lock and the calls after it may change errno before it
      // is reported.
      error = errno;
    }
  }
  // The line is written outside the lock: the host's log callback runs there.
  switch (state) {
    case kReady: return true;
    case kUrlTooLong: return fail("request URL", "the camera's address makes a URL longer than %d bytes", kUrlSize - 1);
    case kClosed: return fail("tunnel", "the connections were closed (the client is stopping)");
    case kOptions: return fail_errno("tunnel", "socket time-outs", error);
  }
  return false;
}

bool RtspTunnelSession::resolve_camera(Attempt& a) {
  if (resolve(client_->host_name, client_->http_port, &a.camera)) return true;
  return fail("resolve", "HTTP port %u of \"%s\": %s", unsigned(client_->http_port), LogHostName(client_->host_name),
              gai_strerror(last_socket_error()));
}

bool RtspTunnelSession::connect_connection(const char* step, int fd, const Attempt& a) {
  const int32_t connect_ms = ConnectTimeoutMs();
  if (connect_with_timeout(fd, a.camera.get(), a.camera.length, connect_ms)) return true;
  if (errno == ETIMEDOUT) return fail(step, "connect: no answer within %d ms", int(connect_ms));
  return fail_errno(step, "connect", errno);
}

// Opens the receiving half of the tunnel in at most two rounds: the first without a login, the
// second, after a 401, with one. A 401 in the second round ends in answer_login, which refuses to
// answer twice.
bool RtspTunnelSession::open_tunnel_get(Attempt& a) {
  static constexpr char kStep[] = "tunnel GET";
  if (!connect_connection(kStep, a.fd_receive, a)) return false;
  // Made once per attempt and sent in both GET rounds and in the POST; the shared value is what
  // ties the two connections together.
  if (!MakeCookie(a.cookie)) return fail_errno(kStep, "random session cookie", errno);
  char path[32];
  snprintf(path, sizeof path, "/camera-media/profile%d", int(client_->host.profile_number));
  for (;;) {
    // The login goes out only once the camera has asked for it.
    const std::string login = auth_.Header("GET", path);
    char text[kTextSize];
    const int32_t n = FormatText(text, sizeof text,
                                 "GET %s HTTP/1.0\r\nUser-Agent: %s\r\nx-sessioncookie: %s\r\n"
                                 "Accept: application/x-rtsp-tunnelled\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n"
                                 "%s\r\n",
                                 path, kUserAgent, a.cookie, login.c_str());
    if (!send_request(kStep, a.fd_receive, text, n, false)) return false;
    // The tunnel's reply has no body of its own: what follows it on this connection is the tunnel.
    if (!expect_reply(kStep, a.fd_receive, false)) return false;
    int status = 0;
    // The skipped version numbers are not counted, so "HTTP/1.1 401 Unauthorized" yields 1 with
    // status 401. Any other status, or a line that is not HTTP, is left to expect_ok.
    if (sscanf(response_, "HTTP/%*d.%*d %d", &status) != 1 || status != 401) return expect_ok(kStep);
    if (!answer_login(a, kStep)) return false;
  }
}

bool RtspTunnelSession::answer_login(Attempt& a, const char* step) {
  // One byte longer than the client's fields and zeroed, so that a name or password filling its
  // whole field still ends in a terminator.
  char user[sizeof client_->host.user_name + 1] = {}, password[sizeof client_->host.password + 1] = {};
  memcpy(user, client_->host.user_name, sizeof client_->host.user_name);
  memcpy(password, client_->host.password, sizeof client_->host.password);
  const auto challenges = ParseChallenges(response_, strlen(response_));
  const AuthChallenge* challenge = StrongestChallenge(challenges);
  // Read before auth_.Set below. When it is true, the camera has already turned down these
  // credentials, and sending them again would loop.
  const bool answered = auth_.active();
  if (answered || user[0] == '\0' || challenge == nullptr) {
    // Makes handshake return kHandshakeRefused instead of 0, so that its caller can tell a login
    // problem from a connection problem.
    refused_ = true;
    // The copy is wiped on both ways out. A plain memset just before the buffer goes out of scope
    // could be optimised away.
    explicit_bzero(password, sizeof password);
    return fail(step, "the camera refused the login%s",
                answered ? "" : user[0] == '\0' ? " (no user name given)" : " (no challenge we can answer)");
  }
  auth_.Set(*challenge, user, password);
  explicit_bzero(password, sizeof password);
  LogClient(LogLevel::kInfo, client_, step, "the camera asks for a login");
  // The camera closes the refused GET's connection: the answer goes on a fresh one.
  return reopen_receive_socket(a, step) && connect_connection(step, a.fd_receive, a);
}

// Swaps in a new receiving socket for the second GET. The new one is fully prepared before the old
// one is retired, so an error leaves the session's socket as it was.
bool RtspTunnelSession::reopen_receive_socket(Attempt& a, const char* step) {
  const int32_t timeout = timing_.socket_timeout_ms;
  int error = 0;
  bool closed = false;
  {
    JMutexLock hold(lock_);
    // close_sockets may have run while the login was being worked out. Installing a new socket now
    // would bring a stopped session back to life.
    if (receive_socket_ < 0) {
      closed = true;
    } else {
      const int fd = ::socket(a.camera.family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
      if (fd < 0 || !set_socket_timeouts(fd, timeout, timeout)) {
        error = errno;
        if (fd >= 0) ::close(fd);
      } else {
        retire(receive_socket_);
        receive_socket_ = fd;
        // The attempt's copy must follow the member, or the remaining steps would keep using the
        // retired descriptor.
        a.fd_receive = fd;
      }
    }
  }
  if (closed) return fail(step, "the connections were closed (the client is stopping)");
  if (error != 0) return fail_errno(step, "open socket", error);
  return true;
}

// Opens the sending half of the tunnel. No reply is awaited: the header goes out as plain text,
// and the requests after it follow on this connection in Base64.
bool RtspTunnelSession::open_tunnel_post(Attempt& a) {
  static constexpr char kStep[] = "tunnel POST";
  if (!connect_connection(kStep, a.fd_send, a)) return false;
  char path[32];
  snprintf(path, sizeof path, "/camera-media/profile%d", int(client_->host.profile_number));
  const std::string login = auth_.Header("POST", path);  // "" unless the GET was asked for a login
  char text[kTextSize];
  const int32_t n =
      FormatText(text, sizeof text,
                 "POST /camera-media/profile%d HTTP/1.0\r\nUser-Agent: %s\r\nx-sessioncookie: %s\r\n"
                 "Content-Type: application/x-rtsp-tunnelled\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n"
                 "Content-Length: 32767\r\n%s\r\n",
                 int(client_->host.profile_number), kUserAgent, a.cookie, login.c_str());
  if (!send_request(kStep, a.fd_send, text, n, false)) return false;
  // The camera joins the two connections of the tunnel before it reads the first request.
  if (timing_.tunnel_settle_ms > 0) Sleep(timing_.tunnel_settle_ms);
  return true;
}

void RtspTunnelSession::take_banner_figures(const BannerFigures& b) {
  ClientRecord& c = *client_;
  c.video_width = b.figures[0];
  c.video_height = b.figures[1];
  c.frame_rate = b.figures[2];
  // The banner counts in units of 1024 bit/s: 4096 is stored as 4 194 304. Unsigned arithmetic
  // makes a very large figure wrap, where a signed product would be undefined.
  c.stream_bit_rate = uint32_t(b.figures[3]) * 1024u;
}

bool RtspTunnelSession::describe(Attempt& a) {
  static constexpr char kStep[] = "DESCRIBE";
  char text[kTextSize];
  int32_t n;
  {
    JMutexLock hold(lock_);
    n = FormatText(text, sizeof text, "DESCRIBE %s RTSP/1.0\r\nCSeq: %u\r\nAccept: application/sdp\r\nUser-Agent: %s\r\n\r\n",
                   url_, unsigned(cseq_), kUserAgent);
  }
  if (!send_request(kStep, a.fd_send, text, n, true)) return false;
  {
    JMutexLock hold(lock_);
    ++cseq_;
  }
  if (!expect_reply(kStep, a.fd_receive, true)) return false;

  // The maker's banner carries the stream's figures: "width_height_rate_kbps" after the short form,
  // "width*height*rate*kbps" after the long one. The short one counts even when the reply refuses.
  const BannerFigures banner = read_banner(response_, kVendorBanner, '_');
  if (banner.found) client_->vendor_server = 1;
  if (banner.has_figures) take_banner_figures(banner);
  if (!expect_ok(kStep)) return false;
  char why[96];
  // Checked before the tracks and codecs are read, since those readers fall back to defaults and
  // would make an empty description look like a valid one.
  if (!read_session_description(response_, why)) return fail(kStep, "%s", why);
  read_track_ids(response_, track_ids_);
  const BannerFigures rtsp_banner = read_banner(response_, kVendorRtspBanner, '*');
  if (rtsp_banner.has_figures) take_banner_figures(rtsp_banner);
  client_->video_payload = read_video_payload(response_);
  client_->audio_codec = read_audio_codec(response_);
  return true;
}

// Asks for one track and assigns its channel pair: k = 1 requests trackID=1 on channels 2-3. The
// CSeq is used up when the text is built, even if the send then fails.
bool RtspTunnelSession::setup_track(const Attempt& a, int k) {
  char step[24];
  snprintf(step, sizeof step, "SETUP trackID=%d", k);
  char text[kTextSize];
  int32_t n;
  {
    JMutexLock hold(lock_);
    const unsigned seq = cseq_++;
    // Track 0 opens the session, so there is no identifier to send yet; its reply supplies the one
    // that later SETUPs, PLAY and the keep-alive repeat.
    if (k == 0) {
      n = FormatText(text, sizeof text,
                     "SETUP %s/trackID=%c %s\r\nCSeq: %u\r\nTransport: RTP/AVP/TCP;unicast;interleaved=%s\r\n"
                     "User-Agent: %s\r\n\r\n",
                     url_, track_ids_[k], kRtspVersion, seq, kChannels[k], kUserAgent);
    } else {
      n = FormatText(text, sizeof text,
                     "SETUP %s/trackID=%c %s\r\nCSeq: %u\r\nSession: %s\r\n"
                     "Transport: RTP/AVP/TCP;unicast;interleaved=%s\r\nUser-Agent: %s\r\n\r\n",
                     url_, track_ids_[k], kRtspVersion, seq, session_id_, kChannels[k], kUserAgent);
    }
  }
  if (!send_request(step, a.fd_send, text, n, true)) return false;
  if (!expect_reply(step, a.fd_receive, true) || !expect_ok(step)) return false;
  if (k == 0) {
    JMutexLock hold(lock_);
    read_session_id(response_, session_id_);
  }
  return true;
}

// The ascending order matters, because the reply to track 0 brings the session identifier for the
// rest. Tracks the description did not name are 0 and are skipped, and the first failure ends the
// loop.
bool RtspTunnelSession::setup_tracks(const Attempt& a) {
  for (int k = 0; k < 4; ++k) {
    if (track_ids_[k] && !setup_track(a, k)) return false;
  }
  return true;
}

// Starts the stream. After success, the bytes left on the receiving connection belong to the
// stream, so no further reply may be awaited there as a plain request and answer.
bool RtspTunnelSession::play(const Attempt& a) {
  static constexpr char kStep[] = "PLAY";
  char text[kTextSize];
  int32_t n;
  {
    JMutexLock hold(lock_);
    const unsigned seq = cseq_++;
    n = FormatText(text, sizeof text,
                   "PLAY %s %s\r\nCSeq: %u\r\nSession: %s\r\nUTCTime: %lld\r\nRange: npt=0.000-\r\nUser-Agent: %s\r\n\r\n",
                   url_, kRtspVersion, seq, session_id_, static_cast<long long>(time(nullptr)), kUserAgent);
  }
  if (!send_request(kStep, a.fd_send, text, n, true)) return false;
  return expect_reply(kStep, a.fd_receive, true) && expect_ok(kStep);
}

// Returns 1 when the camera is playing, kHandshakeRefused when the login was turned down, and 0
// for other failures. The && chain stops at the first failed step. The sockets are left as they
// are, for the caller to close or reopen.
int32_t RtspTunnelSession::handshake() {
  Attempt a;
  const bool playing = begin_attempt(a) && resolve_camera(a) && open_tunnel_get(a) && open_tunnel_post(a) &&
                       describe(a) && setup_tracks(a) && play(a);
  return playing ? 1 : refused_ ? kHandshakeRefused : 0;
}

// Sends a GET_PARAMETER and returns the number of Base64 characters sent, or -1. The answer is not
// read here, because it arrives on the connection that now carries the stream.
int32_t RtspTunnelSession::keep_alive() {
  const int fd = send_socket_;
  if (fd < 0) return -1;
  char text[kTextSize];
  int32_t n;
  {
    JMutexLock hold(lock_);
    n = FormatText(text, sizeof text, "GET_PARAMETER %s RTSP/1.0\r\nCSeq: %u\r\nSession: %s\r\nUser-Agent: %s\r\n\r\n",
                   url_, unsigned(cseq_), session_id_, kUserAgent);
  }
  if (n < 0) return -1;
  // Sent outside the lock, so that a camera that has stopped reading does not block close_sockets.
  // The CSeq advances only after the send succeeds.
  const int32_t sent = send_encoded(fd, text, n);
  if (sent < 0) return -1;
  JMutexLock hold(lock_);
  ++cseq_;
  return sent;
}

// Must come before close_sockets, after which there is no socket and it returns 0. The lock is
// held during the send, so the socket cannot be retired midway, and the short time-outs limit how
// long other threads wait. It returns 1 only when the whole text went out, and reads no reply.
int32_t RtspTunnelSession::teardown() {
  JMutexLock hold(lock_);
  const int fd = receive_socket_;
  if (fd < 0) return 0;
  // Short time-outs: the client is stopping and must not wait on a camera that does not read.
  (void)set_socket_timeouts(fd, timing_.teardown_timeout_ms, timing_.teardown_timeout_ms);
  char text[kTextSize];
  const int32_t n = FormatText(text, sizeof text, "TEARDOWN %s %s\r\nCSeq: %u\r\nSession: %s\r\n", url_,
                               kRtspVersion, unsigned(cseq_), session_id_);
  ++cseq_;
  return n >= 0 && send_all(fd, text, n) == n ? 1 : 0;
}
