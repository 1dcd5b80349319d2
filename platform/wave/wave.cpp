// The waveOut* and waveIn* calls: handles over the one device of wave_device.h.
#include "platform/wave/wave.h"

#include <new>

#include "platform/wave/wave_device.h"

using wave_internal::WaveDevice;

struct WaveOutDevice {
  WaveDevice device{WaveDevice::Direction::kOutput};
};
struct WaveInDevice {
  WaveDevice device{WaveDevice::Direction::kInput};
};

namespace {

template <typename Handle, typename Proc>
MMRESULT OpenDevice(Handle** out, uint32_t device_id, const WAVEFORMATEX* format, uintptr_t callback,
                    uintptr_t instance, uint32_t flags) {
  if (!out) return MMSYSERR_INVALPARAM;
  *out = nullptr;
  auto* handle = new (std::nothrow) Handle;
  if (!handle) return MMSYSERR_NOMEM;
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
  if (r == MMSYSERR_NOERROR) delete handle;
  return r;
}

template <typename Handle>
WaveDevice* DeviceOf(Handle* handle) {
  return handle ? &handle->device : nullptr;
}

}  // namespace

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
