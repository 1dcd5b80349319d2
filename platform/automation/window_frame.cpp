/*
 * Implements message-driven windows on X11 with a GLib main loop. An event source on the X
 * connection reads events, Translate turns them into WM_ messages, and Deliver passes them to the
 * CWnd registered for the handle. Invalidated windows are collected and painted from one idle
 * callback, between BeginPaint, which fetches the window's pixels into memory, and EndPaint, which
 * puts them back. The handle map, capture, modal stack and loop lists are globals without locks,
 * so all of this belongs on one thread. Modal loops nest, and the top of the modal stack decides
 * which window receives input.
 */
#include "platform/automation/window_frame.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

namespace {

Display* UiDisplay() { return reinterpret_cast<Display*>(SharedXDisplay()); }

// The map is allocated once and never freed, so a CWnd with static lifetime can still remove
// itself while the program exits.
std::map<HWND, CWnd*>& Windows() {
  static auto* windows = new std::map<HWND, CWnd*>();
  return *windows;
}

CWnd* g_capture = nullptr;        // not owned
std::vector<HWND> g_modal_stack;  // 0: a ModalScope, no window gets input
guint g_paint_source = 0;
std::vector<GMainLoop*> g_loops;  // not owned: RunMessageLoop's loops, innermost last
int g_quit_code = 0;

struct LoopUnref {
  void operator()(GMainLoop* loop) const { g_main_loop_unref(loop); }
};

// Lives in the stack frame of RunModalLoop; the global list only points to it while that call is
// active.
struct ModalLoop {
  CWnd* window;  // not owned
  std::unique_ptr<GMainLoop, LoopUnref> loop;
  int result;
  bool ended;
};
std::vector<ModalLoop*> g_modal_loops;

// The atom is fetched from the server once and then reused, which relies on the program using a
// single display.
Atom MessageAtom(Display* d) {
  static Atom atom = XInternAtom(d, kWindowMessageAtom, False);
  return atom;
}
Atom ProtocolsAtom(Display* d) {
  static Atom atom = XInternAtom(d, "WM_PROTOCOLS", False);
  return atom;
}
Atom DeleteWindowAtom(Display* d) {
  static Atom atom = XInternAtom(d, "WM_DELETE_WINDOW", False);
  return atom;
}

// These are the messages a modal window withholds from the others. Painting, sizing and WM_CLOSE
// are not among them and still get through.
bool IsInput(UINT message) {
  return message == WM_MOUSEMOVE || message == WM_LBUTTONDOWN || message == WM_LBUTTONUP ||
         message == WM_LBUTTONDBLCLK || message == WM_KEYDOWN;
}

// While the modal stack is not empty, input reaches only the window on top, compared by exact
// handle. A 0 on top equals no registered handle and so blocks input everywhere.
void Deliver(HWND window, UINT message, WPARAM w, LPARAM l) {
  CWnd* target = FromHandle(window);
  if (!target) return;
  if (IsInput(message) && !g_modal_stack.empty() && g_modal_stack.back() != window) return;
  target->WindowProc(message, w, l);
}

gboolean PaintInvalidWindows(gpointer);

// A pending callback is reused, so many invalidations lead to one paint pass. Its idle priority
// lets waiting X events go first.
void SchedulePaint() {
  if (g_paint_source == 0) g_paint_source = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, PaintInvalidWindows, nullptr, nullptr);
}

// The X event source of the thread's main context.
struct XSource {
  // Must stay the first member: GLib allocates and passes a GSource*, which is cast to XSource*.
  GSource source;
  GPollFD fd;
};

gboolean XPrepare(GSource*, gint* timeout) {
  *timeout = -1;
  Display* d = UiDisplay();
  // Xlib may already have read events into its own queue, where polling the socket would not show
  // them. XPending looks there and also flushes pending requests before the loop sleeps.
  return d && XPending(d) > 0;
}

gboolean XCheck(GSource* s) {
  auto* x = reinterpret_cast<XSource*>(s);
  Display* d = UiDisplay();
  return d && ((x->fd.revents & G_IO_IN) || XPending(d) > 0);
}

}  // namespace

