// The snapshot encoder against independent readers: libjpeg reads the coefficients back and they
// must be the quantised DCT of the picture; libturbojpeg decodes the file to the picture; the segments
// sit where the file layout says and carry the same tables as libjpeg's own at quality 85.
#include "sdk/video/snapshot_encoder.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include <jpeglib.h>

namespace {

// A 4:2:0 picture with the given strides; the bytes past each row's end hold 0xEE, so reading them
// would show in the coefficients.
struct Picture {
  // Strides are bytes from one row to the next and may exceed the row's width. The two chroma
  // planes share one stride.
  int width, height, luma_stride, chroma_stride;
  std::vector<uint8_t> y, u, v;

  // Halves round up, so an odd last column or row still has a chroma sample: 37x21 gives 19x11.
  int ChromaWidth() const { return (width + 1) / 2; }
  int ChromaHeight() const { return (height + 1) / 2; }
  // Sample of component 0 (Y), 1 (Cb) or 2 (Cr) at full picture resolution, edges repeated.
  int At(int component, int r, int c) const {
    // Blocks may reach past the picture, so positions are clamped to the last row and column
    // first. In a picture 9 wide, column 15 becomes 8, whose chroma column is 4, the last of five.
    // Halving the index makes one chroma sample stand for up to 2x2 pixels.
    r = std::min(r, height - 1);
    c = std::min(c, width - 1);
    if (component == 0) return y[size_t(r) * luma_stride + c];
    return (component == 1 ? u : v)[size_t(r / 2) * chroma_stride + c / 2];
  }
  size_t Encode(std::vector<uint8_t>* out) const {
    return EncodeJpeg(y.data(), u.data(), v.data(), luma_stride, chroma_stride, width, height, out);
  }
};

// Smooth content survives quantisation well enough to compare decoded pictures; noise fills many
// coefficients and makes large files.
enum class Content { kSmooth, kNoisy };

// A stride of 0 means tightly packed: the width for luma, half of it rounded up for chroma.
Picture MakePicture(int width, int height, Content content, int luma_stride = 0, int chroma_stride = 0) {
  Picture p{width, height, luma_stride ? luma_stride : width, chroma_stride ? chroma_stride : (width + 1) / 2,
            {}, {}, {}};
  // Whole planes are filled with 0xEE first and the loops below overwrite the picture area, which
  // leaves the filler in the padding alone.
  p.y.assign(size_t(p.luma_stride) * height, 0xEE);
  p.u.assign(size_t(p.chroma_stride) * p.ChromaHeight(), 0xEE);
  p.v.assign(p.u.size(), 0xEE);
  uint32_t noise = 99;
  // A linear congruential generator with a fixed seed, so the noise is the same in each run.
  // Unsigned overflow wraps by definition, and the top eight bits are taken as the sample.
  auto next = [&] { return (noise = noise * 1664525u + 1013904223u) >> 24; };
  for (int r = 0; r < height; ++r)
    for (int c = 0; c < width; ++c) {
      // Stays between 38 and 218, so the conversion to a byte cannot overflow. The smooth chroma
      // below lies between 68 and 188 for the same reason.
      const double shade = 128 + 90 * std::sin(c / 23.0) * std::cos(r / 17.0);
      p.y[size_t(r) * p.luma_stride + c] =
          content == Content::kNoisy ? uint8_t(next()) : uint8_t(std::lround(shade));
    }
  for (int r = 0; r < p.ChromaHeight(); ++r)
    for (int c = 0; c < p.ChromaWidth(); ++c) {
      p.u[size_t(r) * p.chroma_stride + c] =
          content == Content::kNoisy ? uint8_t(next()) : uint8_t(128 + 60 * std::sin(c / 19.0));
      p.v[size_t(r) * p.chroma_stride + c] =
          content == Content::kNoisy ? uint8_t(next()) : uint8_t(128 - 60 * std::cos(r / 13.0));
    }
  return p;
}

// Quantised coefficients of one component as libjpeg reads them: blocks in raster order, each in
// natural order. warnings counts libjpeg's complaints about the data (a wrong MCU count among them).
struct Coefficients {
  int width_in_blocks = 0, height_in_blocks = 0;
  std::vector<std::array<int16_t, 64>> blocks;
  std::array<int, 64> quant{};  // the component's quantisation table as the file states it, natural order
};

// mgr must stay the first member. libjpeg hands the callbacks a pointer to it in cinfo->err, and
// the casts back to JpegError hold only while both share one address.
struct JpegError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
  int warnings;
};

