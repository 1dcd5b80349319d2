// The host's talk-back sound queue: bounded, in order, whole 20 ms blocks only.
#include "sdk/core/talk_samples.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

using std::chrono::milliseconds;

std::vector<int16_t> Ramp(int32_t n, int16_t from) {
  std::vector<int16_t> v(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) v[size_t(i)] = int16_t(from + i);
  return v;
}

TEST(TalkSamples, AFullQueueTakesNoMoreAndWhatItHeldComesOutInOrder) {
  TalkSamples q;
  const std::vector<int16_t> one = Ramp(10, 0);
  EXPECT_EQ(q.Push(one.data(), 10), -1);  // closed
  q.Open();
  const std::vector<int16_t> lot = Ramp(TalkSamples::kCapacity + 500, 0);
  EXPECT_EQ(q.Push(lot.data(), int32_t(lot.size())), TalkSamples::kCapacity);
  EXPECT_EQ(q.Push(lot.data(), 1), 0);
  EXPECT_EQ(q.queued(), TalkSamples::kCapacity);
  // The first blocks go at once (the catch-up allowance), each holding the next samples.
  int16_t block[TalkSamples::kBlockSamples];
  for (int b = 0; b < 3; ++b) {
    ASSERT_TRUE(q.Take(block, milliseconds(200))) << b;
    for (int i = 0; i < TalkSamples::kBlockSamples; ++i)
      ASSERT_EQ(block[i], int16_t(b * TalkSamples::kBlockSamples + i)) << b << " " << i;
  }
  // Room for exactly what went out, across the ring's end.
  const std::vector<int16_t> more = Ramp(3 * TalkSamples::kBlockSamples + 1, 100);
  EXPECT_EQ(q.Push(more.data(), int32_t(more.size())), 3 * TalkSamples::kBlockSamples);
  q.Close();
  EXPECT_EQ(q.queued(), 0);
  EXPECT_FALSE(q.Take(block, milliseconds(1)));
  EXPECT_EQ(q.Push(one.data(), 10), -1);
}

TEST(TalkSamples, APartBlockWaitsForTheRestOfItsSamples) {
  TalkSamples q;
  q.Open();
  const std::vector<int16_t> part = Ramp(TalkSamples::kBlockSamples - 1, 0);
  ASSERT_EQ(q.Push(part.data(), int32_t(part.size())), int32_t(part.size()));
  int16_t block[TalkSamples::kBlockSamples];
  EXPECT_FALSE(q.Take(block, milliseconds(5)));
  const int16_t last = int16_t(TalkSamples::kBlockSamples - 1);
  ASSERT_EQ(q.Push(&last, 1), 1);
  ASSERT_TRUE(q.Take(block, milliseconds(100)));
  EXPECT_EQ(block[TalkSamples::kBlockSamples - 1], last);
  EXPECT_EQ(q.queued(), 0);
}

// A host that goes on pushing after talk-back ended is told once per ending, not per block.
TEST(TalkSamples, OnlyTheFirstRefusedPushAfterAnEndIsTold) {
  TalkSamples q;
  const int16_t one = 1;
  EXPECT_EQ(q.Push(&one, 1), -1);
  EXPECT_TRUE(q.FirstRefusal());
  EXPECT_FALSE(q.FirstRefusal());
  q.Open();
  EXPECT_EQ(q.Push(&one, 1), 1);
  EXPECT_FALSE(q.FirstRefusal());
  q.Close();
  EXPECT_EQ(q.Push(&one, 1), -1);
  EXPECT_TRUE(q.FirstRefusal());
  EXPECT_FALSE(q.FirstRefusal());
}

}  // namespace
