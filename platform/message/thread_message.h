// Posted thread messages.
//
// A thread has a message queue once it first calls GetMessage or PeekMessage; until then
// PostThreadMessage to it fails (returns false), and a poster that needs the message delivered retries.
// The queue goes away when its thread ends. Messages are delivered in the order they were posted.
#pragma once

#include <cstdint>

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