// libjpeg requires that error_exit does not return, so this jumps back to the setjmp in
// ReadCoefficients.
void OnError(j_common_ptr cinfo) { longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1); }
void OnMessage(j_common_ptr cinfo, int level) {
  // Negative levels are warnings about damaged data; the others are trace messages and are
  // dropped.
  if (level < 0) ++reinterpret_cast<JpegError*>(cinfo->err)->warnings;
}

// False when libjpeg fails; only plain objects live across its long jump.
bool ReadCoefficients(const std::vector<uint8_t>& file, Coefficients (&out)[3], int& warnings, int& width,
                      int& height) {
  jpeg_decompress_struct cinfo;
  JpegError error;
  // jpeg_std_error fills in the default handlers, so the two replacements have to be set after it.
  cinfo.err = jpeg_std_error(&error.mgr);
  error.mgr.error_exit = OnError;
  error.mgr.emit_message = OnMessage;
  error.warnings = 0;
  jpeg_create_decompress(&cinfo);
  // setjmp returns 0 when first called and 1 when OnError jumps here; the second return frees the
  // decompressor and reports failure.
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_mem_src(&cinfo, file.data(), static_cast<unsigned long>(file.size()));
  jpeg_read_header(&cinfo, TRUE);
  // Decodes the entropy-coded data but stops before dequantisation and the inverse transform,
  // which gives the very integers that the encoder wrote.
  jvirt_barray_ptr* arrays = jpeg_read_coefficients(&cinfo);
  width = int(cinfo.image_width);
  height = int(cinfo.image_height);
  for (int comp = 0; comp < 3 && comp < cinfo.num_components; ++comp) {
    const jpeg_component_info& info = cinfo.comp_info[comp];
    out[comp].width_in_blocks = int(info.width_in_blocks);
    for (int i = 0; i < 64; ++i) out[comp].quant[i] = info.quant_table->quantval[i];
    out[comp].height_in_blocks = int(info.height_in_blocks);
    for (JDIMENSION by = 0; by < info.height_in_blocks; ++by) {
      // Asks for one row of blocks at a time, and FALSE requests it for reading only. Going
      // through by and then bx produces the raster order that the comparison indexes by.
      JBLOCKARRAY row = cinfo.mem->access_virt_barray(reinterpret_cast<j_common_ptr>(&cinfo), arrays[comp], by, 1,
                                                      FALSE);
      for (JDIMENSION bx = 0; bx < info.width_in_blocks; ++bx) {
        std::array<int16_t, 64> block;
        for (int i = 0; i < 64; ++i) block[i] = row[0][bx][i];
        out[comp].blocks.push_back(block);
      }
    }
  }
  jpeg_finish_decompress(&cinfo);
  // Read after jpeg_finish_decompress, so complaints about the end of the data are counted as
  // well.
  warnings = error.warnings;
  jpeg_destroy_decompress(&cinfo);
  return true;
}

