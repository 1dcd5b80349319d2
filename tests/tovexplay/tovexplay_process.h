// TovexplayProcess: runs the tovexplay program as a child of a test, collects its stdout and stderr
// and lets the test wait for a line.
//
//   auto p = TovexplayProcess::Start({"--headless", "--seconds", "2"});
//   auto line = p->WaitForLine("connected");         // the first stdout line that contains the text
//   int status = p->Wait(10000);                      // exit status; -2 while still running
//
// The program is $TOVEXPLAY, else the path compiled in by CMake (TOVEXPLAY_PATH). env entries
// "NAME=VALUE" are added to (or replace in) the test's environment; "NAME" alone removes NAME. A
// non-empty cwd is the program's working folder.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tovex::testing {

class TovexplayProcess {
 public:
  static std::string ProgramPath() {
    if (const char* env = std::getenv("TOVEXPLAY"); env != nullptr && *env != '\0') return env;
#ifdef TOVEXPLAY_PATH
    return TOVEXPLAY_PATH;
#else
    return "tovexplay";
#endif
  }

  static std::unique_ptr<TovexplayProcess> Start(const std::vector<std::string>& args,
                                                 const std::vector<std::string>& env = {},
                                                 const std::string& cwd = {}) {
    std::unique_ptr<TovexplayProcess> p(new TovexplayProcess());
    if (!p->Launch(args, env, cwd)) return nullptr;
    return p;
  }

  // The program run by another one: prefix (an absolute path, then its arguments) comes first, e.g.
  // {"/bin/sh", "-c", "ulimit -f 4096; exec \"$@\"", "sh"}.
  static std::unique_ptr<TovexplayProcess> StartUnder(const std::vector<std::string>& prefix,
                                                      const std::vector<std::string>& args,
                                                      const std::vector<std::string>& env = {}) {
    std::unique_ptr<TovexplayProcess> p(new TovexplayProcess());
    if (!p->Launch(args, env, {}, prefix)) return nullptr;
    return p;
  }

  ~TovexplayProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait(-1);
    }
    if (reader_.joinable()) reader_.join();
  }
  TovexplayProcess(const TovexplayProcess&) = delete;
  TovexplayProcess& operator=(const TovexplayProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The first stdout line (from line number `from` on) that contains text; waits up to timeout_ms.
  // *index receives the line's number, so that a later wait can start after it.
  std::optional<std::string> WaitForLine(const std::string& text, int timeout_ms = 15000, size_t from = 0,
                                         size_t* index = nullptr) {
    std::unique_lock<std::mutex> lk(mutex_);
    std::optional<std::string> found;
    cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] {
      for (size_t i = from; i < out_lines_.size(); ++i) {
        if (out_lines_[i].find(text) != std::string::npos) {
          found = out_lines_[i];
          if (index != nullptr) *index = i;
          return true;
        }
      }
      return closed_ >= 2;
    });
    return found;
  }

  size_t LineCount() {
    std::lock_guard<std::mutex> g(mutex_);
    return out_lines_.size();
  }

  std::vector<std::string> OutLines() {
    std::lock_guard<std::mutex> g(mutex_);
    return out_lines_;
  }
  std::string Out() {
    std::lock_guard<std::mutex> g(mutex_);
    std::string all;
    for (const auto& l : out_lines_) all += l + "\n";
    return all + out_partial_;
  }
  std::string Err() {
    std::lock_guard<std::mutex> g(mutex_);
    return err_;
  }

  // The program's own stderr lines: without empty lines and without the table of suppressions
  // that a sanitizer prints at exit when suppressions matched (not the program's output).
  std::vector<std::string> ErrLines() {
    std::vector<std::string> lines;
    bool in_table = false;
    const std::string text = Err();
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(start, end - start);
      start = end + 1;
      if (line.rfind("-----", 0) == 0) {
        in_table = !in_table;
        continue;
      }
      if (!in_table && !line.empty()) lines.push_back(line);
    }
    return lines;
  }

  void Signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
  }

  // Exit status (128 + signal when killed); -2 while still running after timeout_ms (-1: no limit).
  // Once it has ended, all its output has been read.
  int Wait(int timeout_ms) {
    if (pid_ <= 0) return status_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
      int status = 0;
      const pid_t r = waitpid(pid_, &status, timeout_ms < 0 ? 0 : WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = -1;
        if (reader_.joinable()) reader_.join();
        return status_;
      }
      if (r < 0 && errno != EINTR) return -1;
      if (timeout_ms >= 0 && std::chrono::steady_clock::now() >= deadline) return -2;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  TovexplayProcess() = default;

  bool Launch(const std::vector<std::string>& args, const std::vector<std::string>& env_changes,
              const std::string& cwd, const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> argv_text = prefix;
    argv_text.push_back(ProgramPath());
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    for (const std::string& change : env_changes) {
      const std::string name = change.substr(0, change.find('='));
      std::erase_if(env_text, [&](const std::string& e) { return e.compare(0, name.size() + 1, name + "=") == 0; });
      if (change.find('=') != std::string::npos) env_text.push_back(change);
    }
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    if (pipe2(err, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
      close(out[0]);
      close(err[0]);
      pid_ = -1;
      return false;
    }
    reader_ = std::thread([this, o = out[0], e = err[0]] { Read(o, e); });
    return true;
  }

  void Read(int out_fd, int err_fd) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    int open_count = 2;
    while (open_count > 0) {
      if (poll(fds, 2, 100) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        char buffer[4096];
        const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        std::lock_guard<std::mutex> g(mutex_);
        if (n <= 0) {
          close(fds[i].fd);
          fds[i].fd = -1;
          --open_count;
          ++closed_;
        } else if (i == 0) {
          out_partial_.append(buffer, size_t(n));
          for (size_t eol; (eol = out_partial_.find('\n')) != std::string::npos;) {
            out_lines_.push_back(out_partial_.substr(0, eol));
            out_partial_.erase(0, eol + 1);
          }
        } else {
          err_.append(buffer, size_t(n));
        }
        cv_.notify_all();
      }
    }
  }

  pid_t pid_ = -1;
  int status_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> out_lines_;  // guarded by mutex_
  std::string out_partial_;             // guarded by mutex_
  std::string err_;                     // guarded by mutex_
  int closed_ = 0;                      // guarded by mutex_
};

// The program ended with status after saying why in one line of its own on stderr, which contains
// says.
// The run ends with status, its last stderr line says what failed; the lines before it, if any, are
// the SDK's log lines (warnings and errors, shown by default).
inline void ExpectRefusal(TovexplayProcess& p, int status, const std::string& says) {
  EXPECT_EQ(p.Wait(20000), status) << p.Out() << p.Err();
  const auto err = p.ErrLines();
  ASSERT_FALSE(err.empty()) << p.Err();
  for (size_t i = 0; i + 1 < err.size(); ++i) {
    EXPECT_TRUE(err[i].rfind("tovexplay: warning: ", 0) == 0 || err[i].rfind("tovexplay: error: ", 0) == 0) << err[i];
  }
  EXPECT_EQ(err.back().rfind("tovexplay: ", 0), 0u) << err.back();
  EXPECT_NE(err.back().find(says), std::string::npos) << err.back();
}

}  // namespace tovex::testing
