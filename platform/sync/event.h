// Events: the signals the workers wait on.
//
// A manual-reset event stays signalled until Reset(); every waiter passes. An auto-reset event is a
// binary semaphore: Set() lets exactly one Wait() through and the event is non-signalled again.
// Waits take a time-out in milliseconds; kInfinite waits without limit.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <vector>

#include "platform/thread/mutex.h"

constexpr uint32_t kInfinite = 0xFFFFFFFFu;

class Event {
 public:
  Event(bool manual_reset, bool initially_signalled)
      : manual_reset_(manual_reset), signalled_(initially_signalled) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();
  // true when the event was (or became) signalled within timeout_ms; consumes it if auto-reset.
  bool Wait(uint32_t timeout_ms);
  bool IsManualReset() const { return manual_reset_; }

 private:
  friend int WaitForAny(Event* const* events, int count, uint32_t timeout_ms);
  struct Waiter;
  bool TryConsume() REQUIRES(mutex_);

  const bool manual_reset_;
  Mutex mutex_;
  std::condition_variable cv_;
  bool signalled_ GUARDED_BY(mutex_);
  std::vector<Waiter*> waiters_ GUARDED_BY(mutex_);  // WaitForAny callers, not owned
};

// Waits until any of the events is signalled. Returns the index of the first signalled event (an
// auto-reset event is consumed), or -1 on time-out.
int WaitForAny(Event* const* events, int count, uint32_t timeout_ms);

// Sleeps the calling thread for ms milliseconds.
void Sleep(uint32_t ms);