// The orthonormal 2-D DCT-II of one block in double precision, quantised by the file's rule: x + 0.5
// truncated toward zero. Positions whose exact value lies within 1e-3 of a rounding boundary are
// marked uncertain (-32768), since single precision may fall on either side. (The tables themselves
// are checked against libjpeg's in SegmentLayoutAndTablesOf640x480.)
std::array<int, 64> ReferenceBlock(const Picture& p, int component, const std::array<int, 64>& quant, int top,
                                   int left) {
  double f[8][8];
  // Subtracting 128 centres the samples on zero, as JPEG does before the transform.
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) f[r][c] = p.At(component, top + r, left + c) - 128.0;
  static const auto kCos = [] {
    std::array<std::array<double, 8>, 8> t;  // t[x][k] = cos((2x + 1) k pi / 16)
    for (int x = 0; x < 8; ++x)
      for (int k = 0; k < 8; ++k) t[x][k] = std::cos((2 * x + 1) * k * M_PI / 16);
    return t;
  }();
  double rows[8][8];  // rows[r][v]: the transform of row r
  // The transform is separable: rows first, then columns of the result. That takes 1,024
  // multiplications per block where the direct double sum would take 4,096.
  for (int r = 0; r < 8; ++r)
    for (int v = 0; v < 8; ++v) {
      double sum = 0;
      for (int c = 0; c < 8; ++c) sum += f[r][c] * kCos[c][v];
      rows[r][v] = sum;
    }
  std::array<int, 64> out;
  for (int u = 0; u < 8; ++u)
    for (int v = 0; v < 8; ++v) {
      double sum = 0;
      for (int r = 0; r < 8; ++r) sum += rows[r][v] * kCos[r][u];
      const double cu = u ? 1.0 : M_SQRT1_2, cv = v ? 1.0 : M_SQRT1_2;
      // The scale makes the transform orthonormal. A flat block of samples 148 has f = 20
      // everywhere and a sum of 1,280 at u = v = 0; times 0.25 and 0.5 that is 160, and with a
      // quantiser of 5 the result is 32.
      const double x = 0.25 * cu * cv * sum / quant[u * 8 + v] + 0.5;
      // Truncating after adding 0.5 is not symmetric: 3.7 becomes 4.2 and gives 4, while -3.7
      // becomes -3.2 and gives -3. An exact zero becomes 0.5, far from a boundary, so empty
      // positions are still checked.
      out[u * 8 + v] = std::fabs(x - std::round(x)) < 1e-3 ? -32768 : int(std::trunc(x));
    }
  return out;
}

struct SizeCase {
  const char* name;
  int width, height, luma_stride, chroma_stride;
  Content content;
};

// The sizes cover whole blocks, a single pixel, and edges that end inside a block, such as 9x17
// with 2x3 blocks. Some strides are wider than the rows: 704 pixels need 352 chroma samples per
// row but have a stride of 384.
const SizeCase kSizes[] = {
    {"640x480", 640, 480, 0, 0, Content::kSmooth},
    {"odd_37x21_padded_strides", 37, 21, 64, 40, Content::kSmooth},
    {"d1_704_chroma_stride_384", 704, 96, 704, 384, Content::kSmooth},
    {"1x1", 1, 1, 0, 0, Content::kSmooth},
    {"8x8", 8, 8, 0, 0, Content::kSmooth},
    {"9x17", 9, 17, 0, 0, Content::kSmooth},
    {"noise_128x128", 128, 128, 0, 0, Content::kNoisy},
    {"noise_odd_45x13", 45, 13, 48, 24, Content::kNoisy},
};

