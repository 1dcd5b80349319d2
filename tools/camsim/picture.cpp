/*
 * Draws one numbered frame of the test picture into planar buffers, which Allocate must have sized
 * first. Later layers paint over earlier ones: bars and noise form the background, then come the
 * box, the black plate and the digits, so the number stays readable when the box passes behind it.
 * Motion and noise are computed from the frame index, with no state kept here between frames.
 */
#include "tools/camsim/picture.h"

#include <algorithm>
#include <cstring>

namespace camsim {

namespace {

struct Yuv {
  uint8_t y, u, v;
};

// 75 % colour bars (BT.601): white, yellow, cyan, green, magenta, red, blue, black.
constexpr Yuv kBars[8] = {{180, 128, 128}, {162, 44, 142}, {131, 156, 44}, {112, 72, 58},
                          {84, 184, 198},  {65, 100, 212}, {35, 212, 114}, {16, 128, 128}};

// Segments a..g of the digits 0..9, bit 0 = a (top), clockwise, bit 6 = g (middle).
constexpr uint8_t kSegments[10] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F};

// The far edges are computed before the near ones are clamped, so a rectangle that starts outside
// the picture loses just its hidden part. Chroma is rounded outwards to cover each touched luma
// pixel: x0 = 3 and x1 = 7 fill chroma columns 1 to 3.
void FillRect(Picture& p, int x0, int y0, int w, int h, Yuv c) {
  int x1 = std::min(p.width, x0 + w);
  int y1 = std::min(p.height, y0 + h);
  x0 = std::max(0, x0);
  y0 = std::max(0, y0);
  if (x0 >= x1 || y0 >= y1) return;
  for (int y = y0; y < y1; ++y) std::memset(&p.y[static_cast<size_t>(y) * p.width + x0], c.y, x1 - x0);
  const int cw = p.chroma_width();
  const int cy0 = p.chroma_full_height ? y0 : y0 / 2;
  const int cy1 = p.chroma_full_height ? y1 : (y1 + 1) / 2;
  for (int y = cy0; y < cy1; ++y) {
    std::memset(&p.u[static_cast<size_t>(y) * cw + x0 / 2], c.u, (x1 + 1) / 2 - x0 / 2);
    std::memset(&p.v[static_cast<size_t>(y) * cw + x0 / 2], c.v, (x1 + 1) / 2 - x0 / 2);
  }
}

// The digit must be 0 to 9, as it indexes kSegments unchecked. With digit_h = 90 the strokes are
// 11 thick in a cell 45 wide.
void DrawDigit(Picture& p, int x, int y, int digit_h, int digit) {
  const int t = std::max(2, digit_h / 8);  // segment thickness
  const int w = digit_h / 2;
  const int half = digit_h / 2;
  const Yuv on{235, 128, 128};
  const uint8_t s = kSegments[digit];
  if (s & 0x01) FillRect(p, x, y, w, t, on);                      // a
  if (s & 0x02) FillRect(p, x + w - t, y, t, half, on);           // b
  if (s & 0x04) FillRect(p, x + w - t, y + half, t, half, on);    // c
  if (s & 0x08) FillRect(p, x, y + digit_h - t, w, t, on);        // d
  if (s & 0x10) FillRect(p, x, y + half, t, half, on);            // e
  if (s & 0x20) FillRect(p, x, y, t, half, on);                   // f
  if (s & 0x40) FillRect(p, x, y + half - t / 2, w, t, on);       // g
}

// The state must not be zero, or each result would be zero too; the caller sets the lowest bit of
// its seed for this.
uint32_t XorShift(uint32_t& state) {
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

}  // namespace

// Luma 16 with chroma 128 is video-range black, so a new picture starts black.
void Picture::Allocate(int w, int h, bool full_height_chroma) {
  width = w;
  height = h;
  chroma_full_height = full_height_chroma;
  y.assign(static_cast<size_t>(w) * h, 16);
  u.assign(static_cast<size_t>(chroma_width()) * chroma_height(), 128);
  v.assign(static_cast<size_t>(chroma_width()) * chroma_height(), 128);
}

// The width must not be zero, because it is used as a divisor below.
void DrawTestPicture(Picture& p, uint64_t index, int noise_percent) {
  const int w = p.width;
  const int h = p.height;
  // 10 % of 720 rows gives 72 noise rows and leaves 648 for the bars.
  const int noise_rows = std::clamp(noise_percent, 0, 100) * h / 100;
  const int bar_rows = h - noise_rows;

  // Scrolling bars: one row of luma and one of chroma is built, then copied down.
  const int shift = static_cast<int>((index * 4) % static_cast<uint64_t>(w));
  std::vector<uint8_t> row_y(w), row_u(p.chroma_width()), row_v(p.chroma_width());
  for (int x = 0; x < w; ++x) {
    // With w = 640 and shift = 20, x = 100 gives 120 * 8 / 640 = 1, the yellow bar.
    const Yuv& c = kBars[((x + shift) % w) * 8 / w];
    row_y[x] = c.y;
    if ((x & 1) == 0) {
      row_u[x / 2] = c.u;
      row_v[x / 2] = c.v;
    }
  }
  for (int y = 0; y < bar_rows; ++y) std::memcpy(&p.y[static_cast<size_t>(y) * w], row_y.data(), w);
  const int cw = p.chroma_width();
  // In 4:2:0 an odd bar_rows rounds down, which leaves the shared chroma row to the neutral fill
  // below.
  const int chroma_bar_rows = p.chroma_full_height ? bar_rows : bar_rows / 2;
  for (int y = 0; y < chroma_bar_rows; ++y) {
    std::memcpy(&p.u[static_cast<size_t>(y) * cw], row_u.data(), cw);
    std::memcpy(&p.v[static_cast<size_t>(y) * cw], row_v.data(), cw);
  }

  // Noise band at the bottom: different every frame.
  uint32_t state = static_cast<uint32_t>(index * 2654435761u) | 1u;
  for (int y = bar_rows; y < h; ++y) {
    uint8_t* line = &p.y[static_cast<size_t>(y) * w];
    // The bound keeps the four-byte copy inside the row.
    for (int x = 0; x + 3 < w; x += 4) {
      uint32_t r = XorShift(state);
      std::memcpy(line + x, &r, 4);
    }
  }
  for (int y = chroma_bar_rows; y < p.chroma_height(); ++y) {
    std::memset(&p.u[static_cast<size_t>(y) * cw], 128, cw);
    std::memset(&p.v[static_cast<size_t>(y) * cw], 128, cw);
  }

  // A box bouncing inside the bar area.
  const int box = std::max(8, std::min(w, h) / 8);
  // At least 1, so the modulo below has a non-zero divisor even when the box fills the area.
  const int range_x = std::max(1, w - box);
  const int range_y = std::max(1, bar_rows - box);
  // The position runs up to the range and back. For 640x360 the box is 45 and range_x 595; index
  // 100 gives 600, which folds to 1190 - 600 = 590.
  const int64_t px = static_cast<int64_t>(index * 6) % (2 * range_x);
  const int64_t py = static_cast<int64_t>(index * 4) % (2 * range_y);
  FillRect(p, static_cast<int>(px < range_x ? px : 2 * range_x - px),
           static_cast<int>(py < range_y ? py : 2 * range_y - py), box, box, Yuv{235, 128, 128});

  // The frame index, on a black plate at the top left.
  char digits[24];
  int n = 0;
  uint64_t value = index;
  // The loop body runs once even for index 0, so a digit is shown. Digits come out lowest first,
  // hence the reversed index when drawing.
  do {
    digits[n++] = static_cast<char>(value % 10);
    value /= 10;
  } while (value != 0 && n < 20);
  const int digit_h = std::max(16, h / 8);
  const int pitch = digit_h / 2 + digit_h / 6;
  FillRect(p, 0, 0, n * pitch + digit_h / 4, digit_h + digit_h / 4, Yuv{16, 128, 128});
  for (int i = 0; i < n; ++i) DrawDigit(p, digit_h / 8 + i * pitch, digit_h / 8, digit_h, digits[n - 1 - i]);
}

}  // namespace camsim
