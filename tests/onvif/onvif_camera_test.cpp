// An onvif:// client through the public API against tovex-camsim --onvif, whose GetStreamUri names
// GStreamer's RTSP server (both asking for the same Digest login): the stream plays; the PTZ and
// image exports move the simulator's head and settings through its ONVIF services (its log shows
// the calls, its status the state the CGI pages share); a wrong password ends the attempt with 1/5
// and a log line; a camera without PTZ fails the PTZ export and streams on.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "camsim/camsim_process.h"
#include "integration/live_client_fixture.h"
#include "support/gst_rtsp_server.h"

namespace tovex::testing {
namespace {

constexpr char kPassword[] = "s3cr&t<";

class OnvifCamera : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/onvif_cameraXXXXXX";
    dir_ = mkdtemp(tmpl);
    log_path_ = dir_ / "sdk.log";
    setenv("TOVEXLINK_LOG", log_path_.c_str(), 1);
    EventLog::Get().Clear();
    ASSERT_EQ(KVNET_Startup(0, 0, &EventLog::Callback, 0), 1);
    KVNET_SetWaitTime(5, 1, 1);
    std::string error;
    gst_ = GstRtspServerProcess::Start({"--stream", "h264-pcma", "--auth", "digest", "--password", kPassword}, &error);
    ASSERT_TRUE(gst_) << error;
  }
  void TearDown() override {
    for (KVNET_HANDLE h : handles_) KVNET_ClientStop(h);
    KVNET_Cleanup();
    unsetenv("TOVEXLINK_LOG");
    std::filesystem::remove_all(dir_);
  }
  void StartCamsim(std::vector<std::string> extra) {
    std::vector<std::string> args = {"--onvif", "--password", kPassword, "--onvif-stream-uri", gst_->Url()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string error;
    camsim_ = CamsimProcess::Start(args, &error);
    ASSERT_TRUE(camsim_) << error;
  }
  KVNET_HANDLE Start(const std::string& login) {
    KVNET_HOST_PARAM p;
    memset(&p, 0, sizeof p);
    p.source_kind = 1;
    p.view_enabled = 1;
    p.profile_number = 2;
    snprintf(p.server_address, sizeof p.server_address, "onvif://%s127.0.0.1:%u", login.c_str(), camsim_->camera(0).http);
    KVNET_HANDLE h = KVNET_ClientStart(&p);
    if (h) handles_.push_back(h);
    return h;
  }
  nlohmann::json Status() {
    const std::string line = camsim_->Control("status");
    return nlohmann::json::parse(line.substr(line.find(' ') + 1))["cameras"][0];
  }
  std::string Log() {
    std::ifstream in(log_path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool CamsimLogged(const std::string& operation, int status) {
    return camsim_
        ->WaitForLog([&](const nlohmann::json& e) {
          return e["ev"] == "onvif" && e["operation"] == operation && e["status"] == status;
        })
        .has_value();
  }

  std::filesystem::path dir_, log_path_;
  std::unique_ptr<GstRtspServerProcess> gst_;
  std::unique_ptr<CamsimProcess> camsim_;
  std::vector<KVNET_HANDLE> handles_;
};

TEST_F(OnvifCamera, PlaysTheProfileAndDrivesTheSimulatedHeadAndPicture) {
  // Replies in chunks, and a camera clock two hours ahead: the token's Created must follow it.
  ASSERT_NO_FATAL_FAILURE(StartCamsim({"--onvif-chunked", "--onvif-clock-offset", "7200"}));
  KVNET_HANDLE h = Start(std::string("admin:s3cr%26t%3C@"));
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_LINK, KVNET_LINK_CONNECTED)) << EventLog::Get().LinkSequence() << Log();
  EXPECT_TRUE(camsim_->WaitForLog([](const nlohmann::json& e) {
    return e["ev"] == "onvif" && e["operation"] == "GetStreamUri" && e["login"] == "ok";
  }));
  EXPECT_NE(Log().find("profile profile_2 plays rtsp://127.0.0.1:"), std::string::npos) << Log();

  const struct {
    int action, preset, speed;
    int head_action, head_speed, head_preset;
    const char* operation;
  } moves[] = {
      {KVNET_ONVIF_PTZ_LEFT, 0, 7, 3, 7, 0, "ContinuousMove"},
      {KVNET_ONVIF_PTZ_UP, 0, 0, 1, 5, 0, "ContinuousMove"},      // no speed: half
      {KVNET_ONVIF_PTZ_ZOOM_OUT, 0, 99, 6, 10, 0, "ContinuousMove"},  // beyond 10: full
      {KVNET_ONVIF_PTZ_STOP, 0, 0, 0, 0, 0, "Stop"},
      {KVNET_ONVIF_PTZ_SET_PRESET, 4, 0, 8, 0, 4, "SetPreset"},
      {KVNET_ONVIF_PTZ_GOTO_PRESET, 4, 0, 7, 0, 4, "GotoPreset"},
      {KVNET_ONVIF_PTZ_HOME, 0, 0, 9, 0, 0, "GotoHomePosition"},
  };
  for (const auto& m : moves) {
    SCOPED_TRACE(m.operation);
    ASSERT_EQ(KVNET_ClientPTZCtrl(h, m.action, 1, m.preset, m.speed), 1) << Log();
    EXPECT_TRUE(CamsimLogged(m.operation, 200));
    const nlohmann::json ptz = Status()["ptz"];
    EXPECT_EQ(ptz["action"], m.head_action);
    EXPECT_EQ(ptz["speed"], m.head_speed);
    EXPECT_EQ(ptz["preset"], m.head_preset);
  }
  // A preset the camera has not got, and a code of no ONVIF action: refused, each with its line.
  EXPECT_EQ(KVNET_ClientPTZCtrl(h, KVNET_ONVIF_PTZ_GOTO_PRESET, 1, 5, 0), 0);
  EXPECT_NE(Log().find("GotoPreset: the camera has no preset 5"), std::string::npos) << Log();
  EXPECT_EQ(KVNET_ClientPTZCtrl(h, 42, 1, 0, 0), 0);
  EXPECT_NE(Log().find("action 42 is none of the ONVIF PTZ actions"), std::string::npos) << Log();

  // The image settings: 0..255 of the exports over the camera's 0..100, stored on the CGI page's 0..255.
  ASSERT_EQ(KVNET_ClientSetVideoParam(h, 200, 100, 51, 0, 0), 1) << Log();
  const nlohmann::json image = Status()["image"];
  EXPECT_EQ(image["Brightness"], 200);
  EXPECT_EQ(image["Contrast"], 100);
  EXPECT_EQ(image["ColorSaturation"], 51);
  EXPECT_EQ(image["Sharpness"], 0);
  uint8_t b[3] = {}, c[3] = {}, s[3] = {}, sh[3] = {};
  ASSERT_EQ(KVNET_ClientGetVideoParam(h, b, c, s, sh), 1) << Log();
  EXPECT_EQ(b[0], 200);
  EXPECT_EQ(c[0], 100);
  EXPECT_EQ(s[0], 51);
  EXPECT_EQ(sh[0], 0);
  EXPECT_EQ(b[2], 255);
  ASSERT_EQ(KVNET_ClientSetVideoParam(h, 0, 0, 0, 0, 1), 1);  // use_default: the middle
  EXPECT_EQ(Status()["image"]["Brightness"], 128);

  // No ONVIF form that cameras share: the motion-region and alarm-stop exports fail, with their line.
  KVNET_MD_INFO info{};
  EXPECT_EQ(KVNET_ClientGetMDInfo(h, &info), 0);
  EXPECT_EQ(KVNET_ClientSaveMDSensitive(h, 3), 0);
  EXPECT_EQ(KVNET_ClientStopAlarm(h, 1), 0);
  EXPECT_NE(Log().find("alarm command: not available on an ONVIF camera"), std::string::npos) << Log();
  EXPECT_EQ(Status()["md_sensitivity"], 50);

  // The stream went on throughout; the password is in no log line.
  EXPECT_EQ(KVNET_GetClientState(h), KVNET_LINK_CONNECTED);
  EXPECT_EQ(Log().find("s3cr"), std::string::npos);
}

TEST_F(OnvifCamera, AWrongPasswordEndsTheAttemptWithItsLine) {
  ASSERT_NO_FATAL_FAILURE(StartCamsim({}));
  KVNET_HANDLE h = Start("admin:wrong@");
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_LINK, KVNET_LINK_GIVEN_UP, 1, 10000)) << EventLog::Get().LinkSequence();
  EXPECT_EQ(EventLog::Get().LinkSequence(), "1/1 1/5");
  EXPECT_NE(Log().find("GetCapabilities: the camera refused the login: Sender not Authorized"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("wrong"), std::string::npos) << Log();
  // Not retried: after the refusal nothing more reaches the camera.
  ASSERT_TRUE(CamsimLogged("GetCapabilities", 400));
  const size_t calls = camsim_->ReadLog().size();
  EXPECT_FALSE(camsim_->WaitForLog([](const nlohmann::json& e) { return e["ev"] == "onvif" && e["operation"] == "GetProfiles"; }, 1500));
  EXPECT_EQ(camsim_->ReadLog().size(), calls);
}

