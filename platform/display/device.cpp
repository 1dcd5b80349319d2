// The process-wide display device: the screen the backend reports, its capabilities, the epochs that
// make surfaces lost, the display clock, and the controls tests use to change all of these.
#include <X11/Xlib.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>

#include "platform/display/internal.h"
#include "platform/thread/mutex.h"

namespace display_internal {
namespace {

// Answers the display layer's questions about screen, capabilities and time by laying optional
// overrides over the backend's own values. One DeviceState holds everything that can change: the
// optional settings and the hook are read and written under its mutex, while the counters, the
// XShm switch and the clock pointer are atomics read without it. The mode id and loss epoch only
// move forward, and surfaces keep the values they were made with.
constexpr int32_t kMemoryScreenWidth = 1920;
constexpr int32_t kMemoryScreenHeight = 1080;

// Uses the monotonic clock, so setting the system's date does not make the scan position jump.
class SystemClock : public DisplayClock {
 public:
  uint64_t NowMicros() override {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
  }
  void SleepMicros(uint64_t us) override {
    // Split because nanosleep accepts at most 999,999,999 in the nanosecond field: 1,500,000 us
    // becomes 1 s and 500,000,000 ns.
    timespec ts{time_t(us / 1000000u), long(us % 1000000u) * 1000};
    // When a signal interrupts the sleep, nanosleep writes the remaining time back into ts, so the
    // next round sleeps only the rest.
    while (nanosleep(&ts, &ts) != 0) {
    }
  }
};

struct DeviceState {
  Mutex mutex;
  std::optional<DisplayCapsOverride> caps GUARDED_BY(mutex);
  std::optional<DDPIXELFORMAT> screen_format GUARDED_BY(mutex);
  SurfaceCreationHook hook GUARDED_BY(mutex);
  std::atomic<uint64_t> mode_id{1};
  std::atomic<uint64_t> lose_epoch{1};
  std::atomic<DisplayClock*> clock{nullptr};
  std::atomic<bool> xshm_disabled{false};
  // Indexed by the integer value of PresentKind, so its values must stay within 0 to 3.
  std::atomic<uint64_t> presents[4] = {};
};

DeviceState& State() {
  static auto* state = new DeviceState();  // used by surfaces that may live until exit
  return *state;
}

// Never deleted, like the state, so the reference stays valid during exit.
SystemClock& TheSystemClock() {
  static auto* clock = new SystemClock();
  return *clock;
}

// The backend's own screen: the X server's default visual, or the memory screen.
Screen BackendScreen() {
  // Evaluated once, on first use; a later change of the X screen's size or visual is not picked
  // up.
  static const Screen screen = [] {
    Screen s{kPixelFormatRgb32, kMemoryScreenWidth, kMemoryScreenHeight};
    Display* d = SharedXDisplay();
    if (!d) return s;
    XLockDisplay(d);
    const int n = DefaultScreen(d);
    const Visual* v = DefaultVisual(d, n);
    const int depth = DefaultDepth(d, n);
    int bpp = 0, count = 0;
    // The depth does not tell the storage size: pixels of depth 24 often take 32 bits. The
    // server's format list gives the stored size, and bpp stays 0 if no entry has the depth.
    if (XPixmapFormatValues* formats = XListPixmapFormats(d, &count)) {
      for (int i = 0; i < count; ++i)
        if (formats[i].depth == depth) bpp = formats[i].bits_per_pixel;
      XFree(formats);
    }
    s.width = DisplayWidth(d, n);
    s.height = DisplayHeight(d, n);
    s.format = DDPIXELFORMAT{DDPF_RGB, 0, uint32_t(bpp), uint32_t(v->red_mask), uint32_t(v->green_mask),
                             uint32_t(v->blue_mask)};
    XUnlockDisplay(d);
    return s;
  }();
  return screen;
}

}  // namespace

Screen CurrentScreen() {
  // Fetched before the mutex is taken, so the first call's X requests do not run under it. An
  // override replaces only the format; the size remains the backend's.
  Screen s = BackendScreen();
  DeviceState& st = State();
  MutexLock g(st.mutex);
  if (st.screen_format) s.format = *st.screen_format;
  return s;
}

DDCAPS DeviceCaps() {
  DisplayCapsOverride c{true, true, true};
  {
    DeviceState& st = State();
    MutexLock g(st.mutex);
    if (st.caps) c = *st.caps;
  }
  DDCAPS caps{};
  if (c.yuv_blit) caps.caps |= DDCAPS_BLTFOURCC;
  if (c.stretch) {
    caps.caps |= DDCAPS_BLTSTRETCH;
    caps.fx_caps |= DDFXCAPS_BLTSTRETCHX | DDFXCAPS_BLTSTRETCHY;
  }
  // 256 MiB, a fixed figure; CreateSurface only tests whether it is above zero and does not
  // subtract from it.
  if (c.video_memory) caps.video_memory_total = 256u << 20;
  return caps;
}

uint64_t ModeId() { return State().mode_id.load(std::memory_order_acquire); }
uint64_t LoseEpoch() { return State().lose_epoch.load(std::memory_order_acquire); }

DisplayClock& Clock() {
  // Acquire pairs with the release store in SetDisplayClockForTesting, so a thread that sees a new
  // clock also sees it fully constructed.
  DisplayClock* c = State().clock.load(std::memory_order_acquire);
  return c ? *c : TheSystemClock();
}

HRESULT RunCreationHook(const DDSURFACEDESC2& requested) {
  SurfaceCreationHook hook;
  {
    DeviceState& st = State();
    MutexLock g(st.mutex);
    // Copied under the lock and called after it is released, so a hook may itself use the controls
    // below that take this mutex.
    hook = st.hook;
  }
  return hook ? hook(requested) : DD_OK;
}

bool XShmDisabled() { return State().xshm_disabled.load(std::memory_order_relaxed); }

void CountPresent(PresentKind kind) { State().presents[int(kind)].fetch_add(1, std::memory_order_relaxed); }

// Memory from aligned_alloc must go back through free, not delete.
void AlignedFree::operator()(uint8_t* p) const { free(p); }

AlignedBuffer AllocateAligned(size_t bytes) {
  // Rounds up to a multiple of the alignment: 100 bytes become 128. A request for 0 gets 64, so a
  // null buffer means that allocation failed.
  const size_t rounded = (bytes + 63) / 64 * 64;
  return AlignedBuffer(static_cast<uint8_t*>(aligned_alloc(64, rounded ? rounded : 64)));
}

}  // namespace display_internal

