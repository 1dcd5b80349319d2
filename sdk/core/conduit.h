// Frame conduit: the bounded buffer between one producing and one consuming thread of a client.
//
// A byte ring. In framed mode it also keeps a FIFO index of closed frames, so that the reader takes
// whole frames (media frame records); in byte mode it is a plain byte stream. The conduit never drops
// data by itself: a write that does not fit is refused and the writer decides what to drop.
//
// Signals: the data signal is manual-reset and raised by every write; only a reader that finds the
// ring empty (or short) lowers it. The space signal is auto-reset and only matters with flow control,
// which nothing in the SDK turns on.
//
// A reader with nothing to read waits on the data signal (WaitForData) together with its own stop
// event, so that it wakes when data comes rather than after a fixed sleep. A reader that wants
// nothing for a while (a display whose view is off) sets the conduit to discard: writes then succeed
// and store nothing, so the ring neither fills nor wakes anyone.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>

#include "platform/sync/event.h"
#include "sdk/core/big_buffer.h"
#include "platform/thread/jthread.h"

// The conduit's options, named at every call (a bare number does not convert to them).
enum ConduitKind : int32_t { kByteConduit = 0, kFramedConduit = 1 };  // Create: a byte stream or whole frames
enum FlowControl : int32_t { kNoFlowControl = 0, kWithFlowControl = 1 };
enum FrameEnd : int32_t { kFrameGoesOn = 0, kFrameEnds = 1 };  // Write: whether the bytes close the open frame
// The stream a closed frame belongs to (MediaFrameHeader::stream_index): the first is video on channel 0
// (and all audio), the second video on channel 6.
enum StreamIndex : int32_t { kFirstStream = 0, kSecondStream = 1 };

struct MediaFrameHeader {
  uint8_t* start;        // ring position of the frame's first byte when it was closed; informative
  int32_t length;        // payload bytes
  int32_t time_ms;       // writer's time stamp (file playback), 0 live
  int32_t stream_index;  // 0 = video on channel 0, 1 = video on channel 6
  uint32_t rtp_time = 0;    // the RTP timestamp the writer gave the frame (SetFrameRtpTime), else 0
  int64_t receive_us = 0;   // CLOCK_MONOTONIC microseconds when the frame was closed
};

class CIConduit {
 public:
  virtual ~CIConduit() = default;
  virtual bool Create(int32_t capacity, FlowControl flow_control, int32_t low_water_mark, ConduitKind kind) = 0;
  virtual void Free() = 0;
  virtual void Reset() = 0;
  virtual void SetFlowControl(int32_t flag) = 0;
  virtual int32_t ReadBytes(uint8_t* destination, int32_t count, int32_t* bytes_left, int32_t timeout_ms) = 0;
  virtual bool Write(const uint8_t* source, int32_t length, FrameEnd end_of_frame, int32_t time_ms,
                     StreamIndex stream_index) = 0;
  virtual int32_t GetByteCount() = 0;
  virtual int32_t GetFrameCount() = 0;
  virtual void EndFrame(int32_t time_ms, StreamIndex stream_index) = 0;
  virtual int32_t ReadFrame(uint8_t* destination, int32_t size, int32_t* frames_left, MediaFrameHeader* header,
                            int32_t timeout_ms) = 0;
  virtual void Abort() = 0;
};

class CBufferConduit final : public CIConduit {
 public:
  CBufferConduit() = default;
  ~CBufferConduit() override;
  CBufferConduit(const CBufferConduit&) = delete;
  CBufferConduit& operator=(const CBufferConduit&) = delete;

