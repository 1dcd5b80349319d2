// The picture tap without a decoder: what the host sees of its requests and callbacks, whatever
// order the decoder thread and the host's calls come in.
#include "sdk/core/picture_tap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// What Record saw in its latest call. The -1 values mark a callback that has not run, and calls
// lets a test tell one report from several.
struct Outcome {
  int32_t result = -1;
  std::vector<uint8_t> bgra;
  int32_t width = -1, height = -1;
  int calls = 0;
};

void Record(KVNET_HANDLE, int32_t result, const uint8_t* bgra, int32_t width, int32_t height, void* user) {
  auto* o = static_cast<Outcome*>(user);
  o->result = result;
  // Copies the pixels during the call so that tests can compare them later. A null picture becomes
  // an empty vector, and the size_t casts keep the product from overflowing int32_t.
  o->bgra = bgra ? std::vector<uint8_t>(bgra, bgra + size_t(width) * size_t(height) * 4) : std::vector<uint8_t>{};
  o->width = width;
  o->height = height;
  ++o->calls;
}

void Throw(KVNET_HANDLE, int32_t, const uint8_t*, int32_t, int32_t, void*) { throw std::runtime_error("host"); }

// The product is formed in int32_t before the cast, so this suits small pictures only: 3 x 2 gives
// 24 bytes.
std::vector<uint8_t> Pixels(int32_t w, int32_t h, uint8_t fill) { return std::vector<uint8_t>(size_t(w * h * 4), fill); }

// Serves the waiting request as the decoder thread does: its size, then the picture.
void Serve(PictureTap& tap, uint8_t fill) {
  int32_t w = 0, h = 0;
  uint32_t number = 0;
  // A failed ASSERT leaves only this helper, and the calling test goes on. The number read here
  // ties the picture to the request it was scaled for.
  ASSERT_TRUE(tap.RequestedSize(&w, &h, &number));
  tap.Complete(nullptr, number, KVNET_PICTURE_READY, Pixels(w, h, fill), w, h);
}

TEST(PictureTap, EachRequestEndsOnceWithItsOwnResult) {
  PictureTap tap;
  EXPECT_FALSE(tap.Wanted());
  Outcome first, second, third;
  tap.Request(nullptr, 4, 2, Record, &first);
  EXPECT_TRUE(tap.Wanted());
  tap.Request(nullptr, 8, 6, Record, &second);  // replaces the first, which hears it at once
  EXPECT_EQ(first.result, KVNET_PICTURE_REPLACED);
  EXPECT_TRUE(first.bgra.empty());
  EXPECT_EQ(first.calls, 1);

  // A picture scaled for a request that was replaced meanwhile does not serve the later one.
  int32_t w = 0, h = 0;
  uint32_t stale = 0;
  // The size must be 8 x 6, from the second request, not 4 x 2 from the one it replaced. Its
  // number goes into stale for the late completion below.
  ASSERT_TRUE(tap.RequestedSize(&w, &h, &stale));
  EXPECT_EQ(w, 8);
  EXPECT_EQ(h, 6);
  tap.Request(nullptr, 2, 2, Record, &third);
  tap.Complete(nullptr, stale, KVNET_PICTURE_READY, Pixels(8, 6, 1), 8, 6);
  EXPECT_EQ(second.result, KVNET_PICTURE_REPLACED);
  EXPECT_EQ(third.calls, 0);
  Serve(tap, 7);
  EXPECT_EQ(third.result, KVNET_PICTURE_READY);
  EXPECT_EQ(third.width, 2);
  EXPECT_EQ(third.bgra, Pixels(2, 2, 7));
  EXPECT_FALSE(tap.Wanted());
  // If numbers rise by one per request, stale + 1 is the third request's. Neither this nor the
  // Cancel with nothing waiting may report again, so both counts stay at 1.
  tap.Complete(nullptr, stale + 1, KVNET_PICTURE_READY, Pixels(2, 2, 9), 2, 2);  // served already: nothing
  tap.Cancel(nullptr);
  EXPECT_EQ(third.calls, 1);
  EXPECT_EQ(second.calls, 1);

  Outcome left;
  tap.Request(nullptr, 0, 0, Record, &left);
  tap.Cancel(nullptr);
  EXPECT_EQ(left.result, KVNET_PICTURE_CANCELLED);
  EXPECT_FALSE(tap.Wanted());
}

