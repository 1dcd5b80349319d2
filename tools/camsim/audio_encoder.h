// The camera's sound: a sine tone at 8 000 samples/s, in 20 ms packets, as G.711 (PCMU, PCMA;
// spandsp's coder, packetised by libavformat's RTP muxer) or G.726 at 16, 24, 32 or 40 kbit/s
// (spandsp, RFC 3551 "G726-nn" packing: the first code word in the least significant bits).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/camsim/owned.h"

struct g726_state_s;

namespace camsim {

class RtpMuxer;

enum class AudioCodec { kNone, kPcmu, kPcma, kG726_16, kG726_24, kG726_32, kG726_40 };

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

 private:
  AudioSettings settings_;
  std::unique_ptr<RtpMuxer> muxer_;  // G.711
  Owned<g726_state_s> g726_;         // G.726
  uint16_t seq_ = 0;
  uint32_t ssrc_ = 0;
  uint32_t timestamp_base_ = 0;
  double phase_ = 0;
};

}  // namespace camsim
