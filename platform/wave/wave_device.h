// The one device of the wave layer behind both directions: an ALSA PCM, a queue of headers and the
// device thread that transfers the front header in chunks of one period. Internal to platform/wave.
#pragma once

#include <alsa/asoundlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/message/thread_message.h"
#include "platform/thread/mutex.h"
#include "platform/wave/wave.h"

namespace wave_internal {

using Clock = std::chrono::steady_clock;

// The last open that failed on the calling thread: its result and what ALSA said.
struct OpenFailure {
  MMRESULT result = MMSYSERR_NOERROR;
  char detail[200] = {};
};
OpenFailure& LastOpenFailure();

// The system clock standing in for the clock of a PCM without one (TOVEX_WAVE_PACED=1). The emulated
// device consumes (output) or produces (input) `rate` frames per second from Restart on; output may run
// `lead` frames ahead of it, like a PCM buffer. An output that falls behind (underrun) restarts the
// clock at the data, as a real device restarts after an xrun.
class PaceClock {
 public:
  void Restart(uint32_t rate, uint64_t lead_frames);
  // How long to wait before `frames` more may be transferred; zero = now.
  Clock::duration WaitFor(uint64_t frames, bool output, Clock::time_point now);
  void Transferred(uint64_t frames) { frames_ += frames; }

 private:
  Clock::time_point origin_{};
  uint64_t frames_ = 0;
  uint32_t rate_ = 1;
  uint64_t lead_ = 0;
};

class WaveDevice {
 public:
  enum class Direction { kOutput, kInput };
  // Completion report of a CALLBACK_FUNCTION device: (message, header or null).
  using FunctionNotify = std::function<void(uint32_t message, WAVEHDR* header)>;

  explicit WaveDevice(Direction direction) : direction_(direction) {}
  ~WaveDevice();
  WaveDevice(const WaveDevice&) = delete;
  WaveDevice& operator=(const WaveDevice&) = delete;

  // Opens the PCM, starts the device thread and reports the open message.
  // handle_value: the HWAVEOUT / HWAVEIN that every message carries.
  MMRESULT Open(uintptr_t handle_value, uint32_t device_id, const WAVEFORMATEX* format, uintptr_t callback, uint32_t flags,
                FunctionNotify function_notify);
  MMRESULT Prepare(WAVEHDR* header, uint32_t header_size);
  MMRESULT Unprepare(WAVEHDR* header, uint32_t header_size);
  MMRESULT Queue(WAVEHDR* header, uint32_t header_size);
  // Output runs from Open on; input from Start.
  MMRESULT Start();
  MMRESULT Reset();
  // On success the device is closed and may be deleted.
  MMRESULT Close();

 private:
  void Run();
  // Transfers the next chunk of the front header; true when the header is complete.
  bool Transfer(WAVEHDR* header);
  // Waits on cv_ up to `d`, leaving early for exit or reset.
  void WaitUnlessInterrupted(Clock::duration d);
  // A PCM with a clock of its own has no room: sleeps in poll on its descriptors and on wake_fd_
  // until ALSA has room (or data) for a period, or Reset, Close or the destructor asks for the thread.
  void WaitForPcm();
  // After a request is set under mutex_: ends a WaitForPcm at once (the eventfd keeps its count, so a
  // wake-up before the poll is not lost).
  void Interrupt();
  void Notify(uint32_t message, WAVEHDR* header);
  // Posts the kept thread messages in order; stops at the first that still cannot be posted.
  void FlushUndelivered();
  // Device thread, with mutex_ held: asks the message layer to set queue_ready_ once the callback
  // thread has a queue. false when it has one already (post again at once).
  bool ArmQueueWait() REQUIRES(mutex_);
  // Withdraws that request (without mutex_ held, once the device thread has ended).
  void DisarmQueueWait();
  uint32_t Message(uint32_t output_message, uint32_t input_message) const {
    return direction_ == Direction::kOutput ? output_message : input_message;
  }

  const Direction direction_;
  uintptr_t handle_value_ = 0;
  struct PcmClose {
    void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
  };
  std::unique_ptr<snd_pcm_t, PcmClose> pcm_;
  uint32_t frame_bytes_ = 1;
  uint32_t rate_ = 1;
  snd_pcm_uframes_t period_frames_ = 1;
  snd_pcm_uframes_t buffer_frames_ = 1;
  bool paced_ = false;
  PaceClock pace_;  // device thread only
  uint32_t callback_kind_ = CALLBACK_NULL;
  uint32_t callback_thread_ = 0;
  FunctionNotify function_notify_;
  std::deque<MSG> undelivered_;  // device thread, or the closer once the thread has ended
  uint64_t queue_ticket_ = 0;    // with queue_wait_armed_: the message layer's request
  bool queue_wait_armed_ = false;  // device thread, or the closer once the thread has ended

  // mutex_ guards the queue, the flags below it and the dwFlags of every queued header (those
  // last are the caller's memory, so that part of the rule is stated here rather than checked).
  Mutex mutex_;
  std::condition_variable cv_;        // work for the device thread
  std::condition_variable reset_cv_;  // a reset finished
  std::deque<WAVEHDR*> queue_ GUARDED_BY(mutex_);  // front = being transferred
  bool running_ GUARDED_BY(mutex_) = false;        // input: capturing; output: always
  bool reset_requested_ GUARDED_BY(mutex_) = false;
  bool exit_requested_ GUARDED_BY(mutex_) = false;
  // The callback thread has made its queue since the request was armed.
  bool queue_ready_ GUARDED_BY(mutex_) = false;
  uint64_t out_offset_ = 0;        // device thread only: bytes of the front output header written
  bool unstarted_output_ = false;  // device thread only: frames written, below the start threshold
  int wake_fd_ = -1;  // eventfd: Interrupt wakes WaitForPcm
  std::thread thread_;
};

}  // namespace wave_internal