TEST_F(OnvifCamera, ACameraWithoutPtzFailsThePtzExportAndStreamsOn) {
  // A camera of the newer kind: its services listed by GetServices only.
  ASSERT_NO_FATAL_FAILURE(StartCamsim({"--onvif-no-ptz", "--onvif-no-capabilities"}));
  KVNET_HANDLE h = Start(std::string("admin:s3cr%26t%3C@"));
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_LINK, KVNET_LINK_CONNECTED)) << Log();
  EXPECT_TRUE(CamsimLogged("GetCapabilities", 500));
  EXPECT_TRUE(CamsimLogged("GetServices", 200));
  // The refused GetCapabilities is no error of the client: GetServices answered instead.
  const std::string camera = "camera 127.0.0.1:" + std::to_string(camsim_->camera(0).http) + ": GetCapabilities: ";
  EXPECT_EQ(Log().find("error: " + camera), std::string::npos) << Log();
  EXPECT_NE(Log().find("info: " + camera + "the camera answered a SOAP fault: The camera does not offer GetCapabilities"),
            std::string::npos)
      << Log();
  EXPECT_EQ(KVNET_ClientPTZCtrl(h, KVNET_ONVIF_PTZ_RIGHT, 1, 0, 5), 0);
  EXPECT_NE(Log().find("ContinuousMove: the camera offers no PTZ on this profile"), std::string::npos) << Log();
  EXPECT_EQ(Status()["ptz"]["commands"], 0);
  EXPECT_EQ(KVNET_GetClientState(h), KVNET_LINK_CONNECTED);
  // Data keeps coming after the refusal (the rate is measured each second).
  int32_t kbps = 0, rate = 0;
  for (int i = 0; i < 40 && kbps <= 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    KVNET_GetBitStreamInfo(h, &kbps, &rate);
  }
  EXPECT_GT(kbps, 0);
  EXPECT_EQ(KVNET_GetClientState(h), KVNET_LINK_CONNECTED);
}

}  // namespace
}  // namespace tovex::testing

