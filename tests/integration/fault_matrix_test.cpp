// Every fault of tovex-camsim against a live client of the real library. For each row: no crash; the
// link events tell what happened to the connection (a broken one is reported lost and reconnected, a
// bad packet on a sound connection is dropped without a reconnection, a refused handshake is retried
// and given up); KVNET_ClientStop returns in bounded time in the state the row leaves the client in;
// and the process has as many descriptors and threads afterwards as before the client.
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "integration/live_client_fixture.h"

namespace {

using namespace tovex::testing;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Generous for a sanitizer build on two cores; a stop that hangs waits for the 5 s receive time-out
// or longer.
constexpr auto kStopBound = std::chrono::milliseconds(3000);

int CountEntries(const char* folder) {
  DIR* d = opendir(folder);
  if (!d) return -1;
  int n = 0;
  while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n - (std::string(folder) == "/proc/self/fd");  // the descriptor of the listing itself
}

// A link sequence is told truthfully when it starts with an attempt, every 1/0 and every 1/4 follow an
// attempt, and a loss (1/3) follows a connection.
bool Plausible(const std::string& sequence) {
  std::string last;
  for (size_t at = 0; at < sequence.size();) {
    size_t end = sequence.find(' ', at);
    if (end == std::string::npos) end = sequence.size();
    const std::string e = sequence.substr(at, end - at);
    if (last.empty() && e != "1/1") return false;
    if ((e == "1/0" || e == "1/4") && last != "1/1") return false;
    if (e == "1/3" && last != "1/0") return false;
    if (e == "1/1" && !(last.empty() || last == "1/3" || last == "1/4")) return false;
    last = e;
    at = end + 1;
  }
  return true;
}

struct Row {
  const char* name;
  std::vector<std::string> camsim;  // arguments of the simulator (faults switched on at start)
  // Waits for and checks what the fault does, given the running client; leaves it in the state
  // that the stop is timed in.
  std::function<void(CamsimProcess&, KVNET_HANDLE)> act;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

EventLog& Log() { return EventLog::Get(); }

void ExpectConnected() { ASSERT_TRUE(Log().WaitFor(KVNET_EVENT_LINK, KVNET_LINK_CONNECTED)) << Log().LinkSequence(); }

// A one-shot fault of the stream while playing: a bad packet, dropped without a reconnection. The
// stream goes on: the receive rate stays up for two more seconds.
std::function<void(CamsimProcess&, KVNET_HANDLE)> BadPacket(std::string fault) {
  return [fault](CamsimProcess& camsim, KVNET_HANDLE client) {
    ExpectConnected();
    ASSERT_EQ(camsim.Control("fault " + fault), "ok");
    const std::string name = fault.substr(0, fault.find_first_of("= "));
    ASSERT_TRUE(camsim.WaitForLog([&](const nlohmann::json& e) { return e["ev"] == "fault" && e["name"] == name; },
                                  5000));
    std::this_thread::sleep_for(milliseconds(2000));
    EXPECT_EQ(Log().LinkSequence(), "1/1 1/0");
    EXPECT_EQ(KVNET_GetClientState(client), uint32_t(KVNET_LINK_CONNECTED));
    int32_t kbps = 0, rate = 0;
    ASSERT_EQ(KVNET_GetBitStreamInfo(client, &kbps, &rate), 1);
    EXPECT_GT(kbps, 0);
  };
}

// The camera breaks the connection: reported lost, then reconnected.
std::function<void(CamsimProcess&, KVNET_HANDLE)> Broken(std::string fault, int lost_within_ms) {
  return [fault, lost_within_ms](CamsimProcess& camsim, KVNET_HANDLE client) {
    ExpectConnected();
    ASSERT_EQ(camsim.Control("fault " + fault), "ok");
    ASSERT_TRUE(Log().WaitFor(KVNET_EVENT_LINK, KVNET_LINK_LOST, 1, lost_within_ms)) << Log().LinkSequence();
    ASSERT_EQ(camsim.Control("clear all"), "ok");
    ASSERT_TRUE(Log().WaitFor(KVNET_EVENT_LINK, KVNET_LINK_CONNECTED, 2, 10000)) << Log().LinkSequence();
    EXPECT_EQ(Log().LinkSequence().substr(0, 15), "1/1 1/0 1/3 1/1");
    EXPECT_EQ(KVNET_GetClientState(client), uint32_t(KVNET_LINK_CONNECTED));
  };
}

// The handshake is refused: one retry (KVNET_SetWaitTime(2, 1, 0)), then given up.
std::function<void(CamsimProcess&, KVNET_HANDLE)> Refused() {
  return [](CamsimProcess&, KVNET_HANDLE client) {
    ASSERT_TRUE(Log().WaitFor(KVNET_EVENT_LINK, KVNET_LINK_GIVEN_UP)) << Log().LinkSequence();
    EXPECT_EQ(Log().LinkSequence(), "1/1 1/4 1/1 1/5");
    EXPECT_EQ(KVNET_GetClientState(client), uint32_t(KVNET_LINK_GIVEN_UP));
  };
}

// A control call while the camera misbehaves returns within the channel's 6 s time-out, and the
// stream does not notice.
std::function<void(CamsimProcess&, KVNET_HANDLE)> Cgi(int32_t expected) {
  return [expected](CamsimProcess&, KVNET_HANDLE client) {
    ExpectConnected();
    uint8_t b[3] = {}, c[3] = {}, s[3] = {}, h[3] = {};
    const auto t0 = Clock::now();
    EXPECT_EQ(KVNET_ClientGetVideoParam(client, b, c, s, h), expected);
    EXPECT_LT(Clock::now() - t0, milliseconds(8000));
    EXPECT_EQ(Log().LinkSequence(), "1/1 1/0");
    EXPECT_EQ(KVNET_GetClientState(client), uint32_t(KVNET_LINK_CONNECTED));
  };
}

const std::vector<std::string> kH264 = {"--video", "h264", "--size", "160x120", "--fps", "15"};
const std::vector<std::string> kJpeg = {"--video", "jpeg", "--size", "160x120", "--fps", "15"};

std::vector<std::string> With(std::vector<std::string> base, std::initializer_list<std::string> more) {
  base.insert(base.end(), more);
  return base;
}

const Row kRows[] = {
    {"DropAfter", kH264, Broken("drop-after=0", 3000)},
    {"DropMidFrame", kH264, Broken("drop-mid-frame", 3000)},
    // Silence is a loss once the 5 s receive time-out has passed.
    {"StallAfter", kH264, Broken("stall-after=0", 9000)},
    {"RefuseTunnel", With(kH264, {"--fault", "refuse-tunnel"}), Refused()},
    {"DescribeFail", With(kH264, {"--fault", "describe-fail"}), Refused()},
    {"SplitReplies", With(kH264, {"--fault", "split-replies=4", "--split-gap", "20"}),
     [](CamsimProcess&, KVNET_HANDLE client) {
       ExpectConnected();
       EXPECT_EQ(Log().LinkSequence(), "1/1 1/0");
       EXPECT_EQ(KVNET_GetClientState(client), uint32_t(KVNET_LINK_CONNECTED));
     }},
    // The reply arrives with its Content-Length but the connection stays open: the read ends with the
    // reply's last byte, not at the deadline.
    {"CgiHold", With(kH264, {"--fault", "cgi-hold"}), Cgi(1)},
    // A 5 000-byte reply keeps its values in the first 2 048 bytes.
    {"CgiLong", With(kH264, {"--fault", "cgi-long"}), Cgi(1)},
    {"Oversize", kH264, BadPacket("oversize=20000")},
    {"TruncatedRtp", kH264, BadPacket("truncated-rtp count=3")},
    {"BadFua", kH264, BadPacket("bad-fua count=3")},
    {"JpegZeroWidth", kJpeg, BadPacket("jpeg-zero-width count=2")},
    {"JpegZeroHeight", kJpeg, BadPacket("jpeg-zero-height count=2")},
    // Bytes outside the framing: skipped as text, or, when they hold a '$' with a bad header, the end
    // of the connection, which is then reported lost and reconnected. Either way the stream plays.
    {"RandomBytes", kH264,
     [](CamsimProcess& camsim, KVNET_HANDLE client) {
       ExpectConnected();
       for (int i = 0; i < 5; ++i) {
         ASSERT_EQ(camsim.Control("fault random-bytes=512"), "ok");
         std::this_thread::sleep_for(milliseconds(300));
       }
       const auto deadline = Clock::now() + std::chrono::seconds(10);
       while (KVNET_GetClientState(client) != uint32_t(KVNET_LINK_CONNECTED) && Clock::now() < deadline)
         std::this_thread::sleep_for(milliseconds(50));
       EXPECT_EQ(KVNET_GetClientState(client), uint32_t(KVNET_LINK_CONNECTED)) << Log().LinkSequence();
       const std::string s = Log().LinkSequence();
       EXPECT_EQ(s.substr(s.size() - 3), "1/0") << s;
     }},
    // Stops in the states where the client waits on something: inside a stall (blocked in a receive),
    // in the retry wait after a refusal, in the wait after a loss with the camera refusing.
    {"StopInsideAStall", kH264,
     [](CamsimProcess& camsim, KVNET_HANDLE) {
       ExpectConnected();
       ASSERT_EQ(camsim.Control("fault stall-after=0"), "ok");
       std::this_thread::sleep_for(milliseconds(1500));
       EXPECT_EQ(Log().LinkSequence(), "1/1 1/0");
     }},
    {"StopInTheRetryWait", With(kH264, {"--fault", "refuse-tunnel"}),
     [](CamsimProcess&, KVNET_HANDLE client) {
       KVNET_SetWaitTime(2, -1, 30);
       ASSERT_TRUE(Log().WaitFor(KVNET_EVENT_LINK, KVNET_LINK_CONNECTING));
       std::this_thread::sleep_for(milliseconds(1000));
       EXPECT_EQ(KVNET_GetClientState(client), uint32_t(KVNET_LINK_CONNECTING));
     }},
    {"StopWhileReconnectingToARefusingCamera", kH264,
     [](CamsimProcess& camsim, KVNET_HANDLE) {
       ExpectConnected();
       KVNET_SetWaitTime(2, -1, 30);
       ASSERT_EQ(camsim.Control("fault refuse-tunnel"), "ok");
       ASSERT_EQ(camsim.Control("fault drop-after=0"), "ok");
       ASSERT_TRUE(Log().WaitFor(KVNET_EVENT_LINK, KVNET_LINK_LOST, 1, 3000));
       ASSERT_TRUE(Log().WaitFor(KVNET_EVENT_LINK, KVNET_LINK_CONNECTING, 2, 3000));
       std::this_thread::sleep_for(milliseconds(500));
     }},
};

class FaultMatrix : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    Log().Clear();
    ASSERT_EQ(KVNET_Startup(0, 0, EventLog::Callback, 0), 1);
    KVNET_SetWaitTime(2, 1, 0);
    // ThreadSanitizer starts a thread of its own with the process's second thread: started here,
    // before the counts are taken.
    std::thread([] {}).join();
  }
  void TearDown() override { KVNET_Cleanup(); }
};

