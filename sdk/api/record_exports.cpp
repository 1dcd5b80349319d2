// The recording exports: start, stop and extend a client's normal and alarm recordings. Each runs on
// the host's thread and holds the recording's lock from its check to its end, so that a limit stop
// on the receiver thread cannot slip in between.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/tick/tick.h"
#include "sdk/core/client_record.h"
#include "sdk/core/log.h"
#include "sdk/exports.h"
#include "sdk/core/folder.h"
#include "sdk/core/guard.h"
#include "sdk/core/log.h"
#include "sdk/record/avi_repair.h"
#include "sdk/record/recorder.h"
#include "sdk/record/recorder_lock.h"

namespace {

constexpr char kRecordStep[] = "start recording";
constexpr char kAlarmStep[] = "start alarm recording";

// The longest an alarm recording can be made by extending it.
constexpr int64_t kAlarmLimitCapMs = 1800000;

// Stores path into a record_path field; a null or empty path, or one the field cannot hold whole, is
// refused with its line.
bool StorePath(const ClientRecord* c, const char* step, char (&field)[256], const char* path) {
  if (!path || !*path) {
    LogClient(LogLevel::kWarning, c, step, "no path given");
    return false;
  }
  const size_t n = strnlen(path, sizeof field);
  if (n >= sizeof field) {
    LogClient(LogLevel::kWarning, c, step, "the path is longer than %d bytes", int(sizeof field - 1));
    return false;
  }
  memcpy(field, path, n + 1);
  return true;
}

// The recorder's start result, with the line when it failed (error: errno after the start): the file
// or its folder could not be made (a bare file name is refused by the folder step), or the client has
// no stream to record.
int32_t ReportStart(const ClientRecord* c, const char* step, const char* path, bool has_buffer, int32_t started,
                    int error) {
  if (started) return started;
  if (!has_buffer) {
    LogClient(LogLevel::kWarning, c, step, "the client has no stream to record (no recording buffer)");
    return started;
  }
  char why[400];
  PathFailureText(path, strchr(path, '/') ? error : 0, why, sizeof why);
  LogClient(LogLevel::kWarning, c, step, "%s", why);
  return started;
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
    if (!StorePath(c, kRecordStep, c->record_path, path)) return 0;
    c->record_start_tick = GetTickCount();
    c->record_limit_ms = LimitMs(limit_s);
    errno = 0;
    const int32_t started = s->StartRecordLocked();
    if (!started && s->format_refused) return 0;  // its log line says why
    return ReportStart(c, kRecordStep, c->record_path, bool(s->record_buffer), started, errno);
  });
}

int32_t KVNET_ClientStopRecord(KVNET_HANDLE handle) {
  return Guard(0, [&]() -> int32_t {
    CRecorder* s = RecorderOf(handle);
    if (!s) return 0;
    RecorderLock g(s->record_lock);
    if (!s->IsRecording()) return 1;
    s->FinishRecordLocked(true);
    return 1;
  });
}

int32_t KVNET_ClientStartAlarmRecord(KVNET_HANDLE handle, const char* path, int32_t seconds) {
  return Guard(0, [&]() -> int32_t {
    CRecorder* s = RecorderOf(handle);
    if (!s) return 0;
    ClientRecord* c = ClientFromHandle(handle);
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
    if (!StorePath(c, kAlarmStep, c->alarm_record_path, path)) return 0;
    c->alarm_record_limit_ms = LimitMs(seconds);
    c->alarm_record_start_tick = now;
    errno = 0;
    const int32_t started = s->StartAlarmRecordLocked();
    return ReportStart(c, kAlarmStep, c->alarm_record_path, bool(s->alarm_buffer), started, errno);
  });
}

int32_t KVNET_ClientStopAlarmRecord(KVNET_HANDLE handle) {
  return Guard(0, [&]() -> int32_t {
    CRecorder* s = RecorderOf(handle);
    if (!s) return 0;
    RecorderLock g(s->alarm_lock);
    if (!s->IsAlarmRecording()) return 1;
    s->FinishAlarmRecordLocked(true);
    return 1;
  });
}

