// tovexplay with an rtspu:// address against GStreamer's RTSP server restricted to UDP: a headless
// run plays and records, and FFmpeg reads the recording without a complaint.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

#include "support/gst_rtsp_server.h"
#include "support/shell.h"
#include "tovexplay/temp_dir.h"
#include "tovexplay/tovexplay_process.h"

namespace {

using namespace tovex::testing;

TEST(TovexplayUdpUrl, HeadlessRunRecordsOverUdp) {
  std::string error;
  auto server = GstRtspServerProcess::Start({"--stream", "h264-pcma", "--protocols", "udp"}, &error);
  ASSERT_TRUE(server) << error;
  TempDir dir;
  auto p = TovexplayProcess::Start({server->Url("rtspu"), "--headless", "--seconds", "3", "--record", "-v",
                                    "--output-dir", dir.path.string()},
                                   {});
  ASSERT_TRUE(p);
  ASSERT_EQ(p->Wait(30000), 0) << p->Out() << p->Err();
  const std::string out = p->Out() + p->Err();
  EXPECT_NE(out.find("RTP over UDP for the video"), std::string::npos) << out;
  std::string avi;
  const std::regex row(R"(^  recording: +(\S+) \((\d+) bytes\)$)");
  std::istringstream in(p->Out());
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, row)) avi = m[1];
  }
  ASSERT_FALSE(avi.empty()) << out;
  EXPECT_EQ(ShellOutput("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height -of csv=p=0 '" +
                        avi + "'"),
            "h264,640,480\n");
  // Decoded whole: ffmpeg has nothing to say (beyond the H.264 format chunk's known line).
  const std::string complaints = ShellOutput("ffmpeg -nostdin -v error -i '" + avi + "' -f null - 2>&1");
  EXPECT_EQ(complaints, "") << complaints;
  const int frames = atoi(ShellOutput("ffprobe -v error -select_streams v:0 -count_frames -show_entries "
                                      "stream=nb_read_frames -of csv=p=0 '" + avi + "'").c_str());
  EXPECT_GE(frames, 40);  // about 3 s at 25/s, from the first key frame
}

}  // namespace
