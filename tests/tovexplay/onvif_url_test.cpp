// tovexplay onvif://user:pass@127.0.0.1:PORT --headless --record --snapshot against tovex-camsim
// --onvif (its stream GStreamer's RTSP server, both with the same Digest login): the recording is an
// AVI that ffprobe and ffmpeg read without a complaint, the snapshot a picture of the stream's size,
// the simulator's log shows the ONVIF calls, and the password is printed nowhere.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <thread>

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

// The simulator alone: its GetStreamUri names its own standard RTSP stream (Digest login of
// --user/--password), profile 2 its second stream. Each profile's recording is a clean AVI of that
// stream's size, and the simulator's log shows the standard RTSP session with the login accepted.
TEST(TovexplayOnvifUrl, SimulatorAloneServesEachProfilesStream) {
  std::string error;
  auto camsim = CamsimProcess::Start({"--onvif", "--user", "op", "--password", "s3cret", "--second-video", "320x240"}, &error);
  ASSERT_TRUE(camsim) << error;
  const std::string url = "onvif://op:s3cret@127.0.0.1:" + std::to_string(camsim->camera(0).http);
  struct Case {
    const char* profile;
    const char* size;  // ffprobe's width,height
    const char* path;  // the RTSP path GetStreamUri named
  };
  for (const Case& c : {Case{"1", "640,480", "/onvif-stream"}, Case{"2", "320,240", "/onvif-stream/second"}}) {
    SCOPED_TRACE(std::string("profile ") + c.profile);
    TempDir dir;
    auto p = TovexplayProcess::Start({url, "--profile", c.profile, "--headless", "--seconds", "3", "--record", "--snapshot",
                                      "--output-dir", dir.path.string()});
    ASSERT_TRUE(p);
    ASSERT_EQ(p->Wait(30000), 0) << p->Out() << p->Err();
    const std::string out = p->Out() + p->Err();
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
              std::string("h264,") + c.size + "\n");
    EXPECT_EQ(ShellOutput("ffprobe -v error -select_streams a:0 -show_entries stream=codec_name -of csv=p=0 '" + avi + "'"),
              "pcm_s16le\n");  // the recorder stores the decoded sound
    const std::string complaints = ShellOutput("(ffprobe -v warning -i '" + avi + "'; ffmpeg -nostdin -v warning -i '" +
                                               avi + "' -f null -) 2>&1 | grep -v -e 'No start code' -e 'Guessed Channel' "
                                               "-e 'Last message repeated' || true");
    EXPECT_EQ(complaints, "") << complaints;
    EXPECT_EQ(ShellOutput("ffprobe -v error -show_entries stream=width,height -of csv=p=0 '" + jpg + "'"),
              std::string(c.size) + "\n");
    EXPECT_TRUE(camsim->WaitForLog([&](const nlohmann::json& e) {
      return e["ev"] == "rtsp_request" && e.value("method", "") == "SETUP" &&
             e.value("url", "").find(std::string(c.path) + "/trackID=0") != std::string::npos;
    })) << c.path;
    EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
  }
  EXPECT_TRUE(camsim->WaitForLog([](const nlohmann::json& e) { return e["ev"] == "auth_ok"; }));
}

TEST(TovexplayOnvifUrl, DiscoverAtListsTheSimulatorThatWasProbed) {
  std::string error;
  auto camsim = CamsimProcess::Start({"--onvif", "--cameras", "2"}, &error);
  ASSERT_TRUE(camsim) << error;
  const nlohmann::json second = camsim->ready()["cameras"][1];
  const std::string http = std::to_string(second["http"].get<int>());
  auto p = TovexplayProcess::Start({"--discover-at", "127.0.0.1:" + std::to_string(second["discovery"].get<int>())}, {});
  ASSERT_TRUE(p);
  ASSERT_EQ(p->Wait(10000), 0) << p->Out() << p->Err();
  EXPECT_NE(p->Out().find("http://127.0.0.1:" + http + "/onvif/device_service  name \"Tovex camsim 1\"  model \"camsim\""
                          "  play onvif://127.0.0.1:" + http + "\n"),
            std::string::npos)
      << p->Out();
  // Only the camera probed answered.
  EXPECT_EQ(p->Out().find("Tovex camsim 0"), std::string::npos) << p->Out();
  EXPECT_TRUE(camsim->WaitForLog([](const nlohmann::json& e) { return e["ev"] == "discovery_probe" && e["cam"] == 1 && e["probe"]; }));
}

// A device's answer is outside input: an answer to another probe is left out, and control characters
// in what is shown are replaced (no escape sequence reaches the terminal).
TEST(TovexplayOnvifUrl, DiscoverShowsOnlyAnswersToItsProbeAndNoControlCharacters) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t length = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length);
  std::thread device([fd] {
    char probe[8192];
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, 10000) <= 0) return;
    const ssize_t n = recvfrom(fd, probe, sizeof probe, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n <= 0) return;
    const std::string text(probe, size_t(n));
    std::smatch m;
    std::regex_search(text, m, std::regex("<w:MessageID>([^<]+)</w:MessageID>"));
    auto answer = [&](const std::string& relates, const std::string& name, int port) {
      const std::string reply =
          "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\" xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\">"
          "<e:Header><a:RelatesTo>" + relates + "</a:RelatesTo></e:Header><e:Body>"
          "<ProbeMatches xmlns=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"><ProbeMatch><XAddrs>http://127.0.0.1:" +
          std::to_string(port) + "/onvif/device_service http://[::1]/x</XAddrs><Scopes>onvif://www.onvif.org/name/" + name +
          " onvif://www.onvif.org/hardware/M%2F1</Scopes></ProbeMatch></ProbeMatches></e:Body></e:Envelope>";
      sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_length);
    };
    answer("urn:uuid:someone-else", "Other", 1111);
    answer(m.size() > 1 ? m[1].str() : "", "Cam%1B%5B2J%07", 2222);
  });
  auto p = TovexplayProcess::Start({"--discover-at", "127.0.0.1:" + std::to_string(ntohs(sa.sin_port))}, {});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Wait(10000), 0) << p->Out() << p->Err();
  device.join();
  close(fd);
  EXPECT_NE(p->Out().find("http://127.0.0.1:2222/onvif/device_service  name \"Cam?[2J?\"  model \"M/1\""), std::string::npos)
      << p->Out();
  EXPECT_EQ(p->Out().find("1111"), std::string::npos) << p->Out();
  EXPECT_EQ(p->Out().find('\x1b'), std::string::npos);
}

}  // namespace
