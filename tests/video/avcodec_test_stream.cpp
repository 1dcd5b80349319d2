#include "video/avcodec_test_stream.h"

#include <gtest/gtest.h>

#include <cmath>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

TestPicture MakeTestPicture(int width, int height, int index) {
  TestPicture p;
  p.width = width;
  p.height = height;
  p.y.resize(size_t(width) * height);
  p.u.resize(size_t(width / 2) * (height / 2));
  p.v.resize(p.u.size());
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
  std::vector<std::vector<uint8_t>> units;
  av_log_set_level(AV_LOG_ERROR);
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec) {
    ADD_FAILURE() << "libavcodec has no libx264 encoder";
    return units;
  }
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->width = width;
  ctx->height = height;
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  ctx->time_base = AVRational{1, 25};
  ctx->framerate = AVRational{25, 1};
  ctx->gop_size = gop;
  ctx->max_b_frames = 0;
  ctx->thread_count = 1;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "preset", "ultrafast", 0);
  av_dict_set(&options, "tune", "zerolatency", 0);
  const int opened = avcodec_open2(ctx, codec, &options);
  av_dict_free(&options);
  if (opened < 0) {
    ADD_FAILURE() << "libx264 does not open";
    avcodec_free_context(&ctx);
    return units;
  }
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  auto drain = [&] {
    while (avcodec_receive_packet(ctx, packet) == 0) {
      units.emplace_back(packet->data, packet->data + packet->size);
      av_packet_unref(packet);
    }
  };
  for (int i = 0; i < count; ++i) {
    const TestPicture p = MakeTestPicture(width, height, i);
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = width;
    frame->height = height;
    av_frame_get_buffer(frame, 0);
    for (int r = 0; r < height; ++r) memcpy(frame->data[0] + r * frame->linesize[0], &p.y[r * width], width);
    for (int r = 0; r < height / 2; ++r) {
      memcpy(frame->data[1] + r * frame->linesize[1], &p.u[r * (width / 2)], width / 2);
      memcpy(frame->data[2] + r * frame->linesize[2], &p.v[r * (width / 2)], width / 2);
    }
    frame->pts = i;
    avcodec_send_frame(ctx, frame);
    av_frame_unref(frame);
    drain();
  }
  avcodec_send_frame(ctx, nullptr);
  drain();
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
  EXPECT_EQ(units.size(), size_t(count)) << "one access unit per picture";
  return units;
}

double PlanePsnr(const uint8_t* a, int a_stride, const uint8_t* b, int b_stride, int width, int height) {
  double sum = 0;
  for (int r = 0; r < height; ++r)
    for (int c = 0; c < width; ++c) {
      const double d = double(a[r * a_stride + c]) - b[r * b_stride + c];
      sum += d * d;
    }
  const double mse = sum / (double(width) * height);
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}
