// The MJPEG decoder library against images that libturbojpeg compresses in the test: every sampling
// comes out as 4:2:0 matching the source, and damaged input fails without a picture.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "vendor/mjpeg/hi_mjpeg_dec.h"

namespace {

// A smooth 4:4:4 test picture; Cb and Cr vary differently so that swapped or shifted planes show.
struct Yuv444 {
  int width, height;
  // Full-size planes, rows packed without padding: the sample at row r, column c is at r * width +
  // c, which is the layout Subsample and PadLuma index.
  std::vector<uint8_t> y, cb, cr;
};

// Luma waves diagonally, Cb rises from left to right and Cr falls from top to bottom. The formulas
// keep luma within 40 to 210, Cb within 60 to 190 and Cr within 60 to 200, so the casts to uint8_t
// cannot wrap.
Yuv444 MakePicture(int width, int height) {
  Yuv444 p{width, height, {}, {}, {}};
  const size_t n = size_t(width) * height;
  p.y.resize(n);
  p.cb.resize(n);
  p.cr.resize(n);
  for (int r = 0; r < height; ++r)
    for (int c = 0; c < width; ++c) {
      const double fx = double(c) / width, fy = double(r) / height;
      p.y[r * width + c] = uint8_t(40 + 170 * (0.5 + 0.5 * std::sin(6.0 * fx + 2.0 * fy)));
      p.cb[r * width + c] = uint8_t(60 + 130 * fx);
      p.cr[r * width + c] = uint8_t(200 - 140 * fy);
    }
  return p;
}

// Box-averages a full-size plane down by (hf, vf), repeating the last row and column at the edges.
std::vector<uint8_t> Subsample(const std::vector<uint8_t>& src, int width, int height, int hf, int vf, int& out_w,
                               int& out_h) {
  // Rounds up so that a partial block at the edge still gets a sample: width 333 with hf 2 gives
  // 167.
  out_w = (width + hf - 1) / hf;
  out_h = (height + vf - 1) / vf;
  std::vector<uint8_t> out(size_t(out_w) * out_h);
  for (int r = 0; r < out_h; ++r)
    for (int c = 0; c < out_w; ++c) {
      int sum = 0;
      for (int dy = 0; dy < vf; ++dy)
        for (int dx = 0; dx < hf; ++dx)
          sum += src[std::min(r * vf + dy, height - 1) * width + std::min(c * hf + dx, width - 1)];
      // Adding half the divisor rounds to nearest: a 2x2 block summing to 403 gives (403 + 2) / 4
      // = 101.
      out[r * out_w + c] = uint8_t((sum + hf * vf / 2) / (hf * vf));
    }
  return out;
}

// libturbojpeg reads the luma plane padded to whole chroma samples: repeat the edges into the pad.
std::vector<uint8_t> PadLuma(const Yuv444& p, int subsamp, int& stride) {
  // For 4:2:0 a width of 333 gives a stride of 334, so the last column is stored twice.
  stride = tjPlaneWidth(0, p.width, subsamp);
  const int rows = tjPlaneHeight(0, p.height, subsamp);
  std::vector<uint8_t> out(size_t(stride) * rows);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < stride; ++c)
      out[size_t(r) * stride + c] = p.y[std::min(r, p.height - 1) * p.width + std::min(c, p.width - 1)];
  return out;
}

// Feeds ready-made planes to libturbojpeg, so no RGB conversion blurs the comparison with the
// source. The MCU size divided by 8 gives the chroma reduction: 4:2:0 has 16x16, hence 2 and 2;
// 4:1:1 has 32x8, hence 4 and 1.
std::vector<uint8_t> Compress(const Yuv444& p, int subsamp, int quality = 95) {
  const int hf = tjMCUWidth[subsamp] / 8, vf = tjMCUHeight[subsamp] / 8;
  int cw = 0, ch = 0, luma_stride = 0;
  std::vector<uint8_t> cb = Subsample(p.cb, p.width, p.height, hf, vf, cw, ch);
  std::vector<uint8_t> cr = Subsample(p.cr, p.width, p.height, hf, vf, cw, ch);
  const std::vector<uint8_t> y = PadLuma(p, subsamp, luma_stride);
  const unsigned char* planes[3] = {y.data(), cb.data(), cr.data()};
  int strides[3] = {luma_stride, cw, cw};
  tjhandle tj = tjInitCompress();
  // A null buffer with size 0 makes libturbojpeg allocate the output, which therefore has to be
  // released with tjFree, after the bytes are copied out.
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  const int rc = tjCompressFromYUVPlanes(tj, planes, p.width, strides, p.height, subsamp, &jpeg, &size, quality, 0);
  // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function returning
  // void.
  EXPECT_EQ(rc, 0) << tjGetErrorStr2(tj);
  std::vector<uint8_t> out(jpeg, jpeg + size);
  tjFree(jpeg);
  tjDestroy(tj);
  return out;
}

