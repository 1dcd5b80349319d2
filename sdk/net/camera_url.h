// Camera addresses in URL form: rtsp:// (RTSP over TCP, media interleaved, or over UDP when the camera
// refuses that), rtspt:// (interleaved only), rtspu:// (RTP over UDP only) and rtsph:// (RTSP
// tunnelled in HTTP), each [user[:password]@]host[:port][/path], the user and password
// percent-decoded (RFC 3986 section 3.2.1). A pure parser, tested and fuzzed apart from the sockets.
// "host" and "host:port" are not URLs: they keep meaning the native camera dialect.
#pragma once

#include <cstdint>
#include <string>

enum class CameraUrlScheme { kRtsp, kRtspTcp, kRtspHttp, kRtspUdp, kOnvif };

struct CameraUrl {
  CameraUrlScheme scheme = CameraUrlScheme::kRtsp;
  std::string host;  // without the brackets of an IPv6 literal
  uint16_t port = 554;
  bool has_user = false, has_password = false;
  std::string user, password;  // decoded
  std::string path;            // from its '/' on ("/" when the URL has none), query included

  // "rtsp://host:port/path": the URL that requests name, without user and password (and the one that
  // log lines may show).
  std::string RequestUrl() const;
};

// Whether text begins with one of the four schemes (case-insensitive); only such text is parsed.
bool IsCameraUrl(const char* text);

// Parses text; false with *error set (a short cause for a log line that never repeats the text, which
// may hold a password) when it is not a usable camera URL.
bool ParseCameraUrl(const char* text, CameraUrl* out, const char** error);

// Resolves `reference` (an absolute URL or a path, as a Content-Base or a=control gives it) against
// `base` (RFC 3986 section 5.2, reduced to what RTSP servers send): an absolute reference stands as it
// is, "/x" replaces the path, anything else is appended to the base's path after a '/'.
std::string ResolveRtspUrl(const std::string& base, const std::string& reference);

// ONVIF cameras: onvif://[user[:password]@]host[:port][/path], port 80 and the device service at
// /onvif/device_service unless the URL names others. Kept apart from the RTSP schemes above, which
// the RTSP client alone takes.
bool IsOnvifUrl(const char* text);
bool ParseOnvifUrl(const char* text, CameraUrl* out, const char** error);
// "http://host:port/path" of an onvif:// URL, without its login (the one log lines may show).
std::string DeviceServiceUrl(const CameraUrl& url);
