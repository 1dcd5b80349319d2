// The waveOut* and waveIn* calls: handles over the one device of wave_device.h.
#include "platform/wave/wave.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <new>

#include "platform/wave/wave_device.h"

using wave_internal::WaveDevice;

// Each direction has a type of its own, so the compiler rejects an input handle passed to a
// waveOut call.
struct WaveOutDevice {
  WaveDevice device{WaveDevice::Direction::kOutput};
};
struct WaveInDevice {
  WaveDevice device{WaveDevice::Direction::kInput};
};

namespace {

// Allocates the handle, opens its device and stores the handle only on success. The open
// notification runs inside device.Open, so a callback function gets the handle before *out holds
// it and must use its argument.
template <typename Handle, typename Proc>
MMRESULT OpenDevice(Handle** out, uint32_t device_id, const WAVEFORMATEX* format, uintptr_t callback,
                    uintptr_t instance, uint32_t flags) {
  if (!out) return MMSYSERR_INVALPARAM;
  *out = nullptr;
  auto* handle = new (std::nothrow) Handle;
  if (!handle) return MMSYSERR_NOMEM;
  // For CALLBACK_THREAD this is a thread id in pointer form; the device calls the lambda below
  // only for CALLBACK_FUNCTION.
  auto proc = reinterpret_cast<Proc>(callback);
  const MMRESULT r = handle->device.Open(
      reinterpret_cast<uintptr_t>(handle), device_id, format, callback, flags,
      [handle, proc, instance](uint32_t message, WAVEHDR* header) {
        proc(handle, message, instance, reinterpret_cast<uintptr_t>(header), 0);
      });
  if (r != MMSYSERR_NOERROR) {
    delete handle;
    return r;
  }
  *out = handle;
  return MMSYSERR_NOERROR;
}

template <typename Handle>
MMRESULT CloseDevice(Handle* handle) {
  if (!handle) return MMSYSERR_INVALHANDLE;
  const MMRESULT r = handle->device.Close();
  // A failed close, such as WAVERR_STILLPLAYING, leaves the handle valid for another try. On
  // success the close notification has already run, so its callback still saw a live handle.
  if (r == MMSYSERR_NOERROR) delete handle;
  return r;
}

template <typename Handle>
WaveDevice* DeviceOf(Handle* handle) {
  return handle ? &handle->device : nullptr;
}

}  // namespace

// Evaluates the handle twice, so pass a plain variable; with a null handle the call and its
// arguments are not evaluated.
#define TOVEX_WAVE_CALL(handle, call) \
  (DeviceOf(handle) ? DeviceOf(handle)->call : MMSYSERR_INVALHANDLE)

MMRESULT waveOutOpen(HWAVEOUT* phwo, uint32_t device_id, const WAVEFORMATEX* format, uintptr_t callback,
                     uintptr_t instance, uint32_t flags) {
  return OpenDevice<WaveOutDevice, WaveOutProc>(phwo, device_id, format, callback, instance, flags);
}
MMRESULT waveOutPrepareHeader(HWAVEOUT hwo, WAVEHDR* header, uint32_t size) {
  return TOVEX_WAVE_CALL(hwo, Prepare(header, size));
}
MMRESULT waveOutUnprepareHeader(HWAVEOUT hwo, WAVEHDR* header, uint32_t size) {
  return TOVEX_WAVE_CALL(hwo, Unprepare(header, size));
}
MMRESULT waveOutWrite(HWAVEOUT hwo, WAVEHDR* header, uint32_t size) { return TOVEX_WAVE_CALL(hwo, Queue(header, size)); }
MMRESULT waveOutReset(HWAVEOUT hwo) { return TOVEX_WAVE_CALL(hwo, Reset()); }
MMRESULT waveOutClose(HWAVEOUT hwo) { return CloseDevice(hwo); }

