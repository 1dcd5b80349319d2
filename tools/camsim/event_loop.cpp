/*
 * Waits in epoll for descriptors, the wake eventfd and the stop signals, and looks up each event's
 * handler by token in fds_. A turn of Run() handles the collected events, then the due timers;
 * deferred tasks run after each handler, posted task and timer callback. Init() must succeed
 * before Add() or Run(), and BlockStopSignals() must come before both, or a signal takes its
 * default action instead of reaching the signalfd.
 */
#include "tools/camsim/event_loop.h"

#include <csignal>
#include <cstring>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "tools/camsim/log.h"

namespace camsim {

namespace {
// Both lie below the first value of next_token_, so Add() cannot hand them out; 0 is left to mean
// a failed Add().
constexpr uint64_t kWakeToken = 1;
constexpr uint64_t kSignalToken = 2;

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

// Closes only the loop's own descriptors; those registered through Add() stay with their owners.
EventLoop::~EventLoop() {
  for (int fd : {epoll_fd_, wake_fd_, signal_fd_}) {
    if (fd >= 0) close(fd);
  }
}

void EventLoop::BlockStopSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool EventLoop::Init(std::string* error) {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  sigset_t set = StopSignals();
  signal_fd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (epoll_fd_ < 0 || wake_fd_ < 0 || signal_fd_ < 0) {
    *error = std::string("event loop: ") + std::strerror(errno);
    return false;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeToken;
  epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
  ev.data.u64 = kSignalToken;
  epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, signal_fd_, &ev);
  return true;
}

uint64_t EventLoop::Add(int fd, uint32_t events, FdHandler handler) {
  uint64_t token = next_token_++;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = token;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
  fds_.emplace(token, Registration{fd, std::move(handler)});
  return token;
}

void EventLoop::Modify(uint64_t token, uint32_t events) {
  auto it = fds_.find(token);
  if (it == fds_.end()) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = token;
  epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, it->second.fd, &ev);
}

void EventLoop::Remove(uint64_t token) {
  auto it = fds_.find(token);
  if (it == fds_.end()) return;
  // Remove before closing the descriptor: once its number is reused, this call would hit the new
  // owner's registration.
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
  fds_.erase(it);  // Run() called a copy of the handler, so the caller may be this very handler
}

// Keys sort by due time, then sequence, so timers due at the same microsecond run in the order
// they were added.
EventLoop::TimerId EventLoop::AddTimer(int64_t due_us, std::function<void()> fn) {
  TimerId id{due_us, next_timer_seq_++};
  timers_.emplace(id, std::move(fn));
  return id;
}

EventLoop::TimerId EventLoop::AddTimerAfter(int64_t delay_us, std::function<void()> fn) {
  return AddTimer(NowUs() + delay_us, std::move(fn));
}

void EventLoop::CancelTimer(TimerId& id) {
  if (id.second != 0) timers_.erase(id);
  id = {0, 0};
}

void EventLoop::Post(std::function<void()> fn) {
  {
    MutexLock lock(post_mutex_);
    posted_.push_back(std::move(fn));
  }
  uint64_t one = 1;
  ssize_t n = write(wake_fd_, &one, sizeof one);
  (void)n;  // a full counter still wakes the loop
}

void EventLoop::RunPosted() {
  uint64_t count = 0;
  // The counter is drained before the swap. A Post() that lands in between leaves the counter set
  // and causes one more wake-up; the other order could swallow the wake-up of a task still queued.
  ssize_t n = read(wake_fd_, &count, sizeof count);
  (void)n;
  std::vector<std::function<void()>> batch;
  {
    MutexLock lock(post_mutex_);
    batch.swap(posted_);
  }
  for (auto& fn : batch) {
    fn();
    RunDeferred();
  }
}

void EventLoop::RunTimers() {
  const int64_t now = NowUs();
  while (!timers_.empty() && timers_.begin()->first.first <= now && !stopping_) {
    // Taken out of the map first, so the callback may cancel its own id or add timers while its
    // function object stays alive in node.
    auto node = timers_.extract(timers_.begin());
    node.mapped()();
    RunDeferred();
  }
}

void EventLoop::RunDeferred() {
  // Swapping allows a task to defer another one; the outer loop then picks that up too.
  while (!deferred_.empty()) {
    std::vector<std::function<void()>> batch;
    batch.swap(deferred_);
    for (auto& fn : batch) fn();
  }
}

int EventLoop::Run() {
  constexpr int kMaxEvents = 256;
  epoll_event events[kMaxEvents];
  while (!stopping_) {
    int timeout_ms = -1;
    if (!timers_.empty()) {
      int64_t wait_us = timers_.begin()->first.first - NowUs();
      // Rounds up to whole milliseconds: 1500 us waits 2 ms. Rounding down would wake early and
      // spin with a zero timeout.
      timeout_ms = wait_us <= 0 ? 0 : static_cast<int>((wait_us + 999) / 1000);
    }
    int n = epoll_wait(epoll_fd_, events, kMaxEvents, timeout_ms);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n && !stopping_; ++i) {
      const uint64_t token = events[i].data.u64;
      if (token == kWakeToken) {
        RunPosted();
      } else if (token == kSignalToken) {
        signalfd_siginfo info{};
        if (read(signal_fd_, &info, sizeof info) == sizeof info) {
          stop_signal_ = static_cast<int>(info.ssi_signo);
          stopping_ = true;
        }
      } else {
        auto it = fds_.find(token);
        if (it == fds_.end()) continue;  // removed by an earlier handler of this batch
        // Copy: the handler may remove (and so destroy) its own registration.
        FdHandler handler = it->second.handler;
        handler(events[i].events);
        RunDeferred();
      }
    }
    RunTimers();
  }
  RunDeferred();
  return stop_signal_;
}

}  // namespace camsim