namespace tovex::testing {
namespace {

TEST_F(OnvifCamera, MotionOfThePullPointBecomesEventTwoAndTheStopUnsubscribes) {
  ASSERT_NO_FATAL_FAILURE(StartCamsim({"--motion-interval", "0"}));
  KVNET_HANDLE h = Start(std::string("admin:s3cr%26t%3C@"));
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_LINK, KVNET_LINK_CONNECTED)) << Log();
  ASSERT_TRUE(CamsimLogged("CreatePullPointSubscription", 200));
  // The initial state (no motion) is told first; then the fault raises motion on both roads.
  ASSERT_TRUE(camsim_->WaitForLog([](const nlohmann::json& e) { return e["ev"] == "onvif" && e["operation"] == "PullMessages"; }));
  EXPECT_EQ(camsim_->Control("motion"), "ok 0");  // no native stream plays: only the ONVIF road
  const auto raised = std::chrono::steady_clock::now();
  ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_MOTION, 1, 1, 2000)) << Log();
  EXPECT_LT(std::chrono::steady_clock::now() - raised, std::chrono::seconds(2));
  // Repeated while motion lasts, then one 0 when it ends.
  EXPECT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_MOTION, 1, 2, 4000));
  EXPECT_EQ(camsim_->Control("motion none"), "ok 0");
  EXPECT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_MOTION, 0, 1, 3000));
  EXPECT_EQ(KVNET_GetClientState(h), KVNET_LINK_CONNECTED);

  KVNET_ClientStop(h);
  handles_.clear();
  EXPECT_TRUE(CamsimLogged("Unsubscribe", 200));
}

}  // namespace
}  // namespace tovex::testing

