/*
 * Runs a derived class's Thread() on a std::thread. Start() joins a finished earlier run, launches
 * Body() and sleeps until ThreadStarted() sets started_; Wait() and the destructor join.
 */
#include "platform/thread/jthread.h"

#include <system_error>

uint32_t GetCurrentThreadId() {
  static std::atomic<uint32_t> next{1};
  thread_local uint32_t id = next.fetch_add(1, std::memory_order_relaxed);
  return id;
}

JThread::~JThread() { Wait(); }

int JThread::Start() {
  if (running_.load(std::memory_order_acquire)) return -1;
  if (thread_.joinable()) thread_.join();  // an earlier run that ended on its own
  {
    MutexLock g(start_mutex_);
    // Cleared before the launch; a flag left from the last run would let Start() return too early.
    started_ = false;
  }
  running_.store(true, std::memory_order_release);
  try {
    thread_ = std::thread(&JThread::Body, this);
  } catch (const std::system_error&) {
    // Left set, it would make each later Start() return -1.
    running_.store(false, std::memory_order_release);
    return -2;
  }
  MutexLock lk(start_mutex_);
  while (!started_) lk.Wait(start_cv_);
  return 0;
}

void JThread::ThreadStarted() {
  MutexLock g(start_mutex_);
  started_ = true;
  start_cv_.notify_all();
}

void JThread::Body() {
  thread_id_.store(GetCurrentThreadId(), std::memory_order_release);
  return_value_ = Thread();
  ThreadStarted();  // a body that never called it must not leave Start() waiting
  running_.store(false, std::memory_order_release);
}

void JThread::Wait() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}
