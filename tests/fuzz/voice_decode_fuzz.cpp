// Voice frames from the network or a recording file into HI_VOICE_DecodeFrame.
// Input: byte 0 picks the codec (below 0xF0: one of the six; from 0xF0: the raw value byte - 0xF0,
// mostly unknown codecs), then voice frames one after another, each a 4-byte header and as much of
// its announced payload as the input still holds (the rest zero). Every frame is handed over in a
// buffer of exactly the size its header announces and decoded into a buffer of exactly the samples
// it may yield, so that any read or write beyond them is caught.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hi_voice.h"

namespace {

constexpr int32_t kCodecs[] = {HI_VOICE_CODEC_G711A,   HI_VOICE_CODEC_G711U,   HI_VOICE_CODEC_G726_16,
                               HI_VOICE_CODEC_G726_24, HI_VOICE_CODEC_G726_32, HI_VOICE_CODEC_G726_40};

int Bits(int32_t codec) {
  switch (codec) {
    case HI_VOICE_CODEC_G711A:
    case HI_VOICE_CODEC_G711U: return 8;
    case HI_VOICE_CODEC_G726_16: return 2;
    case HI_VOICE_CODEC_G726_24: return 3;
    case HI_VOICE_CODEC_G726_32: return 4;
    case HI_VOICE_CODEC_G726_40: return 5;
    default: return 0;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int32_t codec = data[0] < 0xF0 ? kCodecs[data[0] % 6] : data[0] - 0xF0;
  unsigned char state[HI_VOICE_STATE_SIZE];
  const bool known = HI_VOICE_DecReset(state, codec) == HI_VOICE_OK;
  if (known != (Bits(codec) != 0)) abort();

  size_t at = 1;
  while (at + HI_VOICE_HEADER_SIZE <= size) {
    const auto words = static_cast<int16_t>(data[at + 2] | data[at + 3] << 8);
    const bool plausible = words > 0 && words <= HI_VOICE_MAX_PAYLOAD_WORDS;
    const size_t payload = plausible ? 2 * static_cast<size_t>(words) : 0;
    std::vector<uint8_t> frame(HI_VOICE_HEADER_SIZE + payload, 0);
    const size_t available = std::min(frame.size(), size - at);
    std::memcpy(frame.data(), data + at, available);
    at += available;

    const size_t most = known ? payload * 8 / Bits(codec) * 2 : 0;
    std::vector<int16_t> samples(most > 0 ? most : 1);
    int32_t count = -1;
    const int32_t result = HI_VOICE_DecodeFrame(state, frame.data(), samples.data(), &count);
    if (result == HI_VOICE_OK) {
      if (!known || count != static_cast<int32_t>(most)) abort();
    } else if (count != 0) {
      abort();
    }
  }
  return 0;
}
