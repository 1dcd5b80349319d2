// The host's decoded pictures: the picture callback and the one-shot picture request. Both live in
// the client record (PictureTap); the decoder thread serves them.
#include "sdk/core/client_record.h"
#include "sdk/core/conduit.h"
#include "sdk/core/guard.h"
#include "sdk/core/log.h"
#include "sdk/exports.h"

namespace {

constexpr int32_t kLargestSide = 4096;

// A live display that sleeps with its view off looks at what the host wants again at once: after the
// tap is set, so that it cannot miss it; the pictures from now on are kept for it.
void WakeDecoder(ClientRecord* c) {
  if (!c->video_conduit_ref) return;
  c->video_conduit_ref->SetDiscard(false);
  c->video_conduit_ref->WakeReader();
}

}  // namespace

extern "C" {

int32_t KVNET_SetPictureCallback(KVNET_HANDLE handle, KVNET_PICTURE_CALLBACK callback, void* user) {
  return Guard(0, [&] {
    ClientRecord* c = ClientFromHandle(handle);
    if (!c) return 0;
    c->picture_tap.SetCallback(callback, user);
    if (callback) WakeDecoder(c);
    return 1;
  });
}

uint32_t KVNET_GetPictureFaults(KVNET_HANDLE handle) {
  const ClientRecord* c = ClientFromHandle(handle);
  return c ? c->picture_tap.faults() : 0;
}

int32_t KVNET_RequestPicture(KVNET_HANDLE handle, int32_t width, int32_t height, KVNET_PICTURE_READY_CALLBACK callback,
                             void* user) {
  return Guard(0, [&] {
    ClientRecord* c = ClientFromHandle(handle);
    if (!c) return 0;
    const bool own_size = width == 0 && height == 0;
    if (!own_size && (width < 1 || width > kLargestSide || height < 1 || height > kLargestSide)) {
      LogClient(LogLevel::kWarning, c, "picture request", "%dx%d refused: each side 1 to %d, or 0x0 for the picture's own",
                int(width), int(height), int(kLargestSide));
      return 0;
    }
    c->picture_tap.Request(handle, width, height, callback, user);
    WakeDecoder(c);
    return 1;
  });
}

int32_t KVNET_PollPicture(KVNET_HANDLE handle, uint8_t* buffer, int32_t size, int32_t* width, int32_t* height) {
  return Guard(int32_t(KVNET_PICTURE_NONE), [&] {
    ClientRecord* c = ClientFromHandle(handle);
    return c ? c->picture_tap.Poll(buffer, size, width, height) : int32_t(KVNET_PICTURE_NONE);
  });
}

}  // extern "C"
