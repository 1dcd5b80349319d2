/*
 * Lets threads wait for a flag kept under each event's own mutex. Wait() sleeps on the event's
 * cv_, while WaitForAny() enters one Waiter in the list of each event it watches; Set() raises the
 * flag and wakes both kinds. Only the flag decides who gets through, so a woken thread checks it
 * again and may find it already consumed.
 */
#include "platform/sync/event.h"

#include <algorithm>
#include <chrono>
#include <thread>

struct Event::Waiter {
  Mutex mutex;
  std::condition_variable cv;
  bool woken GUARDED_BY(mutex) = false;
};

// Test and clear happen under one hold of mutex_, so two waiters can't take the same auto-reset
// signal.
bool Event::TryConsume() {
  if (!signalled_) return false;
  if (!manual_reset_) signalled_ = false;
  return true;
}

void Event::Set() {
  MutexLock g(mutex_);
  signalled_ = true;
  if (manual_reset_)
    cv_.notify_all();
  else
    cv_.notify_one();
  for (Waiter* w : waiters_) {
    MutexLock wg(w->mutex);
    w->woken = true;
    w->cv.notify_one();
  }
}

void Event::Reset() {
  MutexLock g(mutex_);
  signalled_ = false;
}

bool Event::Wait(uint32_t timeout_ms) {
  MutexLock lk(mutex_);
  if (timeout_ms == kInfinite) {
    while (!signalled_) lk.Wait(cv_);
  } else {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!signalled_)
      if (!lk.WaitUntil(cv_, deadline) && !signalled_) return false;
  }
  if (!manual_reset_) signalled_ = false;
  return true;
}

int WaitForAny(Event* const* events, int count, uint32_t timeout_ms) {
  Event::Waiter waiter;
  // Registered before the first check, so a Set() between check and sleep still wakes us.
  for (int i = 0; i < count; ++i) {
    Event* e = events[i];
    MutexLock g(e->mutex_);
    e->waiters_.push_back(&waiter);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int found = -1;
  for (;;) {
    for (int i = 0; i < count && found < 0; ++i) {
      Event* e = events[i];
      MutexLock g(e->mutex_);
      // With events 1 and 2 both signalled, this takes 1 and leaves 2 signalled.
      if (e->TryConsume()) found = i;
    }
    if (found >= 0) break;
    MutexLock lk(waiter.mutex);
    bool timed_out = false;
    while (!waiter.woken && !timed_out) {
      if (timeout_ms == kInfinite)
        lk.Wait(waiter.cv);
      else
        timed_out = !lk.WaitUntil(waiter.cv, deadline);
    }
    if (!waiter.woken) break;
    waiter.woken = false;
  }
  // The waiter lives in this stack frame, so no list may keep its address after the return.
  for (int i = 0; i < count; ++i) {
    Event* e = events[i];
    MutexLock g(e->mutex_);
    auto& ws = e->waiters_;
    ws.erase(std::remove(ws.begin(), ws.end(), &waiter), ws.end());
  }
  return found;
}

void Sleep(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
