// AAC sound from GStreamer's RTSP server (RFC 3640 AAC-hbr from its AAC encoder) through the public
// API: the tone sent is the tone played (ALSA redirected to a file) and the tone in the AVI's sound
// track (read back by FFmpeg), at 16 kHz mono whatever the stream's rate and channels; without the
// resampling library the sound is left out with a log line and the picture goes on.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "integration/url_client_fixture.h"
#include "platform/wave_test_support.h"
#include "support/gst_rtsp_server.h"
#include "support/shell.h"

namespace tovex::testing {
namespace {

using namespace wave_test;

// The fixture gives each test a log file in its own temporary folder, so a failed check can print
// it and a test can search it. The log path enters the environment before the library starts, and
// the library is shut down before the variables are removed. The parameterized test plays and
// records one connection at once, then stops the client and measures the tone in both files. The
// plain test spoils the resampler's path before it starts a client.
class GenericRtspAac : public ::testing::Test {
 protected:
  void SetUp() override {
    log_path_ = dir_.File("sdk.log");
    setenv("TOVEXLINK_LOG", log_path_.c_str(), 1);
    EventLog::Get().Clear();
    ASSERT_EQ(KVNET_Startup(0, 0, &EventLog::Callback, 0), 1);
    KVNET_SetWaitTime(5, 1, 1);
  }
  // The resampler path and the pacing are reset here, not in the tests, because a failed ASSERT
  // leaves a test early and the setting would reach the next one.
  void TearDown() override {
    KVNET_Cleanup();
    unsetenv("TOVEXLINK_LOG");
    unsetenv("TOVEXLINK_SWRESAMPLE");
    AlsaConfig::SetPaced(false);
  }
  static KVNET_HANDLE Start(const std::string& url) { return StartUrlClient(url); }
  // Reads the file afresh, so each call returns what has been logged so far; a file that cannot be
  // opened gives an empty string.
  std::string Log() {
    std::ifstream in(log_path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  TempDir dir_;
  std::string log_path_;
};

// The tone, in hertz, is both what the server is told to send and what is expected back;
// video_codec is spelt as ffprobe prints it.
struct AacCase {
  const char* name;
  const char* stream;
  int tone;
  const char* video_codec;
};

class GenericRtspAacStreams : public GenericRtspAac, public ::testing::WithParamInterface<AacCase> {};

TEST_P(GenericRtspAacStreams, TheToneSentIsPlayedAndRecorded) {
  const AacCase& c = GetParam();
  AlsaConfig alsa(dir_);
  AlsaConfig::SetPaced(true);
  std::string error;
  auto server = GstRtspServerProcess::Start({"--stream", c.stream, "--tone", std::to_string(c.tone)}, &error);
  ASSERT_TRUE(server) << error;
  KVNET_HANDLE h = Start(server->Url());
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(EventLog::Get().WaitFor(1, 0, 1, 10000)) << EventLog::Get().LinkSequence() << "\n" << Log();
  KVNET_CLIENT_PARAM param{};
  ASSERT_EQ(KVNET_GetClientParam(h, &param), 1);
  EXPECT_EQ(param.audio_codec, KVNET_AUDIO_AAC);
  ASSERT_EQ(KVNET_ClientPlayAudio(h), 1);
  const std::string avi = dir_.File("aac.avi");
  ASSERT_EQ(KVNET_ClientStartRecord(h, avi.c_str(), 0), 1);
  // A second and a half of sound played (the file PCM paced by the clock).
  EXPECT_TRUE(WaitUntil([&] { return ReadSamples(alsa.out_path()).size() >= 24000; }, 10000)) << Log();
  // Recording and client end before either file is judged, so neither is still growing.
  KVNET_ClientStopRecord(h);
  KVNET_ClientStop(h);

  std::vector<int16_t> played = ReadSamples(alsa.out_path());
  // Also guards the erase below, which needs at least 4000 samples.
  ASSERT_GE(played.size(), 24000u);
  played.erase(played.begin(), played.begin() + 4000);  // the first quarter second left out
  // Three percent allows 679 to 721 Hz for the 700 Hz tone. Sound at 48 kHz played as 16 kHz
  // without conversion would come out near 233 Hz and fail.
  EXPECT_NEAR(DominantFrequency(played, 16000), c.tone, c.tone * 0.03);

  EXPECT_EQ(ShellOutput("ffprobe -v error -select_streams a:0 -show_entries stream=codec_name,sample_rate,channels "
                        "-of csv=p=0 '" + avi + "'"),
            "pcm_s16le,16000,1\n");
  EXPECT_EQ(ShellOutput("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name -of csv=p=0 '" + avi + "'"),
            std::string(c.video_codec) + "\n");
  const std::string raw = dir_.File("track.raw");
  // The command's output is dropped: if the extraction fails, the sample count below is too small.
  ShellOutput("ffmpeg -nostdin -v error -i '" + avi + "' -map 0:a:0 -f s16le -ac 1 -ar 16000 '" + raw + "' 2>&1");
  std::vector<int16_t> recorded = ReadSamples(raw);
  ASSERT_GE(recorded.size(), 12000u) << "the AVI's sound track holds " << recorded.size() << " samples";
  recorded.erase(recorded.begin(), recorded.begin() + 4000);
  EXPECT_NEAR(DominantFrequency(recorded, 16000), c.tone, c.tone * 0.03);
}

// The short names label the tests because googletest does not accept the hyphens of the stream
// names.
INSTANTIATE_TEST_SUITE_P(Servers, GenericRtspAacStreams,
                         ::testing::Values(AacCase{"h265_aac_16k_mono", "h265-aac", 1000, "hevc"},
                                           AacCase{"h264_aac_48k_stereo", "h264-aac", 700, "h264"}),
                         [](const ::testing::TestParamInfo<AacCase>& i) { return std::string(i.param.name); });

TEST_F(GenericRtspAac, WithoutTheResamplerTheSoundIsLeftOutAndThePictureGoesOn) {
  setenv("TOVEXLINK_SWRESAMPLE", "/nonexistent/libswresample.so.4", 1);
  std::string error;
  auto server = GstRtspServerProcess::Start({"--stream", "h264-aac"}, &error);
  ASSERT_TRUE(server) << error;
  KVNET_HANDLE h = Start(server->Url());
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(EventLog::Get().WaitFor(1, 0, 1, 10000)) << Log();
  ASSERT_EQ(KVNET_ClientPlayAudio(h), 1);
  const std::string avi = dir_.File("video_only.avi");
  ASSERT_EQ(KVNET_ClientStartRecord(h, avi.c_str(), 0), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  KVNET_ClientStopRecord(h);
  // Asked before ClientStop, while the handle is still valid.
  EXPECT_EQ(KVNET_GetClientState(h), uint32_t(KVNET_LINK_CONNECTED));
  KVNET_ClientStop(h);
  const std::string log = Log();
  EXPECT_NE(log.find("no usable libswresample: AAC sound is not played or recorded"), std::string::npos) << log;
  EXPECT_NE(log.find("/nonexistent/libswresample.so.4"), std::string::npos);
  const std::string frames = ShellOutput("ffprobe -v error -select_streams v:0 -count_frames -show_entries "
                                         "stream=nb_read_frames -of csv=p=0 '" + avi + "'");
  // If ffprobe prints no number, atoi gives 0 and the check fails.
  EXPECT_GT(atoi(frames.c_str()), 10) << frames;
}

}  // namespace
}  // namespace tovex::testing
