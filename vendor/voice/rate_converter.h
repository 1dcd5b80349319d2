// 8 kHz <-> 16 kHz conversion with speexdsp, the filter history kept by the stream.
//
// A speex resampler at an integer ratio is a FIR filter whose whole state, at a whole input sample,
// is its last (filter length - 1) input samples. The stream keeps its last kHistory input samples in
// plain data (the caller's state block); each call resets a resampler owned by the calling thread,
// runs the history through it and then the new input. The output for the new input is then exactly
// what one resampler kept alive for the whole stream would give, so frames join without a seam, and
// the caller's block owns no resource that would have to be released.
#pragma once

#include <cstdint>

namespace tovex::voice {

inline constexpr int kHistory = 128;

enum class Direction {
  kUp,    // 8 kHz -> 16 kHz: two output samples per input sample
  kDown,  // 16 kHz -> 8 kHz: one output sample per two input samples
};

// The last kHistory input samples of a stream, oldest first; all zero at the start of a stream.
struct RateHistory {
  int16_t samples[kHistory];
};

// Converts `count` input samples (even for kDown) to 2 * count (kUp) or count / 2 (kDown) samples at
// `out` and moves `history` on. False when this thread's resampler cannot be created; `history` is
// then unchanged.
bool Convert(Direction direction, RateHistory& history, const int16_t* in, int count, int16_t* out);

}  // namespace tovex::voice
