/*
 * Answers the same window calls for two kinds of window, told apart by the top four bits of the
 * id. An off-screen id is looked up in a process-wide map and answered from memory under that
 * window's own mutex; other ids go to the X server over one shared connection, with the display
 * locked around the calls. The map lock and a window lock are never held together. Posted
 * off-screen messages queue until GetWindowMessage takes them, and presented pixels stay in one
 * row-major buffer until read back or cleared.
 */
#include "platform/window/window.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/thread/mutex.h"

namespace {

constexpr HWND kOffscreenTag = 0xF0000000u;
constexpr HWND kOffscreenMask = 0xF0000000u;

struct OffscreenWindow {
  Mutex mutex;
  int32_t width GUARDED_BY(mutex) = 0;
  int32_t height GUARDED_BY(mutex) = 0;
  bool visible GUARDED_BY(mutex) = true;
  std::condition_variable cv;
  std::deque<MSG> messages GUARDED_BY(mutex);
  std::vector<uint32_t> pixels GUARDED_BY(mutex);  // width * height once something was presented
};

Mutex g_windows_mutex;
uint32_t g_next_window GUARDED_BY(g_windows_mutex) = 1;
// The map is allocated once and never freed, so threads still running at process exit find it
// intact.
std::map<HWND, std::shared_ptr<OffscreenWindow>>& Windows() REQUIRES(g_windows_mutex) {
  static auto* windows = new std::map<HWND, std::shared_ptr<OffscreenWindow>>();
  return *windows;
}

// Returns a shared reference, so a window destroyed by another thread stays valid until the caller
// lets go of it.
std::shared_ptr<OffscreenWindow> FindOffscreen(HWND w) {
  MutexLock g(g_windows_mutex);
  auto it = Windows().find(w);
  return it == Windows().end() ? nullptr : it->second;
}

std::atomic<uint64_t> g_x_errors{0};

// Errors about windows that went away must not end the host process.
int IgnoreXError(Display*, XErrorEvent*) {
  g_x_errors.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

}  // namespace

_XDisplay* SharedXDisplay() {
  // Runs once, on the first call; a failed open is remembered as null and not tried again.
  // XInitThreads has to come before the open, or XLockDisplay would lock nothing.
  static Display* display = [] {
    XInitThreads();
    Display* d = XOpenDisplay(nullptr);
    if (d) XSetErrorHandler(IgnoreXError);
    return d;
  }();
  return display;
}

uint64_t SharedXDisplayErrorCount() { return g_x_errors.load(std::memory_order_relaxed); }

bool IsOffscreenWindow(HWND window) { return (window & kOffscreenMask) == kOffscreenTag; }

bool PostMessage(HWND window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  if (window == 0) return false;
  if (IsOffscreenWindow(window)) {
    auto w = FindOffscreen(window);
    if (!w) return false;
    MutexLock g(w->mutex);
    w->messages.push_back(MSG{message, wParam, lParam});
    w->cv.notify_one();
    return true;
  }
  Display* d = SharedXDisplay();
  if (!d) return false;
  XLockDisplay(d);
  static Atom type = XInternAtom(d, kWindowMessageAtom, False);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.display = d;
  ev.xclient.window = window;
  ev.xclient.message_type = type;
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = long(message);
  ev.xclient.data.l[1] = long(wParam);
  ev.xclient.data.l[2] = long(lParam);
  // A nonzero status only means the event was encoded for sending. If the window is gone, the
  // server's error arrives later and is counted by IgnoreXError, so true does not prove delivery.
  const Status ok = XSendEvent(d, window, False, NoEventMask, &ev);
  XFlush(d);
  XUnlockDisplay(d);
  return ok != 0;
}

bool GetClientRect(HWND window, RECT* rect) {
  if (!rect || window == 0) return false;
  if (IsOffscreenWindow(window)) {
    auto w = FindOffscreen(window);
    if (!w) return false;
    MutexLock g(w->mutex);
    *rect = RECT{0, 0, w->width, w->height};
    return true;
  }
  Display* d = SharedXDisplay();
  if (!d) return false;
  XLockDisplay(d);
  XWindowAttributes a{};
  const Status ok = XGetWindowAttributes(d, window, &a);
  XUnlockDisplay(d);
  if (!ok) return false;
  *rect = RECT{0, 0, a.width, a.height};
  return true;
}

bool GetWindowRect(HWND window, RECT* rect) {
  if (!rect || window == 0) return false;
  if (IsOffscreenWindow(window)) return GetClientRect(window, rect);
  Display* d = SharedXDisplay();
  if (!d) return false;
  XLockDisplay(d);
  XWindowAttributes a{};
  int x = 0, y = 0;
  Window child = 0;
  // The attributes must come first, since they supply the root window for the translation. A 640 x
  // 480 window at 100,50 gives {100, 50, 740, 530}.
  const bool ok = XGetWindowAttributes(d, window, &a) &&
                  XTranslateCoordinates(d, window, a.root, 0, 0, &x, &y, &child);
  XUnlockDisplay(d);
  if (!ok) return false;
  *rect = RECT{x, y, x + a.width, y + a.height};
  return true;
}

bool IsWindowVisible(HWND window) {
  if (window == 0) return false;
  if (IsOffscreenWindow(window)) {
    auto w = FindOffscreen(window);
    if (!w) return false;
    MutexLock g(w->mutex);
    return w->visible;
  }
  Display* d = SharedXDisplay();
  if (!d) return false;
  XLockDisplay(d);
  XWindowAttributes a{};
  const Status ok = XGetWindowAttributes(d, window, &a);
  XUnlockDisplay(d);
  // IsViewable also needs every ancestor to be mapped; a mapped window inside an unmapped parent
  // counts as not visible.
  return ok && a.map_state == IsViewable;
}

bool IsWindow(HWND window) {
  RECT r;
  return GetClientRect(window, &r);
}

HWND CreateOffscreenWindow(int32_t width, int32_t height) {
  auto w = std::make_shared<OffscreenWindow>();
  {
    MutexLock wl(w->mutex);
    w->width = width;
    w->height = height;
  }
  MutexLock g(g_windows_mutex);
  // The counter starts at 1 and fills the low 28 bits, so the first id is 0xF0000001.
  const HWND id = kOffscreenTag | (g_next_window++ & ~kOffscreenMask);
  Windows()[id] = std::move(w);
  return id;
}

void DestroyOffscreenWindow(HWND window) {
  MutexLock g(g_windows_mutex);
  Windows().erase(window);
}

void SetOffscreenWindowSize(HWND window, int32_t width, int32_t height) {
  if (auto w = FindOffscreen(window)) {
    MutexLock g(w->mutex);
    w->width = width;
    w->height = height;
    // Rows are laid out by the old width, so they cannot be kept; the next write or read fills the
    // new size with black.
    w->pixels.clear();
  }
}

void SetOffscreenWindowVisible(HWND window, bool visible) {
  if (auto w = FindOffscreen(window)) {
    MutexLock g(w->mutex);
    w->visible = visible;
  }
}

bool GetWindowMessage(HWND window, MSG* msg, uint32_t timeout_ms) {
  auto w = FindOffscreen(window);
  if (!w) return false;
  MutexLock lk(w->mutex);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The queue is checked again after each wake-up, because another reader may have taken the
  // message. With a timeout of 0 an empty queue returns false at once.
  while (w->messages.empty())
    if (!lk.WaitUntil(w->cv, deadline) && w->messages.empty()) return false;
  *msg = w->messages.front();
  w->messages.pop_front();
  return true;
}

bool WriteOffscreenWindowPixels(HWND window, const RECT& area, const uint32_t* pixels, int32_t stride_pixels) {
  auto w = FindOffscreen(window);
  if (!w || !pixels) return false;
  MutexLock g(w->mutex);
  const int32_t left = std::max(area.left, 0), top = std::max(area.top, 0);
  const int32_t right = std::min(area.right, w->width), bottom = std::min(area.bottom, w->height);
  if (stride_pixels < area.right - area.left) return false;
  if (right <= left || bottom <= top) return true;
  w->pixels.resize(size_t(w->width) * size_t(w->height));
  for (int32_t y = top; y < bottom; ++y) {
    // Skips the source rows and columns clipped off at the top and left. For an area starting at
    // -2,-1, window pixel 0,0 comes from row 1, column 2 of the source.
    const uint32_t* src = pixels + size_t(y - area.top) * size_t(stride_pixels) + size_t(left - area.left);
    std::copy(src, src + (right - left), w->pixels.begin() + ptrdiff_t(size_t(y) * size_t(w->width) + size_t(left)));
  }
  return true;
}

bool ReadOffscreenWindowPixels(HWND window, std::vector<uint32_t>* pixels, int32_t* width, int32_t* height) {
  auto w = FindOffscreen(window);
  if (!w || !pixels) return false;
  MutexLock g(w->mutex);
  *pixels = w->pixels;
  pixels->resize(size_t(w->width) * size_t(w->height));  // black where nothing was presented
  if (width) *width = w->width;
  if (height) *height = w->height;
  return true;
}
