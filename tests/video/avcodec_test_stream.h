// H.264 test streams made with libavcodec's libx264 encoder: access units in Annex B form, no
// B-frames, parameter sets in front of every IDR picture, and the pictures they were made from.
#pragma once

#include <cstdint>
#include <vector>

struct TestPicture {
  int width = 0, height = 0;
  std::vector<uint8_t> y, u, v;  // 4:2:0, strides width and width / 2
};

// A picture that differs visibly from its neighbours in the sequence (the pattern moves by index).
TestPicture MakeTestPicture(int width, int height, int index);

// Encodes count pictures (MakeTestPicture 0..count-1) into one access unit each.
std::vector<std::vector<uint8_t>> EncodeTestStream(int width, int height, int count, int gop = 25);

double PlanePsnr(const uint8_t* a, int a_stride, const uint8_t* b, int b_stride, int width, int height);