TEST_P(FaultMatrix, ClientSurvivesTellsTheTruthAndStopsClean) {
  const Row& row = GetParam();
  std::string error;
  auto camsim = CamsimProcess::Start(row.camsim, &error);
  ASSERT_TRUE(camsim) << error;
  const int fds = CountEntries("/proc/self/fd"), threads = CountEntries("/proc/self/task");

  KVNET_HOST_PARAM p = LiveParams(*camsim);
  KVNET_HANDLE client = KVNET_ClientStart(&p);
  ASSERT_NE(client, nullptr);
  row.act(*camsim, client);
  EXPECT_TRUE(Plausible(Log().LinkSequence())) << Log().LinkSequence();

  const auto t0 = Clock::now();
  EXPECT_EQ(KVNET_ClientStop(client), 1);
  EXPECT_LT(Clock::now() - t0, kStopBound);
  EXPECT_EQ(CountEntries("/proc/self/fd"), fds);
  EXPECT_EQ(CountEntries("/proc/self/task"), threads);
  // A stop is not a give-up: nothing after it.
  const std::string before = Log().LinkSequence();
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(Log().LinkSequence(), before);
}

// A camera that accepts the connection and never answers: the stop cuts the handshake short.
TEST_F(FaultMatrix, StopDuringAHandshakeThatGetsNoReply) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n), 0);
  const int fds = CountEntries("/proc/self/fd"), threads = CountEntries("/proc/self/task");
  KVNET_HOST_PARAM p{};
  p.source_kind = 1;
  p.profile_number = 1;
  snprintf(p.server_address, sizeof p.server_address, "127.0.0.1");
  p.http_port_param = ntohs(a.sin_port);
  KVNET_HANDLE client = KVNET_ClientStart(&p);
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(Log().WaitFor(KVNET_EVENT_LINK, KVNET_LINK_CONNECTING));
  std::this_thread::sleep_for(milliseconds(1000));  // connected by the backlog, waiting for the reply
  EXPECT_EQ(KVNET_GetClientState(client), uint32_t(KVNET_LINK_CONNECTING));
  const auto t0 = Clock::now();
  EXPECT_EQ(KVNET_ClientStop(client), 1);
  EXPECT_LT(Clock::now() - t0, kStopBound);
  EXPECT_EQ(Log().LinkSequence(), "1/1");
  EXPECT_EQ(CountEntries("/proc/self/fd"), fds);
  EXPECT_EQ(CountEntries("/proc/self/task"), threads);
  close(listener);
}

INSTANTIATE_TEST_SUITE_P(Camsim, FaultMatrix, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

}  // namespace
