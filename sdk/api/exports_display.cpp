// Display settings of a client: flip, rotation, region display, stream choice, enhance mode, window,
// redraw and snapshot. Most only store a field that the display thread polls; the window, the enhance
// mode, the redraw and the snapshot reach the source's display object.
#include "sdk/core/client_record.h"
#include "sdk/exports.h"
#include "sdk/core/guard.h"
#include "sdk/core/log.h"
#include "sdk/stream/source.h"
#include "sdk/video/display.h"
#include "sdk/video/renderer.h"

namespace {

// Every display is the video floor's CAVDisplay (the sources' factory makes no other).
CAVDisplay* DisplayOf(ClientRecord* c) {
  // Null when there is no client, no source or no display object yet, so callers must test the
  // result. The cast is unchecked and would be wrong for any other display class.
  return c && c->source ? static_cast<CAVDisplay*>(c->source->display_object()) : nullptr;
}

}  // namespace

extern "C" {

// Success is the handle itself and failure is null, unlike the exports that return 1 or 0. The
// value is stored unchecked.
KVNET_HANDLE KVNET_ClientRotate180(KVNET_HANDLE handle, int32_t value) {
  ClientRecord* c = ClientFromHandle(handle);
  if (!c) return nullptr;
  c->rotate_180 = value;
  return handle;
}

KVNET_HANDLE KVNET_ClientVerticalFlip(KVNET_HANDLE handle, int32_t value) {
  ClientRecord* c = ClientFromHandle(handle);
  if (!c) return nullptr;
  c->vertical_flip = value;
  return handle;
}

int32_t KVNET_ClientShowMDRegion(KVNET_HANDLE handle, uint32_t mode) {
  ClientRecord* c = ClientFromHandle(handle);
  if (!c) return 0;
  c->md_display_mode = mode;
  return 1;
}

// mode is unsigned, so the one test also refuses a host's -1, which arrives as 4294967295.
KVNET_HANDLE KVNET_ClientSetStreamPlayMode(KVNET_HANDLE handle, uint32_t mode) {
  ClientRecord* c = ClientFromHandle(handle);
  if (!c || mode > 1) return nullptr;
  c->host.stream_play_mode = int32_t(mode);
  return handle;
}

// With a display the mode goes straight to its renderer; without one it is kept in the host
// settings, cut to 8 bits there.
void KVNET_VideoEnhanceMode(KVNET_HANDLE handle, int32_t mode) {
  GuardVoid([&] {
    ClientRecord* c = ClientFromHandle(handle);
    if (!c) return;
    if (CAVDisplay* d = DisplayOf(c))
      d->renderer().SetEnhanceMode(mode);
    else
      c->host.enhance_mode = uint8_t(mode);
  });
}

// Like the enhance mode, the window goes to the renderer if a display exists and otherwise into
// the host settings.
int32_t KVNET_ClientSetWnd(KVNET_HANDLE handle, KVNET_HWND window) {
  GuardVoid([&] {
    ClientRecord* c = ClientFromHandle(handle);
    if (!c) return;
    if (CAVDisplay* d = DisplayOf(c))
      d->renderer().SetWindow(window);
    else
      c->host.video_window = window;
  });
  // Also reached for a handle with no client, so 1 does not prove that the window was set.
  return 1;
}

// Returns 0 without a redraw while the view is off or no display exists.
int32_t KVNET_ClientRefreshWnd(KVNET_HANDLE handle) {
  return Guard(0, [&] {
    ClientRecord* c = ClientFromHandle(handle);
    if (!c || c->host.view_enabled == 0) return 0;
    CAVDisplay* d = DisplayOf(c);
    return d ? d->renderer().Refresh() : 0;
  });
}

int32_t KVNET_SetLiveLatency(KVNET_HANDLE handle, int32_t mode) {
  ClientRecord* c = ClientFromHandle(handle);
  if (!c) return 0;
  // A refused mode leaves the earlier one in force.
  if (mode != 0 && mode != 1) {
    LogClient(LogLevel::kWarning, c, "live latency", "mode %d refused: 0 (paced) or 1 (newest at once)", int(mode));
    return 0;
  }
  c->live_latency = mode;
  return 1;
}

// A null or empty path is refused here; otherwise the result is whatever RequestCapture reports.
int32_t KVNET_ClientCapturePicture(KVNET_HANDLE handle, const char* path) {
  return Guard(0, [&] {
    ClientRecord* c = ClientFromHandle(handle);
    if (!c || !path || !*path) return 0;
    CAVDisplay* d = DisplayOf(c);
    return d ? d->RequestCapture(path) : 0;
  });
}

int32_t KVNET_SetCaptureNotify(KVNET_HANDLE handle, int32_t on) {
  return Guard(0, [&] {
    ClientRecord* c = ClientFromHandle(handle);
    if (!c) return 0;
    if (on != 0 && on != 1) {
      LogClient(LogLevel::kWarning, c, "snapshot", "capture notification %d refused: 0 (off) or 1 (on)", int(on));
      return 0;
    }
    CAVDisplay* d = DisplayOf(c);
    // Nothing is kept for a later display: without one the call fails, and the host must repeat it
    // once a display exists.
    if (!d) return 0;
    d->SetCaptureNotify(on == 1);
    return 1;
  });
}

// DisplayOf accepts a null client, so no check is needed first. 0 is also the answer when there is
// no client or display.
int32_t KVNET_ClientCapturePending(KVNET_HANDLE handle) {
  return Guard(0, [&] {
    CAVDisplay* d = DisplayOf(ClientFromHandle(handle));
    return d ? d->CapturePending() : 0;
  });
}

}  // extern "C"
