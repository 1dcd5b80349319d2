// Worker threads and mutexes.
//
// JThread: a derived class overrides Thread(); the body calls ThreadStarted() first, then works; its
// result is the thread's return value. Start() returns 0 once the new thread runs and has called
// ThreadStarted(), a negative code when the thread could not be created or already runs.
// The stop protocol of every worker: raise its stop flag, unblock it (close a socket, abort a conduit,
// signal an event, post a message), then Wait() without time-out. Wait() joins the thread and may be
// called once per Start(); a JThread that is destroyed while its thread runs waits for it.
//
// JMutex: a recursive mutex with an explicit Init(). Lock() and Unlock() on a mutex that was never
// initialised do nothing and return an error (-1), so an object whose lock is not yet set up runs
// unlocked, as the conduit before its Create() expects.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/thread/mutex.h"
#include "platform/thread/thread_annotations.h"

class JThread {
 public:
  JThread() = default;
  JThread(const JThread&) = delete;
  JThread& operator=(const JThread&) = delete;
  virtual ~JThread();

  int Start();
  bool IsRunning() const { return running_.load(std::memory_order_acquire); }
  // Joins the thread; returns at once when no thread was started. Never call from the thread itself.
  void Wait();
  // Result of Thread() once the thread has ended.
  void* GetReturnValue() const { return return_value_; }
  // Identifier usable with PostThreadMessage; 0 until the thread runs.
  uint32_t GetThreadId() const { return thread_id_.load(std::memory_order_acquire); }

 protected:
  virtual void* Thread() = 0;
  void ThreadStarted();

 private:
  void Body();

  std::thread thread_;
  Mutex start_mutex_;
  std::condition_variable start_cv_;
  bool started_ GUARDED_BY(start_mutex_) = false;
  std::atomic<bool> running_{false};
  std::atomic<uint32_t> thread_id_{0};
  void* return_value_ = nullptr;  // not owned: what Thread() returned
};

class CAPABILITY("mutex") JMutex {
 public:
  JMutex() = default;
  JMutex(const JMutex&) = delete;
  JMutex& operator=(const JMutex&) = delete;
  ~JMutex() = default;

  // 0 on success; a second Init() is harmless.
  int Init() {
    initialized_ = true;
    return 0;
  }
  bool IsInitialized() const { return initialized_; }
  int Lock() ACQUIRE() {
    if (!initialized_) return -1;
    mutex_.lock();
    return 0;
  }
  int Unlock() RELEASE() {
    if (!initialized_) return -1;
    mutex_.unlock();
    return 0;
  }

 private:
  std::recursive_mutex mutex_;
  bool initialized_ = false;
};

// Holds a JMutex for a scope.
class SCOPED_CAPABILITY JMutexLock {
 public:
  explicit JMutexLock(JMutex& m) ACQUIRE(m) : m_(m) { m_.Lock(); }
  ~JMutexLock() RELEASE() { m_.Unlock(); }
  JMutexLock(const JMutexLock&) = delete;
  JMutexLock& operator=(const JMutexLock&) = delete;

 private:
  JMutex& m_;
};

// Identifier of the calling thread, as used by PostThreadMessage; never 0.
uint32_t GetCurrentThreadId();
