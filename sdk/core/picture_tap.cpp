/*
 * Hands decoded pictures to the host through a standing callback or a one-shot request that ends
 * in a callback or a poll. Request stores the wanted size, RequestedSize passes it with the
 * request's number to the decoder thread, and Complete accepts a result only under that number.
 * Whoever ends a request copies its callback under request_lock_ and calls it after the release,
 * so the callback may itself make the next request.
 */
#include "sdk/core/picture_tap.h"

#include <cstring>
#include <utility>

#include "sdk/core/client_record.h"
#include "sdk/core/log.h"

PictureTap::PictureTap() {
  call_lock_.Init();
  request_lock_.Init();
}

void PictureTap::SetCallback(KVNET_PICTURE_CALLBACK callback, void* user) {
  JMutexLock g(call_lock_);  // waits for a call of the old callback to end
  callback_ = callback;
  user_ = user;
  callback_set_ = callback ? 1 : 0;
}

void PictureTap::Deliver(KVNET_HANDLE handle, const KVNET_PICTURE& picture) {
  // This test without the lock spares a client that has no callback the locking at each picture;
  // callback_ is tested again below because it may be cleared in between.
  if (callback_set_ == 0) return;
  JMutexLock g(call_lock_);
  if (!callback_) return;
  try {
    callback_(handle, &picture, user_);
  } catch (...) {
    // Told once per client: a callback that throws at every picture would fill the log.
    if (faults_.fetch_add(1) == 0)
      LogClient(LogLevel::kWarning, ClientFromHandle(handle), "picture callback",
                "the host's callback threw an exception; it is counted and the client goes on");
  }
}

void PictureTap::Tell(const Ended& ended, KVNET_HANDLE handle, int32_t result, const uint8_t* bgra, int32_t width,
                      int32_t height) {
  if (!ended.callback) return;
  try {
    ended.callback(handle, result, bgra, width, height, ended.user);
  } catch (...) {
    // A request ends once, so each fault here gets its own log line, unlike those in Deliver.
    faults_.fetch_add(1);
    LogClient(LogLevel::kWarning, ClientFromHandle(handle), "picture request",
              "the host's callback threw an exception; it is counted and the client goes on");
  }
}

void PictureTap::Request(KVNET_HANDLE handle, int32_t width, int32_t height, KVNET_PICTURE_READY_CALLBACK callback,
                         void* user) {
  Ended replaced;
  {
    JMutexLock g(request_lock_);
    // A polled request leaves replaced.callback null, and Tell then does nothing.
    if (request_waiting_ != 0) replaced = Ended{request_callback_, request_user_};
    ++request_number_;
    request_width_ = width;
    request_height_ = height;
    request_callback_ = callback;
    request_user_ = user;
    // Drops an outcome nobody polled, so that Poll cannot return an old picture for the new
    // request.
    polled_result_ = 0;
    polled_bgra_ = {};
    request_waiting_ = 1;
  }
  Tell(replaced, handle, KVNET_PICTURE_REPLACED, nullptr, 0, 0);
}

int32_t PictureTap::Poll(uint8_t* buffer, int32_t size, int32_t* width, int32_t* height) {
  JMutexLock g(request_lock_);
  // A request with a callback shows as NONE, since its result never comes by polling.
  if (request_waiting_ != 0) return request_callback_ ? KVNET_PICTURE_NONE : KVNET_PICTURE_WAITING;
  if (polled_result_ == 0) return KVNET_PICTURE_NONE;
  if (width) *width = polled_width_;
  if (height) *height = polled_height_;
  if (polled_result_ == KVNET_PICTURE_READY) {
    // Returns before the result is cleared, so the host can poll again with a larger buffer; width
    // and height are already set. A 640 x 480 picture needs 640 * 4 * 480 = 1228800 bytes.
    if (!buffer || size < 0 || size_t(size) < polled_bgra_.size()) return KVNET_PICTURE_SHORT_BUFFER;
    memcpy(buffer, polled_bgra_.data(), polled_bgra_.size());
  }
  const int32_t result = polled_result_;
  polled_result_ = 0;
  polled_bgra_ = {};
  return result;
}

void PictureTap::Cancel(KVNET_HANDLE handle) {
  Ended cancelled;
  {
    JMutexLock g(request_lock_);
    if (request_waiting_ == 0) return;
    cancelled = Ended{request_callback_, request_user_};
    request_waiting_ = 0;
    request_callback_ = nullptr;
  }
  LogClient(LogLevel::kInfo, ClientFromHandle(handle), "picture request", "not served: the client stopped first");
  Tell(cancelled, handle, KVNET_PICTURE_CANCELLED, nullptr, 0, 0);
}

bool PictureTap::RequestedSize(int32_t* width, int32_t* height, uint32_t* number) {
  if (request_waiting_ == 0) return false;
  JMutexLock g(request_lock_);
  if (request_waiting_ == 0) return false;
  *width = request_width_;
  *height = request_height_;
  *number = request_number_;
  return true;
}

void PictureTap::Complete(KVNET_HANDLE handle, uint32_t number, int32_t result, std::vector<uint8_t> bgra,
                          int32_t width, int32_t height) {
  Ended served;
  {
    JMutexLock g(request_lock_);
    // If the size was read for request 4 and Request has since made number 5, the result for 4 is
    // dropped and 5 goes on waiting. A cancelled request is caught here too.
    if (request_waiting_ == 0 || number != request_number_) return;
    request_waiting_ = 0;
    served = Ended{request_callback_, request_user_};
    request_callback_ = nullptr;
    if (!served.callback) {
      polled_result_ = result;
      polled_bgra_ = result == KVNET_PICTURE_READY ? std::move(bgra) : std::vector<uint8_t>{};
      polled_width_ = width;
      polled_height_ = height;
      return;
    }
  }
  const bool ready = result == KVNET_PICTURE_READY;
  // bgra was moved from only on the polled path, so it still owns the pixels until this call
  // returns.
  Tell(served, handle, result, ready ? bgra.data() : nullptr, ready ? width : 0, ready ? height : 0);
}
