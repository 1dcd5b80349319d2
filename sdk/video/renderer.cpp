#include "sdk/video/renderer.h"

#include <algorithm>
#include <cstring>

#include "sdk/core/client_record.h"
#include "sdk/video/overlay.h"

namespace {

constexpr uint32_t kLockFlags = DDLOCK_WAIT | DDLOCK_WRITEONLY | DDLOCK_NOSYSLOCK;

// Reverses the order of the pixels (of pixel_bytes each) in every row of a plane.
void MirrorRows(uint8_t* plane, size_t pitch, size_t width, size_t rows, size_t pixel_bytes) {
  for (size_t r = 0; r < rows; ++r) {
    uint8_t* left = plane + r * pitch;
    uint8_t* right = left + (width - 1) * pixel_bytes;
    for (; left < right; left += pixel_bytes, right -= pixel_bytes) std::swap_ranges(left, left + pixel_bytes, right);
  }
}

int32_t FormatOf(const DDPIXELFORMAT& f) {
  if (f.flags & DDPF_FOURCC) return f.fourcc == kFourccYV12 ? CRenderer::kYV12 : CRenderer::kNotDrawable;
  switch (f.rgb_bit_count) {
    case 32:
      return CRenderer::kRgb32;
    case 24:
      return CRenderer::kRgb24;
    case 16:
      if (f.r_bit_mask == 0xF800) return CRenderer::kRgb565;
      if (f.r_bit_mask == 0x7C00) return CRenderer::kRgb555;
      return CRenderer::kNotDrawable;
    default:
      return CRenderer::kNotDrawable;
  }
}

}  // namespace

CRenderer::CRenderer() {
  lock_.Init();
  InitXvidConverters();
}

CRenderer::~CRenderer() {
  JMutexLock g(lock_);
  ReleaseSurfaces(false);
}

void CRenderer::Bind(ClientRecord* client, KVNET_DRAW_CALLBACK host_callback) {
  JMutexLock g(lock_);
  client_ = client;
  callback_user_data_ = client;
  draw_callback_ = host_callback ? host_callback : DrawOverlay;
}

int32_t CRenderer::video_format() {
  JMutexLock g(lock_);
  return video_format_;
}

bool CRenderer::ready() {
  JMutexLock g(lock_);
  return ready_ != 0;
}

void CRenderer::ReleaseSurfaces(bool keep_video_surface) {
  if (!keep_video_surface) video_surface_.reset();
  back_buffer_.reset();
  primary_.reset();
  direct_draw_.reset();
}

bool CRenderer::CreateYv12Surface() {
  DDSURFACEDESC2 d{};
  d.flags = DDSD_CAPS | DDSD_WIDTH | DDSD_HEIGHT | DDSD_PIXELFORMAT;
  d.width = uint32_t(picture_width_);
  d.height = uint32_t(picture_height_);
  d.pixel_format = kPixelFormatYV12;
  d.caps.caps = DDSCAPS_OFFSCREENPLAIN | DDSCAPS_VIDEOMEMORY;
  if (direct_draw_->CreateSurface(d, &video_surface_) != DD_OK) return false;
  video_format_ = kYV12;
  return true;
}

bool CRenderer::CreateRgbSurface(bool in_video_memory) {
  DDSURFACEDESC2 d{};
  d.flags = DDSD_CAPS | DDSD_WIDTH | DDSD_HEIGHT;
  d.width = uint32_t(picture_width_);
  d.height = uint32_t(picture_height_);
  d.caps.caps = DDSCAPS_OFFSCREENPLAIN | (in_video_memory ? DDSCAPS_VIDEOMEMORY : DDSCAPS_SYSTEMMEMORY);
  if (direct_draw_->CreateSurface(d, &video_surface_) != DD_OK) return false;
  DDPIXELFORMAT f{};
  video_surface_->GetPixelFormat(&f);
  video_format_ = FormatOf(f);
  return true;
}

