// tovexplay with an rtsp:// address, against GStreamer's RTSP server with a Digest login: a headless
// run plays, records, makes an alarm recording (indexed at the key frames, which begin with their
// SPS though GStreamer sends it only in the description and ahead of some of them) and snapshots; the password comes from TOVEXPLAY_PASSWORD when the URL names
// only the user, and it is printed nowhere.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>

#include "sdk/record/alarm_file.h"
#include "support/gst_rtsp_server.h"
#include "support/shell.h"
#include "tovexplay/temp_dir.h"
#include "tovexplay/tovexplay_process.h"

namespace {

using namespace tovex::testing;

TEST(TovexplayRtspUrl, HeadlessRunRecordsAndSnapshotsWithThePasswordFromTheEnvironment) {
  std::string error;
  auto server = GstRtspServerProcess::Start({"--stream", "h264-pcma", "--auth", "digest", "--password", "s3cr%t"}, &error);
  ASSERT_TRUE(server) << error;
  TempDir dir;
  const std::string log = (dir.path / "sdk.log").string();
  auto p = TovexplayProcess::Start({server->Url("rtsp", "admin@"), "--headless", "--seconds", "3", "--record",
                                    "--alarm-record", "--snapshot", "--output-dir", dir.path.string()},
                                   {"TOVEXPLAY_PASSWORD=s3cr%t", "TOVEXLINK_LOG=" + log});
  ASSERT_TRUE(p);
  ASSERT_EQ(p->Wait(30000), 0) << p->Out() << p->Err();
  const std::string out = p->Out() + p->Err();
  EXPECT_NE(out.find("H.264 640x480 at 25 pictures/s"), std::string::npos) << out;
  std::string avi, jpg, alarm;
  const std::regex row(R"(^  (recording|alarm recording|snapshot): +(\S+) \((\d+) bytes\)$)");
  std::istringstream in(p->Out());
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, row)) (m[1] == "recording" ? avi : m[1] == "snapshot" ? jpg : alarm) = m[2];
  }
  ASSERT_FALSE(alarm.empty()) << out;
  FILE* f = std::fopen(alarm.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  AlarmFileInfo info;
  EXPECT_TRUE(LoadAlarmFile(f, alarm.c_str(), &info));
  std::fclose(f);
  EXPECT_EQ(info.params.video_payload, 96);
  EXPECT_GE(info.index.entries.size(), 2u);  // a key frame a second for about 3 s
  ASSERT_FALSE(avi.empty()) << out;
  ASSERT_FALSE(jpg.empty()) << out;
  EXPECT_EQ(ShellOutput("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height -of csv=p=0 '" +
                        avi + "'"),
            "h264,640,480\n");
  EXPECT_EQ(ShellOutput("ffprobe -v error -show_entries stream=width,height -of csv=p=0 '" + jpg + "'"), "640,480\n");
  // The password: not in what tovexplay printed, the SDK's log or the names of the files.
  EXPECT_EQ(out.find("s3cr"), std::string::npos) << out;
  EXPECT_EQ(ShellOutput("cat '" + log + "'").find("s3cr"), std::string::npos);
  for (const auto& f : std::filesystem::directory_iterator(dir.path))
    EXPECT_EQ(f.path().filename().string().find("admin"), std::string::npos) << f.path();

  // The same URL with a wrong password in the environment: the camera refuses, the run fails and says why.
  auto wrong = TovexplayProcess::Start({server->Url("rtsp", "admin@"), "--headless", "--seconds", "3"},
                                       {"TOVEXPLAY_PASSWORD=nope", "TOVEXLINK_LOG=" + log});
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->Wait(30000), 4) << wrong->Out() << wrong->Err();  // the login refused
  // tovexplay shows the SDK's lines on stderr (its own log callback takes them from the log file).
  EXPECT_NE(wrong->Err().find("the camera refused the login"), std::string::npos) << wrong->Err();
  EXPECT_EQ(wrong->Err().find("nope"), std::string::npos) << wrong->Err();
}

}  // namespace
