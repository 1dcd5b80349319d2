/*
 * Turns a picture or sound index into the RTP packets of one frame, for three kinds of stream.
 * Each Open sets up its source and packetiser, and must succeed before Produce is used. The video
 * streams take each picture from a file when one is configured, otherwise they draw a test picture
 * and encode it. Produce returns false when an index yields no frame. Media time is derived from
 * the index, so a skipped picture leaves a gap instead of shifting the later ones.
 */
#include "tools/camsim/video_stream.h"

#include <random>

#include "tools/camsim/log.h"
#include "tools/camsim/rtp.h"

namespace camsim {

// The last base argument is the time of one picture in microseconds: 40000 at 25 fps, and 33333 at
// 30 fps because the division drops the fraction. The rate must not be 0.
H264Stream::H264Stream(EventLoop& loop, const VideoConfig& config, std::string name)
    : MediaStream(loop, StreamKind::kVideo, std::move(name), 1000000 / config.fps), config_(config) {}

bool H264Stream::Open(std::string* error) {
  int width = config_.width;
  int height = config_.height;
  if (!config_.file.empty()) {
    file_ = std::make_unique<FileReader>();
    // The reader gets pointers to the configured size, so the size used below is whatever these
    // variables hold after it returns.
    if (!file_->Open(config_.file, "h264", &width, &height, error)) return false;
  } else {
    H264Settings s;
    s.width = width;
    s.height = height;
    s.fps = config_.fps;
    s.kbps = config_.kbps;
    s.gop = config_.gop;
    s.slices = config_.slices;
    s.threads = config_.threads;
    s.preset = config_.preset;
    s.hevc = config_.codec == VideoCodec::kH265;
    encoder_ = std::make_unique<H264Encoder>();
    if (!encoder_->Open(s, error)) return false;
    picture_.Allocate(width, height, false);
  }
  set_size(width, height);
  RtpMuxerSettings mux;
  const bool hevc = config_.codec == VideoCodec::kH265;
  mux.codec = hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
  mux.width = width;
  mux.height = height;
  // Both numbers lie in RTP's dynamic range, 96 to 127, so the session description has to tell the
  // client which codec they carry.
  mux.payload_type = hevc ? 98 : 96;
  mux.max_packet_size = config_.rtp_size;
  mux.ssrc = std::random_device()();
  seq_ = static_cast<uint16_t>(std::random_device()());
  return muxer_.Open(mux, error);
}

bool H264Stream::Produce(uint64_t index, bool want_key, MediaFrame* frame) {
  std::string access_unit;
  bool key = false;
  if (file_ != nullptr) {
    // A file's pictures are already encoded, so want_key has no effect here; only the live encoder
    // receives it.
    if (!file_->Next(&access_unit, &key)) return false;
  } else {
    DrawTestPicture(picture_, index, config_.noise_percent());
    if (!encoder_->Encode(picture_, static_cast<int64_t>(index), want_key, &access_unit, &key)) return false;
  }
  // A successful call may still leave no data, in which case there is nothing to packetise for
  // this index.
  if (access_unit.empty()) return false;
  frame->key = key;
  // The timestamp is the index in units of one picture: index 50 at 25 fps means 2 seconds.
  if (!muxer_.Write(reinterpret_cast<const uint8_t*>(access_unit.data()), static_cast<int>(access_unit.size()),
                    static_cast<int64_t>(index), AVRational{1, config_.fps}, &frame->packets)) {
    return false;
  }
  // STAP-A is the H.264 packet that bundles several NAL units; H.265 has its own format, so it is
  // left alone. Splitting changes the number of packets, so it must come before the renumbering,
  // which carries on in seq_ from frame to frame.
  if (!config_.stap_a && config_.codec == VideoCodec::kH264) SplitStapA(&frame->packets);
  Renumber(&frame->packets, &seq_);
  return !frame->packets.empty();
}

JpegStream::JpegStream(EventLoop& loop, const VideoConfig& config, std::string name)
    : MediaStream(loop, StreamKind::kVideo, std::move(name), 1000000 / config.fps), config_(config) {}

bool JpegStream::Open(std::string* error) {
  packetiser_.max_packet_size = config_.rtp_size;
  packetiser_.one_table = config_.jpeg_one_table;
  packetiser_.include_eoi = config_.jpeg_eoi;
  std::random_device random;
  rtp_.ssrc = random();
  rtp_.seq = static_cast<uint16_t>(random());
  timestamp_base_ = random();
  std::string first;
  if (!config_.file.empty()) {
    int width = 0, height = 0;
    file_ = std::make_unique<FileReader>();
    if (!file_->Open(config_.file, "mjpeg", &width, &height, error)) return false;
    bool key = false;
    if (!file_->Next(&first, &key)) {
      *error = "'" + config_.file + "' holds no JPEG picture";
      return false;
    }
  } else {
    JpegSettings s;
    s.quality = config_.jpeg_quality;
    s.sampling_422 = config_.jpeg_422;
    s.restart_interval = config_.jpeg_restart;
    encoder_ = std::make_unique<JpegEncoder>();
    if (!encoder_->Open(s, error)) return false;
    picture_.Allocate(config_.width, config_.height, config_.jpeg_422);
    DrawTestPicture(picture_, 0, config_.noise_percent());
    if (!encoder_->Encode(picture_, &first)) {
      *error = "JPEG encoder failed";
      return false;
    }
  }
  // The first picture shows at start-up whether the pictures can be sent at all.
  JpegScan scan;
  std::string why;
  if (!ParseJpeg(first, &scan, &why)) {
    *error = "JPEG pictures cannot be sent by RFC 2435: " + why;
    return false;
  }
  // The stream's size comes from the parsed JPEG itself, not from the configuration or the file
  // reader.
  set_size(scan.width, scan.height);
  return true;
}

bool JpegStream::Produce(uint64_t index, bool, MediaFrame* frame) {
  std::string jpeg;
  if (file_ != nullptr) {
    bool key = false;
    if (!file_->Next(&jpeg, &key)) return false;
  } else {
    DrawTestPicture(picture_, index, config_.noise_percent());
    if (!encoder_->Encode(picture_, &jpeg)) return false;
  }
  JpegScan scan;
  std::string why;
  if (!ParseJpeg(jpeg, &scan, &why)) {
    // The first bad picture is logged, then the 101st, the 201st and so on, so a bad file does not
    // flood the log.
    if (bad_pictures_++ % 100 == 0) Log("jpeg_skipped", {{"stream", name()}, {"index", index}, {"reason", why}});
    return false;
  }
  frame->key = true;
  // Multiplying before dividing keeps rounding errors from adding up: at 7 fps, index 7 gives
  // exactly 90000, where seven steps of 12857 would give 89999. The 32-bit sum may wrap, as RTP
  // timestamps do.
  const uint32_t timestamp = timestamp_base_ + static_cast<uint32_t>(index * 90000 / config_.fps);
  PacketiseJpeg(scan, packetiser_, timestamp, &rtp_, &frame->packets);
  return true;
}

// One audio frame is due every 20000 microseconds, that is 20 ms.
AudioStream::AudioStream(EventLoop& loop, const AudioConfig& config, std::string name)
    : MediaStream(loop, StreamKind::kAudio, std::move(name), 20000), config_(config) {}

bool AudioStream::Open(std::string* error) {
  AudioSettings s;
  s.codec = config_.codec;
  s.tone_hz = config_.tone_hz;
  return encoder_.Open(s, error);
}

bool AudioStream::Produce(uint64_t index, bool, MediaFrame* frame) {
  frame->key = true;
  // The encoder can succeed without completing a packet; that counts as no frame. The caller must
  // have set capture_us beforehand, because it is only adjusted below.
  if (!encoder_.Encode(static_cast<int64_t>(index), &frame->packets) || frame->packets.empty()) return false;
  frame->capture_us -= encoder_.lag_us();  // when the sound of its last packet was made
  return true;
}

}  // namespace camsim
