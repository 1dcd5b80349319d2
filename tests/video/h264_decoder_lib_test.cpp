// H.264 decoding through the run-time loaded libavcodec: pictures of a libx264 stream come out of the
// very access unit that carries them, and a missing or unsuitable library fails the decoder's set-up.
#include "sdk/video/h264_decoder_lib.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "sdk/exports.h"
#include "video/avcodec_test_stream.h"

namespace {

// Feeds access units made by the test encoder to H264Decoder and compares each decoded picture
// with the generated picture it was encoded from. The fixture brackets every test with
// KVNET_Startup and KVNET_Cleanup, since the decoder library is state shared by the whole process.
// Some tests steer which library is loaded through an environment variable, then check the loaded
// state along with the result of Open. Others cover flushing, bad input, unloading and parallel
// use. Tests that replace the library or call KVNET_Cleanup themselves must leave that shared
// state usable for the tear-down.
class H264DecoderLib : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(KVNET_Startup(0, 0, nullptr, 0), 1); }
  void TearDown() override {
    // Runs even when an ASSERT ended the test early, so a substitute library never carries over
    // into the next test.
    unsetenv("TOVEXLINK_AVCODEC");
    KVNET_Cleanup();
  }
};

// The picture is source picture `index` of the stream, at the stream's size.
void ExpectShows(const H264Picture& pic, int width, int height, int index) {
  // An ASSERT here leaves only this helper, not the calling test; it keeps the plane comparisons
  // below from reading with the wrong dimensions.
  ASSERT_EQ(pic.width, width);
  ASSERT_EQ(pic.height, height);
  const TestPicture src = MakeTestPicture(width, height, index);
  EXPECT_GE(PlanePsnr(pic.y, pic.luma_stride, src.y.data(), width, width, height), 30.0) << "picture " << index;
  EXPECT_GE(PlanePsnr(pic.u, pic.chroma_stride, src.u.data(), width / 2, width / 2, height / 2), 30.0);
  EXPECT_GE(PlanePsnr(pic.v, pic.chroma_stride, src.v.data(), width / 2, width / 2, height / 2), 30.0);
  // The neighbour picture must not match as well: the picture is this one, not a delayed one.
  const TestPicture other = MakeTestPicture(width, height, index + 1);
  // The gap between 30 dB and 25 dB separates a match from a neighbour. The neighbour is
  // generated, not decoded, so the check also works for the last picture of a stream.
  EXPECT_LT(PlanePsnr(pic.y, pic.luma_stride, other.y.data(), width, width, height), 25.0);
}

TEST_F(H264DecoderLib, EachAccessUnitYieldsItsOwnPictureAtOnce) {
  const int width = 320, height = 240, count = 12;
  // Twelve pictures in groups of 6 make the decoder pass a second IDR picture, with repeated
  // parameter sets, in mid-stream.
  const auto units = EncodeTestStream(width, height, count, 6);
  ASSERT_EQ(units.size(), size_t(count));
  H264Decoder decoder;
  ASSERT_TRUE(decoder.Open());
  EXPECT_TRUE(IsDecoderLibraryLoaded());
  for (int i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    H264Picture pic;
    ASSERT_TRUE(decoder.Decode(units[i].data(), int32_t(units[i].size()), &pic));
    ExpectShows(pic, width, height, i);
  }
  EXPECT_EQ(decoder.width(), width);
  EXPECT_EQ(decoder.height(), height);
}

// Splits an Annex B access unit at its 4-byte start codes into parameter sets and the rest.
void SplitParameterSets(const std::vector<uint8_t>& unit, std::vector<uint8_t>& sets, std::vector<uint8_t>& rest) {
  size_t i = 0;
  while (i + 4 < unit.size()) {
    // Starts behind the zeros of the current start code, so the search cannot find that same code
    // again.
    size_t next = i + 3;
    while (next + 3 < unit.size() && !(unit[next] == 0 && unit[next + 1] == 0 && unit[next + 2] == 1)) ++next;
    // No further start code: the last unit runs to the end of the buffer.
    if (next + 3 >= unit.size()) next = unit.size();
    size_t start = i;
    while (start < next && unit[start] == 0) ++start;
    // The low five bits of the byte after the start code are the NAL unit type: 0x67 gives 7
    // (SPS), 0x68 gives 8 (PPS), 0x65 gives 5 (IDR slice).
    const int type = start + 1 < next ? unit[start + 1] & 0x1F : 0;
    // The search matches 00 00 01, the tail of a 4-byte code. With such a code at offset 14 it
    // stops at 15; the zero at 14 belongs to the code, so the unit ends at 14 and the next pass
    // begins there.
    const size_t end = next == unit.size() ? next : (next > 0 && unit[next - 1] == 0 ? next - 1 : next);
    auto& out = (type == 7 || type == 8) ? sets : rest;
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), unit.begin() + start + 1, unit.begin() + end);
    i = end;
  }
}

