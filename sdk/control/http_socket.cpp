#include "sdk/control/http_socket.h"

#include "sdk/net/http_auth.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "platform/tick/tick.h"
#include "sdk/core/log.h"
#include "sdk/net/net_util.h"
#include "sdk/stream/rtsp_reply.h"

namespace {

constexpr char kHeaderLine[] = "User-Agent: Tovex/1.0\r\n\r\n";

// The first IPv4 address of `host`; false when there is none.
bool ResolveIPv4(const char* host, uint16_t port, sockaddr_in* out) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &list) != 0 || !list) return false;
  bool found = false;
  for (const addrinfo* a = list; a; a = a->ai_next) {
    if (a->ai_family != AF_INET || a->ai_addrlen < sizeof(sockaddr_in)) continue;
    memcpy(out, a->ai_addr, sizeof *out);
    out->sin_port = htons(port);
    found = true;
    break;
  }
  freeaddrinfo(list);
  return found;
}

// The length of the reply at the start of text[0, n) when its header is whole and says it with a
// Content-Length; kReplyIncomplete while the header is not whole; INT32_MAX when the header gives no
// length that can be used, so that the camera's close ends the reply.
int32_t KnownReplyLength(const char* text, int32_t n) {
  const int32_t header = rtsp_reply_length(text, n, false);
  if (header == kReplyIncomplete) return kReplyIncomplete;
  const int32_t whole = rtsp_reply_length(text, n, true);
  if (whole < 0) return INT32_MAX;
  if (whole > header) return whole;
  // An equal length: a Content-Length of 0, or none at all.
  for (int32_t i = 0; i + 16 <= header; ++i) {
    if ((i == 0 || text[i - 1] == '\n') && strncasecmp(text + i, "Content-Length:", 15) == 0) return whole;
  }
  return INT32_MAX;
}

}  // namespace

int32_t CgiConnectWaitMs() {
  const char* text = getenv("TOVEXLINK_CGI_CONNECT_WAIT_MS");
  if (!text || !*text) return CHttpSocket::kDefaultConnectWaitMs;
  char* end = nullptr;
  errno = 0;
  const long ms = strtol(text, &end, 10);
  if (errno || *end || ms < 1 || ms > 60000) return CHttpSocket::kDefaultConnectWaitMs;
  return static_cast<int32_t>(ms);
}

CHttpSocket::CHttpSocket(uint16_t port, const char* host, const ClientRecord* client, int32_t reply_deadline_ms)
    : port_(port), client_(client), reply_deadline_ms_(reply_deadline_ms > 0 ? reply_deadline_ms : kReplyDeadlineMs) {
  if (host) memcpy(host_, host, strnlen(host, sizeof host_ - 1));
}

CHttpSocket::~CHttpSocket() { CloseSocket(); }

void CHttpSocket::CloseSocket() {
  if (socket_ != -1) close(socket_);
  socket_ = -1;
}

int CHttpSocket::Fail(const char* format, ...) {
  char step[64];
  snprintf(step, sizeof step, "camera page %s", page_[0] ? page_ : "?");
  va_list args;
  va_start(args, format);
  LogClientV(LogLevel::kWarning, client_, step, format, args);
  va_end(args);
  return 0;
}

int CHttpSocket::FailErrno(const char* what, int error) {
  char text[128];
  return Fail("%s: %s", what, ErrnoText(error, text, sizeof text));
}

int CHttpSocket::Connect() {
  CloseSocket();
  socket_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (socket_ < 0) {
    socket_ = -1;
    return FailErrno("socket", errno);
  }
  if (!ResolveIPv4(host_, port_, &address_)) return Fail("no IPv4 address for \"%s\"", LogHostName(host_));
  // Non-blocking connect, a writable wait of CgiConnectWaitMs(), blocking again; a refused
  // connection fails here too.
  const int32_t wait_ms = CgiConnectWaitMs();
  if (!connect_with_timeout(socket_, reinterpret_cast<const sockaddr*>(&address_), sizeof address_, wait_ms)) {
    if (errno == ETIMEDOUT) return Fail("connect to HTTP port %u: no answer within %d ms", unsigned(port_), int(wait_ms));
    char what[48];
    snprintf(what, sizeof what, "connect to HTTP port %u", unsigned(port_));
    return FailErrno(what, errno);
  }
  set_socket_timeouts(socket_, kIoTimeoutMs, kIoTimeoutMs);  // a refusal leaves the system's time-outs
  return 1;
}

