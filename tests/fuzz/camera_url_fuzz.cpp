// Camera URLs over any text: a URL that parses gives a request URL that parses again to the same
// host, port and path and carries no login; control URLs resolve against it without failing.
// Input: the URL, then optionally a NUL and a control reference.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sdk/net/camera_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string text = input.substr(0, nul);
  const std::string reference = nul == std::string::npos ? "" : input.substr(nul + 1);
  CameraUrl url;
  const char* error = nullptr;
  if (!ParseCameraUrl(text.c_str(), &url, &error)) {
    if (!error) abort();
    return 0;
  }
  if (url.host.empty() || url.port == 0 || url.path.empty() || url.path[0] != '/') abort();
  const std::string request = url.RequestUrl();
  if (request.find('@') != std::string::npos && url.path.find('@') == std::string::npos) abort();
  CameraUrl again;
  if (!ParseCameraUrl(request.c_str(), &again, &error)) abort();
  if (again.host != url.host || again.port != url.port || again.path != url.path || again.has_user) abort();
  const std::string resolved = ResolveRtspUrl(request, reference.c_str());
  if (resolved.empty()) abort();
  return 0;
}
