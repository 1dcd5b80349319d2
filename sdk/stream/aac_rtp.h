// AAC in RTP as RFC 3640 carries it ("mpeg4-generic", modes AAC-hbr and AAC-lbr): the format
// parameters of the SDP, and a depacketiser that turns each packet's access units into ADTS frames
// (ISO/IEC 13818-7 section 6.2), which carry their own sampling rate and channels, so that the decoder
// needs nothing from the SDP. Several access units per packet and access units fragmented over
// packets are taken; interleaving (a non-zero AU-Index) is not, and such packets are dropped.
//
// One depacketiser per connection, on the receiver thread only. A pure stage: packets in, frames out.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct SdpMedia;

struct AacRtpConfig {
  // The AU-header fields' widths in bits (RFC 3640 section 4.1).
  int32_t size_length = 0, index_length = 0, index_delta_length = 0;
  int32_t cts_delta_length = 0, dts_delta_length = 0, stream_state_length = 0;
  bool random_access = false;
  int32_t auxiliary_size_length = 0;
  // What the ADTS header repeats of the AudioSpecificConfig (ISO/IEC 14496-3 section 1.6.2.1).
  uint8_t profile = 0;          // audio object type - 1 (AAC LC: 1)
  uint8_t frequency_index = 0;  // 0..12
  uint8_t channels = 0;         // channel configuration 1..7
  int32_t sample_rate = 0;
};

// Reads the fmtp of an MPEG4-GENERIC section. false with *why when the stream is not AAC in a form
// this client takes (another mode or stream type, no AU headers, no config, a config ADTS cannot say).
bool ParseAacRtpConfig(const SdpMedia& media, AacRtpConfig* out, std::string* why);

class AacDepacketizer {
 public:
  using Emit = std::function<void(const uint8_t* adts, int32_t length)>;
  static constexpr int32_t kAdtsHeader = 7;
  static constexpr int32_t kMaxFrame = 8191;  // the ADTS frame_length field's 13 bits

  void Start(const AacRtpConfig& config);
  // One RTP packet reduced to its fixed 12-byte header and payload; each access unit completed by it
  // goes to emit as one ADTS frame.
  void OnPacket(const uint8_t* rtp, int32_t length, const Emit& emit);

  uint32_t dropped() const { return dropped_; }

 private:
  void EmitUnit(const uint8_t* unit, int32_t size, const Emit& emit);

  AacRtpConfig config_;
  std::vector<uint8_t> frame_;     // the ADTS frame being emitted
  std::vector<uint8_t> fragment_;  // an access unit being joined from its fragments
  int32_t fragment_size_ = 0;      // its AU-size
  uint32_t fragment_time_ = 0;     // its RTP time stamp
  uint32_t dropped_ = 0;
};
