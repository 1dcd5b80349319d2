// Frames and sound out to the host: the per-client callbacks of sdk/core/host_tap.h.
#include "sdk/core/client_record.h"
#include "sdk/core/guard.h"
#include "sdk/exports.h"

// Returns 0 for a handle with no client. The callback is not tested here, so a null one reaches
// Set too.
int32_t KVNET_SetFrameCallback(KVNET_HANDLE handle, KVNET_FRAME_CALLBACK callback, void* user) {
  return Guard(0, [&] {
    ClientRecord* c = ClientFromHandle(handle);
    if (!c) return 0;
    c->taps.frames.Set(callback, user);
    return 1;
  });
}

int32_t KVNET_SetSoundCallback(KVNET_HANDLE handle, KVNET_SOUND_CALLBACK callback, void* user) {
  return Guard(0, [&] {
    ClientRecord* c = ClientFromHandle(handle);
    if (!c) return 0;
    c->taps.sound.Set(callback, user);
    return 1;
  });
}

// The relaxed load yields only the count and orders no other memory. 0 can also mean that the
// handle has no client.
uint32_t KVNET_ClientCallbackErrors(KVNET_HANDLE handle) {
  ClientRecord* c = ClientFromHandle(handle);
  return c ? c->taps.errors.load(std::memory_order_relaxed) : 0;
}
