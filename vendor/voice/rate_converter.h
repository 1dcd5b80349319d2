// 8 kHz <-> 16 kHz conversion, the filter history kept by the stream.
//
// The converter is a half-band FIR filter (a Kaiser-windowed sinc cut at 4 kHz), whose whole state at
// a whole input sample is its last inputs. The stream keeps its last kHistory input samples in plain
// data (the caller's state block), so frames join without a seam and the block owns no resource
// that would have to be released.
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
// `out` and moves `history` on.
void Convert(Direction direction, RateHistory& history, const int16_t* in, int count, int16_t* out);

}  // namespace tovex::voice
