// What a client hands to the host besides the picture in its window: every compressed frame
// (KVNET_SetFrameCallback) and the decoded sound (KVNET_SetSoundCallback), each frame stamped with the
// camera's wall clock once the stream's RTCP sender reports have given it.
//
// HostCallback is one registered callback of a client. The client's receiving thread calls it (Call),
// the host's thread sets or clears it (Set). Set returns only after the call of the callback it
// replaced has ended, so that the host may free that callback's user data; made from inside the
// callback itself it does not wait (it would wait for itself). An unset callback costs Call one
// atomic load.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <thread>

#include "platform/thread/mutex.h"
#include "sdk/exports.h"

// The camera's wall clock of one RTP stream, from its latest RTCP sender report (RFC 3550 section
// 6.4.1: the report pairs an NTP time with the RTP time of the same instant).
struct SenderClock {
  bool known = false;
  uint64_t ntp = 0;        // seconds since 1900 in the high 32 bits, the fraction in the low
  uint32_t rtp = 0;        // the RTP time of that instant
  int32_t clock_rate = 0;  // RTP ticks per second
  // Microseconds since 1970 at RTP time rtp_time (a time up to half the RTP range before or after
  // the report), or 0 while no report (or no clock rate) is known.
  int64_t WallTimeUs(uint32_t rtp_time) const;
};

// CLOCK_REALTIME in microseconds since 1970.
int64_t HostNowUs();

template <typename Info>
class HostCallback {
 public:
  using Fn = void (*)(KVNET_HANDLE, const Info*, void*);

  bool armed() const { return armed_.load(std::memory_order_acquire); }
  void Set(Fn fn, void* user) EXCLUDES(lock_);
  // Calls the callback when one is set; an exception thrown out of it is counted in errors. One
  // calling thread per callback (the client's receiving thread).
  void Call(KVNET_HANDLE handle, const Info& info, std::atomic<uint32_t>& errors) EXCLUDES(lock_);

 private:
  Mutex lock_;
  std::condition_variable idle_;
  Fn fn_ GUARDED_BY(lock_) = nullptr;
  void* user_ GUARDED_BY(lock_) = nullptr;
  uint64_t generation_ GUARDED_BY(lock_) = 0;  // one more at each Set
  bool running_ GUARDED_BY(lock_) = false;     // a call is running ...
  uint64_t running_generation_ GUARDED_BY(lock_) = 0;  // ... of the callback set at this generation
  std::thread::id running_thread_ GUARDED_BY(lock_);
  std::atomic<bool> armed_{false};
};

// The client's host callbacks and what they need. The clocks and the seek count are the receiving
// thread's own: the live session writes the clocks as sender reports arrive and clears them at each
// connection; the file reader counts its seeks.
struct HostTaps {
  HostCallback<KVNET_FRAME_INFO> frames;
  HostCallback<KVNET_SOUND_INFO> sound;
  std::atomic<uint32_t> errors{0};  // exceptions caught from either
  SenderClock video_clock, audio_clock;
  uint32_t file_seeks = 0;  // a file client's reader: the seeks it has served (KVNET_FRAME_INFO::seek_count)

  // One compressed frame to the frame callback, if set.
  void Frame(KVNET_HANDLE handle, const uint8_t* data, int32_t length, int32_t codec, bool audio, bool key,
             int32_t stream_index, uint32_t rtp_time, uint32_t file_time_ms, bool live);
  // One block of decoded sound to the sound callback, if set.
  void Sound(KVNET_HANDLE handle, const int16_t* samples, int32_t count, uint32_t rtp_time, uint32_t file_time_ms,
             bool live);
};

// Whether an Annex B access unit of the codec (KVNET_VIDEO_*) begins a decodable sequence: it holds an
// IDR slice or a sequence parameter set (H.264), an IRAP picture or a video parameter set (H.265);
// every JPEG image does.
bool AnnexBIsKeyFrame(const uint8_t* data, int32_t length, int32_t codec);
