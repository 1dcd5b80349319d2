#include "tools/tovexplay/sdk_log.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tovexplay {

namespace {

const char* LevelName(int32_t level) {
  switch (level) {
    case KVNET_LOG_ERROR: return "error";
    case KVNET_LOG_WARNING: return "warning";
    case KVNET_LOG_INFO: return "info";
    default: return "debug";
  }
}

// A line is "<client>: <step>: <cause>"; a camera client reads "camera HOST:PORT" and a file client
// "file PATH", so the client ends at the first ": " after its kind.
std::string WithoutClient(const char* line) {
  const char* rest = line;
  if (std::strncmp(line, "camera ", 7) == 0 || std::strncmp(line, "file ", 5) == 0 ||
      std::strncmp(line, "sdk: ", 5) == 0) {
    if (const char* sep = std::strstr(line, ": ")) rest = sep + 2;
  }
  return rest;
}

}  // namespace

SdkLog& SdkLog::Get() {
  static SdkLog* log = new SdkLog();  // SDK threads may log until the process ends
  return *log;
}

void SdkLog::Install(int shown) {
  shown_ = std::clamp(shown, int(KVNET_LOG_ERROR), int(KVNET_LOG_DEBUG));
  // Warnings are always taken, to say at the end what failed, even when -q does not show them.
  const int taken = std::max(shown_, int(KVNET_LOG_WARNING));
  KVNET_SetLogCallback(taken | KVNET_LOG_LIBRARY_MESSAGES, &SdkLog::Callback, this);
}

void SdkLog::Callback(int32_t level, KVNET_HANDLE client, const char* line, void* self) {
  auto* log = static_cast<SdkLog*>(self);
  if (level <= log->shown_) {
    std::fprintf(stderr, "tovexplay: %s: %s\n", LevelName(level), line);
    std::fflush(stderr);
  }
  // Failures of the client's link: the give-up line says what happened, not why, and the other
  // features (sound, talk, files, camera pages) and the libraries fail apart from the stream.
  if (level > KVNET_LOG_WARNING || client == nullptr) return;
  const std::string rest = WithoutClient(line);
  for (const char* step : {"connect: given up", "sound: ", "talk: ", "snapshot: ", "start recording: ",
                           "start alarm recording: ", "camera page ", "alarm command: ", "ALSA: ", "libavcodec: "}) {
    if (rest.rfind(step, 0) == 0) return;
  }
  MutexLock g(log->mutex_);
  log->last_failure_ = rest;
  log->client_failures_[client] = rest;
}

std::string SdkLog::LastFailureOf(KVNET_HANDLE client) const {
  MutexLock g(mutex_);
  const auto it = client_failures_.find(client);
  return it == client_failures_.end() ? std::string() : it->second;
}

std::string SdkLog::LastFailure() const {
  MutexLock g(mutex_);
  return last_failure_;
}

bool SdkLog::LoginRefused() const {
  MutexLock g(mutex_);
  return last_failure_.find("the camera answered 401") != std::string::npos ||
         last_failure_.find("the camera refused the login") != std::string::npos;
}

}  // namespace tovexplay