// Friend access to a window's private state for the event translation below.
struct WindowFrameAccess {
  static void Exposed(CWnd* w) { w->InvalidateRect(false); }
  // true when this press completes a double click.
  static bool Press(CWnd* w, unsigned long time, int x, int y) {
    const bool dbl = w->has_press_ && time - w->last_press_time_ <= GetDoubleClickTime() &&
                     std::abs(x - w->last_press_x_) <= 2 && std::abs(y - w->last_press_y_) <= 2;
    // A completed double click clears the mark, so a third press starts a new pair. With a limit
    // of 500 ms, presses at 1000, 1200 and 1350 on one spot give down, double click, down.
    w->has_press_ = !dbl;
    w->last_press_time_ = time, w->last_press_x_ = x, w->last_press_y_ = y;
    return dbl;
  }
  // Once hwnd_ is 0, the window operations of the object do nothing, and the object may create a
  // window again.
  static void Forget(CWnd* w) {
    Windows().erase(w->hwnd_);
    if (g_capture == w) g_capture = nullptr;
    w->hwnd_ = 0;
  }
  static bool Invalid(CWnd* w) { return w->invalid_; }
};

namespace {

void Translate(Display* d, XEvent& ev) {
  const HWND window = HWND(ev.xany.window);
  CWnd* target = FromHandle(window);
  if (!target) return;
  switch (ev.type) {
    case ClientMessage:
      // A message sent through the server carries its number and both parameters in the first
      // three 32-bit items. It goes through Deliver, so posted input is subject to the modal
      // filter too.
      if (ev.xclient.message_type == MessageAtom(d) && ev.xclient.format == 32) {
        Deliver(window, UINT(ev.xclient.data.l[0]), WPARAM(ev.xclient.data.l[1]), LPARAM(ev.xclient.data.l[2]));
      } else if (ev.xclient.message_type == ProtocolsAtom(d) && Atom(ev.xclient.data.l[0]) == DeleteWindowAtom(d)) {
        Deliver(window, WM_CLOSE, 0, 0);
      }
      break;
    case Expose:
      // The server announces how many Expose events are still to follow. Waiting for 0 is enough
      // because the whole window is repainted anyway.
      if (ev.xexpose.count == 0) WindowFrameAccess::Exposed(target);
      break;
    case ButtonPress:
      if (ev.xbutton.button == Button1) {
        const bool dbl = WindowFrameAccess::Press(target, ev.xbutton.time, ev.xbutton.x, ev.xbutton.y);
        Deliver(window, dbl ? WM_LBUTTONDBLCLK : WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(ev.xbutton.x, ev.xbutton.y));
      }
      break;
    case ButtonRelease:
      if (ev.xbutton.button == Button1) Deliver(window, WM_LBUTTONUP, 0, MAKELPARAM(ev.xbutton.x, ev.xbutton.y));
      break;
    case MotionNotify: {
      XEvent next;
      while (XCheckTypedWindowEvent(d, ev.xany.window, MotionNotify, &next)) ev = next;  // the latest only
      Deliver(window, WM_MOUSEMOVE, (ev.xmotion.state & Button1Mask) ? MK_LBUTTON : 0,
              MAKELPARAM(ev.xmotion.x, ev.xmotion.y));
      break;
    }
    case KeyPress: {
      // Index 0 is the key without modifiers. Only Escape and the two Enter keys produce a
      // message.
      const KeySym sym = XLookupKeysym(&ev.xkey, 0);
      if (sym == XK_Escape) Deliver(window, WM_KEYDOWN, VK_ESCAPE, 0);
      if (sym == XK_Return || sym == XK_KP_Enter) Deliver(window, WM_KEYDOWN, VK_RETURN, 0);
      break;
    }
    case ConfigureNotify:
      // X also sends this event when a window merely moves, so a handler may see WM_SIZE with an
      // unchanged size.
      Deliver(window, WM_SIZE, 0, MAKELPARAM(ev.xconfigure.width, ev.xconfigure.height));
      break;
    case DestroyNotify:
      // The event can also report a child's destruction to its parent; only the window's own end
      // counts. After DestroyWindow the handle is no longer in the map, so WM_DESTROY is not sent
      // a second time.
      if (ev.xdestroywindow.window == ev.xany.window) {
        // Destroyed from outside (for instance with its parent): the object outlives its window.
        target->WindowProc(WM_DESTROY, 0, 0);
        WindowFrameAccess::Forget(target);
      }
      break;
    default:
      break;
  }
}

// Empties the queue in one go. A handler that starts a nested loop re-enters this function, which
// is why XPending is asked again before each event.
gboolean XDispatch(GSource*, GSourceFunc, gpointer) {
  Display* d = UiDisplay();
  while (d && XPending(d) > 0) {
    XEvent ev;
    XNextEvent(d, &ev);
    // Window procedures run under GLib's C frames: an exception must not unwind through them.
    try {
      Translate(d, ev);
    } catch (...) {
    }
  }
  return G_SOURCE_CONTINUE;
}

GSourceFuncs g_x_source_funcs = {XPrepare, XCheck, XDispatch, nullptr, nullptr, nullptr};

void EnsureEventSource() {
  static bool attached = false;
  Display* d = UiDisplay();
  // The flag is set only once there is a display, so a call made too early does no harm and a
  // later one attaches the source.
  if (attached || !d) return;
  attached = true;
  GSource* s = g_source_new(&g_x_source_funcs, sizeof(XSource));
  auto* x = reinterpret_cast<XSource*>(s);
  x->fd.fd = ConnectionNumber(d);
  x->fd.events = G_IO_IN | G_IO_HUP | G_IO_ERR;
  g_source_add_poll(s, &x->fd);
  // Handlers run modal loops (full screen, dialogs) from inside a message: the source must recurse.
  g_source_set_can_recurse(s, TRUE);
  g_source_attach(s, nullptr);
  // The main context holds its own reference after attaching, so the local one can go.
  g_source_unref(s);
}

gboolean PaintInvalidWindows(gpointer) {
  // Cleared before painting, so that an invalidation made by a paint handler schedules a new pass.
  g_paint_source = 0;
  // Handles are copied first because a paint handler may create or destroy windows and so change
  // the map. Each one is looked up again before use, which skips windows that have gone meanwhile.
  std::vector<HWND> invalid;
  for (const auto& [hwnd, w] : Windows())
    if (WindowFrameAccess::Invalid(w)) invalid.push_back(hwnd);
  for (HWND hwnd : invalid) {
    try {
      if (CWnd* w = FromHandle(hwnd)) w->UpdateWindow();
    } catch (...) {
    }
  }
  return G_SOURCE_REMOVE;
}

// Translate depends on this selection: StructureNotifyMask, for example, brings the
// ConfigureNotify and DestroyNotify events. An event type missing here is not reported to the
// window.
constexpr long kEventMask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                            StructureNotifyMask | KeyPressMask;

}  // namespace

