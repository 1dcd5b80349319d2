#include "sdk/stream/rtsp_session.h"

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
#include "sdk/core/sdk_state.h"
#include "sdk/net/net_util.h"

namespace {

constexpr char kUserAgent[] = "TOVEX_MEDIA_PLAYER";
constexpr char kRtspVersion[] = "RTSP/1.0";
constexpr int32_t kMaxReply = RtspTunnelSession::kBufferSize - 1;
// A request's text; its Base64 form must fit the request buffer.
constexpr int32_t kTextSize = 1530;
static_assert(base64_encoded_size(kTextSize - 1) <= size_t(RtspTunnelSession::kBufferSize));
constexpr int32_t kCookieDigits = 24;
// Interleaved channel pair of the SETUP of track k. Tracks 2 and 3 share 4-5: the camera's messages
// come on 4 whichever of the two it names.
constexpr const char* kChannels[4] = {"0-1", "2-3", "4-5", "4-5"};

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
  return n < 0 || size_t(n) >= size ? -1 : n;
}

// Waits until fd has something to read (or has failed) before the deadline.
bool WaitReadable(int fd, int64_t deadline) {
  for (;;) {
    const int64_t left = deadline - NowMs();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, int(std::min<int64_t>(left, INT32_MAX)));
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
}

// Receives exactly n bytes (or drops them when buffer is null) before the deadline.
bool ReceiveBefore(int fd, char* buffer, int32_t n, int64_t deadline) {
  char scratch[512];
  while (n > 0) {
    if (!WaitReadable(fd, deadline)) return false;
    char* into = buffer ? buffer : scratch;
    const size_t want = buffer ? size_t(n) : std::min(size_t(n), sizeof scratch);
    const ssize_t r = recv(fd, into, want, MSG_DONTWAIT);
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
      if (bytes[i] < 250) cookie[n++] = char('0' + bytes[i] % 10);
    }
  }
  cookie[kCookieDigits] = '\0';
  return true;
}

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

RtspTunnelSession::~RtspTunnelSession() {
  JMutexLock hold(lock_);
  retire(receive_socket_);
  retire(send_socket_);
  release_retired();
}

void RtspTunnelSession::retire(Polled<int32_t>& socket) {
  const int32_t fd = socket;
  if (fd < 0) return;
  shutdown(fd, SHUT_RDWR);
  retired_.push_back(fd);
  socket = -1;
}

void RtspTunnelSession::release_retired() {
  for (int32_t fd : retired_) ::close(fd);
  retired_.clear();
}

int32_t RtspTunnelSession::open_sockets() {
  {
    // Runs on the receiver thread, the only one that receives on these descriptors.
    JMutexLock hold(lock_);
    retire(receive_socket_);
    retire(send_socket_);
    release_retired();
  }
  ResolvedAddress address;
  if (!resolve(client_->host_name, client_->address_port, &address)) return -2;
  JMutexLock hold(lock_);
  const int r = ::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  const int s = ::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (r < 0 || s < 0) {
    if (r >= 0) ::close(r);
    if (s >= 0) ::close(s);
    return -1;
  }
  receive_socket_ = r;
  send_socket_ = s;
  return 0;
}

void RtspTunnelSession::close_sockets() {
  JMutexLock hold(lock_);
  retire(receive_socket_);
  retire(send_socket_);
}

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

