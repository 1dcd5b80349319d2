// The sound a host sends for talk-back (KVNET_ClientTalkSamples): a bounded queue of 16 kHz mono
// 16-bit samples between the host's threads (Push) and the talk sender (Take), which takes them in
// 20 ms blocks at their real rate. The queue holds one second; a host that pushes faster than the
// sound plays fills it and is told so by a short count, so memory never grows with what it sends.
//
// Open at the start of talk-back from the host, Close at its end (what is queued goes, and pushes are
// refused until the next Open). Every call is thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "sdk/exports.h"

class TalkSamples {
 public:
  static constexpr int32_t kCapacity = KVNET_TALK_QUEUE_SAMPLES;
  static constexpr int32_t kBlockSamples = 320;  // 20 ms
  // After a pause (the host sent nothing for a while) at most this much sound goes out at once, to
  // catch up with what was delayed on the way.
  static constexpr std::chrono::milliseconds kCatchUp{60};

  void Open();
  void Close();
  bool IsOpen() const;
  // The samples taken (from the front), 0 .. count; -1 while closed.
  int32_t Push(const int16_t* samples, int32_t count);
  // True for the first refused push since the queue was made or last opened or closed: a host that
  // keeps pushing after the end of talk-back is told once, not once per block.
  bool FirstRefusal();
  // Copies the next block into block once all its samples are queued and it is due (one block per
  // 20 ms of the steady clock); false when none was both within wait.
  bool Take(int16_t* block, std::chrono::milliseconds wait);
  int32_t queued() const;

 private:
  using Clock = std::chrono::steady_clock;
  mutable std::mutex mutex_;
  std::condition_variable data_;
  std::vector<int16_t> ring_;  // kCapacity samples while open, guarded by mutex_ (as all below)
  int32_t head_ = 0;
  int32_t count_ = 0;
  bool open_ = false;
  bool refusal_told_ = false;
  Clock::time_point next_due_{};
};
