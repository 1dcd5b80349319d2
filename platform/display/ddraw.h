// A DirectDraw-7-like display layer: surfaces in memory, blits that convert and stretch (libswscale
// from YV12, pixman between RGB layouts), and a primary surface that is the window a clipper names.
//
// Contract:
// - Every call returns DD_OK or a (negative) DDERR_ code.
// - One object is used by one thread at a time (the renderer holds its lock around every call); distinct
//   objects may be used by distinct threads. A surface keeps the display device alive and may outlive
//   the DirectDraw object that made it.
// - Off-screen plain surfaces have a size and either the screen's pixel format (no pixel format given)
//   or YV12 (DDPF_FOURCC with kFourccYV12). DDSCAPS_VIDEOMEMORY or DDSCAPS_SYSTEMMEMORY chooses where a
//   surface lies; with neither, in video memory when the device has it. A new surface is black.
//   YV12 layout: the Y plane (height rows of pitch bytes), then the V plane and then the U plane, each
//   height / 2 rows of pitch / 2 bytes: V begins at height * pitch, U at height * pitch * 5 / 4. (With
//   an odd height the blit reads one chroma row more; the memory behind the planes holds it.)
// - Capabilities (GetCaps): the device converts YV12 while blitting (DDCAPS_BLTFOURCC), stretches in
//   both directions (DDFXCAPS_BLTSTRETCHX | Y) and has video memory. The emulation layer, reported as
//   the second GetCaps result, stretches but has neither. Tests force other capabilities
//   (display_testing.h). A YV12 surface needs DDCAPS_BLTFOURCC and video memory; a surface in video
//   memory needs video memory. Blits stretch whatever the capabilities (in software when the device
//   lacks them), so the capabilities decide only where surfaces may lie and whether YV12 exists.
// - Lost surfaces: after a loss, surfaces in video memory and the primary answer DDERR_SURFACELOST
//   from Lock, Blt and GetDC until Restore, which brings them back black. After a display mode change
//   every surface is lost and Restore answers DDERR_WRONGMODE: such surfaces must be made anew.
// - The primary is the screen. A Blt to it takes its destination in screen coordinates and shows what
//   falls inside the client area of the clipper's window: in an X11 window through XShm (XPutImage
//   where shared memory cannot be attached), in an off-screen window in the window's memory
//   (platform/window/window.h). Without a clipper window the Blt fails with DDERR_NOCLIPPERATTACHED.
//   Lock and GetDC on the primary are not supported.
// - GetDC gives a device context of the GDI layer (platform/gdi/gdi.h) over the surface's pixels;
//   the surface counts as locked until ReleaseDC, which keeps what was drawn.
// - The display scans at 60 Hz on a display clock (display_testing.h): the screen's lines, then a blank
//   of a 24th as many lines. GetScanLine answers DDERR_VERTICALBLANKINPROGRESS inside the blank;
//   WaitForVerticalBlank(DDWAITVB_BLOCKBEGIN) sleeps until the next blank begins.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/gdi/gdi.h"
#include "platform/window/window.h"

using HRESULT = int32_t;

constexpr HRESULT DD_OK = 0;
constexpr HRESULT DDERR_GENERIC = -1;
constexpr HRESULT DDERR_INVALIDPARAMS = -2;
constexpr HRESULT DDERR_OUTOFMEMORY = -3;
constexpr HRESULT DDERR_OUTOFVIDEOMEMORY = -4;
constexpr HRESULT DDERR_INVALIDPIXELFORMAT = -5;
constexpr HRESULT DDERR_UNSUPPORTED = -6;
constexpr HRESULT DDERR_SURFACELOST = -7;
constexpr HRESULT DDERR_WRONGMODE = -8;
constexpr HRESULT DDERR_SURFACEBUSY = -9;
constexpr HRESULT DDERR_NOTLOCKED = -10;
constexpr HRESULT DDERR_CANTCREATEDC = -11;
constexpr HRESULT DDERR_NOCLIPPERATTACHED = -12;
constexpr HRESULT DDERR_VERTICALBLANKINPROGRESS = -13;
constexpr HRESULT DDERR_INVALIDRECT = -14;

// DDSURFACEDESC2::flags: which fields are valid.
constexpr uint32_t DDSD_CAPS = 1u << 0;
constexpr uint32_t DDSD_HEIGHT = 1u << 1;
constexpr uint32_t DDSD_WIDTH = 1u << 2;
constexpr uint32_t DDSD_PITCH = 1u << 3;
constexpr uint32_t DDSD_PIXELFORMAT = 1u << 4;
constexpr uint32_t DDSD_LPSURFACE = 1u << 5;

// DDSCAPS2::caps.
constexpr uint32_t DDSCAPS_PRIMARYSURFACE = 1u << 0;
constexpr uint32_t DDSCAPS_OFFSCREENPLAIN = 1u << 1;
constexpr uint32_t DDSCAPS_VIDEOMEMORY = 1u << 2;
constexpr uint32_t DDSCAPS_SYSTEMMEMORY = 1u << 3;

// DDPIXELFORMAT::flags.
constexpr uint32_t DDPF_RGB = 1u << 0;
constexpr uint32_t DDPF_FOURCC = 1u << 1;

// DDCAPS::caps and DDCAPS::fx_caps.
constexpr uint32_t DDCAPS_BLTFOURCC = 1u << 0;
constexpr uint32_t DDCAPS_BLTSTRETCH = 1u << 1;
constexpr uint32_t DDFXCAPS_BLTSTRETCHX = 1u << 0;
constexpr uint32_t DDFXCAPS_BLTSTRETCHY = 1u << 1;

