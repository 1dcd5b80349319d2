#include "sdk/control/http_socket.h"

#include "sdk/net/http_auth.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sdk/net/net_util.h"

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

CHttpSocket::CHttpSocket(uint16_t port, const char* host) : port_(port) {
  if (host) memcpy(host_, host, strnlen(host, sizeof host_ - 1));
}

CHttpSocket::~CHttpSocket() { CloseSocket(); }

void CHttpSocket::CloseSocket() {
  if (socket_ != -1) close(socket_);
  socket_ = -1;
}

int CHttpSocket::Connect() {
  CloseSocket();
  socket_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (socket_ < 0) {
    socket_ = -1;
    return 0;
  }
  if (!ResolveIPv4(host_, port_, &address_)) return 0;
  // Non-blocking connect, a writable wait of CgiConnectWaitMs(), blocking again; a refused
  // connection fails here too.
  if (!connect_with_timeout(socket_, reinterpret_cast<const sockaddr*>(&address_), sizeof address_,
                            CgiConnectWaitMs()))
    return 0;
  set_socket_timeouts(socket_, kIoTimeoutMs, kIoTimeoutMs);  // a refusal leaves the system's time-outs
  return 1;
}

int CHttpSocket::ReceiveReply() {
  memset(buffer_, 0, sizeof buffer_);
  int received = 0;
  while (received < kBufferSize) {
    const ssize_t n = recv(socket_, buffer_ + received, 1, 0);
    if (n == 1) {
      ++received;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A camera that keeps the connection open has not finished its reply: a time-out fails it.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    break;
  }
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

int CHttpSocket::SendAndReceive(const std::string& text) {
  if (!Connect()) return 0;
  // The whole request, however the socket splits it.
  const int32_t length = int32_t(text.size());
  if (send_all(socket_, text.data(), length) != length) return 0;
  if (ReceiveReply() == 0) {
    CloseSocket();
    return 0;
  }
  return 1;
}

int CHttpSocket::Exchange() {
  const std::string request = buffer_;  // the request line(s), without the header line
  if (!Append("%s", kHeaderLine)) return 0;
  if (!SendAndReceive(buffer_)) return 0;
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
  if (!SendAndReceive(request + answer + kHeaderLine)) return 0;
  if (strncmp(buffer_, "HTTP/1.", 7) == 0 && strncmp(buffer_ + 8, " 401", 4) == 0) {
    login_refused_ = true;
    return 0;
  }
  return 1;
}

int CHttpSocket::SetExchange() { return Exchange() && CgiReplyIsOk(buffer_) ? 1 : 0; }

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
