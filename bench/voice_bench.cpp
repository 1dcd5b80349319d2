// Cost of one 20 ms voice frame through lib_VoiceEngine_dll.so, against the same coders driven the
// plain way: spandsp on a state of its own and one speexdsp resampler kept alive for the stream. The
// difference is the price of the library's caller-owned plain-data state (the block copied in and
// out, the filter history run through a reset resampler on every frame).
#include <benchmark/benchmark.h>
#include <speex/speex_resampler.h>

#include <cmath>
#include <vector>

#include "hi_voice.h"
#include "narrowband_codec.h"

namespace {

using tovex::voice::BitsPerSample;
using tovex::voice::NarrowbandCodec;

// The 16 kHz side of every benchmark works in blocks of 2 * kFrameSamples, 320 samples for the
// same 20 ms.
constexpr int kFrameSamples = 160;  // 20 ms at 8 kHz

// A 1 kHz sine with a peak of 9000, well inside int16_t. One period is 8 samples at 8 kHz and 16
// at 16 kHz, so a one-second buffer holds whole periods and the loops below can wrap around
// without a jump in the signal.
std::vector<int16_t> Tone(int rate, size_t count) {
  std::vector<int16_t> s(count);
  for (size_t i = 0; i < count; ++i) {
    s[i] = static_cast<int16_t>(9000 * std::sin(2 * M_PI * 1000.0 * i / rate));
  }
  return s;
}

// One second of 20 ms payloads of a 1 kHz tone.
std::vector<std::vector<uint8_t>> Payloads(int32_t codec) {
  const std::vector<int16_t> tone = Tone(8000, 8000);
  // One coder takes all frames in order, so the payloads form a continuous stream and not
  // independent first frames.
  NarrowbandCodec coder;
  coder.Reset(codec);
  std::vector<std::vector<uint8_t>> payloads;
  // 8000 samples divide evenly into 50 frames of 160, so &tone[at] has a full frame behind it even
  // on the last pass.
  for (size_t at = 0; at < tone.size(); at += kFrameSamples) {
    // Bits to bytes: 160 samples at 8 bits make 160 bytes, at 4 bits 80 bytes.
    std::vector<uint8_t> p(kFrameSamples * BitsPerSample(codec) / 8);
    coder.StartFrame();
    coder.Encode(&tone[at], kFrameSamples, p.data());
    payloads.push_back(std::move(p));
  }
  return payloads;
}

void BM_DecodeFrame(benchmark::State& state) {
  const auto codec = static_cast<int32_t>(state.range(0));
  std::vector<std::vector<uint8_t>> frames;
  for (const std::vector<uint8_t>& p : Payloads(codec)) {
    // The third header byte gives the payload length in 16-bit words: 160 bytes are written as 80,
    // 80 bytes as 40. It is a single byte, so a payload must stay below 512 bytes.
    std::vector<uint8_t> f = {0x00, 0x01, static_cast<uint8_t>(p.size() / 2), 0x00};
    f.insert(f.end(), p.begin(), p.end());
    frames.push_back(std::move(f));
  }
  // The decoder state lives in this caller-owned block and must be reset before the first frame is
  // decoded.
  unsigned char block[HI_VOICE_STATE_SIZE];
  HI_VOICE_DecReset(block, codec);
  std::vector<int16_t> out(HI_VOICE_MAX_DECODED_SAMPLES);
  size_t i = 0;
  for (auto _ : state) {
    int32_t count = 0;
    HI_VOICE_DecodeFrame(block, frames[i++ % frames.size()].data(), out.data(), &count);
    // Keeps the compiler from dropping the decode as work whose result is unused.
    benchmark::DoNotOptimize(out.data());
  }
  // One item is one frame, so the reported items per second are frames per second.
  state.SetItemsProcessed(state.iterations());
}

void BM_DecodePeer(benchmark::State& state) {
  const auto codec = static_cast<int32_t>(state.range(0));
  const std::vector<std::vector<uint8_t>> payloads = Payloads(codec);
  NarrowbandCodec coder;
  coder.Reset(codec);
  int error = 0;
  // Created once, outside the timed loop: setup is not measured and the filter history carries
  // over from frame to frame.
  SpeexResamplerState* resampler = speex_resampler_init(1, 8000, 16000, SPEEX_RESAMPLER_QUALITY_VOIP, &error);
  std::vector<int16_t> narrow(kFrameSamples);
  std::vector<int16_t> out(2 * kFrameSamples);
  size_t i = 0;
  for (auto _ : state) {
    const std::vector<uint8_t>& p = payloads[i++ % payloads.size()];
    coder.StartFrame();
    const int n = coder.Decode(p.data(), static_cast<int>(p.size()), narrow.data());
    // Both lengths are in-out: speexdsp overwrites them with the samples consumed and produced, so
    // they are set again on each pass. 160 samples in need room for 320 out.
    spx_uint32_t in_len = n;
    spx_uint32_t out_len = 2 * n;
    speex_resampler_process_int(resampler, 0, narrow.data(), &in_len, out.data(), &out_len);
    benchmark::DoNotOptimize(out.data());
  }
  speex_resampler_destroy(resampler);
  state.SetItemsProcessed(state.iterations());
}

void BM_EncodeFrame(benchmark::State& state) {
  const auto codec = static_cast<int32_t>(state.range(0));
  const std::vector<int16_t> pcm = Tone(16000, 16000);
  unsigned char block[HI_VOICE_STATE_SIZE];
  HI_VOICE_EncReset(block, codec);
  std::vector<uint8_t> frame(HI_VOICE_MAX_FRAME_SIZE);
  size_t at = 0;
  for (auto _ : state) {
    HI_VOICE_EncodeFrame(block, &pcm[at], frame.data(), 2 * kFrameSamples);
    // 16000 is a multiple of 320, so the offset returns to exactly 0 after 50 frames and a read
    // never runs past the end.
    at = (at + 2 * kFrameSamples) % pcm.size();
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_EncodePeer(benchmark::State& state) {
  const auto codec = static_cast<int32_t>(state.range(0));
  const std::vector<int16_t> pcm = Tone(16000, 16000);
  NarrowbandCodec coder;
  coder.Reset(codec);
  int error = 0;
  SpeexResamplerState* resampler = speex_resampler_init(1, 16000, 8000, SPEEX_RESAMPLER_QUALITY_VOIP, &error);
  std::vector<int16_t> narrow(kFrameSamples);
  // One byte per sample, enough for coders of up to 8 bits per sample.
  std::vector<uint8_t> payload(kFrameSamples);
  size_t at = 0;
  for (auto _ : state) {
    spx_uint32_t in_len = 2 * kFrameSamples;
    spx_uint32_t out_len = kFrameSamples;
    speex_resampler_process_int(resampler, 0, &pcm[at], &in_len, narrow.data(), &out_len);
    coder.StartFrame();
    // Encodes the number of samples the resampler reports it produced, not an assumed 160.
    coder.Encode(narrow.data(), static_cast<int>(out_len), payload.data());
    at = (at + 2 * kFrameSamples) % pcm.size();
    benchmark::DoNotOptimize(payload.data());
  }
  speex_resampler_destroy(resampler);
  state.SetItemsProcessed(state.iterations());
}

// Registers one run per codec; the benchmarks read the value back through state.range(0).
void Codecs(benchmark::internal::Benchmark* b) {
  b->ArgName("codec");
  for (int codec : {HI_VOICE_CODEC_G711U, HI_VOICE_CODEC_G726_32}) b->Arg(codec);
}

BENCHMARK(BM_DecodeFrame)->Apply(Codecs);
BENCHMARK(BM_DecodePeer)->Apply(Codecs);
BENCHMARK(BM_EncodeFrame)->Apply(Codecs);
BENCHMARK(BM_EncodePeer)->Apply(Codecs);

}  // namespace

BENCHMARK_MAIN();
