// Test pictures for the display layer and the renderer: a planar 4:2:0 source, its independent
// reference rendering (BT.601 limited range in floating point, bilinear stretch), pixel decoding of the
// RGB layouts, PSNR, and real X11 windows that are read back with XGetImage.
#pragma once

#include <gtest/gtest.h>
// After gtest: Xlib defines macros (None, Status, Bool) that clash with its names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/display/display_testing.h"

namespace display_test {

// The display clock of a test: time moves only by what the display layer sleeps, or by the test.
class FakeDisplayClock : public DisplayClock {
 public:
  uint64_t now = 1000000;
  uint64_t slept = 0;
  uint64_t NowMicros() override { return now; }
  void SleepMicros(uint64_t us) override {
    now += us;
    slept += us;
  }
};

// 8-bit RGB, three bytes a pixel.
struct RgbImage {
  RgbImage() = default;
  RgbImage(int32_t w, int32_t h) : width(w), height(h), rgb(size_t(w) * size_t(h) * 3) {}
  int32_t width = 0, height = 0;
  std::vector<uint8_t> rgb;
  const uint8_t* At(int32_t x, int32_t y) const { return &rgb[(size_t(y) * size_t(width) + size_t(x)) * 3]; }
};

// A planar 4:2:0 picture with strides wider than its rows (as decoders deliver them).
struct YuvPicture {
  int32_t width = 0, height = 0;
  int32_t luma_stride = 0, chroma_stride = 0;
  std::vector<uint8_t> y, u, v;

  // Smooth content (so that any decent scaler agrees with the reference) that is not symmetric
  // vertically or horizontally (so that a flip shows): brightness grows downwards, hue turns across.
  // `phase` shifts the pattern so that consecutive pictures differ.
  static YuvPicture Make(int32_t width, int32_t height, double phase = 0) {
    YuvPicture p;
    p.width = width;
    p.height = height;
    p.luma_stride = width + 24;
    p.chroma_stride = width / 2 + 16;
    p.y.assign(size_t(p.luma_stride) * size_t(height), 0);
    p.u.assign(size_t(p.chroma_stride) * size_t(height / 2 + 1), 0);
    p.v.assign(p.u.size(), 0);
    for (int32_t r = 0; r < height; ++r)
      for (int32_t c = 0; c < width; ++c) {
        const double fy = double(r) / height, fx = double(c) / width;
        p.y[size_t(r) * size_t(p.luma_stride) + size_t(c)] =
            uint8_t(std::lround(40 + 150 * fy + 30 * std::sin(6.28318 * (fx + phase))));
      }
    for (int32_t r = 0; r < height / 2; ++r)
      for (int32_t c = 0; c < width / 2; ++c) {
        const double fy = double(r) / (height / 2), fx = double(c) / (width / 2);
        p.u[size_t(r) * size_t(p.chroma_stride) + size_t(c)] = uint8_t(std::lround(128 + 60 * std::cos(3.14159 * (fx + phase))));
        p.v[size_t(r) * size_t(p.chroma_stride) + size_t(c)] = uint8_t(std::lround(128 + 60 * (fy - 0.5) * 2 * std::sin(3.14159 * (fx + 0.3))));
      }
    return p;
  }

  // A picture of one colour.
  static YuvPicture Flat(int32_t width, int32_t height, uint8_t y, uint8_t u, uint8_t v) {
    YuvPicture p;
    p.width = width;
    p.height = height;
    p.luma_stride = width;
    p.chroma_stride = width / 2;
    p.y.assign(size_t(width) * size_t(height), y);
    p.u.assign(size_t(width / 2) * size_t(height / 2 + 1), u);
    p.v.assign(p.u.size(), v);
    return p;
  }

  double Sample(const std::vector<uint8_t>& plane, int32_t stride, int32_t w, int32_t h, double x, double yy) const {
    x = std::clamp(x, 0.0, double(w - 1));
    yy = std::clamp(yy, 0.0, double(h - 1));
    const auto x0 = int32_t(x), y0 = int32_t(yy);
    const int32_t x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
    const double ax = x - x0, ay = yy - y0;
    const auto at = [&](int32_t cx, int32_t cy) { return double(plane[size_t(cy) * size_t(stride) + size_t(cx)]); };
    return (at(x0, y0) * (1 - ax) + at(x1, y0) * ax) * (1 - ay) + (at(x0, y1) * (1 - ax) + at(x1, y1) * ax) * ay;
  }

