// Surfaces: memory, locks, blits, device contexts, loss and restoration.
#include <cstring>

#include "platform/display/internal.h"
#include "platform/display/surface_impl.h"

using namespace display_internal;

namespace display_internal {

// Keeps a surface's pixels usable through locks, device contexts and blits, with all state in its
// Impl. A surface counts as lost once the display mode id differs from the one it was made in; a
// moved lose epoch matters only to primary and video memory surfaces. Lock, GetDC and Blt refuse a
// lost surface, and a lock or device context shuts out the others until Unlock or ReleaseDC ends
// it. Blt scales into another surface or, for a primary, hands the source to a presenter for the
// clipper's window. Restore makes a lost surface usable again, but black.
bool SurfaceImplLost(const DirectDrawSurface::Impl& s) {
  if (s.mode_id != ModeId()) return true;
  return (s.primary || s.video_memory) && s.lose_epoch != LoseEpoch();
}

ServerSharedMemory* MoveSurfaceToServerMemory(DirectDrawSurface::Impl& s) {
  if (s.server_memory) return s.server_memory.get();
  // A lock or device context means a caller holds a raw pointer into `memory`, which the move
  // below frees, so the move is refused until it is given back.
  if (s.primary || s.locked || s.dc || IsPlanar(s.av_format) || !s.memory) return nullptr;
  std::unique_ptr<ServerSharedMemory> shared = ServerSharedMemory::Create(s.bytes);
  if (!shared) return nullptr;
  memcpy(shared->data(), s.memory.get(), s.bytes);
  // From here pixels() answers with the shared memory. The copy has to be complete before `memory`
  // is released, and an ImageView taken earlier must not be used afterwards.
  s.server_memory = std::move(shared);
  s.memory.reset();
  return s.server_memory.get();
}

}  // namespace display_internal

// The view only points into the surface's pixels, so it is good until they move or the surface
// goes.
ImageView DirectDrawSurface::Impl::View() const {
  ImageView v;
  v.format = av_format;
  v.width = int32_t(width);
  v.height = int32_t(height);
  uint8_t* const p = pixels();
  v.data[0] = p;
  v.linesize[0] = pitch;
  if (IsPlanar(av_format)) {
    // YV12: V follows Y, U follows V.
    v.data[2] = p + size_t(height) * size_t(pitch);
    // A chroma plane has half the rows at half the pitch, a quarter of the luma size. With a pitch
    // of 640 and 480 rows, V starts at 307200 and U at 307200 * 5 / 4 = 384000.
    v.data[1] = p + size_t(height) * size_t(pitch) * 5 / 4;
    v.linesize[1] = v.linesize[2] = pitch / 2;
  }
  return v;
}

void DirectDrawSurface::Impl::Clear() {
  uint8_t* const p = pixels();
  if (!p) return;
  if (IsPlanar(av_format)) {
    // Black in limited-range YUV is Y = 16 with both chroma values at 128; zero bytes would show
    // as green. The second memset covers V and U together, as they fill the rest of the buffer.
    memset(p, 16, size_t(pitch) * height);
    memset(p + size_t(pitch) * height, 128, bytes - size_t(pitch) * height);
  } else {
    memset(p, 0, bytes);
  }
}