  // Once per conduit; false when already created, for capacity 0, or when the ring is not obtained.
  bool Create(int32_t capacity, FlowControl flow_control, int32_t low_water_mark, ConduitKind kind) override EXCLUDES(lock_);
  void Free() override EXCLUDES(lock_);
  void Reset() override EXCLUDES(lock_);
  void SetFlowControl(int32_t flag) override { flow_control_.store(flag, std::memory_order_relaxed); }
  // count bytes, or 0 when fewer are stored (then the next call waits for the next write).
  int32_t ReadBytes(uint8_t* destination, int32_t count, int32_t* bytes_left, int32_t timeout_ms) override
      EXCLUDES(lock_);
  // false, with nothing stored, when stopped or when the bytes do not fit.
  bool Write(const uint8_t* source, int32_t length, FrameEnd end_of_frame, int32_t time_ms,
             StreamIndex stream_index) override EXCLUDES(lock_);
  int32_t GetByteCount() override EXCLUDES(lock_);
  int32_t GetFrameCount() override { return frame_count_.load(std::memory_order_relaxed); }
  void EndFrame(int32_t time_ms, StreamIndex stream_index) override EXCLUDES(lock_);
  // The front frame's length, or 0: nothing queued (returns at once), stopped, byte mode, or a
  // destination smaller than the frame (header is filled, the frame stays queued).
  int32_t ReadFrame(uint8_t* destination, int32_t size, int32_t* frames_left, MediaFrameHeader* header,
                    int32_t timeout_ms) override EXCLUDES(lock_);
  // Wakes every waiting reader and writer; all writes fail and all reads return 0 until Reset().
  void Abort() override;

  // Waits up to timeout_ms until the data signal is raised (a write, EndFrame, Abort, WakeReader) or
  // also (when not null) is signalled; true when either was. The signal stays raised until a read
  // finds the conduit empty, so a reader that read everything and then waits sleeps until the next
  // write. An aborted conduit answers at once; the caller checks IsAborted to avoid spinning on it.
  bool WaitForData(uint32_t timeout_ms, Event* also = nullptr);
  // Closed frames queued of one stream (the stream_index of their writes).
  int32_t GetFrameCount(int32_t stream_index);
  // Raises the data signal without data: a waiting reader looks at its state again.
  void WakeReader();
  bool IsAborted() const { return stopped_.load(std::memory_order_relaxed); }
  // While on, what is stored is dropped and every write succeeds without storing or signalling. A
  // frame whose first bytes were dropped is dropped whole, also after the discarding ends.
  void SetDiscard(bool on);
  // The writer's RTP timestamp for the frames it closes from now on (MediaFrameHeader::rtp_time).
  void SetFrameRtpTime(uint32_t rtp_time) EXCLUDES(lock_);

 private:
  void CopyIn(const uint8_t* source, int32_t length) REQUIRES(lock_);
  void CopyOut(uint8_t* destination, int32_t length) REQUIRES(lock_);
  void CloseFrame(int32_t time_ms, int32_t stream_index) REQUIRES(lock_);
  void RaiseSpaceIfFlowControl();

  JMutex lock_;
  std::unique_ptr<Event> data_signal_;   // manual reset
  std::unique_ptr<Event> space_signal_;  // auto reset
  int32_t capacity_ GUARDED_BY(lock_) = 0;
  int32_t used_ GUARDED_BY(lock_) = 0;
  BigBuffer ring_ GUARDED_BY(lock_);
  uint8_t* frame_start_ GUARDED_BY(lock_) = nullptr;
  int32_t read_offset_ GUARDED_BY(lock_) = 0;
  int32_t write_offset_ GUARDED_BY(lock_) = 0;
  std::atomic<bool> stopped_{false};
  int32_t low_water_mark_ = 0;
  std::atomic<int32_t> flow_control_{0};
  std::deque<MediaFrameHeader> frame_index_ GUARDED_BY(lock_);
  int32_t open_frame_bytes_ GUARDED_BY(lock_) = 0;
  std::atomic<int32_t> frame_count_{0};
  uint32_t framed_ = 0;
  std::atomic<bool> discard_{false};
  bool dropping_open_frame_ GUARDED_BY(lock_) = false;
  uint32_t frame_rtp_time_ GUARDED_BY(lock_) = 0;
};
