// The camera's sound: a sine tone at 8 000 samples/s, in 20 ms packets, as G.711 (PCMU, PCMA;
// spandsp's coder, packetised by libavformat's RTP muxer) or G.726 at 16, 24, 32 or 40 kbit/s
// (spandsp, RFC 3551 "G726-nn" packing: the first code word in the least significant bits), or AAC-LC
// at 16 000 samples/s (libavcodec's encoder; RFC 3640 AAC-hbr, one access unit per packet; the
// standard RTSP mode's only).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/camsim/owned.h"

struct g726_state_s;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace camsim {

class RtpMuxer;

enum class AudioCodec { kNone, kPcmu, kPcma, kG726_16, kG726_24, kG726_32, kG726_40, kAac };

struct AudioCodecInfo {
  AudioCodec codec;
  const char* name;      // command-line name
  int payload_type;      // RTP payload type
  const char* encoding;  // rtpmap encoding name
  int bits_per_sample;
};
const AudioCodecInfo* FindAudioCodec(const std::string& name);
const AudioCodecInfo& AudioCodecOf(AudioCodec codec);

constexpr int kAudioRate = 8000;
constexpr int kAacRate = 16000;


struct AudioSettings {
  AudioCodec codec = AudioCodec::kPcmu;
  int tone_hz = 440;
  int packet_ms = 20;
  int max_packet_size = 1400;
};

class AudioEncoder {
 public:
  AudioEncoder();
  ~AudioEncoder();
  AudioEncoder(const AudioEncoder&) = delete;
  AudioEncoder& operator=(const AudioEncoder&) = delete;

  bool Open(const AudioSettings& settings, std::string* error);
  // Encodes packet number `index` (packet_ms of tone) and appends its RTP packet(s).
  bool Encode(int64_t index, std::vector<std::string>* packets);
  // How much older the sound of the last packet is than the end of the tone made so far (AAC's
  // frames and encoder delay; 0 for the others), microseconds.
  int64_t lag_us() const { return lag_samples_ * 1000000 / kAacRate; }
  // AAC's AudioSpecificConfig (ISO 14496-3 section 1.6.2.1) in hex, the SDP's config= (RFC 3640
  // section 4.1); empty for the others. Known once Open succeeded.
  const std::string& aac_config() const { return aac_config_; }

 private:
  AudioSettings settings_;
  std::unique_ptr<RtpMuxer> muxer_;  // G.711
  Owned<g726_state_s> g726_;         // G.726
  bool OpenAac(std::string* error);
  bool EncodeAac(const std::vector<int16_t>& pcm, std::vector<std::string>* packets);
  Owned<AVCodecContext> aac_;  // AAC, with the samples not yet in a frame
  Owned<AVFrame> aac_frame_;
  Owned<AVPacket> aac_packet_;
  std::vector<int16_t> aac_pending_;
  int64_t aac_pts_ = 0;
  int64_t aac_input_ = 0;  // samples handed to EncodeAac
  int64_t lag_samples_ = 0;
  std::string aac_config_;
  uint16_t seq_ = 0;
  uint32_t ssrc_ = 0;
  uint32_t timestamp_base_ = 0;
  double phase_ = 0;
};

}  // namespace camsim