bool RtspTunnelSession::receive_reply(int fd, bool with_body) {
  // The camera's next bytes may follow the reply in the same segment (after PLAY, the stream), so
  // the header is looked at with MSG_PEEK and only the reply's own bytes are taken.
  const int64_t deadline = NowMs() + timing_.socket_timeout_ms;
  int32_t used = 0;
  response_[0] = '\0';
  for (;;) {
    if (used == kMaxReply) return false;  // no blank line within the buffer
    if (!WaitReadable(fd, deadline)) return false;
    const ssize_t peeked = recv(fd, response_ + used, size_t(kMaxReply - used), MSG_PEEK | MSG_DONTWAIT);
    if (peeked < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (peeked <= 0) return false;
    const int32_t total = rtsp_reply_length(response_, used + int32_t(peeked), with_body);
    if (total == kReplyMalformed) return false;
    if (total == kReplyIncomplete) {
      if (!ReceiveBefore(fd, response_ + used, int32_t(peeked), deadline)) return false;
      used += int32_t(peeked);
      continue;
    }
    // The header is complete and lies beyond `used`, so total > used.
    const int32_t kept = std::min(total, kMaxReply);
    if (!ReceiveBefore(fd, response_ + used, kept - used, deadline)) return false;
    used = kept;
    if (!ReceiveBefore(fd, nullptr, total - kept, deadline)) return false;
    response_[used] = '\0';
    return true;
  }
}

int32_t RtspTunnelSession::send_encoded(int fd, const char* text, int32_t length) {
  const int32_t n = base64_encode(text, size_t(length), request_, sizeof request_);
  if (n < 0) return -1;
  return send_all(fd, request_, n);
}

bool RtspTunnelSession::setup_track(int fd_send, int fd_receive, int k) {
  char text[kTextSize];
  int32_t n;
  {
    JMutexLock hold(lock_);
    const unsigned seq = cseq_++;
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
  if (n < 0 || send_encoded(fd_send, text, n) < 0) return false;
  if (!receive_reply(fd_receive, true) || !Contains(response_, "200 OK")) return false;
  if (k == 0) {
    JMutexLock hold(lock_);
    read_session_id(response_, session_id_);
  }
  return true;
}

int32_t RtspTunnelSession::handshake() {
  ClientRecord& c = *client_;
  const int32_t profile = c.host.profile_number;
  const int32_t timeout = timing_.socket_timeout_ms;
  int fd_receive;
  int fd_send;
  memset(track_ids_, 0, sizeof track_ids_);
  {
    JMutexLock hold(lock_);
    cseq_ = 1;
    session_id_[0] = '\0';
    if (FormatText(url_, sizeof url_, "http://%s:%u/camera-media/profile%d", c.host_name, unsigned(c.http_port),
                   profile) < 0) {
      return 0;
    }
    fd_receive = receive_socket_;
    fd_send = send_socket_;
    if (fd_receive < 0 || fd_send < 0) return 0;
    if (!set_socket_timeouts(fd_receive, timeout, timeout) || !set_socket_timeouts(fd_send, timeout, timeout)) {
      return 0;
    }
  }

  ResolvedAddress camera;
  if (!resolve(c.host_name, c.http_port, &camera)) return 0;
  const int32_t connect_ms = ConnectTimeoutMs();
  if (!connect_with_timeout(fd_receive, camera.get(), camera.length, connect_ms)) return 0;

  char cookie[kCookieDigits + 1];
  if (!MakeCookie(cookie)) return 0;
  char text[kTextSize];
  int32_t n = FormatText(text, sizeof text,
                         "GET /camera-media/profile%d HTTP/1.0\r\nUser-Agent: %s\r\nx-sessioncookie: %s\r\n"
                         "Accept: application/x-rtsp-tunnelled\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n\r\n",
                         profile, kUserAgent, cookie);
  if (n < 0 || send_all(fd_receive, text, n) != n) return 0;
  // The tunnel's reply has no body of its own: what follows it on this connection is the tunnel.
  if (!receive_reply(fd_receive, false) || !Contains(response_, "200 OK")) return 0;

  if (!connect_with_timeout(fd_send, camera.get(), camera.length, connect_ms)) return 0;
  n = FormatText(text, sizeof text,
                 "POST /camera-media/profile%d HTTP/1.0\r\nUser-Agent: %s\r\nx-sessioncookie: %s\r\n"
                 "Content-Type: application/x-rtsp-tunnelled\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n"
                 "Content-Length: 32767\r\n\r\n",
                 profile, kUserAgent, cookie);
  if (n < 0 || send_all(fd_send, text, n) != n) return 0;
  if (timing_.tunnel_settle_ms > 0) Sleep(timing_.tunnel_settle_ms);

  {
    JMutexLock hold(lock_);
    n = FormatText(text, sizeof text, "DESCRIBE %s RTSP/1.0\r\nCSeq: %u\r\nAccept: application/sdp\r\nUser-Agent: %s\r\n\r\n",
                   url_, unsigned(cseq_), kUserAgent);
  }
  if (n < 0 || send_encoded(fd_send, text, n) < 0) return 0;
  {
    JMutexLock hold(lock_);
    ++cseq_;
  }
  if (!receive_reply(fd_receive, true)) return 0;

  // The maker's banner carries the stream's figures: "width_height_rate_kbps" after the short form,
  // "width*height*rate*kbps" after the long one. The short one counts even when the reply refuses.
  const BannerFigures banner = read_banner(response_, kVendorBanner, '_');
  if (banner.found) c.vendor_server = 1;
  auto set_figures = [&c](const BannerFigures& b) {
    c.video_width = b.figures[0];
    c.video_height = b.figures[1];
    c.frame_rate = b.figures[2];
    c.stream_bit_rate = uint32_t(b.figures[3]) * 1024u;
  };
  if (banner.has_figures) set_figures(banner);
  if (!Contains(response_, "200 OK")) return 0;
  read_track_ids(response_, track_ids_);
  const BannerFigures rtsp_banner = read_banner(response_, kVendorRtspBanner, '*');
  if (rtsp_banner.has_figures) set_figures(rtsp_banner);
  c.video_payload = read_video_payload(response_);
  c.audio_codec = read_audio_codec(response_);

  for (int k = 0; k < 4; ++k) {
    if (track_ids_[k] && !setup_track(fd_send, fd_receive, k)) return 0;
  }

  {
    JMutexLock hold(lock_);
    const unsigned seq = cseq_++;
    n = FormatText(text, sizeof text,
                   "PLAY %s %s\r\nCSeq: %u\r\nSession: %s\r\nUTCTime: %lld\r\nRange: npt=0.000-\r\nUser-Agent: %s\r\n\r\n",
                   url_, kRtspVersion, seq, session_id_, static_cast<long long>(time(nullptr)), kUserAgent);
  }
  if (n < 0 || send_encoded(fd_send, text, n) < 0) return 0;
  if (!receive_reply(fd_receive, true) || !Contains(response_, "200 OK")) return 0;
  return 1;
}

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
  const int32_t sent = send_encoded(fd, text, n);
  if (sent < 0) return -1;
  JMutexLock hold(lock_);
  ++cseq_;
  return sent;
}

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
