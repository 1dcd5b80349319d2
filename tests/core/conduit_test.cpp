/*
 * Exercises CBufferConduit, a bounded ring that passes data from a writer to a reader in one of
 * two modes. In framed mode a read hands out one finished frame with its header; in byte mode it
 * hands out the number of bytes asked for or nothing. A write that does not fit returns false and
 * a read that cannot be met returns 0, so callers retry or wait. Most tests stay on one thread
 * with a 1000-byte ring, where positions can be worked out by hand; others add threads to check
 * waking and ordering.
 */
#include "sdk/core/conduit.h"
#include "platform/sync/event.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <thread>
#include <vector>

namespace {

// Byte i is seed + 7 * i modulo 256, so seed 1 gives 1, 8, 15. As 7 is odd, the values repeat only
// after 256 bytes, which makes data read from a slightly wrong offset show up as a mismatch.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 7);
  return v;
}

// Gives each test a fresh framed conduit. The count in left starts at -1, which is no valid count,
// so a later check for 0 also proves that the read filled it in.
struct FramedConduit : ::testing::Test {
  void SetUp() override { ASSERT_TRUE(c.Create(kCapacity, kNoFlowControl, 8192, kFramedConduit)); }
  static constexpr int32_t kCapacity = 1000;
  CBufferConduit c;
  MediaFrameHeader h{};
  int32_t left = -1;
};

TEST_F(FramedConduit, ExactFillIsAcceptedAndOneMoreByteRefusedUntilARead) {
  auto a = Pattern(kCapacity, 1);
  EXPECT_TRUE(c.Write(a.data(), kCapacity, kFrameEnds, 0, kFirstStream));
  uint8_t one = 9;
  // Only payload counts against the capacity: the 1000 bytes fill the ring completely, with no
  // share lost to the frame's header, and the refused byte leaves the count at 1000.
  EXPECT_FALSE(c.Write(&one, 1, kFrameEnds, 0, kFirstStream));
  EXPECT_EQ(c.GetByteCount(), kCapacity);
  std::vector<uint8_t> out(kCapacity);
  ASSERT_EQ(c.ReadFrame(out.data(), kCapacity, &left, &h, 60), kCapacity);
  EXPECT_EQ(out, a);
  EXPECT_TRUE(c.Write(&one, 1, kFrameEnds, 0, kFirstStream));
}

TEST_F(FramedConduit, FrameThatWrapsPastTheEndIsReadBackWhole) {
  std::vector<uint8_t> out(kCapacity);
  // Writing and reading 700 bytes leaves the ring empty but its positions at 700. Without this
  // step the 600-byte frame would start at 0 and not wrap.
  auto first = Pattern(700, 3);
  ASSERT_TRUE(c.Write(first.data(), 700, kFrameEnds, 0, kFirstStream));
  ASSERT_EQ(c.ReadFrame(out.data(), kCapacity, &left, &h, 60), 700);
  // 300 bytes fit before the end of the ring; the rest wraps to its start.
  auto wrapped = Pattern(600, 11);
  ASSERT_TRUE(c.Write(wrapped.data(), 600, kFrameEnds, 5, kSecondStream));
  ASSERT_EQ(c.ReadFrame(out.data(), kCapacity, &left, &h, 60), 600);
  EXPECT_TRUE(std::equal(wrapped.begin(), wrapped.end(), out.begin()));
  EXPECT_EQ(h.time_ms, 5);
  EXPECT_EQ(h.stream_index, 1);
  EXPECT_EQ(c.GetByteCount(), 0);
}

TEST_F(FramedConduit, FrameEndingExactlyAtTheRingEndThenWraps) {
  std::vector<uint8_t> out(kCapacity);
  // The first two frames add up to 400 + 600 = 1000, so the write position lands exactly on the
  // ring's end. The third must then start at offset 0, and fits only because both earlier frames
  // have been read.
  auto a = Pattern(400, 1), b = Pattern(600, 2), d = Pattern(500, 3);
  ASSERT_TRUE(c.Write(a.data(), 400, kFrameEnds, 0, kFirstStream));
  ASSERT_TRUE(c.Write(b.data(), 600, kFrameEnds, 0, kFirstStream));  // ends exactly at the end of the ring
  ASSERT_EQ(c.ReadFrame(out.data(), kCapacity, &left, &h, 60), 400);
  ASSERT_EQ(c.ReadFrame(out.data(), kCapacity, &left, &h, 60), 600);
  EXPECT_TRUE(std::equal(b.begin(), b.end(), out.begin()));
  ASSERT_TRUE(c.Write(d.data(), 500, kFrameEnds, 0, kFirstStream));
  ASSERT_EQ(c.ReadFrame(out.data(), kCapacity, &left, &h, 60), 500);
  EXPECT_TRUE(std::equal(d.begin(), d.end(), out.begin()));
}