CWnd::CWnd() = default;

// By now the derived part is gone, so WM_DESTROY reaches CWnd::WindowProc only. A derived class
// that handles WM_DESTROY has to call DestroyWindow in its own destructor.
CWnd::~CWnd() { DestroyWindow(); }

bool CWnd::Register(HWND window) {
  if (!window) return false;
  hwnd_ = window;
  Windows()[window] = this;
  EnsureEventSource();
  return true;
}

bool CWnd::CreateChild(HWND parent, const RECT& rect) {
  Display* d = UiDisplay();
  if (!d || hwnd_ || !parent) return false;
  XSetWindowAttributes a{};
  a.event_mask = kEventMask;
  a.background_pixmap = None;  // the window is painted only by its owner: no flash of a background
  // X refuses a window of zero width or height, so an empty or inverted rectangle becomes 1 pixel.
  const int w = std::max(1, int(rect.right - rect.left)), h = std::max(1, int(rect.bottom - rect.top));
  const uint64_t errors = SharedXDisplayErrorCount();
  const Window win = XCreateWindow(d, Window(parent), rect.left, rect.top, unsigned(w), unsigned(h), 0,
                                   CopyFromParent, InputOutput, CopyFromParent, CWEventMask | CWBackPixmap, &a);
  XMapWindow(d, win);
  // X errors arrive asynchronously; the round trip makes sure that a failed creation has been
  // counted before the comparison below.
  XSync(d, False);
  if (SharedXDisplayErrorCount() != errors) {  // the parent does not exist
    XDestroyWindow(d, win);
    XSync(d, False);
    return false;
  }
  // Events caused by mapping wait in the queue until the loop runs, so registering this late loses
  // none of them.
  return Register(HWND(win));
}

