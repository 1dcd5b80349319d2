/*
 * Turns URL text into a CameraUrl and builds URLs back from it. SchemeOf picks a table row by
 * prefix, and both public parsers hand a row to ParseWithScheme, which cuts off the path, then the
 * login, then the port, checking the pieces as it goes. It fills a local object and moves it to
 * the caller at the very end, so a failed parse leaves *out as it was. RequestUrl and
 * DeviceServiceUrl put back the brackets that parsing strips from an IPv6 host.
 */
#include "sdk/net/camera_url.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

namespace {

struct SchemeName {
  const char* prefix;
  CameraUrlScheme scheme;
  uint16_t default_port;
};
constexpr SchemeName kSchemes[] = {
    {"rtsp://", CameraUrlScheme::kRtsp, 554},
    {"rtspt://", CameraUrlScheme::kRtspTcp, 554},
    {"rtsph://", CameraUrlScheme::kRtspHttp, 80},
    {"rtspu://", CameraUrlScheme::kRtspUdp, 554},
};

constexpr SchemeName kOnvifScheme = {"onvif://", CameraUrlScheme::kOnvif, 80};

// Each prefix runs through "://", so no entry matches the start of another and the table's order
// is free. The result points into the static table.
const SchemeName* SchemeOf(const char* text) {
  for (const auto& s : kSchemes)
    if (strncasecmp(text, s.prefix, strlen(s.prefix)) == 0) return &s;
  return nullptr;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%41" gives 4 * 16 + 1 = 65, 'A'. On failure *out may hold the part decoded so far.
bool PercentDecode(const std::string& in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out->push_back(in[i]);
      continue;
    }
    // Both digits must lie inside the string: at i = 0, "%41" passes (2 < 3) and "%4" does not.
    if (i + 2 >= in.size()) return false;
    const int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    const char c = char(hi * 16 + lo);
    if (c == '\0') return false;  // a NUL would cut the record's C string short
    out->push_back(c);
    i += 2;
  }
  return true;
}

bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

bool IsCameraUrl(const char* text) { return text && SchemeOf(text); }

namespace {

bool ParseWithScheme(const SchemeName* scheme, const char* text, CameraUrl* out, const char** error) {
  CameraUrl url;
  url.scheme = scheme->scheme;
  url.port = scheme->default_port;
  const std::string rest(text + strlen(scheme->prefix));
  // Checks the raw text only: an encoded "%0D" in the login passes here and is decoded below.
  // HttpAuthenticator::Header refuses such a user name for Digest.
  for (unsigned char c : rest) {
    if (c <= ' ' || c == 0x7F) {
      *error = "the URL holds a space or a control character";
      return false;
    }
  }
  // The authority ends here before any '@' is looked for, so a '/', '?' or '#' in a password must
  // be percent-encoded.
  const size_t path_at = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, path_at);
  url.path = path_at == std::string::npos ? "/" : rest.substr(path_at);
  // "?x=1" becomes "/?x=1"; "#a" becomes "/#a" and then "/" once the fragment is cut.
  if (!url.path.empty() && url.path[0] != '/') url.path.insert(0, "/");
  if (const size_t hash = url.path.find('#'); hash != std::string::npos) url.path.erase(hash);

  // The last '@' ends the login and the first ':' ends the user name: "u:a:b@c@host" gives user
  // "u" and password "a:b@c".
  if (const size_t at = authority.rfind('@'); at != std::string::npos) {
    const std::string userinfo = authority.substr(0, at);
    authority.erase(0, at + 1);
    const size_t colon = userinfo.find(':');
    url.has_user = true;
    if (!PercentDecode(userinfo.substr(0, colon), &url.user)) {
      *error = "the user name's percent-encoding is broken";
      return false;
    }
    if (colon != std::string::npos) {
      url.has_password = true;
      if (!PercentDecode(userinfo.substr(colon + 1), &url.password)) {
        *error = "the password's percent-encoding is broken";
        return false;
      }
    }
  }

