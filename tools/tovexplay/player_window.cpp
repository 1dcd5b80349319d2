#include "tools/tovexplay/player_window.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace tovexplay {

namespace {

Atom Intern(Display* d, const char* name) { return XInternAtom(d, name, False); }

// Recordings handed to a running media player: NUL-terminated UTF-8 paths appended by HandOver,
// taken (and deleted) by the player's Pump.
constexpr const char* kOpenRequestProperty = "_TOVEXPLAY_OPEN_RECORDING";

std::string WindowTitle(Display* d, Window w) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(d, w, Intern(d, "_NET_WM_NAME"), 0, 1024, False, Intern(d, "UTF8_STRING"), &type, &format,
                         &count, &after, &data) == Success &&
      data != nullptr) {
    title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
    return title;
  }
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name != nullptr) {
    title = name;
    XFree(name);
  }
  return title;
}

// The mapped window titled title among the children of parent, or their children (a window
// manager's frame holds the player's window).
Window FindTitled(Display* d, Window parent, const std::string& title, int depth) {
  Window root = 0, up = 0, found = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, parent, &root, &up, &children, &n)) return 0;
  for (unsigned int i = n; i-- > 0 && found == 0;) {  // topmost first
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
    if (WindowTitle(d, children[i]) == title)
      found = children[i];
    else if (depth > 0)
      found = FindTitled(d, children[i], title, depth - 1);
  }
  if (children) XFree(children);
  return found;
}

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
  // A key held down sends repeated presses and one release when let go (a PTZ move lasts as long).
  XkbSetDetectableAutoRepeat(d, True, nullptr);
  const int screen = DefaultScreen(d);
  XSetWindowAttributes attributes{};
  attributes.background_pixel = BlackPixel(d, screen);
  attributes.event_mask =
      KeyPressMask | KeyReleaseMask | ButtonPressMask | ExposureMask | StructureNotifyMask | FocusChangeMask | PropertyChangeMask;
  w->window_ = XCreateWindow(d, RootWindow(d, screen), 0, 0, unsigned(width), unsigned(height), 0, CopyFromParent,
                             InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &attributes);
  w->width_ = width;
  w->height_ = height;
  w->laid_width_ = width;
  w->laid_height_ = height;
  // The SDK draws into a child that fills the window, or in full screen keeps the picture's aspect
  // with black bars around it. Its key and button events go up to the window; its exposures are the
  // ones that uncover the picture (a dialog over the window), after which the SDK draws it again.
  XSetWindowAttributes picture_attributes{};
  picture_attributes.background_pixel = BlackPixel(d, screen);
  picture_attributes.event_mask = ExposureMask;
  w->picture_ = XCreateWindow(d, w->window_, 0, 0, unsigned(width), unsigned(height), 0, CopyFromParent, InputOutput,
                              CopyFromParent, CWBackPixel | CWEventMask, &picture_attributes);
  XMapWindow(d, w->picture_);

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
  w->open_request_ = Intern(d, kOpenRequestProperty);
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

KVNET_HWND PlayerWindow::picture() const { return KVNET_HWND(picture_); }

void PlayerWindow::Layout() {
  int x = 0, y = 0, w = width_, h = height_;
  if (full_screen_ && picture_width_ > 0 && picture_height_ > 0 && width_ > 0 && height_ > 0) {
    // The largest rectangle of the picture's aspect that fits, centred.
    if (int64_t(width_) * picture_height_ > int64_t(height_) * picture_width_) {
      w = int(int64_t(height_) * picture_width_ / picture_height_);
    } else {
      h = int(int64_t(width_) * picture_height_ / picture_width_);
    }
    x = (width_ - w) / 2;
    y = (height_ - h) / 2;
  }
  laid_width_ = std::max(1, w);
  laid_height_ = std::max(1, h);
  XMoveResizeWindow(display_.get(), picture_, x, y, unsigned(laid_width_), unsigned(laid_height_));
}

