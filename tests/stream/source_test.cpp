#include "sdk/stream/source.h"
#include "tests/support/fake_source.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/sync/event.h"

namespace {

// A source whose thread blocks on an event, the way the receiver blocks in a receive: the stop
// protocol raises the flag, unblocks it, and waits for the thread.
class BlockingSource final : public FakeSource {
 public:
  Event unblock{true, false};
  int32_t runs = 0;
  int32_t Run() override {
    ++runs;
    while (stop_requested == 0) unblock.Wait(kInfinite);
    return 42;
  }
  int32_t Stop() override {
    stop_requested = 1;
    unblock.Set();
    return StopCommon();
  }
};

TEST(Source, StopRaisesTheFlagUnblocksTheThreadAndWaitsForIt) {
  ClientRecord client;
  BlockingSource s;
  CRecorder* recorder = AttachRecorder(client, &s);
  ASSERT_EQ(s.Start(), 0);
  EXPECT_TRUE(s.IsRunning());
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(s.Stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_FALSE(s.IsRunning());
  EXPECT_EQ(s.runs, 1);
  EXPECT_EQ(s.GetReturnValue(), reinterpret_cast<void*>(intptr_t(42)));
  EXPECT_EQ(recorder->IsRecording(), 0);
  EXPECT_EQ(recorder->IsAlarmRecording(), 0);
}

TEST(Source, ASourceThatNeverStartedStopsAndIsDestroyedCleanly) {
  BlockingSource s;
  EXPECT_EQ(s.Stop(), 0);
  EXPECT_EQ(s.runs, 0);
}

}  // namespace
