// The SDK's log lines in the player: shown on stderr from the level the user chose (-q errors only,
// warnings and errors by default, -v also info, -vv also debug), and the last failure of a client
// kept, so that the player's last line and its exit status can say what failed.
#pragma once

#include <map>
#include <string>

#include "platform/thread/mutex.h"
#include "sdk/exports.h"

namespace tovexplay {

class SdkLog {
 public:
  static SdkLog& Get();

  // Registers the log callback (with libavcodec's and ALSA's messages routed through it), before
  // KVNET_Startup. shown: the lowest level printed, KVNET_LOG_ERROR .. KVNET_LOG_DEBUG.
  void Install(int shown);

  // The cause of the last warning or error line (the line without its client's name), "" when none.
  std::string LastFailure() const;
  // The cause of the last such line of one client (a wall's tile), "" when none.
  std::string LastFailureOf(KVNET_HANDLE client) const;
  // Whether that failure was the camera refusing the login (it answered 401).
  bool LoginRefused() const;

 private:
  static void Callback(int32_t level, KVNET_HANDLE client, const char* line, void* self);

  int shown_ = KVNET_LOG_WARNING;
  mutable Mutex mutex_;
  std::string last_failure_ GUARDED_BY(mutex_);
  std::map<KVNET_HANDLE, std::string> client_failures_ GUARDED_BY(mutex_);
};

}  // namespace tovexplay
