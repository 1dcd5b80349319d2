// The media of a standard RTSP camera made into what the frame assembler takes: the server's
// interleaved channels mapped to the assembler's (video 0, audio 2), every RTP header reduced to its
// fixed 12 bytes (CSRCs, extension and padding taken off), H.264 aggregation packets (STAP-A, RFC 6184
// section 5.7.1) split into single NAL unit packets, access unit delimiters left out, and every IDR access unit given its SPS and PPS in
// front when the camera sent none with it (from the SDP or the last ones in band), so that decoding,
// recordings and alarm files can begin there. Sequence parameter sets also give the picture size and
// rate. H.265 (RFC 7798) goes out as whole NAL units: aggregation packets split, fragments joined,
// VPS, SPS and PPS in front of every IRAP picture that came without them. AAC sound goes out as ADTS
// frames, one per packet (sdk/stream/aac_rtp.h). RTCP receiver reports (RFC 3550 section 6.4.2) are built from what arrives.
//
// One adapter per connection, on the receiver thread only. A pure stage: packets in, packets out.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "sdk/stream/aac_rtp.h"
#include "sdk/stream/h264_params.h"

enum class VideoCodec { kNone, kH264, kH265, kJpeg };

class RtpMediaAdapter {
 public:
  using Sink = std::function<void(int32_t channel, uint8_t* packet, int32_t length)>;

  // video_channel, audio_channel: the RTP channels the server's SETUP replies gave (-1 for none).
  void Start(VideoCodec codec, int32_t video_channel, int32_t audio_channel,
             std::vector<std::vector<uint8_t>> parameter_sets);

  // After Start: the RTP clock rates of the two streams (0 for unknown), for the interarrival jitter
  // of the receiver reports.
  void SetClockRates(int32_t video_hz, int32_t audio_hz);
  // After Start: the audio channel carries AAC (RFC 3640), handed on as one ADTS frame per packet.
  void StartAac(const AacRtpConfig& config);

  // One interleaved packet; RTP of the video or audio channel goes to sink, RTCP is read for the
  // reports, anything else is dropped.
  void OnPacket(int32_t channel, const uint8_t* packet, int32_t length, uint32_t now, const Sink& sink);

  // An RTP packet of `channel` that is not passed on (RTP over UDP: a picture the loss gate dropped),
  // counted for the receiver reports as received.
  void CountReceived(int32_t channel, const uint8_t* packet, int32_t length, uint32_t now);

  // The picture's figures: of the latest H.264 sequence parameter set, or of the latest JPEG image's
  // header (size only). TakeSpsChange() is true once after each change.
  const H264SpsInfo& sps() const { return sps_; }
  bool TakeSpsChange() {
    const bool c = sps_changed_;
    sps_changed_ = false;
    return c;
  }

  // A receiver report for each stream heard from since the last one (RFC 3550 section 6.4.2), as the
  // RTCP packet of its channel: (channel, bytes). Empty before any RTP arrived.
  std::vector<std::pair<int32_t, std::vector<uint8_t>>> ReceiverReports(uint32_t now, uint32_t our_ssrc);

  // The latest sender report of the video (or audio) stream: its NTP time and the RTP time of the
  // same instant (RFC 3550 section 6.4.1). false before the first.
  bool SenderReport(bool video, uint64_t* ntp, uint32_t* rtp) const;

  struct Counts {
    uint32_t stap_units = 0, parameter_sets_inserted = 0, delimiters_dropped = 0, dropped = 0;
  };
  const Counts& counts() const { return counts_; }

 private:
  struct StreamStats {
    bool heard = false;
    uint32_t ssrc = 0;
    uint16_t max_seq = 0;
    uint32_t cycles = 0, base_seq = 0, received = 0, expected_prior = 0, received_prior = 0;
    uint32_t last_sr = 0, last_sr_tick = 0;  // middle 32 bits of the last SR's NTP time, its arrival
    bool sr_known = false;  // the last SR's NTP time and the RTP time of the same instant
    uint64_t sr_ntp = 0;
    uint32_t sr_rtp = 0;
    int32_t rtp_channel = -1;
    uint32_t clock_rate = 0;  // Hz of the RTP time stamps; 0: no jitter is estimated
    bool transit_known = false;
    uint32_t transit = 0;      // arrival - time stamp of the last packet, in clock units
    uint32_t jitter16 = 0;     // the interarrival jitter (RFC 3550 section 6.4.1) times 16
  };

  void Video(uint8_t* rtp, int32_t payload_at, int32_t length, const Sink& sink);
  void H264(uint8_t* rtp, int32_t payload_at, int32_t length, const Sink& sink);
  void H265(uint8_t* rtp, int32_t payload_at, int32_t length, const Sink& sink);
  // Sends one NAL unit as a single-NAL packet with the RTP header of `header`.
  void EmitNal(const uint8_t* header, const uint8_t* nal, int32_t n, bool marker, const Sink& sink);
  void SeeNal(const uint8_t* nal, int32_t n);
  void BeforeIdr(const uint8_t* header, const Sink& sink);
  void Count(StreamStats& s, const uint8_t* rtp, uint32_t now);
  void ReadRtcp(StreamStats& s, const uint8_t* p, int32_t n, uint32_t now);

  VideoCodec codec_ = VideoCodec::kNone;
  int32_t video_channel_ = -1, audio_channel_ = -1;
  std::vector<uint8_t> sps_nal_, pps_nal_;
  bool unit_has_sps_ = false;  // the current access unit carries a SPS already
  H264SpsInfo sps_;
  bool sps_changed_ = false;
  StreamStats video_stats_, audio_stats_;
  std::vector<uint8_t> out_, emit_;
  std::vector<uint8_t> fragment_;  // an H.265 unit being reassembled from its fragments
  std::vector<uint8_t> vps_nal_;
  bool aac_ = false;
  AacDepacketizer aac_depacketizer_;
  std::vector<uint8_t> audio_out_;
  Counts counts_;
};
