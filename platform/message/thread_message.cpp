#include "platform/message/thread_message.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/thread/jthread.h"

namespace {

struct Queue {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<MSG> messages;
};

std::mutex g_registry_mutex;
std::unordered_map<uint32_t, std::shared_ptr<Queue>>& Registry() {
  static auto* registry = new std::unordered_map<uint32_t, std::shared_ptr<Queue>>();
  return *registry;
}

// Owns the calling thread's queue entry; removes it when the thread ends.
struct QueueOwner {
  std::shared_ptr<Queue> queue;
  uint32_t id = 0;
  ~QueueOwner() {
    if (!queue) return;
    std::lock_guard<std::mutex> g(g_registry_mutex);
    Registry().erase(id);
  }
};

Queue& OwnQueue() {
  thread_local QueueOwner owner;
  if (!owner.queue) {
    owner.queue = std::make_shared<Queue>();
    owner.id = GetCurrentThreadId();
    std::lock_guard<std::mutex> g(g_registry_mutex);
    Registry()[owner.id] = owner.queue;
  }
  return *owner.queue;
}

}  // namespace

bool PostThreadMessage(uint32_t thread_id, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  std::shared_ptr<Queue> q;
  {
    std::lock_guard<std::mutex> g(g_registry_mutex);
    auto it = Registry().find(thread_id);
    if (it == Registry().end()) return false;
    q = it->second;
  }
  std::lock_guard<std::mutex> g(q->mutex);
  q->messages.push_back(MSG{message, wParam, lParam});
  q->cv.notify_one();
  return true;
}

bool GetMessage(MSG* msg) {
  Queue& q = OwnQueue();
  std::unique_lock<std::mutex> lk(q.mutex);
  q.cv.wait(lk, [&] { return !q.messages.empty(); });
  *msg = q.messages.front();
  q.messages.pop_front();
  return msg->message != WM_QUIT;
}

bool PeekMessage(MSG* msg, uint32_t timeout_ms) {
  Queue& q = OwnQueue();
  std::unique_lock<std::mutex> lk(q.mutex);
  if (!q.cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return !q.messages.empty(); }))
    return false;
  *msg = q.messages.front();
  q.messages.pop_front();
  return true;
}
