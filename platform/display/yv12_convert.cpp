/*
 * Turns planar 4:2:0 pictures into packed RGB with XviD. Convert copies the three planes into one
 * contiguous buffer and passes it to ConvertPacked, which makes sure XviD is initialised and then
 * runs the conversion.
 */
#include "platform/display/yv12_convert.h"

#include <xvid.h>

#include <cstring>
#include <mutex>

void InitXvidConverters() {
  static std::once_flag once;
  // A thread that arrives during the first call waits until it has finished, so none converts with
  // half-built tables.
  std::call_once(once, [] {
    xvid_gbl_init_t init{};
    init.version = XVID_VERSION;
    xvid_global(nullptr, XVID_GBL_INIT, &init, nullptr);
  });
}

bool XvidConverter::ConvertPacked(const uint8_t* packed, int32_t width, int32_t height, uint8_t* dst,
                                  int32_t dst_pitch, XvidRgbLayout layout, bool vflip) {
  if (!packed || !dst || width < 2 || height < 2) return false;
  InitXvidConverters();
  int csp = 0;
  int32_t bytes_per_pixel = 0;
  switch (layout) {
    case XvidRgbLayout::kBgra32:
      csp = XVID_CSP_BGRA, bytes_per_pixel = 4;
      break;
    case XvidRgbLayout::kBgr24:
      csp = XVID_CSP_BGR, bytes_per_pixel = 3;
      break;
    case XvidRgbLayout::kRgb565:
      csp = XVID_CSP_RGB565, bytes_per_pixel = 2;
      break;
    case XvidRgbLayout::kRgb555:
      csp = XVID_CSP_RGB555, bytes_per_pixel = 2;
      break;
  }
  if (dst_pitch < width * bytes_per_pixel) return false;
  xvid_gbl_convert_t c{};
  c.version = XVID_VERSION;
  c.input.csp = XVID_CSP_YV12;
  // Only the start and luma stride are given; XviD finds the chroma planes from these, so the
  // buffer must be laid out without gaps.
  c.input.plane[0] = const_cast<uint8_t*>(packed);
  c.input.stride[0] = width;
  c.output.csp = csp | (vflip ? XVID_CSP_VFLIP : 0);
  c.output.plane[0] = dst;
  c.output.stride[0] = dst_pitch;
  c.width = width;
  c.height = height;
  return xvid_global(nullptr, XVID_GBL_CONVERT, &c, nullptr) == 0;
}

bool XvidConverter::Convert(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t luma_stride,
                            int32_t chroma_stride, int32_t width, int32_t height, uint8_t* dst, int32_t dst_pitch,
                            XvidRgbLayout layout, bool vflip) {
  if (!y || !u || !v || width < 2 || height < 2) return false;
  const size_t w = size_t(width), h = size_t(height), cw = w / 2, ch = h / 2;
  if (luma_stride < width || size_t(chroma_stride) < cw) return false;
  // A 6 x 4 picture takes 24 + 2 * 3 * 2 = 36 bytes. The buffer is reused between calls, so one
  // converter must not serve two threads at once.
  packed_.resize(w * h + 2 * cw * ch);
  uint8_t* out = packed_.data();
  for (size_t row = 0; row < h; ++row, out += w) memcpy(out, y + row * size_t(luma_stride), w);
  // V goes before U, the plane order of YV12; swapping them would exchange blue and red tints.
  for (const uint8_t* plane : {v, u})
    for (size_t row = 0; row < ch; ++row, out += cw) memcpy(out, plane + row * size_t(chroma_stride), cw);
  return ConvertPacked(packed_.data(), width, height, dst, dst_pitch, layout, vflip);
}
