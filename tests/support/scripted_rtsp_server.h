// ScriptedRtspServer: a loopback RTSP server whose replies a test writes. Each request (and each
// interleaved packet the client sends) is recorded; the test's handler turns a request into the reply
// text. After a reply for which the handler sets *stream, the server sends a small H.264 stream on
// interleaved channel `stream_channel` (an IDR picture every 10th, 25 a second) until the connection
// ends. Connections are served one after the other.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_listener.h"

namespace tovex::testing {

struct ScriptedRequest {
  std::string method, url, text;
  int connection = 0;
  std::chrono::steady_clock::time_point at;
  std::string Field(const std::string& name) const {
    const size_t at_name = text.find("\r\n" + name + ": ");
    if (at_name == std::string::npos) return "";
    const size_t b = at_name + name.size() + 4;
    return text.substr(b, text.find("\r\n", b) - b);
  }
};

class ScriptedRtspServer {
 public:
  // (request, *stream) -> the reply without CSeq (the server adds the request's CSeq after the status line).
  using Handler = std::function<std::string(const ScriptedRequest&, bool* stream)>;

  explicit ScriptedRtspServer(Handler handler, int stream_channel = 0)
      : handler_(std::move(handler)), stream_channel_(stream_channel) {
    listener_ = ListenOnLoopback(&port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedRtspServer() {
    stop_ = true;
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  int port() const { return port_; }
  std::string base() const { return "rtsp://127.0.0.1:" + std::to_string(port_); }
  std::vector<ScriptedRequest> requests() {
    std::lock_guard<std::mutex> g(mutex_);
    return requests_;
  }
  // Channels of the interleaved packets the client sent (RTCP reports).
  std::vector<int> client_packets() {
    std::lock_guard<std::mutex> g(mutex_);
    return packets_;
  }
  int connections() const { return connections_; }

 private:
  void Serve() {
    while (!stop_) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      const int index = connections_++;
      Connection(fd, index);
      close(fd);
    }
  }

  void SendPicture(int fd, uint16_t seq, bool idr) {
    // One single-NAL picture: SPS and PPS in a STAP-A ahead of each IDR.
    static const uint8_t kSps[] = {0x67, 0x42, 0xc0, 0x1e, 0xd9, 0x00, 0xa0, 0x3d, 0xb0, 0x11, 0x00, 0x00,
                                   0x03, 0x00, 0x01, 0x00, 0x00, 0x03, 0x00, 0x32, 0x0f, 0x16, 0x2e, 0x48};
    static const uint8_t kPps[] = {0x68, 0xcb, 0x8c, 0xb2};
    auto packet = [&](std::vector<uint8_t> payload, bool marker) {
      std::vector<uint8_t> p = {'$', uint8_t(stream_channel_), 0, 0, 0x80, uint8_t(96 | (marker ? 0x80 : 0)),
                                uint8_t(seq >> 8), uint8_t(seq), 0, 0, 0, 0, 0, 0, 0, 9};
      p.insert(p.end(), payload.begin(), payload.end());
      const size_t n = p.size() - 4;
      p[2] = uint8_t(n >> 8);
      p[3] = uint8_t(n);
      send(fd, p.data(), p.size(), MSG_NOSIGNAL);
    };
    if (idr) {
      std::vector<uint8_t> stap = {0x18, 0, sizeof kSps};
      stap.insert(stap.end(), kSps, kSps + sizeof kSps);
      stap.insert(stap.end(), {0, sizeof kPps});
      stap.insert(stap.end(), kPps, kPps + sizeof kPps);
      packet(stap, false);
      packet({0x65, 0x88, 0x84, 0x00, 0x33}, true);
    } else {
      packet({0x41, 0x9a, 0x02, 0x04}, true);
    }
  }

  void Connection(int fd, int index) {
    std::string in;
    bool streaming = false;
    uint16_t seq = 0;
    int picture = 0;
    auto next_picture = std::chrono::steady_clock::now();
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      const int r = poll(&p, 1, streaming ? 5 : 50);
      if (streaming && std::chrono::steady_clock::now() >= next_picture) {
        SendPicture(fd, seq, picture % 10 == 0);
        seq = uint16_t(seq + (picture % 10 == 0 ? 2 : 1));
        ++picture;
        next_picture += std::chrono::milliseconds(40);
      }
      if (r <= 0) continue;
      char buf[4096];
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, size_t(n));
      for (;;) {
        if (!in.empty() && in[0] == '$') {
          if (in.size() < 4) break;
          const size_t length = size_t(uint8_t(in[2])) << 8 | uint8_t(in[3]);
          if (in.size() < 4 + length) break;
          {
            std::lock_guard<std::mutex> g(mutex_);
            packets_.push_back(uint8_t(in[1]));
          }
          in.erase(0, 4 + length);
          continue;
        }
        const size_t end = in.find("\r\n\r\n");
        if (end == std::string::npos) break;
        ScriptedRequest q;
        q.text = in.substr(0, end + 2);
        in.erase(0, end + 4);
        q.method = q.text.substr(0, q.text.find(' '));
        q.url = q.text.substr(q.method.size() + 1, q.text.find(' ', q.method.size() + 1) - q.method.size() - 1);
        q.connection = index;
        q.at = std::chrono::steady_clock::now();
        {
          std::lock_guard<std::mutex> g(mutex_);
          requests_.push_back(q);
        }
        bool stream = false;
        std::string reply = handler_(q, &stream);
        const size_t line_end = reply.find("\r\n");
        reply.insert(line_end + 2, "CSeq: " + q.Field("CSeq") + "\r\n");
        send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        if (stream && !streaming) {
          streaming = true;
          next_picture = std::chrono::steady_clock::now();
        }
      }
    }
  }

  Handler handler_;
  const int stream_channel_;
  int listener_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::vector<ScriptedRequest> requests_;
  std::vector<int> packets_;
  std::thread thread_;
};

}  // namespace tovex::testing