TEST_F(FramedConduit, ThreeWritesMakeOneFrame) {
  auto a = Pattern(10, 1), b = Pattern(20, 2), d = Pattern(30, 3);
  ASSERT_TRUE(c.Write(a.data(), 10, kFrameGoesOn, 0, kFirstStream));
  ASSERT_TRUE(c.Write(b.data(), 20, kFrameGoesOn, 0, kFirstStream));
  EXPECT_EQ(c.GetFrameCount(), 0);
  // The closing write supplies the time of the whole frame: 77 is expected below, not the 0 given
  // with the first two parts.
  ASSERT_TRUE(c.Write(d.data(), 30, kFrameEnds, 77, kFirstStream));
  EXPECT_EQ(c.GetFrameCount(), 1);
  std::vector<uint8_t> out(100);
  ASSERT_EQ(c.ReadFrame(out.data(), 100, &left, &h, 60), 60);
  std::vector<uint8_t> expect = a;
  expect.insert(expect.end(), b.begin(), b.end());
  expect.insert(expect.end(), d.begin(), d.end());
  EXPECT_TRUE(std::equal(expect.begin(), expect.end(), out.begin()));
  EXPECT_EQ(h.length, 60);
  EXPECT_EQ(h.time_ms, 77);
  EXPECT_EQ(left, 0);
}

TEST_F(FramedConduit, EndFrameClosesOnlyAnOpenFrame) {
  // With no frame open this must not queue an empty one.
  c.EndFrame(1, kFirstStream);
  EXPECT_EQ(c.GetFrameCount(), 0);
  auto a = Pattern(10, 1);
  ASSERT_TRUE(c.Write(a.data(), 10, kFrameGoesOn, 0, kFirstStream));
  c.EndFrame(42, kFirstStream);
  EXPECT_EQ(c.GetFrameCount(), 1);
  // The frame is already closed, so this call must neither add another nor restamp it; the time
  // read back stays 42.
  c.EndFrame(43, kFirstStream);
  EXPECT_EQ(c.GetFrameCount(), 1);
  std::vector<uint8_t> out(10);
  EXPECT_EQ(c.ReadFrame(out.data(), 10, &left, &h, 60), 10);
  EXPECT_EQ(h.time_ms, 42);
}

TEST_F(FramedConduit, AFrameClosedByEndFrameIsReadEvenAfterAnEmptyRead) {
  auto a = Pattern(10, 1);
  ASSERT_TRUE(c.Write(a.data(), 10, kFrameGoesOn, 0, kFirstStream));
  std::vector<uint8_t> out(10);
  EXPECT_EQ(c.ReadFrame(out.data(), 10, &left, &h, 60), 0);  // only an open frame: nothing yet
  // Closing a frame adds no bytes, yet it makes data readable. It has to undo whatever the empty
  // read above noted about there being nothing to fetch, or the finished frame would stay unseen.
  c.EndFrame(5, kFirstStream);
  EXPECT_EQ(c.ReadFrame(out.data(), 10, &left, &h, 60), 10);
  EXPECT_EQ(h.time_ms, 5);
}

TEST_F(FramedConduit, TooSmallDestinationLeavesTheFrameQueuedAndTellsItsSize) {
  auto a = Pattern(50, 1);
  ASSERT_TRUE(c.Write(a.data(), 50, kFrameEnds, 0, kFirstStream));
  std::vector<uint8_t> out(50);
  // One byte short. The result 0 is the same as for an empty conduit, but the header's length of
  // 50 tells the caller how large a buffer to retry with.
  EXPECT_EQ(c.ReadFrame(out.data(), 49, &left, &h, 60), 0);
  EXPECT_EQ(h.length, 50);
  EXPECT_EQ(c.GetFrameCount(), 1);
  EXPECT_EQ(c.ReadFrame(out.data(), 50, &left, &h, 60), 50);
  EXPECT_EQ(out, a);
}

