// tovex-camsim --onvif as another ONVIF client sees it: the npm package "onvif" (tests/onvif/peer,
// installed by scripts/deps.sh) connects, lists the profiles and their stream URIs, moves the PTZ
// head, sets and goes to a preset, reads and writes the imaging settings and pulls the motion
// messages of an event subscription; the simulator's state
// (the one its CGI pages show) follows. A wrong password is refused as the package expects.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "camsim/camsim_process.h"
#include "support/shell.h"

namespace tovex::testing {
namespace {

nlohmann::json Drive(uint16_t port, const std::string& password, int* status) {
  const std::string out = ShellOutput("cd '" PEER_DIR "' && timeout 30 node drive.js " + std::to_string(port) +
                                          " admin '" + password + "' 2>&1",
                                      status);
  const nlohmann::json j = nlohmann::json::parse(out, nullptr, false);
  return j.is_discarded() ? nlohmann::json{{"error", "not JSON: " + out}} : j;
}

TEST(OnvifPeer, TheNodeClientDrivesTheSimulator) {
  ASSERT_TRUE(std::filesystem::exists(PEER_DIR "/node_modules/onvif/package.json"))
      << "the npm package is missing: run scripts/deps.sh";
  std::string error;
  auto camsim = CamsimProcess::Start(
      {"--onvif", "--password", "pw", "--motion-interval", "0", "--onvif-stream-uri", "rtsp://127.0.0.1:9/live?a=1&b=2"}, &error);
  ASSERT_TRUE(camsim) << error;
  ASSERT_EQ(camsim->Control("motion"), "ok 0");  // motion on before the client subscribes
  int status = -1;
  const nlohmann::json seen = Drive(camsim->camera(0).http, "pw", &status);
  ASSERT_EQ(status, 0) << seen.dump();
  EXPECT_EQ(seen["profiles"], nlohmann::json::array({"profile_1", "profile_2"}));
  EXPECT_EQ(seen["uris"][1], "rtsp://127.0.0.1:9/live?a=1&b=2");
  EXPECT_EQ(seen["moving"]["panTilt"], "MOVING");
  EXPECT_FALSE(seen["presetToken"].get<std::string>().empty());
  EXPECT_NEAR(seen["imagingBefore"]["brightness"].get<double>(), 50.2, 0.01);  // the CGI page's 128 of 255
  EXPECT_NEAR(seen["imagingAfter"]["brightness"].get<double>(), 25, 0.3);
  EXPECT_NEAR(seen["imagingAfter"]["contrast"].get<double>(), 80, 0.3);
  EXPECT_EQ(seen["events"], nlohmann::json::parse(R"([
      {"topic": "tns1:VideoSource/MotionAlarm", "item": "State", "value": true},
      {"topic": "tns1:RuleEngine/CellMotionDetector/Motion", "item": "IsMotion", "value": true}])"));

  const std::string line = camsim->Control("status");
  const nlohmann::json camera = nlohmann::json::parse(line.substr(line.find(' ') + 1))["cameras"][0];
  EXPECT_EQ(camera["ptz"]["action"], 7);  // GotoPreset, the last PTZ call
  EXPECT_EQ(camera["ptz"]["preset"], 3);
  EXPECT_EQ(camera["image"]["Brightness"], 64);
  EXPECT_EQ(camera["image"]["Contrast"], 204);
  EXPECT_TRUE(camsim->WaitForLog([](const nlohmann::json& e) {
    return e["ev"] == "onvif" && e["operation"] == "ContinuousMove" && e["login"] == "ok" && e["ptz"]["action"] == 3;
  }));

  const nlohmann::json refused = Drive(camsim->camera(0).http, "wrong", &status);
  EXPECT_NE(status, 0);
  EXPECT_NE(refused.value("error", "").find("not Authorized"), std::string::npos) << refused.dump();
}

}  // namespace
}  // namespace tovex::testing
