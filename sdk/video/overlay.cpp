#include "sdk/video/overlay.h"

#include <cstdlib>
#include <cstring>

#include "platform/thread/mutex.h"
#include "platform/tick/tick.h"
#include "sdk/core/client_record.h"
#include "sdk/core/sdk_state.h"
#include "sdk/core/irecord.h"

namespace {

constexpr uint32_t kMotionShownMs = 3000;

// Made once for the process; the lock makes the first use of several display threads at once safe and
// keeps KVNET_Cleanup from deleting what another call is about to take.
Mutex g_objects_mutex;
HFONT g_font GUARDED_BY(g_objects_mutex) = nullptr;
HBRUSH g_red GUARDED_BY(g_objects_mutex) = nullptr;

void DeleteOverlayObjects() {
  MutexLock g(g_objects_mutex);
  DeleteObject(g_font);
  DeleteObject(g_red);
  g_font = nullptr;
  g_red = nullptr;
}

// Both objects, made on first use; false when either cannot be made.
bool Objects(HFONT* font, HBRUSH* red) {
  MutexLock g(g_objects_mutex);
  if (!g_font) {
    LOGFONTA lf{};
    lf.height = 15;
    lf.weight = FW_BOLD;
    memcpy(lf.face_name, "Arial", 6);
    g_font = CreateFontIndirectA(&lf);
    if (!g_font) return false;
    RegisterCleanupHook(DeleteOverlayObjects);
  }
  if (!g_red) {
    g_red = CreateSolidBrush(RGB(255, 0, 0));
    if (!g_red) return false;
  }
  *font = g_font;
  *red = g_red;
  return true;
}

// Region coordinates are in a 640 x 480 space; the window size goes through single precision, the
// scaling through extended precision, truncated toward zero.
int32_t Scale(int32_t value, int32_t window_size, long double space) {
  return int32_t(static_cast<long double>(value) * static_cast<long double>(static_cast<float>(window_size)) / space);
}

// A three-pixel border growing inwards.
void FrameRegion(HDC dc, const MdRegion& region, int32_t window_width, int32_t window_height, HBRUSH brush) {
  RECT r{Scale(region.left, window_width, 640.0L), Scale(region.top, window_height, 480.0L),
         Scale(region.right, window_width, 640.0L), Scale(region.bottom, window_height, 480.0L)};
  for (int i = 0; i < 3; ++i) {
    FrameRect(dc, &r, brush);
    r = RECT{r.left + 1, r.top + 1, r.right - 1, r.bottom - 1};
  }
}

bool Configured(const MdRegion& r) { return r.left != 0 || r.top != 0 || r.right != 0 || r.bottom != 0; }

}  // namespace

HFONT OverlayFont() {
  HFONT font = nullptr;
  HBRUSH red = nullptr;
  return Objects(&font, &red) ? font : nullptr;
}

int32_t DrawOverlay(KVNET_HANDLE handle, void* device_context, void* user_data) {
  return DrawOverlayAt(handle, device_context, user_data, GetTickCount());
}

int32_t DrawOverlayAt(KVNET_HANDLE, void* device_context, void* user_data, uint32_t now_ms) {
  HFONT font = nullptr;
  HBRUSH red = nullptr;
  if (!Objects(&font, &red)) return 1;
  auto* c = static_cast<ClientRecord*>(user_data);
  auto* dc = static_cast<HDC>(device_context);
  if (!dc || !c || c->host.video_window == 0 || !c->handle_value) return 1;

  const int32_t ww = c->window_width, wh = c->window_height;
  const uint32_t mode = c->md_display_mode;
  if (mode & 1u) {
    auto* white = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    for (const MdRegion& r : c->md_regions)
      if (Configured(r)) FrameRegion(dc, r, ww, wh, white);
  }
  if (mode & 2u) {
    for (uint32_t i = 0; i < 16; ++i) {
      const MdRegion& r = c->md_regions[i];
      const uint32_t bit = 1u << i;
      if (!Configured(r) || !(c->alarm_region_bits & bit)) continue;
      // Ticks wrap: the distance is the signed 32-bit difference.
      if (std::abs(int64_t(int32_t(now_ms - c->md_region_ticks[i]))) < kMotionShownMs)
        FrameRegion(dc, r, ww, wh, red);
      else
        c->alarm_region_bits.fetch_and(~bit);  // the receiver may set other bits meanwhile
    }
  }

  const int previous_mode = SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, RGB(255, 0, 0));
  HGDIOBJ previous_font = SelectObject(dc, font);
  if (c->recorder && c->recorder->IsRecording()) TextOutA(dc, ww - 22, 0, "Rec", 3);
  if (previous_font) SelectObject(dc, previous_font);
  SetBkMode(dc, previous_mode);
  return 0;
}
