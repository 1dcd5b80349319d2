/*
 * Buffers talk-back sound in a ring and releases it in timed blocks. Push appends behind the
 * queued samples, Take removes from head_, and data_ wakes a waiting Take when samples arrive or
 * the queue closes. Open must come first: while closed, Push refuses and Take waits out its time.
 */
#include "sdk/core/talk_samples.h"

#include <algorithm>

void TalkSamples::Open() {
  std::lock_guard<std::mutex> g(mutex_);
  ring_.assign(size_t(kCapacity), 0);
  head_ = count_ = 0;
  next_due_ = Clock::time_point{};
  open_ = true;
  refusal_told_ = false;
}

bool TalkSamples::FirstRefusal() {
  std::lock_guard<std::mutex> g(mutex_);
  if (open_ || refusal_told_) return false;
  refusal_told_ = true;
  return true;
}

void TalkSamples::Close() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    open_ = false;
    refusal_told_ = false;
    ring_ = {};
    head_ = count_ = 0;
  }
  data_.notify_all();
}

bool TalkSamples::IsOpen() const {
  std::lock_guard<std::mutex> g(mutex_);
  return open_;
}

int32_t TalkSamples::queued() const {
  std::lock_guard<std::mutex> g(mutex_);
  return count_;
}

int32_t TalkSamples::Push(const int16_t* samples, int32_t count) {
  int32_t taken = 0;
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (!open_) return -1;
    taken = std::min(count, kCapacity - count_);
    // Wraps at the ring's end: with head_ 15900 and count_ 50, sample 60 goes to index 16010 %
    // 16000 = 10.
    for (int32_t i = 0; i < taken; ++i) ring_[size_t((head_ + count_ + i) % kCapacity)] = samples[i];
    count_ += taken;
  }
  if (taken > 0) data_.notify_all();
  return taken;
}

bool TalkSamples::Take(int16_t* block, std::chrono::milliseconds wait) {
  const Clock::time_point deadline = Clock::now() + wait;
  std::unique_lock<std::mutex> lk(mutex_);
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (open_ && count_ >= kBlockSamples && now >= next_due_) {
      for (int32_t i = 0; i < kBlockSamples; ++i) block[i] = ring_[size_t((head_ + i) % kCapacity)];
      head_ = (head_ + kBlockSamples) % kCapacity;
      count_ -= kBlockSamples;
      // Adding to the due time, not to now, keeps a late wake-up from slowing the rate. After a
      // long pause the lower bound applies, and the next due time is now - 60 + 20 = now - 40 ms.
      next_due_ = std::max(next_due_, now - kCatchUp) + std::chrono::milliseconds(20);
      return true;
    }
    if (now >= deadline) return false;
    // Wait for samples, or for the block's due time when the samples are there (closed: the time).
    data_.wait_until(lk, open_ && count_ >= kBlockSamples ? std::min(deadline, next_due_) : deadline);
  }
}
