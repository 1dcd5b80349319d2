// A scripted camera for the control channel tests: a loopback TCP server on an ephemeral port that
// records the exact bytes of each request and answers with a scripted reply.
//
// Per connection: read until the request's terminator (or the peer closes), record the bytes, send the
// reply in one send call (or in `pieces` TCP segments `gap_ms` apart), then close -- or, with
// keep_open, wait until the client closes first.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ScriptedServer {
 public:
  struct Script {
    std::string reply;
    std::string terminator = "\r\n\r\n";  // end of the request
    bool keep_open = false;
    int pieces = 1;  // the reply cut into this many equal parts, the last one taking the rest
    int gap_ms = 30;
  };

  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 8) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
      return;
    port_ = ntohs(a.sin_port);
    if (pipe(wake_) != 0) return;
    thread_ = std::thread([this] { Serve(); });
  }

  ~ScriptedServer() {
    if (thread_.joinable()) {
      char c = 0;
      (void)!write(wake_[1], &c, 1);
      thread_.join();
    }
    for (int fd : {listener_, wake_[0], wake_[1]})
      if (fd >= 0) close(fd);
  }

  uint16_t port() const { return port_; }

  // The requests received so far, in order, waiting up to 2 s for at least `count` of them.
  std::vector<std::string> Requests(size_t count = 1) {
    std::unique_lock<std::mutex> g(m_);
    cv_.wait_for(g, std::chrono::seconds(2), [&] { return requests_.size() >= count; });
    return requests_;
  }
  int Connections() {
    std::lock_guard<std::mutex> g(m_);
    return connections_;
  }

 private:
  // Waits for `fd` to be readable or the server to stop; false when stopping.
  bool WaitReadable(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    while (poll(p, 2, -1) < 0) {
    }
    return !(p[1].revents & POLLIN);
  }

  // false when the server stops while a split reply is still leaving.
  bool SendReply(int fd) {
    const std::string& r = script_.reply;
    const size_t pieces = std::max<size_t>(1, std::min<size_t>(size_t(script_.pieces), r.size()));
    const size_t step = r.size() / pieces;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // each piece leaves at once
    for (size_t k = 0; k < pieces && !r.empty(); ++k) {
      pollfd stop{wake_[0], POLLIN, 0};
      if (k > 0 && poll(&stop, 1, script_.gap_ms) > 0) return false;
      const size_t from = k * step;
      const size_t to = k + 1 == pieces ? r.size() : from + step;
      send(fd, r.data() + from, to - from, MSG_NOSIGNAL);
    }
    return true;
  }

  void Serve() {
    while (WaitReadable(listener_)) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      {
        std::lock_guard<std::mutex> g(m_);
        ++connections_;
      }
      std::string request;
      char buf[4096];
      bool stopping = false;
      while (request.find(script_.terminator) == std::string::npos) {
        if (!WaitReadable(fd)) {
          stopping = true;
          break;
        }
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, size_t(n));
      }
      {
        std::lock_guard<std::mutex> g(m_);
        requests_.push_back(request);
      }
      cv_.notify_all();
      if (!stopping) stopping = !SendReply(fd);
      if (!stopping && script_.keep_open) {
        // Hold the connection until the client gives up and closes it.
        while (WaitReadable(fd) && recv(fd, buf, sizeof buf, 0) > 0) {
        }
      }
      close(fd);
    }
  }

  const Script script_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> requests_;
  int connections_ = 0;
};
