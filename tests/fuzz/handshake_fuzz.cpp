// The RTSP session's handshake (RtspTunnelSession::handshake) end to end against a fuzzed camera on
// loopback: the input is the camera's replies, which a camera thread sends on the tunnel's GET
// connection, one for each request the client sends (or after a short silence, so that a client
// still waiting for a body gets the next reply anyway), in pieces of a size the input chooses; after
// the last reply the camera closes both connections. Checks:
// - the handshake returns 0 or 1 and leaves the stream figures the client reads in their ranges;
// - every request the client sends is one text ending in a blank line, with no line break taken
//   from the camera's replies: the session identifier and the track numbers that go back to the
//   camera are digits;
// - the last reply is NUL-terminated inside the session's buffer.
//
// Input: byte 0 options (bits 0-3: pieces of 2^n bytes), then the replies separated by 00 FF.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sdk/core/client_record.h"
#include "sdk/stream/rtsp_session.h"
#include "stream/base64_decode.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

constexpr int kSilenceMs = 5;

struct Listener {
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    Check(fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 8) == 0 &&
          getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0);
    port = ntohs(a.sin_port);
  }
  int fd = -1;
  uint16_t port = 0;
};

Listener& TheListener() {
  static Listener l;
  return l;
}

// Checks one decoded request of the client.
void CheckRequest(const std::string& r) {
  Check(r.size() >= 4 && r.compare(r.size() - 4, 4, "\r\n\r\n") == 0);
  Check(r.find("\r\n\r\n") == r.size() - 4);
  for (char c : r) Check(c != '\0' && (c == '\r' || c == '\n' || (c >= 0x20 && c < 0x7F)));
  for (size_t at = r.find("\r\nSession: "); at != std::string::npos; at = r.find("\r\nSession: ", at + 1)) {
    size_t i = at + 11;
    for (; r[i] != '\r'; ++i) Check(r[i] >= '0' && r[i] <= '9');
  }
  const size_t track = r.find("/trackID=");
  if (track != std::string::npos) Check(r[track + 9] >= '0' && r[track + 9] <= '3' && r[track + 10] == ' ');
}

class Camera {
 public:
  Camera(std::vector<std::string> replies, size_t piece) : replies_(std::move(replies)), piece_(piece) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~Camera() {
    done_ = true;
    thread_.join();
    for (int fd : {get_, post_})
      if (fd >= 0) close(fd);
  }

 private:
  // Waits for fd to be readable up to ms; false when it is not, or the client is done.
  bool Readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return !done_ && poll(&p, 1, ms) == 1;
  }
  // The next connection, within ms (or until the client is done when ms < 0); -1 when none came.
  int Accept(int ms) {
    const int l = TheListener().fd;
    for (int waited = 0; !done_ && (ms < 0 || waited < ms); waited += 5) {
      if (!Readable(l, 5)) continue;
      const int fd = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
      const int one = 1;  // pieces go out as they are sent, not held back for an acknowledgement
      if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    return -1;
  }
  // Reads fd up to and including a blank line; what came after it goes to *rest.
  bool ReadHead(int fd, std::string* rest) {
    std::string head;
    size_t end;
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
      if (!Readable(fd, 5)) {
        if (done_) return false;
        continue;
      }
      char buffer[4096];
      const ssize_t r = recv(fd, buffer, sizeof buffer, 0);
      if (r <= 0) return false;
      head.append(buffer, size_t(r));
    }
    *rest = head.substr(end + 4);
    return true;
  }
  // Sends the next reply; false when there is none left.
  bool SendNext() {
    if (next_ == replies_.size()) return false;
    const std::string& r = replies_[next_++];
    for (size_t off = 0; off < r.size(); off += piece_) {
      const size_t n = std::min(piece_, r.size() - off);
      if (send(get_, r.data() + off, n, MSG_NOSIGNAL) != ssize_t(n)) return false;
    }
    return true;
  }
  // Takes the requests that have arrived on the POST connection; false once it has closed.
  bool TakeRequests(int* complete) {
    char buffer[4096];
    const ssize_t r = recv(post_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (r <= 0) return false;
    pending_.append(buffer, size_t(r));
    Decode(complete);
    return true;
  }
  // Checks and counts the complete requests in what has arrived.
  void Decode(int* complete) {
    Check(DecodeBase64Groups(&pending_, &decoded_));
    for (size_t end; (end = decoded_.find("\r\n\r\n")) != std::string::npos;) {
      CheckRequest(decoded_.substr(0, end + 4));
      decoded_.erase(0, end + 4);
      ++*complete;
    }
  }

  void Serve() {
    std::string ignored;
    if ((get_ = Accept(-1)) < 0 || !ReadHead(get_, &ignored)) return;
    // The POST, or a silence (the client still waits for the end of a reply): the next reply.
    do {
      if (!SendNext()) {
        shutdown(get_, SHUT_RDWR);
        return;
      }
    } while ((post_ = Accept(kSilenceMs)) < 0 && !done_);
    if (post_ < 0 || !ReadHead(post_, &pending_)) return;
    int early = 0;
    Decode(&early);
    for (; early > 0; --early) {
      if (!SendNext()) break;
    }
    for (;;) {
      int complete = 0;
      if (Readable(post_, kSilenceMs)) {
        if (!TakeRequests(&complete)) break;
        if (complete == 0) continue;
      } else if (done_) {
        break;
      }
      // A request, or a silence: the next reply.
      if (!SendNext()) break;
    }
    shutdown(get_, SHUT_RDWR);
    shutdown(post_, SHUT_RDWR);
  }

  const std::vector<std::string> replies_;
  const size_t piece_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  size_t next_ = 0;
  int get_ = -1, post_ = -1;
  std::string pending_, decoded_;
};

std::vector<std::string> SplitReplies(const uint8_t* data, size_t size) {
  std::vector<std::string> replies(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0x00 && i + 1 < size && data[i + 1] == 0xFF) {
      replies.emplace_back();
      ++i;
    } else {
      replies.back().push_back(char(data[i]));
    }
  }
  return replies;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 16384) return 0;
  const size_t piece = size_t(1) << (data[0] & 0x0F);
  std::vector<std::string> replies = SplitReplies(data + 1, size - 1);
  if (replies.size() > 8) return 0;  // the handshake takes at most six replies

  ClientRecord client;
  snprintf(client.host_name, sizeof client.host_name, "127.0.0.1");
  client.address_port = TheListener().port;
  client.http_port = TheListener().port;
  client.host.profile_number = 1;
  RtspTunnelTiming timing;
  timing.tunnel_settle_ms = 0;
  timing.socket_timeout_ms = 400;
  timing.teardown_timeout_ms = 50;
  int32_t result;
  {
    RtspTunnelSession session(&client, timing);
    Check(session.open_sockets() == 0);
    Camera camera(std::move(replies), piece);
    result = session.handshake();
    Check(result == 0 || result == 1);
    Check(strlen(session.response()) < size_t(RtspTunnelSession::kBufferSize));
    const std::string id = session.session_id();
    Check(id.size() < size_t(kSessionIdSize));
    for (char c : id) Check(c >= '0' && c <= '9');
    session.teardown();
    session.close_sockets();
  }
  const uint8_t payload = client.video_payload, codec = client.audio_codec;
  if (result == 1) {
    Check(payload == KVNET_VIDEO_JPEG || payload == KVNET_VIDEO_H264);
    Check(codec == KVNET_AUDIO_PCMA || codec == KVNET_AUDIO_PCMU ||
          (codec >= KVNET_AUDIO_G726_16 && codec <= KVNET_AUDIO_G726_40));
  }
  return 0;
}
