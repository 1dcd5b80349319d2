// Turns the interleaved packets of one connection into media: H.264 access units and JPEG images
// into the video conduit and the recorder, audio into PCM for the audio conduit and the recordings,
// AAC (ADTS frames, from the standard RTSP client) decoded the same way into 16 kHz PCM,
// the camera's motion messages into region state and notifications; measures the receive rate and
// asks for the keep-alive.
//
// One assembler per live source; StartConnection before the first packet of each connection. It runs
// on the source's thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "sdk/stream/aac_decoder.h"

#include "vendor/voice/include/hi_voice.h"

struct ClientRecord;
class CAVSource;

class StreamAssembler {
 public:
  // frame_buffer of the source is the assembly buffer: its first 12 bytes are kept for the alarm
  // record header, assembled video starts at byte 12.
  static constexpr int32_t kRecordHeaderBytes = 12;
  static constexpr int32_t kFrameBufferJpeg = 4194304;
  static constexpr int32_t kFrameBufferH264 = 1048576;

  StreamAssembler(ClientRecord* client, CAVSource* source, std::function<void()> keep_alive);

  // Per-connection state back to its start; allocates the source's frame buffer for the stream's
  // payload and resets the voice decoder. false when either fails.
  bool StartConnection(uint32_t now);
  // One interleaved payload of `channel` (an RTP packet, or a text message on channel 4). The packet
  // bytes may be changed (the audio path writes its voice header over the SSRC).
  void OnPacket(int32_t channel, uint8_t* packet, int32_t length, uint32_t now);

  // Counters of what was dropped, for tests and diagnostics.
  struct Drops {
    uint32_t short_packets = 0;
    uint32_t unsupported_units = 0;
    uint32_t oversized_frames = 0;
    uint32_t bad_jpeg_tables = 0;
    uint32_t undecodable_audio = 0;
    uint32_t headless_fragments = 0;  // later fragments of a unit or image whose start never came
  };
  const Drops& drops() const { return drops_; }

 private:
  void CountRate(int32_t channel, int32_t length, uint32_t now);
  void OnH264(int32_t channel, const uint8_t* packet, int32_t length, uint32_t now);
  void OnJpeg(const uint8_t* packet, int32_t length, uint32_t now);
  void OnH265(const uint8_t* packet, int32_t length, uint32_t now);
  void OnAudio(uint8_t* packet, int32_t length);
  void OnAac(const uint8_t* packet, int32_t length);
  void DeliverPcm(const int16_t* samples, int32_t count, uint32_t rtp_time);
  void OnMotion(const uint8_t* payload, int32_t length, uint32_t now);
  void Append(const uint8_t* data, int32_t n);
  void CompleteFrame(int32_t channel, uint32_t now);
  void WriteChannel6Frame();
  void DiscardFrame();

  ClientRecord* const client_;  // not owned
  CAVSource* const source_;     // not owned
  std::function<void()> keep_alive_;

  int32_t frame_capacity_ = 0;  // bytes of frame_buffer after the record header
  bool frame_overflow_ = false; // the frame outgrew the buffer: dropped when it completes
  bool frame_has_slice_ = false;
  bool frame_irap_ = false;     // H.265: the frame holds an IRAP picture
  uint8_t first_nal_ = 0;       // type of the frame's first NAL unit
  uint8_t nal_type_ = 0;        // type of the last NAL unit appended (0 for JPEG)
  uint32_t frame_rtp_ = 0;      // RTP time of the frame's last packet (all of a frame's share it)
  bool last_write_accepted_ = true;
  uint32_t frame_rtp_time_ = 0;  // the RTP timestamp of the last video packet of channel 0
  uint32_t byte_count_ = 0;
  uint32_t rate_tick_ = 0;
  uint32_t keepalive_tick_ = 0;

  std::unique_ptr<uint8_t[]> voice_state_;
  std::unique_ptr<int16_t[]> pcm_;
  AacDecoder aac_;               // open while the connection's sound is AAC
  bool aac_failed_ = false;      // it could not be opened for this connection: sound is left out
  std::vector<int16_t> aac_pcm_;
  Drops drops_;
};
