// CamsimProcess: runs tovex-camsim as a child process of a test and tells the test its ports.
//
// Use:
//   CMake:   tovex_add_test(NAME my_test SOURCES my_test.cpp ...)  then  tovex_use_camsim(my_test)
//            (compiles in the program's path and builds the program first)
//   C++:     #include "camsim/camsim_process.h"
//
//     std::string error;
//     auto camsim = tovex::testing::CamsimProcess::Start({"--video", "jpeg", "--cameras", "2"}, &error);
//     ASSERT_TRUE(camsim) << error;
//     uint16_t http = camsim->camera(0).http;          // also .address, .rtsp; camera(1) ...
//     EXPECT_EQ(camsim->Control("fault drop-after=1"), "ok");
//     auto teardown = camsim->WaitForLog([](const nlohmann::json& e) { return e["ev"] == "teardown"; });
//     ASSERT_TRUE(teardown);
//     // the destructor stops the simulator (SIGTERM, then SIGKILL after 5 s) and removes its folder
//
// Every port is taken by the system (port 0), so tests run in parallel. The simulator writes its
// JSON-lines log (see tovex-camsim --help) into a fresh folder under $TMPDIR unless the arguments
// name --log themselves; set TOVEX_KEEP_CAMSIM_LOG=1 to keep the folder after the test.
//
// The program is found at $TOVEX_CAMSIM, else at the path compiled in by tovex_use_camsim, else
// as tovex-camsim beside the test program.
//
// Start() waits (up to the time-out) for the ready line, one JSON object on the simulator's stdout:
//   {"cameras":[{"address":P,"http":P,"index":0,"rtsp":P},...],"control":P,"event":"ready","pid":N}
// and fails with a message when the program cannot be started, exits, or stays silent.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace tovex::testing {

struct CamsimPorts {
  uint16_t http = 0;     // tunnel GET/POST and /goform/ pages
  uint16_t address = 0;  // talk-back and alarm command
  uint16_t rtsp = 0;     // plain RTSP
};

class CamsimProcess {
 public:
  static std::string ProgramPath() {
    if (const char* env = std::getenv("TOVEX_CAMSIM"); env != nullptr && *env != '\0') return env;
#ifdef TOVEX_CAMSIM_PATH
    if (access(TOVEX_CAMSIM_PATH, X_OK) == 0) return TOVEX_CAMSIM_PATH;
#endif
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (self.parent_path() / "tovex-camsim").string();
  }

  static std::unique_ptr<CamsimProcess> Start(std::vector<std::string> args, std::string* error = nullptr,
                                              int timeout_ms = 10000) {
    std::string ignored;
    std::string& why = error != nullptr ? *error : ignored;
    std::unique_ptr<CamsimProcess> p(new CamsimProcess());
    if (!p->Launch(std::move(args), timeout_ms, &why)) return nullptr;
    return p;
  }

  ~CamsimProcess() {
    // A simulator that did not stop cleanly (a crash, a sanitizer report) is worth a line.
    const bool running = pid_ > 0;
    const int status = Stop();
    if (running && status != 0) std::fprintf(stderr, "tovex-camsim (pid %d) ended with status %d\n", static_cast<int>(last_pid_), status);
    if (!folder_.empty() && std::getenv("TOVEX_KEEP_CAMSIM_LOG") == nullptr) {
      std::error_code ec;
      std::filesystem::remove_all(folder_, ec);
    }
  }
  CamsimProcess(const CamsimProcess&) = delete;
  CamsimProcess& operator=(const CamsimProcess&) = delete;

  pid_t pid() const { return pid_; }
  int cameras() const { return static_cast<int>(ports_.size()); }
  const CamsimPorts& camera(int index = 0) const { return ports_.at(static_cast<size_t>(index)); }
  uint16_t control_port() const { return control_; }
  const std::string& log_path() const { return log_; }
  const std::string& folder() const { return folder_; }  // empty when the caller named --log
  const nlohmann::json& ready() const { return ready_; }

