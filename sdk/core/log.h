// The SDK's log: one line per failure or link change worth telling, each naming the client, the step
// and the cause, e.g. "camera 10.0.0.5:5000: DESCRIBE: the camera answered 404 Not Found".
//
// Where lines go: to the host's callback (KVNET_SetLogCallback), else to the stream that
// TOVEXLINK_LOG names ("stderr", or a file appended to), else nowhere. Each destination has its own
// level: a line goes out when its level is at or above the destination's (error is the highest).
//
// A line never carries a password, an Authorization header or a cookie: a client is named by its
// camera address without credentials (or its file's path), and callers pass causes, never requests.
// Callable from any thread; a line is written whole, and the host's callback is never called twice
// at once.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "sdk/exports.h"

struct ClientRecord;

enum class LogLevel : int32_t {
  kError = KVNET_LOG_ERROR,
  kWarning = KVNET_LOG_WARNING,
  kInfo = KVNET_LOG_INFO,
  kDebug = KVNET_LOG_DEBUG,
};

// True when a line of this level would go anywhere (so that a caller can skip building it).
bool LogEnabled(LogLevel level);

// A line about one client: "<client>: <step>: <cause>". client may be null for the SDK as a whole.
void LogClient(LogLevel level, const ClientRecord* client, const char* step, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void LogClientV(LogLevel level, const ClientRecord* client, const char* step, const char* format, va_list args)
    __attribute__((format(printf, 4, 0)));

// The client's name in log lines, without credentials, NUL-terminated in out.
void ClientLogName(const ClientRecord* client, char (&out)[320]);
// A host name as a log line may show it: anything up to its last '@' is a login and is left out.
const char* LogHostName(const char* host);

// strerror_r's text for an errno value, in the caller's buffer (thread-safe).
const char* ErrnoText(int error, char* buffer, size_t size);

// ---- Destinations (the exports of the log) --------------------------------------------------------

// KVNET_SetLogCallback: level (KVNET_LOG_ERROR .. KVNET_LOG_DEBUG) with KVNET_LOG_LIBRARY_MESSAGES
// or not; a null callback removes the host's. false for a level out of range (nothing changes).
bool SetHostLogCallback(int32_t level, KVNET_LOG_CALLBACK callback, void* user_data);
// KVNET_Startup: opens the stream TOVEXLINK_LOG names (its level from TOVEXLINK_LOG_LEVEL, info by
// default) unless one is open. KVNET_Cleanup: closes it (stderr is left open).
void OpenLogStreamFromEnvironment();
void CloseLogStream();
// KVNET_Log: the host's formatted text, as it stands, to the stream (not to the callback).
void WriteLogStream(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// The process-wide message handlers of the libraries the SDK uses (libavcodec's av_log, ALSA's
// error handler) route through this log only when the host asked for it: the library-messages
// option of KVNET_SetLogCallback, or TOVEXLINK_LOG set at start-up.
bool LibraryMessagesWanted();
// A line from one of those libraries ("libavcodec", "ALSA"), with its client when known.
void LogLibraryMessage(LogLevel level, const ClientRecord* client, const char* library, const char* text);
