// The renderer of a client's display: draws each decoded 4:2:0 picture into the client's video window
// through the display layer (platform/display/ddraw.h).
//
// 1. The picture goes into a video surface of its own size: YV12, which the display converts while it
//    stretches, or the screen's RGB layout, filled by XviD's converters.
// 2. The video surface is stretched into a back buffer of the window's size.
// 3. The draw callback (the default overlay or the host's) draws on the back buffer.
// 4. After the vertical-blank wait the client asks for, the back buffer is copied to the window.
//
// The surfaces are made by the first picture and made again when the picture size, the window, the
// window's size or the enhance mode changes; a picture that finds the window resized is not shown.
// Lost surfaces are restored in place, or made anew after a display mode change.
//
// Threads: Draw runs on the display thread; Refresh, SetWindow and SetEnhanceMode on the host's thread.
// Each takes the renderer's lock, which is re-entrant (Draw -> Present -> Restore -> CreateSurfaces ->
// ReleaseSurfaces). The draw callback runs with the lock held, on the thread that draws.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/display/ddraw.h"
#include "platform/display/yv12_convert.h"
#include "platform/thread/jthread.h"
#include "platform/window/window.h"
#include "sdk/exports.h"

struct ClientRecord;

class CRenderer {
 public:
  // What the video surface holds.
  enum VideoFormat : int32_t {
    kNotDrawable = 0,  // an RGB layout the converters do not write: pictures are not drawn
    kYV12 = 1,
    kRgb32 = 2,
    kRgb24 = 3,
    kRgb565 = 4,
    kRgb555 = 5,
  };

  CRenderer();
  ~CRenderer();
  CRenderer(const CRenderer&) = delete;
  CRenderer& operator=(const CRenderer&) = delete;

  // Once, before the first picture: the client (not owned) is also the callback's user data; the
  // callback is host_callback, or the default overlay when that is null.
  void Bind(ClientRecord* client, KVNET_DRAW_CALLBACK host_callback) EXCLUDES(lock_);

  // One decoded picture: planes of width x height (chroma width / 2 x height / 2) with their strides.
  // Nothing is drawn into a null or hidden window, nor from planes that cannot hold the picture.
  void Draw(HWND window, const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t luma_stride,
            int32_t chroma_stride, int32_t width, int32_t height) EXCLUDES(lock_);
  // Shows the last picture again (re-made for a resized window): 1, or 0 while there are no surfaces
  // or no video window.
  int32_t Refresh() EXCLUDES(lock_);
  // Stores the client's video window (and its size); a new window re-makes the surfaces with the next
  // picture; a null one stops drawing.
  void SetWindow(HWND window) EXCLUDES(lock_);
  // Stores the client's enhance mode; a changed mode re-makes the surfaces with the next picture, with
  // an RGB video surface for mode 1.
  void SetEnhanceMode(int32_t mode) EXCLUDES(lock_);

  // For inspection (tests): the video surface's format and whether the surfaces are ready.
  int32_t video_format() EXCLUDES(lock_);
  bool ready() EXCLUDES(lock_);

 private:
  bool CreateSurfaces(HWND window, int32_t width, int32_t height, bool with_video_surface) REQUIRES(lock_);
  bool CreateYv12Surface() REQUIRES(lock_);
  bool CreateRgbSurface(bool in_video_memory) REQUIRES(lock_);
  bool Present() REQUIRES(lock_);
  void WaitVerticalBlank(const RECT& window) REQUIRES(lock_);
  void Restore() REQUIRES(lock_);
  void ReleaseSurfaces(bool keep_video_surface) REQUIRES(lock_);
  void FillVideoSurface(uint8_t* memory, int32_t pitch, const uint8_t* y, const uint8_t* u, const uint8_t* v,
                        int32_t luma_stride, int32_t chroma_stride, int32_t width, int32_t height) REQUIRES(lock_);

  JMutex lock_;
  ClientRecord* client_ GUARDED_BY(lock_) = nullptr;  // not owned
  std::unique_ptr<DirectDraw> direct_draw_ GUARDED_BY(lock_);
  std::unique_ptr<DirectDrawSurface> primary_ GUARDED_BY(lock_);
  std::unique_ptr<DirectDrawSurface> back_buffer_ GUARDED_BY(lock_);
  std::unique_ptr<DirectDrawSurface> video_surface_ GUARDED_BY(lock_);
  RECT back_rect_ GUARDED_BY(lock_){};
  RECT video_rect_ GUARDED_BY(lock_){};
  int32_t ready_ GUARDED_BY(lock_) = 0;
  HWND window_ GUARDED_BY(lock_) = 0;
  int32_t video_format_ GUARDED_BY(lock_) = kNotDrawable;
  int32_t picture_width_ GUARDED_BY(lock_) = 0;
  int32_t picture_height_ GUARDED_BY(lock_) = 0;
  KVNET_DRAW_CALLBACK draw_callback_ GUARDED_BY(lock_) = nullptr;
  void* callback_user_data_ GUARDED_BY(lock_) = nullptr;  // not owned
  XvidConverter converter_ GUARDED_BY(lock_);
};
