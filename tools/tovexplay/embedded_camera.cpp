/*
 * Runs the camera simulator as a child process and learns its ports from the JSON line it prints
 * when ready. Start finds the program, forks it with its stdout on a pipe, waits for that line and
 * fills in the camera list. The object holds the child's pid from the fork onwards, so every later
 * failure in Start just returns nullptr and leaves the destructor to end and reap the child.
 */
#include "tools/tovexplay/embedded_camera.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovexplay {

namespace {

constexpr const char* kProgram = "tovex-camsim";
constexpr int kReadyTimeoutMs = 15000;

// Beside this program first (the build tree and an installed bin/ both keep them together), then PATH.
std::string FindProgram() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const auto beside = self.parent_path() / kProgram;
    if (access(beside.c_str(), X_OK) == 0) return beside.string();
  }
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "";
  size_t start = 0;
  // The comparison includes the end of the string so that the last entry is handled like the
  // others; start then passes the size and the loop ends. Empty entries are skipped, not taken as
  // the current directory.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = dirs.substr(start, end - start);
    if (!dir.empty()) {
      const std::string candidate = dir + "/" + kProgram;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return {};
}

// -1 while the child still runs after timeout_ms.
int WaitForExit(pid_t pid, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    // There is no such child left to wait for, which counts as ended. The destructor only asks
    // whether the result is -1.
    if (r < 0 && errno != EINTR) return 0;
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

std::unique_ptr<EmbeddedCamera> EmbeddedCamera::Start(std::string* error, int cameras) {
  std::unique_ptr<EmbeddedCamera> camera(new EmbeddedCamera());
  camera->program_ = FindProgram();
  if (camera->program_.empty()) {
    *error = std::string("cannot find ") + kProgram + " beside tovexplay or on PATH (give a camera ADDRESS instead)";
    return nullptr;
  }
  int out[2];
  // Close-on-exec keeps both pipe ends out of the simulator; the copy that dup2 puts on its stdout
  // does not inherit the flag and stays open.
  if (pipe2(out, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return nullptr;
  }
  std::vector<std::string> args = {camera->program_, "--bind", "127.0.0.1", "--no-frame-log"};
  if (cameras > 1) {
    args.insert(args.end(), {"--cameras", std::to_string(cameras), "--second-video", "320x240@25:256"});
  }
  std::vector<char*> argv;
  // The pointers refer to the strings in args, so args must not change from here on. Both vectors
  // are built before the fork to avoid allocating in the child, where another thread's lock could
  // be held for good.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    close(out[0]);
    close(out[1]);
    return nullptr;
  }
  if (pid == 0) {
    // The simulator must not outlive the player, however the player ends.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the player died before prctl took effect, no signal would come, but the parent pid has
    // already changed. The signal is tied to the thread that forked, so Start belongs on a thread
    // that lives as long as the camera is needed.
    if (getppid() != parent) _exit(1);
    dup2(out[1], STDOUT_FILENO);
    const int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) dup2(null_fd, STDIN_FILENO);
    // A blocked signal stays blocked across fork and exec. Without this reset, a mask set in the
    // player could keep SIGTERM from ending the simulator.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
    // the player.
    _exit(127);
  }
  // While this copy of the write end is open, read would never report the end of the pipe if the
  // simulator died.
  close(out[1]);
  camera->pid_ = pid;

  std::string text;
  nlohmann::json ready;
  bool found = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadyTimeoutMs);
  while (!found && std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{out[0], POLLIN, 0};
    // The short wait brings the loop back to its deadline check even when nothing is printed.
    if (poll(&pfd, 1, 50) <= 0) continue;
    char buffer[1024];
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;  // the simulator ended before it was ready
    text.append(buffer, size_t(n));
    // One read may bring several lines or part of one; an unfinished line stays in text for the
    // next read. Parsing without exceptions turns a line that is not JSON into a value that fails
    // is_object, so it is passed over.
    for (size_t eol; !found && (eol = text.find('\n')) != std::string::npos;) {
      ready = nlohmann::json::parse(text.substr(0, eol), nullptr, false);
      text.erase(0, eol + 1);
      found = ready.is_object() && ready.contains("event") && ready["event"] == "ready" && ready.contains("cameras") &&
              ready["cameras"].is_array() && !ready["cameras"].empty();
    }
  }
  // The simulator writes nothing more to stdout; it ignores the closed pipe.
  close(out[0]);
  if (!found) {
    *error = camera->program_ + " did not start (no ready line)";
    return nullptr;  // the destructor stops it
  }
  for (const auto& each : ready["cameras"]) {
    const int http = each.is_object() ? each.value("http", 0) : 0;
    const int address = each.is_object() ? each.value("address", 0) : 0;
    // A missing port reads as 0 and is refused. The range is checked before the cast to 16 bits,
    // which would turn 70000 into 4464.
    if (http <= 0 || http > 65535 || address <= 0 || address > 65535) {
      *error = camera->program_ + " gave a ready line without its ports";
      return nullptr;
    }
    camera->cameras_.push_back({"127.0.0.1:" + std::to_string(address), uint16_t(http)});
  }
  if (camera->cameras_.size() < size_t(cameras)) {
    *error = camera->program_ + " started " + std::to_string(camera->cameras_.size()) + " of " +
             std::to_string(cameras) + " cameras";
    return nullptr;
  }
  // The first camera also fills the single-camera fields. It exists, because a ready line with an
  // empty list is not accepted.
  camera->http_port_ = camera->cameras_[0].http_port;
  camera->address_ = camera->cameras_[0].address;
  return camera;
}

EmbeddedCamera::~EmbeddedCamera() {
  // Without a child there is nothing to stop, and kill with 0 or -1 would signal whole groups of
  // processes.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  if (WaitForExit(pid_, 3000) == -1) {
    kill(pid_, SIGKILL);
    // SIGKILL cannot be ignored, but the child must still be waited for, or it would remain as a
    // zombie.
    WaitForExit(pid_, 3000);
  }
}

}  // namespace tovexplay
