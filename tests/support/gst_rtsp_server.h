// GstRtspServerProcess: GStreamer's RTSP server (tests/integration/gst_rtsp_server.py) as a child of a
// test, on a free loopback port; the destructor closes its stdin (it ends then) and reaps it.
//
//   auto server = GstRtspServerProcess::Start({"--stream", "h264-pcma", "--auth", "digest"}, &error);
//   std::string url = server->Url();   // "rtsp://127.0.0.1:PORT/stream"
//
// The script's path is compiled in (GST_RTSP_SERVER_SCRIPT); Debian's python3 runs it, where python3-gi
// and GStreamer's introspection data are installed (scripts/deps.sh).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace tovex::testing {

class GstRtspServerProcess {
 public:
  static std::unique_ptr<GstRtspServerProcess> Start(const std::vector<std::string>& args, std::string* error,
                                                     int timeout_ms = 15000) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
      *error = "pipe failed";
      return nullptr;
    }
    std::vector<std::string> argv_text = {"/usr/bin/python3", GST_RTSP_SERVER_SCRIPT};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
      close(in[1]);
      close(out[0]);
      *error = "cannot start /usr/bin/python3";
      return nullptr;
    }
    std::unique_ptr<GstRtspServerProcess> p(new GstRtspServerProcess(pid, in[1]));
    // The first line: "PORT <n>".
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (line.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd f{out[0], POLLIN, 0};
      if (left.count() <= 0 || poll(&f, 1, int(left.count())) <= 0) break;
      char c[256];
      const ssize_t n = read(out[0], c, sizeof c);
      if (n <= 0) break;
      line.append(c, size_t(n));
    }
    p->stdout_ = out[0];
    if (line.rfind("PORT ", 0) != 0) {
      *error = "the GStreamer RTSP server did not start (is gir1.2-gst-rtsp-server-1.0 installed?): " + line;
      return nullptr;
    }
    p->port_ = std::stoi(line.substr(5));
    p->pending_ = line.substr(line.find('\n') + 1);
    return p;
  }

  // The next line the server prints that begins with prefix (e.g. "SENT"), or "" after timeout_ms.
  std::string WaitForLine(const std::string& prefix, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      size_t nl;
      while ((nl = pending_.find('\n')) != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        if (line.rfind(prefix, 0) == 0) return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd f{stdout_, POLLIN, 0};
      if (left.count() <= 0 || poll(&f, 1, int(left.count())) <= 0) return "";
      char c[256];
      const ssize_t n = read(stdout_, c, sizeof c);
      if (n <= 0) return "";
      pending_.append(c, size_t(n));
    }
  }

  ~GstRtspServerProcess() {
    close(stdin_);
    if (stdout_ >= 0) close(stdout_);
    for (int i = 0; i < 50; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      usleep(20000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

  int port() const { return port_; }
  // The stream's URL: scheme "rtsp", "rtspt" or "rtsph"; login "user:password@" or "".
  std::string Url(const std::string& scheme = "rtsp", const std::string& login = "") const {
    return scheme + "://" + login + "127.0.0.1:" + std::to_string(port_) + "/stream";
  }

 private:
  GstRtspServerProcess(pid_t pid, int stdin_fd) : pid_(pid), stdin_(stdin_fd) {}
  pid_t pid_;
  int stdin_;
  int stdout_ = -1;
  int port_ = 0;
  std::string pending_;
};

}  // namespace tovex::testing
