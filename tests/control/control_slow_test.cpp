// A camera that sends its whole reply but keeps the connection open: the reply never ends, and the
// exchange fails once the 6 s receive time-out runs out.
#include <gtest/gtest.h>

#include <chrono>

#include "control/camera_fixture.h"
#include "control/scripted_server.h"
#include "sdk/api/client_record.h"
#include "sdk/api/exports.h"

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

}  // namespace
