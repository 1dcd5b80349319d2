/*
 * Passes bytes between threads through a ring whose used_ count, offsets and frame index are
 * changed under lock_. Write copies in at write_offset_; in framed mode the piece that ends a
 * frame, or EndFrame, appends a record with the frame's length. ReadFrame takes the front record
 * and copies that many bytes from read_offset_, so records and bytes have to leave in the same
 * order. Create comes first, because it sets up the lock, the signals and the ring; after Abort
 * only Reset lets data through again.
 */
#include "sdk/core/conduit.h"

#include <algorithm>
#include <cstring>
#include <ctime>

namespace {
constexpr int32_t kRewindOffset = 64 * 1024;
}  // namespace

CBufferConduit::~CBufferConduit() { Free(); }

bool CBufferConduit::Create(int32_t capacity, FlowControl flow_control, int32_t low_water_mark, ConduitKind kind) {
  // The initialized lock doubles as the mark of a created conduit, so a second Create is refused
  // even when the first got no ring.
  if (lock_.IsInitialized()) return false;
  lock_.Init();
  data_signal_ = std::make_unique<Event>(/*manual_reset=*/true, /*initially_signalled=*/false);
  // Starts raised, so that with flow control the first Write need not wait for a reader.
  space_signal_ = std::make_unique<Event>(/*manual_reset=*/false, /*initially_signalled=*/true);
  JMutexLock g(lock_);
  if (capacity > 0) ring_ = BigBuffer(size_t(capacity));
  capacity_ = ring_ ? capacity : 0;
  low_water_mark_ = low_water_mark;
  flow_control_.store(flow_control, std::memory_order_relaxed);
  framed_ = kind == kFramedConduit ? 1 : 0;
  used_ = read_offset_ = write_offset_ = open_frame_bytes_ = 0;
  frame_count_.store(0, std::memory_order_relaxed);
  stopped_.store(false, std::memory_order_relaxed);
  frame_start_ = ring_.get();
  return static_cast<bool>(ring_);
}

void CBufferConduit::Free() {
  JMutexLock g(lock_);
  if (!ring_) return;
  ring_.reset();
  capacity_ = used_ = read_offset_ = write_offset_ = 0;
  frame_index_.clear();
  open_frame_bytes_ = 0;
  frame_start_ = nullptr;
}

void CBufferConduit::RaiseSpaceIfFlowControl() {
  if (flow_control_.load(std::memory_order_relaxed) && space_signal_) space_signal_->Set();
}

// The caller has checked that length fits the free space. With capacity 100 and write_offset_ 90,
// 25 bytes go in as 10 at the end and 15 at the start, leaving the offset at 15. A length equal to
// the tail takes the second branch too, so the offset becomes 0 and stays below capacity_.
void CBufferConduit::CopyIn(const uint8_t* source, int32_t length) {
  const int32_t tail = capacity_ - write_offset_;
  if (length < tail) {
    memcpy(ring_.get() + write_offset_, source, size_t(length));
    write_offset_ += length;
  } else {
    memcpy(ring_.get() + write_offset_, source, size_t(tail));
    memcpy(ring_.get(), source + tail, size_t(length - tail));
    write_offset_ = length - tail;
  }
}

void CBufferConduit::CopyOut(uint8_t* destination, int32_t length) {
  const int32_t tail = capacity_ - read_offset_;
  if (length < tail) {
    memcpy(destination, ring_.get() + read_offset_, size_t(length));
    read_offset_ += length;
  } else {
    memcpy(destination, ring_.get() + read_offset_, size_t(tail));
    memcpy(destination + tail, ring_.get(), size_t(length - tail));
    read_offset_ = length - tail;
  }
}

void CBufferConduit::CloseFrame(int32_t time_ms, int32_t stream_index) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The record takes the RTP time in force at the close, so SetFrameRtpTime has to come before the
  // write that ends the frame. The length sums all pieces written since the last close.
  frame_index_.push_back(MediaFrameHeader{frame_start_, open_frame_bytes_, time_ms, stream_index, frame_rtp_time_,
                                          int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000});
  // Kept beside the index so that GetFrameCount() without an argument can answer without the lock.
  frame_count_.fetch_add(1, std::memory_order_relaxed);
  open_frame_bytes_ = 0;
  frame_start_ = ring_.get() + write_offset_;
}

