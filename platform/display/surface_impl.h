// The state behind a DirectDrawSurface (private to the display layer).
#pragma once

#include <memory>

#include "platform/display/internal.h"

namespace display_internal {
constexpr int64_t kMaxSurfaceSide = 16384;
}  // namespace display_internal

struct DirectDrawSurface::Impl {
  bool primary = false;
  DDPIXELFORMAT format{};
  AVPixelFormat av_format = AV_PIX_FMT_NONE;
  uint32_t width = 0, height = 0;
  int32_t pitch = 0;
  uint32_t caps = 0;          // as GetCaps reports them
  bool video_memory = false;  // lost with video memory
  // The pixels: in memory of their own, or, once the surface has been presented unstretched into an X11
  // window, in memory the server reads in place (then `memory` is empty).
  display_internal::AlignedBuffer memory;
  std::unique_ptr<display_internal::ServerSharedMemory> server_memory;
  size_t bytes = 0;
  uint64_t mode_id = 0;     // the display mode the surface was made in
  uint64_t lose_epoch = 0;  // lost once the device's epoch moves on
  bool locked = false;
  HDC dc = nullptr;  // while GetDC is out

  // GetDC on a layout cairo cannot draw into goes through a 32-bit copy.
  display_internal::OwnedImage shadow;
  bool drawing_on_shadow = false;
  display_internal::Scaler shadow_scaler;

  display_internal::Scaler scaler;  // blits into this surface
  std::shared_ptr<DirectDrawClipper> clipper;
  std::unique_ptr<display_internal::Presenter> presenter;  // primary: shows in the clipper's window
  HWND presenter_window = 0;

  uint8_t* pixels() const { return server_memory ? server_memory->data() : memory.get(); }
  display_internal::ImageView View() const;
  void Clear();  // black
};

namespace display_internal {
bool SurfaceImplLost(const DirectDrawSurface::Impl& s);
// Moves the pixels of a packed-RGB surface into memory the server reads in place (once; the pixels
// stay as they were). Null while the surface is locked or has a device context out, for a planar
// surface, or when the system refuses the memory.
ServerSharedMemory* MoveSurfaceToServerMemory(DirectDrawSurface::Impl& s);
}  // namespace display_internal
