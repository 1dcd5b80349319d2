// The simulator's JSON-lines log: one object per line for every connection, request, reply, fault and
// frame sent, so that tests assert on what the camera saw and benchmarks measure latency.
//
// Every line carries "t_us", microseconds of CLOCK_MONOTONIC (the clock every process on the machine
// shares), and "ev", the event name. Lines are written whole and flushed at once; any thread may log.
#pragma once

#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "tools/camsim/owned.h"

#include "platform/thread/mutex.h"

namespace camsim {

// Microseconds of CLOCK_MONOTONIC.
int64_t NowUs();

class JsonLog {
 public:
  static JsonLog& Get();

  // path "-" writes to stdout. Returns false with a message when the file cannot be opened.
  bool Open(const std::string& path, std::string* error);
  void Close();
  bool enabled() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return file_ != nullptr;
  }
  // Per-frame lines ("frame_sent") can be switched off for load runs.
  bool frames_enabled() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return file_ != nullptr && frames_;
  }
  void set_frames(bool on) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    frames_ = on;
  }

  // Adds "t_us" and "ev" and writes the object as one line.
  void Write(const char* ev, nlohmann::json fields);

 private:
  Mutex mutex_;
  Owned<FILE> owned_file_ GUARDED_BY(mutex_);  // the file Open opened, or null for standard output
  FILE* file_ GUARDED_BY(mutex_) = nullptr;    // not owned: owned_file_'s file or stdout
  bool frames_ GUARDED_BY(mutex_) = true;
};

inline void Log(const char* ev, nlohmann::json fields = nlohmann::json::object()) {
  if (JsonLog::Get().enabled()) JsonLog::Get().Write(ev, std::move(fields));
}

}  // namespace camsim