bool CWnd::CreateFrame(const char* title, const RECT& rect) {
  Display* d = UiDisplay();
  if (!d || hwnd_) return false;
  XSetWindowAttributes a{};
  a.event_mask = kEventMask;
  a.background_pixel = BlackPixel(d, DefaultScreen(d));
  const int w = std::max(1, int(rect.right - rect.left)), h = std::max(1, int(rect.bottom - rect.top));
  const Window win = XCreateWindow(d, DefaultRootWindow(d), rect.left, rect.top, unsigned(w), unsigned(h), 0,
                                   CopyFromParent, InputOutput, CopyFromParent, CWEventMask | CWBackPixel, &a);
  if (title) {
    XStoreName(d, win, title);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    XChangeProperty(d, win, XInternAtom(d, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title), int(std::strlen(title)));
  }
  // With this protocol the window manager asks with a client message, which Translate turns into
  // WM_CLOSE, and does not cut the connection.
  Atom protocols[] = {DeleteWindowAtom(d)};
  XSetWMProtocols(d, win, protocols, 1);
  XMapWindow(d, win);
  XSync(d, False);
  return Register(HWND(win));
}

bool CWnd::CreatePopup(const RECT& rect) {
  Display* d = UiDisplay();
  if (!d || hwnd_) return false;
  XSetWindowAttributes a{};
  a.event_mask = kEventMask;
  a.background_pixmap = None;
  a.override_redirect = True;  // no decoration, placed exactly where asked, above managed windows
  const int w = std::max(1, int(rect.right - rect.left)), h = std::max(1, int(rect.bottom - rect.top));
  const Window win =
      XCreateWindow(d, DefaultRootWindow(d), rect.left, rect.top, unsigned(w), unsigned(h), 0, CopyFromParent,
                    InputOutput, CopyFromParent, CWEventMask | CWBackPixmap | CWOverrideRedirect, &a);
  XMapRaised(d, win);
  XSync(d, False);
  // Window managers ignore override-redirect windows, so the popup must take the keyboard focus
  // itself. This has to follow the mapping, as X rejects focus on a window that is not viewable.
  XSetInputFocus(d, win, RevertToParent, CurrentTime);
  XFlush(d);
  return Register(HWND(win));
}

// WM_DESTROY comes first, while the handle still works. The object is then removed from the map
// before the X window is destroyed, so the resulting DestroyNotify finds no target. Forget zeroes
// hwnd_, hence the local copy.
void CWnd::DestroyWindow() {
  if (!hwnd_) return;
  const HWND window = hwnd_;
  WindowProc(WM_DESTROY, 0, 0);
  WindowFrameAccess::Forget(this);
  if (Display* d = UiDisplay()) {
    XDestroyWindow(d, Window(window));
    XSync(d, False);
  }
}

bool CWnd::GetClientRect(RECT* rect) const { return hwnd_ && ::GetClientRect(hwnd_, rect); }

bool CWnd::MoveWindow(const RECT& rect) {
  Display* d = UiDisplay();
  if (!d || !hwnd_) return false;
  XMoveResizeWindow(d, Window(hwnd_), rect.left, rect.top, unsigned(std::max(1, int(rect.right - rect.left))),
                    unsigned(std::max(1, int(rect.bottom - rect.top))));
  XSync(d, False);
  // The repaint is requested here, while WM_SIZE follows later, when the loop reads the
  // ConfigureNotify event.
  InvalidateRect(true);
  return true;
}

void CWnd::ShowWindow(bool show) {
  Display* d = UiDisplay();
  if (!d || !hwnd_) return;
  show ? XMapWindow(d, Window(hwnd_)) : XUnmapWindow(d, Window(hwnd_));
  XSync(d, False);
}

void CWnd::InvalidateRect(bool erase) {
  if (!hwnd_) return;
  invalid_ = true;
  // An erase request is kept until the next BeginPaint, even if later calls pass false.
  erase_ = erase_ || erase;
  SchedulePaint();
}

