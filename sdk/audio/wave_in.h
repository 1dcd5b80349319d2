// Capture of the operator's microphone in fixed blocks: 640 bytes = 320 samples = 20 ms of 16 kHz mono
// 16-bit PCM, exactly one frame for the voice encoder.
//
// Sixteen device buffers and a pool of sixteen blocks live inside the object: capture never allocates.
// The device's callback copies each captured buffer into a block of the filled queue and queues the
// buffer again; when the reader has fallen sixteen blocks behind, the oldest captured block is
// overwritten, so the filled queue always holds the most recent sound. Every block is always in exactly
// one of the two queues (or being copied under the lock).
//
// Threads: the reader calls Read; the device calls back on its own thread. Open and Close are called
// while no reader runs. Each object is opened once in its life.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/sync/event.h"
#include "platform/thread/jthread.h"
#include "platform/wave/wave.h"

class CWaveIn {
 public:
  static constexpr int kSlotCount = 16;
  static constexpr uint32_t kBlockBytes = 640;
  static constexpr uint32_t kReadWaitMs = 10;

  CWaveIn();
  ~CWaveIn();
  CWaveIn(const CWaveIn&) = delete;
  CWaveIn& operator=(const CWaveIn&) = delete;

  // 1 when capture runs (also when it already did), 0 on failure (with everything undone;
  // last_result() then says what the device layer answered).
  int32_t Open() EXCLUDES(lock_);
  MMRESULT last_result() const { return last_result_; }
  // Copies the oldest captured block (kBlockBytes) to destination: 1, or 0 when none came within 10 ms.
  int32_t Read(void* destination) EXCLUDES(lock_);
  // Stops capture and closes the device. Always 1.
  int32_t Close();

  // Whether the capture device opens with this format, tried without capturing: null when it does,
  // else why not (e.g. "no capture device").
  static const char* WhyNoDevice();

 private:
  // A fixed ring of block pointers: the queues never allocate.
  class BlockQueue {
   public:
    bool empty() const { return count_ == 0; }
    void clear() { head_ = count_ = 0; }
    void push_back(uint8_t* block) { blocks_[(head_ + count_++) % kSlotCount] = block; }
    uint8_t* pop_front() {
      uint8_t* b = blocks_[head_];
      head_ = (head_ + 1) % kSlotCount;
      --count_;
      return b;
    }

   private:
    uint8_t* blocks_[kSlotCount]{};
    int head_ = 0;
    int count_ = 0;
  };
  struct Slot {
    WAVEHDR header;
    uint8_t data[kBlockBytes];
  };

  static void InputCallback(HWAVEIN device, uint32_t message, uintptr_t instance, uintptr_t param1, uintptr_t);
  void OnData(HWAVEIN device, WAVEHDR* header) EXCLUDES(lock_);

  const WAVEFORMATEX format_;
  HWAVEIN device_ = nullptr;  // the opener's; the callback uses the handle it is given
  Slot slots_[kSlotCount]{};
  std::vector<WAVEHDR*> prepared_;  // opener only
  std::atomic<int32_t> stopping_{0};  // from the start of Close: captured buffers are not queued again
  std::atomic<int32_t> queued_{0};    // buffers on the device (diagnostic)
  uint8_t pool_[kSlotCount][kBlockBytes]{};
  JMutex lock_;
  BlockQueue free_ GUARDED_BY(lock_);
  BlockQueue filled_ GUARDED_BY(lock_);  // capture order, oldest at the front
  std::unique_ptr<Event> data_event_;  // manual reset: raised per captured block, lowered by Read
  MMRESULT last_result_ = MMSYSERR_NOERROR;
};
