// H.264 test streams from libavcodec's libx264 encoder, for the tests that need real pictures: 25
// pictures a second, preset ultrafast with tune zerolatency, no B-frames, one thread, so that the
// same call always gives the same bytes and every picture leaves as its own access unit (Annex B,
// parameter sets in front of every IDR picture). The caller draws the pictures.
//
// Header-only: the tests and benchmarks that include it link libavcodec and libavutil themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

namespace tovex::testing {

// Draws picture `index` into the three planes of a 4:2:0 frame (strides in bytes).
using DrawPicture = std::function<void(int index, uint8_t* const plane[3], const int stride[3])>;

struct X264Stream {
  std::vector<std::vector<uint8_t>> units;  // the encoder's packets, one per picture, as it wrote them
  std::string error;                         // why nothing was encoded; empty when it ran
};

// Encodes count pictures of width x height, an IDR picture every gop pictures. x264_params is given
// to the encoder as it stands ("" for none).
inline X264Stream EncodeX264(int width, int height, int count, int gop, const std::string& x264_params,
                             const DrawPicture& draw) {
  X264Stream out;
  av_log_set_level(AV_LOG_ERROR);
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec) {
    out.error = "libavcodec has no libx264 encoder";
    return out;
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
  av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
  av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
  if (!x264_params.empty()) av_opt_set(ctx->priv_data, "x264-params", x264_params.c_str(), 0);
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    out.error = "libx264 does not open";
    avcodec_free_context(&ctx);
    return out;
  }
  AVFrame* picture = av_frame_alloc();
  picture->format = ctx->pix_fmt;
  picture->width = width;
  picture->height = height;
  av_frame_get_buffer(picture, 0);
  AVPacket* packet = av_packet_alloc();
  auto drain = [&] {
    while (avcodec_receive_packet(ctx, packet) == 0) {
      out.units.emplace_back(packet->data, packet->data + packet->size);
      av_packet_unref(packet);
    }
  };
  for (int i = 0; i < count; ++i) {
    av_frame_make_writable(picture);  // the encoder may still hold the previous picture's buffer
    draw(i, picture->data, picture->linesize);
    picture->pts = i;
    avcodec_send_frame(ctx, picture);
    drain();
  }
  avcodec_send_frame(ctx, nullptr);
  drain();
  av_packet_free(&packet);
  av_frame_free(&picture);
  avcodec_free_context(&ctx);
  return out;
}

}  // namespace tovex::testing
