// Talk-back, the camera's side: "GET /Talking?Encode=PCMU HTTP/1.0" is accepted with
// "HTTP/1.0 200 OK"; then the connection carries voice packets, each an 8-byte prefix and a voice
// frame:
//
//   | n (bits 0-9), 0 (bits 10-31), LE32 | 0, LE32 | 00 01 | words (LE16) | words x 2 bytes |
//   '-------------- prefix --------------'          '--------- n bytes: voice frame --------'
//
// Each packet is checked (n equals the bytes that follow the prefix, n = words x 2 + 4), decoded
// (G.711 mu-law or A-law, 8 000 samples/s) and, when asked, written to a WAV file that is valid
// after every packet.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "tools/camsim/connection.h"
#include "tools/camsim/owned.h"

namespace camsim {

// 16-bit mono PCM in a RIFF WAVE file whose sizes are brought up to date after every write.
class WavWriter {
 public:
  ~WavWriter();
  bool Open(const std::string& path, int rate);
  void Write(const int16_t* samples, size_t count);
  uint64_t samples() const { return samples_; }

 private:
  Owned<FILE> file_;
  uint64_t samples_ = 0;
};

enum class VoiceCheck { kOk, kNeedMore, kBadPrefix, kBadFrame };

// Looks at the packet at the start of data. kOk and kBadFrame report the packet's total size (8 + n)
// in *size and the payload in *payload/*payload_size; kBadPrefix means the framing itself is lost.
VoiceCheck CheckVoicePacket(const uint8_t* data, size_t size, size_t* packet_size, const uint8_t** payload,
                            size_t* payload_size);

class TalkHandler final : public ConnectionHandler {
 public:
  explicit TalkHandler(Server& server) : server_(server) {}
  ~TalkHandler() override;
  void OnInput(Connection& connection, std::string& in) override;
  void OnPeerClosed(Connection& connection) override { connection.Close("peer closed"); }

 private:
  Server& server_;
  bool talking_ = false;
  bool alaw_ = false;
  uint64_t packets_ = 0, bad_frames_ = 0, samples_ = 0;
  uint64_t connection_id_ = 0;
  int camera_ = 0;
  WavWriter wav_;
  bool wav_open_ = false;
};

}  // namespace camsim
