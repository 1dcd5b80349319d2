/*
 * Turns a decoded 4:2:0 picture into what the host receives: a description pointing at the
 * decoder's planes for the callback, then a scaled BGRA copy if a request waits. Both steps read
 * planes the decoder still owns, so they must finish before its next Decode, Flush or Close. A
 * request is completed whether or not the scaling worked.
 */
#include "sdk/video/picture_out.h"

#include <utility>

extern "C" {
#include <libswscale/swscale.h>
}

#include "sdk/core/client_record.h"
#include "sdk/core/conduit.h"
#include "sdk/core/log.h"
#include "sdk/video/h264_decoder_lib.h"

KVNET_PICTURE DescribePicture(const H264Picture& picture, const MediaFrameHeader& frame, int32_t codec) {
  KVNET_PICTURE p{};
  p.size = sizeof p;
  p.width = picture.width;
  p.height = picture.height;
  // Only the pointers are copied, so the description is valid no longer than the decoder's planes.
  p.y = picture.y;
  p.u = picture.u;
  p.v = picture.v;
  p.y_stride = picture.luma_stride;
  p.uv_stride = picture.chroma_stride;
  p.codec = codec;
  p.rtp_time = frame.rtp_time;
  p.receive_time_us = frame.receive_us;
  p.file_time_ms = frame.time_ms;
  return p;
}

bool ScaleToBgra(const ClientRecord* client, const H264Picture& picture, int32_t width, int32_t height,
                 std::vector<uint8_t>* bgra, int32_t* out_width, int32_t* out_height) {
  if (width == 0 && height == 0) {
    width = picture.width;
    height = picture.height;
  }
  SwsContext* context = sws_getContext(picture.width, picture.height, AV_PIX_FMT_YUV420P, width, height,
                                       AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!context) {
    LogClient(LogLevel::kWarning, client, "picture request", "libswscale cannot scale %dx%d to %dx%d",
              int(picture.width), int(picture.height), int(width), int(height));
    return false;
  }
  // libswscale may write a few bytes past a row's end: the last row gets room for it.
  constexpr size_t kTail = 64;
  // Four bytes a pixel plus the tail: 640 x 480 takes 1228800 + 64 bytes.
  bgra->assign(size_t(width) * size_t(height) * 4 + kTail, 0);
  const uint8_t* const src[4] = {picture.y, picture.u, picture.v, nullptr};
  const int src_stride[4] = {picture.luma_stride, picture.chroma_stride, picture.chroma_stride, 0};
  uint8_t* const dst[4] = {bgra->data(), nullptr, nullptr, nullptr};
  const int dst_stride[4] = {width * 4, 0, 0, 0};
  const int rows = sws_scale(context, src, src_stride, 0, picture.height, dst, dst_stride);
  // Freed before the row check, so both outcomes release it.
  sws_freeContext(context);
  // The whole source goes in as one slice, so fewer rows than height means an incomplete picture;
  // the output sizes then stay unset.
  if (rows != height) {
    LogClient(LogLevel::kWarning, client, "picture request", "libswscale wrote %d of %d rows", rows, int(height));
    return false;
  }
  // Cuts the tail off again, so the host's data is exactly width * height * 4 bytes.
  bgra->resize(size_t(width) * size_t(height) * 4);
  *out_width = width;
  *out_height = height;
  return true;
}

void ServeHostPicture(ClientRecord* client, const H264Picture& picture, const MediaFrameHeader& frame) {
  PictureTap& tap = client->picture_tap;
  tap.Deliver(client->handle_value, DescribePicture(picture, frame, client->video_payload));
  int32_t width = 0, height = 0;
  uint32_t number = 0;
  // Without a waiting request the scaling and its buffer cost nothing.
  if (!tap.RequestedSize(&width, &height, &number)) return;
  std::vector<uint8_t> bgra;
  int32_t w = 0, h = 0;
  const bool scaled = ScaleToBgra(client, picture, width, height, &bgra, &w, &h);
  // On failure w and h are still 0; number names the request whose size was read above.
  tap.Complete(client->handle_value, number, scaled ? KVNET_PICTURE_READY : KVNET_PICTURE_FAILED, std::move(bgra), w,
               h);
}