// Peak signal-to-noise ratio in dB over width x height samples; separate strides keep row padding
// out of the sum. A mean squared error of 1 gives about 48.1 dB, and the 38 dB asked of luma
// allows about 10.3.
double Psnr(const uint8_t* a, int a_stride, const uint8_t* b, int b_stride, int width, int height) {
  double sum = 0;
  for (int r = 0; r < height; ++r)
    for (int c = 0; c < width; ++c) {
      const double d = double(a[r * a_stride + c]) - b[r * b_stride + c];
      sum += d * d;
    }
  const double mse = sum / (double(width) * height);
  // Identical planes would divide by zero, so they get a fixed value above the thresholds used
  // here.
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

class MjpegDecoder : public ::testing::Test {
 protected:
  void SetUp() override {
    HI_MJPEG_DEC_ATTR attr{};
    // PictureSizeMayChangeBetweenFrames relies on this limit being smaller than its 1280x720
    // picture.
    attr.max_width = 720;
    attr.max_height = 576;
    handle_ = HiMJPEGDecCreate(&attr);
    ASSERT_NE(handle_, nullptr);
  }
  // Runs even when an assertion ended the test early or SetUp failed, so it may pass null. It
  // destroys whatever handle_ holds at that point, including a decoder the test put there itself.
  void TearDown() override { HiMJPEGDecDestroy(handle_); }

  int32_t Decode(const std::vector<uint8_t>& jpeg, HI_MJPEG_PICTURE& pic) {
    return HiMJPEGDecFrame(handle_, jpeg.data(), uint32_t(jpeg.size()), 0, 0, &pic, 0);
  }

  // Decodes the picture compressed at subsamp and compares it with the source brought to 4:2:0.
  void ExpectMatches(const Yuv444& src, int subsamp) {
    // A failed ASSERT here leaves only this helper, not the calling test, so a loop over several
    // cases goes on to the next one.
    HI_MJPEG_PICTURE pic{};
    ASSERT_EQ(Decode(Compress(src, subsamp), pic), HI_MJPEG_DEC_OK);
    ASSERT_EQ(pic.width, uint32_t(src.width));
    ASSERT_EQ(pic.height, uint32_t(src.height));
    ASSERT_GE(pic.luma_stride, pic.width);
    // Together with the check against cw below, this means an odd width needs a padded luma row:
    // width 333 has 167 chroma columns, so a luma stride of 333 would halve to 166, one too few.
    ASSERT_EQ(pic.chroma_stride, pic.luma_stride / 2);
    EXPECT_GE(Psnr(pic.y, int(pic.luma_stride), src.y.data(), src.width, src.width, src.height), 38.0);
    int cw = 0, ch = 0;
    // The reference is reduced by 2x2 whatever sampling the JPEG used, since the output is 4:2:0
    // in every case. For 4:1:1 the decoder has to widen chroma horizontally and reduce it
    // vertically to match.
    const std::vector<uint8_t> cb = Subsample(src.cb, src.width, src.height, 2, 2, cw, ch);
    const std::vector<uint8_t> cr = Subsample(src.cr, src.width, src.height, 2, 2, cw, ch);
    ASSERT_GE(int(pic.chroma_stride), cw);
    EXPECT_GE(Psnr(pic.u, int(pic.chroma_stride), cb.data(), cw, cw, ch), 36.0) << "Cb";
    EXPECT_GE(Psnr(pic.v, int(pic.chroma_stride), cr.data(), cw, cw, ch), 36.0) << "Cr";
  }

  // Owned by the fixture. A test that replaces it must destroy the old decoder first and leave the
  // new one, or null, for TearDown.
  HI_MJPEG_DEC_HANDLE handle_ = nullptr;
};

struct SamplingCase {
  const char* name;
  int subsamp;
  int width, height;
};

// The odd sizes end in partial blocks: 17x9 at 4:4:4 needs 3x2 blocks of 8x8, with one column and
// one row of real samples in the last ones. 1x1 is the extreme, where a single pixel still needs a
// chroma sample.
const SamplingCase kSamplingCases[] = {
    {"420", TJSAMP_420, 640, 480},     {"420_odd", TJSAMP_420, 333, 199}, {"422", TJSAMP_422, 640, 480},
    {"422_odd", TJSAMP_422, 101, 67},  {"444", TJSAMP_444, 64, 48},       {"444_odd", TJSAMP_444, 17, 9},
    {"440", TJSAMP_440, 90, 62},       {"411", TJSAMP_411, 130, 34},      {"420_1x1", TJSAMP_420, 1, 1},
    {"422_1080p", TJSAMP_422, 1920, 1080},
};

TEST_F(MjpegDecoder, EverySamplingComesOutAs420MatchingTheSource) {
  for (const SamplingCase& c : kSamplingCases) {
    SCOPED_TRACE(c.name);
    // A decoder of its own with no size given, so that its buffers are no larger than this picture
    // needs and an overrun shows under the address sanitizer.
    HiMJPEGDecDestroy(handle_);
    HI_MJPEG_DEC_ATTR attr{};
    handle_ = HiMJPEGDecCreate(&attr);
    ASSERT_NE(handle_, nullptr);
    ExpectMatches(MakePicture(c.width, c.height), c.subsamp);
  }
}

TEST_F(MjpegDecoder, GreyImageGetsNeutralChroma) {
  Yuv444 src = MakePicture(77, 41);
  tjhandle tj = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  int luma_stride = 0;
  // Compress supplies chroma planes, so this test calls libturbojpeg itself. Grey has no chroma to
  // align to, and the stride stays at 77.
  const std::vector<uint8_t> y = PadLuma(src, TJSAMP_GRAY, luma_stride);
  const unsigned char* planes[3] = {y.data(), nullptr, nullptr};
  int strides[3] = {luma_stride, 0, 0};
  ASSERT_EQ(tjCompressFromYUVPlanes(tj, planes, src.width, strides, src.height, TJSAMP_GRAY, &jpeg, &size, 95, 0), 0);
  std::vector<uint8_t> bytes(jpeg, jpeg + size);
  tjFree(jpeg);
  tjDestroy(tj);

  HI_MJPEG_PICTURE pic{};
  ASSERT_EQ(Decode(bytes, pic), HI_MJPEG_DEC_OK);
  EXPECT_GE(Psnr(pic.y, int(pic.luma_stride), src.y.data(), src.width, src.width, src.height), 38.0);
  // 77x41 has 39x21 chroma samples, both halves rounded up. The file carries no chroma, so there
  // is no coding loss to tolerate and the value must be exactly 128, the zero point of Cb and Cr.
  for (int r = 0; r < (src.height + 1) / 2; ++r)
    for (int c = 0; c < (src.width + 1) / 2; ++c) {
      ASSERT_EQ(pic.u[r * pic.chroma_stride + c], 128);
      ASSERT_EQ(pic.v[r * pic.chroma_stride + c], 128);
    }
}

// A stream whose picture size changes (and exceeds the size given at creation) is decoded throughout;
// each picture is described by the record of its own call.
TEST_F(MjpegDecoder, PictureSizeMayChangeBetweenFrames) {
  const Yuv444 small = MakePicture(160, 120), large = MakePicture(1280, 720);
  const std::vector<uint8_t> small_jpeg = Compress(small, TJSAMP_422), large_jpeg = Compress(large, TJSAMP_420);
  // Going up and back down checks both that the buffers grow and that the large picture leaves no
  // stale size or stride behind. The pointers also tell which JPEG to use, by address.
  for (const auto* src : {&small, &large, &small}) {
    HI_MJPEG_PICTURE pic{};
    ASSERT_EQ(Decode(src == &small ? small_jpeg : large_jpeg, pic), HI_MJPEG_DEC_OK);
    EXPECT_EQ(pic.width, uint32_t(src->width));
    EXPECT_GE(Psnr(pic.y, int(pic.luma_stride), src->y.data(), src->width, src->width, src->height), 38.0);
  }
}

// Works on its own copy and rewrites the size in the first baseline frame header, leaving the
// coded data as it was, so header and contents disagree.
std::vector<uint8_t> WithSofSize(std::vector<uint8_t> jpeg, int width, int height) {
  for (size_t i = 0; i + 8 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      // Height comes before width, each with its high byte first, after the marker, a two-byte
      // length and the precision byte. 9000 is 0x2328 and is stored as 0x23, 0x28.
      jpeg[i + 5] = uint8_t(height >> 8);
      jpeg[i + 6] = uint8_t(height);
      jpeg[i + 7] = uint8_t(width >> 8);
      jpeg[i + 8] = uint8_t(width);
      return jpeg;
    }
  ADD_FAILURE() << "no SOF0";
  return jpeg;
}

TEST_F(MjpegDecoder, DamagedImagesFailAndLeaveThePictureRecordAlone) {
  const std::vector<uint8_t> good = Compress(MakePicture(320, 240), TJSAMP_422);
  std::vector<uint8_t> garbage(4096);
  // A fixed seed gives the same garbage on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (auto& b : garbage) b = uint8_t(rng());
  std::vector<uint8_t> soi_then_garbage = garbage;
  soi_then_garbage[0] = 0xFF;
  soi_then_garbage[1] = 0xD8;
  // Entropy-coded data replaced by markers that cannot occur there.
  std::vector<uint8_t> bad_scan = good;
  // Overwrites 64 bytes from the middle of the file with 32 marker pairs. Inside a scan, 0xFF may
  // only be followed by a stuffed zero or a restart marker.
  for (size_t i = good.size() / 2; i < good.size() / 2 + 64; i += 2) {
    bad_scan[i] = 0xFF;
    bad_scan[i + 1] = 0xC4;
  }
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    int32_t expected;
  } cases[] = {
      {"truncated_to_10_percent", {good.begin(), good.begin() + good.size() / 10}, HI_MJPEG_DEC_ERR_STREAM},
      {"truncated_to_half", {good.begin(), good.begin() + good.size() / 2}, HI_MJPEG_DEC_ERR_STREAM},
      {"end_marker_missing", {good.begin(), good.end() - 2}, HI_MJPEG_DEC_ERR_STREAM},
      {"headers_only", {good.begin(), good.begin() + 620}, HI_MJPEG_DEC_ERR_STREAM},
      {"start_marker_only", {0xFF, 0xD8}, HI_MJPEG_DEC_ERR_STREAM},
      {"garbage", garbage, HI_MJPEG_DEC_ERR_STREAM},
      {"start_marker_then_garbage", soi_then_garbage, HI_MJPEG_DEC_ERR_STREAM},
      {"markers_in_scan", bad_scan, HI_MJPEG_DEC_ERR_STREAM},
      {"zero_width", WithSofSize(good, 0, 240), HI_MJPEG_DEC_ERR_STREAM},
      {"too_large", WithSofSize(good, 320, 9000), HI_MJPEG_DEC_ERR_TOO_LARGE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HI_MJPEG_PICTURE pic{};
    // A value no case could produce, so that any write to the record on failure shows; y starts
    // null for the same purpose.
    pic.width = 12345;
    EXPECT_EQ(Decode(c.bytes, pic), c.expected);
    EXPECT_EQ(pic.width, 12345u);
    EXPECT_EQ(pic.y, nullptr);
    // Decoding a good image after each bad one ties leftover decoder damage to the case that
    // caused it, which the single check at the end could not do.
    HI_MJPEG_PICTURE after{};
    EXPECT_EQ(Decode(good, after), HI_MJPEG_DEC_OK) << "the next good image after this one";
  }
  // The decoder is still good after all of that.
  HI_MJPEG_PICTURE pic{};
  EXPECT_EQ(Decode(good, pic), HI_MJPEG_DEC_OK);
}

TEST_F(MjpegDecoder, CmykImageIsRefused) {
  const int width = 32, height = 16;
  // Four bytes per pixel. The image is well formed, so the refusal has to come from its four
  // colour components and be reported as unsupported, not as a stream error.
  std::vector<uint8_t> cmyk(size_t(width) * height * 4, 100);
  tjhandle tj = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  ASSERT_EQ(tjCompress2(tj, cmyk.data(), width, 0, height, TJPF_CMYK, &jpeg, &size, TJSAMP_444, 90, 0), 0);
  std::vector<uint8_t> bytes(jpeg, jpeg + size);
  tjFree(jpeg);
  tjDestroy(tj);
  HI_MJPEG_PICTURE pic{};
  EXPECT_EQ(Decode(bytes, pic), HI_MJPEG_DEC_ERR_UNSUPPORTED);
}

TEST(MjpegDecoderApi, NullArgumentsAreRefused) {
  EXPECT_EQ(HiMJPEGDecCreate(nullptr), nullptr);
  HiMJPEGDecDestroy(nullptr);
  HI_MJPEG_DEC_ATTR attr{};  // no maximum size: the buffers are sized by the first picture
  HI_MJPEG_DEC_HANDLE h = HiMJPEGDecCreate(&attr);
  ASSERT_NE(h, nullptr);
  // A readable byte lets each call below get exactly one argument wrong: the handle, the data, the
  // size or the picture record.
  const uint8_t byte = 0xFF;
  HI_MJPEG_PICTURE pic{};
  EXPECT_EQ(HiMJPEGDecFrame(nullptr, &byte, 1, 0, 0, &pic, 0), HI_MJPEG_DEC_ERR_ARGUMENT);
  EXPECT_EQ(HiMJPEGDecFrame(h, nullptr, 1, 0, 0, &pic, 0), HI_MJPEG_DEC_ERR_ARGUMENT);
  EXPECT_EQ(HiMJPEGDecFrame(h, &byte, 0, 0, 0, &pic, 0), HI_MJPEG_DEC_ERR_ARGUMENT);
  EXPECT_EQ(HiMJPEGDecFrame(h, &byte, 1, 0, 0, nullptr, 0), HI_MJPEG_DEC_ERR_ARGUMENT);
  HiMJPEGDecDestroy(h);
}

}  // namespace
