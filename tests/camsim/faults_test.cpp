// Each fault does what it says, switched on from the command line or the control interface.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "camsim/camsim_client.h"
#include "camsim/camsim_process.h"
#include "camsim/camsim_rtp.h"

namespace {

using camsim_test::ParseRtp;
using camsim_test::TestSocket;
using camsim_test::Tunnel;
using tovex::testing::CamsimProcess;
using Clock = std::chrono::steady_clock;

class FaultTest : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> args) {
    args.insert(args.end(), {"--motion-interval", "0", "--audio", "none", "--fps", "25"});
    std::string error;
    camsim_ = CamsimProcess::Start(args, &error);
    ASSERT_TRUE(camsim_) << error;
  }
  // A playing tunnel whose first key frame has arrived.
  void Play(Tunnel& tunnel, int camera = 0) {
    ASSERT_TRUE(tunnel.Open(camsim_->camera(camera).http));
    ASSERT_FALSE(tunnel.Handshake().empty());
    auto unit = tunnel.get->NextUnit(3000);
    ASSERT_TRUE(unit && unit->channel == 0);
  }
  // Video packets until `count` pictures (markers) have been read.
  std::vector<std::string> Pictures(Tunnel& tunnel, int count) {
    std::vector<std::string> packets;
    while (count > 0) {
      auto unit = tunnel.get->NextUnit(3000);
      if (!unit) break;
      if (unit->channel != 0) continue;
      packets.push_back(unit->data);
      auto rtp = ParseRtp(unit->data);
      if (rtp && rtp->marker) --count;
    }
    return packets;
  }
  std::optional<nlohmann::json> FaultLogged(const std::string& name) {
    return camsim_->WaitForLog([&](const nlohmann::json& e) { return e["ev"] == "fault" && e["name"] == name; });
  }
  std::unique_ptr<CamsimProcess> camsim_;
};

TEST_F(FaultTest, DropAfterClosesBothTunnelConnections) {
  Start({"--fault", "drop-after=0.4", "--size", "160x120"});
  Tunnel tunnel;
  Play(tunnel);
  const auto played = Clock::now();
  EXPECT_TRUE(tunnel.get->WaitClosed(3000));
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - played).count();
  EXPECT_GE(after, 250);
  EXPECT_LE(after, 1500);
  EXPECT_TRUE(tunnel.post->WaitClosed(1000)) << "the POST connection goes with its GET";
  EXPECT_TRUE(FaultLogged("drop-after"));
}

TEST_F(FaultTest, StallAfterStopsSendingButKeepsTheConnection) {
  Start({"--size", "160x120"});
  Tunnel tunnel;
  Play(tunnel);
  ASSERT_EQ(camsim_->Control("fault stall-after=0.2"), "ok");
  ASSERT_TRUE(FaultLogged("stall-after"));
  // Whatever was on its way drains; then nothing more comes, and the camera does not hang up.
  tunnel.get->WaitClosed(300);
  EXPECT_FALSE(tunnel.get->eof());
  EXPECT_FALSE(tunnel.get->WaitClosed(800));
  EXPECT_EQ(tunnel.get->buffered(), 0u);
  auto silent = tunnel.get->NextUnit(300);
  EXPECT_FALSE(silent) << "a packet arrived after the stall";
}

TEST_F(FaultTest, DropMidFrameCutsAPictureThenCloses) {
  Start({"--size", "320x240"});
  Tunnel tunnel;
  Play(tunnel);
  Pictures(tunnel, 2);
  ASSERT_EQ(camsim_->Control("fault drop-mid-frame"), "ok");
  std::vector<std::string> tail;
  while (auto unit = tunnel.get->NextUnit(2000)) {
    if (unit->channel == 0) tail.push_back(unit->data);
  }
  EXPECT_TRUE(tunnel.get->eof());
  ASSERT_TRUE(FaultLogged("drop-mid-frame"));
  // The stream ends inside a picture: in the middle of a packet, or after a packet without marker.
  const bool cut_in_packet = tunnel.get->buffered() > 0;
  const bool cut_after_packet = !tail.empty() && !ParseRtp(tail.back())->marker;
  EXPECT_TRUE(cut_in_packet || cut_after_packet);
}

TEST_F(FaultTest, RefuseTunnelFromTheCommandLineAndClearedByControl) {
  Start({"--fault", "refuse-tunnel"});
  {
    TestSocket get(camsim_->camera().http);
    ASSERT_TRUE(get.Send("GET /camera-media/profile1 HTTP/1.0\r\nx-sessioncookie: 42\r\n\r\n"));
    const std::string reply = get.ReadAll(2000);
    EXPECT_EQ(reply.rfind("HTTP/1.0 403 Forbidden\r\n", 0), 0u) << reply;
    EXPECT_EQ(reply.find("200 OK"), std::string::npos);
    EXPECT_TRUE(get.eof());
  }
  ASSERT_EQ(camsim_->Control("clear refuse-tunnel"), "ok");
  Tunnel tunnel;
  ASSERT_TRUE(tunnel.Open(camsim_->camera().http));
  EXPECT_EQ(tunnel.get_reply.rfind("HTTP/1.0 200 OK", 0), 0u);
}