int32_t KVNET_GetRecordError(KVNET_HANDLE handle, int32_t alarm, int32_t* error) {
  return Guard(0, [&]() -> int32_t {
    CRecorder* s = RecorderOf(handle);
    if (!s || !error) return 0;
    if (alarm) {
      RecorderLock g(s->alarm_lock);
      *error = s->alarm_error;
    } else {
      RecorderLock g(s->record_lock);
      *error = s->record_error;
    }
    return 1;
  });
}

int32_t KVNET_ClientStartSegmentedRecord(KVNET_HANDLE handle, const char* folder, const char* prefix, int32_t seconds) {
  return Guard(0, [&]() -> int32_t {
    CRecorder* s = RecorderOf(handle);
    if (!s) return 0;
    ClientRecord* c = ClientFromHandle(handle);
    RecorderLock g(s->record_lock);
    if (c->is_file_source || s->IsRecording()) return 0;
    c->record_start_tick = GetTickCount();
    return s->StartSegmentedRecordLocked(folder, prefix, seconds);
  });
}

int32_t KVNET_ClientGetRecordPath(KVNET_HANDLE handle, char* buffer, int32_t size) {
  return Guard(0, [&]() -> int32_t {
    CRecorder* s = RecorderOf(handle);
    if (!s || !buffer || size <= 0) return 0;
    ClientRecord* c = ClientFromHandle(handle);
    RecorderLock g(s->record_lock);
    const size_t n = strnlen(c->record_path, sizeof c->record_path);
    if (n >= size_t(size)) return 0;
    memcpy(buffer, c->record_path, n + 1);
    return 1;
  });
}

int32_t KVNET_SetPreRecord(KVNET_HANDLE handle, int32_t seconds) {
  return Guard(0, [&]() -> int32_t {
    CRecorder* s = RecorderOf(handle);
    if (!s) return 0;
    ClientRecord* c = ClientFromHandle(handle);
    if (c->is_file_source) {
      LogClient(LogLevel::kError, c, "pre-record", "a file client does not record");
      return 0;
    }
    if (!s->SetPreRecordSeconds(seconds)) {
      LogClient(LogLevel::kError, c, "pre-record", "%d seconds is outside 0 to %d", int(seconds),
                int(CRecorder::kPreRecordMaxSeconds));
      return 0;
    }
    return 1;
  });
}

int32_t KVNET_SetRecordFormat(KVNET_HANDLE handle, int32_t format) {
  return Guard(0, [&]() -> int32_t {
    CRecorder* s = RecorderOf(handle);
    if (!s) return 0;
    ClientRecord* c = ClientFromHandle(handle);
    if (c->is_file_source) {
      LogClient(LogLevel::kError, c, "recording", "a file client does not record");
      return 0;
    }
    if (!s->SetRecordFormat(format)) {
      LogClient(LogLevel::kError, c, "recording", "%d is not a recording format (0: AVI, 1: MP4)", int(format));
      return 0;
    }
    return 1;
  });
}

int32_t KVNET_RepairRecording(const char* path, int32_t* pictures) {
  return Guard(0, [&]() -> int32_t {
    if (pictures) *pictures = 0;
    if (!path || !*path) {
      LogClient(LogLevel::kError, nullptr, "repair", "no file named");
      return 0;
    }
    FILE* f = fopen(path, "r+be");
    if (!f) {
      LogClient(LogLevel::kError, nullptr, "repair", "cannot open %s: %s", path, strerror(errno));
      return 0;
    }
    AviRepairResult r;
    const char* why = AVI_repair_file(f, &r);
    const bool closed = fclose(f) == 0;
    if (why || !closed) {
      LogClient(LogLevel::kError, nullptr, "repair", "%s: %s", path, why ? why : strerror(errno));
      return 0;
    }
    LogClient(LogLevel::kInfo, nullptr, "repair", "%s: %d picture(s) and %u bytes of sound kept, %llu bytes cut off",
              path, int(r.video_frames), unsigned(r.audio_bytes), static_cast<unsigned long long>(r.cut_bytes));
    if (pictures) *pictures = r.video_frames;
    return 1;
  });
}

}  // extern "C"
