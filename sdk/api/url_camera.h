// Cameras named by a URL (rtsp://, rtspt://, rtsph://) speak standard RTSP only: the native camera's
// control pages, alarm commands and talk-back ports are not theirs, so those exports fail on them
// at once, with a log line, instead of knocking at ports the URL never named.
#pragma once

#include "sdk/core/client_record.h"
#include "sdk/core/log.h"
#include "sdk/net/camera_url.h"

// True (and the log line written) when the client's camera is named by a URL.
inline bool RefusedForUrlCamera(const ClientRecord* c, const char* step) {
  // The prefix test reads at most 8 characters of the 161-byte field.
  if (!IsCameraUrl(c->host.server_address)) return false;
  LogClient(LogLevel::kError, c, step, "not available on a camera named by an RTSP URL (it has no native control pages)");
  return true;
}