using namespace display_internal;

void ForceDisplayCapsForTesting(const DisplayCapsOverride* caps) {
  DeviceState& st = State();
  MutexLock g(st.mutex);
  // Stores a copy, so the caller's struct need not outlive the call.
  st.caps = caps ? std::optional<DisplayCapsOverride>(*caps) : std::nullopt;
}

void ForceScreenFormatForTesting(const DDPIXELFORMAT* format) {
  DeviceState& st = State();
  MutexLock g(st.mutex);
  st.screen_format = format ? std::optional<DDPIXELFORMAT>(*format) : std::nullopt;
}

void SetSurfaceCreationHookForTesting(SurfaceCreationHook hook) {
  DeviceState& st = State();
  MutexLock g(st.mutex);
  st.hook = std::move(hook);
}

void LoseSurfacesForTesting() { State().lose_epoch.fetch_add(1, std::memory_order_acq_rel); }

void ChangeDisplayModeForTesting(const DDPIXELFORMAT* format) {
  // The format is set before the mode id advances, so a thread that reads the new id also finds
  // the new format.
  if (format) ForceScreenFormatForTesting(format);
  State().mode_id.fetch_add(1, std::memory_order_acq_rel);
}

void SetDisplayClockForTesting(DisplayClock* clock) { State().clock.store(clock, std::memory_order_release); }

uint64_t DisplayRefreshPeriodMicros() { return 1000000u / 60u; }

uint32_t DisplayTotalLines() {
  const uint32_t h = uint32_t(CurrentScreen().height);
  // 1080 lines get 45 blank ones, 1125 in total. A screen of fewer than 24 lines still gets one,
  // so each period has a blank.
  return h + (h / 24 > 0 ? h / 24 : 1);
}

void DisableXShmForTesting(bool disable) { State().xshm_disabled.store(disable, std::memory_order_relaxed); }

PresentCounts PresentCountsForTesting() {
  DeviceState& st = State();
  // The four counters are loaded one after another, so presents running meanwhile may show in some
  // and not in others.
  return PresentCounts{st.presents[int(PresentKind::kXShm)].load(), st.presents[int(PresentKind::kPlain)].load(),
                       st.presents[int(PresentKind::kMemory)].load(),
                       st.presents[int(PresentKind::kXShmInPlace)].load()};
}

// Leaves the mode id, loss epoch and present counts alone: lost surfaces stay lost, and tests must
// compare counts as differences.
void ResetDisplayForTesting() {
  ForceDisplayCapsForTesting(nullptr);
  ForceScreenFormatForTesting(nullptr);
  SetSurfaceCreationHookForTesting(nullptr);
  SetDisplayClockForTesting(nullptr);
  DisableXShmForTesting(false);
}
