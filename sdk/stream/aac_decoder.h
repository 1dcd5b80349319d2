// AAC sound made into what the sound player and the recordings take: 16 kHz mono 16-bit PCM.
// libavcodec decodes (loaded at run time: sdk/core/avcodec_library.h) and libswresample converts,
// loaded the same way: the file named by TOVEXLINK_SWRESAMPLE, or by default "libswresample.so.4"
// (major 4, whose headers the SDK is built with). Without either library Open fails with its log line
// and the client goes on without sound.
//
// One decoder per live source, on the source's thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "sdk/core/avcodec_library.h"

struct ClientRecord;
struct SwrContext;
struct SwresampleApi;

class AacDecoder {
 public:
  static constexpr int32_t kOutputRate = 16000;

  AacDecoder() = default;
  AacDecoder(const AacDecoder&) = delete;
  AacDecoder& operator=(const AacDecoder&) = delete;
  ~AacDecoder() { Close(); }

  // client: not owned; named by the log lines. False with a log line when a library or the decoder
  // is missing; nothing is then left open.
  bool Open(const ClientRecord* client);
  void Close();
  bool IsOpen() const { return context_ != nullptr; }

  // Decodes one ADTS frame into *pcm (replaced). False when it does not decode; the next frame is
  // tried afresh.
  bool Decode(const uint8_t* frame, int32_t length, std::vector<int16_t>* pcm);

 private:
  bool Converter(const struct AVFrame& frame);

  const ClientRecord* client_ = nullptr;
  const AvcodecApi* api_ = nullptr;      // not owned; valid while open
  const SwresampleApi* swr_ = nullptr;   // not owned; valid while open
  AvcodecPtr<AVCodecContext> context_;
  AvcodecPtr<AVFrame> samples_;
  AvcodecPtr<AVPacket> packet_;
  SwrContext* converter_ = nullptr;      // for the input format below (null: it cannot be converted)
  int32_t in_rate_ = 0, in_format_ = -1, in_channels_ = 0;
};
