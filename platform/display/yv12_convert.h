// Planar 4:2:0 to packed RGB through XviD's colour-space converters (ITU-R BT.601, limited range; the
// vector forms XviD's initialisation chose for this processor).
//
// XviD reads its input as one packed buffer: the Y plane with a stride equal to the width, then the V
// plane, then the U plane, each with a stride of width / 2. The converter packs the caller's planes
// into a buffer of its own first (one copy), then converts into the destination. The destination
// receives width & ~1 columns and height & ~1 rows (XviD converts two by two).
#pragma once

#include <cstdint>
#include <vector>

enum class XvidRgbLayout {
  kBgra32,  // B, G, R, A bytes (A is 0)
  kBgr24,   // B, G, R bytes
  kRgb565,  // 16-bit little-endian, red on top
  kRgb555,  // 16-bit little-endian, red on top, the top bit 0
};

// XviD's global initialisation (its converters and tables), once per process; safe from any thread.
void InitXvidConverters();

class XvidConverter {
 public:
  // false for null planes, a size below 2 x 2, strides smaller than the rows or a converter failure.
  // vflip: the picture is turned upside down (source rows taken from the bottom up).
  bool Convert(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t luma_stride, int32_t chroma_stride,
               int32_t width, int32_t height, uint8_t* dst, int32_t dst_pitch, XvidRgbLayout layout, bool vflip);

  // The conversion alone, from a buffer already in XviD's packed layout.
  static bool ConvertPacked(const uint8_t* packed, int32_t width, int32_t height, uint8_t* dst, int32_t dst_pitch,
                            XvidRgbLayout layout, bool vflip);

 private:
  std::vector<uint8_t> packed_;
};
