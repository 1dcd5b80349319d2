// Pixel formats, the converting and stretching scaler (libswscale for YUV sources, pixman's bilinear
// filter between RGB pictures) and the compositor that puts a stretched picture into a window-sized
// one.
extern "C" {
#include <libswscale/swscale.h>
}
#include <pixman.h>

#include <algorithm>
#include <cstring>

#include "platform/display/internal.h"

namespace display_internal {
namespace {

// One row of packed pixels to and from 8-bit R, G, B triples.
using ReadRow = void (*)(const uint8_t* src, int32_t n, uint8_t* rgb);
using WriteRow = void (*)(const uint8_t* rgb, int32_t n, uint8_t* dst);

// Byte positions of R, G, B (and the unused byte) in 32- and 24-bit layouts.
template <int R, int G, int B, int Bytes>
void ReadBytes(const uint8_t* s, int32_t n, uint8_t* rgb) {
  for (int32_t i = 0; i < n; ++i, s += Bytes, rgb += 3) rgb[0] = s[R], rgb[1] = s[G], rgb[2] = s[B];
}
template <int R, int G, int B, int Bytes>
void WriteBytes(const uint8_t* rgb, int32_t n, uint8_t* d) {
  for (int32_t i = 0; i < n; ++i, d += Bytes, rgb += 3) {
    // The four byte positions add up to 0 + 1 + 2 + 3 = 6, so the one colour does not use is 6 - R
    // - G - B: byte 3 for <2, 1, 0>, byte 0 for <1, 2, 3>. It is cleared so that the output does
    // not keep old memory. 24-bit layouts have no such byte.
    if constexpr (Bytes == 4) d[6 - R - G - B] = 0;
    d[R] = rgb[0], d[G] = rgb[1], d[B] = rgb[2];
  }
}

// 16-bit layouts: shifts and widths of R, G, B; the byte order.
template <int RShift, int RBits, int GShift, int GBits, int BShift, int BBits, bool BigEndian>
struct Packed16 {
  // Repeats the top bits in the free low bits, so that full intensity stays full: 5-bit 31 becomes
  // 248 | 7 = 255, and 16 becomes 128 | 4 = 132. The right shift is 2 for 5 bits and 4 for 6 bits;
  // a field narrower than 4 bits would make it negative.
  static uint8_t Expand(uint32_t v, int bits) { return uint8_t((v << (8 - bits)) | (v >> (2 * bits - 8))); }
  static void Read(const uint8_t* s, int32_t n, uint8_t* rgb) {
    for (int32_t i = 0; i < n; ++i, s += 2, rgb += 3) {
      // The value is put together from single bytes, so neither the host's byte order nor the
      // alignment of the row matters.
      const uint32_t v = BigEndian ? (uint32_t(s[0]) << 8 | s[1]) : (uint32_t(s[1]) << 8 | s[0]);
      rgb[0] = Expand((v >> RShift) & ((1u << RBits) - 1), RBits);
      rgb[1] = Expand((v >> GShift) & ((1u << GBits) - 1), GBits);
      rgb[2] = Expand((v >> BShift) & ((1u << BBits) - 1), BBits);
    }
  }
  // Drops the low bits without rounding. This undoes Expand exactly, because the top bits of an
  // expanded value are the original field: 132 >> 3 is 16 again. A 16-bit picture therefore
  // survives the trip through 8-bit triples unchanged.
  static void Write(const uint8_t* rgb, int32_t n, uint8_t* d) {
    for (int32_t i = 0; i < n; ++i, d += 2, rgb += 3) {
      const uint32_t v = uint32_t(rgb[0] >> (8 - RBits)) << RShift | uint32_t(rgb[1] >> (8 - GBits)) << GShift |
                         uint32_t(rgb[2] >> (8 - BBits)) << BShift;
      if (BigEndian)
        d[0] = uint8_t(v >> 8), d[1] = uint8_t(v);
      else
        d[0] = uint8_t(v), d[1] = uint8_t(v >> 8);
    }
  }
};
using Rgb565Le = Packed16<11, 5, 5, 6, 0, 5, false>;
using Rgb565Be = Packed16<11, 5, 5, 6, 0, 5, true>;
using Rgb555Le = Packed16<10, 5, 5, 5, 0, 5, false>;
using Rgb555Be = Packed16<10, 5, 5, 5, 0, 5, true>;
using Bgr565Le = Packed16<0, 5, 5, 6, 11, 5, false>;

// Sets both functions or, for a format it does not know, neither. The template arguments are byte
// positions in memory, not shifts in a pixel value. A format added here also needs its size in
// BytesPerPixel, which PixelAt and Scale rely on.
bool RowFunctions(AVPixelFormat f, ReadRow* read, WriteRow* write) {
  switch (f) {
    case AV_PIX_FMT_BGR0:
      *read = ReadBytes<2, 1, 0, 4>, *write = WriteBytes<2, 1, 0, 4>;
      return true;
    case AV_PIX_FMT_RGB0:
      *read = ReadBytes<0, 1, 2, 4>, *write = WriteBytes<0, 1, 2, 4>;
      return true;
    case AV_PIX_FMT_0RGB:
      *read = ReadBytes<1, 2, 3, 4>, *write = WriteBytes<1, 2, 3, 4>;
      return true;
    case AV_PIX_FMT_0BGR:
      *read = ReadBytes<3, 2, 1, 4>, *write = WriteBytes<3, 2, 1, 4>;
      return true;
    case AV_PIX_FMT_BGR24:
      *read = ReadBytes<2, 1, 0, 3>, *write = WriteBytes<2, 1, 0, 3>;
      return true;
    case AV_PIX_FMT_RGB24:
      *read = ReadBytes<0, 1, 2, 3>, *write = WriteBytes<0, 1, 2, 3>;
      return true;
    case AV_PIX_FMT_RGB565LE:
      *read = Rgb565Le::Read, *write = Rgb565Le::Write;
      return true;
    case AV_PIX_FMT_RGB565BE:
      *read = Rgb565Be::Read, *write = Rgb565Be::Write;
      return true;
    case AV_PIX_FMT_RGB555LE:
      *read = Rgb555Le::Read, *write = Rgb555Le::Write;
      return true;
    case AV_PIX_FMT_RGB555BE:
      *read = Rgb555Be::Read, *write = Rgb555Be::Write;
      return true;
    case AV_PIX_FMT_BGR565LE:
      *read = Bgr565Le::Read, *write = Bgr565Le::Write;
      return true;
    default:
      return false;
  }
}

// For packed pictures only, with x and y not negative: the casts to size_t would turn a negative
// coordinate into a huge offset.
uint8_t* PixelAt(const ImageView& v, int32_t x, int32_t y) {
  return v.data[0] + size_t(y) * size_t(v.linesize[0]) + size_t(x) * size_t(BytesPerPixel(v.format));
}

// Same size, packed to packed; exact.
HRESULT Convert(const ImageView& src, const RECT& sr, const ImageView& dst, const RECT& dr) {
  // The size comes from the source rectangle alone; of dr only the left top corner is used, so
  // callers pass rectangles of equal size.
  const int32_t w = sr.right - sr.left, h = sr.bottom - sr.top;
  // Equal layouts are copied as they are, including the unused byte of 32-bit pixels, which a real
  // conversion clears. Only w pixels of each row are touched, so whatever lies beside the
  // rectangle stays.
  if (src.format == dst.format) {
    for (int32_t y = 0; y < h; ++y)
      memcpy(PixelAt(dst, dr.left, dr.top + y), PixelAt(src, sr.left, sr.top + y),
             size_t(w) * size_t(BytesPerPixel(src.format)));
    return DD_OK;
  }
  ReadRow read;
  WriteRow write, unused_write;
  ReadRow unused_read;
  if (!RowFunctions(src.format, &read, &unused_write) || !RowFunctions(dst.format, &unused_read, &write))
    return DDERR_INVALIDPIXELFORMAT;
  // One row of triples is enough, since each row is read and written before the next. Going
  // through triples needs one reader and one writer per layout instead of a function for every
  // pair.
  std::vector<uint8_t> rgb(size_t(w) * 3);
  for (int32_t y = 0; y < h; ++y) {
    read(PixelAt(src, sr.left, sr.top + y), w, rgb.data());
    write(rgb.data(), w, PixelAt(dst, dr.left, dr.top + y));
  }
  return DD_OK;
}

}  // namespace

AVPixelFormat AvFormatOf(const DDPIXELFORMAT& f) {
  if (f.flags & DDPF_FOURCC) return f.fourcc == kFourccYV12 ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_NONE;
  if (!(f.flags & DDPF_RGB)) return AV_PIX_FMT_NONE;
  const auto is = [&](uint32_t bits, uint32_t r, uint32_t g, uint32_t b) {
    return f.rgb_bit_count == bits && f.r_bit_mask == r && f.g_bit_mask == g && f.b_bit_mask == b;
  };
  // Masks describe the pixel as a number stored low byte first, while the AV names give the order
  // of bytes in memory. Red in 0xFF0000 is thus the third byte, which makes the layout BGR0.
  if (is(32, 0xFF0000, 0xFF00, 0xFF)) return AV_PIX_FMT_BGR0;
  if (is(32, 0xFF, 0xFF00, 0xFF0000)) return AV_PIX_FMT_RGB0;
  if (is(24, 0xFF0000, 0xFF00, 0xFF)) return AV_PIX_FMT_BGR24;
  if (is(24, 0xFF, 0xFF00, 0xFF0000)) return AV_PIX_FMT_RGB24;
  if (is(16, 0xF800, 0x07E0, 0x001F)) return AV_PIX_FMT_RGB565LE;
  if (is(16, 0x7C00, 0x03E0, 0x001F)) return AV_PIX_FMT_RGB555LE;
  if (is(16, 0x001F, 0x07E0, 0xF800)) return AV_PIX_FMT_BGR565LE;
  return AV_PIX_FMT_NONE;
}

bool IsPlanar(AVPixelFormat format) { return format == AV_PIX_FMT_YUV420P; }

// Zero means that the format is not a packed one known here. Callers test for it before they
// compute with the size.
int32_t BytesPerPixel(AVPixelFormat format) {
  switch (format) {
    case AV_PIX_FMT_BGR0:
    case AV_PIX_FMT_RGB0:
    case AV_PIX_FMT_0RGB:
    case AV_PIX_FMT_0BGR:
      return 4;
    case AV_PIX_FMT_BGR24:
    case AV_PIX_FMT_RGB24:
      return 3;
    case AV_PIX_FMT_RGB565LE:
    case AV_PIX_FMT_RGB565BE:
    case AV_PIX_FMT_RGB555LE:
    case AV_PIX_FMT_RGB555BE:
    case AV_PIX_FMT_BGR565LE:
      return 2;
    default:
      return 0;
  }
}

// Rectangles that do not meet give an inverted result, which IsEmpty recognises: spans 0 to 10 and
// 20 to 30 give left 20 and right 10.
RECT Intersect(const RECT& a, const RECT& b) {
  return RECT{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
              std::min(a.bottom, b.bottom)};
}

// The old picture is not carried over, and growing frees the memory that earlier views point into.
// The returned reference is to view_ itself, so the next Reshape changes what it shows. When
// memory runs out data[0] is null, which callers must check.
const ImageView& OwnedImage::Reshape(AVPixelFormat format, int32_t width, int32_t height) {
  // Rounds a row up to a multiple of 64 bytes: 400 becomes 448, and 5120 stays.
  const auto aligned = [](int32_t bytes) { return (bytes + 63) / 64 * 64; };
  int32_t linesize[3] = {};
  size_t plane_bytes[3] = {};
  if (IsPlanar(format)) {
    // 4:2:0: chroma planes of half the size, rounded up; every plane has its own tail padding.
    const int32_t cw = (width + 1) / 2, ch = (height + 1) / 2;
    linesize[0] = aligned(width);
    linesize[1] = linesize[2] = aligned(cw);
    plane_bytes[0] = size_t(linesize[0]) * size_t(height) + kTailPadding;
    // A 101 x 51 picture has chroma planes of 51 x 26, with rows of 128 bytes for Y and 64 for U
    // and V.
    plane_bytes[1] = plane_bytes[2] = size_t(linesize[1]) * size_t(ch) + kTailPadding;
  } else {
    linesize[0] = aligned(width * std::max(BytesPerPixel(format), 1));
    plane_bytes[0] = size_t(linesize[0]) * size_t(height) + kTailPadding;
  }
  const size_t bytes = plane_bytes[0] + plane_bytes[1] + plane_bytes[2];
  if (bytes > capacity_) {
    memory_ = AllocateAligned(bytes);
    // Capacity zero after a failure makes the next call try to allocate again.
    capacity_ = memory_ ? bytes : 0;
  }
  view_ = ImageView{};
  if (!memory_) return view_;
  view_.format = format;
  view_.width = width;
  view_.height = height;
  uint8_t* next = memory_.get();
  for (int i = 0; i < 3 && plane_bytes[i] != 0; ++i) {
    view_.data[i] = next;
    view_.linesize[i] = linesize[i];
    // Row lengths and the tail padding are multiples of 64, so every plane starts as well aligned
    // as the first.
    next += plane_bytes[i];
  }
  return view_;
}

void SwsFree::operator()(SwsContext* context) const { sws_freeContext(context); }

HRESULT Scaler::Scale(const ImageView& src, RECT sr, const ImageView& dst, const RECT& dr) {
  if (IsPlanar(src.format)) {
    const int32_t w = sr.right - sr.left, h = sr.bottom - sr.top;
    // One chroma sample covers 2 x 2 pixels, so the origin must be even. The whole rectangle moves
    // and its size stays: columns 3 to 13 become 2 to 12. Changing the size instead could turn an
    // exact conversion into a stretch.
    sr.left &= ~1;
    sr.top &= ~1;
    sr.right = sr.left + w;
    sr.bottom = sr.top + h;
  }
  const int32_t sw = sr.right - sr.left, sh = sr.bottom - sr.top;
  const int32_t dw = dr.right - dr.left, dh = dr.bottom - dr.top;
  if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) return DDERR_INVALIDRECT;
  if (sr.left < 0 || sr.top < 0 || sr.right > src.width || sr.bottom > src.height || dr.left < 0 ||
      dr.top < 0 || dr.right > dst.width || dr.bottom > dst.height)
    return DDERR_INVALIDRECT;
  if (IsPlanar(dst.format) || BytesPerPixel(dst.format) == 0) return DDERR_UNSUPPORTED;
  if (IsPlanar(src.format)) return Swscale(src, sr, dst, dr);
  if (BytesPerPixel(src.format) == 0) return DDERR_INVALIDPIXELFORMAT;
  // Equal sizes skip the filter, which keeps the colours exact and avoids the detour through 32
  // bits.
  if (sw == dw && sh == dh) return Convert(src, sr, dst, dr);

