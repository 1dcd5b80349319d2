// Fuzz target: one JPEG image per input. A decoded picture is read whole, so that a picture record
// that overstates its planes shows up as an out-of-bounds read.
#include <cstddef>
#include <cstdint>

#include "vendor/mjpeg/hi_mjpeg_dec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // No size given: the buffers grow to what the largest picture so far needs and no further, so an
  // overrun past them is seen.
  static HI_MJPEG_DEC_HANDLE handle = [] {
    HI_MJPEG_DEC_ATTR attr{};
    return HiMJPEGDecCreate(&attr);
  }();
  if (!handle || size == 0 || size > (1u << 22)) return 0;
  HI_MJPEG_PICTURE pic{};
  if (HiMJPEGDecFrame(handle, data, static_cast<uint32_t>(size), 0, 0, &pic, 0) != HI_MJPEG_DEC_OK) return 0;
  if (pic.width == 0 || pic.height == 0 || pic.luma_stride < pic.width ||
      pic.chroma_stride < (pic.width + 1) / 2)
    __builtin_trap();
  volatile unsigned sum = 0;
  for (uint32_t r = 0; r < pic.height; ++r)
    for (uint32_t c = 0; c < pic.width; ++c) sum = sum + pic.y[size_t(r) * pic.luma_stride + c];
  for (uint32_t r = 0; r < (pic.height + 1) / 2; ++r)
    for (uint32_t c = 0; c < (pic.width + 1) / 2; ++c)
      sum = sum + pic.u[size_t(r) * pic.chroma_stride + c] + pic.v[size_t(r) * pic.chroma_stride + c];
  return 0;
}
