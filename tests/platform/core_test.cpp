/*
 * Checks the threading and timing primitives: events, threads, the recursive mutex, the tick
 * counter and per-thread message queues. Where order between threads matters, the tests hand over
 * through events or atomics, and short sleeps only make it likely that the other side is already
 * waiting. Lower time bounds leave a few milliseconds for timer rounding, and upper bounds are
 * generous so that a busy machine still passes. The tick test moves an offset behind the clock and
 * must put it back to 0.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/message/thread_message.h"
#include "platform/sync/event.h"
#include "platform/thread/jthread.h"
#include "platform/tick/tick.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The first constructor argument selects manual reset, the second the initial state. A successful
// wait leaves a manual-reset event signalled, so the second Wait(0) passes too.
TEST(Event, ManualResetLetsEveryWaiterThroughUntilReset) {
  Event e(true, false);
  EXPECT_FALSE(e.Wait(0));
  e.Set();
  EXPECT_TRUE(e.Wait(0));
  EXPECT_TRUE(e.Wait(0));
  e.Reset();
  EXPECT_FALSE(e.Wait(10));
}

TEST(Event, AutoResetIsABinarySemaphore) {
  Event e(false, true);
  EXPECT_TRUE(e.Wait(0));
  EXPECT_FALSE(e.Wait(0));
  e.Set();
  e.Set();  // two sets before a wait still let only one through
  EXPECT_TRUE(e.Wait(0));
  EXPECT_FALSE(e.Wait(0));
}

TEST(Event, TimedWaitLastsItsTimeOutAndASetFromAnotherThreadEndsIt) {
  Event e(false, false);
  auto t0 = Clock::now();
  EXPECT_FALSE(e.Wait(50));
  EXPECT_GE(Clock::now() - t0, milliseconds(45));
  std::thread setter([&] {
    std::this_thread::sleep_for(milliseconds(30));
    e.Set();
  });
  t0 = Clock::now();
  // If the setter runs before this wait begins, the event stays signalled and the wait still
  // returns, so the result does not hang on the 30 ms sleep.
  EXPECT_TRUE(e.Wait(kInfinite));
  EXPECT_LT(Clock::now() - t0, milliseconds(5000));
  setter.join();
}

TEST(Event, WaitForAnyReturnsTheSignalledOneAndConsumesAutoReset) {
  Event a(false, false), b(true, false), c(false, false);
  Event* all[] = {&a, &b, &c};
  // The result is the index of the signalled event in the array, or -1 on timeout; setting c
  // therefore gives 2 and setting b gives 1.
  EXPECT_EQ(WaitForAny(all, 3, 20), -1);
  c.Set();
  EXPECT_EQ(WaitForAny(all, 3, 0), 2);
  EXPECT_EQ(WaitForAny(all, 3, 0), -1);  // consumed
  std::thread setter([&] {
    std::this_thread::sleep_for(milliseconds(30));
    b.Set();
  });
  EXPECT_EQ(WaitForAny(all, 3, kInfinite), 1);
  setter.join();
  EXPECT_EQ(WaitForAny(all, 3, 0), 1);  // manual reset stays signalled
}

// A body that runs until another thread sets `stop`, which is atomic for that reason. It returns 7
// so that the test can recognise the value in GetReturnValue.
class Worker : public JThread {
 public:
  std::atomic<bool> stop{false};
  Event* started_gate = nullptr;
  int iterations = 0;

 protected:
  void* Thread() override {
    ThreadStarted();
    while (!stop.load()) {
      ++iterations;
      std::this_thread::sleep_for(milliseconds(1));
    }
    return reinterpret_cast<void*>(intptr_t(7));
  }
};

TEST(JThread, StartRunsTheBodyAndTheStopProtocolJoinsIt) {
  Worker w;
  EXPECT_FALSE(w.IsRunning());
  ASSERT_EQ(w.Start(), 0);
  EXPECT_TRUE(w.IsRunning());
  EXPECT_NE(w.GetThreadId(), 0u);
  EXPECT_NE(w.GetThreadId(), GetCurrentThreadId());
  EXPECT_LT(w.Start(), 0);  // already running
  // Wait only joins; the flag is what ends the body, so it must be set first. It is cleared before
  // the second Start, or the new body would leave its loop at once.
  w.stop = true;
  w.Wait();
  EXPECT_FALSE(w.IsRunning());
  EXPECT_EQ(w.GetReturnValue(), reinterpret_cast<void*>(intptr_t(7)));
  // It can run again after it ended.
  w.stop = false;
  ASSERT_EQ(w.Start(), 0);
  w.stop = true;
  w.Wait();
}

TEST(JMutex, DoesNothingUntilInitialisedThenIsRecursive) {
  JMutex m;
  EXPECT_EQ(m.Lock(), -1);
  EXPECT_EQ(m.Unlock(), -1);
  EXPECT_EQ(m.Init(), 0);
  EXPECT_EQ(m.Lock(), 0);
  EXPECT_EQ(m.Lock(), 0);  // the same thread takes it again
  std::atomic<bool> taken{false};
  std::thread other([&] {
    m.Lock();
    taken = true;
    m.Unlock();
  });
  // Gives the other thread time to block in Lock. This thread holds the mutex twice, so the first
  // Unlock below still keeps the other one out and only the second lets it in.
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_FALSE(taken.load());
  m.Unlock();
  EXPECT_FALSE(taken.load());
  m.Unlock();
  other.join();
  EXPECT_TRUE(taken.load());
}

TEST(Tick, DifferencesStayRightAcrossTheWrap) {
  SetTickOffsetForTesting(0);
  const uint32_t real = GetTickCount();
  // Makes the counter read about real + (0xFFFFFFFF - real - 20) = 0xFFFFFFEB. After 60 ms it has
  // wrapped to 39, and the unsigned difference 39 - 0xFFFFFFEB is 60 again, modulo 2^32.
  SetTickOffsetForTesting(0xFFFFFFFFu - real - 20);  // 20 ms before the wrap
  const uint32_t before = GetTickCount();
  std::this_thread::sleep_for(milliseconds(60));
  // Read through the other function on purpose: both must follow the same offset.
  const uint32_t after = timeGetTime();
  SetTickOffsetForTesting(0);
  EXPECT_GT(before, 0xFFFF0000u);
  EXPECT_LT(after, 0x10000u);  // wrapped
  const uint32_t elapsed = after - before;
  EXPECT_GE(elapsed, 55u);
  EXPECT_LT(elapsed, 5000u);
}

TEST(ThreadMessage, PostingFailsUntilTheTargetAsksForAMessage) {
  std::atomic<uint32_t> id{0};
  Event ready(true, false), go(true, false);
  MSG got{};
  std::thread t([&] {
    id = GetCurrentThreadId();
    ready.Set();
    go.Wait(kInfinite);
    MSG m;
    PeekMessage(&m, 0);  // creates the queue
    ready.Set();
    while (GetMessage(&m)) got = m;
  });
  ready.Wait(kInfinite);
  EXPECT_FALSE(PostThreadMessage(id, WM_USER + 1, 1, 2));
  // Must come before go.Set(): the thread signals `ready` a second time once it has its queue, and
  // without the reset the next wait would return on the first signal.
  ready.Reset();
  go.Set();
  ready.Wait(kInfinite);
  EXPECT_TRUE(PostThreadMessage(id, WM_USER + 5, 10, -20));
  // WM_QUIT makes GetMessage return false, so the loop ends without storing it and `got` keeps the
  // message before it.
  EXPECT_TRUE(PostThreadMessage(id, WM_QUIT, 0, 0));
  // `got` is a plain struct written by the thread, so it may be read only after the join.
  t.join();
  EXPECT_EQ(got.message, WM_USER + 5);
  EXPECT_EQ(got.wParam, 10u);
  EXPECT_EQ(got.lParam, -20);
  // The queue ends with its thread.
  EXPECT_FALSE(PostThreadMessage(id, WM_USER, 0, 0));
}

TEST(ThreadMessage, AWaitForAQueueWakesOnTheTargetsFirstAskUnlessCancelled) {
  std::atomic<uint32_t> id{0};
  Event ready(true, false), go(true, false);
  std::thread t([&] {
    id = GetCurrentThreadId();
    ready.Set();
    go.Wait(kInfinite);
    MSG m;
    PeekMessage(&m, 0);  // creates the queue: the waiting request runs here
    while (GetMessage(&m)) {
    }
  });
  ready.Wait(kInfinite);
  std::atomic<uint32_t> woken_on{0};
  std::atomic<int> cancelled_wakes{0};
  uint64_t kept = 0, withdrawn = 0;
  // True means the request was registered, and the last argument receives the id that
  // CancelQueueWait takes. Neither callback can run yet, since the thread is still held at `go`.
  ASSERT_TRUE(CallWhenQueueExists(id, [&] { woken_on = GetCurrentThreadId(); }, &kept));
  ASSERT_TRUE(CallWhenQueueExists(id, [&] { ++cancelled_wakes; }, &withdrawn));
  EXPECT_NE(kept, withdrawn);
  CancelQueueWait(withdrawn);
  EXPECT_EQ(woken_on, 0u);
  go.Set();
  while (!PostThreadMessage(id, WM_USER, 0, 0)) std::this_thread::sleep_for(milliseconds(1));
  EXPECT_EQ(woken_on, id.load()) << "the wake runs on the thread that made its queue, before a post can reach it";
  EXPECT_EQ(cancelled_wakes, 0);
  // Once the queue exists there is nothing to wait for.
  uint64_t late = 0;
  // False means that nothing was registered. The callback shares the counter of the cancelled one,
  // so the final check for 0 covers both.
  EXPECT_FALSE(CallWhenQueueExists(id, [&] { ++cancelled_wakes; }, &late));
  CancelQueueWait(kept);  // already run: nothing happens
  EXPECT_TRUE(PostThreadMessage(id, WM_QUIT, 0, 0));
  t.join();
  EXPECT_EQ(cancelled_wakes, 0);
}

}  // namespace
