// libavformat's RTP muxer behind a custom I/O context: encoded units go in, RTP packets come out.
//
// The muxer flushes its I/O context after every packet, and the context's buffer is larger than the
// packet size, so each call of the write callback is exactly one RTP packet. RTCP is switched off
// (skip_rtcp): the stream carries RTP only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/rational.h>
}

#include "tools/camsim/owned.h"

struct AVFormatContext;
struct AVIOContext;

namespace camsim {

struct RtpMuxerSettings {
  AVCodecID codec = AV_CODEC_ID_NONE;
  int width = 0, height = 0;  // video
  int sample_rate = 0;        // audio (mono)
  int payload_type = -1;      // -1: the muxer's choice (static types for G.711, 96 for H.264)
  int max_packet_size = 1400;
  uint32_t ssrc = 0;
};

class RtpMuxer {
 public:
  RtpMuxer() = default;
  ~RtpMuxer();
  RtpMuxer(const RtpMuxer&) = delete;
  RtpMuxer& operator=(const RtpMuxer&) = delete;

  bool Open(const RtpMuxerSettings& settings, std::string* error);
  // One encoded unit (an Annex B access unit, or G.711 bytes) with its time in units of time_base;
  // appends its RTP packets to *packets.
  bool Write(const uint8_t* data, int size, int64_t pts, AVRational time_base, std::vector<std::string>* packets);

 private:
  static int OnPacket(void* opaque, uint8_t* buf, int size);

  Owned<AVFormatContext, OutputFree> format_;
  Owned<AVIOContext> io_;  // with its buffer
  bool header_written_ = false;
  std::vector<std::string>* sink_ = nullptr;  // not owned; set during Write
};

}  // namespace camsim
