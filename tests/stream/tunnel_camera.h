// A scripted camera for the RTSP tunnel tests: a loopback listener on an ephemeral port that plays
// the camera's side of the HTTP tunnel. It accepts the GET connection, records the GET request,
// sends the scripted tunnel reply, accepts the POST connection, records its header, then decodes
// the Base64 body and answers each complete RTSP request (up to its blank line) with the next
// scripted reply on the GET connection. Whatever the client sends later on the GET connection (the
// teardown) is recorded as well. Replies go out in scripted segments, with pauses, so that a reply
// can reach the client split over several TCP segments.
//
// The camera thread ends when the client has closed its connections, when a reply says so, on
// destruction, or after 10 s; Join() waits for it, and only then are the records read.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "stream/base64_decode.h"

struct Segment {
  std::string bytes;
  int pause_ms = 0;  // before these bytes are sent
};

struct Reply {
  std::vector<Segment> segments;  // none: the camera stays silent
  bool close_after = false;       // the camera drops both connections after this reply
};

inline Reply Text(std::string bytes) { return Reply{{Segment{std::move(bytes)}}}; }
inline Reply Split(std::string first, std::string second, int pause_ms = 60) {
  return Reply{{Segment{std::move(first)}, Segment{std::move(second), pause_ms}}};
}
inline Reply Silence() { return Reply{}; }

class TunnelCamera {
 public:
  TunnelCamera(Reply get_reply, std::vector<Reply> replies)
      : get_reply_(std::move(get_reply)), replies_(std::move(replies)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TunnelCamera() {
    stop_ = true;
    Join();
    if (listener_ >= 0) close(listener_);
  }
  TunnelCamera(const TunnelCamera&) = delete;
  TunnelCamera& operator=(const TunnelCamera&) = delete;

  uint16_t port() const { return port_; }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

  // Records, complete once Join() has returned.
  std::string get_request;             // the GET request through its blank line
  std::string post_header;             // the POST request's header through its blank line
  std::string post_body;               // the raw Base64 body
  std::vector<std::string> requests;   // the decoded RTSP requests, in order
  std::vector<int64_t> request_ms;     // when each request was complete (steady clock)
  int64_t post_ms = 0;                 // when the POST header was complete
  std::string after_get;               // bytes sent on the GET connection after the GET request
  bool body_is_base64 = true;          // every body character was of the Base64 alphabet

  static int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  }

 private:
  bool Expired() const { return stop_ || NowMs() > deadline_; }

  // The next connection; -1 when none comes, or when the client closes `watched` meanwhile.
  int Accept(int watched = -1) {
    while (!Expired()) {
      pollfd p[2] = {{listener_, POLLIN, 0}, {watched, POLLIN, 0}};
      if (poll(p, 2, 50) <= 0) continue;
      if (p[0].revents) return accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      char buffer[4096];
      const ssize_t r = recv(watched, buffer, sizeof buffer, 0);
      if (r <= 0) return -1;
      after_get.append(buffer, size_t(r));
    }
    return -1;
  }

  // Reads fd until `into` holds a blank line; the bytes after it go to `rest`.
  bool ReadHeader(int fd, std::string* into, std::string* rest) {
    std::string data;
    while (!Expired()) {
      const size_t end = data.find("\r\n\r\n");
      if (end != std::string::npos) {
        *into = data.substr(0, end + 4);
        *rest = data.substr(end + 4);
        return true;
      }
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) != 1) continue;
      char buffer[4096];
      const ssize_t r = recv(fd, buffer, sizeof buffer, 0);
      if (r <= 0) return false;
      data.append(buffer, size_t(r));
    }
    return false;
  }

  bool Send(int fd, const Reply& reply) {
    for (const Segment& s : reply.segments) {
      if (s.pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(s.pause_ms));
      if (send(fd, s.bytes.data(), s.bytes.size(), MSG_NOSIGNAL) != ssize_t(s.bytes.size())) return false;
    }
    return !reply.close_after;
  }

  void Serve() {
    deadline_ = NowMs() + 10000;
    const int g = Accept();
    if (g < 0) return;
    std::string rest;
    if (!ReadHeader(g, &get_request, &rest) || !Send(g, get_reply_)) {
      close(g);
      return;
    }
    after_get = rest;
    const int p = Accept(g);
    if (p < 0) {
      close(g);
      return;
    }
    bool open = ReadHeader(p, &post_header, &pending_);
    post_ms = NowMs();
    post_body = pending_;
    bool get_open = true;
    size_t next = 0;
    while (open && !Expired()) {
      body_is_base64 = DecodeBase64Groups(&pending_, &text_) && body_is_base64;
      size_t end;
      while (open && (end = text_.find("\r\n\r\n")) != std::string::npos) {
        requests.push_back(text_.substr(0, end + 4));
        request_ms.push_back(NowMs());
        text_.erase(0, end + 4);
        if (next < replies_.size()) open = Send(g, replies_[next++]);
      }
      if (!open) break;
      pollfd fds[2] = {{p, POLLIN, 0}, {get_open ? g : -1, POLLIN, 0}};
      if (poll(fds, 2, 50) <= 0) continue;
      char buffer[4096];
      if (fds[0].revents) {
        const ssize_t r = recv(p, buffer, sizeof buffer, 0);
        if (r <= 0) break;  // the client closed the POST: the session is over
        pending_.append(buffer, size_t(r));
        post_body.append(buffer, size_t(r));
      }
      if (fds[1].revents) {
        const ssize_t r = recv(g, buffer, sizeof buffer, 0);
        if (r <= 0) {
          get_open = false;
        } else {
          after_get.append(buffer, size_t(r));
        }
      }
    }
    // Collect what the client still sends on the GET connection (the teardown) until it closes.
    while (get_open && open && !Expired()) {
      pollfd f{g, POLLIN, 0};
      if (poll(&f, 1, 50) != 1) continue;
      char buffer[4096];
      const ssize_t r = recv(g, buffer, sizeof buffer, 0);
      if (r <= 0) break;
      after_get.append(buffer, size_t(r));
    }
    close(p);
    close(g);
  }

  Reply get_reply_;
  std::vector<Reply> replies_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  int64_t deadline_ = 0;
  std::atomic<bool> stop_{false};
  std::string pending_;  // Base64 not yet decoded
  std::string text_;     // decoded, not yet a whole request
};