  // The picture as it should look stretched to out_w x out_h (turned upside down when vflip).
  RgbImage Reference(int32_t out_w, int32_t out_h, bool vflip = false, bool hmirror = false) const {
    RgbImage img(out_w, out_h);
    for (int32_t r = 0; r < out_h; ++r)
      for (int32_t c = 0; c < out_w; ++c) {
        double sx = (c + 0.5) * width / out_w - 0.5;
        if (hmirror) sx = width - 1 - sx;
        double sy = (r + 0.5) * height / out_h - 0.5;
        if (vflip) sy = height - 1 - sy;
        const double yv = Sample(y, luma_stride, width, height, sx, sy);
        const double cx = (sx + 0.5) / 2 - 0.5, cy = (sy + 0.5) / 2 - 0.5;
        const double uv = Sample(u, chroma_stride, width / 2, height / 2, cx, cy) - 128;
        const double vv = Sample(v, chroma_stride, width / 2, height / 2, cx, cy) - 128;
        const double l = 1.164 * (yv - 16);
        const double rgb[3] = {l + 1.596 * vv, l - 0.813 * vv - 0.391 * uv, l + 2.018 * uv};
        for (int k = 0; k < 3; ++k)
          img.rgb[(size_t(r) * size_t(out_w) + size_t(c)) * 3 + size_t(k)] = uint8_t(std::clamp(std::lround(rgb[k]), 0L, 255L));
      }
    return img;
  }
};

inline double Psnr(const RgbImage& a, const RgbImage& b) {
  if (a.width != b.width || a.height != b.height || a.rgb.empty()) return 0;
  double se = 0;
  for (size_t i = 0; i < a.rgb.size(); ++i) {
    const double d = double(a.rgb[i]) - double(b.rgb[i]);
    se += d * d;
  }
  const double mse = se / double(a.rgb.size());
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Decodes a packed pixel value with the given masks into 8-bit channels (bit replication, as the
// display layer widens 5- and 6-bit channels).
inline void Expand(uint32_t pixel, uint32_t r_mask, uint32_t g_mask, uint32_t b_mask, uint8_t out[3]) {
  const uint32_t masks[3] = {r_mask, g_mask, b_mask};
  for (int k = 0; k < 3; ++k) {
    const uint32_t m = masks[k];
    const int bits = __builtin_popcount(m);
    uint32_t x = ((pixel & m) >> __builtin_ctz(m)) << (8 - bits);  // then the top bits repeated below
    x |= x >> bits;
    out[k] = uint8_t(x);
  }
}

// Reads packed little-endian pixels of bytes_per_pixel bytes into RGB.
inline RgbImage DecodePacked(const uint8_t* data, int32_t pitch, int32_t w, int32_t h, int bytes_per_pixel,
                             uint32_t r_mask, uint32_t g_mask, uint32_t b_mask) {
  RgbImage img(w, h);
  for (int32_t r = 0; r < h; ++r)
    for (int32_t c = 0; c < w; ++c) {
      const uint8_t* p = data + size_t(r) * size_t(pitch) + size_t(c) * size_t(bytes_per_pixel);
      uint32_t v = 0;
      for (int k = 0; k < bytes_per_pixel; ++k) v |= uint32_t(p[k]) << (8 * k);
      Expand(v, r_mask, g_mask, b_mask, &img.rgb[(size_t(r) * size_t(w) + size_t(c)) * 3]);
    }
  return img;
}

inline RgbImage Crop(const RgbImage& src, int32_t x, int32_t y, int32_t w, int32_t h) {
  RgbImage out(w, h);
  for (int32_t r = 0; r < h; ++r) memcpy(&out.rgb[size_t(r) * size_t(w) * 3], src.At(x, y + r), size_t(w) * 3);
  return out;
}

// A real X11 window of the test's own connection, at a fixed place on the screen (Xvfb has no window
// manager, so the window stays where it is put), read back with XGetImage.
class XWindow {
 public:
  XWindow(int32_t x, int32_t y, int32_t w, int32_t h) {
    display_ = XOpenDisplay(nullptr);
    if (!display_) return;
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixmap = 0;  // None: the server never paints over what was presented
    window_ = XCreateWindow(display_, DefaultRootWindow(display_), x, y, unsigned(w), unsigned(h), 0,
                            CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixmap, &a);
    XMapWindow(display_, window_);
    XSync(display_, False);
    WaitViewable();
  }
  ~XWindow() {
    if (!display_) return;
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }
  XWindow(const XWindow&) = delete;
  XWindow& operator=(const XWindow&) = delete;

  bool ok() const { return display_ != nullptr; }
  uint32_t id() const { return uint32_t(window_); }
  Display* display() const { return display_; }
  int depth() const { return DefaultDepth(display_, DefaultScreen(display_)); }

  void Resize(int32_t w, int32_t h) {
    XResizeWindow(display_, window_, unsigned(w), unsigned(h));
    XSync(display_, False);
  }
  void Unmap() {
    XUnmapWindow(display_, window_);
    XSync(display_, False);
  }
  // Paints the window one colour, so that a test sees what a presentation changed.
  void Fill(uint8_t r, uint8_t g, uint8_t b) {
    XWindowAttributes wa{};
    XGetWindowAttributes(display_, window_, &wa);
    const Visual* v = wa.visual;
    const auto scale = [](uint8_t c, unsigned long mask) {
      const int shift = __builtin_ctzl(mask), bits = __builtin_popcountl(mask);
      return (unsigned long)(c >> (8 - bits)) << shift;
    };
    XGCValues gv{};
    gv.foreground = scale(r, v->red_mask) | scale(g, v->green_mask) | scale(b, v->blue_mask);
    GC gc = XCreateGC(display_, window_, GCForeground, &gv);
    XFillRectangle(display_, window_, gc, 0, 0, unsigned(wa.width), unsigned(wa.height));
    XFreeGC(display_, gc);
    XSync(display_, False);
  }

  RgbImage Read() const {
    XWindowAttributes wa{};
    if (!XGetWindowAttributes(display_, window_, &wa)) return RgbImage();
    XImage* xi = XGetImage(display_, window_, 0, 0, unsigned(wa.width), unsigned(wa.height), AllPlanes, ZPixmap);
    if (!xi) return RgbImage();
    RgbImage img(wa.width, wa.height);
    for (int32_t r = 0; r < wa.height; ++r)
      for (int32_t c = 0; c < wa.width; ++c)
        Expand(uint32_t(XGetPixel(xi, c, r)), uint32_t(xi->red_mask), uint32_t(xi->green_mask),
               uint32_t(xi->blue_mask), &img.rgb[(size_t(r) * size_t(wa.width) + size_t(c)) * 3]);
    XDestroyImage(xi);
    return img;
  }

 private:
  void WaitViewable() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      XWindowAttributes wa{};
      if (XGetWindowAttributes(display_, window_, &wa) && wa.map_state == IsViewable) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  Display* display_ = nullptr;
  Window window_ = 0;
};

}  // namespace display_test
