// The recording exports: start, stop and extend a client's normal and alarm recordings. Each runs on
// the host's thread and holds the recording's lock from its check to its end, so that a limit stop
// on the receiver thread cannot slip in between.
#include <algorithm>
#include <cstring>

#include "platform/tick/tick.h"
#include "sdk/core/client_record.h"
#include "sdk/core/log.h"
#include "sdk/exports.h"
#include "sdk/core/guard.h"
#include "sdk/record/recorder.h"
#include "sdk/record/recorder_lock.h"

namespace {

// The longest an alarm recording can be made by extending it.
constexpr int64_t kAlarmLimitCapMs = 1800000;

// Stores path into a record_path field; a null or empty path, or one the field cannot hold whole, is
// refused.
bool StorePath(char (&field)[256], const char* path) {
  if (!path || !*path) return false;
  const size_t n = strnlen(path, sizeof field);
  if (n >= sizeof field) return false;
  memcpy(field, path, n + 1);
  return true;
}

// seconds x 1 000 as a limit in milliseconds; 0 (and a negative count) is no limit.
uint32_t LimitMs(int32_t seconds) {
  return seconds <= 0 ? 0 : uint32_t(std::min<int64_t>(int64_t(seconds) * 1000, 0xFFFFFFFF));
}

// Every client's recorder is a CRecorder (the client's construction makes no other).
CRecorder* RecorderOf(KVNET_HANDLE handle) {
  ClientRecord* c = ClientFromHandle(handle);
  return c ? static_cast<CRecorder*>(c->recorder.get()) : nullptr;
}

}  // namespace

extern "C" {

int32_t KVNET_ClientStartRecord(KVNET_HANDLE handle, const char* path, int32_t limit_s) {
  return Guard(0, [&]() -> int32_t {
    CRecorder* s = RecorderOf(handle);
    if (!s) return 0;
    ClientRecord* c = ClientFromHandle(handle);
    RecorderLock g(s->record_lock);
    if (s->IsRecording()) return 1;
    if (!StorePath(c->record_path, path)) return 0;
    c->record_start_tick = GetTickCount();
    c->record_limit_ms = LimitMs(limit_s);
    return s->StartRecord();
  });
}

int32_t KVNET_ClientStopRecord(KVNET_HANDLE handle) {
  return Guard(0, [&]() -> int32_t {
    CRecorder* s = RecorderOf(handle);
    if (!s) return 0;
    RecorderLock g(s->record_lock);
    if (!s->IsRecording()) return 1;
    return s->StopRecord();
  });
}

int32_t KVNET_ClientStartAlarmRecord(KVNET_HANDLE handle, const char* path, int32_t seconds) {
  return Guard(0, [&]() -> int32_t {
    CRecorder* s = RecorderOf(handle);
    if (!s) return 0;
    ClientRecord* c = ClientFromHandle(handle);
    if (c->video_payload == kPayloadH265) {
      // The alarm format's records and index know H.264 and JPEG frames only.
      LogClient(LogLevel::kError, c, "alarm recording", "not available for an H.265 stream");
      return 0;
    }
    RecorderLock g(s->alarm_lock);
    const uint32_t now = GetTickCount();
    if (s->IsAlarmRecording()) {
      // A repeated alarm lets the recording run the given seconds from now, but never past 30
      // minutes from its start; path and start stay as they are.
      const uint32_t elapsed = now - c->alarm_record_start_tick;
      const int64_t limit = int64_t(std::max(seconds, 0)) * 1000 + elapsed;
      c->alarm_record_limit_ms = uint32_t(std::min(limit, kAlarmLimitCapMs));
      return 1;
    }
    if (!StorePath(c->alarm_record_path, path)) return 0;
    c->alarm_record_limit_ms = LimitMs(seconds);
    c->alarm_record_start_tick = now;
    return s->StartAlarmRecord();
  });
}

int32_t KVNET_ClientStopAlarmRecord(KVNET_HANDLE handle) {
  return Guard(0, [&]() -> int32_t {
    CRecorder* s = RecorderOf(handle);
    if (!s) return 0;
    RecorderLock g(s->alarm_lock);
    if (!s->IsAlarmRecording()) return 1;
    return s->StopAlarmRecord();
  });
}

}  // extern "C"
