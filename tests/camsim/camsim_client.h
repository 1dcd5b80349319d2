// A small blocking client for the simulator's own tests: a loopback TCP connection with a read
// buffer, and the pieces of the camera protocols a test needs (Base64, the tunnel handshake, the
// interleaved stream cut into '$' packets and text replies).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace camsim_test {

inline std::string Base64(std::string_view in) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16 | static_cast<uint8_t>(in[i + 1]) << 8 | static_cast<uint8_t>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  if (i + 1 == in.size()) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16 | static_cast<uint8_t>(in[i + 1]) << 8;
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

inline uint16_t Be16(std::string_view s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) << 8 | static_cast<uint8_t>(s[at + 1]));
}

class TestSocket {
 public:
  explicit TestSocket(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close(fd_);
      fd_ = -1;
    }
    int one = 1;
    if (fd_ >= 0) setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~TestSocket() { Close(); }
  TestSocket(const TestSocket&) = delete;
  TestSocket& operator=(const TestSocket&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads until the buffer holds `marker`; returns the text up to and including it.
  std::optional<std::string> ReadUntil(std::string_view marker, int timeout_ms = 3000) {
    const auto deadline = Deadline(timeout_ms);
    size_t at;
    while ((at = buffer_.find(marker)) == std::string::npos) {
      if (!Fill(deadline)) return std::nullopt;
    }
    std::string text = buffer_.substr(0, at + marker.size());
    buffer_.erase(0, at + marker.size());
    return text;
  }

  std::optional<std::string> ReadExact(size_t n, int timeout_ms = 3000) {
    const auto deadline = Deadline(timeout_ms);
    while (buffer_.size() < n) {
      if (!Fill(deadline)) return std::nullopt;
    }
    std::string text = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return text;
  }

  // Everything until the peer closes (or the time is up).
  std::string ReadAll(int timeout_ms = 3000) {
    const auto deadline = Deadline(timeout_ms);
    while (Fill(deadline)) {
    }
    std::string text;
    text.swap(buffer_);
    return text;
  }

  // true when the peer closed within the time (buffered bytes are dropped).
  bool WaitClosed(int timeout_ms) {
    const auto deadline = Deadline(timeout_ms);
    while (Fill(deadline)) buffer_.clear();
    return eof_;
  }
  bool eof() const { return eof_; }
  size_t buffered() const { return buffer_.size(); }

  // One unit of the GET connection's stream: a '$' packet (channel, payload) or an RTSP reply
  // (channel -1, whole text with its body).
  struct Unit {
    int channel = -1;
    std::string data;
  };
  std::optional<Unit> NextUnit(int timeout_ms = 3000) {
    const auto deadline = Deadline(timeout_ms);
    while (buffer_.empty()) {
      if (!Fill(deadline)) return std::nullopt;
    }
    if (buffer_[0] == '$') {
      while (buffer_.size() < 4) {
        if (!Fill(deadline)) return std::nullopt;
      }
      const size_t n = Be16(buffer_, 2);
      while (buffer_.size() < 4 + n) {
        if (!Fill(deadline)) return std::nullopt;
      }
      Unit unit{static_cast<uint8_t>(buffer_[1]), buffer_.substr(4, n)};
      buffer_.erase(0, 4 + n);
      return unit;
    }
    auto head = ReadUntil("\r\n\r\n", timeout_ms);
    if (!head) return std::nullopt;
    size_t length = 0;
    if (size_t at = head->find("Content-Length: "); at != std::string::npos) length = std::stoul(head->substr(at + 16));
    auto body = ReadExact(length, timeout_ms);
    if (!body) return std::nullopt;
    return Unit{-1, *head + *body};
  }

 private:
  using Clock = std::chrono::steady_clock;
  static Clock::time_point Deadline(int ms) { return Clock::now() + std::chrono::milliseconds(ms); }
  bool Fill(Clock::time_point deadline) {
    if (fd_ < 0 || eof_) return false;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd pfd{fd_, POLLIN, 0};
      if (poll(&pfd, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[65536];
      ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        eof_ = true;
        return false;
      }
      buffer_.append(chunk, static_cast<size_t>(n));
      return true;
    }
  }

  int fd_ = -1;
  bool eof_ = false;
  std::string buffer_;
};

// The tunnel's two connections after the GET and POST heads, as the SDK's client opens them.
struct Tunnel {
  std::unique_ptr<TestSocket> get, post;
  std::string get_reply;
  int cseq = 1;
  std::string url;