int32_t CHttpSocket::LeftMs() const {
  const uint32_t waited = GetTickCount() - exchange_start_;
  return waited >= uint32_t(reply_deadline_ms_) ? 0 : reply_deadline_ms_ - int32_t(waited);
}

int CHttpSocket::ReceiveReply() {
  memset(buffer_, 0, sizeof buffer_);
  if (!exchange_started_) exchange_start_ = GetTickCount();
  exchange_started_ = false;  // the next exchange counts from its own send
  int received = 0;
  // The reply's length once its header is whole and names a Content-Length; until then (and for a
  // reply without one) it ends with the connection.
  int32_t whole = kReplyIncomplete;
  while (received < kBufferSize && (whole < 0 || received < whole)) {
    const int32_t left = LeftMs();
    pollfd p{socket_, POLLIN, 0};
    const int ready = left > 0 ? poll(&p, 1, left) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      // A camera that keeps the connection open without saying how long its reply is has not
      // finished it: the deadline fails it.
      return Fail("no whole reply within %d ms (%d bytes arrived)", int(reply_deadline_ms_), received);
    }
    if (ready < 0) return FailErrno("receive", errno);
    const ssize_t n = recv(socket_, buffer_ + received, size_t(kBufferSize - received), MSG_DONTWAIT);
    if (n > 0) {
      received += int(n);
      if (whole == kReplyIncomplete) whole = KnownReplyLength(buffer_, received);
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0 && received == 0) return FailErrno("receive", errno);
    break;  // closed (or failed after part of the reply: what arrived is the reply)
  }
  if (received == 0) return Fail("the camera closed the connection without a reply");
  return received;
}

bool CHttpSocket::Append(const char* format, ...) {
  const size_t used = strlen(buffer_);
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(buffer_ + used, sizeof buffer_ - used, format, args);
  va_end(args);
  return n >= 0 && size_t(n) < sizeof buffer_ - used;
}

int CHttpSocket::SendAndReceive(const std::string& text, bool first) {
  if (!Connect()) return 0;
  // The whole request, however the socket splits it, within the exchange's one deadline: it runs
  // from the first request's send, and a second request that answers a login keeps it.
  if (first) exchange_start_ = GetTickCount();
  exchange_started_ = true;
  set_socket_timeouts(socket_, LeftMs() > 0 ? LeftMs() : 1, kIoTimeoutMs);
  const int32_t length = int32_t(text.size());
  if (send_all(socket_, text.data(), length) != length) return FailErrno("send", errno);
  if (ReceiveReply() == 0) {  // which logs why
    CloseSocket();
    return 0;
  }
  return 1;
}

int CHttpSocket::Exchange() {
  // The page names the step of every line ("ptz.cgi"); the request carries no credentials.
  page_[0] = '\0';
  if (const char* at = strstr(buffer_, "/goform/")) {
    at += 8;
    size_t n = strcspn(at, "? \r\n");
    n = n < sizeof page_ - 1 ? n : sizeof page_ - 1;
    memcpy(page_, at, n);
    page_[n] = '\0';
  }
  const std::string request = buffer_;  // the request line(s), without the header line
  if (!Append("%s", kHeaderLine)) return Fail("the request does not fit %d bytes", kBufferSize);
  if (!SendAndReceive(buffer_, true)) return 0;
  login_refused_ = false;
  // "HTTP/1.x 401": the camera asks for a login (RFC 7235); answered once.
  if (strncmp(buffer_, "HTTP/1.", 7) != 0 || strncmp(buffer_ + 8, " 401", 4) != 0) return 1;
  const auto challenges = ParseChallenges(buffer_, strlen(buffer_));
  const AuthChallenge* challenge = StrongestChallenge(challenges);
  if (!challenge || user_.empty()) {
    login_refused_ = true;
    return 0;
  }
  // The request URI of the first line: "GET <uri> HTTP/1.1".
  const size_t uri_at = request.find(' ') + 1, uri_end = request.find(' ', uri_at);
  if (uri_at == 0 || uri_end == std::string::npos) return 0;
  HttpAuthenticator auth;
  auth.Set(*challenge, user_, password_);
  const std::string answer = auth.Header("GET", request.substr(uri_at, uri_end - uri_at));
  if (answer.empty()) {
    login_refused_ = true;
    return 0;
  }
  if (!SendAndReceive(request + answer + kHeaderLine, false)) return 0;
  if (strncmp(buffer_, "HTTP/1.", 7) == 0 && strncmp(buffer_ + 8, " 401", 4) == 0) {
    login_refused_ = true;
    return 0;
  }
  return 1;
}

