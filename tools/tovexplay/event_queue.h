// SDK notifications handed from the threads that raise them to the player's main loop.
//
// The SDK calls Callback on its own threads (receiver, file reader) and, for recording events raised
// inside a host call, on the main thread itself. Callback only appends to a locked queue and makes
// wake_fd() readable; the main loop polls wake_fd() beside its X11 connection, then Take()s the
// events and acts on them on its own thread, so no SDK call is ever made from inside the callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/thread/mutex.h"
#include "sdk/exports.h"

namespace tovexplay {

struct SdkEvent {
  KVNET_HANDLE handle;
  int32_t event;
  int32_t detail;
};

class EventQueue {
 public:
  static EventQueue& Get();

  // The KVNET_Startup event callback.
  static void Callback(KVNET_HANDLE handle, int32_t event, int32_t detail, uint32_t user_data);

  // Readable while events wait or after Wake().
  int wake_fd() const { return wake_fd_; }
  // Makes wake_fd() readable. Async-signal-safe: the stop signals' handler calls it.
  void Wake();
  // The waiting events, oldest first; clears wake_fd().
  std::vector<SdkEvent> Take();
  // The waiting events of one client, oldest first; the others stay queued (a wall of several
  // clients). Clears wake_fd() too: the wall's loop takes every client's events in each round.
  std::vector<SdkEvent> Take(KVNET_HANDLE handle);

  // Set by a stop signal (see InstallStopSignals).
  bool stop_requested() const { return stop_requested_.load(std::memory_order_relaxed); }
  void RequestStop();

 private:
  EventQueue();
  Mutex mutex_;
  std::vector<SdkEvent> events_ GUARDED_BY(mutex_);
  int wake_fd_ = -1;
  std::atomic<bool> stop_requested_{false};
};

// SIGINT, SIGTERM, SIGHUP and SIGQUIT end the player cleanly (recordings closed, client stopped);
// SIGPIPE is ignored.
void InstallStopSignals();

// One readable line for a notification, e.g. "connected", "stream lost, reconnecting".
std::string DescribeEvent(int32_t event, int32_t detail);

}  // namespace tovexplay
