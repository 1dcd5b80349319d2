// A single-threaded epoll loop: file descriptors, timers and tasks posted from other threads.
//
// Everything the loop calls runs on the loop thread. A descriptor is registered under a token; once
// Remove(token) returns, no further event for it is delivered, even one already collected by the
// current epoll_wait, so a handler may be destroyed right after removing itself. Post() is the one
// operation other threads may call. SIGINT and SIGTERM, blocked in every thread by BlockStopSignals()
// before any thread starts, arrive through a signalfd and end Run().
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/thread/mutex.h"

namespace camsim {

class EventLoop {
 public:
  using FdHandler = std::function<void(uint32_t events)>;
  using TimerId = std::pair<int64_t, uint64_t>;  // (due time in us, sequence); {0, 0} is no timer

  EventLoop() = default;
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Blocks SIGINT and SIGTERM in the calling thread (and so in every thread it starts afterwards).
  static void BlockStopSignals();

  bool Init(std::string* error);
  // Runs until Stop() or a stop signal. Returns the signal number that ended it, or 0.
  int Run();
  void Stop() { stopping_ = true; }

  uint64_t Add(int fd, uint32_t events, FdHandler handler);
  void Modify(uint64_t token, uint32_t events);
  void Remove(uint64_t token);

  TimerId AddTimer(int64_t due_us, std::function<void()> fn);
  TimerId AddTimerAfter(int64_t delay_us, std::function<void()> fn);
  void CancelTimer(TimerId& id);  // resets id to {0, 0}; cancelling a fired or absent timer is a no-op

  // Thread-safe: runs fn on the loop thread at its next turn.
  void Post(std::function<void()> fn);
  // Runs fn on the loop thread after the current event's handling, before the next wait.
  void Defer(std::function<void()> fn) { deferred_.push_back(std::move(fn)); }

 private:
  struct Registration {
    int fd;
    FdHandler handler;
  };
  void RunPosted();
  void RunTimers();
  void RunDeferred();

  int epoll_fd_ = -1;
  int wake_fd_ = -1;    // eventfd written by Post()
  int signal_fd_ = -1;  // SIGINT, SIGTERM
  bool stopping_ = false;
  int stop_signal_ = 0;
  uint64_t next_token_ = 16;  // tokens below are the loop's own descriptors
  uint64_t next_timer_seq_ = 1;
  std::unordered_map<uint64_t, Registration> fds_;
  std::map<TimerId, std::function<void()>> timers_;
  std::vector<std::function<void()>> deferred_;

  Mutex post_mutex_;
  std::vector<std::function<void()>> posted_ GUARDED_BY(post_mutex_);
};

}  // namespace camsim
