// A camera that sends its whole reply but keeps the connection open: the reply never ends, and the
// exchange fails once the 6 s receive time-out runs out. A camera that trickles its alarm reply
// is judged once the 3 s alarm time-out, counted over all its pieces, runs out.
#include <gtest/gtest.h>

#include <chrono>

#include "control/camera_fixture.h"
#include "control/scripted_server.h"
#include "sdk/core/client_record.h"
#include "sdk/exports.h"

namespace {

TEST(CgiSlow, CameraThatKeepsTheConnectionOpenFailsAfterTheReceiveTimeOut) {
  ScriptedServer::Script script{HttpReply("200 OK", "OK!")};
  script.keep_open = true;
  ScriptedServer camera(script);
  ClientRecord c;
  PointAt(c, camera.port());
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(KVNET_ClientPTZCtrl(&c, 1, 1, 1, 1), 0);
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(5500));
  EXPECT_LT(waited, std::chrono::seconds(20));
  EXPECT_EQ(camera.Requests().size(), 1u);
}

TEST(AlarmSlow, TrickledReplyIsJudgedAtTheOverallTimeOut) {
  // One byte every 250 ms for 10 s: a time-out counted per receive would wait past the last byte;
  // the time-out counted from the first receive ends the wait at 3 s.
  const struct {
    std::string reply;
    int32_t expected;
  } cases[] = {
      {"A\n@1@2@1\nB" + std::string(29, 'x'), 1},  // three lines by the time-out, the last without '\n'
      {"A\n@1@2@1" + std::string(32, 'x'), 0},      // still the second line
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.reply);
    ScriptedServer::Script script{row.reply, "END\n"};
    script.pieces = 40;
    script.gap_ms = 250;
    script.keep_open = true;
    ScriptedServer camera(script);
    ClientRecord c;
    PointAt(c, camera.port());
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(KVNET_ClientStopAlarm(&c, 2), row.expected);
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(2500));
    EXPECT_LT(waited, std::chrono::milliseconds(8000));
  }
}

}  // namespace