TEST(PictureTap, APolledRequestIsCopiedOnceIntoABufferLargeEnough) {
  PictureTap tap;
  std::vector<uint8_t> buffer(3 * 2 * 4, 0);
  int32_t w = 0, h = 0;
  EXPECT_EQ(tap.Poll(buffer.data(), int32_t(buffer.size()), &w, &h), KVNET_PICTURE_NONE);
  // Without a callback the result is kept for Poll, which answers WAITING until the picture is
  // completed.
  tap.Request(nullptr, 3, 2, nullptr, nullptr);
  EXPECT_EQ(tap.Poll(buffer.data(), int32_t(buffer.size()), &w, &h), KVNET_PICTURE_WAITING);
  Serve(tap, 5);
  // The picture needs 3 * 2 * 4 = 24 bytes, so 23 is one short. The size is still reported and the
  // picture stays, so a host can come back with a larger buffer.
  EXPECT_EQ(tap.Poll(buffer.data(), 23, &w, &h), KVNET_PICTURE_SHORT_BUFFER);
  EXPECT_EQ(w, 3);
  EXPECT_EQ(h, 2);
  // Asking with no buffer and null size pointers is allowed and does not use up the picture.
  EXPECT_EQ(tap.Poll(nullptr, 0, nullptr, nullptr), KVNET_PICTURE_SHORT_BUFFER);
  EXPECT_EQ(tap.Poll(buffer.data(), int32_t(buffer.size()), &w, &h), KVNET_PICTURE_READY);
  EXPECT_EQ(buffer, Pixels(3, 2, 5));
  EXPECT_EQ(tap.Poll(buffer.data(), int32_t(buffer.size()), &w, &h), KVNET_PICTURE_NONE);

  // A failed one is told once too, without pixels.
  tap.Request(nullptr, 3, 2, nullptr, nullptr);
  int32_t rw = 0, rh = 0;
  uint32_t number = 0;
  ASSERT_TRUE(tap.RequestedSize(&rw, &rh, &number));
  tap.Complete(nullptr, number, KVNET_PICTURE_FAILED, {}, 0, 0);
  EXPECT_EQ(tap.Poll(buffer.data(), int32_t(buffer.size()), &w, &h), KVNET_PICTURE_FAILED);
  EXPECT_EQ(tap.Poll(buffer.data(), int32_t(buffer.size()), &w, &h), KVNET_PICTURE_NONE);
}

TEST(PictureTap, ThrowingCallbacksAreCountedAndTheTapGoesOn) {
  PictureTap tap;
  tap.SetCallback([](KVNET_HANDLE, const KVNET_PICTURE*, void*) { throw std::runtime_error("host"); }, nullptr);
  KVNET_PICTURE picture{};
  tap.Deliver(nullptr, picture);
  tap.Deliver(nullptr, picture);
  tap.Request(nullptr, 1, 1, Throw, nullptr);
  Serve(tap, 0);
  // Two deliveries and one request callback threw: 2 + 1 = 3. An exception that escaped the tap
  // would have failed the test earlier.
  EXPECT_EQ(tap.faults(), 3u);
  int delivered = 0;
  tap.SetCallback([](KVNET_HANDLE, const KVNET_PICTURE*, void* user) { ++*static_cast<int*>(user); }, &delivered);
  tap.Deliver(nullptr, picture);
  EXPECT_EQ(delivered, 1);
  EXPECT_EQ(tap.faults(), 3u);
}

// Clearing the callback returns only once its running call has ended, and no call begins after it.
TEST(PictureTap, ClearingTheCallbackWaitsForTheCallThatRuns) {
  PictureTap tap;
  struct State {
    // Atomics, because the decoder thread, the releaser and the test thread share them.
    std::atomic<int> inside{0};
    std::atomic<int> calls{0};
    std::atomic<bool> release{false};
  } state;
  tap.SetCallback(
      [](KVNET_HANDLE, const KVNET_PICTURE*, void* user) {
        auto* s = static_cast<State*>(user);
        s->inside = 1;
        ++s->calls;
        // Gives up after 2000 sleeps of at least 1 ms, so a missing release cannot hang the test.
        for (int i = 0; i < 2000 && !s->release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        s->inside = 0;
      },
      &state);
  std::thread decoder([&] {
    KVNET_PICTURE picture{};
    tap.Deliver(nullptr, picture);
  });
  // The clearing must start while the callback is running; otherwise it would have nothing to wait
  // for and the test would prove nothing.
  for (int i = 0; i < 2000 && state.inside == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(state.inside, 1);
  // The release needs its own thread because the test thread blocks in SetCallback. The 50 ms
  // leave time for the clearing to begin, so one that returned early would find inside still 1.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    state.release = true;
  });
  tap.SetCallback(nullptr, nullptr);
  EXPECT_EQ(state.inside, 0);  // the call had ended
  EXPECT_FALSE(tap.Wanted());
  KVNET_PICTURE picture{};
  tap.Deliver(nullptr, picture);
  EXPECT_EQ(state.calls, 1);
  decoder.join();
  releaser.join();
}

}  // namespace
