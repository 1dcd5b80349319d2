// The live client end to end: the real library against tovex-camsim on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "integration/live_client_fixture.h"

namespace {

using namespace tovex::testing;
using Clock = std::chrono::steady_clock;

// Drives a real client against a simulated camera on loopback and checks what a host can observe:
// the order of link events, the client state, the measured rates and the requests the camera
// logged. SetUp empties the shared EventLog before starting the library, since that log outlives
// each test. A test then starts a camera, fills the parameters, starts the client and blocks on
// the event it expects. TearDown stops whatever is still in the client field before shutting the
// library down, so a test that stops its own client must null the field.
struct LiveClient : ::testing::Test {
  void SetUp() override {
    EventLog::Get().Clear();
    ASSERT_EQ(KVNET_Startup(0, 0, EventLog::Callback, 0), 1);
    KVNET_SetWaitTime(2, 1, 1);
  }
  void TearDown() override {
    if (client) KVNET_ClientStop(client);
    KVNET_Cleanup();
  }
  // Uses EXPECT because gtest's ASSERT macros need a function returning void. A failed start
  // therefore comes back as a null pointer, which callers must check before dereferencing.
  std::unique_ptr<CamsimProcess> Camsim(std::vector<std::string> args) {
    std::string error;
    auto c = CamsimProcess::Start(std::move(args), &error);
    EXPECT_TRUE(c) << error;
    return c;
  }
  KVNET_HANDLE client = nullptr;
};

TEST_F(LiveClient, ConnectsLearnsTheStreamAndMeasuresItsRates) {
  auto camsim = Camsim({"--video", "h264", "--size", "320x240", "--fps", "25", "--kbps", "512", "--audio", "pcma"});
  ASSERT_TRUE(camsim);
  KVNET_HOST_PARAM p = LiveParams(*camsim);
  client = KVNET_ClientStart(&p);
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_LINK, KVNET_LINK_CONNECTED));
  // Each pair is event/detail: 1/1 marks an attempt beginning and 1/0 the connection. An exact
  // match also rules out a hidden failed first attempt.
  EXPECT_EQ(EventLog::Get().LinkSequence(), "1/1 1/0");
  EXPECT_EQ(KVNET_GetClientState(client), uint32_t(KVNET_LINK_CONNECTED));
  KVNET_CLIENT_PARAM cp{};
  ASSERT_EQ(KVNET_GetClientParam(client, &cp), 1);
  EXPECT_EQ(cp.video_width, 320);
  EXPECT_EQ(cp.video_height, 240);
  EXPECT_EQ(cp.frame_rate, 25);
  EXPECT_EQ(cp.video_payload, KVNET_VIDEO_H264);
  EXPECT_EQ(cp.audio_codec, KVNET_AUDIO_PCMA);
  // The bit rate counts a kilobit as 1024 bits, so 512 becomes 524288.
  EXPECT_EQ(cp.stream_bit_rate, 512u * 1024u);
  // The decode rate is measured over four seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(5500));
  int32_t kbps = 0, rate = 0;
  ASSERT_EQ(KVNET_GetBitStreamInfo(client, &kbps, &rate), 1);
  EXPECT_GT(kbps, 100);
  EXPECT_LT(kbps, 2000);
  // The rate is in hundredths of a picture per second: 25 fps reads as 2500, and the tolerance
  // accepts 22 to 28.
  EXPECT_NEAR(rate, 2500, 300);
  // Motion messages of the camera (region 3 active by default).
  EXPECT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_MOTION, 8));
}

TEST_F(LiveClient, StopWhileConnectedSendsTheTeardown) {
  auto camsim = Camsim({"--video", "jpeg", "--size", "320x240"});
  ASSERT_TRUE(camsim);
  KVNET_HOST_PARAM p = LiveParams(*camsim);
  client = KVNET_ClientStart(&p);
  ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_LINK, KVNET_LINK_CONNECTED));
  const auto t0 = Clock::now();
  EXPECT_EQ(KVNET_ClientStop(client), 1);
  // Keeps TearDown from stopping the same handle a second time.
  client = nullptr;
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
  EXPECT_TRUE(camsim->WaitForLog([](const nlohmann::json& e) { return e["ev"] == "teardown"; }));
  EXPECT_FALSE(EventLog::Get().WaitFor(KVNET_EVENT_LINK, KVNET_LINK_GIVEN_UP, 1, 300));  // a stop is not a give-up
}

