// The 8 kHz codecs inside the voice engine against the G.711 definition and against independent
// implementations: ffmpeg's G.711 and G.726 ("g726le", RFC 3551 packing) and sox's G.72x decoder.
#include "narrowband_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "hi_voice.h"
#include "vendor/voice/voice_test_support.h"

namespace tovex::voice {
namespace {

using test::ReadBytes;
using test::ReadSamples;
using test::RunTool;
using test::ScratchDir;
using test::SnrDb;
using test::WriteFile;
using test::WriteSamples;

// G.711 written from the recommendation's segment tables. A-law: even bits inverted, sign bit 1 =
// positive, magnitudes on a 13-bit scale; mu-law: all bits inverted, sign bit 1 = negative, magnitudes
// on a 14-bit scale with a bias of 33. Scaled to 16 bits (x8 and x4). Negative inputs are coded by
// their one's complement magnitude (-x - 1), as in the ITU-T reference software, or by -x: the two
// differ only for an input exactly at a decision level, which either neighbour may take.
int16_t AlawDecodeDefinition(uint8_t code) {
  const int v = code ^ 0x55;
  const int segment = (v >> 4) & 7;
  const int step = v & 0x0F;
  const int magnitude = segment == 0 ? 2 * step + 1 : (2 * step + 33) << (segment - 1);
  return static_cast<int16_t>((v & 0x80) ? 8 * magnitude : -8 * magnitude);
}

uint8_t AlawEncodeDefinition(int16_t x, bool ones_complement = true) {
  const int magnitude = (x >= 0 ? x : ones_complement ? -x - 1 : std::min(-x, 32767)) >> 3;  // 0 ... 4095
  int segment = 0;
  while (segment < 7 && magnitude >= (32 << segment)) ++segment;
  const int step = segment == 0 ? magnitude >> 1 : (magnitude >> segment) - 16;
  return static_cast<uint8_t>(((x >= 0 ? 0x80 : 0) | segment << 4 | step) ^ 0x55);
}

int16_t UlawDecodeDefinition(uint8_t code) {
  const int v = ~code & 0xFF;
  const int segment = (v >> 4) & 7;
  const int step = v & 0x0F;
  const int magnitude = ((2 * step + 33) << segment) - 33;
  return static_cast<int16_t>((v & 0x80) ? -4 * magnitude : 4 * magnitude);
}

uint8_t UlawEncodeDefinition(int16_t x, bool ones_complement = true) {
  const int biased = (x >= 0 ? x : ones_complement ? -x - 1 : -x) + 132;
  int segment = 0;
  int step = 15;
  if (biased >= (256 << 7)) {
    segment = 7;
  } else {
    while (biased >= (256 << segment)) ++segment;
    step = (biased >> (segment + 3)) - 16;
  }
  return static_cast<uint8_t>(~((x < 0 ? 0x80 : 0) | segment << 4 | step) & 0xFF);
}

struct Law {
  int32_t codec;
  const char* ffmpeg_format;
  int16_t (*decode)(uint8_t);
  uint8_t (*encode)(int16_t, bool);
};
const Law kLaws[] = {
    {HI_VOICE_CODEC_G711A, "alaw", AlawDecodeDefinition, AlawEncodeDefinition},
    {HI_VOICE_CODEC_G711U, "mulaw", UlawDecodeDefinition, UlawEncodeDefinition},
};

std::vector<int16_t> DecodeAll(int32_t codec, const std::vector<uint8_t>& bytes) {
  NarrowbandCodec codec_state;
  EXPECT_TRUE(codec_state.Reset(codec));
  codec_state.StartFrame();
  std::vector<int16_t> samples(bytes.size() * 8 / BitsPerSample(codec));
  EXPECT_EQ(codec_state.Decode(bytes.data(), static_cast<int>(bytes.size()), samples.data()),
            static_cast<int>(samples.size()));
  return samples;
}

std::vector<uint8_t> EncodeAll(int32_t codec, const std::vector<int16_t>& samples) {
  NarrowbandCodec codec_state;
  EXPECT_TRUE(codec_state.Reset(codec));
  codec_state.StartFrame();
  std::vector<uint8_t> bytes(samples.size() * BitsPerSample(codec) / 8);
  EXPECT_EQ(codec_state.Encode(samples.data(), static_cast<int>(samples.size()), bytes.data()),
            static_cast<int>(bytes.size()));
  return bytes;
}

std::vector<uint8_t> AllCodes() {
  std::vector<uint8_t> codes(256);
  for (int i = 0; i < 256; ++i) codes[i] = static_cast<uint8_t>(i);
  return codes;
}

std::vector<int16_t> AllInputs() {
  std::vector<int16_t> inputs(65536);
  for (int i = 0; i < 65536; ++i) inputs[i] = static_cast<int16_t>(i - 32768);
  return inputs;
}

TEST(G711Test, BothTablesMatchTheDefinition) {
  const std::vector<int16_t> inputs = AllInputs();
  for (const Law& law : kLaws) {
    SCOPED_TRACE(law.ffmpeg_format);
    const std::vector<int16_t> decoded = DecodeAll(law.codec, AllCodes());
    for (int code = 0; code < 256; ++code) {
      ASSERT_EQ(decoded[code], law.decode(static_cast<uint8_t>(code))) << "code " << code;
    }
    const std::vector<uint8_t> encoded = EncodeAll(law.codec, inputs);
    for (size_t i = 0; i < inputs.size(); ++i) {
      if (encoded[i] == law.encode(inputs[i], true)) continue;
      ASSERT_EQ(encoded[i], law.encode(inputs[i], false)) << "input " << inputs[i];
    }
  }
}

TEST(G711Test, MatchesFfmpeg) {
  if (!test::HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  ScratchDir dir;
  const std::vector<int16_t> inputs = AllInputs();
  WriteSamples(dir.Path("inputs.raw"), inputs);
  const std::vector<uint8_t> codes = AllCodes();
  WriteFile(dir.Path("codes.raw"), codes.data(), codes.size());
  for (const Law& law : kLaws) {
    SCOPED_TRACE(law.ffmpeg_format);
    const std::string format = law.ffmpeg_format;
    ASSERT_TRUE(RunTool("ffmpeg -v error -y -f " + format + " -ar 8000 -ac 1 -i " + dir.Path("codes.raw") +
                    " -f s16le " + dir.Path("decoded.raw")));
    ASSERT_TRUE(RunTool("ffmpeg -v error -y -f s16le -ar 8000 -ac 1 -i " + dir.Path("inputs.raw") +
                    " -c:a pcm_" + format + " -f " + format + " " + dir.Path("encoded.raw")));

    // Decoding: the whole table, exactly.
    EXPECT_EQ(DecodeAll(law.codec, codes), ReadSamples(dir.Path("decoded.raw")));

    // Encoding: ffmpeg looks the input up at 14 bits in a table whose decision levels are the
    // midpoints between output levels; G.711 has them there too, except at a segment edge, where the
    // step size changes and the decision level is the edge itself. So the two may pick neighbouring
    // levels a, b for an input between G.711's decision level and the midpoint of a and b (give or
    // take one 14-bit step, 4); everywhere else they must agree.
    const std::vector<uint8_t> ours = EncodeAll(law.codec, inputs);
    const std::vector<uint8_t> theirs = ReadBytes(dir.Path("encoded.raw"));
    ASSERT_EQ(theirs.size(), ours.size());
    int differences = 0;
    for (size_t i = 0; i < inputs.size(); ++i) {
      if (ours[i] == theirs[i]) continue;
      ++differences;
      const int x = inputs[i];
      const int a = law.decode(ours[i]);
      const int b = law.decode(theirs[i]);
      ASSERT_TRUE(std::min(a, b) <= x && x <= std::max(a, b)) << "input " << x;
      int decision = x;  // the first input from x towards b that G.711 codes as ffmpeg did
      while (decision != b && law.encode(static_cast<int16_t>(decision), true) != theirs[i]) {
        decision += b > x ? 1 : -1;
      }
      const int midpoint = (a + b) / 2;
      ASSERT_GE(x, std::min(decision, midpoint) - 4) << "input " << x;
      ASSERT_LE(x, std::max(decision, midpoint) + 4) << "input " << x;
    }
    RecordProperty(format + "_encoder_differences", differences);
  }
}

// A noise-like test signal with the falling spectrum of speech, 2 s at 8 kHz.
std::vector<int16_t> ColouredNoise(double peak) {
  std::vector<double> v(16000);
  uint32_t seed = 7;
  double y = 0;
  double max = 0;
  for (double& s : v) {
    double white = 0;
    for (int k = 0; k < 4; ++k) {  // sum of uniforms: close enough to Gaussian
      seed = seed * 1664525 + 1013904223;
      white += (seed >> 8) / 16777216.0 - 0.5;
    }
    y = 0.7 * y + white;
    s = y;
    max = std::max(max, std::abs(y));
  }
  std::vector<int16_t> out(v.size());
  for (size_t i = 0; i < v.size(); ++i) out[i] = static_cast<int16_t>(std::lround(peak * v[i] / max));
  return out;
}

// Decodes a G.726 bitstream in 20 ms frames, as the library's callers hand it over.
std::vector<int16_t> DecodeInFrames(int32_t codec, const std::vector<uint8_t>& bytes) {
  const int bits = BitsPerSample(codec);
  const size_t frame_bytes = 160 * bits / 8;
  NarrowbandCodec codec_state;
  EXPECT_TRUE(codec_state.Reset(codec));
  std::vector<int16_t> samples(bytes.size() * 8 / bits);
  size_t produced = 0;
  for (size_t at = 0; at + frame_bytes <= bytes.size(); at += frame_bytes) {
    codec_state.StartFrame();
    produced += codec_state.Decode(bytes.data() + at, static_cast<int>(frame_bytes), &samples[produced]);
  }
  samples.resize(produced);
  return samples;
}

struct G726Case {
  int32_t codec;
  int kbps;
};

class G726FfmpegTest : public ::testing::TestWithParam<G726Case> {};

// ffmpeg's G.726 rounds differently from the recommendation (sox's decoder and ours agree bit for
// bit), so on one bitstream the two decoders drift apart by a few low bits; how far depends on the
// signal, and on a noise-like one with the spectrum of speech the decoded audio stays close.
TEST_P(G726FfmpegTest, DecodesFfmpegBitstreamCloseToFfmpeg) {
  if (!test::HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  const G726Case c = GetParam();
  ScratchDir dir;
  WriteSamples(dir.Path("in.raw"), ColouredNoise(12000));
  const std::string kbps = std::to_string(c.kbps);
  ASSERT_TRUE(RunTool("ffmpeg -v error -y -f s16le -ar 8000 -ac 1 -i " + dir.Path("in.raw") +
                  " -c:a g726le -b:a " + kbps + "k -f g726le " + dir.Path("coded.g726")));
  ASSERT_TRUE(RunTool("ffmpeg -v error -y -f g726le -code_size " + std::to_string(c.kbps / 8) +
                  " -sample_rate 8000 -i " + dir.Path("coded.g726") + " -f s16le " +
                  dir.Path("theirs.raw")));
  const std::vector<int16_t> theirs = ReadSamples(dir.Path("theirs.raw"));
  const std::vector<int16_t> ours = DecodeInFrames(c.codec, ReadBytes(dir.Path("coded.g726")));
  ASSERT_EQ(ours.size(), 16000u);
  ASSERT_EQ(theirs.size(), 16000u);
  const double snr = SnrDb(theirs, ours, 0, ours.size());
  RecordProperty("snr_db", std::to_string(snr));
  EXPECT_GE(snr, 30.0) << c.kbps << " kbit/s";
}

INSTANTIATE_TEST_SUITE_P(Rates, G726FfmpegTest,
                         ::testing::Values(G726Case{HI_VOICE_CODEC_G726_16, 16},
                                           G726Case{HI_VOICE_CODEC_G726_24, 24},
                                           G726Case{HI_VOICE_CODEC_G726_32, 32}),
                         [](const auto& info) { return std::to_string(info.param.kbps) + "k"; });

struct SoxCase {
  int32_t codec;
  int kbps;
  uint32_t au_encoding;
  double min_fidelity_db;  // our encode and decode against the input signal
};

class G726SoxTest : public ::testing::TestWithParam<SoxCase> {};

// Our encoder's bitstream, read by sox's G.72x decoder, gives what our decoder gives. This is also
// the peer at 40 kbit/s, where ffmpeg does not interoperate.
TEST_P(G726SoxTest, SoxDecodesOurBitstreamAsWeDo) {
  if (!test::HaveTool("sox")) GTEST_SKIP() << "sox is not installed";
  const SoxCase c = GetParam();
  ScratchDir dir;
  const std::vector<int16_t> input = ColouredNoise(12000);
  const std::vector<uint8_t> coded = EncodeAll(c.codec, input);
  const std::vector<uint8_t> au = test::AuFile(c.au_encoding, coded);
  WriteFile(dir.Path("coded.au"), au.data(), au.size());
  ASSERT_TRUE(RunTool("sox " + dir.Path("coded.au") + " -t raw -e signed-integer -b 16 " +
                  dir.Path("theirs.raw")));
  const std::vector<int16_t> theirs = ReadSamples(dir.Path("theirs.raw"));
  const std::vector<int16_t> ours = DecodeInFrames(c.codec, coded);
  ASSERT_EQ(ours.size(), input.size());
  ASSERT_EQ(theirs.size(), input.size());
  EXPECT_GE(SnrDb(theirs, ours, 0, ours.size()), 30.0);
  EXPECT_GE(SnrDb(input, ours, 0, ours.size()), c.min_fidelity_db);
}

INSTANTIATE_TEST_SUITE_P(Rates, G726SoxTest,
                         ::testing::Values(SoxCase{HI_VOICE_CODEC_G726_24, 24, 25, 14.0},
                                           SoxCase{HI_VOICE_CODEC_G726_32, 32, 23, 19.0},
                                           SoxCase{HI_VOICE_CODEC_G726_40, 40, 26, 24.0}),
                         [](const auto& info) { return std::to_string(info.param.kbps) + "k"; });

TEST(NarrowbandCodecTest, UnknownCodecsAreRefused) {
  NarrowbandCodec codec_state;
  for (int32_t codec : {-1, 0, 3, 8, 9, 0x104}) {
    EXPECT_FALSE(codec_state.Reset(codec)) << codec;
    EXPECT_EQ(BitsPerSample(codec), 0) << codec;
    uint8_t byte = 0;
    int16_t sample = 0;
    EXPECT_EQ(codec_state.Decode(&byte, 1, &sample), -1) << codec;
    EXPECT_EQ(codec_state.Encode(&sample, 1, &byte), -1) << codec;
  }
}

}  // namespace
}  // namespace tovex::voice
