// H.264 and H.265 decoding with libavcodec, loaded at run time (sdk/core/avcodec_library.h says how).
// Opening and closing a decoder take Sdk().h264_decoder_lock.
#pragma once

#include <cstdint>

#include "sdk/core/avcodec_library.h"

// A decoded 8-bit 4:2:0 picture in the decoder's own planes.
struct H264Picture {
  const uint8_t* y = nullptr;
  const uint8_t* u = nullptr;
  const uint8_t* v = nullptr;
  int32_t luma_stride = 0;
  int32_t chroma_stride = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// One H.264 decoder instance. Live decoding adds no frame of delay: one thread, and each Decode takes
// one whole access unit (Annex B, parameter sets and all slices of a picture) and returns its picture.
// Not thread-safe; one instance belongs to one display thread.
class H264Decoder {
 public:
  H264Decoder() = default;
  H264Decoder(const H264Decoder&) = delete;
  H264Decoder& operator=(const H264Decoder&) = delete;
  ~H264Decoder() { Close(); }

  // Loads the library, finds the H.264 decoder (the H.265 one with hevc), allocates the codec context
  // and the picture and opens the decoder. False when any step fails, with its log line for client
  // (not owned; it outlives the decoder, and libavcodec's messages about this decoder name it); nothing
  // is then left allocated.
  bool Open(const ClientRecord* client = nullptr, bool hevc = false);
  // Closes and frees the decoder; harmless when it is not open.
  void Close();
  bool IsOpen() const { return context_ != nullptr; }

  // Decodes one access unit. True when it yields a picture; *picture then points into the decoder's
  // planes, valid until the next Decode, Flush or Close. An access unit that does not decode, that
  // holds no picture (parameter sets alone) or whose picture is not 8-bit 4:2:0 yields false.
  bool Decode(const uint8_t* data, int32_t size, H264Picture* picture);
  // Drops every reference picture, so that decoding starts over at the next IDR picture.
  void Flush();

  // The coded picture size the decoder last saw (0 before the first sequence parameter set).
  int32_t width() const;
  int32_t height() const;

 private:
  const AvcodecApi* api_ = nullptr;  // not owned; valid while open: the library stays loaded
  AvcodecPtr<AVCodecContext> context_;
  AvcodecPtr<AVFrame> picture_;
  AvcodecPtr<AVPacket> packet_;
};
