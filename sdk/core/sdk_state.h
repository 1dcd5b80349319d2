// The SDK's process-wide state: the host's callbacks, the link settings and the process-wide locks
// of the decoder library (the log keeps its own, sdk/core/log.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "platform/thread/jthread.h"
#include "sdk/exports.h"

struct SdkState {
  std::atomic<KVNET_EVENT_CALLBACK> event_callback{nullptr};
  std::atomic<void*> av_callback{nullptr};  // stored only
  std::atomic<KVNET_DRAW_CALLBACK> draw_callback{nullptr};
  std::atomic<int32_t> connect_timeout_s{5};
  std::atomic<int32_t> reconnect_attempts{1};  // -1 = unlimited
  std::atomic<int32_t> retry_wait_s{10};
  std::atomic<uint32_t> file_options{0};  // KVNET_SetFileOptions: KVNET_FILE_* bits for files opened after

  // Serialise loading the decoder library and creating and releasing decoder instances.
  JMutex decoder_library_lock;
  JMutex h264_decoder_lock;
  JMutex mjpeg_decoder_lock;
};

SdkState& Sdk();

// Work that KVNET_Cleanup must undo, registered by the subsystems that create it (the decoder library,
// the overlay's drawing objects). Run in the reverse order of registration.
using CleanupHook = void (*)();
void RegisterCleanupHook(CleanupHook hook);
void RunCleanupHooks();
