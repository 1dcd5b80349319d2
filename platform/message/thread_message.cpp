/*
 * Gives a thread that reads messages a queue of its own, found by thread id through one
 * process-wide map. The first read builds and registers the queue in OwnQueue, then runs the wakes
 * left by posters waiting for it; later reads go straight to the queue. Posting holds the registry
 * lock just for the lookup and appends under the queue's own lock.
 */
#include "platform/message/thread_message.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/thread/jthread.h"
#include "platform/thread/mutex.h"

namespace {

struct Queue {
  Mutex mutex;
  std::condition_variable cv;
  std::deque<MSG> messages GUARDED_BY(mutex);
};

// Lock order: g_wake_mutex (held while wakes run, so that a cancel can wait them out), then
// g_registry_mutex.
Mutex g_wake_mutex;
Mutex g_registry_mutex;
std::unordered_map<uint32_t, std::shared_ptr<Queue>>& Registry() REQUIRES(g_registry_mutex) {
  static auto* registry = new std::unordered_map<uint32_t, std::shared_ptr<Queue>>();
  return *registry;
}

struct QueueWaiter {
  uint64_t ticket;
  uint32_t thread_id;
  std::function<void()> wake;
};
std::vector<QueueWaiter>& Waiters() REQUIRES(g_registry_mutex) {
  static auto* waiters = new std::vector<QueueWaiter>();
  return *waiters;
}
// Tickets only count up, so a late cancel with an old ticket cannot hit a newer request.
uint64_t g_next_ticket GUARDED_BY(g_registry_mutex) = 1;

// Owns the calling thread's queue entry; removes it when the thread ends.
struct QueueOwner {
  std::shared_ptr<Queue> queue;
  uint32_t id = 0;
  ~QueueOwner() {
    if (!queue) return;
    MutexLock g(g_registry_mutex);
    Registry().erase(id);
  }
};

Queue& OwnQueue() {
  thread_local QueueOwner owner;
  if (!owner.queue) {
    owner.queue = std::make_shared<Queue>();
    owner.id = GetCurrentThreadId();
    std::vector<std::function<void()>> due;
    MutexLock w(g_wake_mutex);
    {
      // Registering the queue and collecting its waiters share one hold of the lock, so a
      // concurrent CallWhenQueueExists either sees the queue or leaves a waiter that this loop
      // finds.
      MutexLock g(g_registry_mutex);
      Registry()[owner.id] = owner.queue;
      auto& waiters = Waiters();
      for (auto it = waiters.begin(); it != waiters.end();) {
        if (it->thread_id == owner.id) {
          due.push_back(std::move(it->wake));
          it = waiters.erase(it);
        } else {
          ++it;
        }
      }
    }
    // The registry lock is released by now, so a wake can take a lock that its poster holds while
    // calling PostThreadMessage.
    for (auto& wake : due) wake();
  }
  return *owner.queue;
}

}  // namespace

bool PostThreadMessage(uint32_t thread_id, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  std::shared_ptr<Queue> q;
  {
    MutexLock g(g_registry_mutex);
    auto it = Registry().find(thread_id);
    if (it == Registry().end()) return false;
    // The copied pointer keeps the queue alive if its thread ends once the registry lock is
    // released.
    q = it->second;
  }
  MutexLock g(q->mutex);
  q->messages.push_back(MSG{message, wParam, lParam});
  q->cv.notify_one();
  return true;
}

bool GetMessage(MSG* msg) {
  Queue& q = OwnQueue();
  MutexLock lk(q.mutex);
  while (q.messages.empty()) lk.Wait(q.cv);
  *msg = q.messages.front();
  q.messages.pop_front();
  return msg->message != WM_QUIT;
}

bool PeekMessage(MSG* msg, uint32_t timeout_ms) {
  Queue& q = OwnQueue();
  MutexLock lk(q.mutex);
  // Fixed once before the loop, so early wakeups do not lengthen the wait. The second emptiness
  // test below still takes a message that arrives just at the deadline.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (q.messages.empty())
    if (!lk.WaitUntil(q.cv, deadline) && q.messages.empty()) return false;
  *msg = q.messages.front();
  q.messages.pop_front();
  return true;
}

bool CallWhenQueueExists(uint32_t thread_id, std::function<void()> wake, uint64_t* ticket) {
  MutexLock g(g_registry_mutex);
  if (Registry().count(thread_id) != 0) return false;
  *ticket = g_next_ticket++;
  Waiters().push_back(QueueWaiter{*ticket, thread_id, std::move(wake)});
  return true;
}

void CancelQueueWait(uint64_t ticket) {
  MutexLock w(g_wake_mutex);
  MutexLock g(g_registry_mutex);
  auto& waiters = Waiters();
  for (auto it = waiters.begin(); it != waiters.end(); ++it) {
    if (it->ticket == ticket) {
      waiters.erase(it);
      return;
    }
  }
}
