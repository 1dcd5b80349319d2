// Mutex: a std::mutex that Clang's thread-safety analysis sees (libstdc++'s mutex carries no
// capability annotation). MutexLock holds one for a scope and waits on condition variables with it:
// every wait returns with the lock held again, so guarded fields stay checked around it. Write the
// wait's condition as a loop in the caller (`while (!ready_) lock.Wait(cv_);`), where the analysis
// sees the lock; a predicate lambda is a function of its own to the analysis.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/thread/thread_annotations.h"

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) ACQUIRE(m) : lock_(m.mutex_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Lets go for a stretch of work without the lock, then takes it again.
  void Unlock() RELEASE() { lock_.unlock(); }
  void Lock() ACQUIRE() { lock_.lock(); }

  void Wait(std::condition_variable& cv) { cv.wait(lock_); }
  // false once the deadline has passed (the caller checks its condition either way).
  template <class Clock, class Duration>
  bool WaitUntil(std::condition_variable& cv, const std::chrono::time_point<Clock, Duration>& deadline) {
    return cv.wait_until(lock_, deadline) == std::cv_status::no_timeout;
  }
  template <class Rep, class Period>
  bool WaitFor(std::condition_variable& cv, const std::chrono::duration<Rep, Period>& time) {
    return cv.wait_for(lock_, time) == std::cv_status::no_timeout;
  }

 private:
  std::unique_lock<std::mutex> lock_;
};
