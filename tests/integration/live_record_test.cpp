// Recording through the live path: AVI and alarm files written from a camsim stream, read back by
// ffprobe/ffmpeg and by the alarm file reader; the SDK's own stops of a recording.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "integration/live_client_fixture.h"
#include "support/shell.h"
#include "sdk/record/alarm_file.h"

namespace {

using namespace tovex::testing;
namespace fs = std::filesystem;

std::string Shell(const std::string& command) { return ShellOutput(command); }

struct LiveRecord : ::testing::Test {
  void SetUp() override {
    EventLog::Get().Clear();
    ASSERT_EQ(KVNET_Startup(0, 0, EventLog::Callback, 0), 1);
    KVNET_SetWaitTime(2, 1, 1);
    char tmpl[] = "/tmp/liverecXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    if (client) KVNET_ClientStop(client);
    KVNET_Cleanup();
    fs::remove_all(dir);
  }
  fs::path dir;
  KVNET_HANDLE client = nullptr;
};

TEST_F(LiveRecord, AnH264RecordingIsAnAviThatFfmpegDecodesAndAnIndexedAlarmFile) {
  std::string error;
  auto camsim = CamsimProcess::Start({"--video", "h264", "--size", "320x240", "--fps", "25", "--gop", "10",
                                      "--audio", "pcmu"}, &error);
  ASSERT_TRUE(camsim) << error;
  KVNET_HOST_PARAM p = LiveParams(*camsim);
  client = KVNET_ClientStart(&p);
  ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_LINK, KVNET_LINK_CONNECTED));
  const std::string avi = (dir / "sub" / "normal.avi").string();
  const std::string alarm = (dir / "alarm.264").string();
  ASSERT_EQ(KVNET_ClientStartRecord(client, avi.c_str(), 0), 1);
  ASSERT_EQ(KVNET_ClientStartAlarmRecord(client, alarm.c_str(), 60), 1);
  ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_RECORD, KVNET_RECORD_BEGUN));  // begun at a key frame
  ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_RECORD, KVNET_ALARM_RECORD_BEGUN));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ASSERT_EQ(KVNET_ClientStopRecord(client), 1);
  ASSERT_EQ(KVNET_ClientStopAlarmRecord(client), 1);
  EXPECT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_RECORD, KVNET_RECORD_STOPPED));
  EXPECT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_RECORD, KVNET_ALARM_RECORD_STOPPED));

  const std::string probe = Shell("ffprobe -v error -count_frames -show_entries "
                                "stream=codec_name,width,height,nb_read_frames,sample_rate,channels -of csv=p=0 '" +
                                avi + "'");
  int w = 0, h = 0, frames = 0, rate = 0, channels = 0;
  char codec[32] = {0}, acodec[32] = {0};
  ASSERT_EQ(sscanf(probe.c_str(), "%31[^,],%d,%d,%d\n%31[^,],%d,%d", codec, &w, &h, &frames, acodec, &rate, &channels),
            7)
      << probe;
  EXPECT_STREQ(codec, "h264");
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 240);
  EXPECT_GE(frames, 40);  // about 2.5 s at 25 pictures per second
  EXPECT_LE(frames, 90);
  EXPECT_STREQ(acodec, "pcm_s16le");
  EXPECT_EQ(rate, 16000);
  EXPECT_EQ(channels, 1);
  // Every recorded picture decodes, starting at the first (ffmpeg stops at a decoding error with
  // -xerror; it notes the stream header's missing extradata, which the format never carries).
  const std::string decoded =
      Shell("ffmpeg -v quiet -xerror -i '" + avi + "' -map 0:v -f framemd5 - 2>/dev/null | grep -c '^0,'");
  EXPECT_EQ(atoi(decoded.c_str()), frames);

  FILE* f = fopen(alarm.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  AlarmFileInfo info;
  ASSERT_TRUE(LoadAlarmFile(f, alarm.c_str(), &info));
  fclose(f);
  EXPECT_TRUE(info.index_found);
  EXPECT_EQ(info.params.video_payload, KVNET_VIDEO_H264);
  EXPECT_EQ(info.params.width, 320);
  // GOP 10 at 25 pictures per second: a key frame every 0.4 s.
  EXPECT_GE(info.index.entries.size(), 5u);
}

TEST_F(LiveRecord, AFrameSizeChangeAtAReconnectionStopsTheNormalRecording) {
  std::string error;
  auto first = CamsimProcess::Start({"--video", "jpeg", "--size", "320x240"}, &error);
  ASSERT_TRUE(first) << error;
  const uint16_t http = first->camera(0).http;
  KVNET_HOST_PARAM p = LiveParams(*first);
  KVNET_SetWaitTime(1, -1, 1);
  client = KVNET_ClientStart(&p);
  ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_LINK, KVNET_LINK_CONNECTED));
  const std::string avi = (dir / "normal.avi").string();
  ASSERT_EQ(KVNET_ClientStartRecord(client, avi.c_str(), 0), 1);
  ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_RECORD, KVNET_RECORD_BEGUN));
  first.reset();  // the camera goes away: lost, then failed attempts (retrying)
  ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_LINK, KVNET_LINK_LOST));
  ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_LINK, KVNET_LINK_RETRYING));
  auto second = CamsimProcess::Start({"--video", "jpeg", "--size", "640x480", "--http-port", std::to_string(http)},
                                     &error);
  ASSERT_TRUE(second) << error;
  ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_LINK, KVNET_LINK_CONNECTED, 2));
  ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_RECORD, KVNET_RECORD_STOPPED_BY_SDK));
  // 6/1 came first, then 6/4.
  const auto events = EventLog::Get().Events();
  int stopped = -1, by_sdk = -1;
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].event == KVNET_EVENT_RECORD && events[i].detail == KVNET_RECORD_STOPPED && stopped < 0)
      stopped = int(i);
    if (events[i].event == KVNET_EVENT_RECORD && events[i].detail == KVNET_RECORD_STOPPED_BY_SDK && by_sdk < 0)
      by_sdk = int(i);
  }
  EXPECT_GE(stopped, 0);
  EXPECT_LT(stopped, by_sdk);
  EXPECT_EQ(KVNET_ClientStopRecord(client), 1);  // nothing left to stop
}

}  // namespace
