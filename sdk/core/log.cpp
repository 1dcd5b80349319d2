#include "sdk/core/log.h"

#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "sdk/core/client_record.h"

namespace {

const char* LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kError: return "error";
    case LogLevel::kWarning: return "warning";
    case LogLevel::kInfo: return "info";
    case LogLevel::kDebug: return "debug";
  }
  return "?";
}

constexpr int32_t kNone = -1;

// Where lines go. The mutex is held while a line is written or handed to the host's callback, so
// that lines stay whole, the callback is never entered twice at once, and a callback replaced by
// KVNET_SetLogCallback is not called after that returns. Recursive: a callback that calls into the
// SDK may log again on its own thread.
struct LogState {
  std::recursive_mutex mutex;
  KVNET_LOG_CALLBACK callback = nullptr;  // guarded by mutex
  void* user_data = nullptr;              // guarded by mutex
  int32_t callback_level = kNone;         // guarded by mutex
  FILE* stream = nullptr;                 // guarded by mutex; TOVEXLINK_LOG's
  bool stream_is_stderr = false;          // guarded by mutex
  int32_t stream_level = KVNET_LOG_INFO;  // guarded by mutex
  // The highest level any destination takes (kNone: none), read without the mutex to skip lines
  // that go nowhere.
  std::atomic<int32_t> threshold{kNone};
  std::atomic<bool> library_option{false};  // KVNET_LOG_LIBRARY_MESSAGES
  std::atomic<bool> environment_set{false};  // TOVEXLINK_LOG named a stream at start-up
};

LogState& State() {
  static LogState* state = new LogState();  // outlives every client thread at exit
  return *state;
}

void UpdateThreshold(LogState& s) {
  s.threshold.store(s.callback ? s.callback_level : s.stream ? s.stream_level : kNone, std::memory_order_relaxed);
}

int32_t LevelFromText(const char* text, int32_t fallback) {
  if (!text || !*text) return fallback;
  static const char* const kNames[] = {"error", "warning", "info", "debug"};
  for (int32_t i = 0; i < 4; ++i) {
    if (strcasecmp(text, kNames[i]) == 0) return i;
  }
  if (text[0] >= '0' && text[0] <= '3' && text[1] == '\0') return text[0] - '0';
  return fallback;
}

// Writes one finished line (without its line break) to wherever lines go.
void Emit(LogLevel level, const ClientRecord* client, const char* line) {
  LogState& s = State();
  std::lock_guard<std::recursive_mutex> g(s.mutex);
  if (s.callback) {
    if (int32_t(level) > s.callback_level) return;
    try {
      s.callback(int32_t(level), const_cast<ClientRecord*>(client), line, s.user_data);
    } catch (...) {
      // The host's exception must not unwind through the SDK's threads.
    }
    return;
  }
  if (!s.stream || int32_t(level) > s.stream_level) return;
  fprintf(s.stream, "tovexlink %s: %s\n", LevelName(level), line);
  fflush(s.stream);
}

}  // namespace

bool LogEnabled(LogLevel level) {
  return int32_t(level) <= State().threshold.load(std::memory_order_relaxed);
}

const char* ErrnoText(int error, char* buffer, size_t size) {
  // The GNU strerror_r returns its text, which need not be in buffer.
  return strerror_r(error, buffer, size);
}

const char* LogHostName(const char* host) {
  if (!host) return "";
  const char* at = strrchr(host, '@');
  return at ? at + 1 : host;
}

void ClientLogName(const ClientRecord* client, char (&out)[320]) {
  if (!client) {
    snprintf(out, sizeof out, "sdk");
  } else if (client->is_file_source) {
    snprintf(out, sizeof out, "file %s", client->file_path);
  } else {
    // host_name holds the address as the host gave it up to its port; anything up to an '@' is a
    // login and is left out.
    snprintf(out, sizeof out, "camera %s:%u", LogHostName(client->host_name), unsigned(client->address_port));
  }
}

void LogClientV(LogLevel level, const ClientRecord* client, const char* step, const char* format, va_list args) {
  if (!LogEnabled(level)) return;
  char name[320];
  ClientLogName(client, name);
  char cause[512];
  vsnprintf(cause, sizeof cause, format, args);
  char line[1024];
  snprintf(line, sizeof line, "%s: %s: %s", name, step ? step : "-", cause);
  // A cause quoting the camera's text must not break the line in two.
  for (char* p = line; *p; ++p) {
    if (*p == '\n' || *p == '\r') *p = ' ';
  }
  Emit(level, client, line);
}

void LogClient(LogLevel level, const ClientRecord* client, const char* step, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogClientV(level, client, step, format, args);
  va_end(args);
}

void LogLibraryMessage(LogLevel level, const ClientRecord* client, const char* library, const char* text) {
  if (!LogEnabled(level)) return;
  size_t n = strlen(text);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ')) --n;
  if (n == 0) return;
  LogClient(level, client, library, "%.*s", int(n), text);
}

bool SetHostLogCallback(int32_t level, KVNET_LOG_CALLBACK callback, void* user_data) {
  const int32_t plain = level & ~int32_t(KVNET_LOG_LIBRARY_MESSAGES);
  if (plain < KVNET_LOG_ERROR || plain > KVNET_LOG_DEBUG) return false;
  LogState& s = State();
  std::lock_guard<std::recursive_mutex> g(s.mutex);
  s.callback = callback;
  s.user_data = callback ? user_data : nullptr;
  s.callback_level = callback ? plain : kNone;
  s.library_option.store((level & KVNET_LOG_LIBRARY_MESSAGES) != 0, std::memory_order_relaxed);
  UpdateThreshold(s);
  return true;
}

void OpenLogStreamFromEnvironment() {
  LogState& s = State();
  std::lock_guard<std::recursive_mutex> g(s.mutex);
  if (s.stream) return;
  const char* path = getenv("TOVEXLINK_LOG");
  if (!path || !*path) return;
  if (strcmp(path, "stderr") == 0) {
    s.stream = stderr;
    s.stream_is_stderr = true;
  } else {
    s.stream = fopen(path, "ae");
    s.stream_is_stderr = false;
  }
  s.stream_level = LevelFromText(getenv("TOVEXLINK_LOG_LEVEL"), KVNET_LOG_INFO);
  s.environment_set.store(true, std::memory_order_relaxed);
  UpdateThreshold(s);
}

void CloseLogStream() {
  LogState& s = State();
  std::lock_guard<std::recursive_mutex> g(s.mutex);
  if (s.stream && !s.stream_is_stderr) fclose(s.stream);
  s.stream = nullptr;
  s.stream_is_stderr = false;
  s.environment_set.store(false, std::memory_order_relaxed);
  UpdateThreshold(s);
}

void WriteLogStream(const char* format, va_list args) {
  LogState& s = State();
  std::lock_guard<std::recursive_mutex> g(s.mutex);
  if (!s.stream) return;
  vfprintf(s.stream, format, args);
  fflush(s.stream);
}

bool LibraryMessagesWanted() {
  LogState& s = State();
  return s.library_option.load(std::memory_order_relaxed) || s.environment_set.load(std::memory_order_relaxed);
}
