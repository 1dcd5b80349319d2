// The DirectDraw object: capabilities, surface and clipper creation, the scan line.
#include "platform/display/ddraw.h"

#include "platform/display/internal.h"
#include "platform/display/surface_impl.h"

using namespace display_internal;

// Checks the caller's arguments and turns the device state behind CurrentScreen, DeviceCaps,
// ModeId and LoseEpoch into descriptions, surfaces and scan positions. CreateSurface validates a
// request, settles where the surface lies, lets the creation hook refuse it and only then
// allocates; a primary leaves early, with no buffer allocated here. GetScanLine and
// WaitForVerticalBlank keep no state: both compute from the same clock, period and line total, so
// their ideas of the blank must be changed together.
HRESULT DirectDrawClipper::SetHWnd(uint32_t, HWND window) {
  window_ = window;
  return DD_OK;
}

HRESULT DirectDrawClipper::GetHWnd(HWND* window) const {
  if (!window) return DDERR_INVALIDPARAMS;
  *window = window_;
  return DD_OK;
}

HRESULT DirectDrawCreateEx(std::unique_ptr<DirectDraw>* direct_draw) {
  if (!direct_draw) return DDERR_INVALIDPARAMS;
  *direct_draw = std::make_unique<DirectDraw>();
  return DD_OK;
}

HRESULT DirectDraw::SetCooperativeLevel(HWND window, uint32_t flags) {
  // The comparison is exact, so DDSCL_NORMAL combined with another bit is refused too.
  if (flags != DDSCL_NORMAL) return DDERR_INVALIDPARAMS;
  cooperative_window_ = window;
  return DD_OK;
}

HRESULT DirectDraw::GetCaps(DDCAPS* driver, DDCAPS* emulation) const {
  if (!driver && !emulation) return DDERR_INVALIDPARAMS;
  if (driver) *driver = DeviceCaps();
  // The emulation result is constant: forced capabilities change only the driver result.
  if (emulation) *emulation = DDCAPS{DDCAPS_BLTSTRETCH, DDFXCAPS_BLTSTRETCHX | DDFXCAPS_BLTSTRETCHY, 0};
  return DD_OK;
}

HRESULT DirectDraw::GetDisplayMode(DDSURFACEDESC2* desc) const {
  if (!desc) return DDERR_INVALIDPARAMS;
  const Screen screen = CurrentScreen();
  *desc = DDSURFACEDESC2{};
  desc->flags = DDSD_WIDTH | DDSD_HEIGHT | DDSD_PIXELFORMAT;
  desc->width = uint32_t(screen.width);
  desc->height = uint32_t(screen.height);
  desc->pixel_format = screen.format;
  return DD_OK;
}

