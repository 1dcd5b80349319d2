// What a host asks of a client's decoded pictures (KVNET_SetPictureCallback, KVNET_RequestPicture):
// the picture callback and the one-shot picture request. The host registers and asks on its threads;
// the decoder thread asks Wanted() whether to decode for them, hands each picture to Deliver and, while
// a request waits, serves it (RequestedSize, then Complete with the scaled picture).
//
// Locks: call_lock_ is held while the picture callback runs and while it is replaced, so that a
// replacement returns only once no call of the old callback runs (recursive: a callback may clear
// itself). request_lock_ guards the request; a request's callback runs outside it.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/thread/jthread.h"
#include "sdk/core/polled.h"
#include "sdk/exports.h"

class PictureTap {
 public:
  PictureTap();
  PictureTap(const PictureTap&) = delete;
  PictureTap& operator=(const PictureTap&) = delete;

  // Host threads.
  void SetCallback(KVNET_PICTURE_CALLBACK callback, void* user) EXCLUDES(call_lock_);
  // A new request replaces the waiting one (whose callback hears KVNET_PICTURE_REPLACED here).
  void Request(KVNET_HANDLE handle, int32_t width, int32_t height, KVNET_PICTURE_READY_CALLBACK callback,
               void* user) EXCLUDES(request_lock_);
  int32_t Poll(uint8_t* buffer, int32_t size, int32_t* width, int32_t* height) EXCLUDES(request_lock_);
  // The client stops: a waiting request ends as cancelled.
  void Cancel(KVNET_HANDLE handle) EXCLUDES(request_lock_);
  uint32_t faults() const { return faults_; }

  // The decoder thread.
  // A callback is registered or a request waits: the client decodes for them.
  bool Wanted() const { return callback_set_ != 0 || request_waiting_ != 0; }
  void Deliver(KVNET_HANDLE handle, const KVNET_PICTURE& picture) EXCLUDES(call_lock_);
  // The size a waiting request asks for (0 x 0: the picture's own) and its number; false when none waits.
  bool RequestedSize(int32_t* width, int32_t* height, uint32_t* number) EXCLUDES(request_lock_);
  // Ends the waiting request `number` with result (READY with bgra of width x height, stride width * 4,
  // or FAILED); a polled request keeps the picture until it is polled. Nothing when a later request
  // has replaced that one meanwhile: the next picture serves the later one.
  void Complete(KVNET_HANDLE handle, uint32_t number, int32_t result, std::vector<uint8_t> bgra, int32_t width,
                int32_t height) EXCLUDES(request_lock_);

 private:
  struct Ended {
    KVNET_PICTURE_READY_CALLBACK callback = nullptr;
    void* user = nullptr;
  };
  void Tell(const Ended& ended, KVNET_HANDLE handle, int32_t result, const uint8_t* bgra, int32_t width,
            int32_t height);

  JMutex call_lock_;
  KVNET_PICTURE_CALLBACK callback_ GUARDED_BY(call_lock_) = nullptr;
  void* user_ GUARDED_BY(call_lock_) = nullptr;  // not owned: the host's
  Polled<int32_t> callback_set_;
  Polled<uint32_t> faults_;

  JMutex request_lock_;
  Polled<int32_t> request_waiting_;  // written under request_lock_
  uint32_t request_number_ GUARDED_BY(request_lock_) = 0;  // counts the requests
  int32_t request_width_ GUARDED_BY(request_lock_) = 0;
  int32_t request_height_ GUARDED_BY(request_lock_) = 0;
  KVNET_PICTURE_READY_CALLBACK request_callback_ GUARDED_BY(request_lock_) = nullptr;
  void* request_user_ GUARDED_BY(request_lock_) = nullptr;  // not owned: the host's
  // A polled request's outcome until it is polled: READY (with the picture) or FAILED; 0 for none.
  int32_t polled_result_ GUARDED_BY(request_lock_) = 0;
  std::vector<uint8_t> polled_bgra_ GUARDED_BY(request_lock_);
  int32_t polled_width_ GUARDED_BY(request_lock_) = 0;
  int32_t polled_height_ GUARDED_BY(request_lock_) = 0;
};