TEST(SnapshotEncoder, CoefficientsAreTheQuantisedTransformOfThePicture) {
  for (const SizeCase& sc : kSizes) {
    SCOPED_TRACE(sc.name);
    const Picture p = MakePicture(sc.width, sc.height, sc.content, sc.luma_stride, sc.chroma_stride);
    std::vector<uint8_t> file;
    const size_t length = p.Encode(&file);
    ASSERT_EQ(length, file.size());
    Coefficients coefficients[3];
    // Starting from -1 keeps the warning check from passing on a value that was not filled in.
    int warnings = -1, width = 0, height = 0;
    ASSERT_TRUE(ReadCoefficients(file, coefficients, warnings, width, height));
    EXPECT_EQ(warnings, 0);
    EXPECT_EQ(width, sc.width);
    EXPECT_EQ(height, sc.height);
    // Rounded up to whole blocks, so 37x21 gives 5x3. All three components must have this same
    // grid, because the file stores chroma at full resolution.
    const int blocks_across = (sc.width + 7) / 8, blocks_down = (sc.height + 7) / 8;
    int uncertain = 0, mismatches = 0;
    for (int comp = 0; comp < 3; ++comp) {
      ASSERT_EQ(coefficients[comp].width_in_blocks, blocks_across);
      ASSERT_EQ(coefficients[comp].height_in_blocks, blocks_down);
      for (int by = 0; by < blocks_down; ++by)
        for (int bx = 0; bx < blocks_across; ++bx) {
          const std::array<int, 64> expected = ReferenceBlock(p, comp, coefficients[comp].quant, by * 8, bx * 8);
          const std::array<int16_t, 64>& got = coefficients[comp].blocks[size_t(by) * blocks_across + bx];
          for (int i = 0; i < 64; ++i) {
            if (expected[i] == -32768) {
              ++uncertain;
            } else if (got[i] != expected[i] && mismatches++ < 5) {
              ADD_FAILURE() << "component " << comp << " block (" << by << ", " << bx << ") coefficient " << i
                            << ": " << got[i] << " instead of " << expected[i];
            }
          }
        }
    }
    EXPECT_EQ(mismatches, 0);
    // Keeps the uncertain positions below one percent. The division is on integers: a single-block
    // picture gives 192 / 100 = 1, so there no position may be uncertain.
    EXPECT_LT(uncertain, 3 * 64 * blocks_across * blocks_down / 100) << "too few positions checked";
  }
}

