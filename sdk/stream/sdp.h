// The session description of a DESCRIBE reply (RFC 4566), reduced to what a client of one camera
// needs: per media section its kind, payload number, encoding, clock rate, channels, format
// parameters and control URL; the session-level control URL. A pure parser over the reply's body,
// tested and fuzzed apart from the sockets; unknown lines are skipped.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct SdpMedia {
  std::string kind;      // "video", "audio", ...
  int32_t payload = -1;  // the first format of its m= line
  std::string encoding;  // from a=rtpmap, upper case ("H264", "PCMA", "MPEG4-GENERIC"); static types filled
  int32_t clock_rate = 0;
  int32_t channels = 1;
  std::vector<std::pair<std::string, std::string>> fmtp;  // a=fmtp of that payload, names lower case
  std::string control;   // a=control, as given
  double frame_rate = 0; // a=framerate
  int32_t width = 0, height = 0;  // a=x-dimensions or a=cliprect, when given

  // The value of a format parameter, or "" (names are compared case-insensitively).
  std::string Param(const char* name) const;
};

struct SessionDescription {
  std::string control;  // session-level a=control
  std::vector<SdpMedia> media;

  // The first section of that kind whose transport is RTP/AVP, or null.
  const SdpMedia* First(const char* kind) const;
};

// Parses body[0, n). false when it holds no m= line at all.
bool ParseSdp(const char* body, size_t n, SessionDescription* out);