bool CRenderer::CreateSurfaces(HWND window, int32_t width, int32_t height, bool with_video_surface) {
  ReleaseSurfaces(!with_video_surface);
  if (!window || width <= 0 || height <= 0 || !client_) return false;
  picture_width_ = width;
  picture_height_ = height;
  window_ = window;
  video_rect_ = RECT{0, 0, width, height};

  RECT wr{};
  if (!GetWindowRect(window, &wr)) return false;
  back_rect_ = RECT{0, 0, wr.right - wr.left, wr.bottom - wr.top};
  client_->window_width = back_rect_.right;
  client_->window_height = back_rect_.bottom;
  if (back_rect_.right <= 0 || back_rect_.bottom <= 0) return false;

  if (DirectDrawCreateEx(&direct_draw_) != DD_OK) return false;
  if (direct_draw_->SetCooperativeLevel(window, DDSCL_NORMAL) != DD_OK) return false;
  DDCAPS caps{};
  if (direct_draw_->GetCaps(&caps, nullptr) != DD_OK) return false;
  const bool hardware_stretch =
      (caps.fx_caps & (DDFXCAPS_BLTSTRETCHX | DDFXCAPS_BLTSTRETCHY)) == (DDFXCAPS_BLTSTRETCHX | DDFXCAPS_BLTSTRETCHY);
  const bool hardware_yuv_blit = (caps.caps & DDCAPS_BLTFOURCC) != 0;

  DDSURFACEDESC2 pd{};
  pd.flags = DDSD_CAPS;
  pd.caps.caps = DDSCAPS_PRIMARYSURFACE;
  if (direct_draw_->CreateSurface(pd, &primary_) != DD_OK) return false;
  {
    std::shared_ptr<DirectDrawClipper> clipper;
    if (direct_draw_->CreateClipper(0, &clipper) != DD_OK) return false;
    if (clipper->SetHWnd(0, window) != DD_OK) return false;
    if (primary_->SetClipper(clipper) != DD_OK) return false;
  }  // the primary keeps the clipper

  DDSURFACEDESC2 bd{};
  bd.flags = DDSD_CAPS | DDSD_WIDTH | DDSD_HEIGHT;
  bd.width = uint32_t(back_rect_.right);
  bd.height = uint32_t(back_rect_.bottom);
  bd.caps.caps = DDSCAPS_OFFSCREENPLAIN;
  if (direct_draw_->CreateSurface(bd, &back_buffer_) != DD_OK) return false;
  DDSCAPS2 back_caps{};
  back_buffer_->GetCaps(&back_caps);
  const bool back_in_video_memory = (back_caps.caps & DDSCAPS_VIDEOMEMORY) != 0;

  if (!with_video_surface) return true;
  if (client_->host.enhance_mode != 1 && hardware_yuv_blit && back_in_video_memory && CreateYv12Surface())
    return true;
  if (CreateRgbSurface(hardware_stretch)) return true;
  return hardware_yuv_blit && back_in_video_memory && CreateYv12Surface();
}

void CRenderer::FillVideoSurface(uint8_t* memory, int32_t pitch, const uint8_t* y, const uint8_t* u,
                                 const uint8_t* v, int32_t luma_stride, int32_t chroma_stride, int32_t width,
                                 int32_t height) {
  // Turned by 180 degrees is upside down and mirrored: the flip is undone by a turn and the rows are
  // mirrored once filled.
  const bool turn = client_->rotate_180 != 0;
  const bool flip = (client_->vertical_flip != 0) != turn;
  switch (video_format_) {
    case kYV12: {
      const size_t p = size_t(pitch), h = size_t(height);
      for (size_t r = 0; r < h; ++r)
        memcpy(memory + r * p, y + (flip ? h - 1 - r : r) * size_t(luma_stride), size_t(width));
      const size_t ch = h / 2, cw = size_t(width) / 2;
      uint8_t* const v_plane = memory + h * p;
      uint8_t* const u_plane = memory + h * p * 5 / 4;
      for (size_t r = 0; r < ch; ++r) {
        const size_t from = (flip ? ch - 1 - r : r) * size_t(chroma_stride);
        memcpy(v_plane + r * p / 2, v + from, cw);
        memcpy(u_plane + r * p / 2, u + from, cw);
      }
      if (turn) {
        MirrorRows(memory, p, size_t(width), h, 1);
        MirrorRows(v_plane, p / 2, cw, ch, 1);
        MirrorRows(u_plane, p / 2, cw, ch, 1);
      }
      break;
    }
    case kRgb32:
    case kRgb24:
    case kRgb565:
    case kRgb555: {
      static constexpr XvidRgbLayout kLayouts[] = {XvidRgbLayout::kBgra32, XvidRgbLayout::kBgr24,
                                                   XvidRgbLayout::kRgb565, XvidRgbLayout::kRgb555};
      converter_.Convert(y, u, v, luma_stride, chroma_stride, width, height, memory, pitch,
                         kLayouts[video_format_ - kRgb32], flip);
      static constexpr size_t kPixelBytes[] = {4, 3, 2, 2};
      if (turn) MirrorRows(memory, size_t(pitch), size_t(width), size_t(height), kPixelBytes[video_format_ - kRgb32]);
      break;
    }
    default:
      break;  // not drawable: nothing is written
  }
}

