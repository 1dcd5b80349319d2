// What a test reads back from a player's window on Xvfb: its pixels as luma, compared with the
// camera simulator's own test picture, its title and its size.
// Include after gtest: Xlib's macros clash with its names.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tools/camsim/picture.h"

namespace tovex::testing {

struct Luma {
  int width = 0, height = 0;
  std::vector<float> v;
  float at(int x, int y) const { return v[size_t(y) * size_t(width) + size_t(x)]; }
};

inline Luma Grab(Display* d, Window w) {
  XWindowAttributes a{};
  XGetWindowAttributes(d, w, &a);
  Luma l;
  XImage* img = XGetImage(d, w, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
  if (img == nullptr) return l;
  l.width = a.width;
  l.height = a.height;
  l.v.resize(size_t(a.width) * size_t(a.height));
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x) {
      const unsigned long p = XGetPixel(img, x, y);
      l.v[size_t(y) * size_t(a.width) + size_t(x)] =
          float(0.299 * double((p >> 16) & 0xFF) + 0.587 * double((p >> 8) & 0xFF) + 0.114 * double(p & 0xFF));
    }
  XDestroyImage(img);
  return l;
}

inline double Spread(const Luma& l) {
  double sum = 0, sum2 = 0;
  for (float v : l.v) {
    sum += v;
    sum2 += double(v) * v;
  }
  const double n = double(l.v.size()), mean = sum / n;
  return std::sqrt(std::max(0.0, sum2 / n - mean * mean));
}

inline double MeanDifference(const Luma& a, const Luma& b) {
  if (a.v.size() != b.v.size() || a.v.empty()) return 0;
  double sum = 0;
  for (size_t i = 0; i < a.v.size(); ++i) sum += std::fabs(double(a.v[i]) - double(b.v[i]));
  return sum / double(a.v.size());
}

// The camera's picture: the simulator's test picture of a frame, its size and its noise band.
struct CameraPicture {
  int width = 320, height = 240;
  int noise_percent = 0;
};

// The best correlation between the screenshot (scaled to the picture, flipped if asked) and the
// simulator's test picture of any frame index up to max_index, over the rows above its noise band
// (noise does not survive the encoder): near 1 when the window shows the camera's picture.
// first_row (of the camera's picture) leaves out the rows above it, e.g. those under a text strip.
inline double BestMatch(const Luma& shot, uint64_t max_index, bool flipped, const CameraPicture& camera = {},
                        int first_row = 0) {
  camsim::Picture pic;
  pic.Allocate(camera.width, camera.height, false);
  const int rows = camera.height - camera.noise_percent * camera.height / 100;
  double best = -1;
  for (uint64_t index = 0; index <= max_index; ++index) {
    camsim::DrawTestPicture(pic, index, camera.noise_percent);
    double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    int n = 0;
    for (int y = first_row; y < rows; y += 2)
      for (int x = 0; x < camera.width; x += 2) {
        const int sy = y * shot.height / camera.height;
        const double a = shot.at(x * shot.width / camera.width, flipped ? shot.height - 1 - sy : sy);
        const double b = pic.y[size_t(y) * size_t(camera.width) + size_t(x)];
        sa += a;
        sb += b;
        saa += a * a;
        sbb += b * b;
        sab += a * b;
        ++n;
      }
    const double cov = sab / n - (sa / n) * (sb / n);
    const double var = (saa / n - (sa / n) * (sa / n)) * (sbb / n - (sb / n) * (sb / n));
    if (var > 0) best = std::max(best, cov / std::sqrt(var));
  }
  return best;
}

inline std::string Title(Display* d, Window w) {
  char* name = nullptr;
  std::string title;
  if (XFetchName(d, w, &name) && name != nullptr) {
    title = name;
    XFree(name);
  }
  return title;
}

inline bool WaitFor(const std::function<bool()>& condition, int timeout_ms = 8000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

inline void Size(Display* d, Window w, int* width, int* height) {
  XWindowAttributes a{};
  XGetWindowAttributes(d, w, &a);
  *width = a.width;
  *height = a.height;
}

}  // namespace tovex::testing