  std::string port_text;
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    // close == 1 is "[]", brackets with no address between them.
    if (close == std::string::npos || close == 1) {
      *error = "the IPv6 address lacks its ']'";
      return false;
    }
    url.host = authority.substr(1, close - 1);
    for (char c : url.host)
      if (HexValue(c) < 0 && c != ':' && c != '.') {
        *error = "the IPv6 address holds a character that is not one";
        return false;
      }
    const std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') {
        *error = "text follows the IPv6 address";
        return false;
      }
      port_text = after.substr(1);
    }
  } else {
    // An IPv6 address without brackets fails further down: "fe80::1" splits into host "fe80" and
    // port text ":1", which is not all digits.
    const size_t colon = authority.find(':');
    url.host = authority.substr(0, colon);
    if (colon != std::string::npos) port_text = authority.substr(colon + 1);
    for (char c : url.host)
      if (!IsHostChar(c)) {
        *error = "the host name holds a character that is not allowed";
        return false;
      }
  }
  if (url.host.empty()) {
    *error = "the URL names no host";
    return false;
  }
  // "host:" with nothing after the colon keeps the scheme's default port.
  if (!port_text.empty()) {
    // At most five digits means at most 99999, so strtol cannot overflow before the range check.
    if (port_text.size() > 5 || strspn(port_text.c_str(), "0123456789") != port_text.size()) {
      *error = "the port is not a number";
      return false;
    }
    const long port = strtol(port_text.c_str(), nullptr, 10);
    if (port < 1 || port > 65535) {
      *error = "the port is outside 1..65535";
      return false;
    }
    url.port = uint16_t(port);
  }
  *out = std::move(url);
  return true;
}

}  // namespace

bool ParseCameraUrl(const char* text, CameraUrl* out, const char** error) {
  const char* ignored;
  if (!error) error = &ignored;
  const SchemeName* scheme = text ? SchemeOf(text) : nullptr;
  if (!scheme) {
    *error = "not an rtsp://, rtspt://, rtspu:// or rtsph:// URL";
    return false;
  }
  return ParseWithScheme(scheme, text, out, error);
}

bool IsOnvifUrl(const char* text) { return text && strncasecmp(text, kOnvifScheme.prefix, 8) == 0; }

bool ParseOnvifUrl(const char* text, CameraUrl* out, const char** error) {
  const char* ignored;
  if (!error) error = &ignored;
  if (!IsOnvifUrl(text)) {
    *error = "not an onvif:// URL";
    return false;
  }
  if (!ParseWithScheme(&kOnvifScheme, text, out, error)) return false;
  if (out->path == "/") out->path = "/onvif/device_service";
  return true;
}

std::string DeviceServiceUrl(const CameraUrl& url) {
  std::string u = "http://";
  // IsHostChar refuses ':', so a parsed host that holds one is an IPv6 literal; without brackets
  // its last group would run into the port.
  u += url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  return u + ":" + std::to_string(url.port) + url.path;
}

std::string CameraUrl::RequestUrl() const {
  std::string u = "rtsp://";
  if (host.find(':') != std::string::npos)
    u += "[" + host + "]";
  else
    u += host;
  u += ":" + std::to_string(port);
  u += path;
  return u;
}

std::string ResolveRtspUrl(const std::string& base, const std::string& reference) {
  if (reference.empty() || reference == "*") return base;
  if (strncasecmp(reference.c_str(), "rtsp://", 7) == 0 || strncasecmp(reference.c_str(), "rtsps://", 8) == 0)
    return reference;
  // The base's scheme and authority end at the first '/' after "rtsp://".
  const size_t scheme_end = base.find("://");
  const size_t authority_end = scheme_end == std::string::npos ? std::string::npos : base.find('/', scheme_end + 3);
  if (reference[0] == '/') {
    return (authority_end == std::string::npos ? base : base.substr(0, authority_end)) + reference;
  }
  std::string b = base;
  if (const size_t q = b.find('?'); q != std::string::npos && authority_end != std::string::npos && q > authority_end)
    b.erase(q);
  if (b.empty() || b.back() != '/') b += '/';
  return b + reference;
}