bool CBufferConduit::Write(const uint8_t* source, int32_t length, FrameEnd end_of_frame, int32_t time_ms,
                           StreamIndex stream_index) {
  if (stopped_.load(std::memory_order_relaxed)) return false;
  // Waits before taking lock_: the reader needs that lock to drain the ring and raise the signal.
  // Each wait that succeeds uses up the auto-reset signal.
  if (flow_control_.load(std::memory_order_relaxed) && space_signal_ && !space_signal_->Wait(1000)) return false;
  if (length < 0 || (length > 0 && !source)) return false;
  JMutexLock g(lock_);
  if (discard_.load(std::memory_order_relaxed) || dropping_open_frame_) {
    // If discarding ends after the second of three pieces, the third is still dropped and clears
    // the flag; the next frame is then stored from its first byte.
    if (framed_) dropping_open_frame_ = end_of_frame != 1;
    return true;
  }
  // The sum is taken in 64 bits so that a huge length cannot overflow. With 90 of 100 bytes used,
  // 10 more fit and 11 are refused.
  if (!ring_ || int64_t(used_) + length > capacity_) {
    if (data_signal_) data_signal_->Set();  // let the reader drain
    return false;
  }
  if (used_ == 0 && open_frame_bytes_ == 0 && write_offset_ >= kRewindOffset) {
    // Empty: the next bytes may go anywhere, so they go to the ring's start. A reader that keeps up
    // then keeps the writer within the first pages, and the ring costs the memory its backlog needs
    // rather than all of its capacity (4 MiB per live client). Rings smaller than the offset wrap
    // exactly as before.
    write_offset_ = read_offset_ = 0;
    frame_start_ = ring_.get();
  }
  if (length > 0) CopyIn(source, length);
  if (framed_) {
    open_frame_bytes_ += length;
    if (end_of_frame == kFrameEnds) CloseFrame(time_ms, stream_index);
  }
  // Counts the open frame's bytes as well, so used_ can be above 0 while ReadFrame has no frame to
  // take.
  used_ += length;
  data_signal_->Set();
  return true;
}

void CBufferConduit::SetFrameRtpTime(uint32_t rtp_time) {
  JMutexLock g(lock_);
  frame_rtp_time_ = rtp_time;
}

void CBufferConduit::EndFrame(int32_t time_ms, StreamIndex stream_index) {
  JMutexLock g(lock_);
  if (!framed_ || open_frame_bytes_ == 0) return;
  CloseFrame(time_ms, stream_index);
  // A reader that found only the open frame lowered the data signal; the closed frame must wake it.
  data_signal_->Set();
}

int32_t CBufferConduit::ReadFrame(uint8_t* destination, int32_t size, int32_t* frames_left,
                                  MediaFrameHeader* header, int32_t timeout_ms) {
  if (stopped_.load(std::memory_order_relaxed) || !destination || !framed_) return 0;
  JMutexLock g(lock_);
  const bool flow = flow_control_.load(std::memory_order_relaxed) != 0;
  if (flow && used_ < low_water_mark_) space_signal_->Set();
  // The signal is lowered under lock_, so no write can fall between finding nothing and the reset
  // and have its wake-up lost.
  if (used_ == 0 || frame_index_.empty()) {
    if (data_signal_) data_signal_->Reset();
    RaiseSpaceIfFlowControl();
    return 0;
  }
  // Every write raises the data signal and only an empty conduit lowers it, so this returns at once.
  if (!data_signal_->Wait(uint32_t(timeout_ms))) {
    RaiseSpaceIfFlowControl();
    return 0;
  }
  const MediaFrameHeader front = frame_index_.front();
  // Filled before the size test, so a caller whose buffer is too small learns the length to come
  // back with.
  if (header) *header = front;
  if (size < front.length) return 0;
  frame_index_.pop_front();
  frame_count_.fetch_sub(1, std::memory_order_relaxed);
  CopyOut(destination, front.length);
  used_ -= front.length;
  if (flow && used_ < 1024) space_signal_->Set();
  if (frames_left) *frames_left = int32_t(frame_index_.size());
  return front.length;
}

