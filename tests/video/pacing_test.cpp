// The pacing timer on a fake millisecond clock: when each picture is due, runs that restart, and the
// clock's 32-bit wrap.
#include "sdk/core/pacing.h"

#include <gtest/gtest.h>

#include <vector>

#include "sdk/core/client_record.h"

namespace {

// Time moves only by what the timer sleeps, unless the test moves it.
class FakeClock : public PacingClock {
 public:
  uint32_t now = 5000;
  std::vector<uint32_t> sleeps;
  uint32_t NowMs() override { return now; }
  void SleepMs(uint32_t ms) override {
    sleeps.push_back(ms);
    now += ms;
  }
};

class PacingTest : public ::testing::Test {
 protected:
  // Paces n pictures; returns when the last one was shown, relative to the start.
  uint32_t PaceMany(int n, int32_t speed) {
    const uint32_t start = clock_.now;
    for (int i = 0; i < n; ++i) Pace(&client_, speed, clock_);
    return clock_.now - start;
  }
  int32_t Word(int i) const { return client_.pacing_timer[i]; }

  ClientRecord client_;
  FakeClock clock_;
};

TEST_F(PacingTest, InitSetsRateClockAndAFreshRun) {
  InitPacing(&client_, 24, clock_);
  EXPECT_EQ(Word(0), 24);
  EXPECT_EQ(uint32_t(Word(1)), clock_.now);
  EXPECT_EQ(Word(2), 0);
  EXPECT_EQ(Word(3), -1);
}

struct DueCase {
  int32_t rate;
  int32_t speed;
  int pictures;
  uint32_t elapsed_ms;  // from the first picture of the run to the last
};

TEST_F(PacingTest, PicturesAreDueAtTheRateScaledBySpeed) {
  const DueCase cases[] = {
      {24, 0, 24, 1000},     // frame_rate 25: the 24th picture after a restart is due 1,000 ms later
      {24, 0, 1, 41},        // trunc(1000 / 24)
      {25, 1, 50, 1000},     // twice as fast
      {25, 2, 100, 1000},    // four times: a picture every 10 ms
      {25, 4, 160, 400},     // sixteen times
      {25, -1, 25, 2000},    // half as fast
      {25, -4, 5, 3200},     // a sixteenth
      {1, 0, 3, 3000},
  };
  for (const DueCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "rate " << c.rate << ", speed " << c.speed);
    InitPacing(&client_, c.rate, clock_);
    EXPECT_EQ(PaceMany(c.pictures, c.speed), c.elapsed_ms);
  }
}

TEST_F(PacingTest, ASpeedChangeRestartsTheRun) {
  InitPacing(&client_, 25, clock_);
  PaceMany(10, 0);  // 400 ms
  clock_.sleeps.clear();
  Pace(&client_, 2, clock_);  // new run: the first picture is due 10 ms after it began
  EXPECT_EQ(Word(2), 1);
  EXPECT_EQ(Word(3), 2);
  ASSERT_EQ(clock_.sleeps.size(), 1u);
  EXPECT_EQ(clock_.sleeps[0], 10u);
  PaceMany(3, 2);
  EXPECT_EQ(clock_.sleeps, (std::vector<uint32_t>{10, 10, 10, 10}));
}

TEST_F(PacingTest, RateZeroNeverWaits) {
  InitPacing(&client_, 0, clock_);  // frame_rate 1
  EXPECT_EQ(PaceMany(10, 0), 0u);
  EXPECT_TRUE(clock_.sleeps.empty());
  EXPECT_EQ(Word(2), 0);
}

TEST_F(PacingTest, ALatePictureIsShownAtOnceAndTheRunCatchesUp) {
  InitPacing(&client_, 25, clock_);
  PaceMany(2, 0);  // due at 40 and 80
  clock_.now += 200;  // a slow decode: pictures 3 to 7 are late
  clock_.sleeps.clear();
  PaceMany(5, 0);
  EXPECT_TRUE(clock_.sleeps.empty()) << "nothing waits, nothing is skipped";
  Pace(&client_, 0, clock_);  // picture 8, due at 320, the clock stands at 280
  EXPECT_EQ(clock_.sleeps, (std::vector<uint32_t>{40}));
}

TEST_F(PacingTest, EveryTwoHundredPicturesTheRunRestarts) {
  InitPacing(&client_, 24, clock_);
  PaceMany(199, 0);
  EXPECT_EQ(Word(2), 199);
  PaceMany(1, 0);
  EXPECT_EQ(Word(2), 0);
  EXPECT_EQ(uint32_t(Word(1)), clock_.now) << "the new run begins when the 200th picture is shown";
}

TEST_F(PacingTest, TheClockMayWrapDuringARun) {
  clock_.now = 0xFFFFFFFFu - 50;
  InitPacing(&client_, 25, clock_);
  EXPECT_EQ(PaceMany(5, 0), 200u);
  EXPECT_LT(clock_.now, 1000u);
  for (uint32_t s : clock_.sleeps) EXPECT_EQ(s, 40u);
}

TEST_F(PacingTest, RestartBeginsAFreshRunNow) {
  InitPacing(&client_, 25, clock_);
  PaceMany(3, 0);
  clock_.now += 1000;
  RestartPacing(&client_, clock_);
  EXPECT_EQ(Word(2), 0);
  EXPECT_EQ(uint32_t(Word(1)), clock_.now);
  clock_.sleeps.clear();
  Pace(&client_, 0, clock_);
  EXPECT_EQ(clock_.sleeps, (std::vector<uint32_t>{40}));
}

}  // namespace