void PlayerWindow::SetPictureSize(int width, int height) {
  picture_width_ = width;
  picture_height_ = height;
  Layout();
  XFlush(display_.get());
}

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
      case KeyRelease: {
        KeySym sym = NoSymbol;
        char text[8];
        XLookupString(&e.xkey, text, sizeof text, &sym, nullptr);
        if (sym != NoSymbol) input.released.emplace_back(input.keys.size(), sym);
        break;
      }
      case FocusOut:
        if (e.xfocus.detail != NotifyInferior && e.xfocus.detail != NotifyPointer) input.unfocused = true;
        break;
      case ButtonPress:
        // Two clicks of the first button within the usual double-click time toggle full screen.
        if (e.xbutton.button == Button1) {
          if (last_click_ != 0 && e.xbutton.time - last_click_ <= kDoubleClickMs) {
            input.double_clicked = true;
            last_click_ = 0;
          } else {
            last_click_ = e.xbutton.time == 0 ? 1 : e.xbutton.time;
            input.clicks.emplace_back(e.xbutton.x, e.xbutton.y);
          }
        }
        break;
      case Expose:
        if (e.xexpose.count == 0) input.exposed = true;
        break;
      case ConfigureNotify:
        if (e.xconfigure.window != window_) break;
        if (e.xconfigure.width != width_ || e.xconfigure.height != height_) {
          if (!full_screen_) user_sized_ = true;
          width_ = e.xconfigure.width;
          height_ = e.xconfigure.height;
          Layout();
        }
        break;
      case FocusIn:
        // Focus moving inside the window, or following the pointer, is no activation.
        if (e.xfocus.detail != NotifyInferior && e.xfocus.detail != NotifyPointer) input.focused = true;
        break;
      case ClientMessage:
        if (e.xclient.format == 32 && static_cast<Atom>(e.xclient.data.l[0]) == wm_delete_) input.close = true;
        break;
      case PropertyNotify:
        if (e.xproperty.atom == open_request_ && e.xproperty.state == PropertyNewValue) {
          Atom type = 0;
          int format = 0;
          unsigned long count = 0, after = 0;
          unsigned char* data = nullptr;
          // Read and deleted at once: a request appended meanwhile raises a new notification.
          if (XGetWindowProperty(display_.get(), window_, open_request_, 0, 1 << 20, True, AnyPropertyType, &type, &format,
                                 &count, &after, &data) == Success &&
              data != nullptr) {
            const std::string paths(reinterpret_cast<char*>(data), format == 8 ? count : 0);
            XFree(data);
            for (size_t at = 0; at < paths.size();) {
              const size_t end = std::min(paths.find('\0', at), paths.size());
              if (end > at) input.opened.push_back(paths.substr(at, end - at));
              at = end + 1;
            }
          }
        }
        break;
      default:
        break;
    }
  }
  XFlush(display_.get());
  return input;
}

unsigned long PlayerWindow::HandOver(const std::string& title, const std::string& path) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return 0;
  const Window w = FindTitled(d, DefaultRootWindow(d), title, 1);
  if (w != 0) {
    const std::string request = path + '\0';
    XChangeProperty(d, w, Intern(d, kOpenRequestProperty), Intern(d, "UTF8_STRING"), 8, PropModeAppend,
                    reinterpret_cast<const unsigned char*>(request.data()), int(request.size()));
    // Forward: through the window manager when there is one, else by raising it.
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = Intern(d, "_NET_ACTIVE_WINDOW");
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;  // from a pager-like tool: the user asked for it
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XRaiseWindow(d, w);
    XSync(d, False);
  }
  XCloseDisplay(d);
  return w;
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
  Layout();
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
    Layout();  // the aspect changes at once; the new size follows in a ConfigureNotify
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
    Layout();
  } else {
    width_ = saved_width_;
    height_ = saved_height_;
    XMoveResizeWindow(display_.get(), window_, saved_x_, saved_y_, unsigned(saved_width_), unsigned(saved_height_));
    Layout();
  }
  XFlush(display_.get());
}

}  // namespace tovexplay
