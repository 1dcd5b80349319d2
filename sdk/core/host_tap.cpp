/*
 * Passes compressed frames and decoded sound to the host's callbacks, with capture times worked
 * out from the camera's sender reports. Frame and Sound fill a record on the stack and give it to
 * Call, which runs the callback outside the lock. Set and Call share the generation and running
 * fields, by which Set knows whether a callback it replaced is still in use.
 */
#include "sdk/core/host_tap.h"

#include <ctime>

namespace {
constexpr uint64_t kNtpToUnixSeconds = 2208988800u;  // 1900-01-01 to 1970-01-01
}  // namespace

int64_t SenderClock::WallTimeUs(uint32_t rtp_time) const {
  if (!known || clock_rate <= 0) return 0;
  const int64_t seconds = int64_t(ntp >> 32) - int64_t(kNtpToUnixSeconds);
  // The low 32 bits are a binary fraction of a second: 0x80000000 gives 500000 us. The product
  // stays below 2^52, so 64 bits hold it.
  const int64_t fraction_us = int64_t(((ntp & 0xFFFFFFFFu) * 1000000u) >> 32);
  // The signed distance in RTP ticks: the RTP clock wraps, the difference does too.
  const int64_t ticks = int32_t(rtp_time - rtp);
  // From rtp 0xFFFFFF00 to rtp_time 0x200 is 768 ticks, which adds 8533 us at 90000 Hz; a time
  // before the report gives negative ticks and is subtracted.
  return seconds * 1000000 + fraction_us + ticks * 1000000 / clock_rate;
}

int64_t HostNowUs() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return int64_t(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

template <typename Info>
void HostCallback<Info>::Set(Fn fn, void* user) {
  MutexLock g(lock_);
  fn_ = fn;
  user_ = fn ? user : nullptr;
  // A call already running carries an older generation and is waited for. One that starts during
  // the wait carries this generation or a later one, so a busy new callback cannot hold Set up.
  const uint64_t generation = ++generation_;
  armed_.store(fn != nullptr, std::memory_order_release);
  if (running_ && running_thread_ == std::this_thread::get_id()) return;  // from inside the callback
  while (running_ && running_generation_ < generation) g.Wait(idle_);
}

template <typename Info>
void HostCallback<Info>::Call(KVNET_HANDLE handle, const Info& info, std::atomic<uint32_t>& errors) {
  if (!armed()) return;
  Fn fn;
  void* user;
  {
    MutexLock g(lock_);
    // Set may have cleared the callback since the unlocked test above.
    if (!fn_) return;
    fn = fn_;
    user = user_;
    running_ = true;
    running_generation_ = generation_;
    running_thread_ = std::this_thread::get_id();
  }
  try {
    fn(handle, &info, user);
  } catch (...) {
    errors.fetch_add(1, std::memory_order_relaxed);
  }
  MutexLock g(lock_);
  running_ = false;
  idle_.notify_all();
}

template class HostCallback<KVNET_FRAME_INFO>;
template class HostCallback<KVNET_SOUND_INFO>;

void HostTaps::Frame(KVNET_HANDLE handle, const uint8_t* data, int32_t length, int32_t codec, bool audio, bool key,
                     int32_t stream_index, uint32_t rtp_time, uint32_t file_time_ms, bool live) {
  if (!frames.armed() || !data || length <= 0) return;
  KVNET_FRAME_INFO f{};
  f.size = sizeof f;
  f.codec = codec;
  f.is_audio = audio ? 1 : 0;
  f.key_frame = key ? 1 : 0;
  f.stream_index = stream_index;
  f.length = length;
  f.data = data;
  f.rtp_time = live ? rtp_time : 0;
  f.file_time_ms = live ? 0 : file_time_ms;
  f.receive_time_us = HostNowUs();
  f.capture_time_us = live ? (audio ? audio_clock : video_clock).WallTimeUs(rtp_time) : 0;
  f.seek_count = live ? 0 : file_seeks;
  frames.Call(handle, f, errors);
}

void HostTaps::Sound(KVNET_HANDLE handle, const int16_t* samples, int32_t count, uint32_t rtp_time,
                     uint32_t file_time_ms, bool live) {
  if (!sound.armed() || !samples || count <= 0) return;
  KVNET_SOUND_INFO s{};
  s.size = sizeof s;
  s.sample_rate = 16000;
  s.sample_count = count;
  s.samples = samples;
  s.rtp_time = live ? rtp_time : 0;
  s.file_time_ms = live ? 0 : file_time_ms;
  s.receive_time_us = HostNowUs();
  s.capture_time_us = live ? audio_clock.WallTimeUs(rtp_time) : 0;
  sound.Call(handle, s, errors);
}

bool AnnexBIsKeyFrame(const uint8_t* data, int32_t length, int32_t codec) {
  if (codec == KVNET_VIDEO_JPEG) return true;
  // Each NAL unit follows a 00 00 01 (the three last bytes of a four-byte start code too).
  for (int32_t i = 0; i + 3 < length; ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
    const uint8_t header = data[i + 3];
    if (codec == KVNET_VIDEO_H265) {
      // The type sits in bits 1 to 6: header 0x26 gives 19, inside the range below.
      const uint8_t type = (header >> 1) & 0x3F;
      if ((type >= 16 && type <= 21) || type == 32) return true;
    } else {
      const uint8_t type = header & 0x1F;
      if (type == 5 || type == 7) return true;
    }
    // Together with the loop's own step this moves past the start code to the header byte.
    i += 2;
  }
  return false;
}