int CHttpSocket::SetExchange() {
  if (!Exchange()) return 0;
  if (CgiReplyIsOk(buffer_)) return 1;
  // The status line says why, when the camera sent one; else the reply's start.
  char status[96];
  size_t n = strcspn(buffer_, "\r\n");
  n = n < sizeof status - 1 ? n : sizeof status - 1;
  for (size_t i = 0; i < n; ++i) status[i] = (unsigned char)buffer_[i] < 0x20 ? '?' : buffer_[i];
  status[n] = '\0';
  return Fail("the camera did not confirm (no \"OK!\" in its reply \"%s\")", status);
}

int CHttpSocket::PtzControl(int32_t action, int32_t address, int32_t preset, int32_t speed) {
  memset(buffer_, 0, sizeof buffer_);
  // Speed precedes PresetName in the text, as cameras parse it.
  if (!Append("GET /goform/ptz.cgi?action=%d&AddrID=%d&Speed=%d&PresetName=%d HTTP/1.1\r\n", action, address,
              speed, preset))
    return 0;
  return SetExchange();
}

int CHttpSocket::SetImageParams(uint8_t brightness, uint8_t contrast, uint8_t saturation, uint8_t sharpness,
                                int32_t use_default) {
  memset(buffer_, 0, sizeof buffer_);
  if (!Append("GET /goform/image.cgi?action=set&Brightness=%d&Contrast=%d&ColorSaturation=%d&Sharpness=%d"
              "&Default=%d HTTP/1.1\r\n",
              brightness, contrast, saturation, sharpness, use_default))
    return 0;
  return SetExchange();
}

int CHttpSocket::GetImageParams(uint8_t (&params)[kImageParamsSize]) {
  memset(buffer_, 0, sizeof buffer_);
  if (!Append("GET /goform/image.cgi?action=get HTTP/1.1\r\n") || !Exchange()) return 0;
  ParseImageParams(buffer_, params);
  return 1;
}

int CHttpSocket::SetMdSensitivity(int32_t sensitivity) {
  memset(buffer_, 0, sizeof buffer_);
  if (!Append("GET /goform/mdregion.cgi?action=set&Sensitive=%d HTTP/1.1\r\n", sensitivity)) return 0;
  return SetExchange();
}

int CHttpSocket::SetMdRegions(const KVNET_MD_INFO& info) {
  memset(buffer_, 0, sizeof buffer_);
  // Sixteen entries of at most 60 characters each: the request always fits the buffer.
  if (!Append("GET /goform/mdregion.cgi?action=set")) return 0;
  for (int i = 0; i < 16; ++i) {
    const auto& r = info.regions[i];
    if (!Append("&Region%d=(%d,%d)(%d,%d)", i, r.left, r.top, r.right, r.bottom)) return 0;
  }
  if (!Append(" HTTP/1.1\r\n")) return 0;
  return SetExchange();
}

int CHttpSocket::GetMdInfo(KVNET_MD_INFO* info) {
  memset(buffer_, 0, sizeof buffer_);
  if (!Append("GET /goform/mdregion.cgi?action=get HTTP/1.1\r\n") || !Exchange()) return 0;
  ParseMdInfo(buffer_, info);
  return 1;
}
