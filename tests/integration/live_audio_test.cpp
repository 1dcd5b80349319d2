// Sound of a live camera through the real library: camsim's tone in each coding, decoded and played
// into an ALSA file PCM of the test's own; StopAudio drops what is queued.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "integration/live_client_fixture.h"
#include "platform/wave_test_support.h"
#include "sdk/core/client_record.h"

namespace {

using namespace tovex::testing;
using namespace wave_test;

TEST(LiveAudio, TheCamerasToneIsPlayedAt16kHzInEveryCoding) {
  const char* codings[] = {"pcmu", "pcma", "g726-32", "g726-16"};
  ASSERT_EQ(KVNET_Startup(0, 0, EventLog::Callback, 0), 1);
  for (const char* coding : codings) {
    SCOPED_TRACE(coding);
    EventLog::Get().Clear();
    TempDir dir;
    AlsaConfig alsa(dir);
    AlsaConfig::SetPaced(true);
    std::string error;
    auto camsim = CamsimProcess::Start({"--video", "jpeg", "--size", "160x120", "--audio", coding, "--tone", "440"},
                                       &error);
    ASSERT_TRUE(camsim) << error;
    KVNET_HOST_PARAM p = LiveParams(*camsim);
    KVNET_HANDLE client = KVNET_ClientStart(&p);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_LINK, KVNET_LINK_CONNECTED));
    ASSERT_EQ(KVNET_ClientPlayAudio(client), 1);
    ASSERT_TRUE(WaitUntil([&] { return ReadSamples(alsa.out_path()).size() >= 16000; }, 10000));
    ASSERT_EQ(KVNET_ClientStopAudio(client), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the player's queue runs out
    const size_t after_stop = ReadSamples(alsa.out_path()).size();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    // Stopped at once: nothing more is played after the buffers already handed to the device.
    EXPECT_EQ(ReadSamples(alsa.out_path()).size(), after_stop);
    KVNET_ClientStop(client);
    std::vector<int16_t> samples = ReadSamples(alsa.out_path());
    ASSERT_GE(samples.size(), 16000u);
    samples.erase(samples.begin(), samples.begin() + 1600);  // leave the first 100 ms out
    EXPECT_NEAR(DominantFrequency(samples, 16000), 440, 15);
    AlsaConfig::SetPaced(false);
  }
  KVNET_Cleanup();
}

TEST(LiveAudio, WithoutASoundDeviceTheClientPlaysOnSilently) {
  ASSERT_EQ(KVNET_Startup(0, 0, EventLog::Callback, 0), 1);
  EventLog::Get().Clear();
  TempDir dir;
  AlsaConfig alsa(dir, /*device=*/false);
  std::string error;
  auto camsim = CamsimProcess::Start({"--video", "jpeg", "--size", "160x120", "--audio", "pcmu"}, &error);
  ASSERT_TRUE(camsim) << error;
  KVNET_HOST_PARAM p = LiveParams(*camsim);
  KVNET_HANDLE client = KVNET_ClientStart(&p);
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_LINK, KVNET_LINK_CONNECTED));
  EXPECT_EQ(KVNET_ClientPlayAudio(client), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(KVNET_GetClientState(client), uint32_t(KVNET_LINK_CONNECTED));
  EXPECT_EQ(ClientFromHandle(client)->audio_end_flag.load(), 1);
  KVNET_ClientStop(client);
  KVNET_Cleanup();
}

}  // namespace