  static inline const char* kCookie = "123456789012345678901234";

  // false when the GET is not answered with a complete head.
  bool Open(uint16_t port, int profile = 1, const std::string& cookie = kCookie) {
    url = "http://127.0.0.1:" + std::to_string(port) + "/camera-media/profile" + std::to_string(profile);
    get = std::make_unique<TestSocket>(port);
    post = std::make_unique<TestSocket>(port);
    if (!get->ok() || !post->ok()) return false;
    const std::string path = "/camera-media/profile" + std::to_string(profile);
    get->Send("GET " + path + " HTTP/1.0\r\nUser-Agent: TOVEX_MEDIA_PLAYER\r\nx-sessioncookie: " + cookie +
              "\r\nAccept: application/x-rtsp-tunnelled\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n\r\n");
    auto reply = get->ReadUntil("\r\n\r\n");
    if (!reply) return false;
    get_reply = *reply;
    post->Send("POST " + path + " HTTP/1.0\r\nUser-Agent: TOVEX_MEDIA_PLAYER\r\nx-sessioncookie: " + cookie +
               "\r\nContent-Type: application/x-rtsp-tunnelled\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n"
               "Content-Length: 32767\r\n\r\n");
    return true;
  }

  // Sends an encoded request on the POST connection and returns the next RTSP reply on the GET
  // connection (skipping '$' packets), or nullopt.
  std::optional<std::string> Request(const std::string& text, int timeout_ms = 3000) {
    if (!post->Send(Base64(text))) return std::nullopt;
    return NextReply(timeout_ms);
  }
  std::optional<std::string> NextReply(int timeout_ms = 3000) {
    while (auto unit = get->NextUnit(timeout_ms)) {
      if (unit->channel < 0) return unit->data;
    }
    return std::nullopt;
  }

  std::string Describe() {
    return "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq++) +
           "\r\nAccept: application/sdp\r\nUser-Agent: TOVEX_MEDIA_PLAYER\r\n\r\n";
  }
  std::string Setup(int track, const std::string& session) {
    std::string text = "SETUP " + url + "/trackID=" + std::to_string(track) + " RTSP/1.0\r\nCSeq: " +
                       std::to_string(cseq++) + "\r\n";
    if (track > 0) text += "Session: " + session + "\r\n";
    return text + "Transport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(2 * track) + "-" +
           std::to_string(2 * track + 1) + "\r\nUser-Agent: TOVEX_MEDIA_PLAYER\r\n\r\n";
  }
  std::string Play(const std::string& session) {
    return "PLAY " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq++) + "\r\nSession: " + session +
           "\r\nUTCTime: 1700000000\r\nRange: npt=0.000-\r\nUser-Agent: TOVEX_MEDIA_PLAYER\r\n\r\n";
  }
  std::string GetParameter(const std::string& session) {
    return "GET_PARAMETER " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq++) + "\r\nSession: " + session +
           "\r\nUser-Agent: TOVEX_MEDIA_PLAYER\r\n\r\n";
  }
  // Plain text on the GET connection, without the closing blank line.
  std::string Teardown(const std::string& session) {
    return "TEARDOWN " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq++) + "\r\nSession: " + session + "\r\n";
  }

  // The digits after "Session: " in a SETUP reply.
  static std::string SessionOf(const std::string& reply) {
    size_t at = reply.find("Session: ");
    if (at == std::string::npos) return {};
    size_t end = reply.find_first_not_of("0123456789", at + 9);
    return reply.substr(at + 9, end - at - 9);
  }

  // DESCRIBE, SETUP for tracks 0..2 (those the description names), PLAY. The session id, or empty.
  std::string Handshake(std::string* describe_reply = nullptr) {
    auto describe = Request(Describe());
    if (!describe || describe->find("200 OK") == std::string::npos) return {};
    if (describe_reply != nullptr) *describe_reply = *describe;
    std::string session;
    for (int track = 0; track < 3; ++track) {
      if (describe->find("trackID=" + std::to_string(track)) == std::string::npos) continue;
      auto reply = Request(Setup(track, session));
      if (!reply || reply->find("200 OK") == std::string::npos) return {};
      if (track == 0) session = SessionOf(*reply);
    }
    auto play = Request(Play(session));
    if (!play || play->find("200 OK") == std::string::npos) return {};
    return session;
  }
};

}  // namespace camsim_test
