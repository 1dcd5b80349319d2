// The host callbacks of a client (sdk/core/host_tap.h) in isolation: a callback that clears itself
// from inside its own call, a clearing from another thread that waits for the running call, and the
// key-frame test of Annex B access units.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "sdk/core/host_tap.h"

namespace {

struct SelfClearing {
  HostCallback<KVNET_FRAME_INFO>* tap = nullptr;
  int calls = 0;
  static void OnFrame(KVNET_HANDLE, const KVNET_FRAME_INFO*, void* user) {
    auto* s = static_cast<SelfClearing*>(user);
    ++s->calls;
    s->tap->Set(nullptr, nullptr);  // must not wait for itself
  }
};

TEST(HostCallbackTest, ACallbackThatClearsItselfReturnsAndIsNotCalledAgain) {
  HostCallback<KVNET_FRAME_INFO> tap;
  std::atomic<uint32_t> errors{0};
  SelfClearing s{&tap};
  tap.Set(SelfClearing::OnFrame, &s);
  KVNET_FRAME_INFO f{};
  auto done = std::async(std::launch::async, [&] {
    tap.Call(nullptr, f, errors);
    tap.Call(nullptr, f, errors);
  });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the self-clearing call hangs";
  EXPECT_EQ(s.calls, 1);
  EXPECT_FALSE(tap.armed());
  EXPECT_EQ(errors.load(), 0u);
}

struct Held {
  std::atomic<bool> entered{false}, release{false}, left{false};
  static void OnFrame(KVNET_HANDLE, const KVNET_FRAME_INFO*, void* user) {
    auto* h = static_cast<Held*>(user);
    h->entered = true;
    while (!h->release) std::this_thread::yield();
    h->left = true;
  }
};

TEST(HostCallbackTest, ClearingFromAnotherThreadWaitsForTheRunningCall) {
  HostCallback<KVNET_FRAME_INFO> tap;
  std::atomic<uint32_t> errors{0};
  Held h;
  tap.Set(Held::OnFrame, &h);
  KVNET_FRAME_INFO f{};
  std::thread receiver([&] { tap.Call(nullptr, f, errors); });
  while (!h.entered) std::this_thread::yield();
  auto cleared = std::async(std::launch::async, [&] {
    tap.Set(nullptr, nullptr);
    return h.left.load();  // the call had ended when the clearing returned
  });
  EXPECT_EQ(cleared.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  h.release = true;
  EXPECT_TRUE(cleared.get());
  receiver.join();
}

TEST(AnnexBTest, KeyFramesByTheirNalUnits) {
  struct Case {
    std::vector<uint8_t> unit;
    int32_t codec;
    bool key;
  };
  const Case cases[] = {
      {{0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88}, KVNET_VIDEO_H264, true},  // SPS PPS IDR
      {{0, 0, 0, 1, 0x65, 0x88}, KVNET_VIDEO_H264, true},                                             // IDR alone
      {{0, 0, 0, 1, 0x41, 0x9A, 0x05}, KVNET_VIDEO_H264, false},                                      // P slice
      {{0, 0, 0, 1, 0x06, 0x05, 0, 0, 1, 0x41, 0x9A}, KVNET_VIDEO_H264, false},                       // SEI + slice
      {{0, 0, 0, 1}, KVNET_VIDEO_H264, false},                                                        // cut short
      {{0, 0, 0, 1, 0x40, 0x01, 0, 0, 0, 1, 0x26, 0x01}, KVNET_VIDEO_H265, true},                    // VPS, IDR_W_RADL
      {{0, 0, 0, 1, 0x2A, 0x01}, KVNET_VIDEO_H265, true},                                             // CRA
      {{0, 0, 0, 1, 0x02, 0x01}, KVNET_VIDEO_H265, false},                                            // TRAIL_R
      {{0xFF, 0xD8, 0xFF, 0xD9}, KVNET_VIDEO_JPEG, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(AnnexBIsKeyFrame(c.unit.data(), int32_t(c.unit.size()), c.codec), c.key)
        << "codec " << c.codec << ", " << c.unit.size() << " bytes";
}

}  // namespace