TEST_F(LiveClient, AnUnreachableCameraIsTriedAsTheWaitTimeSaysThenGivenUp) {
  // A port nobody listens on: bind one, note it, close it.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so bind lets the kernel pick a free one and getsockname reads back which it
  // was.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  KVNET_HOST_PARAM p{};
  p.source_kind = 1;
  snprintf(p.server_address, sizeof p.server_address, "127.0.0.1");
  p.http_port_param = ntohs(a.sin_port);
  // The attempts value counts retries after the first try. With 0, the single failure ends in 1/5,
  // given up; with 1, the first failure is reported as 1/4, a second 1/1 follows, and only then
  // 1/5.
  struct Row {
    int32_t attempts;
    const char* sequence;
  } rows[] = {{0, "1/1 1/5"}, {1, "1/1 1/4 1/1 1/5"}};
  for (const Row& r : rows) {
    // Without this the second row would find the first row's give-up event and return from its
    // wait at once.
    EventLog::Get().Clear();
    KVNET_SetWaitTime(1, r.attempts, 0);
    client = KVNET_ClientStart(&p);
    ASSERT_NE(client, nullptr);  // created at once; the failure shows as notifications
    ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_LINK, KVNET_LINK_GIVEN_UP));
    EXPECT_EQ(EventLog::Get().LinkSequence(), r.sequence);
    EXPECT_EQ(KVNET_GetClientState(client), uint32_t(KVNET_LINK_GIVEN_UP));
    KVNET_ClientStop(client);
    client = nullptr;
  }
}

TEST_F(LiveClient, ALostStreamIsReportedAndReconnected) {
  auto camsim = Camsim({"--video", "h264", "--size", "320x240"});
  ASSERT_TRUE(camsim);
  KVNET_HOST_PARAM p = LiveParams(*camsim);
  client = KVNET_ClientStart(&p);
  ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_LINK, KVNET_LINK_CONNECTED));
  // rfind with position 0 tests only the start of the reply, so this passes when the reply begins
  // with "ok".
  EXPECT_EQ(camsim->Control("fault drop-after=0").rfind("ok", 0), 0u);
  ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_LINK, KVNET_LINK_LOST));
  // Asks for the second occurrence, because the first connection is still in the log and would
  // satisfy a plain wait.
  ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_LINK, KVNET_LINK_CONNECTED, 2));
  // Four pairs of three characters and three spaces make 15. Whatever follows the new attempt is
  // cut off.
  EXPECT_EQ(EventLog::Get().LinkSequence().substr(0, 15), "1/1 1/0 1/3 1/1");
}

TEST_F(LiveClient, StopDuringTheRetryWaitReturnsWithinAStep) {
  // The 30 s pause is far longer than the 400 ms allowed below, so the stop passes only if it
  // interrupts the wait.
  KVNET_SetWaitTime(1, -1, 30);
  KVNET_HOST_PARAM p{};
  p.source_kind = 1;
  snprintf(p.server_address, sizeof p.server_address, "127.0.0.1");
  p.http_port_param = 1;  // refused at once
  client = KVNET_ClientStart(&p);
  ASSERT_NE(client, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // inside the 30 s wait
  const auto t0 = Clock::now();
  KVNET_ClientStop(client);
  client = nullptr;
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(400));
  // No 1/4 yet, although the first try has failed: that event is not raised before the pause, and
  // the stop adds none of its own.
  EXPECT_EQ(EventLog::Get().LinkSequence(), "1/1");
}

TEST_F(LiveClient, TheKeepAliveGoesOutAfterTenSeconds) {
  auto camsim = Camsim({"--video", "jpeg", "--size", "160x120", "--fps", "10"});
  ASSERT_TRUE(camsim);
  KVNET_HOST_PARAM p = LiveParams(*camsim);
  client = KVNET_ClientStart(&p);
  ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_LINK, KVNET_LINK_CONNECTED));
  const auto t0 = Clock::now();
  // Searches the whole dumped entry, so the match does not depend on which field holds the
  // request's method.
  auto keep_alive = camsim->WaitForLog(
      [](const nlohmann::json& e) {
        return e["ev"] == "rtsp_request" && e.dump().find("GET_PARAMETER") != std::string::npos;
      },
      14000);
  ASSERT_TRUE(keep_alive);
  // The clock starts when the connected event is seen, which may be a little late, so the lower
  // bound is 9 s rather than 10.
  EXPECT_GT(Clock::now() - t0, std::chrono::milliseconds(9000));
  EXPECT_EQ(KVNET_GetClientState(client), uint32_t(KVNET_LINK_CONNECTED));  // its reply, among the stream, is skipped
}

TEST_F(LiveClient, RefusedHandshakesAreRetriedThenGivenUp) {
  // Both faults must look the same to the host, giving the sequence of an unreachable camera with
  // one retry.
  for (const char* fault : {"refuse-tunnel", "describe-fail"}) {
    SCOPED_TRACE(fault);
    EventLog::Get().Clear();
    auto camsim = Camsim({"--video", "jpeg", "--size", "160x120", "--fault", fault});
    ASSERT_TRUE(camsim);
    KVNET_SetWaitTime(2, 1, 0);
    KVNET_HOST_PARAM p = LiveParams(*camsim);
    client = KVNET_ClientStart(&p);
    ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_LINK, KVNET_LINK_GIVEN_UP));
    EXPECT_EQ(EventLog::Get().LinkSequence(), "1/1 1/4 1/1 1/5");
    EXPECT_EQ(KVNET_GetClientState(client), uint32_t(KVNET_LINK_GIVEN_UP));
    KVNET_ClientStop(client);
    client = nullptr;
  }
}