TEST_F(FramedConduit, EmptyReadReturnsAtOnceAndQueuedFramesCountDown) {
  std::vector<uint8_t> out(10);
  const auto t0 = std::chrono::steady_clock::now();
  // The 1000 ms time-out must not be waited out in framed mode; a reader that wants to sleep uses
  // WaitForData.
  EXPECT_EQ(c.ReadFrame(out.data(), 10, &left, &h, 1000), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  for (uint8_t i = 0; i < 3; ++i) ASSERT_TRUE(c.Write(&i, 1, kFrameEnds, i, kFirstStream));
  // The count handed back excludes the frame just read, so three queued frames give 2, 1, 0 while
  // their payload bytes run 0, 1, 2.
  for (int expect_left = 2; expect_left >= 0; --expect_left) {
    ASSERT_EQ(c.ReadFrame(out.data(), 10, &left, &h, 60), 1);
    EXPECT_EQ(left, expect_left);
    EXPECT_EQ(out[0], 2 - expect_left);
  }
}

TEST_F(FramedConduit, OversizedWriteIsRefusedAndChangesNothing) {
  auto a = Pattern(600, 1), b = Pattern(500, 2);
  ASSERT_TRUE(c.Write(a.data(), 600, kFrameEnds, 0, kFirstStream));
  // 600 + 500 exceeds 1000. The 400 bytes that would fit must not be stored, since a write is
  // taken whole or not at all.
  EXPECT_FALSE(c.Write(b.data(), 500, kFrameEnds, 0, kFirstStream));
  // One byte more than the whole ring, so this could not succeed even after a read.
  auto huge = Pattern(kCapacity + 1, 3);
  EXPECT_FALSE(c.Write(huge.data(), kCapacity + 1, kFrameEnds, 0, kFirstStream));
  EXPECT_EQ(c.GetByteCount(), 600);
  EXPECT_EQ(c.GetFrameCount(), 1);
  std::vector<uint8_t> out(kCapacity);
  EXPECT_EQ(c.ReadFrame(out.data(), kCapacity, &left, &h, 60), 600);
}

TEST_F(FramedConduit, AbortRefusesEverythingUntilReset) {
  auto a = Pattern(10, 1);
  ASSERT_TRUE(c.Write(a.data(), 10, kFrameEnds, 0, kFirstStream));
  // From here on even the frame queued before the abort is withheld.
  c.Abort();
  std::vector<uint8_t> out(10);
  EXPECT_FALSE(c.Write(a.data(), 10, kFrameEnds, 0, kFirstStream));
  EXPECT_EQ(c.ReadFrame(out.data(), 10, &left, &h, 60), 0);
  // Lifts the abort and drops the old frame as well, so the next read finds nothing until
  // something new is written.
  c.Reset();
  EXPECT_EQ(c.GetByteCount(), 0);
  EXPECT_EQ(c.GetFrameCount(), 0);
  EXPECT_EQ(c.ReadFrame(out.data(), 10, &left, &h, 60), 0);
  ASSERT_TRUE(c.Write(a.data(), 10, kFrameEnds, 0, kFirstStream));
  EXPECT_EQ(c.ReadFrame(out.data(), 10, &left, &h, 60), 10);
}

// The reader's wait: a write wakes it at once, an empty read lowers the signal again, its own stop
// event wakes it too, and without either it waits out the time-out.
TEST_F(FramedConduit, AReaderWaitingForDataWakesOnAWriteOrItsStopAndOtherwiseWaitsOut) {
  using Ms = std::chrono::milliseconds;
  Event stop(true, false);
  std::vector<uint8_t> out(kCapacity);
  EXPECT_EQ(c.ReadFrame(out.data(), kCapacity, &left, &h, 0), 0);  // empty: the signal goes down
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(c.WaitForData(80, &stop));
  // Slightly under the 80 ms asked for, to leave room for timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, Ms(75));
  std::thread writer([&] {
    std::this_thread::sleep_for(Ms(30));
    auto a = Pattern(10, 1);
    c.Write(a.data(), 10, kFrameEnds, 0, kFirstStream);
  });
  t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.WaitForData(5000, &stop));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, Ms(2000));
  writer.join();
  EXPECT_EQ(c.ReadFrame(out.data(), kCapacity, &left, &h, 0), 10);
  // This empty read lowers the signal that the write raised. Without it the next wait would return
  // at once because of the old write and prove nothing about the stop event.
  EXPECT_EQ(c.ReadFrame(out.data(), kCapacity, &left, &h, 0), 0);
  std::thread stopper([&] {
    std::this_thread::sleep_for(Ms(30));
    stop.Set();
  });
  t0 = std::chrono::steady_clock::now();
  // The result is true for a stop just as for data, so a caller has to check its stop event or try
  // a read to learn which one woke it.
  EXPECT_TRUE(c.WaitForData(5000, &stop));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, Ms(2000));
  stopper.join();
  // The wake is remembered: it comes before the wait begins, nothing is queued, and a wait with
  // time-out 0 still sees it.
  c.WakeReader();
  EXPECT_TRUE(c.WaitForData(0));
}

