// The audio player against real ALSA PCMs that write into a file of the test.
#include "sdk/audio/sound.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "audio/alsa_tap.h"
#include "platform/wave_test_support.h"
#include "sdk/core/client_record.h"
#include "sdk/exports.h"
#include "sdk/core/conduit.h"

namespace {

using namespace wave_test;
using std::chrono::milliseconds;

class SoundTest : public ::testing::Test {
 protected:
  explicit SoundTest(bool device = true) : alsa_(dir_, device) {}
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_TRUE(conduit_.Create(131072, kNoFlowControl, 8192, kByteConduit));
    client_.audio_conduit_ref = &conduit_;
  }
  void StartPlayer() {
    sound_ = std::make_unique<CAVSound>();
    sound_->client = &client_;
    sound_->conduit = &conduit_;
    ASSERT_EQ(sound_->AllocateBuffers(), 1);
    ASSERT_EQ(sound_->Start(), 0);
  }
  // Writes the sound the way the receiver does: one decoded 20 ms packet (640 bytes) at a time.
  void WriteSound(const std::vector<uint8_t>& bytes, size_t packet = 640) {
    for (size_t at = 0; at < bytes.size(); at += packet) {
      const size_t n = std::min(packet, bytes.size() - at);
      ASSERT_TRUE(conduit_.Write(bytes.data() + at, int32_t(n), kFrameGoesOn, 0, kFirstStream));
    }
  }
  // Stops the player on another thread; false when Stop has not returned within five seconds.
  bool StopWithin5s() {
    auto done = std::async(std::launch::async, [this] { sound_->Stop(); });
    return done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  }
  uint64_t Played() const { return alsa_tap::FramesWritten() - tap_base_; }

  TempDir dir_;
  AlsaConfig alsa_;
  ClientRecord client_;
  CBufferConduit conduit_;
  std::unique_ptr<CAVSound> sound_;
  const uint64_t tap_base_ = alsa_tap::FramesWritten();
};

TEST_F(SoundTest, PlaysTheConduitAsSixteenKilohertzMono) {
  for (double hz : {440.0, 1000.0}) {
    SCOPED_TRACE(hz);
    const uint64_t before = Played();
    const std::vector<int16_t> tone = Tone(hz, 1.0);
    WriteSound(SampleBytes(tone));
    StartPlayer();
    ASSERT_TRUE(WaitUntil([&] { return Played() - before >= tone.size(); }));
    ASSERT_TRUE(StopWithin5s());
    EXPECT_EQ(client_.audio_end_flag, 1);
    const std::vector<int16_t> out = ReadSamples(alsa_.out_path());
    EXPECT_EQ(out, tone);  // 16 000 samples = 40 whole buffers: everything, in order
    EXPECT_EQ(DominantFrequency(out, 16000), hz);
    sound_.reset();
  }
}

TEST_F(SoundTest, PlaysOnlyWholeBuffersOfEightHundredBytes) {
  const std::vector<uint8_t> bytes = SampleBytes(Tone(700, 0.1));  // 3 200 bytes
  WriteSound(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 799));
  StartPlayer();
  std::this_thread::sleep_for(milliseconds(3 * CAVSound::kReadTimeoutMs));
  EXPECT_EQ(Played(), 0u);
  EXPECT_EQ(conduit_.GetByteCount(), 799);

  WriteSound(std::vector<uint8_t>(bytes.begin() + 799, bytes.begin() + 800));
  EXPECT_TRUE(WaitUntil([&] { return Played() == 400; }));
  WriteSound(std::vector<uint8_t>(bytes.begin() + 800, bytes.begin() + 2000));  // one buffer and 400 bytes
  EXPECT_TRUE(WaitUntil([&] { return Played() == 800; }));
  std::this_thread::sleep_for(milliseconds(2 * CAVSound::kReadTimeoutMs));
  EXPECT_EQ(Played(), 800u);
  EXPECT_EQ(conduit_.GetByteCount(), 400);
  ASSERT_TRUE(StopWithin5s());
  const std::vector<uint8_t> out = ReadFile(alsa_.out_path());
  EXPECT_EQ(out, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 1600));
}

class SoundWithoutDeviceTest : public SoundTest {
 protected:
  SoundWithoutDeviceTest() : SoundTest(/*device=*/false) {}
};

TEST_F(SoundWithoutDeviceTest, EndsAtOnceWithAudioEndFlagSet) {
  WriteSound(SampleBytes(Tone(440, 0.1)));
  StartPlayer();
  ASSERT_TRUE(WaitUntil([&] { return !sound_->IsRunning(); }));
  EXPECT_EQ(client_.audio_end_flag, 1);
  EXPECT_EQ(conduit_.GetByteCount(), 0);  // the sound that had arrived is dropped
  EXPECT_EQ(sound_->m_hWaveOut, nullptr);
  EXPECT_TRUE(StopWithin5s());
}

