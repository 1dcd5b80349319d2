/*
 * Runs the producer side of a stream: a thread paces itself by the period, has the derived class
 * make a frame and posts it to the event loop, where Deliver passes it to the subscribers.
 * Subscribe and Unsubscribe steer the thread through flags under the mutex, while the subscriber
 * list stays on the loop thread and needs no lock. Start runs Open first, so the thread begins
 * with the encoder or file ready.
 */
#include "tools/camsim/media_stream.h"

#include <algorithm>
#include <chrono>

#include "tools/camsim/event_loop.h"
#include "tools/camsim/log.h"

namespace camsim {

MediaStream::MediaStream(EventLoop& loop, StreamKind kind, std::string name, int64_t period_us)
    : loop_(loop), kind_(kind), name_(std::move(name)), period_us_(period_us) {}

MediaStream::~MediaStream() { Stop(); }

bool MediaStream::Start(std::string* error) {
  if (!Open(error)) return false;
  thread_ = std::thread([this] { ThreadMain(); });
  return true;
}

void MediaStream::Stop() {
  {
    MutexLock lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void MediaStream::Subscribe(StreamSubscriber* subscriber) {
  if (std::find(subscribers_.begin(), subscribers_.end(), subscriber) == subscribers_.end()) {
    subscribers_.push_back(subscriber);
  }
  {
    MutexLock lock(mutex_);
    active_ = true;
    want_key_ = true;
  }
  wake_.notify_all();
}

void MediaStream::Unsubscribe(StreamSubscriber* subscriber) {
  subscribers_.erase(std::remove(subscribers_.begin(), subscribers_.end(), subscriber), subscribers_.end());
  if (subscribers_.empty()) {
    MutexLock lock(mutex_);
    active_ = false;
  }
}

void MediaStream::Deliver(const FramePtr& frame) {
  // A copy: a subscriber's handling may end another subscription.
  std::vector<StreamSubscriber*> targets = subscribers_;
  for (StreamSubscriber* s : targets) {
    if (std::find(subscribers_.begin(), subscribers_.end(), s) != subscribers_.end()) s->OnFrame(*this, frame);
  }
}

// The mutex is held for the flags and released during Produce, so a slow encoder does not block
// Subscribe. next advances by whole periods rather than from the time a frame was finished, so
// small delays do not add up. After an idle spell it restarts at the present time, or the sleep
// would count as lost periods.
void MediaStream::ThreadMain() {
  using Clock = std::chrono::steady_clock;
  const auto period = std::chrono::microseconds(period_us_);
  uint64_t index = 0;
  uint64_t late = 0;
  Clock::time_point next = Clock::now();
  MutexLock lock(mutex_);
  while (!stop_) {
    if (!active_) {
      while (!stop_ && !active_) lock.Wait(wake_);
      next = Clock::now();
      continue;
    }
    while (!stop_ && lock.WaitUntil(wake_, next)) {
    }
    if (stop_) break;
    const bool want_key = want_key_;
    want_key_ = false;
    lock.Unlock();

    auto frame = std::make_shared<MediaFrame>();
    frame->index = index;
    frame->capture_us = NowUs();
    const bool made = Produce(index, want_key, frame.get());
    ++index;
    if (made) {
      loop_.Post([this, f = FramePtr(std::move(frame))] { Deliver(f); });
    }
    next += period;
    const auto now = Clock::now();
    if (next < now - period) {
      // Too slow for the frame rate: skip the lost periods rather than sending a burst.
      if (late++ % 100 == 0) Log("stream_behind", {{"stream", name_}, {"index", index}});
      next = now;
    }
    lock.Lock();
  }
}

}  // namespace camsim