  // Sends one control command and returns the reply line without its line end ("ok", "ok ...",
  // "error: ..."); an empty string when the control port cannot be reached.
  std::string Control(const std::string& command, int timeout_ms = 5000) const {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(control_);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      const std::string line = command + "\n";
      if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        char c = 0;
        while (std::chrono::steady_clock::now() < deadline) {
          pollfd pfd{fd, POLLIN, 0};
          if (poll(&pfd, 1, 50) <= 0) continue;
          if (recv(fd, &c, 1, 0) != 1 || c == '\n') break;
          reply.push_back(c);
        }
      }
    }
    close(fd);
    return reply;
  }

  // Every line of the log so far (a line still being written is left out).
  std::vector<nlohmann::json> ReadLog() const {
    std::vector<nlohmann::json> events;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) {
      if (in.eof()) break;  // no line end yet: not complete
      auto event = nlohmann::json::parse(line, nullptr, false);
      if (!event.is_discarded()) events.push_back(std::move(event));
    }
    return events;
  }

  // The first log event for which match returns true, waiting up to timeout_ms for it.
  std::optional<nlohmann::json> WaitForLog(const std::function<bool(const nlohmann::json&)>& match,
                                           int timeout_ms = 5000) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
      for (const auto& event : ReadLog()) {
        if (match(event)) return event;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // SIGTERM, then waits; SIGKILL after 5 s. Returns the exit status, 128 + signal when killed, or
  // -1 when not running.
  int Stop() {
    if (pid_ <= 0) return exit_status_;
    last_pid_ = pid_;
    kill(pid_, SIGTERM);
    exit_status_ = Wait(5000);
    if (exit_status_ == -2) {
      kill(pid_, SIGKILL);
      exit_status_ = Wait(-1);
    }
    pid_ = -1;
    return exit_status_;
  }

 private:
  CamsimProcess() = default;

  // -2 when still running after timeout_ms (-1 = without limit).
  int Wait(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, timeout_ms < 0 ? 0 : WNOHANG);
      if (r == pid_) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      if (r < 0 && errno != EINTR) return -1;
      if (timeout_ms >= 0 && std::chrono::steady_clock::now() >= deadline) return -2;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  bool Launch(std::vector<std::string> args, int timeout_ms, std::string* error) {
    bool has_log = false;
    for (const auto& a : args) has_log = has_log || a == "--log" || a.rfind("--log=", 0) == 0;
    if (!has_log) {
      const char* tmp = std::getenv("TMPDIR");
      std::string pattern = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/camsim.XXXXXX";
      if (mkdtemp(pattern.data()) == nullptr) {
        *error = "mkdtemp: " + std::string(std::strerror(errno));
        return false;
      }
      folder_ = pattern;
      log_ = folder_ + "/camsim.log";
      args.insert(args.begin(), {"--log", log_});
    } else {
      for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--log" && i + 1 < args.size()) log_ = args[i + 1];
        if (args[i].rfind("--log=", 0) == 0) log_ = args[i].substr(6);
      }
    }
    const std::string program = ProgramPath();
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
      *error = "pipe: " + std::string(std::strerror(errno));
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
      close(out[0]);
      pid_ = -1;
      *error = "cannot start " + program + ": " + std::strerror(rc);
      return false;
    }
    // Lines before the ready line (the log, with --log -) are skipped.
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    bool ready = false;
    while (!ready && std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{out[0], POLLIN, 0};
      if (poll(&pfd, 1, 20) <= 0) continue;
      char buffer[4096];
      ssize_t n = read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;  // the program ended before it was ready
      text.append(buffer, static_cast<size_t>(n));
      for (size_t eol; !ready && (eol = text.find('\n')) != std::string::npos;) {
        ready_ = nlohmann::json::parse(text.substr(0, eol), nullptr, false);
        text.erase(0, eol + 1);
        ready = !ready_.is_discarded() && ready_.is_object() && ready_.value("event", "") == "ready";
      }
    }
    // Nothing more is read from stdout; the simulator ignores the broken pipe.
    close(out[0]);
    if (!ready) {
      const int status = Stop();
      *error = program + " gave no ready line (exit status " + std::to_string(status) + ")";
      return false;
    }
    control_ = ready_["control"].get<uint16_t>();
    for (const auto& camera : ready_["cameras"]) {
      ports_.push_back({camera["http"].get<uint16_t>(), camera["address"].get<uint16_t>(),
                        camera["rtsp"].get<uint16_t>()});
    }
    return true;
  }

  pid_t pid_ = -1;
  pid_t last_pid_ = -1;
  int exit_status_ = -1;
  std::string folder_;
  std::string log_;
  nlohmann::json ready_;
  uint16_t control_ = 0;
  std::vector<CamsimPorts> ports_;
};

}  // namespace tovex::testing
