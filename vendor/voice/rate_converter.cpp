#include "rate_converter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace tovex::voice {
namespace {

// A half-band low-pass FIR of 2 * kTaps - 1 taps at 16 kHz, cut at 4 kHz: a Kaiser-windowed sinc.
// Every second tap but the centre one is zero, which is what makes it cheap: at 2x up the odd
// outputs are a plain delayed copy of the input and the even ones need kTaps products; at 2x down
// each output needs kTaps products and the centre tap.
constexpr int kTaps = 32;                 // non-zero taps beside the centre
constexpr int kCentreDelay = kTaps / 2 - 1;  // input samples between an input and its copy at 2x up
constexpr int kKaiserBeta = 8;            // about 80 dB of stop band

double BesselI0(double x) {
  double sum = 1, term = 1;
  for (int k = 1; k < 40; ++k) {
    term *= (x / (2 * k)) * (x / (2 * k));
    sum += term;
  }
  return sum;
}

// The taps at the input's even offsets from the centre, in Q15, summing to exactly 1 << 15 (a
// constant input stays the same value). The filter is symmetric, so g[j] is also the weight of the
// input j samples after the oldest one a sum reaches.
std::array<int16_t, kTaps> MakeTaps() {
  std::array<double, kTaps> h{};
  const int length = 2 * kTaps - 1;  // the whole filter: non-zero at its even positions and the centre
  const double centre = (length - 1) / 2.0;
  double sum = 0;
  for (int i = 0; i < kTaps; ++i) {
    const double t = (2.0 * i - centre) / 2.0;  // a half-integer: never the centre
    const double r = (2.0 * i - centre) / centre;
    const double window = BesselI0(kKaiserBeta * std::sqrt(std::max(0.0, 1 - r * r))) / BesselI0(kKaiserBeta);
    h[size_t(i)] = std::sin(M_PI * t) / (M_PI * t) * window;
    sum += h[size_t(i)];
  }
  std::array<int16_t, kTaps> g{};
  int32_t total = 0;
  for (int i = 0; i < kTaps; ++i) {
    g[size_t(i)] = int16_t(std::lround(h[size_t(i)] / sum * 32768));
    total += g[size_t(i)];
  }
  // Rounding leaves the sum a few units off: the two centre taps take up the difference evenly.
  const int32_t off = (1 << 15) - total;
  g[kTaps / 2 - 1] = int16_t(g[kTaps / 2 - 1] + off / 2);
  g[kTaps / 2] = int16_t(g[kTaps / 2] + off - off / 2);
  return g;
}

const std::array<int16_t, kTaps>& Taps() {
  static const std::array<int16_t, kTaps> taps = MakeTaps();
  return taps;
}

// Rounds a Q(shift) value to a sample, saturating.
int16_t ToSample(int64_t v, int shift) {
  return int16_t(std::clamp<int64_t>((v + (int64_t(1) << (shift - 1))) >> shift, -32768, 32767));
}

// The weighted sum of kTaps inputs `stride` apart from the oldest, in Q15. The taps' magnitudes sum
// to about 2.4, so a full-scale input that follows their signs would overflow 32 bits; each half of
// the taps sums to about 1.2 and stays inside them, and the halves meet in 64 bits.
int64_t Filter(const std::array<int16_t, kTaps>& g, const int16_t* oldest, int stride) {
  int32_t first = 0, second = 0;
  for (int j = 0; j < kTaps / 2; ++j) first += int32_t(g[size_t(j)]) * int32_t(oldest[j * stride]);
  for (int j = kTaps / 2; j < kTaps; ++j) second += int32_t(g[size_t(j)]) * int32_t(oldest[j * stride]);
  return int64_t(first) + second;
}

}  // namespace

void Convert(Direction direction, RateHistory& history, const int16_t* in, int count, int16_t* out) {
  if (count <= 0) return;
  const std::array<int16_t, kTaps>& g = Taps();
  const bool up = direction == Direction::kUp;
  // The filter reaches back kTaps - 1 inputs at 2x up, 2 * kTaps - 2 at 2x down; the history
  // supplies them before the first new input.
  static_assert(2 * kTaps - 2 <= kHistory, "the history must cover the filter");
  constexpr int kChunk = 512;
  int16_t buffer[kHistory + kChunk];
  std::memcpy(buffer, history.samples, sizeof history.samples);
  while (count > 0) {
    const int n = std::min(count, kChunk);
    std::memcpy(buffer + kHistory, in, size_t(n) * sizeof *in);
    const int16_t* x = buffer + kHistory;  // x[0] is the first new input
    if (up) {
      for (int k = 0; k < n; ++k) {
        out[2 * k] = ToSample(Filter(g, x + k - (kTaps - 1), 1), 15);
        out[2 * k + 1] = x[k - kCentreDelay];
      }
      out += 2 * n;
    } else {
      // Output k takes inputs up to 2k + 1: the centre tap (half the gain) meets one odd-offset
      // input, the other taps the inputs an even distance back.
      for (int k = 0; k < n / 2; ++k) {
        const int16_t* newest = x + 2 * k + 1;
        const int64_t centre = int64_t(newest[-(2 * kCentreDelay + 1)]) << 15;
        out[k] = ToSample(Filter(g, newest - 2 * (kTaps - 1), 2) + centre, 16);  // both halved
      }
      out += n / 2;
    }
    // The last kHistory inputs become the history of the next pass.
    std::memmove(buffer, buffer + n, sizeof history.samples);
    in += n;
    count -= n;
  }
  std::memcpy(history.samples, buffer, sizeof history.samples);
}

}  // namespace tovex::voice