TEST_F(FaultTest, DescribeFailKeepsTheBannerWithoutOk) {
  Start({"--fault", "describe-fail", "--size", "320x240"});
  Tunnel tunnel;
  ASSERT_TRUE(tunnel.Open(camsim_->camera().http));
  auto reply = tunnel.Request(tunnel.Describe());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->find("200 OK"), std::string::npos) << *reply;
  EXPECT_NE(reply->find("\r\nServer: Vantrolux Rtsp Server 320*240*25*2048\r\n"), std::string::npos) << *reply;
}

TEST_F(FaultTest, SplitRepliesLeaveInSeparateSegments) {
  Start({"--fault", "split-replies=3", "--split-gap", "200"});
  TestSocket get(camsim_->camera().http);
  ASSERT_TRUE(get.Send("GET /camera-media/profile1 HTTP/1.0\r\nx-sessioncookie: 42\r\n\r\n"));
  // One receive call, as the SDK's handshake makes it, sees the first segment only.
  std::vector<std::string> pieces;
  std::vector<Clock::time_point> times;
  while (pieces.size() < 5) {
    pollfd pfd{get.fd(), POLLIN, 0};
    if (poll(&pfd, 1, 500) <= 0) break;
    char buffer[4096];
    ssize_t n = recv(get.fd(), buffer, sizeof buffer, 0);
    if (n <= 0) break;
    pieces.emplace_back(buffer, static_cast<size_t>(n));
    times.push_back(Clock::now());
  }
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].rfind("HTTP/1.0 ", 0), 0u);
  EXPECT_EQ((pieces[0] + pieces[1] + pieces[2]).find("\r\n\r\n"), pieces[0].size() + pieces[1].size() + pieces[2].size() - 4);
  for (size_t i = 1; i < times.size(); ++i) {
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(times[i] - times[i - 1]).count(), 100);
  }
}

TEST_F(FaultTest, CgiHoldAnswersButNeverCloses) {
  Start({"--fault", "cgi-hold"});
  TestSocket page(camsim_->camera().http);
  ASSERT_TRUE(page.Send("GET /goform/ptz.cgi?action=1&AddrID=1&Speed=1&PresetName=1 HTTP/1.1\r\nUser-Agent: Tovex/1.0\r\n\r\n"));
  EXPECT_TRUE(page.ReadUntil("OK!"));
  EXPECT_FALSE(page.WaitClosed(1000));
}

TEST_F(FaultTest, CgiLongRepliesAre5000BytesWithTheValuesFirst) {
  Start({"--fault", "cgi-long"});
  TestSocket page(camsim_->camera().http);
  ASSERT_TRUE(page.Send("GET /goform/image.cgi?action=get HTTP/1.1\r\nUser-Agent: Tovex/1.0\r\n\r\n"));
  const std::string reply = page.ReadAll(2000);
  EXPECT_TRUE(page.eof());
  EXPECT_EQ(reply.size(), 5000u);
  EXPECT_LT(reply.find("<Sharpness>128[0,255]</Sharpness>"), 2048u);
}

TEST_F(FaultTest, AlarmAndTalkRefused) {
  Start({"--fault", "alarm-refuse", "--fault", "talk-refuse"});
  TestSocket alarm(camsim_->camera().address);
  ASSERT_TRUE(alarm.Send("CMD:ALARM MCTP/1.0 CS\n@1@2@1\nEND\n"));
  EXPECT_EQ(alarm.ReadAll(2000), "MCTP/1.0 200 OK\n@1@2@0\nEND\n");
  TestSocket talk(camsim_->camera().address);
  ASSERT_TRUE(talk.Send("GET /Talking?Encode=PCMU HTTP/1.0\r\nUser-Agent: Tovex/1.0\r\n\r\n"));
  const std::string reply = talk.ReadAll(2000);
  EXPECT_EQ(reply.rfind("HTTP/1.0 403 Forbidden", 0), 0u) << reply;
}

// Malformed '$' packets, injected before the next pictures on the video channel.
struct MalformedCase {
  const char* name;
  const char* command;
  int count;
  size_t length;     // of each '$' packet
  const char* head;  // bytes 12.. of it, or empty
};

void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

