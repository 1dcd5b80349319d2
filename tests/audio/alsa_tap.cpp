/*
 * Counts the PCM opens, closes and written frames of the linked code and passes accepted samples
 * to an observer. Each wrapper forwards to the real function and returns its result. Opens and
 * frames count only on success, closes before the real call whatever it returns. The counters are
 * atomic and the observer has a mutex, so a test can read or replace them while a device thread
 * writes.
 */
#include "audio/alsa_tap.h"

#include <alsa/asoundlib.h>

#include <atomic>
#include <mutex>

namespace {

std::atomic<uint64_t> g_frames{0};
std::atomic<int> g_opened{0};
std::atomic<int> g_closed{0};
std::mutex g_observer_mutex;
std::function<void(const int16_t*, uint64_t)> g_observer;

}  // namespace

extern "C" int __real_snd_pcm_open(snd_pcm_t** pcm, const char* name, snd_pcm_stream_t stream, int mode);
extern "C" int __real_snd_pcm_close(snd_pcm_t* pcm);

extern "C" int __wrap_snd_pcm_open(snd_pcm_t** pcm, const char* name, snd_pcm_stream_t stream, int mode) {
  const int r = __real_snd_pcm_open(pcm, name, stream, mode);
  if (r == 0) g_opened.fetch_add(1);
  return r;
}

extern "C" int __wrap_snd_pcm_close(snd_pcm_t* pcm) {
  g_closed.fetch_add(1);
  return __real_snd_pcm_close(pcm);
}

extern "C" snd_pcm_sframes_t __real_snd_pcm_writei(snd_pcm_t* pcm, const void* buffer, snd_pcm_uframes_t size);

extern "C" snd_pcm_sframes_t __wrap_snd_pcm_writei(snd_pcm_t* pcm, const void* buffer, snd_pcm_uframes_t size) {
  const snd_pcm_sframes_t r = __real_snd_pcm_writei(pcm, buffer, size);
  if (r > 0) {
    {
      std::lock_guard<std::mutex> g(g_observer_mutex);
      // Runs under the mutex, so an observer must not call SetObserver.
      if (g_observer) g_observer(static_cast<const int16_t*>(buffer), uint64_t(r));
    }
    g_frames.fetch_add(uint64_t(r));
  }
  return r;
}

namespace alsa_tap {

uint64_t FramesWritten() { return g_frames.load(); }
int PcmsOpened() { return g_opened.load(); }
int PcmsClosed() { return g_closed.load(); }

void SetObserver(std::function<void(const int16_t*, uint64_t)> observer) {
  std::lock_guard<std::mutex> g(g_observer_mutex);
  g_observer = std::move(observer);
}

}  // namespace alsa_tap
