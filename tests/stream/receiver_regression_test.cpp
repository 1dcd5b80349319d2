// Inputs the receiver fuzz target (tests/fuzz/receiver_fuzz.cpp) found, each replayed through the
// interleaved reader into the stream assembler as the receiver loop feeds it. Whatever a camera
// sends, every frame the assembler writes is a whole Annex B access unit or a JPEG image from SOI.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sdk/core/client_record.h"
#include "sdk/core/conduit.h"
#include "sdk/stream/interleaved.h"
#include "sdk/stream/source.h"
#include "tests/support/fake_source.h"
#include "sdk/stream/stream_assembler.h"

namespace {

using TestSource = FakeSource;

class BytesReader final : public ByteReader {
 public:
  explicit BytesReader(std::vector<uint8_t> b) : bytes_(std::move(b)) {}
  int32_t Receive(uint8_t* buffer, int32_t n) override {
    const int32_t k = Peek(buffer, n);
    at_ += size_t(k);
    return k;
  }
  int32_t Peek(uint8_t* buffer, int32_t n) override {
    const int32_t k = int32_t(std::min(size_t(n), bytes_.size() - at_));
    memcpy(buffer, bytes_.data() + at_, size_t(k));
    return k;
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t at_ = 0;
};

std::vector<uint8_t> Hex(const char* text) {
  std::vector<uint8_t> out;
  for (const char* p = text; p[0] && p[1]; p += 2) {
    while (*p == ' ') ++p;
    out.push_back(uint8_t(std::stoi(std::string(p, 2), nullptr, 16)));
  }
  return out;
}

struct Case {
  const char* name;
  uint8_t video_payload;
  const char* stream;  // interleaved bytes, hex
  size_t frames;       // frames the conduit must hold afterwards
};

// RTP headers: 80 E0 (marker, type 96) / 80 60 (no marker), sequence, time stamp, SSRC.
const Case kCases[] = {
    // A JPEG fragment at offset 16 with the marker, its first fragment never sent: once appended as
    // an image without SOI (and an EOI behind it).
    {"JpegLastFragmentWithoutTheFirst", KVNET_VIDEO_JPEG,
     "2400001A 80E00001 00000000 11223344 00000010 01FF140F ABCDEF012345", 0},
    // Then a whole one-fragment image: it alone is a frame.
    {"JpegImageAfterAHeadlessOne", KVNET_VIDEO_JPEG,
     "2400001A 80E00001 00000000 11223344 00000010 01FF140F ABCDEF012345"
     "2400009A 80E00002 00000000 11223344 00000000 01FF0201 00000080"
     "01010101010101010101010101010101010101010101010101010101010101010101010101010101010101010101010101010101010101010"
     "101010101010101"
     "02020202020202020202020202020202020202020202020202020202020202020202020202020202020202020202020202020202020202020"
     "202020202020202"
     "FFD9",
     1},
    // An FU-A end fragment of an IDR unit whose start fragment never came: once a frame that began
    // with the slice's bytes, no start code.
    {"FuaEndFragmentWithoutTheStart", KVNET_VIDEO_H264, "2400000F 80E00001 00000000 11223344 7C45AB", 0},
    {"FuaMiddleFragmentsThenASlice", KVNET_VIDEO_H264,
     "2400000F 80600001 00000000 11223344 7C05AB 2400000F 80600002 00000000 11223344 7C05CD"
     "2400000F 80E00003 00000000 11223344 658812",
     1},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ReceiverRegression : public ::testing::TestWithParam<Case> {};

TEST_P(ReceiverRegression, EveryFrameIsWhole) {
  const Case& c = GetParam();
  CBufferConduit video, audio;
  ASSERT_TRUE(video.Create(4194304, kNoFlowControl, 8192, kFramedConduit));
  ASSERT_TRUE(audio.Create(131072, kNoFlowControl, 8192, kByteConduit));
  ClientRecord client;
  client.video_payload = c.video_payload;
  client.audio_codec = KVNET_AUDIO_PCMU;
  TestSource source;
  source.client = &client;
  source.video_conduit = &video;
  source.audio_conduit = &audio;
  StreamAssembler assembler(&client, &source, nullptr);
  ASSERT_TRUE(assembler.StartConnection(1000));

  BytesReader reader(Hex(c.stream));
  std::vector<uint8_t> packet(kReceiveBufferSize);
  for (int32_t length, channel; (channel = read_interleaved(reader, packet.data(), &length)) != kReadFailed;) {
    if (channel != kReadSkipped) assembler.OnPacket(channel, packet.data(), length, 1000);
  }

  std::vector<uint8_t> frame(4194304);
  MediaFrameHeader h{};
  int32_t left = 0;
  size_t frames = 0;
  while (const int32_t n = video.ReadFrame(frame.data(), int32_t(frame.size()), &left, &h, 0)) {
    ++frames;
    if (c.video_payload == KVNET_VIDEO_JPEG) {
      ASSERT_GE(n, 4);
      EXPECT_EQ(frame[0], 0xFF);
      EXPECT_EQ(frame[1], 0xD8);
      EXPECT_EQ(frame[size_t(n) - 2], 0xFF);
      EXPECT_EQ(frame[size_t(n) - 1], 0xD9);
    } else {
      ASSERT_GT(n, 4);
      EXPECT_EQ(memcmp(frame.data(), "\0\0\0\1", 4), 0);
    }
  }
  EXPECT_EQ(frames, c.frames);
  EXPECT_GE(assembler.drops().headless_fragments, 1u);
}

INSTANTIATE_TEST_SUITE_P(FuzzFindings, ReceiverRegression, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
