// G.711 and G.726 at 8 kHz on spandsp: one direction of one stream.
#pragma once

#include <cstdint>

namespace tovex::voice {

// Bits per 8 kHz sample of a codec identifier (hi_voice.h); 0 for an unknown identifier.
int BitsPerSample(int32_t codec);

// The coder state of one stream and direction. Plain data, so that it can live in the caller's state
// block and be copied bytewise: the code pointers inside spandsp's G.726 state are never called as
// stored but bound afresh from a reference state of the same rate before each use. spandsp's headers
// stay inside the .cpp (they define macros such as TRUE and lrint that clash with the C++ library).
class NarrowbandCodec {
 public:
  // False for an unknown codec identifier.
  bool Reset(int32_t codec);

  // Decodes `bytes` bytes of whole code words into `samples` (room for bytes * 8 / bits); returns the
  // number of samples, or -1 when the state is not a valid one of this class.
  int Decode(const uint8_t* data, int bytes, int16_t* samples);

  // Encodes `count` samples whose bits make whole bytes (count * bits a multiple of 8) into `data`;
  // returns the number of bytes, or -1 when the state is not valid.
  int Encode(const int16_t* samples, int count, uint8_t* data);

  // Starts a new frame: a frame begins on a code-word boundary and leaves no partial byte behind.
  void StartFrame();

  int32_t codec() const { return codec_; }

 private:
  bool Bind();

  // Room for spandsp's g726_state_t (checked in the .cpp).
  static constexpr int kG726StateSize = 128;

  int32_t codec_;
  alignas(8) unsigned char g726_[kG726StateSize];
};

}  // namespace tovex::voice
