// The program as a program: its command line, its ready line and ports, and a clean stop on
// SIGINT and SIGTERM.
#include <gtest/gtest.h>

#include <signal.h>

#include <random>

#include "camsim/camsim_client.h"
#include "camsim/camsim_process.h"
#include "camsim/camsim_tools.h"

namespace {

using camsim_test::RunCommand;
using camsim_test::TestSocket;
using camsim_test::Tunnel;
using tovex::testing::CamsimProcess;

struct BadLine {
  const char* args;
  const char* message;
};

TEST(CommandLineTest, BadInputGetsAMessageAndStatus2) {
  const BadLine cases[] = {
      {"--cameras 0", "--cameras"},
      {"--cameras many", "--cameras"},
      {"--size 640", "--size must read WxH"},
      {"--size 650x480", "multiple of 16"},
      {"--size 4096x2160", "1920x1080"},
      {"--video jpeg --size 512x384", "512"},
      {"--video vp8", "--video"},
      {"--audio g729", "--audio"},
      {"--fps 0", "--fps"},
      {"--fault launch-missiles", "unknown fault"},
      {"--fault drop-after", "needs a value"},
      {"--fault jpeg-zero-width", "needs --video jpeg"},
      {"--motion-region 3:1,2,3", "--motion-region"},
      {"--second-video 320x240@99", "frame rate"},
      {"--http-port 65530 --cameras 10", "leaves no room"},
      {"--http-port 9000 --address-port 9005 --cameras 10", "overlap"},
      {"--file /nonexistent/file.h264", "--file"},
      {"--no-such-option", "no-such-option"},
      {"extra", "extra"},
      {"--video h265", "--rtsp-path"},
      {"--audio aac", "--rtsp-path"},
      {"--rtsp-path stream1", "--rtsp-path must be an absolute path"},
      {"--rtsp-path /camera-media/x", "outside /camera-media"},
      {"--rtsp-path /s --auth digest", "--auth"},
      {"--rtsp-path /s --udp-loss 101%", "--udp-loss 101%"},
      {"--rtsp-path /s --fault control=upside-down", "relative, absolute or star"},
  };
  char folder[] = "/tmp/camsim_cli_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  for (const BadLine& c : cases) {
    auto result = RunCommand(CamsimProcess::ProgramPath() + " " + c.args, folder);
    EXPECT_EQ(result.status, 2) << c.args << "\n" << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << c.args << "\n" << result.err;
    EXPECT_EQ(result.out, "") << c.args;
  }
  rmdir(folder);
}

TEST(CommandLineTest, HelpDocumentsOptionsReadyLineControlAndFaults) {
  char folder[] = "/tmp/camsim_cli_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  auto result = RunCommand(CamsimProcess::ProgramPath() + " --help", folder);
  EXPECT_EQ(result.status, 0);
  for (const char* text : {"--cameras", "--single-port", "--jpeg-restart", "--second-video", "--fault", "--log",
                           "Ready line", "Control commands", "drop-mid-frame", "SIGTERM"}) {
    EXPECT_NE(result.out.find(text), std::string::npos) << text;
  }
  rmdir(folder);
}

// Camera i on base + i: a free run of ports is looked for a few times.
TEST(PortsTest, CamerasOnConsecutivePorts) {
  std::mt19937 random(std::random_device{}());
  std::unique_ptr<CamsimProcess> camsim;
  int base = 0;
  for (int attempt = 0; attempt < 8 && !camsim; ++attempt) {
    base = std::uniform_int_distribution<int>(20000, 50000)(random);
    camsim = CamsimProcess::Start({"--cameras", "3", "--http-port", std::to_string(base), "--address-port",
                                   std::to_string(base + 10), "--rtsp-port", std::to_string(base + 20)});
  }
  ASSERT_TRUE(camsim);
  ASSERT_EQ(camsim->cameras(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(camsim->camera(i).http, base + i);
    EXPECT_EQ(camsim->camera(i).address, base + 10 + i);
    EXPECT_EQ(camsim->camera(i).rtsp, base + 20 + i);
  }
  // Each camera keeps its own settings.
  TestSocket set(camsim->camera(2).http);
  set.Send("GET /goform/mdregion.cgi?action=set&Sensitive=9 HTTP/1.1\r\n\r\n");
  EXPECT_NE(set.ReadAll().find("OK!"), std::string::npos);
  auto status = nlohmann::json::parse(camsim->Control("status").substr(3));
  EXPECT_EQ(status["cameras"][2]["md_sensitivity"], 9);
  EXPECT_EQ(status["cameras"][1]["md_sensitivity"], 50);
}

TEST(PortsTest, SinglePortServesEveryProtocol) {
  std::string error;
  auto camsim = CamsimProcess::Start({"--single-port", "--motion-interval", "0"}, &error);
  ASSERT_TRUE(camsim) << error;
  const uint16_t port = camsim->camera().http;
  EXPECT_EQ(camsim->camera().address, port);
  EXPECT_EQ(camsim->camera().rtsp, port);
  Tunnel tunnel;
  ASSERT_TRUE(tunnel.Open(port));
  EXPECT_FALSE(tunnel.Handshake().empty());
  TestSocket alarm(port);
  alarm.Send("CMD:ALARM MCTP/1.0 CS\n@1@1@1\nEND\n");
  EXPECT_EQ(alarm.ReadAll(), "MCTP/1.0 200 OK\n@1@1@1\nEND\n");
  TestSocket rtsp(port);
  rtsp.Send("OPTIONS rtsp://127.0.0.1/camera-media/profile1 RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  auto reply = rtsp.ReadUntil("\r\n\r\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->rfind("RTSP/1.0 200 OK", 0), 0u);
}

class StopTest : public ::testing::TestWithParam<int> {};

// A stop signal while clients stream: exit status 0, the log ends with "stopped".
TEST_P(StopTest, SignalStopsCleanlyWhileStreaming) {
  std::string error;
  auto camsim = CamsimProcess::Start({"--cameras", "2", "--size", "320x240", "--motion-interval", "0.1"}, &error);
  ASSERT_TRUE(camsim) << error;
  Tunnel a, b;
  ASSERT_TRUE(a.Open(camsim->camera(0).http));
  ASSERT_FALSE(a.Handshake().empty());
  ASSERT_TRUE(b.Open(camsim->camera(1).http));
  ASSERT_FALSE(b.Handshake().empty());
  ASSERT_TRUE(a.get->NextUnit());
  kill(camsim->pid(), GetParam());
  EXPECT_TRUE(a.get->WaitClosed(3000));
  EXPECT_EQ(camsim->Stop(), 0);
  auto log = camsim->ReadLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back()["ev"], "stopped");
}

INSTANTIATE_TEST_SUITE_P(Signals, StopTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM"); });

}  // namespace
