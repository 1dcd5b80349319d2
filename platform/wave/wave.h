// Wave audio output and input on ALSA PCMs.
//
// A device is a PCM opened in interleaved mode with the caller's format. The wave mapper (device id
// WAVE_MAPPER, or 0) is the PCM named by the environment variable TOVEX_WAVE_PCM, else "default".
// With no sound device (no configuration and no card), opening "default" fails and so does
// waveOutOpen / waveInOpen.
//
// Each open device has a thread of its own that plays (or captures) the queued headers in the order they
// were queued. A header is done when all its bytes were handed to ALSA (output: up to one PCM buffer,
// about 100 ms, may still be sounding) or captured (input); the device then clears WHDR_INQUEUE, sets
// WHDR_DONE and reports it:
//   CALLBACK_THREAD:   PostThreadMessage(dwCallback, MM_WOM_DONE / MM_WIM_DATA, handle, header). A
//                      completion to a thread that has no message queue yet is kept and posted, in order,
//                      as soon as the thread has one.
//   CALLBACK_FUNCTION: dwCallback(handle, WOM_DONE / WIM_DATA, dwInstance, header, 0), called on the
//                      device thread without any lock of the layer held, so it may queue a header again
//                      (waveOutWrite / waveInAddBuffer). It must not call Reset or Close.
//   CALLBACK_NULL:     nothing; the caller polls WHDR_DONE.
// Open and close are reported the same way (MM_WOM_OPEN/CLOSE, MM_WIM_OPEN/CLOSE) from the calling
// thread, the close after every completion of the device.
//
// Close fails with WAVERR_STILLPLAYING while any header is queued; Reset returns every queued header
// (done, in order, reported as above) before it returns, and stops the PCM at once. A queued header
// belongs to the device: the caller must not touch it until it is reported done. dwLoops and the loop
// flags are ignored (every header plays once).
//
// TOVEX_WAVE_PACED=1 makes the device thread keep to the sample rate by the system clock, for PCMs that
// have no clock of their own (the file plugin over null, as tests use it): output runs at most one PCM
// buffer ahead of real time and input delivers a block only once its time has passed.
#pragma once

#include <cstdint>

using MMRESULT = uint32_t;

constexpr MMRESULT MMSYSERR_NOERROR = 0;
constexpr MMRESULT MMSYSERR_ERROR = 1;
constexpr MMRESULT MMSYSERR_BADDEVICEID = 2;
constexpr MMRESULT MMSYSERR_ALLOCATED = 4;  // the PCM is busy
constexpr MMRESULT MMSYSERR_INVALHANDLE = 5;
constexpr MMRESULT MMSYSERR_NODRIVER = 6;  // no such PCM: no sound device
constexpr MMRESULT MMSYSERR_NOMEM = 7;
constexpr MMRESULT MMSYSERR_INVALFLAG = 10;
constexpr MMRESULT MMSYSERR_INVALPARAM = 11;
constexpr MMRESULT WAVERR_BADFORMAT = 32;
constexpr MMRESULT WAVERR_STILLPLAYING = 33;
constexpr MMRESULT WAVERR_UNPREPARED = 34;

constexpr uint32_t WAVE_MAPPER = 0xFFFFFFFFu;
constexpr uint16_t WAVE_FORMAT_PCM = 1;

constexpr uint32_t CALLBACK_NULL = 0x00000000;
constexpr uint32_t CALLBACK_THREAD = 0x00020000;
constexpr uint32_t CALLBACK_FUNCTION = 0x00030000;

constexpr uint32_t MM_WOM_OPEN = 0x3BB;
constexpr uint32_t MM_WOM_CLOSE = 0x3BC;
constexpr uint32_t MM_WOM_DONE = 0x3BD;
constexpr uint32_t MM_WIM_OPEN = 0x3BE;
constexpr uint32_t MM_WIM_CLOSE = 0x3BF;
constexpr uint32_t MM_WIM_DATA = 0x3C0;
constexpr uint32_t WOM_OPEN = MM_WOM_OPEN;
constexpr uint32_t WOM_CLOSE = MM_WOM_CLOSE;
constexpr uint32_t WOM_DONE = MM_WOM_DONE;
constexpr uint32_t WIM_OPEN = MM_WIM_OPEN;
constexpr uint32_t WIM_CLOSE = MM_WIM_CLOSE;
constexpr uint32_t WIM_DATA = MM_WIM_DATA;