TEST_F(FramedConduit, DiscardDropsWhatIsQueuedAndEveryFrameBegunMeanwhile) {
  std::vector<uint8_t> out(kCapacity);
  auto a = Pattern(300, 1), b = Pattern(200, 2), d = Pattern(100, 3);
  ASSERT_TRUE(c.Write(a.data(), 300, kFrameEnds, 0, kFirstStream));
  ASSERT_TRUE(c.Write(b.data(), 100, kFrameGoesOn, 0, kFirstStream));  // an open frame
  c.SetDiscard(true);
  EXPECT_EQ(c.GetFrameCount(), 0);
  EXPECT_EQ(c.GetByteCount(), 0);
  // The display with its view off only waits (it never reads): a signal left up by the writes before
  // the discard would wake it at once, over and over.
  EXPECT_FALSE(c.WaitForData(0)) << "nothing is queued, so nothing signals";
  // Discarded writes report success although 10 * 300 = 3000 bytes would overflow the ring, so the
  // producer does not take the discard for a full conduit.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(c.Write(a.data(), 300, kFrameEnds, 0, kFirstStream));  // more than the ring holds
  EXPECT_TRUE(c.Write(b.data(), 100, kFrameGoesOn, 0, kFirstStream));  // begun while discarding
  EXPECT_EQ(c.GetByteCount(), 0);
  EXPECT_EQ(c.ReadFrame(out.data(), kCapacity, &left, &h, 0), 0);
  EXPECT_FALSE(c.WaitForData(0));  // discarded writes wake nobody
  c.SetDiscard(false);
  // Storing this half would deliver a frame without its first 100 bytes. The write still returns
  // true, and because it ends the frame, the next one is accepted normally.
  EXPECT_TRUE(c.Write(b.data() + 100, 100, kFrameEnds, 0, kFirstStream));  // its end: dropped with its beginning
  EXPECT_EQ(c.GetFrameCount(), 0);
  ASSERT_TRUE(c.Write(d.data(), 100, kFrameEnds, 0, kFirstStream));
  ASSERT_EQ(c.ReadFrame(out.data(), kCapacity, &left, &h, 0), 100);
  EXPECT_TRUE(std::equal(d.begin(), d.end(), out.begin()));
}

TEST(Conduit, CreateOnlyOnceAndNotWithZeroCapacity) {
  CBufferConduit c;
  EXPECT_TRUE(c.Create(64, kNoFlowControl, 0, kFramedConduit));
  // Refused whatever the size asked for; the first ring stays in place.
  EXPECT_FALSE(c.Create(128, kNoFlowControl, 0, kFramedConduit));
  CBufferConduit z;
  EXPECT_FALSE(z.Create(0, kNoFlowControl, 0, kFramedConduit));
}

TEST(Conduit, ByteModeIgnoresFramingAndReadFrameReturnsZero) {
  CBufferConduit c;
  ASSERT_TRUE(c.Create(2048, kNoFlowControl, 8192, kByteConduit));
  auto a = Pattern(600, 1);
  // The end mark, time and stream passed here have no effect in byte mode: no frame is counted,
  // and ReadFrame returns 0 although 600 bytes are stored.
  ASSERT_TRUE(c.Write(a.data(), 600, kFrameEnds, 5, kSecondStream));
  EXPECT_EQ(c.GetFrameCount(), 0);
  std::vector<uint8_t> out(800);
  MediaFrameHeader h{};
  int32_t left = 0;
  EXPECT_EQ(c.ReadFrame(out.data(), 800, &left, &h, 60), 0);
  // 600 stored: a read of 800 is refused; after 200 more it succeeds, in order.
  EXPECT_EQ(c.ReadBytes(out.data(), 800, &left, 60), 0);
  auto b = Pattern(200, 9);
  ASSERT_TRUE(c.Write(b.data(), 200, kFrameGoesOn, 0, kFirstStream));
  ASSERT_EQ(c.ReadBytes(out.data(), 800, &left, 60), 800);
  EXPECT_TRUE(std::equal(a.begin(), a.end(), out.begin()));
  EXPECT_TRUE(std::equal(b.begin(), b.end(), out.begin() + 600));
  EXPECT_EQ(left, 0);
}

