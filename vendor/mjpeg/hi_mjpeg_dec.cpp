// The MJPEG decoder library on libturbojpeg.
//
// A 4:2:0 image is decompressed straight into the output planes. Any other sampling is decompressed
// into native-size chroma planes first and then resampled to 4:2:0 by averaging (or picking) the
// chroma samples that cover each 2 x 2 luma area.
#include "vendor/mjpeg/hi_mjpeg_dec.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cstddef>
#include <new>
#include <vector>

struct HiMJPEGDecoder {
  tjhandle tj = nullptr;
  std::vector<uint8_t> y, u, v;              // the 4:2:0 picture handed out
  std::vector<uint8_t> native_u, native_v;   // chroma as the JPEG samples it, when not 4:2:0
  std::vector<int> col0, col1;               // source chroma columns of each output column
};

namespace {

constexpr uint32_t kAlign = 32;

uint32_t AlignUp(uint32_t n) { return (n + kAlign - 1) / kAlign * kAlign; }

// Sizes the output planes for a width x height picture; the luma stride is a multiple of kAlign so
// that the chroma stride, its half, holds (width + 1) / 2 samples. libturbojpeg writes the luma plane
// padded to whole chroma samples (a multiple of 4 across, of 2 down), so the luma plane has room for
// an extra row and its stride covers the padded width.
void SizePlanes(HiMJPEGDecoder& d, uint32_t width, uint32_t height, uint32_t& luma_stride,
                uint32_t& chroma_stride) {
  luma_stride = AlignUp(width);
  chroma_stride = luma_stride / 2;
  const size_t luma = size_t{luma_stride} * (height + 1);
  const size_t chroma = size_t{chroma_stride} * ((height + 1) / 2);
  if (d.y.size() < luma) d.y.resize(luma);
  if (d.u.size() < chroma) d.u.resize(chroma);
  if (d.v.size() < chroma) d.v.resize(chroma);
}

// Brings one chroma plane of a JPEG with horizontal factor hf and vertical factor vf (luma samples
// per chroma sample: 1, 2 or 4) to half width and half height. Each output sample is the rounded
// mean of the source samples covering its 2 x 2 luma area, edges repeated.
void ResampleChroma(const HiMJPEGDecoder& d, const uint8_t* src, int src_stride, int src_height, int vf,
                    uint8_t* dst, int dst_stride, int dst_width, int dst_height) {
  for (int row = 0; row < dst_height; ++row) {
    const int r0 = vf == 2 ? std::min(row, src_height - 1) : std::min(2 * row, src_height - 1);
    const int r1 = vf == 2 ? r0 : std::min(2 * row + 1, src_height - 1);
    const uint8_t* s0 = src + ptrdiff_t{r0} * src_stride;
    const uint8_t* s1 = src + ptrdiff_t{r1} * src_stride;
    uint8_t* out = dst + ptrdiff_t{row} * dst_stride;
    for (int col = 0; col < dst_width; ++col) {
      const int c0 = d.col0[col], c1 = d.col1[col];
      out[col] = static_cast<uint8_t>((s0[c0] + s0[c1] + s1[c0] + s1[c1] + 2) >> 2);
    }
  }
}

int32_t Decode(HiMJPEGDecoder& d, const uint8_t* data, uint32_t length, HI_MJPEG_PICTURE& picture) {
  int width = 0, height = 0, subsamp = -1, colorspace = -1;
  if (tjDecompressHeader3(d.tj, data, length, &width, &height, &subsamp, &colorspace) != 0)
    return HI_MJPEG_DEC_ERR_STREAM;
  if (width <= 0 || height <= 0) return HI_MJPEG_DEC_ERR_STREAM;
  if (width > HI_MJPEG_DEC_MAX_DIMENSION || height > HI_MJPEG_DEC_MAX_DIMENSION) return HI_MJPEG_DEC_ERR_TOO_LARGE;
  if (colorspace != TJCS_YCbCr && colorspace != TJCS_GRAY) return HI_MJPEG_DEC_ERR_UNSUPPORTED;
  if (subsamp < 0 || subsamp >= TJ_NUMSAMP) return HI_MJPEG_DEC_ERR_UNSUPPORTED;

  uint32_t luma_stride = 0, chroma_stride = 0;
  SizePlanes(d, static_cast<uint32_t>(width), static_cast<uint32_t>(height), luma_stride, chroma_stride);
  const int chroma_width = (width + 1) / 2, chroma_height = (height + 1) / 2;
  // Warnings (premature end of data, extraneous bytes, bad Huffman codes) are errors too: a damaged
  // image never reaches the screen half grey.
  constexpr int kFlags = TJFLAG_STOPONWARNING;

  if (subsamp == TJSAMP_420) {
    unsigned char* planes[3] = {d.y.data(), d.u.data(), d.v.data()};
    int strides[3] = {static_cast<int>(luma_stride), static_cast<int>(chroma_stride), static_cast<int>(chroma_stride)};
    if (tjDecompressToYUVPlanes(d.tj, data, length, planes, width, strides, height, kFlags) != 0)
      return HI_MJPEG_DEC_ERR_STREAM;
  } else if (subsamp == TJSAMP_GRAY) {
    unsigned char* planes[3] = {d.y.data(), nullptr, nullptr};
    int strides[3] = {static_cast<int>(luma_stride), 0, 0};
    if (tjDecompressToYUVPlanes(d.tj, data, length, planes, width, strides, height, kFlags) != 0)
      return HI_MJPEG_DEC_ERR_STREAM;
    const size_t chroma = size_t{chroma_stride} * chroma_height;
    std::fill_n(d.u.data(), chroma, uint8_t{128});
    std::fill_n(d.v.data(), chroma, uint8_t{128});
  } else {
    const int src_width = tjPlaneWidth(1, width, subsamp);
    const int src_height = tjPlaneHeight(1, height, subsamp);
    if (src_width <= 0 || src_height <= 0) return HI_MJPEG_DEC_ERR_UNSUPPORTED;
    const size_t src_size = size_t(src_width) * size_t(src_height);
    if (d.native_u.size() < src_size) d.native_u.resize(src_size);
    if (d.native_v.size() < src_size) d.native_v.resize(src_size);
    unsigned char* planes[3] = {d.y.data(), d.native_u.data(), d.native_v.data()};
    int strides[3] = {static_cast<int>(luma_stride), src_width, src_width};
    if (tjDecompressToYUVPlanes(d.tj, data, length, planes, width, strides, height, kFlags) != 0)
      return HI_MJPEG_DEC_ERR_STREAM;

    const int hf = tjMCUWidth[subsamp] / 8;  // 1 (4:4:4, 4:4:0), 2 (4:2:2) or 4 (4:1:1)
    const int vf = tjMCUHeight[subsamp] / 8; // 1 or 2
    d.col0.resize(chroma_width);
    d.col1.resize(chroma_width);
    for (int col = 0; col < chroma_width; ++col) {
      const int c0 = hf == 1 ? 2 * col : hf == 2 ? col : col / 2;
      d.col0[col] = std::min(c0, src_width - 1);
      d.col1[col] = hf == 1 ? std::min(c0 + 1, src_width - 1) : d.col0[col];
    }
    ResampleChroma(d, d.native_u.data(), src_width, src_height, vf, d.u.data(), int(chroma_stride), chroma_width,
                   chroma_height);
    ResampleChroma(d, d.native_v.data(), src_width, src_height, vf, d.v.data(), int(chroma_stride), chroma_width,
                   chroma_height);
  }

  picture.y = d.y.data();
  picture.u = d.u.data();
  picture.v = d.v.data();
  picture.width = static_cast<uint32_t>(width);
  picture.height = static_cast<uint32_t>(height);
  picture.luma_stride = luma_stride;
  picture.chroma_stride = chroma_stride;
  return HI_MJPEG_DEC_OK;
}

}  // namespace

