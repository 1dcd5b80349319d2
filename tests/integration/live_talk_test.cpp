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

// Talk-back from the host's samples, on a machine without any capture device: three tones one after
// the other, pushed faster than real time into the bounded queue (which takes one second and then
// short counts), reach the camera whole and in order: exactly their 75 packets of 20 ms, each tone
// where it was sent.
TEST(LiveTalk, TheHostsSamplesReachTheCameraAsTheSameSound) {
  TempDir dir;
  AlsaConfig alsa(dir, /*device=*/false);
  const std::string wav = dir.File("host-talk.wav");
  std::string error;
  auto camsim = CamsimProcess::Start({"--video", "jpeg", "--size", "160x120", "--talk-wav", wav}, &error);
  ASSERT_TRUE(camsim) << error;
  ASSERT_EQ(KVNET_Startup(0, 0, EventLog::Callback, 0), 1);
  EventLog::Get().Clear();
  KVNET_HOST_PARAM p = LiveParams(*camsim);
  KVNET_HANDLE client = KVNET_ClientStart(&p);
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_LINK, KVNET_LINK_CONNECTED));
  const int16_t one = 0;
  EXPECT_EQ(KVNET_ClientTalkSamples(client, &one, 1), -1);  // no talk-back from the host yet
  ASSERT_EQ(KVNET_ClientStartTalkFromHost(client), 1);
  EXPECT_EQ(KVNET_ClientTalkSamples(client, nullptr, 5), -1);
  EXPECT_EQ(KVNET_ClientTalkSamples(client, &one, -1), -1);
  EXPECT_EQ(KVNET_ClientTalkSamples(nullptr, &one, 1), -1);

  std::vector<int16_t> sound;
  for (double hz : {500.0, 1200.0, 800.0}) {
    const std::vector<int16_t> tone = Tone(hz, 0.5);
    sound.insert(sound.end(), tone.begin(), tone.end());
  }
  ASSERT_EQ(sound.size(), 24000u);
  // All at once: the queue takes its second and refuses the rest.
  size_t sent = size_t(KVNET_ClientTalkSamples(client, sound.data(), int32_t(sound.size())));
  EXPECT_EQ(sent, size_t(KVNET_TALK_QUEUE_SAMPLES));
  for (int i = 0; i < 500 && sent < sound.size(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int32_t n = KVNET_ClientTalkSamples(client, sound.data() + sent, int32_t(sound.size() - sent));
    ASSERT_GE(n, 0);
    sent += size_t(n);
  }
  ASSERT_EQ(sent, sound.size());
  const auto packets = [&] {
    int n = 0;
    for (const auto& e : camsim->ReadLog()) n += e["ev"] == "talk_packet";
    return n;
  };
  for (int i = 0; i < 150 && packets() < 75; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // nothing more comes
  KVNET_ClientStopTalk(client);
  EXPECT_EQ(KVNET_ClientTalkSamples(client, &one, 1), -1);  // stopped: refused
  KVNET_ClientStop(client);
  KVNET_Cleanup();
  int bad = 0;
  for (const auto& e : camsim->ReadLog()) bad += e["ev"] == "talk_bad_packet";
  EXPECT_EQ(packets(), 75);
  EXPECT_EQ(bad, 0);
  camsim.reset();  // the simulator finishes its WAV file as it stops
  std::ifstream in(wav, std::ios::binary);
  std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  ASSERT_GT(bytes.size(), 44u);
  std::vector<int16_t> samples((bytes.size() - 44) / 2);
  memcpy(samples.data(), bytes.data() + 44, samples.size() * 2);
  const int rate = int(bytes[24] | bytes[25] << 8 | bytes[26] << 16);
  ASSERT_EQ(samples.size(), size_t(rate) * 3 / 2);  // 1.5 s, nothing lost or doubled
  // Each tone where it was sent (its middle 0.3 s, clear of the resampler's few milliseconds).
  const double want[] = {500, 1200, 800};
  for (int t = 0; t < 3; ++t) {
    const auto from = samples.begin() + rate * t / 2 + rate / 10;
    const std::vector<int16_t> part(from, from + rate * 3 / 10);
    EXPECT_NEAR(DominantFrequency(part, rate), want[t], 20) << t;
  }
}

}  // namespace