double Psnr(const uint8_t* decoded, const Picture& p, int component) {
  double sum = 0;
  for (int r = 0; r < p.height; ++r)
    for (int c = 0; c < p.width; ++c) {
      // The decoded plane is tightly packed at full resolution, whereas At skips the source's
      // padding and repeats its chroma samples to match.
      const double d = double(decoded[size_t(r) * p.width + c]) - p.At(component, r, c);
      sum += d * d;
    }
  const double mse = sum / (double(p.width) * p.height);
  // Identical planes would divide by zero, so 99 stands for a perfect match. The 30 dB asked for
  // below allows a mean squared error of about 65.
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

TEST(SnapshotEncoder, LibjpegDecodesTheFileToThePicture) {
  for (const SizeCase& sc : kSizes) {
    // Noisy cases are left to the coefficient test, which does not depend on how close the decoded
    // picture comes to the source.
    if (sc.content != Content::kSmooth) continue;
    SCOPED_TRACE(sc.name);
    const Picture p = MakePicture(sc.width, sc.height, sc.content, sc.luma_stride, sc.chroma_stride);
    std::vector<uint8_t> file;
    ASSERT_GT(p.Encode(&file), 0u);
    tjhandle tj = tjInitDecompress();
    int width = 0, height = 0, subsamp = -1, colorspace = -1;
    ASSERT_EQ(tjDecompressHeader3(tj, file.data(), file.size(), &width, &height, &subsamp, &colorspace), 0);
    EXPECT_EQ(width, sc.width);
    EXPECT_EQ(height, sc.height);
    // The input has chroma at half resolution, but the file must state 4:4:4, so each decoded
    // plane below is given width * height bytes.
    EXPECT_EQ(subsamp, TJSAMP_444);
    EXPECT_EQ(colorspace, TJCS_YCbCr);
    std::vector<uint8_t> planes[3];
    unsigned char* dst[3];
    int strides[3];
    for (int i = 0; i < 3; ++i) {
      planes[i].resize(size_t(width) * height);
      dst[i] = planes[i].data();
      strides[i] = width;
    }
    // Decoding to planes avoids a conversion to RGB, so the samples can be compared directly. The
    // flag turns libjpeg's warnings into failures.
    ASSERT_EQ(tjDecompressToYUVPlanes(tj, file.data(), file.size(), dst, width, strides, height,
                                      TJFLAG_STOPONWARNING),
              0)
        << tjGetErrorStr2(tj);
    tjDestroy(tj);
    for (int comp = 0; comp < 3; ++comp) EXPECT_GE(Psnr(planes[comp].data(), p, comp), 30.0) << "component " << comp;
  }
}

// Segments of a JPEG file up to and including SOS: offset and bytes of each, by marker.
std::multimap<uint8_t, std::pair<size_t, std::vector<uint8_t>>> Segments(const std::vector<uint8_t>& file) {
  std::multimap<uint8_t, std::pair<size_t, std::vector<uint8_t>>> out;
  // Skips the two bytes of the start marker, which carries no length.
  size_t i = 2;
  while (i + 4 <= file.size() && file[i] == 0xFF) {
    const uint8_t marker = file[i + 1];
    // The length is big-endian and includes its own two bytes but not the marker, so a segment
    // takes 2 + length bytes. A length of 16 at offset 2 puts the next segment at 20.
    const size_t length = size_t(file[i + 2]) << 8 | file[i + 3];
    out.emplace(marker, std::make_pair(i, std::vector<uint8_t>(file.begin() + i, file.begin() + i + 2 + length)));
    // Entropy-coded data without a length field follows SOS, so walking from segment to segment
    // has to end here.
    if (marker == 0xDA) break;
    i += 2 + length;
  }
  return out;
}

TEST(SnapshotEncoder, SegmentLayoutAndTablesOf640x480) {
  const Picture p = MakePicture(640, 480, Content::kSmooth);
  std::vector<uint8_t> file;
  // The SOS segment starts at 609 and takes 14 bytes, so the headers end at 623 and a longer file
  // holds picture data as well.
  ASSERT_GT(p.Encode(&file), 623u);
  const struct {
    size_t offset;
    std::vector<uint8_t> bytes;
  } expected[] = {
      {0, {0xFF, 0xD8}},
      {2, {0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00}},
      {20, {0xFF, 0xDB, 0x00, 0x43, 0x00}},
      {89, {0xFF, 0xDB, 0x00, 0x43, 0x01}},
      {158, {0xFF, 0xC0, 0x00, 0x11, 0x08, 0x01, 0xE0, 0x02, 0x80, 0x03, 0x01, 0x11, 0x00, 0x02, 0x11, 0x01, 0x03,
             0x11, 0x01}},
      {177, {0xFF, 0xC4, 0x00, 0x1F, 0x00}},
      {210, {0xFF, 0xC4, 0x00, 0x1F, 0x01}},
      {243, {0xFF, 0xC4, 0x00, 0xB5, 0x10}},
      {426, {0xFF, 0xC4, 0x00, 0xB5, 0x11}},
      {609, {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00}},
      {file.size() - 2, {0xFF, 0xD9}},
  };
  // For the tables just the marker, length and identifier are compared here; their contents are
  // checked against libjpeg's further down.
  for (const auto& e : expected) {
    SCOPED_TRACE(e.offset);
    ASSERT_LE(e.offset + e.bytes.size(), file.size());
    EXPECT_EQ(std::vector<uint8_t>(file.begin() + e.offset, file.begin() + e.offset + e.bytes.size()), e.bytes);
  }

  // libjpeg at quality 85 (its scaling of the example tables to 30 %) with the standard Huffman
  // tables writes the same JFIF header, quantisation tables and Huffman tables, in its own order.
  const int n = 640 * 480;
  std::vector<uint8_t> planes(size_t(n) * 3);
  // Indexing by i alone works because this picture was made without padding. The chroma planes can
  // be plain grey, since the tables compared below do not depend on the picture.
  for (int i = 0; i < n; ++i) planes[i] = p.y[i];
  std::fill(planes.begin() + n, planes.end(), 128);
  const unsigned char* src[3] = {planes.data(), planes.data() + n, planes.data() + 2 * n};
  tjhandle tj = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  ASSERT_EQ(tjCompressFromYUVPlanes(tj, src, 640, nullptr, 480, TJSAMP_444, &jpeg, &size, 85, 0), 0);
  const std::vector<uint8_t> theirs(jpeg, jpeg + size);
  tjFree(jpeg);
  tjDestroy(tj);
  const auto ours_segments = Segments(file), their_segments = Segments(theirs);
  for (uint8_t marker : {uint8_t{0xE0}, uint8_t{0xDB}, uint8_t{0xC4}}) {
    SCOPED_TRACE(int(marker));
    std::vector<std::vector<uint8_t>> a, b;
    for (auto [it, end] = ours_segments.equal_range(marker); it != end; ++it) a.push_back(it->second.second);
    for (auto [it, end] = their_segments.equal_range(marker); it != end; ++it) b.push_back(it->second.second);
    // The two encoders order their segments differently, so both lists are sorted before the
    // comparison.
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    // Without this check, two files that both lacked the segment would compare as equal.
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(a, b);
  }
}

TEST(SnapshotEncoder, AFileLargerThanTheStartingBufferGrowsIt) {
  // Noise hardly compresses, so the file comes out larger than the luma plane's 16,384 bytes.
  const Picture p = MakePicture(128, 128, Content::kNoisy);
  std::vector<uint8_t> file;
  const size_t length = p.Encode(&file);
  EXPECT_GT(length, size_t(p.luma_stride) * p.height);
  // After growing, the vector must be cut to the bytes written, and the end marker must sit in its
  // last two.
  ASSERT_EQ(file.size(), length);
  EXPECT_EQ(file[length - 2], 0xFF);
  EXPECT_EQ(file[length - 1], 0xD9);
  tjhandle tj = tjInitDecompress();
  std::vector<uint8_t> rgb(size_t(128) * 128 * 3);
  // A full decode that stops at warnings would reveal data damaged or missing after the buffer
  // grew. The pitch of 0 means tightly packed rows.
  EXPECT_EQ(tjDecompress2(tj, file.data(), file.size(), rgb.data(), 128, 0, 128, TJPF_RGB, TJFLAG_STOPONWARNING), 0)
      << tjGetErrorStr2(tj);
  tjDestroy(tj);
}

TEST(SnapshotEncoder, InvalidPicturesGiveNoFile) {
  const Picture p = MakePicture(16, 16, Content::kSmooth);
  // Each case spoils one property of a valid 16x16 picture with strides 16 and 8. For the width of
  // 65,536, one more than 16 bits can hold, the strides are made large enough that the width alone
  // is at fault; the planes are far smaller, so the refusal must come before any sample is read.
  const struct {
    const char* name;
    const uint8_t *y, *u, *v;
    int luma_stride, chroma_stride, width, height;
  } cases[] = {
      {"no luma", nullptr, p.u.data(), p.v.data(), 16, 8, 16, 16},
      {"no chroma", p.y.data(), nullptr, p.v.data(), 16, 8, 16, 16},
      {"zero width", p.y.data(), p.u.data(), p.v.data(), 16, 8, 0, 16},
      {"negative height", p.y.data(), p.u.data(), p.v.data(), 16, 8, 16, -1},
      {"wider than a frame header states", p.y.data(), p.u.data(), p.v.data(), 70000, 35000, 65536, 1},
      {"luma stride short of the width", p.y.data(), p.u.data(), p.v.data(), 15, 8, 16, 16},
      {"chroma stride short of the width", p.y.data(), p.u.data(), p.v.data(), 16, 7, 16, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The vector starts with ten bytes, so finding it empty shows that a refusal clears old
    // contents.
    std::vector<uint8_t> out(10, 1);
    EXPECT_EQ(EncodeJpeg(c.y, c.u, c.v, c.luma_stride, c.chroma_stride, c.width, c.height, &out), 0u);
    EXPECT_TRUE(out.empty());
  }
  // The picture is valid here; a null output alone must give 0.
  EXPECT_EQ(EncodeJpeg(p.y.data(), p.u.data(), p.v.data(), 16, 8, 16, 16, nullptr), 0u);
}

}  // namespace
