// Cameras named by a URL (rtsp://, rtspt://, rtsph://) speak standard RTSP only: the native camera's
// control pages, alarm commands and talk-back ports are not theirs, so those exports fail on them
// at once, with a log line, instead of knocking at ports the URL never named. An onvif:// camera has
// its own road for PTZ and the image settings (sdk/onvif); the rest fails on it the same way.
#pragma once

#include "sdk/core/client_record.h"
#include "sdk/core/log.h"
#include "sdk/net/camera_url.h"

inline bool IsOnvifCamera(const ClientRecord* c) { return IsOnvifUrl(c->host.server_address); }

// True (and the log line written) when the client's camera is named by a URL.
inline bool RefusedForUrlCamera(const ClientRecord* c, const char* step) {
  // The prefix tests read at most 8 characters of the 161-byte field.
  if (IsOnvifCamera(c)) {
    LogClient(LogLevel::kError, c, step, "not available on an ONVIF camera (no ONVIF form that cameras share)");
    return true;
  }
  if (!IsCameraUrl(c->host.server_address)) return false;
  LogClient(LogLevel::kError, c, step, "not available on a camera named by an RTSP URL (it has no native control pages)");
  return true;
}
