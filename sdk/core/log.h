// The SDK's log: one line per failure or link change worth telling, each naming the client, the step
// and the cause, e.g. "camera 10.0.0.5:5000: DESCRIBE: the camera answered 404 Not Found".
//
// A line never carries a password, an Authorization header or a cookie: a client is named by its
// camera address without credentials (or its file's path), and callers pass causes, never requests.
// Callable from any thread; a line is written whole.
#pragma once

#include <cstdint>

struct ClientRecord;

enum class LogLevel : int32_t { kError = 0, kWarning = 1, kInfo = 2, kDebug = 3 };

// True when a line of this level would go anywhere (so that a caller can skip building it).
bool LogEnabled(LogLevel level);

// A line about one client: "<client>: <step>: <cause>". client may be null for the SDK as a whole.
void LogClient(LogLevel level, const ClientRecord* client, const char* step, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// The client's name in log lines, without credentials, NUL-terminated in out.
void ClientLogName(const ClientRecord* client, char (&out)[320]);
