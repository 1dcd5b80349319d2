// tovexplay onvif://user:pass@127.0.0.1:PORT --headless --record --snapshot against tovex-camsim
// --onvif (its stream GStreamer's RTSP server, both with the same Digest login): the recording is an
// AVI that ffprobe and ffmpeg read without a complaint, the snapshot a picture of the stream's size,
// the simulator's log shows the ONVIF calls, and the password is printed nowhere.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

#include "camsim/camsim_process.h"
#include "support/gst_rtsp_server.h"
#include "support/shell.h"
#include "tovexplay/temp_dir.h"
#include "tovexplay/tovexplay_process.h"

namespace {

using namespace tovex::testing;

TEST(TovexplayOnvifUrl, HeadlessRunRecordsACleanAviAndASnapshot) {
  std::string error;
  auto gst = GstRtspServerProcess::Start({"--stream", "h264-pcma", "--auth", "digest", "--password", "pa55"}, &error);
  ASSERT_TRUE(gst) << error;
  auto camsim = CamsimProcess::Start({"--onvif", "--password", "pa55", "--onvif-stream-uri", gst->Url()}, &error);
  ASSERT_TRUE(camsim) << error;
  TempDir dir;
  const std::string url = "onvif://admin:pa55@127.0.0.1:" + std::to_string(camsim->camera(0).http);
  auto p = TovexplayProcess::Start({url, "--headless", "--seconds", "3", "--record", "--snapshot", "--output-dir",
                                    dir.path.string()});
  ASSERT_TRUE(p);
  ASSERT_EQ(p->Wait(30000), 0) << p->Out() << p->Err();
  const std::string out = p->Out() + p->Err();
  EXPECT_NE(out.find("H.264 640x480 at 25 pictures/s"), std::string::npos) << out;
  std::string avi, jpg;
  const std::regex row(R"(^  (recording|snapshot): +(\S+) \((\d+) bytes\)$)");
  std::istringstream in(p->Out());
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, row)) (m[1] == "recording" ? avi : jpg) = m[2];
  }
  ASSERT_FALSE(avi.empty()) << out;
  ASSERT_FALSE(jpg.empty()) << out;
  EXPECT_EQ(ShellOutput("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height -of csv=p=0 '" +
                        avi + "'"),
            "h264,640,480\n");
  // ffprobe and a full decode: nothing at warning level beyond the H.264 format chunk's known line
  // and the guessed layout of the mono sound track.
  const std::string complaints = ShellOutput("(ffprobe -v warning -i '" + avi + "'; ffmpeg -nostdin -v warning -i '" +
                                             avi + "' -f null -) 2>&1 | grep -v -e 'No start code' -e 'Guessed Channel' "
                                             "-e 'Last message repeated' || true");
  EXPECT_EQ(complaints, "") << complaints;
  EXPECT_EQ(ShellOutput("ffprobe -v error -show_entries stream=width,height -of csv=p=0 '" + jpg + "'"), "640,480\n");
  for (const char* operation : {"GetSystemDateAndTime", "GetCapabilities", "GetProfiles", "GetStreamUri"})
    EXPECT_TRUE(camsim->WaitForLog([&](const nlohmann::json& e) { return e["ev"] == "onvif" && e["operation"] == operation; }))
        << operation;
  EXPECT_EQ(out.find("pa55"), std::string::npos) << out;
}

}  // namespace