HRESULT DirectDraw::CreateSurface(const DDSURFACEDESC2& desc, std::unique_ptr<DirectDrawSurface>* surface) {
  if (!surface) return DDERR_INVALIDPARAMS;
  // Emptied before the remaining checks, so each later failure leaves the caller with null and not
  // with an earlier surface.
  surface->reset();
  if (!(desc.flags & DDSD_CAPS)) return DDERR_INVALIDPARAMS;
  const Screen screen = CurrentScreen();
  const DDCAPS caps = DeviceCaps();
  const bool has_video_memory = caps.video_memory_total > 0;
  auto s = std::make_unique<DirectDrawSurface::Impl>();
  // Both counters only grow; the values kept here record which mode and loss epoch the surface was
  // made in.
  s->mode_id = ModeId();
  s->lose_epoch = LoseEpoch();

  if (desc.caps.caps & DDSCAPS_PRIMARYSURFACE) {
    // A primary takes its size and format from the screen, so a description that brings its own is
    // refused.
    if (desc.flags & (DDSD_WIDTH | DDSD_HEIGHT | DDSD_PIXELFORMAT)) return DDERR_INVALIDPARAMS;
    if (AvFormatOf(screen.format) == AV_PIX_FMT_NONE) return DDERR_INVALIDPIXELFORMAT;
    if (const HRESULT hr = RunCreationHook(desc); hr != DD_OK) return hr;
    s->primary = true;
    s->format = screen.format;
    s->av_format = AvFormatOf(screen.format);
    s->width = uint32_t(screen.width);
    s->height = uint32_t(screen.height);
    // Unlike an off-screen surface, a primary does not fail without video memory; it is marked as
    // system memory instead.
    s->video_memory = has_video_memory;
    s->caps = DDSCAPS_PRIMARYSURFACE | (has_video_memory ? DDSCAPS_VIDEOMEMORY : DDSCAPS_SYSTEMMEMORY);
    *surface = std::make_unique<DirectDrawSurface>(std::move(s));
    return DD_OK;
  }

  if (!(desc.caps.caps & DDSCAPS_OFFSCREENPLAIN)) return DDERR_INVALIDPARAMS;
  // Both bits must be set; a width without a height fails here.
  if ((desc.flags & (DDSD_WIDTH | DDSD_HEIGHT)) != (DDSD_WIDTH | DDSD_HEIGHT)) return DDERR_INVALIDPARAMS;
  if (desc.width == 0 || desc.height == 0 || desc.width > kMaxSurfaceSide || desc.height > kMaxSurfaceSide)
    return DDERR_INVALIDPARAMS;
  const DDPIXELFORMAT format = (desc.flags & DDSD_PIXELFORMAT) ? desc.pixel_format : screen.format;
  const AVPixelFormat av = AvFormatOf(format);
  if (av == AV_PIX_FMT_NONE) return DDERR_INVALIDPIXELFORMAT;
  const bool want_video = desc.caps.caps & DDSCAPS_VIDEOMEMORY;
  const bool want_system = desc.caps.caps & DDSCAPS_SYSTEMMEMORY;
  if (want_video && want_system) return DDERR_INVALIDPARAMS;
  const bool planar = IsPlanar(av);
  if (planar && !(caps.caps & DDCAPS_BLTFOURCC)) return DDERR_INVALIDPIXELFORMAT;
  if (planar && want_system) return DDERR_UNSUPPORTED;
  // Without a stated place the surface goes to video memory if there is some, else to system
  // memory. A planar surface counts as video even then, so that the next check fails it instead of
  // letting it fall back.
  const bool video = want_video || (!want_system && has_video_memory) || planar;
  if (video && !has_video_memory) return DDERR_OUTOFVIDEOMEMORY;
  // Runs after validation and before allocation, so the hook sees only requests that passed the
  // checks, and its error reaches the caller unchanged.
  if (const HRESULT hr = RunCreationHook(desc); hr != DD_OK) return hr;

  s->format = format;
  s->av_format = av;
  s->width = desc.width;
  s->height = desc.height;
  if (planar) {
    // Rounding to 32 keeps the chroma pitch, half of this, a whole number. Width 100 gives 128 and
    // chroma rows of 64; with height 50 the buffer has 9600 + 256 = 9856 bytes.
    s->pitch = int32_t((desc.width + 31) / 32 * 32);
    // Y, V and U planes, and one chroma row more for the reads of an odd height.
    s->bytes = size_t(s->pitch) * desc.height * 3 / 2 + size_t(s->pitch) * 2;
  } else {
    // Rows are padded to a multiple of 32 bytes: 101 pixels of 3 bytes are 303, which becomes 320.
    s->pitch = int32_t((desc.width * uint32_t(BytesPerPixel(av)) + 31) / 32 * 32);
    s->bytes = size_t(s->pitch) * desc.height + kTailPadding;
  }
  s->memory = AllocateAligned(s->bytes);
  if (!s->memory) return video ? DDERR_OUTOFVIDEOMEMORY : DDERR_OUTOFMEMORY;
  // Fresh memory has undefined contents; clearing it makes the new surface start black.
  s->Clear();
  s->video_memory = video;
  s->caps = DDSCAPS_OFFSCREENPLAIN | (video ? DDSCAPS_VIDEOMEMORY : DDSCAPS_SYSTEMMEMORY);
  *surface = std::make_unique<DirectDrawSurface>(std::move(s));
  return DD_OK;
}

HRESULT DirectDraw::CreateClipper(uint32_t, std::shared_ptr<DirectDrawClipper>* clipper) {
  if (!clipper) return DDERR_INVALIDPARAMS;
  // A refusal leaves the caller's clipper pointer as it was, whereas CreateSurface empties its
  // output first.
  if (const HRESULT hr = RunCreationHook(DDSURFACEDESC2{}); hr != DD_OK) return hr;
  *clipper = std::make_shared<DirectDrawClipper>();
  return DD_OK;
}

HRESULT DirectDraw::GetScanLine(uint32_t* line) const {
  if (!line) return DDERR_INVALIDPARAMS;
  const uint64_t period = DisplayRefreshPeriodMicros();
  const uint64_t total = DisplayTotalLines();
  const auto height = uint32_t(CurrentScreen().height);
  const uint64_t phase = Clock().NowMicros() % period;
  *line = uint32_t(phase * total / period);
  // The line is stored in both cases; inside the blank (1080 to 1124 in that example) the negative
  // code is a status, not a missing result.
  return *line >= height ? DDERR_VERTICALBLANKINPROGRESS : DD_OK;
}

HRESULT DirectDraw::WaitForVerticalBlank(uint32_t flags) const {
  if (!(flags & DDWAITVB_BLOCKBEGIN)) return DDERR_UNSUPPORTED;
  const uint64_t period = DisplayRefreshPeriodMicros();
  const uint64_t total = DisplayTotalLines();
  const uint64_t height = uint64_t(CurrentScreen().height);
  // The first moment of a period whose line lies in the blank.
  const uint64_t blank_start = (height * period + total - 1) / total;
  DisplayClock& clock = Clock();
  const uint64_t phase = clock.NowMicros() % period;
  clock.SleepMicros(phase <= blank_start ? blank_start - phase : period - phase + blank_start);
  return DD_OK;
}