// Lock, Blt, WaitForVerticalBlank and SetCooperativeLevel flags. This layer never makes a caller wait
// for a busy surface, so DDLOCK_WAIT and DDBLT_WAIT are accepted and change nothing.
constexpr uint32_t DDLOCK_WAIT = 1u << 0;
constexpr uint32_t DDLOCK_WRITEONLY = 1u << 1;
constexpr uint32_t DDLOCK_READONLY = 1u << 2;
constexpr uint32_t DDLOCK_NOSYSLOCK = 1u << 3;
constexpr uint32_t DDBLT_WAIT = 1u << 0;
constexpr uint32_t DDWAITVB_BLOCKBEGIN = 1u << 0;
constexpr uint32_t DDSCL_NORMAL = 1u << 3;

constexpr uint32_t MAKEFOURCC(char a, char b, char c, char d) {
  return uint32_t(uint8_t(a)) | (uint32_t(uint8_t(b)) << 8) | (uint32_t(uint8_t(c)) << 16) |
         (uint32_t(uint8_t(d)) << 24);
}
constexpr uint32_t kFourccYV12 = MAKEFOURCC('Y', 'V', '1', '2');

struct DDPIXELFORMAT {
  uint32_t flags;
  uint32_t fourcc;
  uint32_t rgb_bit_count;
  uint32_t r_bit_mask, g_bit_mask, b_bit_mask;
};

// The layouts this layer knows (little-endian pixels). kPixelFormatBgr565 is a 16-bit layout that is
// neither 5-6-5 nor 5-5-5 with red on top.
constexpr DDPIXELFORMAT kPixelFormatYV12{DDPF_FOURCC, kFourccYV12, 12, 0, 0, 0};
constexpr DDPIXELFORMAT kPixelFormatRgb32{DDPF_RGB, 0, 32, 0xFF0000, 0x00FF00, 0x0000FF};
constexpr DDPIXELFORMAT kPixelFormatRgb24{DDPF_RGB, 0, 24, 0xFF0000, 0x00FF00, 0x0000FF};
constexpr DDPIXELFORMAT kPixelFormatRgb565{DDPF_RGB, 0, 16, 0xF800, 0x07E0, 0x001F};
constexpr DDPIXELFORMAT kPixelFormatRgb555{DDPF_RGB, 0, 16, 0x7C00, 0x03E0, 0x001F};
constexpr DDPIXELFORMAT kPixelFormatBgr565{DDPF_RGB, 0, 16, 0x001F, 0x07E0, 0xF800};

struct DDSCAPS2 {
  uint32_t caps;
};

struct DDSURFACEDESC2 {
  uint32_t flags;
  uint32_t width;
  uint32_t height;
  int32_t pitch;
  void* surface;  // Lock: the first byte of the locked rectangle
  DDPIXELFORMAT pixel_format;
  DDSCAPS2 caps;
};

struct DDCAPS {
  uint32_t caps;
  uint32_t fx_caps;
  uint32_t video_memory_total;  // bytes
};

class DirectDrawClipper {
 public:
  HRESULT SetHWnd(uint32_t flags, HWND window);
  HRESULT GetHWnd(HWND* window) const;

 private:
  HWND window_ = 0;
};

class DirectDrawSurface {
 public:
  struct Impl;
  explicit DirectDrawSurface(std::unique_ptr<Impl> impl);
  ~DirectDrawSurface();
  DirectDrawSurface(const DirectDrawSurface&) = delete;
  DirectDrawSurface& operator=(const DirectDrawSurface&) = delete;

  // rect null: the whole surface.
  HRESULT Lock(const RECT* rect, DDSURFACEDESC2* desc, uint32_t flags);
  HRESULT Unlock(const RECT* rect);
  // Copies src_rect of src into dst_rect of this surface, converting the pixel format and stretching.
  // Null rectangles mean the whole surface (for the primary: the whole screen).
  HRESULT Blt(const RECT* dst_rect, DirectDrawSurface* src, const RECT* src_rect, uint32_t flags);
  HRESULT GetDC(HDC* dc);
  HRESULT ReleaseDC(HDC dc);
  HRESULT GetCaps(DDSCAPS2* caps) const;
  HRESULT GetPixelFormat(DDPIXELFORMAT* format) const;
  HRESULT GetSurfaceDesc(DDSURFACEDESC2* desc) const;
  // The surface shares the clipper (the caller may drop its own reference).
  HRESULT SetClipper(std::shared_ptr<DirectDrawClipper> clipper);
  HRESULT IsLost() const;
  HRESULT Restore();

 private:
  std::unique_ptr<Impl> impl_;
};

class DirectDraw {
 public:
  DirectDraw() = default;
  DirectDraw(const DirectDraw&) = delete;
  DirectDraw& operator=(const DirectDraw&) = delete;

  // Only DDSCL_NORMAL (windowed) exists.
  HRESULT SetCooperativeLevel(HWND window, uint32_t flags);
  // driver: what the device does; emulation: what the software layer adds. Either may be null.
  HRESULT GetCaps(DDCAPS* driver, DDCAPS* emulation) const;
  // The screen: size and pixel format.
  HRESULT GetDisplayMode(DDSURFACEDESC2* desc) const;
  HRESULT CreateSurface(const DDSURFACEDESC2& desc, std::unique_ptr<DirectDrawSurface>* surface);
  HRESULT CreateClipper(uint32_t flags, std::shared_ptr<DirectDrawClipper>* clipper);
  HRESULT GetScanLine(uint32_t* line) const;
  HRESULT WaitForVerticalBlank(uint32_t flags) const;

 private:
  HWND cooperative_window_ = 0;
};

// The DirectDraw object of the default display device: the X server named by DISPLAY, or, without
// one, a screen in memory (1920 x 1080, 32-bit) that presents only into off-screen windows.
HRESULT DirectDrawCreateEx(std::unique_ptr<DirectDraw>* direct_draw);