extern "C" {

HI_MJPEG_DEC_HANDLE HiMJPEGDecCreate(const HI_MJPEG_DEC_ATTR* attr) {
  if (!attr) return nullptr;
  auto* d = new (std::nothrow) HiMJPEGDecoder();
  if (!d) return nullptr;
  d->tj = tjInitDecompress();
  if (!d->tj) {
    delete d;
    return nullptr;
  }
  try {
    // The stated maximum only sizes the buffers ahead of the first picture.
    if (attr->max_width > 0 && attr->max_height > 0 && attr->max_width <= HI_MJPEG_DEC_MAX_DIMENSION &&
        attr->max_height <= HI_MJPEG_DEC_MAX_DIMENSION) {
      uint32_t luma_stride = 0, chroma_stride = 0;
      SizePlanes(*d, attr->max_width, attr->max_height, luma_stride, chroma_stride);
    }
  } catch (...) {
    HiMJPEGDecDestroy(d);
    return nullptr;
  }
  return d;
}

int32_t HiMJPEGDecFrame(HI_MJPEG_DEC_HANDLE handle, const uint8_t* data, uint32_t length, uint32_t, uint32_t,
                        HI_MJPEG_PICTURE* picture, uint32_t) {
  if (!handle || !data || length == 0 || !picture) return HI_MJPEG_DEC_ERR_ARGUMENT;
  if (!handle->tj && !(handle->tj = tjInitDecompress())) return HI_MJPEG_DEC_ERR_MEMORY;
  int32_t result = HI_MJPEG_DEC_ERR_STREAM;
  try {
    result = Decode(*handle, data, length, *picture);
  } catch (const std::bad_alloc&) {
    result = HI_MJPEG_DEC_ERR_MEMORY;
  } catch (...) {
  }
  if (result != HI_MJPEG_DEC_OK) {
    // libturbojpeg leaves a decompressor that failed inside the headers unable to read any later
    // image, so every failure starts the next image on a fresh one.
    tjDestroy(handle->tj);
    handle->tj = tjInitDecompress();
  }
  return result;
}

void HiMJPEGDecDestroy(HI_MJPEG_DEC_HANDLE handle) {
  if (!handle) return;
  if (handle->tj) tjDestroy(handle->tj);
  delete handle;
}

}  // extern "C"
