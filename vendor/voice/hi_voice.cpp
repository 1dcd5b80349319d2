// The four HI_VOICE_* operations: voice frame header, state block, 8 kHz codec and rate conversion.
#include "hi_voice.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "narrowband_codec.h"
#include "rate_converter.h"

namespace tovex::voice {
namespace {

// Marks a block reset for one direction; anything else (a block never reset, a failed reset, the
// other direction's block) is refused.
constexpr uint32_t kDecoderMagic = 0x44565848;  // "HXVD"
constexpr uint32_t kEncoderMagic = 0x45565848;  // "HXVE"

// 8 kHz samples coded per pass; a multiple of 16, so that every pass of whole frames ends on a
// byte (and word) boundary whatever the code-word size.
constexpr int kPassSamples = 512;

struct StreamBlock {
  uint32_t magic;
  NarrowbandCodec codec;
  RateHistory history;
};
static_assert(std::is_trivially_copyable_v<StreamBlock>);
static_assert(sizeof(StreamBlock) <= HI_VOICE_STATE_SIZE, "HI_VOICE_STATE_SIZE is too small");

// The block is copied in and out rather than used in place: the caller's memory needs no alignment,
// and a failed call leaves the stream's state as it was.
bool Load(const void* state, uint32_t magic, StreamBlock& block) {
  std::memcpy(&block, state, sizeof block);
  return block.magic == magic;
}

void Store(void* state, const StreamBlock& block) { std::memcpy(state, &block, sizeof block); }

int32_t Reset(void* state, int32_t codec, uint32_t magic) {
  if (state == nullptr) return HI_VOICE_ERR_ARGUMENT;
  StreamBlock block{};
  const bool known = block.codec.Reset(codec);
  block.magic = known ? magic : 0;
  Store(state, block);
  return known ? HI_VOICE_OK : HI_VOICE_ERR_CODEC;
}

// |00|01| words (int16 LE) | payload ... |
int32_t PayloadBytes(const uint8_t* frame, int bits) {
  if (frame[0] != 0x00 || frame[1] != 0x01) return HI_VOICE_ERR_HEADER;
  const auto words = static_cast<int16_t>(frame[2] | (frame[3] << 8));
  if (words <= 0 || words > HI_VOICE_MAX_PAYLOAD_WORDS) return HI_VOICE_ERR_LENGTH;
  const int32_t bytes = 2 * words;
  if (bytes * 8 % bits != 0) return HI_VOICE_ERR_LENGTH;
  return bytes;
}

}  // namespace
}  // namespace tovex::voice

using namespace tovex::voice;

extern "C" int32_t HI_VOICE_DecReset(void* state, int32_t codec) {
  return Reset(state, codec, kDecoderMagic);
}

extern "C" int32_t HI_VOICE_EncReset(void* state, int32_t codec) {
  return Reset(state, codec, kEncoderMagic);
}

extern "C" int32_t HI_VOICE_DecodeFrame(void* state, const void* frame, int16_t* samples,
                                        int32_t* sample_count) {
  if (sample_count != nullptr) *sample_count = 0;
  if (state == nullptr || frame == nullptr || samples == nullptr || sample_count == nullptr) {
    return HI_VOICE_ERR_ARGUMENT;
  }
  StreamBlock block;
  if (!Load(state, kDecoderMagic, block)) return HI_VOICE_ERR_STATE;
  const int bits = BitsPerSample(block.codec.codec());
  if (bits == 0) return HI_VOICE_ERR_STATE;
  const auto* bytes = static_cast<const uint8_t*>(frame);
  const int32_t payload = PayloadBytes(bytes, bits);
  if (payload < 0) return payload;

  block.codec.StartFrame();
  const uint8_t* data = bytes + HI_VOICE_HEADER_SIZE;
  int32_t remaining = payload;
  int32_t total = 0;
  while (remaining > 0) {
    const int32_t pass_bytes = std::min<int32_t>(remaining, kPassSamples * bits / 8);
    int16_t narrow[kPassSamples];
    const int n = block.codec.Decode(data, pass_bytes, narrow);
    if (n < 0) return HI_VOICE_ERR_STATE;
    Convert(Direction::kUp, block.history, narrow, n, samples + total);
    total += 2 * n;
    data += pass_bytes;
    remaining -= pass_bytes;
  }
  Store(state, block);
  *sample_count = total;
  return HI_VOICE_OK;
}

extern "C" int32_t HI_VOICE_EncodeFrame(void* state, const int16_t* samples, void* frame,
                                        int32_t sample_count) {
  if (state == nullptr || samples == nullptr || frame == nullptr) return HI_VOICE_ERR_ARGUMENT;
  StreamBlock block;
  if (!Load(state, kEncoderMagic, block)) return HI_VOICE_ERR_STATE;
  const int bits = BitsPerSample(block.codec.codec());
  if (bits == 0) return HI_VOICE_ERR_STATE;
  // Whole 16-bit payload words: (count / 2) * bits must be a multiple of 16.
  if (sample_count <= 0 || sample_count > HI_VOICE_MAX_ENCODE_SAMPLES || sample_count % 2 != 0 ||
      sample_count / 2 * bits % 16 != 0) {
    return HI_VOICE_ERR_LENGTH;
  }

  // Encode into a local frame first, so that a failure writes nothing.
  uint8_t encoded[HI_VOICE_MAX_FRAME_SIZE - HI_VOICE_HEADER_SIZE];
  block.codec.StartFrame();
  int32_t payload = 0;
  for (int32_t done = 0; done < sample_count;) {
    const int32_t n = std::min<int32_t>(sample_count - done, 2 * kPassSamples);
    int16_t narrow[kPassSamples];
    Convert(Direction::kDown, block.history, samples + done, n, narrow);
    const int written = block.codec.Encode(narrow, n / 2, encoded + payload);
    if (written < 0) return HI_VOICE_ERR_STATE;
    payload += written;
    done += n;
  }

  auto* out = static_cast<uint8_t*>(frame);
  const int32_t words = payload / 2;
  out[0] = 0x00;
  out[1] = 0x01;
  out[2] = static_cast<uint8_t>(words & 0xFF);
  out[3] = static_cast<uint8_t>(words >> 8);
  std::memcpy(out + HI_VOICE_HEADER_SIZE, encoded, payload);
  Store(state, block);
  return HI_VOICE_OK;
}
