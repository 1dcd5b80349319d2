#include "tools/tovexplay/player_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <cstring>

namespace tovexplay {

namespace {

Atom Intern(Display* d, const char* name) { return XInternAtom(d, name, False); }

// The atoms of a root window property of type ATOM (or XA_WINDOW for one window), empty when unset.
std::vector<unsigned long> RootProperty(Display* d, const char* name, Atom type) {
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> values;
  if (XGetWindowProperty(d, DefaultRootWindow(d), Intern(d, name), 0, 1024, False, type, &actual, &format, &count,
                         &after, &data) == Success &&
      data != nullptr) {
    if (format == 32) {
      const auto* longs = reinterpret_cast<const unsigned long*>(data);
      values.assign(longs, longs + count);
    }
    XFree(data);
  }
  return values;
}

}  // namespace

void PlayerWindow::DisplayClose::operator()(_XDisplay* display) const { XCloseDisplay(display); }

std::unique_ptr<PlayerWindow> PlayerWindow::Open(int width, int height, const std::string& title,
                                                 std::string* error) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    const char* name = std::getenv("DISPLAY");
    *error = std::string("cannot open display \"") + (name ? name : "") + "\" (use --headless to play without one)";
    return nullptr;
  }
  std::unique_ptr<PlayerWindow> w(new PlayerWindow());
  w->display_.reset(d);
  const int screen = DefaultScreen(d);
  XSetWindowAttributes attributes{};
  attributes.background_pixel = BlackPixel(d, screen);
  attributes.event_mask = KeyPressMask | ExposureMask | StructureNotifyMask | FocusChangeMask;
  w->window_ = XCreateWindow(d, RootWindow(d, screen), 0, 0, unsigned(width), unsigned(height), 0, CopyFromParent,
                             InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &attributes);
  w->width_ = width;
  w->height_ = height;

  XClassHint class_hint{};
  char name[] = "tovexplay";
  class_hint.res_name = name;
  class_hint.res_class = name;
  XSetClassHint(d, w->window_, &class_hint);
  XWMHints wm_hints{};
  wm_hints.flags = InputHint | StateHint;
  wm_hints.input = True;
  wm_hints.initial_state = NormalState;
  XSetWMHints(d, w->window_, &wm_hints);
  w->wm_delete_ = Intern(d, "WM_DELETE_WINDOW");
  Atom protocols[] = {w->wm_delete_};
  XSetWMProtocols(d, w->window_, protocols, 1);
  w->SetTitle(title);
  XMapWindow(d, w->window_);
  // The SDK draws only into a window that is visible: wait for the map to take effect.
  XEvent e;
  do {
    XWindowEvent(d, w->window_, StructureNotifyMask, &e);
  } while (e.type != MapNotify);
  return w;
}

PlayerWindow::~PlayerWindow() {
  if (display_ == nullptr) return;
  XDestroyWindow(display_.get(), window_);
}

KVNET_HWND PlayerWindow::id() const { return KVNET_HWND(window_); }

int PlayerWindow::fd() const { return ConnectionNumber(display_.get()); }

PlayerWindow::Input PlayerWindow::Pump() {
  Input input;
  while (XPending(display_.get()) > 0) {
    XEvent e;
    XNextEvent(display_.get(), &e);
    switch (e.type) {
      case KeyPress: {
        // XLookupString applies Shift and the keypad's state: "+" arrives as plus, not equal.
        KeySym sym = NoSymbol;
        char text[8];
        XLookupString(&e.xkey, text, sizeof text, &sym, nullptr);
        if (sym != NoSymbol) input.keys.push_back(sym);
        break;
      }
      case Expose:
        if (e.xexpose.count == 0) input.exposed = true;
        break;
      case ConfigureNotify:
        if (e.xconfigure.width != width_ || e.xconfigure.height != height_) {
          if (!full_screen_) user_sized_ = true;
          width_ = e.xconfigure.width;
          height_ = e.xconfigure.height;
        }
        break;
      case FocusIn:
        // Focus moving inside the window, or following the pointer, is no activation.
        if (e.xfocus.detail != NotifyInferior && e.xfocus.detail != NotifyPointer) input.focused = true;
        break;
      case ClientMessage:
        if (e.xclient.format == 32 && static_cast<Atom>(e.xclient.data.l[0]) == wm_delete_) input.close = true;
        break;
      default:
        break;
    }
  }
  XFlush(display_.get());
  return input;
}

void PlayerWindow::SetTitle(const std::string& title) {
  if (title == title_) return;
  title_ = title;
  XStoreName(display_.get(), window_, title.c_str());
  XChangeProperty(display_.get(), window_, Intern(display_.get(), "_NET_WM_NAME"),
                  Intern(display_.get(), "UTF8_STRING"), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()), int(title.size()));
  XFlush(display_.get());
}

void PlayerWindow::FitTo(int width, int height) {
  if (user_sized_ || full_screen_ || (width == width_ && height == height_)) return;
  width_ = width;
  height_ = height;
  XResizeWindow(display_.get(), window_, unsigned(width), unsigned(height));
  XFlush(display_.get());
}

bool PlayerWindow::WindowManagerDoesFullScreen() const {
  if (RootProperty(display_.get(), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).empty()) return false;
  const Atom wanted = Intern(display_.get(), "_NET_WM_STATE_FULLSCREEN");
  for (unsigned long atom : RootProperty(display_.get(), "_NET_SUPPORTED", XA_ATOM)) {
    if (atom == wanted) return true;
  }
  return false;
}

void PlayerWindow::ToggleFullScreen() {
  full_screen_ = !full_screen_;
  if (WindowManagerDoesFullScreen()) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window_;
    e.xclient.message_type = Intern(display_.get(), "_NET_WM_STATE");
    e.xclient.format = 32;
    e.xclient.data.l[0] = full_screen_ ? 1 : 0;  // _NET_WM_STATE_ADD / _REMOVE
    e.xclient.data.l[1] = long(Intern(display_.get(), "_NET_WM_STATE_FULLSCREEN"));
    e.xclient.data.l[3] = 1;  // a normal application
    XSendEvent(display_.get(), DefaultRootWindow(display_.get()), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(display_.get());
    return;
  }
  // No window manager to ask: cover the screen ourselves and put the window back afterwards.
  if (full_screen_) {
    Window root = 0, child = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    XGetGeometry(display_.get(), window_, &root, &x, &y, &width, &height, &border, &depth);
    XTranslateCoordinates(display_.get(), window_, root, 0, 0, &saved_x_, &saved_y_, &child);
    saved_width_ = int(width);
    saved_height_ = int(height);
    const int screen = DefaultScreen(display_.get());
    width_ = DisplayWidth(display_.get(), screen);
    height_ = DisplayHeight(display_.get(), screen);
    XMoveResizeWindow(display_.get(), window_, 0, 0, unsigned(width_), unsigned(height_));
    XRaiseWindow(display_.get(), window_);
  } else {
    width_ = saved_width_;
    height_ = saved_height_;
    XMoveResizeWindow(display_.get(), window_, saved_x_, saved_y_, unsigned(saved_width_), unsigned(saved_height_));
  }
  XFlush(display_.get());
}

}  // namespace tovexplay
