// Talk-back of a live client to tovex-camsim: the operator's voice (a 1 kHz tone captured from an ALSA
// file PCM) reaches the camera, which checks every packet and writes what it decodes to a WAV file.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "integration/live_client_fixture.h"
#include "platform/wave_test_support.h"

namespace {

using namespace tovex::testing;
using namespace wave_test;

TEST(LiveTalk, TheCameraReceivesTheOperatorsToneInWellFormedPackets) {
  TempDir dir;
  AlsaConfig alsa(dir);
  AlsaConfig::SetPaced(true);
  alsa.SetCapture(Tone(1000, 4.0));
  const std::string wav = dir.File("talk.wav");
  std::string error;
  auto camsim = CamsimProcess::Start({"--video", "jpeg", "--size", "160x120", "--talk-wav", wav}, &error);
  ASSERT_TRUE(camsim) << error;
  ASSERT_EQ(KVNET_Startup(0, 0, EventLog::Callback, 0), 1);
  EventLog::Get().Clear();
  KVNET_HOST_PARAM p = LiveParams(*camsim);
  KVNET_HANDLE client = KVNET_ClientStart(&p);
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_LINK, KVNET_LINK_CONNECTED));
  ASSERT_EQ(KVNET_ClientStartTalk(client), 1);
  ASSERT_TRUE(camsim->WaitForLog([](const nlohmann::json& e) { return e["ev"] == "talk_packet"; }, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  KVNET_ClientStopTalk(client);
  KVNET_ClientStop(client);
  KVNET_Cleanup();
  int packets = 0, bad = 0;
  for (const auto& e : camsim->ReadLog()) {
    if (e["ev"] == "talk_packet") ++packets;
    if (e["ev"] == "talk_bad_packet") ++bad;
  }
  EXPECT_GE(packets, 20);  // 20 ms each
  EXPECT_EQ(bad, 0);
  camsim.reset();  // the simulator finishes its WAV file as it stops
  std::ifstream in(wav, std::ios::binary);
  std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  ASSERT_GT(bytes.size(), 44u + 16000u);
  std::vector<int16_t> samples((bytes.size() - 44) / 2);
  memcpy(samples.data(), bytes.data() + 44, samples.size() * 2);
  const int rate = int(bytes[24] | bytes[25] << 8 | bytes[26] << 16);
  samples.erase(samples.begin(), samples.begin() + rate / 10);
  EXPECT_NEAR(DominantFrequency(samples, rate), 1000, 20);
  AlsaConfig::SetPaced(false);
}

// No ALSA configuration and no sound card: the capture device does not open, so talk-back is refused
// at once, with the reason in the SDK's log, and the camera never hears a talk request.
TEST(LiveTalk, WithoutACaptureDeviceTalkIsRefusedAndTheLogSaysWhy) {
  TempDir dir;
  AlsaConfig alsa(dir, /*device=*/false);
  std::string error;
  auto camsim = CamsimProcess::Start({"--video", "jpeg", "--size", "160x120"}, &error);
  ASSERT_TRUE(camsim) << error;
  const std::string log = dir.File("sdk.log");
  setenv("TOVEXLINK_LOG", log.c_str(), 1);
  ASSERT_EQ(KVNET_Startup(0, 0, EventLog::Callback, 0), 1);
  unsetenv("TOVEXLINK_LOG");
  EventLog::Get().Clear();
  KVNET_HOST_PARAM p = LiveParams(*camsim);
  KVNET_HANDLE client = KVNET_ClientStart(&p);
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(EventLog::Get().WaitFor(1, 0));
  EXPECT_EQ(KVNET_ClientStartTalk(client), 0);
  KVNET_ClientStopTalk(client);  // nothing to stop: harmless
  KVNET_ClientStop(client);
  KVNET_Cleanup();
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find(": talk: no capture device\n"), std::string::npos) << text.str();
  for (const auto& e : camsim->ReadLog()) EXPECT_NE(e["ev"], "talk_request") << e.dump();
}

}  // namespace