class MalformedTest : public FaultTest, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedTest, InjectedOnTheVideoChannel) {
  const MalformedCase& c = GetParam();
  Start({"--size", "160x120"});
  Tunnel tunnel;
  Play(tunnel);
  ASSERT_EQ(camsim_->Control(c.command), "ok");
  int found = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(3);
  while (found < c.count && Clock::now() < deadline) {
    auto unit = tunnel.get->NextUnit(1000);
    ASSERT_TRUE(unit);
    if (unit->channel != 0 || unit->data.size() != c.length) continue;
    if (*c.head != '\0' && unit->data.compare(12, std::strlen(c.head), c.head) != 0) continue;
    ++found;
  }
  EXPECT_EQ(found, c.count);
  // The stream goes on with whole pictures.
  EXPECT_FALSE(Pictures(tunnel, 2).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, MalformedTest,
    ::testing::Values(MalformedCase{"Oversize", "fault oversize", 1, 4000, ""},
                      MalformedCase{"Oversize32767Twice", "fault oversize=32767 count=2", 2, 32767, ""},
                      MalformedCase{"TruncatedRtp", "fault truncated-rtp", 1, 8, ""},
                      MalformedCase{"BadFuA", "fault bad-fua", 1, 12 + 2 + 64, "\x7C\xE0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FaultTest, RandomBytesOutsideTheFraming) {
  Start({"--size", "160x120"});
  Tunnel tunnel;
  Play(tunnel);
  Pictures(tunnel, 1);  // now at a picture boundary
  ASSERT_EQ(camsim_->Control("fault random-bytes=100"), "ok");
  // Walk the framing: exactly 100 bytes that do not start with '$' come before a packet.
  bool seen = false;
  for (int i = 0; i < 400 && !seen; ++i) {
    auto head = tunnel.get->ReadExact(1);
    ASSERT_TRUE(head);
    if ((*head)[0] != '$') {
      auto rest = tunnel.get->ReadExact(99);
      ASSERT_TRUE(rest);
      auto next = tunnel.get->ReadExact(2);
      ASSERT_TRUE(next);
      EXPECT_EQ((*next)[0], '$');
      EXPECT_EQ((*next)[1], 0);
      seen = true;
      break;
    }
    auto rest = tunnel.get->ReadExact(3);
    ASSERT_TRUE(rest);
    ASSERT_TRUE(tunnel.get->ReadExact(camsim_test::Be16(*rest, 1)));
  }
  EXPECT_TRUE(seen);
  EXPECT_TRUE(FaultLogged("random-bytes"));
}

TEST_F(FaultTest, JpegPictureWithZeroWidthOrHeight) {
  Start({"--video", "jpeg", "--size", "320x240", "--fps", "10"});
  Tunnel tunnel;
  Play(tunnel);
  Pictures(tunnel, 1);
  for (const char* which : {"width", "height"}) {
    ASSERT_EQ(camsim_->Control(std::string("fault jpeg-zero-") + which), "ok");
    auto packets = Pictures(tunnel, 3);
    int zero = 0, whole = 0;
    for (const auto& p : packets) {
      auto h = camsim_test::ParseJpegHeader(ParseRtp(p)->payload);
      const int value = std::string(which) == "width" ? h.width : h.height;
      zero += value == 0;
      whole += value == (std::string(which) == "width" ? 40 : 30);
    }
    EXPECT_GT(zero, 0) << which;
    EXPECT_GT(whole, 0) << which << ": the pictures after it are whole again";
  }
}

TEST_F(FaultTest, FaultsOfOneCameraLeaveTheOthers) {
  Start({"--cameras", "2"});
  ASSERT_EQ(camsim_->Control("fault refuse-tunnel camera=1"), "ok");
  Tunnel first, second;
  ASSERT_TRUE(first.Open(camsim_->camera(0).http));
  EXPECT_EQ(first.get_reply.rfind("HTTP/1.0 200 OK", 0), 0u);
  ASSERT_TRUE(second.Open(camsim_->camera(1).http));
  EXPECT_EQ(second.get_reply.rfind("HTTP/1.0 403", 0), 0u);
}

TEST_F(FaultTest, ControlRefusesWhatItCannotDo) {
  Start({});
  for (const char* command : {"fault", "fault no-such-fault", "fault drop-after", "fault drop-after=soon",
                              "fault split-replies=1", "fault oversize=100", "fault oversize=40000",
                              "fault bad-fua count=0", "fault refuse-tunnel camera=1", "fault jpeg-zero-width",
                              "clear", "clear nothing", "motion 16:1,2,3,4", "launch"}) {
    const std::string reply = camsim_->Control(command);
    EXPECT_EQ(reply.rfind("error: ", 0), 0u) << command << " -> " << reply;
  }
  auto status = nlohmann::json::parse(camsim_->Control("status").substr(3));
  EXPECT_TRUE(status["cameras"][0]["faults"].empty()) << "a refused command changes nothing";
  EXPECT_EQ(camsim_->Control("help").rfind("ok ", 0), 0u);
}

TEST_F(FaultTest, MotionMessageOnRequest) {
  Start({"--size", "160x120"});
  Tunnel tunnel;
  Play(tunnel);
  ASSERT_EQ(camsim_->Control("motion 5:1,2,3,4 12:100,200,300,400"), "ok 1");
  std::optional<std::string> message;
  for (int i = 0; i < 200 && !message; ++i) {
    auto unit = tunnel.get->NextUnit(1000);
    ASSERT_TRUE(unit);
    if (unit->channel == 4) message = unit->data;
  }
  ASSERT_TRUE(message);
  EXPECT_NE(message->find("<Region5>1(1,2)(3,4)</Region5>"), std::string::npos) << *message;
  EXPECT_NE(message->find("<Region12>1(100,200)(300,400)</Region12>"), std::string::npos) << *message;
  EXPECT_NE(message->find("<Region3>0(0,0)(0,0)</Region3>"), std::string::npos) << *message;
}

}  // namespace