// Paints at once without waiting for the idle pass, and does nothing when the window is valid. A
// WM_PAINT handler must call BeginPaint, or the window stays invalid.
void CWnd::UpdateWindow() {
  if (hwnd_ && invalid_) WindowProc(WM_PAINT, 0, 0);
}

void CWnd::SetCapture() {
  Display* d = UiDisplay();
  if (!d || !hwnd_) return;
  g_capture = this;
  // With owner_events False, pointer events are reported relative to this window wherever the
  // pointer is, so coordinates may be negative or beyond its size.
  XGrabPointer(d, Window(hwnd_), False, ButtonPressMask | ButtonReleaseMask | PointerMotionMask, GrabModeAsync,
               GrabModeAsync, None, None, CurrentTime);
  XFlush(d);
}

void ReleaseCapture() {
  if (!g_capture) return;
  g_capture = nullptr;
  if (Display* d = UiDisplay()) {
    XUngrabPointer(d, CurrentTime);
    XFlush(d);
  }
}

CWnd* GetCapture() { return g_capture; }

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) { return Default(message, wParam, lParam); }

LRESULT CWnd::Default(UINT message, WPARAM, LPARAM) {
  switch (message) {
    case WM_PAINT: {
      // Even with nothing to draw, the pair is needed: BeginPaint clears the invalid mark.
      PAINTSTRUCT ps;
      BeginPaint(&ps);
      EndPaint(&ps);
      return 0;
    }
    case WM_CLOSE:
      DestroyWindow();
      return 0;
    default:
      return 0;
  }
}

// Returns null if there is no display, no usable size or no suitable pixel format; a handler must
// test for that and still call EndPaint, which copes with the zeroed fields.
HDC CWnd::BeginPaint(PAINTSTRUCT* ps) {
  std::memset(ps, 0, sizeof *ps);
  ps->fErase = erase_;
  // Reset before any drawing, so an invalidation during the paint is not lost.
  invalid_ = erase_ = false;
  Display* d = UiDisplay();
  RECT rc{};
  if (!d || !GetClientRect(&rc) || rc.right <= 0 || rc.bottom <= 0) return nullptr;
  ps->rcPaint = rc;
  // The image starts with the window's present pixels, so a handler may redraw just a part of it.
  XImage* image = XGetImage(d, Window(hwnd_), 0, 0, unsigned(rc.right), unsigned(rc.bottom), AllPlanes, ZPixmap);
  if (!image) {
    // Not viewable: draw into blank memory of the window's depth (what is drawn is not seen).
    XWindowAttributes a{};
    XGetWindowAttributes(d, Window(hwnd_), &a);
    const int bpp = a.depth == 16 ? 16 : 32;
    // Rows are padded to 4 bytes: 5 pixels at 16 bits take 10 bytes, and (10 + 3) & ~3 gives 12.
    const int stride = ((rc.right * bpp / 8) + 3) & ~3;
    // On success the image takes over this memory and XDestroyImage releases it with free, so it
    // must come from the C allocator.
    char* data = static_cast<char*>(std::calloc(size_t(stride) * size_t(rc.bottom), 1));
    image = XCreateImage(d, a.visual, unsigned(a.depth), ZPixmap, 0, data, unsigned(rc.right), unsigned(rc.bottom),
                         32, stride);
    if (!image) {
      std::free(data);
      return nullptr;
    }
  }
  const DcPixelFormat format = image->bits_per_pixel == 16 ? DcPixelFormat::kRgb565 : DcPixelFormat::kXrgb32;
  if (image->bits_per_pixel != 16 && image->bits_per_pixel != 32) {
    XDestroyImage(image);
    return nullptr;
  }
  ps->image = image;
  ps->hdc = CreateBitmapDC(reinterpret_cast<uint8_t*>(image->data), rc.right, rc.bottom, image->bytes_per_line, format);
  return ps->hdc;
}

