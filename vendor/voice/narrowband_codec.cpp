/*
 * Turns 8 kHz samples into G.711 bytes or G.726 code words and back. G.711 is a stateless table of
 * conversions per sample, while G.726 adapts as it runs and keeps spandsp's state in the object's
 * byte array. Reset copies that state from a shared reference for the rate; Decode and Encode
 * first go through Bind, which checks it against the same reference and renews its function
 * pointers.
 */
#include "narrowband_codec.h"

#include <array>
#include <cstring>

#include "hi_voice.h"

#define SPANDSP_EXPOSE_INTERNAL_STRUCTURES
#include <spandsp/telephony.h>
#include <spandsp/bit_operations.h>
#include <spandsp/bitstream.h>
#include <spandsp/g711.h>
#include <spandsp/g726.h>
#include <spandsp/private/bitstream.h>
#include <spandsp/private/g726.h>

namespace tovex::voice {
namespace {

int G726Rate(int32_t codec) {
  switch (codec) {
    case HI_VOICE_CODEC_G726_16: return 16000;
    case HI_VOICE_CODEC_G726_24: return 24000;
    case HI_VOICE_CODEC_G726_32: return 32000;
    case HI_VOICE_CODEC_G726_40: return 40000;
    default: return 0;
  }
}

bool IsG711(int32_t codec) { return codec == HI_VOICE_CODEC_G711A || codec == HI_VOICE_CODEC_G711U; }

// Freshly initialised spandsp states, one per G.726 rate (index: bits per sample - 2). Linear 16-bit
// samples outside; code words packed from the least significant bit (RFC 3551 "G726-nn").
const g726_state_t& Reference(int32_t codec) {
  // Built once, on the first call, and only read afterwards, so streams on different threads can
  // share it. The codec must be a G.726 one: G726-24 has 3 bits and takes entry 1, whereas the 8
  // bits of G.711 would index past the end.
  static const std::array<g726_state_t, 4> references = [] {
    std::array<g726_state_t, 4> states{};
    for (int bits = 2; bits <= 5; ++bits) {
      g726_init(&states[bits - 2], bits * 8000, G726_ENCODING_LINEAR, G726_PACKING_RIGHT);
    }
    return states;
  }();
  return references[BitsPerSample(codec) - 2];
}

// The G.726 state lives in the codec's byte array; it is only ever reached through this pointer, and
// the bytes are trivially copyable, so the object's lifetime follows the bytes.
g726_state_t* G726(unsigned char* bytes) { return reinterpret_cast<g726_state_t*>(bytes); }

}  // namespace

// The rate divided by 8000 samples per second gives the bits: 40000 / 8000 = 5. An unknown
// identifier has rate 0 and so yields 0.
int BitsPerSample(int32_t codec) {
  if (IsG711(codec)) return 8;
  int rate = G726Rate(codec);
  return rate / 8000;
}

bool NarrowbandCodec::Reset(int32_t codec) {
  static_assert(sizeof(g726_state_t) <= kG726StateSize && alignof(g726_state_t) <= 8);
  // Cleared before the identifier is checked, so a failed Reset leaves codec 0, which Bind
  // refuses.
  codec_ = 0;
  std::memset(g726_, 0, sizeof g726_);
  if (IsG711(codec)) {
    codec_ = codec;
    return true;
  }
  if (G726Rate(codec) == 0) return false;
  std::memcpy(g726_, &Reference(codec), sizeof(g726_state_t));
  codec_ = codec;
  return true;
}

// Runs before every coding pass because the bytes may have been copied from elsewhere, with
// pointers that no longer hold. The fields that select the coding must match the reference; the
// adaptive part is left alone, since it carries the stream's progress.
bool NarrowbandCodec::Bind() {
  if (IsG711(codec_)) return true;
  if (G726Rate(codec_) == 0) return false;
  const g726_state_t& reference = Reference(codec_);
  g726_state_t* g726 = G726(g726_);
  if (g726->rate != reference.rate || g726->bits_per_sample != reference.bits_per_sample ||
      g726->packing != reference.packing || g726->ext_coding != reference.ext_coding) {
    return false;
  }
  g726->enc_func = reference.enc_func;
  g726->dec_func = reference.dec_func;
  g726->bs.lsb_first = reference.bs.lsb_first;
  return true;
}

// Drops only the pending bits; the predictor's adaptation continues from frame to frame. Under
// G.711 the array is not used for coding, so the call has no effect there.
void NarrowbandCodec::StartFrame() {
  g726_state_t* g726 = G726(g726_);
  g726->bs.bitstream = 0;
  g726->bs.residue = 0;
}

int NarrowbandCodec::Decode(const uint8_t* data, int bytes, int16_t* samples) {
  if (!Bind()) return -1;
  switch (codec_) {
    case HI_VOICE_CODEC_G711A:
      for (int i = 0; i < bytes; ++i) samples[i] = alaw_to_linear(data[i]);
      return bytes;
    case HI_VOICE_CODEC_G711U:
      for (int i = 0; i < bytes; ++i) samples[i] = ulaw_to_linear(data[i]);
      return bytes;
    default:
      // Bind has ruled out unknown codecs, so only G.726 gets here. The sample count differs from
      // the byte count: 3 bytes of G726-24 give 8 samples.
      return g726_decode(G726(g726_), samples, data, bytes);
  }
}

int NarrowbandCodec::Encode(const int16_t* samples, int count, uint8_t* data) {
  if (!Bind()) return -1;
  switch (codec_) {
    case HI_VOICE_CODEC_G711A:
      for (int i = 0; i < count; ++i) data[i] = linear_to_alaw(samples[i]);
      return count;
    case HI_VOICE_CODEC_G711U:
      for (int i = 0; i < count; ++i) data[i] = linear_to_ulaw(samples[i]);
      return count;
    default:
      // Returns bytes, not samples: 512 samples at 5 bits make 320 bytes.
      return g726_encode(G726(g726_), data, samples, count);
  }
}

}  // namespace tovex::voice
