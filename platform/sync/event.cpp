#include "platform/sync/event.h"

#include <algorithm>
#include <chrono>
#include <thread>

struct Event::Waiter {
  std::mutex mutex;
  std::condition_variable cv;
  bool woken = false;
};

bool Event::TryConsume() {
  if (!signalled_) return false;
  if (!manual_reset_) signalled_ = false;
  return true;
}

void Event::Set() {
  std::lock_guard<std::mutex> g(mutex_);
  signalled_ = true;
  if (manual_reset_)
    cv_.notify_all();
  else
    cv_.notify_one();
  for (Waiter* w : waiters_) {
    std::lock_guard<std::mutex> wg(w->mutex);
    w->woken = true;
    w->cv.notify_one();
  }
}

void Event::Reset() {
  std::lock_guard<std::mutex> g(mutex_);
  signalled_ = false;
}

bool Event::Wait(uint32_t timeout_ms) {
  std::unique_lock<std::mutex> lk(mutex_);
  if (timeout_ms == kInfinite) {
    cv_.wait(lk, [this] { return signalled_; });
  } else if (!cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                           [this] { return signalled_; })) {
    return false;
  }
  if (!manual_reset_) signalled_ = false;
  return true;
}

int WaitForAny(Event* const* events, int count, uint32_t timeout_ms) {
  Event::Waiter waiter;
  // Registered before the first check, so a Set() between check and sleep still wakes us.
  for (int i = 0; i < count; ++i) {
    std::lock_guard<std::mutex> g(events[i]->mutex_);
    events[i]->waiters_.push_back(&waiter);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int found = -1;
  for (;;) {
    for (int i = 0; i < count && found < 0; ++i) {
      std::lock_guard<std::mutex> g(events[i]->mutex_);
      if (events[i]->TryConsume()) found = i;
    }
    if (found >= 0) break;
    std::unique_lock<std::mutex> lk(waiter.mutex);
    if (timeout_ms == kInfinite) {
      waiter.cv.wait(lk, [&] { return waiter.woken; });
    } else if (!waiter.cv.wait_until(lk, deadline, [&] { return waiter.woken; })) {
      break;
    }
    waiter.woken = false;
  }
  for (int i = 0; i < count; ++i) {
    std::lock_guard<std::mutex> g(events[i]->mutex_);
    auto& ws = events[i]->waiters_;
    ws.erase(std::remove(ws.begin(), ws.end(), &waiter), ws.end());
  }
  return found;
}

void Sleep(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
