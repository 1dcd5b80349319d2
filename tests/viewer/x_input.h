// Mouse input sent to a window as X events, and the pixels a window shows, on a display connection of
// the test's own.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <vector>

namespace tovex::testing {

struct Pixel {
  uint8_t r, g, b;
  bool operator==(const Pixel& o) const { return r == o.r && g == o.g && b == o.b; }
};

struct Screenshot {
  int width = 0, height = 0;
  std::vector<Pixel> pixels;
  // Pixels are stored row by row, so in a shot 10 pixels wide, (3, 2) is index 2 * 10 + 3 = 23.
  // There is no range check: x and y must lie inside width and height, and the shot must not be
  // empty.
  Pixel at(int x, int y) const { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
  bool empty() const { return pixels.empty(); }
};

class XInput {
 public:
  // The display is null when no X server can be reached; callers find out through display(), and
  // the other methods need it non-null.
  XInput() : display_(XOpenDisplay(nullptr)) {}
  ~XInput() {
    if (display_) XCloseDisplay(display_);
  }
  // The destructor closes the connection, so a copy would close it a second time.
  XInput(const XInput&) = delete;
  XInput& operator=(const XInput&) = delete;
  Display* display() const { return display_; }

  // Presses come 1 s apart unless a double click is asked for, so that no two make one by chance.
  void Press(unsigned long window, int x, int y, bool double_click_gap = false) {
    time_ += double_click_gap ? 100 : 1000;
    Button(window, ButtonPress, x, y, 0);
  }
  void Release(unsigned long window, int x, int y) {
    time_ += 10;
    // X reports the button state from just before the event: button 1 is still down at a release,
    // but not yet at a press.
    Button(window, ButtonRelease, x, y, Button1Mask);
  }
  void Move(unsigned long window, int x, int y, bool button_down) {
    time_ += 10;
    XEvent ev{};
    ev.xmotion.type = MotionNotify;
    ev.xmotion.window = window;
    ev.xmotion.root = DefaultRootWindow(display_);
    ev.xmotion.time = time_;
    ev.xmotion.x = x;
    ev.xmotion.y = y;
    ev.xmotion.state = button_down ? Button1Mask : 0;
    ev.xmotion.same_screen = True;
    // XSendEvent only queues the request; without the flush it could sit in this connection's
    // buffer while the test waits for the window to react.
    XSendEvent(display_, window, False, PointerMotionMask, &ev);
    XFlush(display_);
  }
  void Drag(unsigned long window, int x0, int y0, int x1, int y1) {
    Press(window, x0, y0);
    // The stop halfway gives the window two motions: a drag from (0, 0) to (100, 40) moves to (50,
    // 20), then to (100, 40).
    Move(window, (x0 + x1) / 2, (y0 + y1) / 2, true);
    Move(window, x1, y1, true);
    Release(window, x1, y1);
  }
  void DoubleClick(unsigned long window, int x, int y) {
    Press(window, x, y);
    Release(window, x, y);
    // The first release adds 10 ms and this press 100 ms, so the two presses are 110 ms apart.
    Press(window, x, y, true);
    Release(window, x, y);
  }

  // Gives an empty Screenshot when the attributes or the image can't be read. XGetImage needs the
  // window viewable and the area read to be on the screen.
  Screenshot Grab(unsigned long window) const {
    Screenshot s;
    XWindowAttributes a{};
    if (!XGetWindowAttributes(display_, window, &a)) return s;
    XImage* image = XGetImage(display_, window, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
    if (!image) return s;
    s.width = a.width;
    s.height = a.height;
    s.pixels.reserve(size_t(a.width) * size_t(a.height));
    auto channel = [](unsigned long pixel, unsigned long mask) {
      // A zero mask has no lowest set bit, so the loop below would never end.
      if (!mask) return uint8_t(0);
      int shift = 0;
      while (!(mask & 1)) mask >>= 1, ++shift;
      const unsigned long v = (pixel >> shift) & mask;
      // Scales a channel of any width to 0..255: with the 5-bit mask 0xf800, a value of 31 becomes
      // 255 and 16 becomes 131.
      return uint8_t(v * 255 / mask);
    };
    for (int y = 0; y < a.height; ++y)
      for (int x = 0; x < a.width; ++x) {
        const unsigned long p = XGetPixel(image, x, y);
        s.pixels.push_back({channel(p, image->red_mask), channel(p, image->green_mask), channel(p, image->blue_mask)});
      }
    XDestroyImage(image);
    return s;
  }

  // The mapped override-redirect window that covers the screen (the full-screen window), or 0.
  unsigned long FindFullScreenWindow() const {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    unsigned long found = 0;
    if (!XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &n)) return 0;
    // XQueryTree lists children from bottom to top, so when several windows match, the last one
    // kept is the topmost.
    for (unsigned int i = 0; i < n; ++i) {
      XWindowAttributes a{};
      if (XGetWindowAttributes(display_, children[i], &a) && a.override_redirect && a.map_state == IsViewable &&
          a.x == 0 && a.y == 0 && a.width == DisplayWidth(display_, DefaultScreen(display_)) &&
          a.height == DisplayHeight(display_, DefaultScreen(display_)))
        found = children[i];
    }
    if (children) XFree(children);
    return found;
  }

 private:
  void Button(unsigned long window, int type, int x, int y, unsigned int state) {
    XEvent ev{};
    ev.xbutton.type = type;
    ev.xbutton.window = window;
    ev.xbutton.root = DefaultRootWindow(display_);
    ev.xbutton.time = time_;
    ev.xbutton.x = x;
    ev.xbutton.y = y;
    ev.xbutton.button = Button1;
    ev.xbutton.state = state;
    ev.xbutton.same_screen = True;
    XSendEvent(display_, window, False, type == ButtonPress ? ButtonPressMask : ButtonReleaseMask, &ev);
    XFlush(display_);
  }

  Display* display_;
  // Milliseconds on a made-up clock that only moves forward, so gaps between clicks don't depend
  // on how fast the test runs.
  unsigned long time_ = 100000;
};

}  // namespace tovex::testing