struct StopCase {
  const char* name;
  size_t bytes_before_start;  // sound in the conduit when the player starts
  int delay_ms;               // from start to Stop
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class SoundStopTest : public SoundTest, public ::testing::WithParamInterface<StopCase> {};

// The player ends whatever it is doing: waiting to prime (no sound ever arrives), just started (its
// queue does not exist yet, so the close message is retried), or primed in part (the stop flag ends the
// priming wait and the close message arrives once the player waits for messages).
TEST_P(SoundStopTest, EndsAndClosesTheDevice) {
  const StopCase& c = GetParam();
  const std::vector<uint8_t> bytes = SampleBytes(Tone(440, double(c.bytes_before_start) / 32000));
  WriteSound(bytes);
  StartPlayer();
  std::this_thread::sleep_for(milliseconds(c.delay_ms));
  ASSERT_TRUE(StopWithin5s());
  EXPECT_FALSE(sound_->IsRunning());
  EXPECT_EQ(sound_->m_hWaveOut, nullptr);
  EXPECT_EQ(client_.audio_end_flag, 1);
  EXPECT_EQ(conduit_.GetByteCount(), 0);
  for (const WAVEHDR& h : sound_->headers) EXPECT_EQ(h.dwFlags & (WHDR_PREPARED | WHDR_INQUEUE), 0u);
  if (c.delay_ms > 0) {
    EXPECT_EQ(ReadFile(alsa_.out_path()), bytes);  // everything that was there played
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SoundStopTest,
                         ::testing::Values(StopCase{"RightAfterStart", 0, 0},
                                           StopCase{"NoSoundEverArrives", 0, 150},
                                           StopCase{"WhilePriming", 3 * 800, 100}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SoundTest, StopWithBuffersQueuedTakesEveryBufferBack) {
  AlsaConfig::SetPaced(true);  // the device plays in real time, so the buffers wait in its queue
  WriteSound(SampleBytes(Tone(440, 1.0)));
  StartPlayer();
  // Primed: all sixteen buffers were filled and handed to the device, and sound is playing.
  ASSERT_TRUE(WaitUntil([&] { return Played() > 0 && conduit_.GetByteCount() <= 32000 - 16 * 800; }));
  ASSERT_TRUE(StopWithin5s());
  EXPECT_LT(Played(), 16000u);  // the queued sound was dropped
  EXPECT_EQ(ReadSamples(alsa_.out_path()).size(), Played());
  for (const WAVEHDR& h : sound_->headers) EXPECT_EQ(h.dwFlags, WHDR_DONE);  // back, and unprepared
  EXPECT_EQ(sound_->m_hWaveOut, nullptr);
  EXPECT_EQ(client_.audio_end_flag, 1);
}

TEST_F(SoundTest, AbortedConduitDoesNotKeepThePlayerBusy) {
  // The client's stop aborts the conduit before it stops the player: the player must not spin.
  StartPlayer();
  conduit_.Abort();
  timespec cpu0{}, cpu1{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
  std::this_thread::sleep_for(milliseconds(200));
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
  const double cpu_ms = (cpu1.tv_sec - cpu0.tv_sec) * 1e3 + (cpu1.tv_nsec - cpu0.tv_nsec) / 1e6;
  EXPECT_LT(cpu_ms, 100.0) << "the player spun on the aborted conduit";
  ASSERT_TRUE(StopWithin5s());
}

// The volume scales every sample toward zero; 100 (the default) leaves the samples as they arrive.
TEST_F(SoundTest, VolumeScalesTheSamples) {
  EXPECT_EQ(KVNET_ClientSetVolume(nullptr, 50), 0);
  EXPECT_EQ(KVNET_ClientSetVolume(&client_, 101), 0);
  EXPECT_EQ(KVNET_ClientSetVolume(&client_, -1), 0);
  EXPECT_EQ(client_.audio_volume, 100) << "a refused volume changed it";
  const std::vector<int16_t> tone = Tone(440, 0.5);  // 8000 samples: 20 whole buffers
  for (int percent : {100, 50, 0}) {
    SCOPED_TRACE(percent);
    ASSERT_EQ(KVNET_ClientSetVolume(&client_, percent), 1);
    const uint64_t before = Played();
    WriteSound(SampleBytes(tone));
    StartPlayer();
    ASSERT_TRUE(WaitUntil([&] { return Played() - before >= tone.size(); }));
    ASSERT_TRUE(StopWithin5s());
    std::vector<int16_t> expected = tone;
    for (int16_t& s : expected) s = int16_t(int32_t(s) * percent / 100);
    const std::vector<int16_t> out = ReadSamples(alsa_.out_path());
    EXPECT_EQ(out, expected);
    if (percent == 100) {
      EXPECT_EQ(out, tone);
    }
    if (percent == 0) {
      EXPECT_EQ(std::count(out.begin(), out.end(), 0), std::ptrdiff_t(out.size()));
    }
    sound_.reset();
  }
}

TEST_F(SoundTest, PlayAndStopAudioExports) {
  EXPECT_EQ(KVNET_ClientPlayAudio(nullptr), 0);
  EXPECT_EQ(KVNET_ClientStopAudio(nullptr), 0);
  EXPECT_EQ(KVNET_ClientPlayAudio(&client_), 1);
  EXPECT_EQ(client_.audio_play, 1);

  AlsaConfig::SetPaced(true);
  WriteSound(SampleBytes(Tone(440, 2.0)));
  StartPlayer();
  ASSERT_TRUE(WaitUntil([&] { return Played() > 0; }));
  EXPECT_EQ(KVNET_ClientStopAudio(&client_), 1);
  const uint64_t at_stop_audio = Played();
  EXPECT_EQ(client_.audio_play, 0);
  EXPECT_EQ(conduit_.GetByteCount(), 0);
  // What still plays is at most what the player had already queued: sixteen buffers and the PCM's.
  std::this_thread::sleep_for(milliseconds(600));
  EXPECT_LE(Played(), at_stop_audio + 16 * 400 + 1600);
  ASSERT_TRUE(StopWithin5s());
}

}  // namespace