int32_t CBufferConduit::ReadBytes(uint8_t* destination, int32_t count, int32_t* bytes_left, int32_t timeout_ms) {
  if (stopped_.load(std::memory_order_relaxed) || !destination || !data_signal_) return 0;
  const bool flow = flow_control_.load(std::memory_order_relaxed) != 0;
  if (flow) {
    JMutexLock g(lock_);
    if (used_ < low_water_mark_) space_signal_->Set();
  }
  // Waits without lock_, which Write needs to store the bytes waited for; used_ is therefore
  // checked afresh below.
  if (!data_signal_->Wait(uint32_t(timeout_ms))) {
    RaiseSpaceIfFlowControl();
    return 0;
  }
  JMutexLock g(lock_);
  // A short ring gives nothing rather than a part: with 100 bytes stored and 160 asked, the 100
  // stay for a later call.
  if (count <= 0 || used_ < count) {
    data_signal_->Reset();  // the next call waits for the next write
    RaiseSpaceIfFlowControl();
    return 0;
  }
  CopyOut(destination, count);
  used_ -= count;
  if (flow && used_ < 1024) space_signal_->Set();
  if (bytes_left) *bytes_left = used_;
  return count;
}

// Keeps the ring and its capacity, and leaves a discard set by SetDiscard in force. The data
// signal is not lowered here; the next read that finds the ring empty does that.
void CBufferConduit::Reset() {
  JMutexLock g(lock_);
  write_offset_ = read_offset_ = used_ = 0;
  stopped_.store(false, std::memory_order_relaxed);
  if (space_signal_) space_signal_->Set();
  frame_index_.clear();
  open_frame_bytes_ = 0;
  dropping_open_frame_ = false;
  frame_count_.store(0, std::memory_order_relaxed);
  frame_start_ = ring_.get();
}

void CBufferConduit::Abort() {
  // Set before the signals, so that a thread they wake finds the conduit stopped. Stored bytes
  // stay until Reset.
  stopped_.store(true, std::memory_order_relaxed);
  if (data_signal_) data_signal_->Set();
  if (space_signal_) space_signal_->Set();
}

bool CBufferConduit::WaitForData(uint32_t timeout_ms, Event* also) {
  if (!data_signal_) return false;
  if (!also) return data_signal_->Wait(timeout_ms);
  Event* const events[] = {data_signal_.get(), also};
  return WaitForAny(events, 2, timeout_ms) >= 0;
}

// Walks the index, since frame_count_ does not tell the streams apart; an open frame has no record
// and is not counted.
int32_t CBufferConduit::GetFrameCount(int32_t stream_index) {
  JMutexLock g(lock_);
  return int32_t(std::count_if(frame_index_.begin(), frame_index_.end(),
                               [stream_index](const MediaFrameHeader& h) { return h.stream_index == stream_index; }));
}

void CBufferConduit::WakeReader() {
  if (data_signal_) data_signal_->Set();
}

void CBufferConduit::SetDiscard(bool on) {
  JMutexLock g(lock_);
  // Changed under lock_, so a concurrent Write either stores before the clearing below or sees the
  // flag and stores nothing.
  discard_.store(on, std::memory_order_relaxed);
  if (!on) return;
  if (open_frame_bytes_ > 0) dropping_open_frame_ = true;  // its first bytes go with the rest
  // Nothing is left to read: a reader that only waits (the display with its view off) would
  // otherwise find the signal of the writes just dropped and spin on it.
  if (data_signal_) data_signal_->Reset();
  write_offset_ = read_offset_ = used_ = 0;
  frame_index_.clear();
  open_frame_bytes_ = 0;
  frame_count_.store(0, std::memory_order_relaxed);
  frame_start_ = ring_.get();
  RaiseSpaceIfFlowControl();
}

int32_t CBufferConduit::GetByteCount() {
  JMutexLock g(lock_);
  return used_;
}