void CWnd::EndPaint(PAINTSTRUCT* ps) {
  auto* image = static_cast<XImage*>(ps->image);
  // The DC draws directly into the image's memory and therefore goes before the image does.
  if (ps->hdc) DeleteDC(ps->hdc);
  Display* d = UiDisplay();
  // A handler may have destroyed the window while painting; the pixels are then dropped, but the
  // image is still freed below.
  if (image && d && hwnd_) {
    GC gc = XCreateGC(d, Window(hwnd_), 0, nullptr);
    XPutImage(d, Window(hwnd_), gc, image, 0, 0, 0, 0, unsigned(image->width), unsigned(image->height));
    XFreeGC(d, gc);
    XFlush(d);
  }
  if (image) XDestroyImage(image);
  ps->hdc = nullptr;
  ps->image = nullptr;
}

CWnd* FromHandle(HWND window) {
  auto it = Windows().find(window);
  return it == Windows().end() ? nullptr : it->second;
}

// Calls the window procedure directly and returns its result. Unlike Deliver it ignores the modal
// stack, so input sent this way reaches a blocked window.
LRESULT SendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  CWnd* w = FromHandle(window);
  return w ? w->WindowProc(message, wParam, lParam) : 0;
}

int GetSystemMetrics(int index) {
  Display* d = UiDisplay();
  if (!d) return 0;
  if (index == SM_CXSCREEN) return DisplayWidth(d, DefaultScreen(d));
  if (index == SM_CYSCREEN) return DisplayHeight(d, DefaultScreen(d));
  return 0;
}

// Blocks until EndModalLoop is called for the window and returns the result given there. A null
// window pushes 0, which shuts out input to all windows. Loops must end in reverse order of their
// start, because the stack is simply popped.
int RunModalLoop(CWnd* window) {
  ModalLoop m{window, std::unique_ptr<GMainLoop, LoopUnref>(g_main_loop_new(nullptr, FALSE)), -1, false};
  g_modal_loops.push_back(&m);
  g_modal_stack.push_back(window ? window->GetSafeHwnd() : 0);
  if (!m.ended) g_main_loop_run(m.loop.get());
  g_modal_stack.pop_back();
  std::erase(g_modal_loops, &m);
  return m.result;
}

// Loops that have already ended are skipped, so a second call cannot overwrite the result of a
// loop that is still unwinding. An outer loop told to end returns only after the loops nested in
// it have returned.
void EndModalLoop(CWnd* window, int result) {
  for (ModalLoop* m : g_modal_loops) {
    if (m->window != window || m->ended) continue;
    m->result = result;
    m->ended = true;
    g_main_loop_quit(m->loop.get());
    return;
  }
}

// Blocks input for the lifetime of the object. Scopes and modal loops share one stack, so they
// must be strictly nested.
ModalScope::ModalScope() { g_modal_stack.push_back(0); }
ModalScope::~ModalScope() { g_modal_stack.pop_back(); }

// Returns true once done() holds, and at the deadline the result of a last check. Without `done`
// it runs for the whole time and returns true. A timeout of 0 processes no events.
bool PumpMessages(uint32_t timeout_ms, const std::function<bool()>& done) {
  EnsureEventSource();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (done && done()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return done ? done() : true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    // A short timer bounds the blocking iteration, so that done() and the deadline are seen in time.
    bool fired = false;
    // `left` is rounded down, so 1 is added to avoid a zero delay: 0 gives 1 ms, 200 gives the cap
    // of 5 ms.
    const guint timer = g_timeout_add_full(G_PRIORITY_DEFAULT, guint(std::min<long long>(left + 1, 5)),
                                           [](gpointer p) -> gboolean {
                                             *static_cast<bool*>(p) = true;
                                             return G_SOURCE_REMOVE;
                                           },
                                           &fired, nullptr);
    g_main_context_iteration(nullptr, TRUE);
    // The timer writes to the local `fired`, so it must not survive this pass. One that has fired
    // has already removed itself.
    if (!fired) g_source_remove(timer);
  }
}

// The return value is the code that PostQuitMessage stored before it stopped the loop.
int RunMessageLoop() {
  EnsureEventSource();
  const std::unique_ptr<GMainLoop, LoopUnref> loop(g_main_loop_new(nullptr, FALSE));
  g_loops.push_back(loop.get());
  g_main_loop_run(loop.get());
  std::erase(g_loops, loop.get());
  return g_quit_code;
}

void PostQuitMessage(int code) {
  g_quit_code = code;
  if (!g_loops.empty()) g_main_loop_quit(g_loops.front());
}