TEST_F(LiveClient, SilenceLongerThanTheReceiveTimeOutIsALostStream) {
  auto camsim = Camsim({"--video", "jpeg", "--size", "160x120", "--fault", "stall-after=1"});
  ASSERT_TRUE(camsim);
  KVNET_HOST_PARAM p = LiveParams(*camsim);
  client = KVNET_ClientStart(&p);
  ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_LINK, KVNET_LINK_CONNECTED));
  const auto t0 = Clock::now();
  ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_LINK, KVNET_LINK_LOST, 1, 12000));
  // The loss is due about 6 s after connecting. The lower bound leaves slack for timing yet still
  // fails if the link drops as soon as the pictures cease.
  EXPECT_GT(Clock::now() - t0, std::chrono::milliseconds(4500));  // 1 s of stream, then 5 s of silence
}

TEST_F(LiveClient, ASourceKindOtherThanOneCreatesNoClient) {
  KVNET_HOST_PARAM p{};
  p.source_kind = 2;
  EXPECT_EQ(KVNET_ClientStart(&p), nullptr);
  EXPECT_EQ(KVNET_ClientStart(nullptr), nullptr);
  // A null handle yields 0, where stopping a live client yields 1.
  EXPECT_EQ(KVNET_ClientStop(nullptr), 0);
}

// Returns an empty string when the file cannot be opened.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(LiveClient, ATunnelThatAsksForALoginGetsTheHostsCredentialsOnce) {
  // The camera answers the tunnel's GET 401 until it carries admin/s3cret; the host's user_name and
  // password answer it, once: a refusal gives up at once and says why, with no further request.
  struct Case {
    const char* name;
    const char* user;
    const char* password;
    bool plays;
    size_t requests;  // the tunnel heads the camera received, when refused
    const char* auth;  // the camera's login: Basic, or the Digest of --auth
  };
  // A wrong password costs two requests, the bare one answered 401 and the one carrying
  // credentials. With no user name there is nothing to answer with, so it ends after one. The
  // count is not checked in rows that play.
  const Case cases[] = {{"right", "admin", "s3cret", true, 0, "basic"},
                        {"wrong", "admin", "wrong-pw", false, 2, "basic"},
                        {"none", "", "", false, 1, "basic"},
                        {"right, Digest SHA-256", "admin", "s3cret", true, 0, "digest-sha256"},
                        {"right, Digest MD5 or SHA-256", "admin", "s3cret", true, 0, "digest-both"},
                        {"wrong, Digest", "admin", "wrong-pw", false, 2, "digest-md5"}};
  const std::string log = std::string(::testing::TempDir()) + "/tunnel_login_sdk.log";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp has already started the library. Each case shuts it down and starts it again, so that
    // the log path is in the environment before KVNET_Startup runs.
    KVNET_Cleanup();
    // A line left by an earlier case could otherwise satisfy the search for the refusal below.
    std::remove(log.c_str());
    setenv("TOVEXLINK_LOG", log.c_str(), 1);
    EventLog::Get().Clear();
    ASSERT_EQ(KVNET_Startup(0, 0, EventLog::Callback, 0), 1);
    KVNET_SetWaitTime(2, 1, 1);
    auto camsim = Camsim(
        {"--video", "jpeg", "--size", "160x120", "--fault", "tunnel-login", "--password", "s3cret", "--auth", c.auth});
    ASSERT_TRUE(camsim);
    KVNET_HOST_PARAM p = LiveParams(*camsim);
    snprintf(p.user_name, sizeof p.user_name, "%s", c.user);
    snprintf(p.password, sizeof p.password, "%s", c.password);
    const auto begun = Clock::now();
    client = KVNET_ClientStart(&p);
    ASSERT_NE(client, nullptr);
    if (c.plays) {
      ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_LINK, KVNET_LINK_CONNECTED, 1, 10000));
      EXPECT_TRUE(camsim->WaitForLog([](const nlohmann::json& e) { return e["ev"] == "frame_sent"; }));
      EXPECT_EQ(EventLog::Get().LinkSequence(), "1/1 1/0");
    } else {
      ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_LINK, KVNET_LINK_GIVEN_UP, 1, 10000));
      EXPECT_LT(Clock::now() - begun, std::chrono::seconds(10));
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // more than the retry wait
      // One retry is allowed here, so an ordinary failure would read 1/1 1/4 1/1 1/5. A refused
      // login must skip that retry.
      EXPECT_EQ(EventLog::Get().LinkSequence(), "1/1 1/5");
      size_t heads = 0;
      // Each comparison adds 1 or 0, which counts the matching entries.
      for (const auto& e : camsim->ReadLog()) heads += e["ev"] == "http_request";
      EXPECT_EQ(heads, c.requests);
    }
    KVNET_ClientStop(client);
    client = nullptr;
    const std::string text = ReadText(log);
    if (!c.plays) {
      EXPECT_NE(text.find("the camera refused the login"), std::string::npos) << text;
    }
    // Whether the login succeeds or fails, neither password nor the header that carries the
    // credentials may reach the log.
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    EXPECT_EQ(text.find("wrong-pw"), std::string::npos);
    EXPECT_EQ(text.find("Authorization"), std::string::npos);
    unsetenv("TOVEXLINK_LOG");
  }
}

}  // namespace
