/*
 * Moves captured sound from the device's callback to a reader through two queues of block
 * pointers, free and filled, under one lock. Open fills the free queue, hands the slots to the
 * device and starts it; OnData then copies each finished buffer into a block, and Read copies the
 * oldest one out and frees it. Close sets stopping_ before resetting the device, so that returning
 * buffers are not queued again.
 */
#include "sdk/audio/wave_in.h"

#include <cstring>
#include <new>

// The rates follow from the format: 16000 samples of 2 bytes make 32000 bytes a second.
CWaveIn::CWaveIn() : format_{WAVE_FORMAT_PCM, 1, 16000, 32000, 2, 16, 0} {
  lock_.Init();
  prepared_.reserve(kSlotCount);
}

CWaveIn::~CWaveIn() { Close(); }

// A successful open is closed again at once, so the probe does not hold the device.
const char* CWaveIn::WhyNoDevice() {
  const WAVEFORMATEX format{WAVE_FORMAT_PCM, 1, 16000, 32000, 2, 16, 0};
  HWAVEIN device = nullptr;
  switch (waveInOpen(&device, WAVE_MAPPER, &format, 0, 0, CALLBACK_NULL)) {
    case MMSYSERR_NOERROR:
      waveInClose(device);
      return nullptr;
    case MMSYSERR_NODRIVER: return "no capture device";
    case MMSYSERR_ALLOCATED: return "the capture device is busy";
    case WAVERR_BADFORMAT: return "the capture device does not take 16 kHz mono 16-bit sound";
    case MMSYSERR_NOMEM: return "no memory for the capture device";
    default: return "the capture device cannot be opened";
  }
}

int32_t CWaveIn::Open() {
  stopping_ = 0;
  if (device_) return 1;
  data_event_.reset(new (std::nothrow) Event(/*manual_reset=*/true, /*initially_signalled=*/false));
  if (!data_event_) return 0;
  {
    JMutexLock g(lock_);
    free_.clear();
    filled_.clear();
    for (auto& block : pool_) free_.push_back(block);
  }
  last_result_ = waveInOpen(&device_, WAVE_MAPPER, &format_, reinterpret_cast<uintptr_t>(&InputCallback),
                            reinterpret_cast<uintptr_t>(this), CALLBACK_FUNCTION);
  if (last_result_ != MMSYSERR_NOERROR) {
    // With no device, Close skips the device calls and only drops the event.
    device_ = nullptr;
    Close();
    return 0;
  }
  queued_ = 0;
  for (Slot& slot : slots_) {
    slot.header = WAVEHDR{};
    slot.header.lpData = reinterpret_cast<char*>(slot.data);
    slot.header.dwBufferLength = kBlockBytes;
    if (waveInPrepareHeader(device_, &slot.header, sizeof(WAVEHDR)) == MMSYSERR_NOERROR)
      prepared_.push_back(&slot.header);
    // A slot that cannot be queued is simply missing from the device.
    if (waveInAddBuffer(device_, &slot.header, sizeof(WAVEHDR)) == MMSYSERR_NOERROR) ++queued_;
  }
  last_result_ = waveInStart(device_);
  if (last_result_ != MMSYSERR_NOERROR) {
    Close();
    return 0;
  }
  return 1;
}

void CWaveIn::InputCallback(HWAVEIN device, uint32_t message, uintptr_t instance, uintptr_t param1, uintptr_t) {
  if (message != WIM_DATA) return;
  reinterpret_cast<CWaveIn*>(instance)->OnData(device, reinterpret_cast<WAVEHDR*>(param1));
}

// Filled and free blocks add up to 16. With 3 filled, a free block is used and 4 are filled; with
// 16 filled, the oldest is taken from the front, overwritten and put at the back, so 16 remain.
void CWaveIn::OnData(HWAVEIN device, WAVEHDR* header) {
  {
    JMutexLock g(lock_);
    // A reader sixteen blocks behind loses its oldest block.
    BlockQueue& source = free_.empty() ? filled_ : free_;
    uint8_t* block = source.pop_front();
    memcpy(block, header->lpData, kBlockBytes);
    filled_.push_back(block);
  }
  --queued_;
  data_event_->Set();
  // Buffers returned by the reset in Close stop here; queued again, they would be back on the
  // device while Close unprepares them.
  if (stopping_) return;
  header->dwBufferLength = kBlockBytes;
  if (waveInAddBuffer(device, header, sizeof(WAVEHDR)) == MMSYSERR_NOERROR) ++queued_;
}

int32_t CWaveIn::Read(void* destination) {
  if (!data_event_) return 0;
  bool empty;
  {
    JMutexLock g(lock_);
    empty = filled_.empty();
  }
  // Waits without the lock, since OnData needs it to deliver a block.
  if (empty) data_event_->Wait(kReadWaitMs);
  JMutexLock g(lock_);
  // Tested again because the wait may have timed out, or been ended by a late signal for a block
  // already taken.
  if (filled_.empty()) return 0;
  uint8_t* block = filled_.pop_front();
  memcpy(destination, block, kBlockBytes);
  free_.push_back(block);
  // Blocks still queued are found by the next call's emptiness test, not by the event.
  data_event_->Reset();
  return 1;
}

// The order is needed: the reset returns the buffers before their headers are unprepared, and the
// event goes last because the callback raises it. A second call finds no device and does no harm.
int32_t CWaveIn::Close() {
  stopping_ = 1;
  if (device_) {
    // The queued buffers come back through the callback, which no longer queues them again.
    waveInReset(device_);
    for (WAVEHDR* header : prepared_) waveInUnprepareHeader(device_, header, sizeof(WAVEHDR));
    prepared_.clear();
    waveInClose(device_);
    device_ = nullptr;
  }
  data_event_.reset();
  return 1;
}