constexpr uint32_t WHDR_DONE = 0x01;
constexpr uint32_t WHDR_PREPARED = 0x02;
constexpr uint32_t WHDR_BEGINLOOP = 0x04;
constexpr uint32_t WHDR_ENDLOOP = 0x08;
constexpr uint32_t WHDR_INQUEUE = 0x10;

struct WAVEFORMATEX {
  uint16_t wFormatTag;  // WAVE_FORMAT_PCM
  uint16_t nChannels;
  uint32_t nSamplesPerSec;
  uint32_t nAvgBytesPerSec;
  uint16_t nBlockAlign;  // nChannels * wBitsPerSample / 8
  uint16_t wBitsPerSample;  // 8 (unsigned) or 16 (signed, little-endian)
  uint16_t cbSize;
};

struct WAVEHDR {
  char* lpData;  // not owned
  uint32_t dwBufferLength;
  uint32_t dwBytesRecorded;  // input: bytes captured into lpData
  uintptr_t dwUser;
  uint32_t dwFlags;  // WHDR_*; written by the device only while WHDR_INQUEUE is set
  uint32_t dwLoops;
  WAVEHDR* lpNext;
  uintptr_t reserved;
};

struct WaveOutDevice;
struct WaveInDevice;
using HWAVEOUT = WaveOutDevice*;
using HWAVEIN = WaveInDevice*;

// The CALLBACK_FUNCTION form: (device handle, WOM_* / WIM_*, dwInstance, header or 0, 0).
using WaveOutProc = void (*)(HWAVEOUT, uint32_t message, uintptr_t instance, uintptr_t param1, uintptr_t param2);
using WaveInProc = void (*)(HWAVEIN, uint32_t message, uintptr_t instance, uintptr_t param1, uintptr_t param2);

// Output. waveOutOpen stores the handle in *phwo (null on failure).
MMRESULT waveOutOpen(HWAVEOUT* phwo, uint32_t device_id, const WAVEFORMATEX* format, uintptr_t callback,
                     uintptr_t instance, uint32_t flags);
// Marks the header prepared; preparing a prepared header does nothing.
MMRESULT waveOutPrepareHeader(HWAVEOUT hwo, WAVEHDR* header, uint32_t header_size);
// WAVERR_STILLPLAYING while the header is queued.
MMRESULT waveOutUnprepareHeader(HWAVEOUT hwo, WAVEHDR* header, uint32_t header_size);
// Queues the header behind the others; WAVERR_UNPREPARED unless prepared, WAVERR_STILLPLAYING when queued.
MMRESULT waveOutWrite(HWAVEOUT hwo, WAVEHDR* header, uint32_t header_size);
MMRESULT waveOutReset(HWAVEOUT hwo);
// WAVERR_STILLPLAYING while headers are queued; otherwise closes the PCM and frees the handle.
MMRESULT waveOutClose(HWAVEOUT hwo);

// Input: capture begins with waveInStart and fills the queued headers in order.
MMRESULT waveInOpen(HWAVEIN* phwi, uint32_t device_id, const WAVEFORMATEX* format, uintptr_t callback,
                    uintptr_t instance, uint32_t flags);
MMRESULT waveInPrepareHeader(HWAVEIN hwi, WAVEHDR* header, uint32_t header_size);
MMRESULT waveInUnprepareHeader(HWAVEIN hwi, WAVEHDR* header, uint32_t header_size);
// Queues an empty buffer (dwBytesRecorded = 0) behind the others.
MMRESULT waveInAddBuffer(HWAVEIN hwi, WAVEHDR* header, uint32_t header_size);
MMRESULT waveInStart(HWAVEIN hwi);
// Stops capture; the queued headers come back done, the one being filled with what it holds.
MMRESULT waveInReset(HWAVEIN hwi);
MMRESULT waveInClose(HWAVEIN hwi);

// The text of a result, as its cause in a log line: what the result means and, for an open that
// failed on this thread with this result, the PCM's name and ALSA's reason, e.g. "no sound device
// (PCM "default": No such file or directory)". NUL-terminated in text (size > 0); MMSYSERR_NOERROR,
// or MMSYSERR_INVALPARAM for a null text or size 0.
MMRESULT waveOutGetErrorText(MMRESULT result, char* text, uint32_t size);
MMRESULT waveInGetErrorText(MMRESULT result, char* text, uint32_t size);

// ALSA's own messages (snd_lib_error_set_handler, process-wide): with a sink, each message is
// formatted into one line and handed to it, on the thread that caused it, instead of ALSA writing
// it to stderr; a null sink gives ALSA back its own handler.
using WaveLibraryMessageSink = void (*)(const char* text);
void waveSetLibraryMessageSink(WaveLibraryMessageSink sink);
