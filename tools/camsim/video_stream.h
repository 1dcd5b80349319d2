// The camera's picture streams: H.264 (live from libx264, or an Annex B file) and H.265 (live from
// libx265; the standard RTSP mode's) packetised by libavformat's RTP muxer (RFC 6184, RFC 7798), and JPEG (live from libturbojpeg, or an MJPEG file) packetised by our
// RFC 2435 packetiser. And its sound stream.
#pragma once

#include <memory>
#include <string>

#include "tools/camsim/audio_encoder.h"
#include "tools/camsim/config.h"
#include "tools/camsim/file_reader.h"
#include "tools/camsim/h264_encoder.h"
#include "tools/camsim/jpeg_encoder.h"
#include "tools/camsim/media_stream.h"
#include "tools/camsim/picture.h"
#include "tools/camsim/rfc2435.h"
#include "tools/camsim/rtp_muxer.h"

namespace camsim {

class H264Stream final : public MediaStream {
 public:
  H264Stream(EventLoop& loop, const VideoConfig& config, std::string name);
  ~H264Stream() override { Stop(); }

 private:
  bool Open(std::string* error) override;
  bool Produce(uint64_t index, bool want_key, MediaFrame* frame) override;

  const VideoConfig config_;
  Picture picture_;
  std::unique_ptr<H264Encoder> encoder_;
  std::unique_ptr<FileReader> file_;
  RtpMuxer muxer_;
  uint16_t seq_ = 0;
};

class JpegStream final : public MediaStream {
 public:
  JpegStream(EventLoop& loop, const VideoConfig& config, std::string name);
  ~JpegStream() override { Stop(); }

 private:
  bool Open(std::string* error) override;
  bool Produce(uint64_t index, bool want_key, MediaFrame* frame) override;

  const VideoConfig config_;
  Picture picture_;
  std::unique_ptr<JpegEncoder> encoder_;
  std::unique_ptr<FileReader> file_;
  Rfc2435Settings packetiser_;
  RtpState rtp_;
  uint32_t timestamp_base_ = 0;
  uint64_t bad_pictures_ = 0;
};

class AudioStream final : public MediaStream {
 public:
  AudioStream(EventLoop& loop, const AudioConfig& config, std::string name);
  ~AudioStream() override { Stop(); }
  std::string SdpConfig() const override { return encoder_.aac_config(); }

 private:
  bool Open(std::string* error) override;
  bool Produce(uint64_t index, bool want_key, MediaFrame* frame) override;

  const AudioConfig config_;
  AudioEncoder encoder_;
};

}  // namespace camsim
