// Live H.264 through libavcodec's libx264 (or H.265 through its libx265, with hevc set): no B-frames, no look-ahead (zerolatency), so that every
// picture in gives its access unit out at once, in Annex B form with 4-byte start codes. SPS and PPS
// precede every IDR picture (repeat-headers); IDR pictures come every `gop` pictures and on request.
#pragma once

#include <cstdint>
#include <string>

#include "tools/camsim/owned.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace camsim {

struct Picture;

struct H264Settings {
  int width = 640;
  int height = 480;
  int fps = 25;
  int kbps = 2048;  // units of 1 024 bit/s, as the camera's banner states it
  int gop = 25;
  int slices = 1;
  int threads = 1;
  std::string preset = "ultrafast";
  bool hevc = false;  // H.265: VPS, SPS and PPS precede every IDR picture, which are closed GOPs
};

class H264Encoder {
 public:
  H264Encoder() = default;
  ~H264Encoder();
  H264Encoder(const H264Encoder&) = delete;
  H264Encoder& operator=(const H264Encoder&) = delete;

  bool Open(const H264Settings& settings, std::string* error);
  // Encodes the picture as frame `index`; *access_unit receives the Annex B bytes, *key whether it
  // is an IDR picture.
  bool Encode(const Picture& picture, int64_t index, bool force_idr, std::string* access_unit, bool* key);

 private:
  Owned<AVCodecContext> codec_;
  Owned<AVFrame> frame_;
  Owned<AVPacket> packet_;
};

}  // namespace camsim
