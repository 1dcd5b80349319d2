// Posted thread messages.
//
// A thread has a message queue once it first calls GetMessage or PeekMessage; until then
// PostThreadMessage to it fails (returns false), and a poster that needs the message delivered retries.
// The queue goes away when its thread ends. Messages are delivered in the order they were posted.
#pragma once

#include <cstdint>
#include <functional>

struct MSG {
  uint32_t message;
  uintptr_t wParam;
  intptr_t lParam;
};

constexpr uint32_t WM_QUIT = 0x0012;
constexpr uint32_t WM_USER = 0x0400;

// false when the target thread has no queue (it has not asked for a message yet, or has ended).
bool PostThreadMessage(uint32_t thread_id, uint32_t message, uintptr_t wParam, intptr_t lParam);
// Blocks until a message arrives; returns false for WM_QUIT, true otherwise. Creates the queue.
bool GetMessage(MSG* msg);
// Waits up to timeout_ms for a message (0 = just look). true when one was taken. Creates the queue.
bool PeekMessage(MSG* msg, uint32_t timeout_ms);

// For a poster that keeps a message until its target can take it, without polling: wake is called
// once the thread thread_id has a queue, on that thread, as its first GetMessage or PeekMessage
// begins. Returns false, and never calls wake, when the queue exists already (post again at once).
// wake runs under this layer's lock: it may take the poster's own lock and signal, nothing more.
// *ticket names the request for CancelQueueWait.
bool CallWhenQueueExists(uint32_t thread_id, std::function<void()> wake, uint64_t* ticket);
// Withdraws a request; once it returns its wake is not running and will not run. A request whose wake
// has run is already gone. Not to be called from a wake, nor while holding a lock that a wake takes.
void CancelQueueWait(uint64_t ticket);
