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
    std::lock_guard<std::mutex> lock(mutex_);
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
    std::lock_guard<std::mutex> lock(mutex_);
    active_ = true;
    want_key_ = true;
  }
  wake_.notify_all();
}

void MediaStream::Unsubscribe(StreamSubscriber* subscriber) {
  subscribers_.erase(std::remove(subscribers_.begin(), subscribers_.end(), subscriber), subscribers_.end());
  if (subscribers_.empty()) {
    std::lock_guard<std::mutex> lock(mutex_);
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

void MediaStream::ThreadMain() {
  using Clock = std::chrono::steady_clock;
  const auto period = std::chrono::microseconds(period_us_);
  uint64_t index = 0;
  uint64_t late = 0;
  Clock::time_point next = Clock::now();
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    if (!active_) {
      wake_.wait(lock, [this] { return stop_ || active_; });
      next = Clock::now();
      continue;
    }
    if (wake_.wait_until(lock, next, [this] { return stop_; })) break;
    const bool want_key = want_key_;
    want_key_ = false;
    lock.unlock();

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
    lock.lock();
  }
}

}  // namespace camsim
