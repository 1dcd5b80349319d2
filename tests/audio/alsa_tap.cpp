#include "audio/alsa_tap.h"

#include <alsa/asoundlib.h>

#include <atomic>
#include <mutex>

namespace {

std::atomic<uint64_t> g_frames{0};
std::mutex g_observer_mutex;
std::function<void(const int16_t*, uint64_t)> g_observer;

}  // namespace

extern "C" snd_pcm_sframes_t __real_snd_pcm_writei(snd_pcm_t* pcm, const void* buffer, snd_pcm_uframes_t size);

extern "C" snd_pcm_sframes_t __wrap_snd_pcm_writei(snd_pcm_t* pcm, const void* buffer, snd_pcm_uframes_t size) {
  const snd_pcm_sframes_t r = __real_snd_pcm_writei(pcm, buffer, size);
  if (r > 0) {
    {
      std::lock_guard<std::mutex> g(g_observer_mutex);
      if (g_observer) g_observer(static_cast<const int16_t*>(buffer), uint64_t(r));
    }
    g_frames.fetch_add(uint64_t(r));
  }
  return r;
}

namespace alsa_tap {

uint64_t FramesWritten() { return g_frames.load(); }

void SetObserver(std::function<void(const int16_t*, uint64_t)> observer) {
  std::lock_guard<std::mutex> g(g_observer_mutex);
  g_observer = std::move(observer);
}

}  // namespace alsa_tap
