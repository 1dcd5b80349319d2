/*
 * Plays or captures queued headers through an ALSA PCM, on one thread per open device. Open() sets
 * up the PCM and starts Run(); callers then change the queue and the request flags under mutex_
 * and wake Run() through cv_, or through an eventfd where it may be polling the PCM. Run() gives
 * the front header to Transfer(), at most one period per call, then marks it done and passes it to
 * Notify(). Pacing, offsets and undelivered messages have no lock: callers touch them only before
 * the thread starts or after it is joined.
 */
#include "platform/wave/wave_device.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

namespace wave_internal {
namespace {

// One period is a quarter of the PCM buffer: 25 ms of a 100 ms buffer.
constexpr uint32_t kPeriodsPerSecond = 40;
constexpr uint32_t kPeriodsPerBuffer = 4;
// A safety bound only: a request interrupts the wait at once, and a running PCM wakes it every period.
constexpr int kPcmWaitMs = 200;

const char* MapperPcmName() {
  const char* name = getenv("TOVEX_WAVE_PCM");
  return name && *name ? name : "default";
}

bool PacedByEnvironment() {
  const char* paced = getenv("TOVEX_WAVE_PACED");
  return paced && strcmp(paced, "1") == 0;
}

// The fields must agree with each other: 44100 Hz, 2 channels and 16 bits need nBlockAlign 4 and
// nAvgBytesPerSec 176400. A format that passes has a block of at least one byte, which Transfer()
// divides by, and the last product stays within 384000 * 16, far below 2^32.
bool FormatSupported(const WAVEFORMATEX& f) {
  if (f.wFormatTag != WAVE_FORMAT_PCM) return false;
  if (f.nChannels < 1 || f.nChannels > 8) return false;
  if (f.wBitsPerSample != 8 && f.wBitsPerSample != 16) return false;
  if (f.nBlockAlign != f.nChannels * f.wBitsPerSample / 8) return false;
  if (f.nSamplesPerSec < 1000 || f.nSamplesPerSec > 384000) return false;
  return f.nAvgBytesPerSec == f.nSamplesPerSec * f.nBlockAlign;
}

MMRESULT OpenError(int alsa_error) {
  switch (-alsa_error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return MMSYSERR_NODRIVER;
    case EBUSY:
      return MMSYSERR_ALLOCATED;
    case ENOMEM:
      return MMSYSERR_NOMEM;
    default:
      return MMSYSERR_ERROR;
  }
}

// Interleaved access in the caller's format with a buffer of about 100 ms in 25 ms periods. Output
// starts once one period is written, so that sound begins without waiting for a full buffer.
bool Configure(snd_pcm_t* pcm, const WAVEFORMATEX& f, bool output, snd_pcm_uframes_t* period,
               snd_pcm_uframes_t* buffer) {
  snd_pcm_hw_params_t* hw = nullptr;
  if (snd_pcm_hw_params_malloc(&hw) < 0) return false;
  std::unique_ptr<snd_pcm_hw_params_t, void (*)(snd_pcm_hw_params_t*)> hw_owner(hw, snd_pcm_hw_params_free);
  unsigned rate = f.nSamplesPerSec;
  *period = std::max<snd_pcm_uframes_t>(1, rate / kPeriodsPerSecond);
  *buffer = *period * kPeriodsPerBuffer;
  int dir = 0;
  if (snd_pcm_hw_params_any(pcm, hw) < 0 || snd_pcm_hw_params_set_rate_resample(pcm, hw, 1) < 0 ||
      snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
      snd_pcm_hw_params_set_format(pcm, hw, f.wBitsPerSample == 8 ? SND_PCM_FORMAT_U8 : SND_PCM_FORMAT_S16_LE) < 0 ||
      snd_pcm_hw_params_set_channels(pcm, hw, f.nChannels) < 0 || snd_pcm_hw_params_set_rate(pcm, hw, rate, 0) < 0 ||
      snd_pcm_hw_params_set_period_size_near(pcm, hw, period, &dir) < 0 ||
      snd_pcm_hw_params_set_buffer_size_near(pcm, hw, buffer) < 0 || snd_pcm_hw_params(pcm, hw) < 0)
    return false;
  // The "near" calls may have settled on other sizes; Transfer() and the pacing need the real
  // ones.
  snd_pcm_hw_params_get_period_size(hw, period, &dir);
  snd_pcm_hw_params_get_buffer_size(hw, buffer);
  if (!output) return true;
  snd_pcm_sw_params_t* sw = nullptr;
  if (snd_pcm_sw_params_malloc(&sw) < 0) return false;
  std::unique_ptr<snd_pcm_sw_params_t, void (*)(snd_pcm_sw_params_t*)> sw_owner(sw, snd_pcm_sw_params_free);
  return snd_pcm_sw_params_current(pcm, sw) >= 0 && snd_pcm_sw_params_set_start_threshold(pcm, sw, *period) >= 0 &&
         snd_pcm_sw_params_set_avail_min(pcm, sw, *period) >= 0 && snd_pcm_sw_params(pcm, sw) >= 0;
}

bool HeaderUsable(const WAVEHDR* header, uint32_t header_size) {
  return header && header_size >= sizeof(WAVEHDR) && (header->lpData || header->dwBufferLength == 0);
}

}  // namespace

// Frame 0 falls on the present moment. The lead is how far output may run ahead; a rate of 0
// becomes 1, as WaitFor() divides by it.
void PaceClock::Restart(uint32_t rate, uint64_t lead_frames) {
  origin_ = Clock::now();
  frames_ = 0;
  rate_ = rate ? rate : 1;
  lead_ = lead_frames;
}

// Tells how long to hold back the next frames. For output at 8000 Hz with a lead of 800 and 800
// frames already moved, 200 more give a target of 1000 - 800 = 200, due 25 ms after origin_. Input
// has no lead, so a block is due once its last frame's time has passed.
Clock::duration PaceClock::WaitFor(uint64_t frames, bool output, Clock::time_point now) {
  using Seconds = std::chrono::duration<double>;
  auto time_of = [&](uint64_t n) {
    return origin_ + std::chrono::duration_cast<Clock::duration>(Seconds(double(n) / rate_));
  };
  uint64_t target = frames_ + frames;
  if (output) {
    const auto elapsed = uint64_t(std::chrono::duration_cast<Seconds>(now - origin_).count() * rate_);
    if (elapsed >= frames_) {  // underrun: the emulated device waits at the data
      // Moves the origin so that frames_ falls on now, which keeps a pause from being made up in
      // one burst: with 1600 frames moved at 8000 Hz and 500 ms elapsed, the origin becomes 200 ms
      // before now.
      origin_ = now - std::chrono::duration_cast<Clock::duration>(Seconds(double(frames_) / rate_));
    }
    if (target <= lead_) return Clock::duration::zero();
    target -= lead_;
  }
  const Clock::time_point ready = time_of(target);
  return ready > now ? ready - now : Clock::duration::zero();
}

// Ends a device that was not closed; after Close() or a failed Open() there is no thread to join.
// The thread must end first, since it uses wake_fd_ and may still arm the queue wait.
WaveDevice::~WaveDevice() {
  if (thread_.joinable()) {
    {
      MutexLock g(mutex_);
      exit_requested_ = true;
    }
    cv_.notify_all();
    Interrupt();
    thread_.join();
  }
  DisarmQueueWait();
  if (wake_fd_ >= 0) close(wake_fd_);
}

// Ends a poll in WaitForPcm(), which cv_ can't reach. Without an eventfd the request is seen when
// the PCM wait ends, after about 200 ms at most.
void WaveDevice::Interrupt() {
  if (wake_fd_ < 0) return;
  const uint64_t one = 1;
  ssize_t written = write(wake_fd_, &one, sizeof one);  // fails only when the count is full: awake anyway
  (void)written;
}

// Waits for the PCM or a request, whichever comes first. It returns no result: Run() checks the
// requests, and Transfer() simply tries again.
void WaveDevice::WaitForPcm() {
  const int count = snd_pcm_poll_descriptors_count(pcm_.get());
  if (count <= 0 || wake_fd_ < 0) {
    snd_pcm_wait(pcm_.get(), kPcmWaitMs);
    return;
  }
  std::vector<pollfd> fds(size_t(count) + 1);
  if (snd_pcm_poll_descriptors(pcm_.get(), fds.data(), unsigned(count)) != count) {
    snd_pcm_wait(pcm_.get(), kPcmWaitMs);
    return;
  }
  fds[size_t(count)] = pollfd{wake_fd_, POLLIN, 0};
  if (poll(fds.data(), fds.size(), kPcmWaitMs) <= 0) return;
  if (fds[size_t(count)].revents & POLLIN) {
    // The read takes the count back to zero; otherwise each later poll would return at once and
    // Run() would spin.
    uint64_t n = 0;
    ssize_t got = read(wake_fd_, &n, sizeof n);  // the request itself is read under mutex_ by Run
    (void)got;
  }
}

OpenFailure& LastOpenFailure() {
  thread_local OpenFailure failure;
  return failure;
}

MMRESULT WaveDevice::Open(uintptr_t handle_value, uint32_t device_id, const WAVEFORMATEX* format, uintptr_t callback, uint32_t flags,
                          FunctionNotify function_notify) {
  if (!format) return MMSYSERR_INVALPARAM;
  if (device_id != WAVE_MAPPER && device_id != 0) return MMSYSERR_BADDEVICEID;
  if (flags != CALLBACK_NULL && flags != CALLBACK_THREAD && flags != CALLBACK_FUNCTION) return MMSYSERR_INVALFLAG;
  if (flags != CALLBACK_NULL && callback == 0) return MMSYSERR_INVALPARAM;
  if (!FormatSupported(*format)) return WAVERR_BADFORMAT;
  const bool output = direction_ == Direction::kOutput;
  snd_pcm_t* opened = nullptr;
  // Non-blocking, so that a full or empty PCM gives -EAGAIN and Transfer() can wait where a
  // request reaches it.
  const int r = snd_pcm_open(&opened, MapperPcmName(), output ? SND_PCM_STREAM_PLAYBACK : SND_PCM_STREAM_CAPTURE,
                             SND_PCM_NONBLOCK);
  if (r < 0) {
    OpenFailure& failure = LastOpenFailure();
    failure.result = OpenError(r);
    snprintf(failure.detail, sizeof failure.detail, "PCM \"%s\": %s", MapperPcmName(), snd_strerror(r));
    return failure.result;
  }
  pcm_.reset(opened);
  if (!Configure(pcm_.get(), *format, output, &period_frames_, &buffer_frames_)) {
    pcm_.reset();
    OpenFailure& failure = LastOpenFailure();
    failure.result = WAVERR_BADFORMAT;
    snprintf(failure.detail, sizeof failure.detail, "PCM \"%s\" refuses %u Hz, %u channel(s), %u bits",
             MapperPcmName(), unsigned(format->nSamplesPerSec), unsigned(format->nChannels),
             unsigned(format->wBitsPerSample));
    return WAVERR_BADFORMAT;
  }
  if (wake_fd_ < 0) wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  handle_value_ = handle_value;
  frame_bytes_ = format->nBlockAlign;
  rate_ = format->nSamplesPerSec;
  paced_ = PacedByEnvironment();
  pace_.Restart(rate_, output ? buffer_frames_ : 0);
  callback_kind_ = flags;
  callback_thread_ = flags == CALLBACK_THREAD ? uint32_t(callback) : 0;
  function_notify_ = std::move(function_notify);
  {
    MutexLock g(mutex_);
    running_ = output;
  }
  Notify(Message(MM_WOM_OPEN, MM_WIM_OPEN), nullptr);  // before the thread: undelivered_ is still ours
  try {
    thread_ = std::thread(&WaveDevice::Run, this);
  } catch (const std::system_error&) {
    pcm_.reset();
    return MMSYSERR_NOMEM;
  }
  return MMSYSERR_NOERROR;
}

MMRESULT WaveDevice::Prepare(WAVEHDR* header, uint32_t header_size) {
  if (!HeaderUsable(header, header_size)) return MMSYSERR_INVALPARAM;
  MutexLock g(mutex_);
  header->dwFlags |= WHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

MMRESULT WaveDevice::Unprepare(WAVEHDR* header, uint32_t header_size) {
  if (!HeaderUsable(header, header_size)) return MMSYSERR_INVALPARAM;
  MutexLock g(mutex_);
  if (header->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
  header->dwFlags &= ~WHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

MMRESULT WaveDevice::Queue(WAVEHDR* header, uint32_t header_size) {
  if (!HeaderUsable(header, header_size)) return MMSYSERR_INVALPARAM;
  {
    MutexLock g(mutex_);
    if (!(header->dwFlags & WHDR_PREPARED)) return WAVERR_UNPREPARED;
    if (header->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
    header->dwFlags = (header->dwFlags & ~WHDR_DONE) | WHDR_INQUEUE;
    header->dwBytesRecorded = 0;
    queue_.push_back(header);
  }
  // No Interrupt() here: a thread that is polling is busy with an earlier header and comes to this
  // one in turn.
  cv_.notify_all();
  return MMSYSERR_NOERROR;
}

MMRESULT WaveDevice::Start() {
  {
    MutexLock g(mutex_);
    running_ = true;
  }
  cv_.notify_all();
  return MMSYSERR_NOERROR;
}

MMRESULT WaveDevice::Reset() {
  // Reset() waits for the device thread, so a call on that thread would wait for itself.
  if (std::this_thread::get_id() == thread_.get_id()) return MMSYSERR_ERROR;  // from a callback
  MutexLock lk(mutex_);
  reset_requested_ = true;
  cv_.notify_all();
  Interrupt();
  while (reset_requested_) lk.Wait(reset_cv_);
  return MMSYSERR_NOERROR;
}

MMRESULT WaveDevice::Close() {
  if (std::this_thread::get_id() == thread_.get_id()) return MMSYSERR_ERROR;
  {
    MutexLock g(mutex_);
    if (!queue_.empty()) return WAVERR_STILLPLAYING;
    exit_requested_ = true;
  }
  cv_.notify_all();
  Interrupt();
  // A header leaves the queue before its completion is reported. The join lets that report finish,
  // so that the close notification comes after it.
  thread_.join();
  DisarmQueueWait();
  FlushUndelivered();
  snd_pcm_drop(pcm_.get());
  pcm_.reset();
  Notify(Message(MM_WOM_CLOSE, MM_WIM_CLOSE), nullptr);
  return MMSYSERR_NOERROR;
}

void WaveDevice::Notify(uint32_t message, WAVEHDR* header) {
  if (callback_kind_ == CALLBACK_FUNCTION) {
    function_notify_(message, header);
  } else if (callback_kind_ == CALLBACK_THREAD) {
    // Goes through the list even when the thread has a queue, so that it can't overtake older
    // messages.
    undelivered_.push_back(MSG{message, handle_value_, reinterpret_cast<intptr_t>(header)});
    FlushUndelivered();
  }
}

void WaveDevice::FlushUndelivered() {
  while (!undelivered_.empty()) {
    const MSG& m = undelivered_.front();
    // Stops at the first refusal and keeps that message in front, so the order holds.
    if (!PostThreadMessage(callback_thread_, m.message, m.wParam, m.lParam)) return;
    undelivered_.pop_front();
  }
}

// Called with mutex_ held, while the callback takes mutex_ itself: CallWhenQueueExists must not
// run it on this thread before returning. When false comes back, Run() goes on to
// FlushUndelivered() without sleeping.
bool WaveDevice::ArmQueueWait() {
  if (queue_wait_armed_) return true;
  queue_wait_armed_ = CallWhenQueueExists(
      callback_thread_,
      [this]() {
        {
          MutexLock g(mutex_);
          queue_ready_ = true;
        }
        cv_.notify_all();
      },
      &queue_ticket_);
  return queue_wait_armed_;
}

void WaveDevice::DisarmQueueWait() {
  if (!queue_wait_armed_) return;
  CancelQueueWait(queue_ticket_);
  queue_wait_armed_ = false;
}

// Sleeps for d unless exit or reset is requested. A newly queued header also signals cv_, but the
// deadline is fixed beforehand, so such wake-ups neither end nor lengthen the wait.
void WaveDevice::WaitUnlessInterrupted(Clock::duration d) {
  MutexLock lk(mutex_);
  const Clock::time_point deadline = Clock::now() + d;
  while (!exit_requested_ && !reset_requested_)
    if (!lk.WaitUntil(cv_, deadline)) return;
}

// Each round picks its work under mutex_ and does it unlocked, since a notified callback may call
// Queue(), which takes mutex_.
void WaveDevice::Run() {
  const bool output = direction_ == Direction::kOutput;
  bool capturing = false;  // input: the PCM was started since the last reset
  for (;;) {
    std::deque<WAVEHDR*> returned;
    WAVEHDR* front = nullptr;
    bool reset = false;
    {
      MutexLock lk(mutex_);
      auto work = [this]() REQUIRES(mutex_) {
        return exit_requested_ || reset_requested_ || (running_ && !queue_.empty());
      };
      if (undelivered_.empty()) {
        while (!work()) lk.Wait(cv_);
      } else if (ArmQueueWait()) {
        // The callback thread has no queue yet: sleep until it makes one (or other work comes)
        // rather than trying again and again; with hundreds of devices that polling adds up.
        while (!work() && !queue_ready_) lk.Wait(cv_);
        if (queue_ready_) queue_ready_ = queue_wait_armed_ = false;  // that request has run
      }
      if (exit_requested_) return;
      if (reset_requested_) {
        reset = true;
        returned.swap(queue_);
        for (WAVEHDR* h : returned) h->dwFlags = (h->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
        // Input stays stopped until the next Start(), even if headers are queued again.
        if (!output) running_ = false;
      } else if (running_ && !queue_.empty()) {
        front = queue_.front();
      }
    }
    FlushUndelivered();
    if (reset) {
      snd_pcm_drop(pcm_.get());
      snd_pcm_prepare(pcm_.get());
      pace_.Restart(rate_, output ? buffer_frames_ : 0);
      out_offset_ = 0;
      capturing = false;
      unstarted_output_ = false;
      for (WAVEHDR* h : returned) Notify(Message(MM_WOM_DONE, MM_WIM_DATA), h);
      {
        MutexLock g(mutex_);
        // Cleared last: Reset() returns on it, and by then each returned header must have been
        // through Notify().
        reset_requested_ = false;
      }
      reset_cv_.notify_all();
      continue;
    }
    if (!front) continue;
    if (!output && !capturing) {
      pace_.Restart(rate_, 0);
      if (snd_pcm_state(pcm_.get()) == SND_PCM_STATE_PREPARED) snd_pcm_start(pcm_.get());
      capturing = true;
    }
    // Not finished: the header stays in front, where a reset finds it with the rest.
    if (!Transfer(front)) continue;
    bool idle = false;
    {
      MutexLock g(mutex_);
      // Still the same header: callers only append, and this thread alone removes.
      queue_.pop_front();
      front->dwFlags = (front->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
      idle = queue_.empty();
    }
    out_offset_ = 0;
    // The last sound before a pause is shorter than the start threshold: play it anyway.
    if (output && idle && unstarted_output_ && snd_pcm_state(pcm_.get()) == SND_PCM_STATE_PREPARED) {
      snd_pcm_start(pcm_.get());
      unstarted_output_ = false;
    }
    Notify(Message(MM_WOM_DONE, MM_WIM_DATA), front);
  }
}

// Returns true when the header is finished. With 2-byte frames and periods of 200 frames, a header
// of 1000 bytes is 500 frames and needs moves of 200, 200 and 100; only the last returns true.
// Each false sends Run() round its loop, so a request is seen before the next try.
bool WaveDevice::Transfer(WAVEHDR* header) {
  const bool output = direction_ == Direction::kOutput;
  const uint64_t total = header->dwBufferLength / frame_bytes_;
  const uint64_t done = (output ? out_offset_ : header->dwBytesRecorded) / frame_bytes_;
  if (done >= total) return true;
  const snd_pcm_uframes_t n = snd_pcm_uframes_t(std::min<uint64_t>(period_frames_, total - done));
  if (paced_) {
    const Clock::duration wait = pace_.WaitFor(n, output, Clock::now());
    if (wait > Clock::duration::zero()) {
      WaitUnlessInterrupted(wait);
      return false;
    }
  }
  char* at = header->lpData + done * frame_bytes_;
  snd_pcm_sframes_t r = output ? snd_pcm_writei(pcm_.get(), at, n) : snd_pcm_readi(pcm_.get(), at, n);
  if (r == -EAGAIN) {
    WaitForPcm();
    return false;
  }
  if (r < 0 && snd_pcm_recover(pcm_.get(), int(r), /*silent=*/1) == 0) {
    // Recovery leaves the PCM prepared, not running. Output starts again by its threshold, but
    // capture has to be started.
    if (!output && snd_pcm_state(pcm_.get()) == SND_PCM_STATE_PREPARED) snd_pcm_start(pcm_.get());
    return false;
  }
  if (r < 0) {
    // The PCM is gone: keep time without it, so that the caller's stream does not spin, and hand back
    // silence (input) or drop the sound (output).
    WaitUnlessInterrupted(std::chrono::microseconds(uint64_t(n) * 1000000u / rate_));
    if (!output) memset(at, 0, size_t(n) * frame_bytes_);
    r = snd_pcm_sframes_t(n);
  } else if (output && snd_pcm_state(pcm_.get()) == SND_PCM_STATE_PREPARED) {
    // Written, but still below the start threshold; Run() starts the PCM if no other header is
    // queued.
    unstarted_output_ = true;
  }
  // r may be less than n: only what moved counts, and the next call goes on from there.
  pace_.Transferred(uint64_t(r));
  const uint64_t bytes = uint64_t(r) * frame_bytes_;
  if (output) {
    out_offset_ += bytes;
  } else {
    header->dwBytesRecorded += uint32_t(bytes);
  }
  return done + uint64_t(r) >= total;
}

}  // namespace wave_internal