MMRESULT waveInOpen(HWAVEIN* phwi, uint32_t device_id, const WAVEFORMATEX* format, uintptr_t callback,
                    uintptr_t instance, uint32_t flags) {
  return OpenDevice<WaveInDevice, WaveInProc>(phwi, device_id, format, callback, instance, flags);
}
MMRESULT waveInPrepareHeader(HWAVEIN hwi, WAVEHDR* header, uint32_t size) {
  return TOVEX_WAVE_CALL(hwi, Prepare(header, size));
}
MMRESULT waveInUnprepareHeader(HWAVEIN hwi, WAVEHDR* header, uint32_t size) {
  return TOVEX_WAVE_CALL(hwi, Unprepare(header, size));
}
MMRESULT waveInAddBuffer(HWAVEIN hwi, WAVEHDR* header, uint32_t size) { return TOVEX_WAVE_CALL(hwi, Queue(header, size)); }
MMRESULT waveInStart(HWAVEIN hwi) { return TOVEX_WAVE_CALL(hwi, Start()); }
MMRESULT waveInReset(HWAVEIN hwi) { return TOVEX_WAVE_CALL(hwi, Reset()); }
MMRESULT waveInClose(HWAVEIN hwi) { return CloseDevice(hwi); }

namespace {

// Returns string literals, so the caller frees nothing, and a result outside the table still gets
// a text.
const char* ResultMeaning(MMRESULT result) {
  switch (result) {
    case MMSYSERR_NOERROR: return "no error";
    case MMSYSERR_ERROR: return "the device failed";
    case MMSYSERR_BADDEVICEID: return "no such device";
    case MMSYSERR_ALLOCATED: return "the device is busy";
    case MMSYSERR_INVALHANDLE: return "not an open device";
    case MMSYSERR_NODRIVER: return "no sound device";
    case MMSYSERR_NOMEM: return "out of memory";
    case MMSYSERR_INVALFLAG: return "an unknown flag";
    case MMSYSERR_INVALPARAM: return "an invalid parameter";
    case WAVERR_BADFORMAT: return "the device does not take this format";
    case WAVERR_STILLPLAYING: return "buffers are still queued";
    case WAVERR_UNPREPARED: return "the buffer is not prepared";
  }
  return "unknown result";
}

// Adds the detail only when this thread's last failed open had the same result: after a failure
// with MMSYSERR_NODRIVER, asking for MMSYSERR_NOMEM gives just "out of memory". Text that does not
// fit is cut and still ends in NUL.
MMRESULT ErrorText(MMRESULT result, char* text, uint32_t size) {
  if (!text || size == 0) return MMSYSERR_INVALPARAM;
  const wave_internal::OpenFailure& last = wave_internal::LastOpenFailure();
  if (result != MMSYSERR_NOERROR && last.result == result && last.detail[0] != '\0')
    snprintf(text, size, "%s (%s)", ResultMeaning(result), last.detail);
  else
    snprintf(text, size, "%s", ResultMeaning(result));
  return MMSYSERR_NOERROR;
}

std::atomic<WaveLibraryMessageSink> g_sink{nullptr};

void AlsaMessage(const char* file, int line, const char* function, int error, const char* format, ...) {
  (void)file, (void)line;
  // Read once, so that a sink removed in the meantime can't lead to a call through null.
  const WaveLibraryMessageSink sink = g_sink.load();
  if (!sink) return;
  char text[512];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) return;
  // vsnprintf returns the length it wanted: a message of 600 characters gives n = 600, but text
  // holds 511 of them, and no room is left for the error.
  size_t used = std::min(size_t(n), sizeof text - 1);
  if (error != 0 && used < sizeof text - 1) snprintf(text + used, sizeof text - used, ": %s", snd_strerror(error));
  // Room for 511 characters of text, the separator and a function name of up to 86; a longer name
  // cuts the end of the text.
  char whole[600];
  snprintf(whole, sizeof whole, "%s: %s", function ? function : "?", text);
  sink(whole);
}

}  // namespace

MMRESULT waveOutGetErrorText(MMRESULT result, char* text, uint32_t size) { return ErrorText(result, text, size); }
MMRESULT waveInGetErrorText(MMRESULT result, char* text, uint32_t size) { return ErrorText(result, text, size); }

void waveSetLibraryMessageSink(WaveLibraryMessageSink sink) {
  // Stored before the handler is installed, so that AlsaMessage finds it from the first message
  // on.
  g_sink.store(sink);
  snd_lib_error_set_handler(sink ? &AlsaMessage : nullptr);
}
