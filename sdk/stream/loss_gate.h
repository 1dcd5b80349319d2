// Keeps the pictures of a lossy stream whole: it takes the video packets of one stream in sequence
// order (after RtpReorderBuffer) with the gaps that buffer gave up, collects each picture (the
// packets of one RTP timestamp, up to the marker bit), and passes a picture on only when it came
// whole:
//
//   - H.264 and H.265: after a loss nothing is passed on until a key frame (an IDR or IRAP picture,
//     or one that begins with its parameter sets) arrives whole, so that no picture that refers to a
//     lost one reaches the decoder or a recording. The stream's first pictures wait the same way.
//   - JPEG: an image with a missing fragment is dropped alone.
//
// A gap between two pictures damages the one after it unless that one's first packet shows it
// begins there (a parameter set, an access unit delimiter or the first slice of a picture; a JPEG
// fragment at offset 0): the gap may have taken its head.
//
// A pure stage: packets in, packets out; on the receiver thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "sdk/stream/rtp_media.h"

class RtpLossGate {
 public:
  using Sink = std::function<void(const uint8_t* rtp, int32_t length)>;
  static constexpr int32_t kMaxPictureBytes = 4 << 20;  // a bigger picture is dropped (no buffer holds it)

  // A new stream: its pictures wait for a key frame (H.264, H.265) or a first fragment (JPEG).
  void Start(VideoCodec codec);
  // One RTP packet (header included) in sequence order; the pictures it completes go to pass, the
  // packets of those it drops to drop (when given), each once.
  void OnPacket(const uint8_t* rtp, int32_t length, const Sink& pass, const Sink& drop = nullptr);
  // Packets were lost before the next one.
  void OnGap();

  struct Counts {
    uint32_t pictures_passed = 0;
    uint32_t pictures_dropped = 0;  // damaged, or waiting for a key frame
  };
  const Counts& counts() const { return counts_; }
  bool waiting_for_key_frame() const { return waiting_key_; }

 private:
  void Finish(const Sink& pass, const Sink& drop);
  bool StartsPicture(const uint8_t* payload, int32_t n) const;
  bool IsKey(const uint8_t* payload, int32_t n) const;

  VideoCodec codec_ = VideoCodec::kNone;
  bool open_ = false;         // a picture is being collected
  uint32_t timestamp_ = 0;    // its RTP timestamp
  bool damaged_ = false;      // a packet of it was lost
  bool key_ = false;          // it holds a key frame
  bool gap_pending_ = false;  // a gap came after the last packet
  bool waiting_key_ = false;
  std::vector<uint8_t> bytes_;  // the picture's packets, one after the other
  std::vector<int32_t> lengths_;
  Counts counts_;
};

// Where an RTP packet's payload lies (RFC 3550 section 5.1: after the CSRCs and the header
// extension, before the padding): false when the packet is too short for what its header says.
bool RtpPayloadBounds(const uint8_t* rtp, int32_t length, int32_t* begin, int32_t* end);
