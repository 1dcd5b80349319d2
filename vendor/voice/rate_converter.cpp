#include "rate_converter.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace tovex::voice {
namespace {

// Input samples run through the resampler per pass; bounds the stack used by one call.
constexpr int kChunk = 512;

struct ResamplerDeleter {
  void operator()(SpeexResamplerState* state) const { speex_resampler_destroy(state); }
};
using Resampler = std::unique_ptr<SpeexResamplerState, ResamplerDeleter>;

Resampler Create(Direction direction) {
  const spx_uint32_t in_rate = direction == Direction::kUp ? 8000 : 16000;
  const spx_uint32_t out_rate = direction == Direction::kUp ? 16000 : 8000;
  int error = 0;
  Resampler resampler(
      speex_resampler_init(1, in_rate, out_rate, SPEEX_RESAMPLER_QUALITY_VOIP, &error));
  // The kept history must cover the whole filter (twice its input latency), else the replay would
  // not restore the filter state.
  if (resampler && 2 * speex_resampler_get_input_latency(resampler.get()) > kHistory) {
    resampler.reset();
  }
  return resampler;
}

SpeexResamplerState* ThreadResampler(Direction direction) {
  thread_local Resampler up;
  thread_local Resampler down;
  Resampler& resampler = direction == Direction::kUp ? up : down;
  if (!resampler) resampler = Create(direction);
  return resampler.get();
}

}  // namespace

bool Convert(Direction direction, RateHistory& history, const int16_t* in, int count, int16_t* out) {
  SpeexResamplerState* resampler = ThreadResampler(direction);
  if (resampler == nullptr) return false;
  const bool up = direction == Direction::kUp;

  int16_t input[kHistory + kChunk];
  int16_t output[2 * (kHistory + kChunk)];
  while (count > 0) {
    const int n = std::min(count, kChunk);
    std::memcpy(input, history.samples, sizeof history.samples);
    std::memcpy(input + kHistory, in, n * sizeof *in);

    speex_resampler_reset_mem(resampler);
    spx_uint32_t in_len = kHistory + n;
    spx_uint32_t out_len = up ? 2 * in_len : in_len / 2;
    speex_resampler_process_int(resampler, 0, input, &in_len, output, &out_len);
    // At an integer ratio every input is consumed and the output count is exact; the first
    // outputs belong to the history and were delivered by the previous call.
    const int skip = up ? 2 * kHistory : kHistory / 2;
    const int produced = up ? 2 * n : n / 2;
    std::memcpy(out, output + skip, produced * sizeof *out);

    std::memcpy(history.samples, input + n, sizeof history.samples);
    in += n;
    out += produced;
    count -= n;
  }
  return true;
}

}  // namespace tovex::voice
