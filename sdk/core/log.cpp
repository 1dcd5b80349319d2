#include "sdk/core/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "sdk/core/client_record.h"
#include "sdk/core/sdk_state.h"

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

}  // namespace

bool LogEnabled(LogLevel) {
  SdkState& s = Sdk();
  JMutexLock g(s.log_lock);
  return s.log_stream != nullptr;
}

void ClientLogName(const ClientRecord* client, char (&out)[320]) {
  if (!client) {
    snprintf(out, sizeof out, "sdk");
  } else if (client->is_file_source) {
    snprintf(out, sizeof out, "file %s", client->file_path);
  } else {
    // host_name holds the address as the host gave it up to its port; anything up to an '@' is a
    // login and is left out.
    const char* host = client->host_name;
    if (const char* at = strrchr(host, '@')) host = at + 1;
    snprintf(out, sizeof out, "camera %s:%u", host, unsigned(client->address_port));
  }
}

void LogClient(LogLevel level, const ClientRecord* client, const char* step, const char* format, ...) {
  if (!LogEnabled(level)) return;
  char name[320];
  ClientLogName(client, name);
  char cause[512];
  va_list args;
  va_start(args, format);
  vsnprintf(cause, sizeof cause, format, args);
  va_end(args);
  SdkState& s = Sdk();
  JMutexLock g(s.log_lock);
  if (!s.log_stream) return;
  fprintf(s.log_stream, "tovexlink %s: %s: %s: %s\n", LevelName(level), name, step ? step : "-", cause);
  fflush(s.log_stream);
}
