// A distinct media stream, produced once and sent to every client that plays it.
//
// Each stream has its own producer thread, which makes one frame (the RTP packets of one picture,
// or of 20 ms of sound) per period and posts it to the event loop; the loop hands it to every
// subscriber. The producer sleeps while there is no subscriber. A new subscriber asks for a key
// frame, which the next frame is (H.264 makes an IDR picture on request; every JPEG picture and
// every sound packet is one).
//
// Threads: Subscribe, Unsubscribe and the subscribers' OnFrame run on the loop thread; Produce on
// the producer thread. Start and Stop on the thread that owns the stream, Stop before destruction.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread/mutex.h"

namespace camsim {

class EventLoop;

struct MediaFrame {
  uint64_t index = 0;
  bool key = false;
  int64_t capture_us = 0;  // when the picture or sound was made
  std::vector<std::string> packets;
};
using FramePtr = std::shared_ptr<const MediaFrame>;

class MediaStream;

class StreamSubscriber {
 public:
  virtual ~StreamSubscriber() = default;
  virtual void OnFrame(MediaStream& stream, const FramePtr& frame) = 0;
};

enum class StreamKind { kVideo, kAudio };

class MediaStream {
 public:
  MediaStream(EventLoop& loop, StreamKind kind, std::string name, int64_t period_us);
  virtual ~MediaStream();
  MediaStream(const MediaStream&) = delete;
  MediaStream& operator=(const MediaStream&) = delete;

  // Opens the encoder or file (errors are reported here, before the simulator says it is ready)
  // and starts the producer thread.
  bool Start(std::string* error);
  void Stop();

  StreamKind kind() const { return kind_; }
  const std::string& name() const { return name_; }
  int64_t period_us() const { return period_us_; }

  void Subscribe(StreamSubscriber* subscriber);
  void Unsubscribe(StreamSubscriber* subscriber);
  size_t subscribers() const { return subscribers_.size(); }
  // Picture size, known once Start() succeeded (0 for sound).
  int width() const { return width_; }
  int height() const { return height_; }
  // The SDP's config= of an AAC sound stream, known once Start() succeeded; empty for the others.
  virtual std::string SdpConfig() const { return {}; }

 protected:
  virtual bool Open(std::string* error) = 0;
  // Makes frame number `index` on the producer thread; false drops it.
  virtual bool Produce(uint64_t index, bool want_key, MediaFrame* frame) = 0;
  void set_size(int width, int height) {
    width_ = width;
    height_ = height;
  }

 private:
  void ThreadMain();
  void Deliver(const FramePtr& frame);

  EventLoop& loop_;
  const StreamKind kind_;
  const std::string name_;
  const int64_t period_us_;
  std::vector<StreamSubscriber*> subscribers_;  // loop thread only; not owned
  int width_ = 0, height_ = 0;                  // written by Open, before the thread starts

  // The producer waits on wake_ for these.
  Mutex mutex_;
  std::condition_variable wake_;
  bool stop_ GUARDED_BY(mutex_) = false;
  bool active_ GUARDED_BY(mutex_) = false;
  bool want_key_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace camsim