TEST(Conduit, ShortReadWaitsForTheNextWrite) {
  CBufferConduit c;
  ASSERT_TRUE(c.Create(2048, kNoFlowControl, 8192, kByteConduit));
  uint8_t buf[800];
  int32_t left = 0;
  ASSERT_TRUE(c.Write(buf, 100, kFrameGoesOn, 0, kFirstStream));
  // The 100 stored bytes cannot meet a request for 800. If the signal stayed up on their account,
  // a reader repeating its request would spin instead of sleeping.
  EXPECT_EQ(c.ReadBytes(buf, 800, &left, 60), 0);  // lowers the data signal
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(c.ReadBytes(buf, 800, &left, 60), 0);  // so this one waits out its time-out
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
}

TEST(Conduit, AbortWakesABlockedByteReaderAtOnce) {
  CBufferConduit c;
  ASSERT_TRUE(c.Create(2048, kNoFlowControl, 8192, kByteConduit));
  int32_t result = -1;
  std::chrono::steady_clock::duration waited{};
  std::thread reader([&] {
    uint8_t buf[800];
    int32_t left;
    const auto t0 = std::chrono::steady_clock::now();
    result = c.ReadBytes(buf, 800, &left, 10000);
    waited = std::chrono::steady_clock::now() - t0;
  });
  // Gives the reader time to block inside ReadBytes, so that the abort has a waiting thread to
  // wake well before the 10 s time-out.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  c.Abort();
  // The reader's result and waiting time are looked at only after the join, so they need no lock.
  reader.join();
  EXPECT_EQ(result, 0);
  EXPECT_LT(waited, std::chrono::seconds(2));
}

TEST(Conduit, ProducerAndConsumerThreadsKeepEveryFrameInOrder) {
  CBufferConduit c;
  // The ring is far smaller than the roughly 3 MB sent through it, so it goes round several
  // hundred times and frames wrap at many different offsets.
  ASSERT_TRUE(c.Create(4096, kNoFlowControl, 8192, kFramedConduit));
  constexpr int kFrames = 20000;
  std::thread producer([&] {
    std::vector<uint8_t> f(300);
    for (int i = 0; i < kFrames;) {
      // 37 and 300 share no factor, so any 300 frames in a row cover each length from 1 to 300
      // once: frame 0 has 1 byte, frame 1 has 38, frame 9 has 34.
      const int32_t len = 1 + (i * 37) % 300;
      for (int32_t k = 0; k < len; ++k) f[k] = uint8_t(i + k);
      // The frame number travels as the time. It advances only when the write is accepted, so a
      // full ring makes the producer offer the same frame again rather than skip it.
      if (c.Write(f.data(), len, kFrameEnds, i, kFirstStream))
        ++i;
      else
        std::this_thread::yield();
    }
  });
  std::vector<uint8_t> out(300);
  MediaFrameHeader h{};
  int32_t left;
  // Mismatches are counted and checked once at the end, which keeps a broken run from printing a
  // failure for each byte.
  int bad = 0;
  for (int i = 0; i < kFrames;) {
    const int32_t n = c.ReadFrame(out.data(), 300, &left, &h, 60);
    // Nothing finished is queued yet; i stays put, because the same frame is still the next one
    // expected.
    if (n == 0) {
      std::this_thread::yield();
      continue;
    }
    // Recomputed from the reader's own count, so a lost, repeated or swapped frame shows up in the
    // length, the time or the bytes.
    const int32_t len = 1 + (i * 37) % 300;
    if (n != len || h.time_ms != i) ++bad;
    for (int32_t k = 0; k < n; ++k)
      if (out[k] != uint8_t(i + k)) ++bad;
    ++i;
  }
  producer.join();
  EXPECT_EQ(bad, 0);
}

}  // namespace