void CRenderer::Draw(HWND window, const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t luma_stride,
                     int32_t chroma_stride, int32_t width, int32_t height) {
  if (!window || !IsWindowVisible(window)) return;
  if (!y || !u || !v || width <= 0 || height <= 0 || luma_stride < width || chroma_stride < width / 2) return;
  JMutexLock g(lock_);
  if (!client_) return;
  // The window was read before the lock: a SetWindow since then (another window, or none) wins, so
  // that nothing reaches a window after SetWindow has returned.
  if (window != client_->host.video_window) return;
  if (!ready_) {
    ready_ = CreateSurfaces(window, width, height, true);
    if (!ready_) return;
  }
  if (width != picture_width_ || height != picture_height_) {
    ready_ = CreateSurfaces(window, width, height, true);
    if (!ready_) return;
  }
  if (!video_surface_) {
    ready_ = CreateSurfaces(window, width, height, true);
    if (!ready_) return;
  }

  DDSURFACEDESC2 d{};
  const HRESULT hr = video_surface_->Lock(nullptr, &d, kLockFlags);
  if (hr == DDERR_SURFACELOST) Restore();
  if (hr != DD_OK) return;
  FillVideoSurface(static_cast<uint8_t*>(d.surface), d.pitch, y, u, v, luma_stride, chroma_stride, width, height);
  video_surface_->Unlock(nullptr);
  Present();
}

void CRenderer::WaitVerticalBlank(const RECT& wr) {
  const int32_t mode = client_->vert_blank;
  if (mode == 1) {
    direct_draw_->WaitForVerticalBlank(DDWAITVB_BLOCKBEGIN);
  } else if (mode >= 2) {
    // Wait only while the beam crosses the middle of the window, where a copy would tear; near its
    // edges (and inside the blank, where the line cannot be read) copy at once.
    uint32_t line = 0;
    if (direct_draw_->GetScanLine(&line) != DD_OK) return;
    const int64_t margin = int64_t(uint32_t(wr.bottom - wr.top) / uint32_t(mode));
    if (int64_t(line) > wr.top + margin && int64_t(line) < wr.bottom - margin)
      direct_draw_->WaitForVerticalBlank(DDWAITVB_BLOCKBEGIN);
  }
}

bool CRenderer::Present() {
  RECT wr{};
  if (!GetWindowRect(window_, &wr) || wr.right - wr.left != back_rect_.right ||
      wr.bottom - wr.top != back_rect_.bottom) {
    ready_ = 0;  // the next picture makes the surfaces for the new size
    return false;
  }
  if (!back_buffer_ || !video_surface_ || !primary_ || !direct_draw_) return false;
  HRESULT hr = back_buffer_->Blt(&back_rect_, video_surface_.get(), &video_rect_, DDBLT_WAIT);
  if (hr == DDERR_SURFACELOST) {
    Restore();
    return false;
  }
  if (hr != DD_OK) return false;

  if (draw_callback_) {
    HDC dc = nullptr;
    if (back_buffer_->GetDC(&dc) == DD_OK) {
      try {
        draw_callback_(client_->handle_value, dc, callback_user_data_);
      } catch (...) {
        // The callback is host code: nothing it throws may reach the display thread.
      }
      back_buffer_->ReleaseDC(dc);
    }
  }

  WaitVerticalBlank(wr);
  hr = primary_->Blt(&wr, back_buffer_.get(), &back_rect_, DDBLT_WAIT);
  if (hr == DDERR_SURFACELOST) {
    Restore();
    return false;
  }
  return true;
}

void CRenderer::Restore() {
  if (!primary_) return;
  if (primary_->Restore() == DDERR_WRONGMODE) {
    CreateSurfaces(window_, picture_width_, picture_height_, true);
    return;
  }
  if (back_buffer_) back_buffer_->Restore();
  if (video_surface_) video_surface_->Restore();
}

int32_t CRenderer::Refresh() {
  JMutexLock g(lock_);
  // A host that took the video off its window (SetWindow with none) gets nothing drawn into it: the
  // window is the host's again, to paint as it likes.
  if (!client_ || !client_->host.video_window) return 0;
  if (!primary_ || !back_buffer_ || !video_surface_) return 0;
  const bool shown = Present();
  if (!shown && !ready_) ready_ = CreateSurfaces(window_, picture_width_, picture_height_, false);
  if (!shown) Present();
  return 1;
}

void CRenderer::SetWindow(HWND window) {
  ClientRecord* c;
  {
    JMutexLock g(lock_);
    c = client_;
  }
  if (!c) return;
  RECT wr{};
  if (window && GetWindowRect(window, &wr)) {
    c->window_width = wr.right - wr.left;
    c->window_height = wr.bottom - wr.top;
  }
  // Under the lock, so that a picture being drawn is finished before this returns and the next one
  // sees the new window.
  JMutexLock g(lock_);
  if (window == c->host.video_window) return;
  c->host.video_window = window;
  if (window) {
    window_ = window;
    ready_ = 0;
  }
}

void CRenderer::SetEnhanceMode(int32_t mode) {
  JMutexLock g(lock_);
  if (!client_) return;
  // A changed mode makes the surfaces anew; the same mode again leaves them as they are (and does not
  // declare them ready when a resize or a new window still waits for them to be made).
  const auto stored = uint8_t(mode);
  if (stored != client_->host.enhance_mode) ready_ = 0;
  client_->host.enhance_mode = stored;
}
