/*
 * Draws moving 4:2:0 pictures from a formula, has them encoded with x264 and measures how far two
 * planes differ. The encoder callback draws each picture from its index alone, so MakeTestPicture
 * with the same size and index gives the source picture again without storing it.
 */
#include "video/avcodec_test_stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "support/x264_stream.h"

TestPicture MakeTestPicture(int width, int height, int index) {
  TestPicture p;
  p.width = width;
  p.height = height;
  p.y.resize(size_t(width) * height);
  p.u.resize(size_t(width / 2) * (height / 2));
  p.v.resize(p.u.size());
  // Luma stays within 38 to 218, so the cast can't wrap. Each index step shifts the pattern by 9
  // columns and 5 rows, which gives the encoder motion.
  for (int r = 0; r < height; ++r)
    for (int c = 0; c < width; ++c)
      p.y[r * width + c] =
          uint8_t(128 + 90 * std::sin((c + 9.0 * index) / 11.0) * std::cos((r - 5.0 * index) / 13.0));
  for (int r = 0; r < height / 2; ++r)
    for (int c = 0; c < width / 2; ++c) {
      p.u[r * (width / 2) + c] = uint8_t(128 + 60 * std::sin((c + 3.0 * index) / 17.0));
      p.v[r * (width / 2) + c] = uint8_t(128 + 60 * std::cos((r + 2.0 * index) / 19.0));
    }
  return p;
}

std::vector<std::vector<uint8_t>> EncodeTestStream(int width, int height, int count, int gop) {
  auto stream = tovex::testing::EncodeX264(width, height, count, gop, "",
                                           [&](int index, uint8_t* const plane[3], const int stride[3]) {
    const TestPicture p = MakeTestPicture(width, height, index);
    // Copied row by row because the encoder's stride may differ from the tightly packed source
    // width.
    for (int r = 0; r < height; ++r) memcpy(plane[0] + r * stride[0], &p.y[r * width], width);
    for (int r = 0; r < height / 2; ++r) {
      memcpy(plane[1] + r * stride[1], &p.u[r * (width / 2)], width / 2);
      memcpy(plane[2] + r * stride[2], &p.v[r * (width / 2)], width / 2);
    }
  });
  // Neither check stops the test, so the caller still receives whatever units exist.
  if (!stream.error.empty()) ADD_FAILURE() << stream.error;
  else EXPECT_EQ(stream.units.size(), size_t(count)) << "one access unit per picture";
  return std::move(stream.units);
}

double PlanePsnr(const uint8_t* a, int a_stride, const uint8_t* b, int b_stride, int width, int height) {
  double sum = 0;
  for (int r = 0; r < height; ++r)
    for (int c = 0; c < width; ++c) {
      const double d = double(a[r * a_stride + c]) - b[r * b_stride + c];
      sum += d * d;
    }
  const double mse = sum / (double(width) * height);
  // Identical planes would divide by zero and report 99 dB; a mean squared error of 1 gives about
  // 48.1 dB.
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}
