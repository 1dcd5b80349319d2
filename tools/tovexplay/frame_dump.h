// --dump-frames DIR: every compressed frame the client receives (KVNET_SetFrameCallback) as a file of
// its own in DIR (the bytes as received: Annex B for H.264 and H.265, a whole JPEG image, a voice
// frame), and one line per frame in DIR/index.txt with its times.
//
// The SDK calls Callback on the client's receiving thread, which must not wait for the disk: it copies
// the frame into a queue, and a thread of the dump's own writes the files. A queue that outgrows
// kQueueLimit bytes (a disk slower than the stream) drops frames and counts them; a failed write ends
// the dump and Finish says why.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/exports.h"

namespace tovexplay {

class FrameDump {
 public:
  static constexpr size_t kQueueLimit = 64u << 20;

  // DIR must exist and be writable (PrepareOutputFolder); false with *error when index.txt cannot be
  // made.
  bool Open(const std::string& folder, std::string* error);
  // A file client's dump begins with the seek that follows the callback's setting: frames of a lower
  // seek_count (read before it) are left out. Before the callback is set.
  void SetFirstSeek(uint32_t seek_count) { first_seek_ = seek_count; }
  // The frame callback; user is the dump.
  static void Callback(KVNET_HANDLE handle, const KVNET_FRAME_INFO* frame, void* user);
  // After the callback is cleared: writes what is queued, closes the index. "" when every frame was
  // written, else why not.
  std::string Finish();

  uint64_t written() const { return written_; }
  uint64_t dropped() const { return dropped_; }
  std::string index_path() const { return folder_ + "/index.txt"; }

  ~FrameDump();

 private:
  struct Item {
    KVNET_FRAME_INFO info;
    std::vector<uint8_t> bytes;
  };
  void Write();
  bool WriteOne(const Item& item);

  std::string folder_;
  uint32_t first_seek_ = 0;
  std::FILE* index_ = nullptr;
  std::thread writer_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<Item> queue_;  // guarded by lock_, as are the two below
  size_t queued_bytes_ = 0;
  bool finishing_ = false;
  uint64_t dropped_ = 0;
  // The writer's own until Finish has joined it.
  uint64_t written_ = 0;
  std::string error_;
};

}  // namespace tovexplay
