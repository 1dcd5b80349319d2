// The audio player of a client: a worker thread that keeps the default wave output fed from the client's
// audio conduit (16 kHz mono 16-bit PCM, written by the sources while audio_play is 1). It plays
// whatever arrives, in buffers of exactly 800 bytes (25 ms); when nothing arrives it waits, producing no
// silence.
//
// The device reports finished buffers as MM_WOM_DONE messages to the player thread's queue; Stop posts
// WM_SOUND_CLOSE to the same queue, and the player then resets the device, takes every buffer back and
// closes the device after the last one. A device that cannot be opened ends the thread at once: the
// client runs without sound and audio_end_flag is 1.
//
// Use: set client and conduit, AllocateBuffers, Start; at the end Stop, FreeBuffers (the destructor
// does both).
#pragma once

#include <cstdint>
#include <memory>

#include "platform/message/thread_message.h"
#include "platform/sync/event.h"
#include "platform/thread/jthread.h"
#include "platform/wave/wave.h"
#include "sdk/core/polled.h"

class CBufferConduit;
struct ClientRecord;

class CAVSound : public JThread {
 public:
  static constexpr int kBufferCount = 16;
  static constexpr uint32_t kBlockBytes = 1024;  // allocated per header
  static constexpr int32_t kPlayBytes = 800;     // what each buffer plays: 400 samples, 25 ms
  static constexpr int32_t kReadTimeoutMs = 60;  // bounds a wait for data; a write or Stop ends it sooner
  static constexpr uint32_t WM_SOUND_CLOSE = WM_USER + 10;

  CAVSound() = default;
  ~CAVSound() override;

  // 1, or 0 when a block could not be allocated (the blocks obtained are freed by FreeBuffers).
  int32_t AllocateBuffers();
  // Ends the thread and waits for it without time limit.
  void Stop();
  void FreeBuffers();

  ClientRecord* client = nullptr;     // not owned
  CBufferConduit* conduit = nullptr;  // not owned; the client's audio conduit (byte mode)
  // The output buffers; each lpData points into its kBlockBytes block of blocks. Touched only by the
  // player thread while it runs.
  WAVEHDR headers[kBufferCount]{};
  std::unique_ptr<char[]> blocks[kBufferCount];
  HWAVEOUT m_hWaveOut = nullptr;  // player thread only; null while no device is open
  int32_t closing = 0;            // player thread only: from WM_SOUND_CLOSE on, done buffers stay idle
  Polled<int32_t> stop;           // set by Stop; every wait for data gives up

 protected:
  void* Thread() override;

 private:
  // Reads exactly kPlayBytes into the header; false once stop is set.
  bool Fill(WAVEHDR* header);
  // Scales the filled samples by the client's audio_volume percent (none at 100).
  void Scale(WAVEHDR* header) const;
  // Prepares and writes a filled header; true when it is queued on the device.
  bool Queue(WAVEHDR* header);
  // The message loop; returns when the device has closed (or with nothing left to wait for).
  void PlayMessages(int32_t queued);
  void UnprepareAll();
  void End();

  Event stop_event_{/*manual_reset=*/true, /*initially_signalled=*/false};  // raised with stop
};
