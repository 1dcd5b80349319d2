// Baseline JPEG encoding of snapshots. The DCT and the quantisation work on four lanes at a time
// through the compiler's vector extensions (SSE2 on x86-64, NEON on ARM, plain code elsewhere).
#include "sdk/video/snapshot_encoder.h"
#include "sdk/stream/jpeg_tables.h"

#include <algorithm>
#include <cstring>

#include "sdk/video/h264_decoder_lib.h"

using namespace jpeg_tables;

namespace {

using V4 = float __attribute__((vector_size(16)));
using I4 = int32_t __attribute__((vector_size(16)));
using U4 = uint8_t __attribute__((vector_size(4)));

// Natural (row-major) index of each zig-zag position.
constexpr uint8_t kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                 12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// T.81 Tables K.1 and K.2, natural order.
constexpr uint8_t kLuminanceQuant[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                         14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                         18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                         49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr uint8_t kChrominanceQuant[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                           24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                           99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                           99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
constexpr int kQualityPercent = 30;

// AAN scale factors: s[0] = 1, s[k] = cos(k * pi / 16) * sqrt(2).
constexpr float kAanScale[8] = {1.0f, 1.387039845f, 1.306562965f, 1.175875602f,
                                1.0f, 0.785694958f, 0.5411961f,   0.275899379f};

// Bytes one block can add to the output at most: 64 codes of at most 16 + 11 bits, every byte
// possibly stuffed. kTailBytes: the pending bits of the bit writer (stuffed) and the end marker.
constexpr size_t kMaxBlockBytes = 64 * 27 / 8 * 2 + 8;
constexpr size_t kTailBytes = 16;
constexpr size_t kMcuReserve = 3 * kMaxBlockBytes + kTailBytes;

struct HuffmanTable {
  uint16_t code[256];
  uint8_t length[256];
};

// Annex C: codes are assigned in order of increasing length, counting up within one length.
void BuildHuffman(const uint8_t (&bits)[16], const uint8_t* values, HuffmanTable& table) {
  uint32_t code = 0;
  int k = 0;
  for (int length = 1; length <= 16; ++length) {
    for (int i = 0; i < bits[length - 1]; ++i, ++k) {
      table.code[values[k]] = static_cast<uint16_t>(code++);
      table.length[values[k]] = static_cast<uint8_t>(length);
    }
    code <<= 1;
  }
}

// Number of bits of |value| (the JPEG magnitude category).
inline int Category(int value) {
  const unsigned magnitude = static_cast<unsigned>(value < 0 ? -value : value);
  return magnitude == 0 ? 0 : 32 - __builtin_clz(magnitude);
}

// Writes bits most significant first; each completed 0xFF byte is followed by a stuffed 0x00.
class BitWriter {
 public:
  explicit BitWriter(uint8_t* out) : out_(out) {}

  // length <= 32
  void Put(uint32_t bits, int length) {
    acc_ = (acc_ << length) | bits;
    count_ += length;
    if (count_ < 32) return;
    count_ -= 32;
    const uint32_t word = static_cast<uint32_t>(acc_ >> count_);
    const uint32_t inverted = ~word;
    if (((inverted - 0x01010101u) & ~inverted & 0x80808080u) == 0) {  // no 0xFF byte in the word
      const uint32_t big_endian = __builtin_bswap32(word);
      memcpy(out_, &big_endian, 4);
      out_ += 4;
    } else {
      for (int shift = 24; shift >= 0; shift -= 8) PutByte(static_cast<uint8_t>(word >> shift));
    }
  }
  // Pads the last byte with 1-bits and writes out everything.
  void Finish() {
    const int pad = (8 - count_ % 8) % 8;
    acc_ = (acc_ << pad) | ((1u << pad) - 1);
    count_ += pad;
    while (count_ >= 8) {
      count_ -= 8;
      PutByte(static_cast<uint8_t>(acc_ >> count_));
    }
  }
  uint8_t* position() const { return out_; }
  void Rebase(uint8_t* out) { out_ = out; }

 private:
  void PutByte(uint8_t byte) {
    *out_++ = byte;
    if (byte == 0xFF) *out_++ = 0x00;
  }

  uint8_t* out_;
  uint64_t acc_ = 0;  // the low count_ bits are pending; count_ < 32 between calls
  int count_ = 0;
};

// An 8 x 8 block of floats: row r holds columns 0-3 in lo[r] and columns 4-7 in hi[r].
struct Block {
  V4 lo[8], hi[8];
};

struct Tables {
  uint8_t quant[2][64];  // zig-zag order, as the DQT segments carry them
  Block divisor[2];      // natural order
  HuffmanTable dc[2], ac[2];
};

void BuildTables(Tables& t) {
  const uint8_t* standard[2] = {kLuminanceQuant, kChrominanceQuant};
  for (int table = 0; table < 2; ++table) {
    uint8_t natural[64];
    for (int i = 0; i < 64; ++i)
      natural[i] = static_cast<uint8_t>(std::clamp((standard[table][i] * kQualityPercent + 50) / 100, 1, 255));
    for (int k = 0; k < 64; ++k) t.quant[table][k] = natural[kZigzag[k]];
    float divisor[64];
    for (int row = 0; row < 8; ++row)
      for (int col = 0; col < 8; ++col)
        divisor[row * 8 + col] =
            static_cast<float>(1.0 / (double(natural[row * 8 + col]) * kAanScale[row] * kAanScale[col] * 8.0));
    for (int row = 0; row < 8; ++row) {
      memcpy(&t.divisor[table].lo[row], divisor + row * 8, sizeof(V4));
      memcpy(&t.divisor[table].hi[row], divisor + row * 8 + 4, sizeof(V4));
    }
  }
  BuildHuffman(kDcLuminanceBits, kDcValues, t.dc[0]);
  BuildHuffman(kDcChrominanceBits, kDcValues, t.dc[1]);
  BuildHuffman(kAcLuminanceBits, kAcLuminanceValues, t.ac[0]);
  BuildHuffman(kAcChrominanceBits, kAcChrominanceValues, t.ac[1]);
}

// One-dimensional AAN forward DCT of four lanes at once: in[i] holds sample i of each lane, out[k]
// receives coefficient k of each lane (scaled by 8 s[k], which the divisors undo).
inline void Dct8(const V4 (&in)[8], V4 (&out)[8]) {
  const V4 tmp0 = in[0] + in[7], tmp7 = in[0] - in[7];
  const V4 tmp1 = in[1] + in[6], tmp6 = in[1] - in[6];
  const V4 tmp2 = in[2] + in[5], tmp5 = in[2] - in[5];
  const V4 tmp3 = in[3] + in[4], tmp4 = in[3] - in[4];

  // Even part.
  const V4 tmp10 = tmp0 + tmp3, tmp13 = tmp0 - tmp3;
  const V4 tmp11 = tmp1 + tmp2, tmp12 = tmp1 - tmp2;
  out[0] = tmp10 + tmp11;
  out[4] = tmp10 - tmp11;
  const V4 z1 = (tmp12 + tmp13) * 0.707106781f;
  out[2] = tmp13 + z1;
  out[6] = tmp13 - z1;

  // Odd part.
  const V4 o10 = tmp4 + tmp5, o11 = tmp5 + tmp6, o12 = tmp6 + tmp7;
  const V4 z5 = (o10 - o12) * 0.382683433f;
  const V4 z2 = 0.5411961f * o10 + z5;
  const V4 z4 = 1.306562965f * o12 + z5;
  const V4 z3 = o11 * 0.707106781f;
  const V4 z11 = tmp7 + z3, z13 = tmp7 - z3;
  out[5] = z13 + z2;
  out[3] = z13 - z2;
  out[1] = z11 + z4;
  out[7] = z11 - z4;
}

// The DCT of every column of b (over its rows), in place.
inline void DctColumns(Block& b) {
  V4 lo[8], hi[8];
  Dct8(b.lo, lo);
  Dct8(b.hi, hi);
  memcpy(b.lo, lo, sizeof lo);
  memcpy(b.hi, hi, sizeof hi);
}

inline void Transpose4(V4& a, V4& b, V4& c, V4& d) {
  const V4 t0 = __builtin_shufflevector(a, b, 0, 4, 1, 5);
  const V4 t1 = __builtin_shufflevector(a, b, 2, 6, 3, 7);
  const V4 t2 = __builtin_shufflevector(c, d, 0, 4, 1, 5);
  const V4 t3 = __builtin_shufflevector(c, d, 2, 6, 3, 7);
  a = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
  b = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
  c = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
  d = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

// [[A B] [C D]] becomes [[A' C'] [B' D']], each quarter a 4 x 4 transpose.
inline void Transpose(Block& b) {
  Transpose4(b.lo[0], b.lo[1], b.lo[2], b.lo[3]);
  Transpose4(b.hi[0], b.hi[1], b.hi[2], b.hi[3]);
  Transpose4(b.lo[4], b.lo[5], b.lo[6], b.lo[7]);
  Transpose4(b.hi[4], b.hi[5], b.hi[6], b.hi[7]);
  for (int i = 0; i < 4; ++i) std::swap(b.hi[i], b.lo[4 + i]);
}

// b holds the samples minus 128. DCT over the rows, then over the columns; each coefficient x is
// quantised as x * divisor + 16384.5 - 16384 in single precision, truncated toward zero, and stored
// at its zig-zag position. Returns the mask of non-zero zig-zag positions.
uint64_t TransformBlock(Block& b, const Block& divisor, int16_t* zigzag) {
  Transpose(b);    // vector c holds column c: the DCT of the columns of this is the row pass
  DctColumns(b);   // vector k: coefficient k of each row
  Transpose(b);    // back to rows
  DctColumns(b);   // natural order
  alignas(16) int32_t quantised[64];
  for (int u = 0; u < 8; ++u) {
    const I4 lo = __builtin_convertvector((b.lo[u] * divisor.lo[u] + 16384.5f) - 16384.0f, I4);
    const I4 hi = __builtin_convertvector((b.hi[u] * divisor.hi[u] + 16384.5f) - 16384.0f, I4);
    memcpy(quantised + u * 8, &lo, sizeof lo);
    memcpy(quantised + u * 8 + 4, &hi, sizeof hi);
  }
  uint64_t nonzero = 0;
  for (int k = 0; k < 64; ++k) {
    const int32_t value = quantised[kZigzag[k]];
    zigzag[k] = static_cast<int16_t>(value);
    nonzero |= uint64_t{value != 0} << k;
  }
  return nonzero;
}

// The bits of a coefficient or DC difference of the given category: a negative value v is sent as
// v - 1 in that many bits.
inline uint32_t ValueBits(int value, int category) {
  return static_cast<uint32_t>(value < 0 ? value - 1 : value) & ((1u << category) - 1);
}

void EncodeBlock(const int16_t* zigzag, uint64_t nonzero, int& previous_dc, const HuffmanTable& dc,
                 const HuffmanTable& ac, BitWriter& out) {
  const int diff = zigzag[0] - previous_dc;
  previous_dc = zigzag[0];
  int category = Category(diff);
  out.Put((uint32_t{dc.code[category]} << category) | ValueBits(diff, category), dc.length[category] + category);

  // AC: runs of zeros before each non-zero coefficient, sixteen at a time as (15, 0); the zeros after
  // the last one are the end of block, unless the last one is the 64th coefficient.
  nonzero &= ~uint64_t{1};
  int next = 1;
  while (nonzero) {
    const int k = __builtin_ctzll(nonzero);
    nonzero &= nonzero - 1;
    int run = k - next;
    for (; run > 15; run -= 16) out.Put(ac.code[0xF0], ac.length[0xF0]);
    const int value = zigzag[k];
    category = Category(value);
    const int symbol = (run << 4) | category;
    out.Put((uint32_t{ac.code[symbol]} << category) | ValueBits(value, category), ac.length[symbol] + category);
    next = k + 1;
  }
  if (next != 64) out.Put(ac.code[0x00], ac.length[0x00]);
}

// A plane seen at full picture size: sample (r, c) is data[(r >> shift) * stride + (c >> shift)];
// shift is 0 for luma and 1 for the 4:2:0 chroma planes, whose samples are thus repeated 2 x 2.
struct PlaneView {
  const uint8_t* data;
  int32_t stride;
  int shift;
};

inline V4 ToFloat(const uint8_t* p) {
  U4 bytes;
  memcpy(&bytes, p, sizeof bytes);
  return __builtin_convertvector(__builtin_convertvector(bytes, I4) - 128, V4);
}

// Loads the block whose top left sample is (top, left), minus 128. Past the picture's right and
// bottom edges the last column and row are repeated.
void LoadBlock(const PlaneView& plane, int width, int height, int top, int left, Block& b) {
  if (top + 8 <= height && left + 8 <= width) {
    if (plane.shift == 0) {
      const uint8_t* row = plane.data + ptrdiff_t(top) * plane.stride + left;
      for (int r = 0; r < 8; ++r, row += plane.stride) {
        b.lo[r] = ToFloat(row);
        b.hi[r] = ToFloat(row + 4);
      }
    } else {
      const uint8_t* row = plane.data + ptrdiff_t(top / 2) * plane.stride + left / 2;
      for (int r = 0; r < 8; r += 2, row += plane.stride) {
        const V4 c = ToFloat(row);
        b.lo[r] = b.lo[r + 1] = __builtin_shufflevector(c, c, 0, 0, 1, 1);
        b.hi[r] = b.hi[r + 1] = __builtin_shufflevector(c, c, 2, 2, 3, 3);
      }
    }
    return;
  }
  int col_index[8];
  for (int c = 0; c < 8; ++c) col_index[c] = std::min(left + c, width - 1) >> plane.shift;
  for (int r = 0; r < 8; ++r) {
    const uint8_t* row = plane.data + ptrdiff_t(std::min(top + r, height - 1) >> plane.shift) * plane.stride;
    float samples[8];
    for (int c = 0; c < 8; ++c) samples[c] = float(int(row[col_index[c]]) - 128);
    memcpy(&b.lo[r], samples, sizeof(V4));
    memcpy(&b.hi[r], samples + 4, sizeof(V4));
  }
}

uint8_t* PutSegmentHeader(uint8_t* p, uint8_t marker, int length) {
  *p++ = 0xFF;
  *p++ = marker;
  *p++ = static_cast<uint8_t>(length >> 8);
  *p++ = static_cast<uint8_t>(length);
  return p;
}

uint8_t* PutHuffmanSegment(uint8_t* p, uint8_t class_and_id, const uint8_t (&bits)[16], const uint8_t* values) {
  int count = 0;
  for (uint8_t b : bits) count += b;
  p = PutSegmentHeader(p, 0xC4, 2 + 1 + 16 + count);
  *p++ = class_and_id;
  memcpy(p, bits, 16);
  memcpy(p + 16, values, size_t(count));
  return p + 16 + count;
}

uint8_t* PutHeaders(uint8_t* p, const Tables& t, int width, int height) {
  *p++ = 0xFF;
  *p++ = 0xD8;
  static constexpr uint8_t kJfif[14] = {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
  p = PutSegmentHeader(p, 0xE0, 16);
  memcpy(p, kJfif, sizeof kJfif);
  p += sizeof kJfif;
  for (int table = 0; table < 2; ++table) {
    p = PutSegmentHeader(p, 0xDB, 67);
    *p++ = static_cast<uint8_t>(table);
    memcpy(p, t.quant[table], 64);
    p += 64;
  }
  p = PutSegmentHeader(p, 0xC0, 17);
  const uint8_t frame[15] = {8,    static_cast<uint8_t>(height >> 8), static_cast<uint8_t>(height),
                             static_cast<uint8_t>(width >> 8),        static_cast<uint8_t>(width),
                             3,    1, 0x11, 0, 2, 0x11, 1, 3, 0x11, 1};
  memcpy(p, frame, sizeof frame);
  p += sizeof frame;
  p = PutHuffmanSegment(p, 0x00, kDcLuminanceBits, kDcValues);
  p = PutHuffmanSegment(p, 0x01, kDcChrominanceBits, kDcValues);
  p = PutHuffmanSegment(p, 0x10, kAcLuminanceBits, kAcLuminanceValues);
  p = PutHuffmanSegment(p, 0x11, kAcChrominanceBits, kAcChrominanceValues);
  static constexpr uint8_t kScan[10] = {3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0};
  p = PutSegmentHeader(p, 0xDA, 12);
  memcpy(p, kScan, sizeof kScan);
  return p + sizeof kScan;
}

constexpr size_t kHeaderBytes = 623;

}  // namespace

size_t EncodeJpeg(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t luma_stride, int32_t chroma_stride,
                  int32_t width, int32_t height, std::vector<uint8_t>* output) {
  if (!output) return 0;
  output->clear();
  if (!y || !u || !v || width < 1 || height < 1 || width > kJpegMaxSide || height > kJpegMaxSide ||
      luma_stride < width || chroma_stride < (width + 1) / 2)
    return 0;

  Tables tables{};
  BuildTables(tables);
  output->resize(std::max(size_t(luma_stride) * size_t(height), kHeaderBytes + kMcuReserve));
  uint8_t* base = output->data();
  BitWriter bits(PutHeaders(base, tables, width, height));

  const PlaneView planes[3] = {{y, luma_stride, 0}, {u, chroma_stride, 1}, {v, chroma_stride, 1}};
  int previous_dc[3] = {0, 0, 0};
  Block block;
  int16_t zigzag[64];
  for (int top = 0; top < height; top += 8) {
    for (int left = 0; left < width; left += 8) {
      // Room for one more MCU and the end of the file; the buffer grows by half when it runs short.
      const size_t used = size_t(bits.position() - base);
      if (output->size() - used < kMcuReserve) {
        output->resize(output->size() + output->size() / 2 + kMcuReserve);
        base = output->data();
        bits.Rebase(base + used);
      }
      for (int component = 0; component < 3; ++component) {
        const int table = component == 0 ? 0 : 1;
        LoadBlock(planes[component], width, height, top, left, block);
        const uint64_t nonzero = TransformBlock(block, tables.divisor[table], zigzag);
        EncodeBlock(zigzag, nonzero, previous_dc[component], tables.dc[table], tables.ac[table], bits);
      }
    }
  }
  bits.Finish();
  uint8_t* end = bits.position();
  *end++ = 0xFF;
  *end++ = 0xD9;
  const size_t length = size_t(end - base);
  output->resize(length);
  return length;
}

size_t EncodeJpeg(const H264Picture& picture, std::vector<uint8_t>* output) {
  return EncodeJpeg(picture.y, picture.u, picture.v, picture.luma_stride, picture.chroma_stride, picture.width,
                    picture.height, output);
}