DirectDrawSurface::DirectDrawSurface(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DirectDrawSurface::~DirectDrawSurface() {
  // A device context still out is deleted here, before the Impl frees the pixels, because DeleteDC
  // flushes its drawing into them.
  if (impl_ && impl_->dc) ::DeleteDC(impl_->dc);
}

HRESULT DirectDrawSurface::Lock(const RECT* rect, DDSURFACEDESC2* desc, uint32_t flags) {
  Impl& s = *impl_;
  if (!desc) return DDERR_INVALIDPARAMS;
  if (s.primary) return DDERR_UNSUPPORTED;
  if (SurfaceImplLost(s)) return DDERR_SURFACELOST;
  if (s.locked || s.dc) return DDERR_SURFACEBUSY;
  const RECT whole{0, 0, int32_t(s.width), int32_t(s.height)};
  const RECT r = rect ? *rect : whole;
  if (IsEmpty(r) || r.left < 0 || r.top < 0 || r.right > whole.right || r.bottom > whole.bottom)
    return DDERR_INVALIDRECT;
  // A planar lock has to start at the top-left corner: the single pointer returned stands for the
  // Y plane, and an offset into it would not fit the chroma planes.
  if (IsPlanar(s.av_format) && rect && (r.left != 0 || r.top != 0)) return DDERR_INVALIDRECT;
  // Set only after every check has passed, so a failed Lock needs no Unlock.
  s.locked = true;
  *desc = DDSURFACEDESC2{};
  desc->flags = DDSD_CAPS | DDSD_WIDTH | DDSD_HEIGHT | DDSD_PITCH | DDSD_PIXELFORMAT | DDSD_LPSURFACE;
  desc->width = uint32_t(r.right - r.left);
  desc->height = uint32_t(r.bottom - r.top);
  desc->pitch = s.pitch;
  desc->pixel_format = s.format;
  desc->caps.caps = s.caps;
  const size_t bpp = IsPlanar(s.av_format) ? 1 : size_t(BytesPerPixel(s.av_format));
  // For RGB565 with a pitch of 1280, a rectangle at left 10, top 5 starts at byte 5 * 1280 + 10 *
  // 2 = 6420. The pitch reported stays that of the whole surface.
  desc->surface = s.pixels() + size_t(r.top) * size_t(s.pitch) + size_t(r.left) * bpp;
  return DD_OK;
}

HRESULT DirectDrawSurface::Unlock(const RECT*) {
  if (!impl_->locked) return DDERR_NOTLOCKED;
  impl_->locked = false;
  return DD_OK;
}

HRESULT DirectDrawSurface::Blt(const RECT* dst_rect, DirectDrawSurface* src, const RECT* src_rect, uint32_t) {
  Impl& d = *impl_;
  if (!src || src == this) return DDERR_INVALIDPARAMS;
  Impl& s = *src->impl_;
  if (s.primary) return DDERR_UNSUPPORTED;
  if (SurfaceImplLost(d) || SurfaceImplLost(s)) return DDERR_SURFACELOST;
  if (d.locked || d.dc || s.locked || s.dc) return DDERR_SURFACEBUSY;
  const RECT src_whole{0, 0, int32_t(s.width), int32_t(s.height)};
  const RECT sr = src_rect ? *src_rect : src_whole;
  if (IsEmpty(sr) || sr.left < 0 || sr.top < 0 || sr.right > src_whole.right || sr.bottom > src_whole.bottom)
    return DDERR_INVALIDRECT;
  const RECT dst_whole{0, 0, int32_t(d.width), int32_t(d.height)};
  const RECT dr = dst_rect ? *dst_rect : dst_whole;
  // The sides are measured in 64 bits, since right - left of extreme coordinates would overflow
  // 32. Position is not checked yet, because a primary destination may reach outside the surface.
  if (IsEmpty(dr) || int64_t(dr.right) - dr.left > kMaxSurfaceSide || int64_t(dr.bottom) - dr.top > kMaxSurfaceSide)
    return DDERR_INVALIDRECT;

  if (d.primary) {
    if (!d.clipper) return DDERR_NOCLIPPERATTACHED;
    HWND window = 0;
    d.clipper->GetHWnd(&window);
    if (!window) return DDERR_NOCLIPPERATTACHED;
    // The presenter is kept between blits and rebuilt only when the clipper names another window.
    if (!d.presenter || d.presenter_window != window) {
      d.presenter = IsOffscreenWindow(window) ? MakeOffscreenPresenter(window) : MakeX11Presenter(window);
      d.presenter_window = window;
    }
    RECT origin{};
    if (!GetWindowRect(window, &origin)) return DDERR_GENERIC;
    // A primary's destination is in screen coordinates and the presenter wants window ones. With
    // the window at (100, 50), (120, 80, 440, 320) becomes (20, 30, 340, 270).
    const RECT in_window{dr.left - origin.left, dr.top - origin.top, dr.right - origin.left, dr.bottom - origin.top};
    return d.presenter->Present(s.View(), sr, in_window, &s);
  }
  // Nothing is clipped between surfaces: a destination that sticks out by one pixel fails the
  // whole blit.
  if (dr.left < 0 || dr.top < 0 || dr.right > dst_whole.right || dr.bottom > dst_whole.bottom)
    return DDERR_INVALIDRECT;
  return d.scaler.Scale(s.View(), sr, d.View(), dr);
}

HRESULT DirectDrawSurface::GetDC(HDC* dc) {
  Impl& s = *impl_;
  if (!dc) return DDERR_INVALIDPARAMS;
  if (s.primary || IsPlanar(s.av_format)) return DDERR_CANTCREATEDC;
  if (SurfaceImplLost(s)) return DDERR_SURFACELOST;
  if (s.locked || s.dc) return DDERR_SURFACEBUSY;
  if (s.av_format == AV_PIX_FMT_BGR0 || s.av_format == AV_PIX_FMT_RGB565LE) {
    s.dc = CreateBitmapDC(s.pixels(), int32_t(s.width), int32_t(s.height), s.pitch,
                          s.av_format == AV_PIX_FMT_BGR0 ? DcPixelFormat::kXrgb32 : DcPixelFormat::kRgb565);
  } else {
    // Layouts cairo cannot draw into: draw on a 32-bit copy that ReleaseDC converts back.
    const ImageView& shadow = s.shadow.Reshape(AV_PIX_FMT_BGR0, int32_t(s.width), int32_t(s.height));
    if (!shadow.data[0]) return DDERR_OUTOFMEMORY;
    const RECT whole{0, 0, int32_t(s.width), int32_t(s.height)};
    // The current pixels go into the copy first, since ReleaseDC writes the whole copy back and
    // would otherwise overwrite what was not drawn on.
    if (s.shadow_scaler.Scale(s.View(), whole, shadow, whole) != DD_OK) return DDERR_CANTCREATEDC;
    s.dc = CreateBitmapDC(shadow.data[0], shadow.width, shadow.height, shadow.linesize[0], DcPixelFormat::kXrgb32);
    s.drawing_on_shadow = s.dc != nullptr;
  }
  if (!s.dc) return DDERR_CANTCREATEDC;
  *dc = s.dc;
  return DD_OK;
}

HRESULT DirectDrawSurface::ReleaseDC(HDC dc) {
  Impl& s = *impl_;
  if (!dc || dc != s.dc) return DDERR_INVALIDPARAMS;
  ::DeleteDC(s.dc);
  s.dc = nullptr;
  HRESULT hr = DD_OK;
  // DeleteDC has already flushed the drawing into the shadow, so it can be converted back now. If
  // that fails the error is returned, but the device context is gone all the same.
  if (s.drawing_on_shadow) {
    const RECT whole{0, 0, int32_t(s.width), int32_t(s.height)};
    hr = s.shadow_scaler.Scale(s.shadow.view(), whole, s.View(), whole);
    s.drawing_on_shadow = false;
  }
  return hr;
}

HRESULT DirectDrawSurface::GetCaps(DDSCAPS2* caps) const {
  if (!caps) return DDERR_INVALIDPARAMS;
  caps->caps = impl_->caps;
  return DD_OK;
}

HRESULT DirectDrawSurface::GetPixelFormat(DDPIXELFORMAT* format) const {
  if (!format) return DDERR_INVALIDPARAMS;
  *format = impl_->format;
  return DD_OK;
}

HRESULT DirectDrawSurface::GetSurfaceDesc(DDSURFACEDESC2* desc) const {
  if (!desc) return DDERR_INVALIDPARAMS;
  *desc = DDSURFACEDESC2{};
  desc->flags = DDSD_CAPS | DDSD_WIDTH | DDSD_HEIGHT | DDSD_PIXELFORMAT | (impl_->primary ? 0 : DDSD_PITCH);
  desc->width = impl_->width;
  desc->height = impl_->height;
  desc->pitch = impl_->pitch;
  desc->pixel_format = impl_->format;
  desc->caps.caps = impl_->caps;
  return DD_OK;
}

// Blt asks the clipper for its window each time, so a new clipper takes effect at the next blit; a
// null one makes blits to a primary fail.
HRESULT DirectDrawSurface::SetClipper(std::shared_ptr<DirectDrawClipper> clipper) {
  impl_->clipper = std::move(clipper);
  return DD_OK;
}

HRESULT DirectDrawSurface::IsLost() const { return SurfaceImplLost(*impl_) ? DDERR_SURFACELOST : DD_OK; }

HRESULT DirectDrawSurface::Restore() {
  Impl& s = *impl_;
  // A surface from another mode cannot be brought back here, and stays lost while the ids differ.
  if (s.mode_id != ModeId()) return DDERR_WRONGMODE;
  if (SurfaceImplLost(s)) {
    // Taking over the current epoch is what ends the loss. A surface that was not lost keeps its
    // pixels.
    s.lose_epoch = LoseEpoch();
    s.Clear();  // what lay in lost video memory is gone
  }
  return DD_OK;
}
