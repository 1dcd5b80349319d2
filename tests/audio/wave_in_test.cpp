// Capture blocks of CWaveIn from a real ALSA capture PCM fed by the test.
#include "sdk/audio/wave_in.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <chrono>
#include <thread>

#include "audio/alsa_tap.h"
#include "platform/wave_test_support.h"

namespace {

using namespace wave_test;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr int kBlockSamples = 320;

class WaveInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    fifo_ = alsa_.MakeCaptureFifo();
    ASSERT_GE(fifo_, 0);
  }
  void TearDown() override { ReleaseCapture(); }
  // Writes numbered blocks first..last (one write each, so each capture read takes one block) and
  // waits until the device has taken them all.
  void Feed(int first, int last) {
    for (int b = first; b <= last; ++b) {
      const std::vector<uint8_t> block = SampleBytes(std::vector<int16_t>(kBlockSamples, int16_t(b)));
      ASSERT_EQ(write(fifo_, block.data(), block.size()), ssize_t(block.size()));
    }
    int pending = 1;
    for (int i = 0; i < 2000 && pending > 0; ++i) {
      ioctl(fifo_, FIONREAD, &pending);
      std::this_thread::sleep_for(milliseconds(1));
    }
    ASSERT_EQ(pending, 0);
    std::this_thread::sleep_for(milliseconds(50));  // the last callbacks run
  }
  // A capture waiting on the FIFO is released: from now on it reads the end of the file.
  void ReleaseCapture() {
    if (fifo_ >= 0) close(fifo_);
    fifo_ = -1;
  }
  // The number of the next block Read gives, 0 for none.
  int ReadBlock(CWaveIn& in) {
    int16_t block[kBlockSamples];
    if (!in.Read(block)) return 0;
    for (int16_t s : block) EXPECT_EQ(s, block[0]);
    return block[0];
  }

  TempDir dir_;
  AlsaConfig alsa_{dir_};
  int fifo_ = -1;
};

TEST_F(WaveInTest, ReadBeforeTheFirstBlockReturnsNothingAfterItsWait) {
  CWaveIn in;
  ASSERT_EQ(in.Open(), 1);
  const Clock::time_point t0 = Clock::now();
  EXPECT_EQ(ReadBlock(in), 0);
  EXPECT_GE(Clock::now() - t0, milliseconds(CWaveIn::kReadWaitMs - 1));  // it waited for a block
  Feed(1, 3);
  EXPECT_EQ(ReadBlock(in), 1);
  EXPECT_EQ(ReadBlock(in), 2);
  EXPECT_EQ(ReadBlock(in), 3);
  EXPECT_EQ(ReadBlock(in), 0);
  ReleaseCapture();
  EXPECT_EQ(in.Close(), 1);
}

TEST_F(WaveInTest, StalledReaderKeepsTheSixteenMostRecentBlocks) {
  CWaveIn in;
  ASSERT_EQ(in.Open(), 1);
  Feed(1, 40);
  for (int b = 25; b <= 40; ++b) EXPECT_EQ(ReadBlock(in), b);
  EXPECT_EQ(ReadBlock(in), 0);
  Feed(41, 42);  // capture went on meanwhile
  EXPECT_EQ(ReadBlock(in), 41);
  EXPECT_EQ(ReadBlock(in), 42);
  ReleaseCapture();
  in.Close();
}

TEST_F(WaveInTest, OpenTwiceOpensOnceAndCloseIsIdempotent) {
  const int opened = alsa_tap::PcmsOpened();
  const int closed = alsa_tap::PcmsClosed();
  {
    CWaveIn in;
    ASSERT_EQ(in.Open(), 1);
    ASSERT_EQ(in.Open(), 1);
    EXPECT_EQ(alsa_tap::PcmsOpened() - opened, 1);
    Feed(1, 2);
    EXPECT_EQ(ReadBlock(in), 1);
    ReleaseCapture();
    EXPECT_EQ(in.Close(), 1);
    EXPECT_EQ(alsa_tap::PcmsClosed() - closed, 1);  // the device let itself be closed
    EXPECT_EQ(in.Close(), 1);
    EXPECT_EQ(ReadBlock(in), 0);
  }
  EXPECT_EQ(alsa_tap::PcmsClosed() - closed, 1);
}

TEST(WaveInNoDevice, OpenFails) {
  TempDir dir;
  AlsaConfig alsa(dir, /*device=*/false);
  CWaveIn in;
  EXPECT_EQ(in.Open(), 0);
  int16_t block[kBlockSamples];
  EXPECT_EQ(in.Read(block), 0);
  EXPECT_EQ(in.Close(), 1);
}

}  // namespace