namespace tovex::testing {
namespace {

TEST_F(OnvifCamera, ALostSubscriptionIsMadeAgainAndTheVideoGoesOn) {
  // The camera forgets each subscription at its third pull, as a camera that rebooted its event service.
  ASSERT_NO_FATAL_FAILURE(StartCamsim({"--motion-interval", "0", "--onvif-forget-after", "3"}));
  KVNET_HANDLE h = Start(std::string("admin:s3cr%26t%3C@"));
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_LINK, KVNET_LINK_CONNECTED)) << Log();
  ASSERT_TRUE(camsim_->WaitForLog([](const nlohmann::json& e) { return e["ev"] == "fault" && e["name"] == "onvif-forget"; }, 10000));
  int created = 0;
  for (int i = 0; i < 50 && created < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    created = 0;
    for (const auto& e : camsim_->ReadLog())
      created += e["ev"] == "onvif" && e["operation"] == "CreatePullPointSubscription" && e["status"] == 200;
  }
  EXPECT_GE(created, 2);
  EXPECT_NE(Log().find("motion: the event subscription is lost; subscribing again"), std::string::npos) << Log();
  // Motion still arrives through the new subscription, and the stream never dropped.
  EXPECT_EQ(camsim_->Control("motion"), "ok 0");
  EXPECT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_MOTION, 1, 1, 4000)) << Log();
  EXPECT_EQ(EventLog::Get().LinkSequence(), "1/1 1/0");
}

}  // namespace
}  // namespace tovex::testing

namespace tovex::testing {
namespace {

TEST_F(OnvifCamera, TheCgiPagesAndTheOnvifServicesDriveTheSameCamera) {
  ASSERT_NO_FATAL_FAILURE(StartCamsim({"--motion-interval", "0"}));
  KVNET_HANDLE onvif = Start(std::string("admin:s3cr%26t%3C@"));
  ASSERT_NE(onvif, nullptr);
  KVNET_HOST_PARAM p = LiveParams(*camsim_);
  KVNET_HANDLE native = KVNET_ClientStart(&p);
  ASSERT_NE(native, nullptr);
  handles_.push_back(native);

  // Set through the CGI page, read through the imaging service, and back.
  ASSERT_EQ(KVNET_ClientSetVideoParam(native, 10, 20, 30, 40, 0), 1);
  uint8_t v[4][3] = {};
  ASSERT_EQ(KVNET_ClientGetVideoParam(onvif, v[0], v[1], v[2], v[3]), 1) << Log();
  EXPECT_EQ((std::vector<int>{v[0][0], v[1][0], v[2][0], v[3][0]}), (std::vector<int>{10, 20, 30, 40}));
  ASSERT_EQ(KVNET_ClientSetVideoParam(onvif, 250, 5, 128, 255, 0), 1) << Log();
  ASSERT_EQ(KVNET_ClientGetVideoParam(native, v[0], v[1], v[2], v[3]), 1);
  EXPECT_EQ((std::vector<int>{v[0][0], v[1][0], v[2][0], v[3][0]}), (std::vector<int>{250, 5, 128, 255}));

  // A move through ptz.cgi, stopped through the PTZ service: one head.
  ASSERT_EQ(KVNET_ClientPTZCtrl(native, 4, 1, 0, 3), 1);
  EXPECT_EQ(Status()["ptz"]["action"], 4);
  ASSERT_EQ(KVNET_ClientPTZCtrl(onvif, KVNET_ONVIF_PTZ_STOP, 1, 0, 0), 1) << Log();
  EXPECT_EQ(Status()["ptz"]["action"], 0);
  EXPECT_EQ(Status()["ptz"]["commands"], 2);
}

}  // namespace
}  // namespace tovex::testing