  // Stretching between RGB layouts: by way of 32 bits, which pixman stretches fast.
  ImageView from = src;
  // A source already in BGR0 is read where it lies. Otherwise only the wanted rectangle is
  // converted into in_, so its origin moves to 0, 0.
  RECT from_rect = sr;
  if (src.format != AV_PIX_FMT_BGR0) {
    from = in_.Reshape(AV_PIX_FMT_BGR0, sw, sh);
    from_rect = RECT{0, 0, sw, sh};
    if (!from.data[0]) return DDERR_OUTOFMEMORY;
    if (const HRESULT hr = Convert(src, sr, from, from_rect); hr != DD_OK) return hr;
  }
  if (dst.format == AV_PIX_FMT_BGR0) return Stretch32(from, from_rect, dst, dr);
  // Uses a second buffer because in_ may still hold the source of this stretch.
  const ImageView& to = out_.Reshape(AV_PIX_FMT_BGR0, dw, dh);
  if (!to.data[0]) return DDERR_OUTOFMEMORY;
  const RECT whole{0, 0, dw, dh};
  if (const HRESULT hr = Stretch32(from, from_rect, to, whole); hr != DD_OK) return hr;
  return Convert(to, whole, dst, dr);
}

HRESULT Scaler::Stretch32(const ImageView& src, const RECT& sr, const ImageView& dst, const RECT& dr) {
  const int32_t sw = sr.right - sr.left, sh = sr.bottom - sr.top;
  const int32_t dw = dr.right - dr.left, dh = dr.bottom - dr.top;
  // Images over exactly the two rectangles: the edge padding repeats the source rectangle's own edge.
  pixman_image_t* s = pixman_image_create_bits(PIXMAN_x8r8g8b8, sw, sh,
                                               reinterpret_cast<uint32_t*>(PixelAt(src, sr.left, sr.top)),
                                               src.linesize[0]);
  pixman_image_t* d = pixman_image_create_bits(PIXMAN_x8r8g8b8, dw, dh,
                                               reinterpret_cast<uint32_t*>(PixelAt(dst, dr.left, dr.top)),
                                               dst.linesize[0]);
  HRESULT hr = DDERR_OUTOFMEMORY;
  if (s && d) {
    pixman_transform_t t;
    // The transform leads from destination to source coordinates, so the factor is source over
    // destination: shrinking 1280 to 640 takes 2.0, enlarging 320 to 640 takes 0.5.
    pixman_transform_init_scale(&t, pixman_double_to_fixed(double(sw) / dw), pixman_double_to_fixed(double(sh) / dh));
    pixman_image_set_transform(s, &t);
    pixman_image_set_filter(s, PIXMAN_FILTER_BILINEAR, nullptr, 0);
    // Near the border the bilinear filter also samples outside the image. Without padding those
    // samples would count as transparent black and darken the edges.
    pixman_image_set_repeat(s, PIXMAN_REPEAT_PAD);
    pixman_image_composite32(PIXMAN_OP_SRC, s, nullptr, d, 0, 0, 0, 0, 0, 0, dw, dh);
    hr = DD_OK;
  }
  // Releases only pixman's descriptions; the pixels belong to the pictures passed in.
  if (s) pixman_image_unref(s);
  if (d) pixman_image_unref(d);
  return hr;
}

