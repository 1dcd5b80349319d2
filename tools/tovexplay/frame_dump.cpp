/*
 * Writes received frames to numbered files and an index, with a bounded queue between the
 * receiving thread and the disk. Open starts the writer thread, Callback copies frames into the
 * queue, and Write passes them one by one to WriteOne. Finish lets the writer drain the queue,
 * joins it and only then reads error_ and closes the index. lock_ guards the queue and its
 * counters, while error_ and written_ belong to the writer until that join.
 */
#include "tools/tovexplay/frame_dump.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>

namespace tovexplay {

namespace {

const char* Extension(const KVNET_FRAME_INFO& f) {
  if (f.is_audio) {
    switch (f.codec) {
      case KVNET_AUDIO_PCMA:
        return "pcma";
      case KVNET_AUDIO_PCMU:
        return "pcmu";
      default:
        return "g726";
    }
  }
  switch (f.codec) {
    case KVNET_VIDEO_H265:
      return "h265";
    case KVNET_VIDEO_JPEG:
      return "jpg";
    default:
      return "h264";
  }
}

}  // namespace

bool FrameDump::Open(const std::string& folder, std::string* error) {
  folder_ = folder;
  index_ = std::fopen(index_path().c_str(), "w");
  if (index_ == nullptr) {
    *error = "cannot write " + index_path() + ": " + std::strerror(errno);
    return false;
  }
  std::fputs("# frame\tfile\tcodec\tkey\tstream\tbytes\trtp_time\tfile_time_ms\treceive_time_us\tcapture_time_us\n",
             index_);
  // Started last, because the thread reads folder_ and index_ without taking the lock.
  writer_ = std::thread([this] { Write(); });
  return true;
}

// Joins a writer that is still running: destroying a joinable std::thread would terminate the
// program. After an earlier Finish this finds nothing left to do.
FrameDump::~FrameDump() { Finish(); }

void FrameDump::Callback(KVNET_HANDLE, const KVNET_FRAME_INFO* frame, void* user) {
  auto* dump = static_cast<FrameDump*>(user);
  // Frames turned away here are not counted as dropped, so they do not make Finish report a loss.
  if (frame == nullptr || frame->length <= 0 || dump == nullptr || frame->seek_count < dump->first_seek_) return;
  Item item{*frame, std::vector<uint8_t>(frame->data, frame->data + frame->length)};  // copied outside the lock
  item.info.data = nullptr;
  std::lock_guard<std::mutex> g(dump->lock_);
  if (dump->finishing_ || dump->queued_bytes_ + item.bytes.size() > kQueueLimit) {
    ++dump->dropped_;
    return;
  }
  dump->queued_bytes_ += item.bytes.size();
  dump->queue_.push_back(std::move(item));
  dump->wake_.notify_one();
}

void FrameDump::Write() {
  std::unique_lock<std::mutex> lk(lock_);
  for (;;) {
    wake_.wait(lk, [this] { return finishing_ || !queue_.empty(); });
    if (queue_.empty()) return;  // finishing, and all is written
    Item item = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= item.bytes.size();
    lk.unlock();
    // The lock is released during disk work so that Callback can go on queuing. After the first
    // error the remaining items are still popped, but only counted as dropped, which lets the
    // queue drain and Finish return.
    const bool ok = error_.empty() && WriteOne(item);
    lk.lock();
    if (!ok) ++dropped_;
  }
}

bool FrameDump::WriteOne(const Item& item) {
  const KVNET_FRAME_INFO& f = item.info;
  char name[32];
  std::snprintf(name, sizeof name, "%06" PRIu64 ".%s", written_, Extension(f));
  const std::string path = folder_ + "/" + name;
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) {
    error_ = "cannot make " + path + ": " + std::strerror(errno);
    return false;
  }
  const bool whole = std::fwrite(item.bytes.data(), 1, item.bytes.size(), out) == item.bytes.size();
  // Saved at once, since fclose may overwrite errno before the message is built.
  const int write_errno = errno;
  if (std::fclose(out) != 0 || !whole) {
    error_ = "cannot write " + path + ": " + std::strerror(whole ? errno : write_errno);
    std::remove(path.c_str());
    return false;
  }
  std::fprintf(index_, "%" PRIu64 "\t%s\t%d\t%d\t%d\t%d\t%" PRIu32 "\t%" PRIu32 "\t%" PRId64 "\t%" PRId64 "\n", written_,
               name, int(f.codec), int(f.key_frame), int(f.stream_index), int(f.length), f.rtp_time, f.file_time_ms,
               f.receive_time_us, f.capture_time_us);
  ++written_;
  return true;
}

std::string FrameDump::Finish() {
  if (writer_.joinable()) {
    {
      std::lock_guard<std::mutex> g(lock_);
      // Set under the lock: otherwise the writer could test the condition, miss this change and
      // the notify, and then sleep through the join.
      finishing_ = true;
    }
    wake_.notify_one();
    writer_.join();
  }
  if (index_ != nullptr) {
    // The stream's error flag is sticky, so this also catches index lines that failed in WriteOne,
    // where fprintf's result is not looked at.
    const bool flushed = std::fflush(index_) == 0 && !std::ferror(index_);
    const int flush_errno = errno;
    if (std::fclose(index_) != 0 || !flushed) {
      if (error_.empty()) error_ = "cannot write " + index_path() + ": " + std::strerror(flushed ? errno : flush_errno);
    }
    index_ = nullptr;
  }
  if (!error_.empty()) return error_;
  if (dropped_ > 0) return std::to_string(dropped_) + " frame(s) dropped: the disk did not keep up";
  return {};
}

}  // namespace tovexplay
