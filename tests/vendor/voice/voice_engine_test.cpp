// The four HI_VOICE_* operations of lib_VoiceEngine_dll.so: state blocks, the voice frame header,
// 16 kHz in and out, continuity across frames, and peers decoding what the encoder sends.
#include "hi_voice.h"

#include <gtest/gtest.h>

#include <stdio.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "narrowband_codec.h"
#include "vendor/voice/voice_test_support.h"

namespace tovex::voice {
namespace {

using test::DominantFrequency;
using test::ComponentShareDb;
using test::ReadSamples;
using test::RunTool;
using test::ScratchDir;
using test::Tone;
using test::WriteFile;

constexpr int32_t kAllCodecs[] = {HI_VOICE_CODEC_G711A,   HI_VOICE_CODEC_G711U,   HI_VOICE_CODEC_G726_16,
                                  HI_VOICE_CODEC_G726_24, HI_VOICE_CODEC_G726_32, HI_VOICE_CODEC_G726_40};

struct Block {
  unsigned char bytes[HI_VOICE_STATE_SIZE];
};

std::vector<uint8_t> Frame(const uint8_t* payload, size_t bytes) {
  std::vector<uint8_t> frame(HI_VOICE_HEADER_SIZE + bytes);
  frame[0] = 0x00;
  frame[1] = 0x01;
  frame[2] = static_cast<uint8_t>(bytes / 2 & 0xFF);
  frame[3] = static_cast<uint8_t>(bytes / 2 >> 8);
  std::copy(payload, payload + bytes, frame.begin() + HI_VOICE_HEADER_SIZE);
  return frame;
}

// 8 kHz code bytes of `samples`, from the library's own 8 kHz coder.
std::vector<uint8_t> Narrowband(int32_t codec, const std::vector<int16_t>& samples) {
  NarrowbandCodec coder;
  EXPECT_TRUE(coder.Reset(codec));
  coder.StartFrame();
  std::vector<uint8_t> bytes(samples.size() * BitsPerSample(codec) / 8);
  coder.Encode(samples.data(), static_cast<int>(samples.size()), bytes.data());
  return bytes;
}

// Decodes `frames` one after another with one state block; the 16 kHz samples end to end.
std::vector<int16_t> DecodeFrames(int32_t codec, const std::vector<std::vector<uint8_t>>& frames) {
  Block block;
  EXPECT_EQ(HI_VOICE_DecReset(block.bytes, codec), HI_VOICE_OK);
  std::vector<int16_t> out;
  std::vector<int16_t> samples(HI_VOICE_MAX_DECODED_SAMPLES);
  for (const std::vector<uint8_t>& frame : frames) {
    int32_t count = 0;
    EXPECT_EQ(HI_VOICE_DecodeFrame(block.bytes, frame.data(), samples.data(), &count), HI_VOICE_OK);
    out.insert(out.end(), samples.begin(), samples.begin() + count);
  }
  return out;
}

// Decodes `payload` cut into frames of `frame_bytes` (the last one may be shorter).
std::vector<int16_t> DecodeInFrames(int32_t codec, const std::vector<uint8_t>& payload, size_t frame_bytes) {
  std::vector<std::vector<uint8_t>> frames;
  for (size_t at = 0; at < payload.size(); at += frame_bytes) {
    frames.push_back(Frame(&payload[at], std::min(frame_bytes, payload.size() - at)));
  }
  return DecodeFrames(codec, frames);
}

// Encodes 16 kHz `pcm` in blocks of `block_samples`; the frames, each with its header.
std::vector<std::vector<uint8_t>> EncodeInBlocks(int32_t codec, const std::vector<int16_t>& pcm,
                                                 size_t block_samples) {
  Block block;
  EXPECT_EQ(HI_VOICE_EncReset(block.bytes, codec), HI_VOICE_OK);
  std::vector<std::vector<uint8_t>> frames;
  for (size_t at = 0; at + block_samples <= pcm.size(); at += block_samples) {
    std::vector<uint8_t> frame(HI_VOICE_MAX_FRAME_SIZE);
    EXPECT_EQ(HI_VOICE_EncodeFrame(block.bytes, &pcm[at], frame.data(), static_cast<int32_t>(block_samples)),
              HI_VOICE_OK);
    frame.resize(HI_VOICE_HEADER_SIZE + 2 * (frame[2] | frame[3] << 8));
    frames.push_back(std::move(frame));
  }
  return frames;
}

TEST(VoiceEngineStateTest, ResetTakesOnlyTheSixCodecs) {
  const std::set<int32_t> known(std::begin(kAllCodecs), std::end(kAllCodecs));
  for (int32_t codec : {-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 26, 97, 0x102}) {
    const int32_t expected = known.count(codec) ? HI_VOICE_OK : HI_VOICE_ERR_CODEC;
    Block block;
    EXPECT_EQ(HI_VOICE_DecReset(block.bytes, codec), expected) << codec;
    EXPECT_EQ(HI_VOICE_EncReset(block.bytes, codec), expected) << codec;
  }
}

TEST(VoiceEngineStateTest, OnlyABlockResetForTheDirectionIsUsed) {
  const std::vector<uint8_t> payload(160, 0xFF);
  const std::vector<uint8_t> frame = Frame(payload.data(), payload.size());
  std::vector<int16_t> pcm(320, 0);
  std::vector<uint8_t> out(HI_VOICE_MAX_FRAME_SIZE);
  std::vector<int16_t> samples(HI_VOICE_MAX_DECODED_SAMPLES);
  int32_t count = -1;

  Block block;
  for (unsigned char fill : {0x00, 0xA5, 0xFF}) {  // never reset
    std::memset(block.bytes, fill, sizeof block.bytes);
    EXPECT_EQ(HI_VOICE_DecodeFrame(block.bytes, frame.data(), samples.data(), &count), HI_VOICE_ERR_STATE);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(HI_VOICE_EncodeFrame(block.bytes, pcm.data(), out.data(), 320), HI_VOICE_ERR_STATE);
  }

  ASSERT_EQ(HI_VOICE_EncReset(block.bytes, HI_VOICE_CODEC_G711U), HI_VOICE_OK);
  EXPECT_EQ(HI_VOICE_DecodeFrame(block.bytes, frame.data(), samples.data(), &count), HI_VOICE_ERR_STATE);
  ASSERT_EQ(HI_VOICE_DecReset(block.bytes, HI_VOICE_CODEC_G711U), HI_VOICE_OK);
  EXPECT_EQ(HI_VOICE_EncodeFrame(block.bytes, pcm.data(), out.data(), 320), HI_VOICE_ERR_STATE);
  EXPECT_EQ(HI_VOICE_DecodeFrame(block.bytes, frame.data(), samples.data(), &count), HI_VOICE_OK);
  EXPECT_EQ(count, 320);

  // A failed reset leaves nothing usable behind, not the previous stream's codec.
  EXPECT_EQ(HI_VOICE_DecReset(block.bytes, 3), HI_VOICE_ERR_CODEC);
  EXPECT_EQ(HI_VOICE_DecodeFrame(block.bytes, frame.data(), samples.data(), &count), HI_VOICE_ERR_STATE);
  ASSERT_EQ(HI_VOICE_EncReset(block.bytes, HI_VOICE_CODEC_G711U), HI_VOICE_OK);
  EXPECT_EQ(HI_VOICE_EncReset(block.bytes, 0), HI_VOICE_ERR_CODEC);
  EXPECT_EQ(HI_VOICE_EncodeFrame(block.bytes, pcm.data(), out.data(), 320), HI_VOICE_ERR_STATE);
}

TEST(VoiceEngineStateTest, NullPointersAreRefused) {
  Block block;
  const std::vector<uint8_t> payload(160, 0xFF);
  const std::vector<uint8_t> frame = Frame(payload.data(), payload.size());
  std::vector<int16_t> samples(HI_VOICE_MAX_DECODED_SAMPLES);
  std::vector<uint8_t> out(HI_VOICE_MAX_FRAME_SIZE);
  int32_t count = -1;
  EXPECT_EQ(HI_VOICE_DecReset(nullptr, HI_VOICE_CODEC_G711U), HI_VOICE_ERR_ARGUMENT);
  EXPECT_EQ(HI_VOICE_EncReset(nullptr, HI_VOICE_CODEC_G711U), HI_VOICE_ERR_ARGUMENT);
  ASSERT_EQ(HI_VOICE_DecReset(block.bytes, HI_VOICE_CODEC_G711U), HI_VOICE_OK);
  EXPECT_EQ(HI_VOICE_DecodeFrame(nullptr, frame.data(), samples.data(), &count), HI_VOICE_ERR_ARGUMENT);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(HI_VOICE_DecodeFrame(block.bytes, nullptr, samples.data(), &count), HI_VOICE_ERR_ARGUMENT);
  EXPECT_EQ(HI_VOICE_DecodeFrame(block.bytes, frame.data(), nullptr, &count), HI_VOICE_ERR_ARGUMENT);
  EXPECT_EQ(HI_VOICE_DecodeFrame(block.bytes, frame.data(), samples.data(), nullptr), HI_VOICE_ERR_ARGUMENT);
  ASSERT_EQ(HI_VOICE_EncReset(block.bytes, HI_VOICE_CODEC_G711U), HI_VOICE_OK);
  EXPECT_EQ(HI_VOICE_EncodeFrame(nullptr, samples.data(), out.data(), 320), HI_VOICE_ERR_ARGUMENT);
  EXPECT_EQ(HI_VOICE_EncodeFrame(block.bytes, nullptr, out.data(), 320), HI_VOICE_ERR_ARGUMENT);
  EXPECT_EQ(HI_VOICE_EncodeFrame(block.bytes, samples.data(), nullptr, 320), HI_VOICE_ERR_ARGUMENT);
}

struct BadFrame {
  const char* name;
  int32_t codec;
  std::array<uint8_t, 4> header;
  int32_t expected;
};

const BadFrame kBadFrames[] = {
    {"first byte 1", HI_VOICE_CODEC_G711U, {0x01, 0x01, 0x50, 0x00}, HI_VOICE_ERR_HEADER},
    {"second byte 0", HI_VOICE_CODEC_G711U, {0x00, 0x00, 0x50, 0x00}, HI_VOICE_ERR_HEADER},
    {"second byte 2", HI_VOICE_CODEC_G711A, {0x00, 0x02, 0x50, 0x00}, HI_VOICE_ERR_HEADER},
    {"header bytes swapped", HI_VOICE_CODEC_G726_32, {0x01, 0x00, 0x28, 0x00}, HI_VOICE_ERR_HEADER},
    {"no payload", HI_VOICE_CODEC_G711U, {0x00, 0x01, 0x00, 0x00}, HI_VOICE_ERR_LENGTH},
    {"length -1", HI_VOICE_CODEC_G711U, {0x00, 0x01, 0xFF, 0xFF}, HI_VOICE_ERR_LENGTH},
    {"length -32768", HI_VOICE_CODEC_G726_16, {0x00, 0x01, 0x00, 0x80}, HI_VOICE_ERR_LENGTH},
    {"one word over the maximum", HI_VOICE_CODEC_G711A, {0x00, 0x01, 0x01, 0x08}, HI_VOICE_ERR_LENGTH},
    {"length 32767", HI_VOICE_CODEC_G726_40, {0x00, 0x01, 0xFF, 0x7F}, HI_VOICE_ERR_LENGTH},
    {"G.726-24, 4 bytes: a partial code word", HI_VOICE_CODEC_G726_24, {0x00, 0x01, 0x02, 0x00},
     HI_VOICE_ERR_LENGTH},
    {"G.726-40, 8 bytes: a partial code word", HI_VOICE_CODEC_G726_40, {0x00, 0x01, 0x04, 0x00},
     HI_VOICE_ERR_LENGTH},
};

// A bad frame is refused with no samples and leaves the stream as it was: the next good frame
// decodes as if the bad one had never come.
TEST(VoiceEngineFrameTest, BadFramesAreRefusedAndLeaveTheStreamAsItWas) {
  for (const BadFrame& bad : kBadFrames) {
    SCOPED_TRACE(bad.name);
    const int bits = BitsPerSample(bad.codec);
    const std::vector<uint8_t> tone = Narrowband(bad.codec, Tone(1000, 8000, 8000, 320));
    const size_t frame_bytes = tone.size() / 2;  // 20 ms
    const std::vector<uint8_t> first = Frame(tone.data(), frame_bytes);
    const std::vector<uint8_t> second = Frame(tone.data() + frame_bytes, frame_bytes);
    // The bad frame is followed by as many bytes as the largest frame could announce.
    std::vector<uint8_t> bad_frame(bad.header.begin(), bad.header.end());
    bad_frame.resize(HI_VOICE_HEADER_SIZE + 2 * 32768, 0x55);

    Block with_bad;
    Block without_bad;
    std::vector<int16_t> a(HI_VOICE_MAX_DECODED_SAMPLES);
    std::vector<int16_t> b(HI_VOICE_MAX_DECODED_SAMPLES);
    int32_t count_a = 0;
    int32_t count_b = 0;
    ASSERT_EQ(HI_VOICE_DecReset(with_bad.bytes, bad.codec), HI_VOICE_OK);
    ASSERT_EQ(HI_VOICE_DecReset(without_bad.bytes, bad.codec), HI_VOICE_OK);
    ASSERT_EQ(HI_VOICE_DecodeFrame(with_bad.bytes, first.data(), a.data(), &count_a), HI_VOICE_OK);
    ASSERT_EQ(HI_VOICE_DecodeFrame(without_bad.bytes, first.data(), b.data(), &count_b), HI_VOICE_OK);

    int32_t count = 1234;
    EXPECT_EQ(HI_VOICE_DecodeFrame(with_bad.bytes, bad_frame.data(), a.data(), &count), bad.expected);
    EXPECT_EQ(count, 0);

    ASSERT_EQ(HI_VOICE_DecodeFrame(with_bad.bytes, second.data(), a.data(), &count_a), HI_VOICE_OK);
    ASSERT_EQ(HI_VOICE_DecodeFrame(without_bad.bytes, second.data(), b.data(), &count_b), HI_VOICE_OK);
    ASSERT_EQ(count_a, 2 * static_cast<int32_t>(frame_bytes) * 8 / bits);
    ASSERT_EQ(count_a, count_b);
    EXPECT_TRUE(std::equal(a.begin(), a.begin() + count_a, b.begin()));
  }
}

struct GoodLength {
  int32_t codec;
  int32_t words;
  int32_t samples;  // at 16 kHz
};

// The shortest and longest payloads each codec takes, and what they decode to. The output buffer is
// sized to exactly that, with a guard behind it.
TEST(VoiceEngineFrameTest, DecodesEveryLengthItAcceptsIntoTwiceTheSamples) {
  const GoodLength cases[] = {
      {HI_VOICE_CODEC_G711A, 1, 4},      {HI_VOICE_CODEC_G711U, HI_VOICE_MAX_PAYLOAD_WORDS, 8192},
      {HI_VOICE_CODEC_G726_16, 1, 16},
      {HI_VOICE_CODEC_G726_16, HI_VOICE_MAX_PAYLOAD_WORDS, HI_VOICE_MAX_DECODED_SAMPLES},
      {HI_VOICE_CODEC_G726_24, 3, 32},   {HI_VOICE_CODEC_G726_24, 2046, 21824},
      {HI_VOICE_CODEC_G726_32, 1, 8},    {HI_VOICE_CODEC_G726_32, 80, 640},
      {HI_VOICE_CODEC_G726_40, 5, 32},   {HI_VOICE_CODEC_G726_40, 2045, 13088},
  };
  for (const GoodLength& c : cases) {
    SCOPED_TRACE(::testing::Message() << "codec " << c.codec << ", " << c.words << " words");
    const std::vector<uint8_t> payload(2 * c.words, 0x5A);
    const std::vector<uint8_t> frame = Frame(payload.data(), payload.size());
    Block block;
    ASSERT_EQ(HI_VOICE_DecReset(block.bytes, c.codec), HI_VOICE_OK);
    constexpr int16_t kGuard = 0x7E57;
    std::vector<int16_t> samples(c.samples + 64, kGuard);
    int32_t count = 0;
    ASSERT_EQ(HI_VOICE_DecodeFrame(block.bytes, frame.data(), samples.data(), &count), HI_VOICE_OK);
    EXPECT_EQ(count, c.samples);
    EXPECT_TRUE(std::all_of(samples.begin() + c.samples, samples.end(),
                            [](int16_t s) { return s == kGuard; }));
  }
}

struct EncodeCount {
  int32_t codec;
  int32_t samples;
  int32_t expected;
  int32_t words;  // of the frame, when accepted
};

TEST(VoiceEngineFrameTest, EncodesCountsThatMakeWholeWords) {
  const EncodeCount cases[] = {
      {HI_VOICE_CODEC_G711U, 320, HI_VOICE_OK, 80},      {HI_VOICE_CODEC_G711A, 320, HI_VOICE_OK, 80},
      {HI_VOICE_CODEC_G726_16, 320, HI_VOICE_OK, 20},    {HI_VOICE_CODEC_G726_24, 320, HI_VOICE_OK, 30},
      {HI_VOICE_CODEC_G726_32, 320, HI_VOICE_OK, 40},    {HI_VOICE_CODEC_G726_40, 320, HI_VOICE_OK, 50},
      {HI_VOICE_CODEC_G711A, 4, HI_VOICE_OK, 1},         {HI_VOICE_CODEC_G711A, 2, HI_VOICE_ERR_LENGTH, 0},
      {HI_VOICE_CODEC_G711U, HI_VOICE_MAX_ENCODE_SAMPLES, HI_VOICE_OK, 2048},
      {HI_VOICE_CODEC_G711U, HI_VOICE_MAX_ENCODE_SAMPLES + 4, HI_VOICE_ERR_LENGTH, 0},
      {HI_VOICE_CODEC_G711U, 0, HI_VOICE_ERR_LENGTH, 0}, {HI_VOICE_CODEC_G711U, -320, HI_VOICE_ERR_LENGTH, 0},
      {HI_VOICE_CODEC_G711U, 322, HI_VOICE_ERR_LENGTH, 0},
      {HI_VOICE_CODEC_G726_32, 8, HI_VOICE_OK, 1},       {HI_VOICE_CODEC_G726_32, 4, HI_VOICE_ERR_LENGTH, 0},
      {HI_VOICE_CODEC_G726_16, 16, HI_VOICE_OK, 1},      {HI_VOICE_CODEC_G726_16, 8, HI_VOICE_ERR_LENGTH, 0},
      {HI_VOICE_CODEC_G726_24, 32, HI_VOICE_OK, 3},      {HI_VOICE_CODEC_G726_24, 16, HI_VOICE_ERR_LENGTH, 0},
      {HI_VOICE_CODEC_G726_40, 32, HI_VOICE_OK, 5},      {HI_VOICE_CODEC_G726_40, 48, HI_VOICE_ERR_LENGTH, 0},
      {HI_VOICE_CODEC_G726_40, 6528, HI_VOICE_OK, 1020},
  };
  const std::vector<int16_t> pcm = Tone(1000, 16000, 8000, HI_VOICE_MAX_ENCODE_SAMPLES + 64);
  for (const EncodeCount& c : cases) {
    SCOPED_TRACE(::testing::Message() << "codec " << c.codec << ", " << c.samples << " samples");
    Block block;
    ASSERT_EQ(HI_VOICE_EncReset(block.bytes, c.codec), HI_VOICE_OK);
    std::vector<uint8_t> frame(HI_VOICE_MAX_FRAME_SIZE + 16, 0xEE);
    ASSERT_EQ(HI_VOICE_EncodeFrame(block.bytes, pcm.data(), frame.data(), c.samples), c.expected);
    const size_t size = c.expected == HI_VOICE_OK ? HI_VOICE_HEADER_SIZE + 2 * c.words : 0;
    if (c.expected == HI_VOICE_OK) {
      EXPECT_EQ(frame[0], 0x00);
      EXPECT_EQ(frame[1], 0x01);
      EXPECT_EQ(frame[2] | frame[3] << 8, c.words);
    }
    EXPECT_TRUE(std::all_of(frame.begin() + size, frame.end(), [](uint8_t b) { return b == 0xEE; }))
        << "written beyond the frame";
  }
}

// Level of `s` against `reference` over [begin, begin + count), in dB.
double LevelDb(const std::vector<int16_t>& s, const std::vector<int16_t>& reference, size_t begin,
               size_t count) {
  double energy = 1;  // 1: silence reads as a very low level rather than minus infinity
  double reference_energy = 0;
  for (size_t i = begin; i < begin + count; ++i) {
    energy += static_cast<double>(s[i]) * s[i];
    reference_energy += static_cast<double>(reference[i]) * reference[i];
  }
  return 10 * std::log10(energy / reference_energy);
}

struct ToneCase {
  int32_t codec;
  double min_tone_share_db;  // share of the 1 kHz component in the decoded signal
};

// A 1 kHz tone captured at 16 kHz, encoded in 20 ms blocks and decoded frame by frame, comes back
// at 16 kHz as a 1 kHz tone of the same level, without the 7 kHz image a poor 1:2 interpolation
// would leave. A 5 kHz tone, above what 8 kHz can carry, is filtered out before encoding rather
// than folded down to 3 kHz.
TEST(VoiceEngineRoundTripTest, ToneKeepsItsFrequencyAndLevel) {
  const ToneCase cases[] = {
      {HI_VOICE_CODEC_G711A, -0.2},   {HI_VOICE_CODEC_G711U, -0.2},   {HI_VOICE_CODEC_G726_16, -0.5},
      {HI_VOICE_CODEC_G726_24, -0.2}, {HI_VOICE_CODEC_G726_32, -0.2}, {HI_VOICE_CODEC_G726_40, -0.2},
  };
  const std::vector<int16_t> input = Tone(1000, 16000, 10000, 16000);
  for (const ToneCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "codec " << c.codec);
    const std::vector<int16_t> output = DecodeFrames(c.codec, EncodeInBlocks(c.codec, input, 320));
    ASSERT_EQ(output.size(), input.size());
    const size_t begin = 8000;  // the second half second, well after every start-up transient
    const size_t count = 8000;
    EXPECT_NEAR(DominantFrequency(output, begin, count, 16000), 1000.0, 1.0);
    EXPECT_GE(ComponentShareDb(output, begin, count, 16000, 1000), c.min_tone_share_db);
    EXPECT_LE(ComponentShareDb(output, begin, count, 16000, 7000), -60.0);
    EXPECT_NEAR(LevelDb(output, input, begin, count), 0.0, 0.5);

    const std::vector<int16_t> high = Tone(5000, 16000, 10000, 16000);
    const std::vector<int16_t> folded = DecodeFrames(c.codec, EncodeInBlocks(c.codec, high, 320));
    ASSERT_EQ(folded.size(), high.size());
    EXPECT_LE(LevelDb(folded, high, begin, count), -40.0);
  }
}

// 20 ms frames decoded one after another give the very samples one long frame of the same audio
// gives, and no frame edge steps further than the signal moves between two samples inside a frame. (440 Hz:
// 8.8 periods a frame, so that the edges fall on every phase of the tone.)
TEST(VoiceEngineRoundTripTest, FramesJoinWithoutAClick) {
  for (int32_t codec : kAllCodecs) {
    SCOPED_TRACE(::testing::Message() << "codec " << codec);
    const std::vector<uint8_t> payload = Narrowband(codec, Tone(440, 8000, 10000, 3200));
    const size_t frame_bytes = 160 * BitsPerSample(codec) / 8;
    const std::vector<int16_t> framed = DecodeInFrames(codec, payload, frame_bytes);
    const std::vector<int16_t> whole = DecodeInFrames(codec, payload, 4096);
    ASSERT_EQ(framed.size(), 6400u);
    EXPECT_TRUE(framed == whole) << "20 ms frames decode differently from one long frame";

    int inner_step = 0;
    int edge_step = 0;
    for (size_t i = 320; i < framed.size(); ++i) {  // after the first frame's start-up
      const int step = std::abs(framed[i] - framed[i - 1]);
      int& largest = i % 320 == 0 ? edge_step : inner_step;
      largest = std::max(largest, step);
    }
    // Coding noise lets the largest step land on an edge now and then; a click doubles it.
    EXPECT_LE(edge_step, inner_step * 5 / 4);
  }
}

// Streams share nothing: interleaved on one thread, or run on several
// threads at once, each stream decodes as it does alone. The block is plain data: a bytewise copy at
// any alignment carries on the same stream.
TEST(VoiceEngineStreamTest, StreamsKeepTheirOwnState) {
  const std::vector<uint8_t> a = Narrowband(HI_VOICE_CODEC_G726_32, Tone(440, 8000, 9000, 1600));
  const std::vector<uint8_t> b = Narrowband(HI_VOICE_CODEC_G711A, Tone(1300, 8000, 5000, 1600));
  const std::vector<int16_t> a_alone = DecodeInFrames(HI_VOICE_CODEC_G726_32, a, 80);
  const std::vector<int16_t> b_alone = DecodeInFrames(HI_VOICE_CODEC_G711A, b, 160);

  Block block_a;
  std::vector<unsigned char> unaligned(HI_VOICE_STATE_SIZE + 1);
  unsigned char* block_b = unaligned.data() + 1;
  ASSERT_EQ(HI_VOICE_DecReset(block_a.bytes, HI_VOICE_CODEC_G726_32), HI_VOICE_OK);
  ASSERT_EQ(HI_VOICE_DecReset(block_b, HI_VOICE_CODEC_G711A), HI_VOICE_OK);
  std::vector<int16_t> a_out;
  std::vector<int16_t> b_out;
  std::vector<int16_t> samples(HI_VOICE_MAX_DECODED_SAMPLES);
  for (size_t frame = 0; frame < 10; ++frame) {
    if (frame == 5) {  // move stream b to another block
      std::vector<unsigned char> copy(block_b, block_b + HI_VOICE_STATE_SIZE);
      std::memset(block_b, 0, HI_VOICE_STATE_SIZE);
      block_b = unaligned.data();
      std::memcpy(block_b, copy.data(), copy.size());
    }
    int32_t count = 0;
    const std::vector<uint8_t> fa = Frame(&a[80 * frame], 80);
    ASSERT_EQ(HI_VOICE_DecodeFrame(block_a.bytes, fa.data(), samples.data(), &count), HI_VOICE_OK);
    a_out.insert(a_out.end(), samples.begin(), samples.begin() + count);
    const std::vector<uint8_t> fb = Frame(&b[160 * frame], 160);
    ASSERT_EQ(HI_VOICE_DecodeFrame(block_b, fb.data(), samples.data(), &count), HI_VOICE_OK);
    b_out.insert(b_out.end(), samples.begin(), samples.begin() + count);
  }
  EXPECT_EQ(a_out, a_alone);
  EXPECT_EQ(b_out, b_alone);

  std::vector<std::vector<int16_t>> results(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&, t] {
      results[t] = t % 2 == 0 ? DecodeInFrames(HI_VOICE_CODEC_G726_32, a, 80)
                              : DecodeInFrames(HI_VOICE_CODEC_G711A, b, 160);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (size_t t = 0; t < results.size(); ++t) EXPECT_EQ(results[t], t % 2 == 0 ? a_alone : b_alone) << t;
}

struct PeerCase {
  int32_t codec;
  const char* name;
  const char* ffmpeg_input;  // ffmpeg's input options for the payload bytes; null: sox (40 kbit/s)
  double min_tone_share_db;
};

// What the encoder sends is understood by independent decoders: the payloads of a 1 kHz tone's
// frames, put end to end, decode in ffmpeg (or sox at 40 kbit/s) to a 1 kHz tone at 8 kHz.
TEST(VoiceEngineRoundTripTest, PeersDecodeWhatTheEncoderSends) {
  const bool have_ffmpeg = test::HaveTool("ffmpeg");
  const bool have_sox = test::HaveTool("sox");
  if (!have_ffmpeg && !have_sox) GTEST_SKIP() << "neither ffmpeg nor sox is installed";
  const PeerCase cases[] = {
      {HI_VOICE_CODEC_G711A, "g711a", "-f alaw -ar 8000 -ac 1", -0.2},
      {HI_VOICE_CODEC_G711U, "g711u", "-f mulaw -ar 8000 -ac 1", -0.2},
      {HI_VOICE_CODEC_G726_16, "g726_16", "-f g726le -code_size 2 -sample_rate 8000", -2.0},
      {HI_VOICE_CODEC_G726_24, "g726_24", "-f g726le -code_size 3 -sample_rate 8000", -1.0},
      {HI_VOICE_CODEC_G726_32, "g726_32", "-f g726le -code_size 4 -sample_rate 8000", -0.5},
      {HI_VOICE_CODEC_G726_40, "g726_40", nullptr, -0.3},
  };
  ScratchDir dir;
  const std::vector<int16_t> input = Tone(1000, 16000, 10000, 16000);
  for (const PeerCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.ffmpeg_input ? !have_ffmpeg : !have_sox) continue;
    std::vector<uint8_t> payload;
    for (const std::vector<uint8_t>& frame : EncodeInBlocks(c.codec, input, 320)) {
      payload.insert(payload.end(), frame.begin() + HI_VOICE_HEADER_SIZE, frame.end());
    }
    const std::string coded = dir.Path(std::string(c.name) + ".bin");
    const std::string decoded = dir.Path(std::string(c.name) + ".raw");
    if (c.ffmpeg_input) {
      WriteFile(coded, payload.data(), payload.size());
      ASSERT_TRUE(RunTool(std::string("ffmpeg -v error -y ") + c.ffmpeg_input + " -i " + coded +
                          " -f s16le " + decoded));
    } else {
      const std::vector<uint8_t> au = test::AuFile(26, payload);  // 5-bit G.72x
      WriteFile(coded, au.data(), au.size());
      ASSERT_TRUE(RunTool("sox " + coded + " -t raw -e signed-integer -b 16 " + decoded));
    }
    const std::vector<int16_t> peer = ReadSamples(decoded);
    ASSERT_EQ(peer.size(), 8000u);
    EXPECT_NEAR(DominantFrequency(peer, 4000, 4000, 8000), 1000.0, 1.0);
    EXPECT_GE(ComponentShareDb(peer, 4000, 4000, 8000, 1000), c.min_tone_share_db);
  }
}

// The library shows its four operations and nothing else.
TEST(VoiceEngineLibraryTest, ExportsOnlyTheFourOperations) {
  if (!test::HaveTool("nm")) GTEST_SKIP() << "nm is not installed";
  FILE* nm = popen("nm -D --defined-only " VOICE_ENGINE_LIBRARY, "r");
  ASSERT_NE(nm, nullptr);
  std::set<std::string> names;
  char line[512];
  while (fgets(line, sizeof line, nm) != nullptr) {
    char address[64];
    char kind[8];
    char name[400];
    if (sscanf(line, "%63s %7s %399s", address, kind, name) == 3) names.insert(name);
  }
  ASSERT_EQ(pclose(nm), 0);
  EXPECT_EQ(names, (std::set<std::string>{"HI_VOICE_DecReset", "HI_VOICE_DecodeFrame", "HI_VOICE_EncReset",
                                          "HI_VOICE_EncodeFrame"}));
}

}  // namespace
}  // namespace tovex::voice
