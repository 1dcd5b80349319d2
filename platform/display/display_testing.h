// Controls of the display layer for tests: they let a test take the display through what real display
// hardware does (other capabilities, other screen formats, lost surfaces, mode changes, a scan line at a
// chosen moment). Process-wide; not for production use.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/display/ddraw.h"

struct DisplayCapsOverride {
  bool stretch;       // DDFXCAPS_BLTSTRETCHX | DDFXCAPS_BLTSTRETCHY
  bool yuv_blit;      // DDCAPS_BLTFOURCC
  bool video_memory;  // surfaces may lie in video memory
};
// null: the backend's own capabilities.
void ForceDisplayCapsForTesting(const DisplayCapsOverride* caps);

// The screen's pixel format for surfaces made from now on (one of the kPixelFormat* RGB layouts);
// null: the backend's own. What reaches a window is converted to the window's own format.
void ForceScreenFormatForTesting(const DDPIXELFORMAT* format);

// Called with the caller's description before each surface is made (with an empty description, flags
// 0, before each clipper); a result other than DD_OK fails the creation with it. An empty hook lets
// everything through.
using SurfaceCreationHook = std::function<HRESULT(const DDSURFACEDESC2& requested)>;
void SetSurfaceCreationHookForTesting(SurfaceCreationHook hook);

// Surfaces in video memory and every primary become lost.
void LoseSurfacesForTesting();
// Every surface becomes lost and answers DDERR_WRONGMODE to Restore; format (null: unchanged) becomes
// the screen's pixel format.
void ChangeDisplayModeForTesting(const DDPIXELFORMAT* format);

// The clock the scan line follows. The layer sleeps only through SleepMicros.
class DisplayClock {
 public:
  virtual ~DisplayClock() = default;
  virtual uint64_t NowMicros() = 0;
  virtual void SleepMicros(uint64_t us) = 0;
};
// null: the monotonic system clock. The clock must outlive its use.
void SetDisplayClockForTesting(DisplayClock* clock);
// The refresh period (16,666 us) and the number of lines the display scans per period (screen lines
// plus blank lines), so that a test can compute the moment a line is scanned.
uint64_t DisplayRefreshPeriodMicros();
uint32_t DisplayTotalLines();

// Present into X11 windows with XPutImage even where XShm would work.
void DisableXShmForTesting(bool disable);
// How the primary blits of the process reached their windows so far.
struct PresentCounts {
  uint64_t xshm_puts;      // XShmPutImage of the window's own image, composed from the source
  uint64_t plain_puts;     // XPutImage
  uint64_t memory_writes;  // off-screen windows
  uint64_t in_place_puts;  // XShmPutImage straight from the source surface's memory
};
PresentCounts PresentCountsForTesting();

// Back to the backend's own behaviour: no forced capabilities or format, no hook, system clock, XShm.
void ResetDisplayForTesting();