TEST_F(H264DecoderLib, ParameterSetsAloneGiveNoPictureAndFlushRestartsAtIdr) {
  const int width = 176, height = 144;
  const auto units = EncodeTestStream(width, height, 4);
  ASSERT_EQ(units.size(), 4u);
  std::vector<uint8_t> sets, rest;
  SplitParameterSets(units[0], sets, rest);
  ASSERT_FALSE(sets.empty());
  ASSERT_FALSE(rest.empty());
  H264Decoder decoder;
  ASSERT_TRUE(decoder.Open());
  H264Picture pic;
  EXPECT_FALSE(decoder.Decode(sets.data(), int32_t(sets.size()), &pic));
  // The slices come without their parameter sets, so this succeeds only if the decoder kept those
  // from the call before.
  ASSERT_TRUE(decoder.Decode(rest.data(), int32_t(rest.size()), &pic));
  ExpectShows(pic, width, height, 0);
  ASSERT_TRUE(decoder.Decode(units[1].data(), int32_t(units[1].size()), &pic));
  ExpectShows(pic, width, height, 1);

  decoder.Flush();
  // Unit 0 is the one to resume with: it holds the IDR picture and its parameter sets, and needs
  // no earlier reference.
  ASSERT_TRUE(decoder.Decode(units[0].data(), int32_t(units[0].size()), &pic));
  ExpectShows(pic, width, height, 0);
}

TEST_F(H264DecoderLib, GarbageIsDroppedAndDecodingGoesOn) {
  const int width = 176, height = 144;
  const auto units = EncodeTestStream(width, height, 2);
  ASSERT_EQ(units.size(), 2u);
  H264Decoder decoder;
  ASSERT_TRUE(decoder.Open());
  H264Picture pic;
  std::vector<uint8_t> garbage(3000);
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = uint8_t(i * 131 + 7);
  // A valid start code makes the noise look like a NAL unit, so it is rejected for its content and
  // not for lacking a start code.
  garbage[0] = garbage[1] = garbage[2] = 0;
  garbage[3] = 1;
  EXPECT_FALSE(decoder.Decode(garbage.data(), int32_t(garbage.size()), &pic));
  EXPECT_FALSE(decoder.Decode(units[0].data(), 0, &pic));
  EXPECT_FALSE(decoder.Decode(nullptr, 10, &pic));
  // The same decoder, not a new one, has to recover after the three rejected calls.
  ASSERT_TRUE(decoder.Decode(units[0].data(), int32_t(units[0].size()), &pic));
  ExpectShows(pic, width, height, 0);
}

TEST_F(H264DecoderLib, UnsuitableLibraryFailsOpen) {
  const struct {
    const char* name;
    const char* library;
    bool loads;  // the control case: a library that passes every check
  } cases[] = {
      {"missing file", "libavcodec-that-does-not-exist.so.59", false},
      {"another major version", FAKE_AVCODEC_V58, false},
      {"missing entry point", FAKE_AVCODEC_NO_SEND_PACKET, false},
      {"acceptable library without an H.264 decoder", FAKE_AVCODEC_V59, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before Open, which loads the library; the final 1 overwrites the value of the previous
    // case.
    setenv("TOVEXLINK_AVCODEC", c.library, 1);
    H264Decoder decoder;
    EXPECT_FALSE(decoder.Open());
    EXPECT_FALSE(decoder.IsOpen());
    // Tells the two kinds of failure apart: Open fails in all four cases, but in the last one the
    // library itself loads and only the decoder is lacking.
    EXPECT_EQ(LoadDecoderLibrary(), c.loads);
    EXPECT_EQ(IsDecoderLibraryLoaded(), c.loads);
    // Without this the library loaded by one case would still be in place for what follows.
    UnloadDecoderLibrary();
    EXPECT_FALSE(IsDecoderLibraryLoaded());
  }
  // A failed load is tried again: with the variable gone the real library loads.
  unsetenv("TOVEXLINK_AVCODEC");
  H264Decoder decoder;
  EXPECT_TRUE(decoder.Open());
}

TEST_F(H264DecoderLib, CleanupUnloadsTheLibraryOnceNoDecoderIsOpen) {
  const auto units = EncodeTestStream(176, 144, 1);
  ASSERT_EQ(units.size(), 1u);
  {
    H264Decoder decoder;
    ASSERT_TRUE(decoder.Open());
  }
  // Closing the last decoder does not unload the library; that is left to KVNET_Cleanup.
  EXPECT_TRUE(IsDecoderLibraryLoaded());
  KVNET_Cleanup();
  EXPECT_FALSE(IsDecoderLibraryLoaded());

  ASSERT_EQ(KVNET_Startup(0, 0, nullptr, 0), 1);
  H264Decoder open_decoder;
  ASSERT_TRUE(open_decoder.Open());
  KVNET_Cleanup();  // a decoder still open keeps the library, and keeps working
  EXPECT_TRUE(IsDecoderLibraryLoaded());
  H264Picture pic;
  EXPECT_TRUE(open_decoder.Decode(units[0].data(), int32_t(units[0].size()), &pic));
  open_decoder.Close();
  // Gives the KVNET_Cleanup in TearDown a start-up to match, as the one above was already undone.
  ASSERT_EQ(KVNET_Startup(0, 0, nullptr, 0), 1);
}

TEST_F(H264DecoderLib, DecodersOnSeveralThreadsAtOnce) {
  const int width = 176, height = 144, count = 6;
  const auto units = EncodeTestStream(width, height, count);
  ASSERT_EQ(units.size(), size_t(count));
  std::vector<std::thread> threads;
  // Sized before the threads start and never resized; each thread writes only its own element, so
  // no lock is needed.
  std::vector<int> shown(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        H264Decoder decoder;
        // A failed Open shows up as a low count: failing in the second round leaves 6 instead of
        // the expected 3 * 6 = 18.
        if (!decoder.Open()) return;
        H264Picture pic;
        for (const auto& unit : units) shown[t] += decoder.Decode(unit.data(), int32_t(unit.size()), &pic);
      }
    });
  for (auto& t : threads) t.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(shown[t], 3 * count) << "thread " << t;
}

}  // namespace