HRESULT Scaler::Swscale(const ImageView& src, const RECT& sr, const ImageView& dst, const RECT& dr) {
  const int32_t sw = sr.right - sr.left, sh = sr.bottom - sr.top;
  const int32_t dw = dr.right - dr.left, dh = dr.bottom - dr.top;
  // Whole rows take what libswscale writes past a row's end into the next row (written after it) or
  // into the tail padding; a narrower rectangle is scaled aside and copied.
  const bool whole_rows = dr.left == 0 && dr.right == dst.width;
  // Reshape runs only for a narrower rectangle. For example, columns 1 to 1280 of a picture 1280
  // wide go through cut_, while 0 to 1280 are written directly.
  const ImageView& target = whole_rows ? dst : cut_.Reshape(dst.format, dw, dh);
  if (!target.data[0]) return DDERR_OUTOFMEMORY;
  const RECT tr = whole_rows ? dr : RECT{0, 0, dw, dh};

  // A stretched YUV picture goes to RGB in two passes: libswscale stretches the three planes
  // (its vector code) and then converts the stretched picture with its unscaled YUV to RGB code. One
  // pass that stretches into packed RGB runs its output stage in plain C and costs about 40 % more
  // at 1080p to 720p.
  const bool two_pass = IsPlanar(src.format) && (sw != dw || sh != dh);
  // In a single pass this is just another name for the source, so the null check below covers both
  // cases.
  const ImageView& stretched = two_pass ? stretched_.Reshape(AV_PIX_FMT_YUV420P, dw, dh) : src;
  if (!stretched.data[0]) return DDERR_OUTOFMEMORY;
  const AVPixelFormat first_format = two_pass ? AV_PIX_FMT_YUV420P : dst.format;
  // A cached context that does not fit is freed by the call, which returns the one to use or null.
  context_.reset(sws_getCachedContext(context_.release(), sw, sh, src.format, dw, dh, first_format, SWS_BILINEAR,
                                      nullptr, nullptr, nullptr));
  if (!context_) return DDERR_UNSUPPORTED;
  if (two_pass) {
    // Both sides have the same size here, so this context only converts. It is kept apart from
    // context_ because the two passes differ in their parameters: sharing one would rebuild it
    // twice for every picture.
    convert_context_.reset(sws_getCachedContext(convert_context_.release(), dw, dh, AV_PIX_FMT_YUV420P, dw, dh,
                                                dst.format, SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!convert_context_) return DDERR_UNSUPPORTED;
  }
  const uint8_t* sp[4] = {};
  int ss[4] = {};
  if (IsPlanar(src.format)) {
    sp[0] = src.data[0] + size_t(sr.top) * size_t(src.linesize[0]) + size_t(sr.left);
    for (int i = 1; i < 3; ++i)
      sp[i] = src.data[i] + size_t(sr.top / 2) * size_t(src.linesize[i]) + size_t(sr.left / 2);
    for (int i = 0; i < 3; ++i) ss[i] = src.linesize[i];
  } else {
    sp[0] = PixelAt(src, sr.left, sr.top);
    ss[0] = src.linesize[0];
  }
  uint8_t* dp[4] = {PixelAt(target, tr.left, tr.top)};
  int ds[4] = {target.linesize[0]};
  if (two_pass) {
    uint8_t* mp[4] = {stretched.data[0], stretched.data[1], stretched.data[2]};
    int ms[4] = {stretched.linesize[0], stretched.linesize[1], stretched.linesize[2]};
    // The first pass reads sh source rows and fills the middle picture; the second then reads all
    // dh rows of it. The result is the number of rows put out, so zero or less is a failure.
    if (sws_scale(context_.get(), sp, ss, 0, sh, mp, ms) <= 0) return DDERR_GENERIC;
    const uint8_t* cp[4] = {mp[0], mp[1], mp[2]};
    if (sws_scale(convert_context_.get(), cp, ms, 0, dh, dp, ds) <= 0) return DDERR_GENERIC;
  } else if (sws_scale(context_.get(), sp, ss, 0, sh, dp, ds) <= 0) {
    return DDERR_GENERIC;
  }
  // Both pictures have the same layout, so this is a plain copy of dw pixels per row, and anything
  // written past a row's end stays behind in cut_.
  if (!whole_rows) Convert(target, tr, dst, dr);
  return DD_OK;
}

HRESULT Compositor::Compose(const ImageView& src, const RECT& sr, const ImageView& window, const RECT& dst,
                            RECT* changed) {
  const RECT whole{0, 0, window.width, window.height};
  const RECT vis = Intersect(dst, whole);
  *changed = RECT{0, 0, 0, 0};
  // Nothing to show counts as success. The changed rectangle was emptied beforehand, so it is also
  // empty after every failure below.
  if (IsEmpty(vis) || IsEmpty(dst) || IsEmpty(sr)) return DD_OK;
  HRESULT hr;
  const int32_t dw = dst.right - dst.left, dh = dst.bottom - dst.top;
  // The destination lies wholly inside the window, so no cutting is needed and the scaler writes
  // straight into the window picture.
  if (vis.left == dst.left && vis.top == dst.top && vis.right == dst.right && vis.bottom == dst.bottom) {
    hr = scaler_.Scale(src, sr, window, dst);
  } else if (sr.right - sr.left == dw && sr.bottom - sr.top == dh) {
    // No stretch: cut the same margins off the source.
    const RECT cut{sr.left + (vis.left - dst.left), sr.top + (vis.top - dst.top),
                   sr.left + (vis.right - dst.left), sr.top + (vis.bottom - dst.top)};
    // With dst.left at -10 the visible part starts at 0, so the cut starts 10 pixels into the
    // source. Both rectangles keep the same size, and the scaler does not stretch.
    hr = scaler_.Scale(src, cut, window, vis);
  } else {
    // A stretched picture is cut after scaling, because a margin in the window need not be a whole
    // number of source pixels: 101 pixels of a doubled picture are 50.5 in the source. The staging
    // picture has the full size of dst, even when little of it is visible.
    const ImageView& staging = staging_.Reshape(window.format, dw, dh);
    if (!staging.data[0]) return DDERR_OUTOFMEMORY;
    hr = scaler_.Scale(src, sr, staging, RECT{0, 0, dw, dh});
    if (hr != DD_OK) return hr;
    const RECT part{vis.left - dst.left, vis.top - dst.top, vis.right - dst.left, vis.bottom - dst.top};
    // The part is the visible rectangle moved to the staging picture's origin. Staging has the
    // window's layout, so Convert only copies rows.
    hr = Convert(staging, part, window, vis);
  }
  if (hr == DD_OK) *changed = vis;
  return hr;
}

}  // namespace display_internal
