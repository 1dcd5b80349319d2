// The camera control exports against tovex-camsim: settings written through the CGI pages come back
// through them, and the alarm command on the address port is confirmed.
#include <gtest/gtest.h>

#include <cstring>

#include "camsim/camsim_process.h"
#include "control/camera_fixture.h"
#include "sdk/core/client_record.h"
#include "sdk/exports.h"

namespace {

TEST(ControlCamsim, SettingsRoundTripAndTheAlarmIsConfirmed) {
  std::string error;
  auto camsim = tovex::testing::CamsimProcess::Start(
      {"--video", "jpeg", "--audio", "none", "--motion-interval", "0", "--no-frame-log"}, &error);
  ASSERT_TRUE(camsim) << error;
  ClientRecord c;
  // PointAt gives both ports the same number. The simulator serves the alarm command on a port of
  // its own, so address_port has to be set afterwards.
  PointAt(c, camsim->camera().http);
  c.address_port = camsim->camera().address;
  c.host.profile_number = 1;

  EXPECT_EQ(KVNET_ClientPTZCtrl(&c, 5, 1, 3, 7), 1);
  // The PTZ call is the first CGI request of this test, so any "cgi" event belongs to it. An
  // earlier CGI call would make this match ambiguous.
  const auto ptz = camsim->WaitForLog([](const nlohmann::json& e) { return e["ev"] == "cgi"; });
  ASSERT_TRUE(ptz);
  EXPECT_EQ((*ptz)["params"]["Speed"], "7");
  EXPECT_EQ((*ptz)["params"]["PresetName"], "3");

  // The values travel as their low 8 bits: 300 is 256 + 44 and reads back as 44, and -1 reads back
  // as 255.
  ASSERT_EQ(KVNET_ClientSetVideoParam(&c, 300, -1, 128, 0, 1), 1);
  uint8_t g[4][3] = {};
  ASSERT_EQ(KVNET_ClientGetVideoParam(&c, g[0], g[1], g[2], g[3]), 1);
  EXPECT_EQ(g[0][0], 44);
  EXPECT_EQ(g[1][0], 255);
  EXPECT_EQ(g[2][0], 128);
  EXPECT_EQ(g[3][0], 0);

  // The regions left at zero are sent too, so the comparison below covers the whole array. The
  // sensitivity is not sent with them and needs its own call.
  KVNET_MD_INFO saved{};
  saved.regions[2] = {10, 20, 200, 150};
  saved.regions[10] = {0, 0, 640, 480};
  ASSERT_EQ(KVNET_ClientSaveMDInfo(&c, &saved), 1);
  ASSERT_EQ(KVNET_ClientSaveMDSensitive(&c, 7), 1);
  KVNET_MD_INFO read{};
  ASSERT_EQ(KVNET_ClientGetMDInfo(&c, &read), 1);
  EXPECT_EQ(0, memcmp(read.regions, saved.regions, sizeof saved.regions));
  EXPECT_EQ(read.sensitivity, 7);
  // A successful read also fills the client record's copy of the regions.
  EXPECT_EQ(c.md_regions[10].right, 640);
  EXPECT_EQ(c.md_regions[2].bottom, 150);

  // A padded 5 000-byte reply keeps its values in the first 2 048 bytes.
  ASSERT_EQ(camsim->Control("fault cgi-long"), "ok");
  // Cleared first, so that the 44 from the earlier read cannot pass for a new one.
  memset(g, 0, sizeof g);
  EXPECT_EQ(KVNET_ClientGetVideoParam(&c, g[0], g[1], g[2], g[3]), 1);
  EXPECT_EQ(g[0][0], 44);

  EXPECT_EQ(KVNET_ClientStopAlarm(&c, 2), 1);
  const auto alarm = camsim->WaitForLog([](const nlohmann::json& e) { return e["ev"] == "alarm"; });
  ASSERT_TRUE(alarm);
  EXPECT_EQ((*alarm)["alarm"], 2);
  EXPECT_EQ((*alarm)["profile"], 1);
  ASSERT_EQ(camsim->Control("fault alarm-refuse"), "ok");
  EXPECT_EQ(KVNET_ClientStopAlarm(&c, 2), 0);
}

TEST(ControlCamsim, AlarmReplySplitOverSegmentsIsConfirmed) {
  std::string error;
  auto camsim = tovex::testing::CamsimProcess::Start({"--video", "jpeg", "--audio", "none", "--motion-interval",
                                                      "0", "--no-frame-log", "--split-gap", "40"},
                                                     &error);
  ASSERT_TRUE(camsim) << error;
  ClientRecord c;
  PointAt(c, camsim->camera().address);
  // The refusal set at the end of one round is still active in the next, so each round clears it
  // before it expects a confirmation.
  for (const char* pieces : {"2", "3", "16"}) {
    SCOPED_TRACE(pieces);
    ASSERT_EQ(camsim->Control(std::string("fault split-replies=") + pieces), "ok");
    ASSERT_EQ(camsim->Control("clear alarm-refuse"), "ok");
    EXPECT_EQ(KVNET_ClientStopAlarm(&c, 3), 1);
    ASSERT_EQ(camsim->Control("fault alarm-refuse"), "ok");  // a split refusal is still a refusal
    EXPECT_EQ(KVNET_ClientStopAlarm(&c, 3), 0);
  }
  // Waiting for the event with 16 pieces proves that the replies really were split, and that the
  // results above did not come from whole ones.
  const auto split = camsim->WaitForLog([](const nlohmann::json& e) {
    return e["ev"] == "fault" && e["name"] == "split-replies" && e["pieces"] == 16;
  });
  EXPECT_TRUE(split);
}

}  // namespace
