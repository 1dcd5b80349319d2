// Text helpers for the request heads the camera reads: HTTP/1.x and RTSP/1.0 share one syntax
// (request line, header lines, blank line), and CGI queries are name=value pairs joined by '&'.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace camsim {

struct RequestHead {
  std::string method;
  std::string target;   // request URI as sent
  std::string version;  // "HTTP/1.0", "RTSP/1.0", ...
  std::vector<std::pair<std::string, std::string>> headers;
  size_t size = 0;  // bytes of the head, blank line included

  // First header of that name (case-insensitive), or nullptr.
  const std::string* Find(std::string_view name) const;
};

enum class HeadResult { kIncomplete, kMalformed, kComplete };

// Parses a request head at the start of `in`. Lines end in CRLF or a bare LF. Longer than
// kMaxHeadBytes without a blank line is malformed.
constexpr size_t kMaxHeadBytes = 16384;
HeadResult ParseHead(std::string_view in, RequestHead* head);

bool EqualsNoCase(std::string_view a, std::string_view b);
bool StartsWith(std::string_view text, std::string_view prefix);
std::string_view Trim(std::string_view text);
std::vector<std::string_view> Split(std::string_view text, char separator);

// Decimal number that fills the whole text, within [min, max].
std::optional<int64_t> ParseInt(std::string_view text, int64_t min, int64_t max);
std::optional<double> ParseDouble(std::string_view text, double min, double max);

// Splits "path?a=1&b=2" into the path and the decoded pairs (percent escapes and '+' decoded).
struct Query {
  std::string path;
  std::vector<std::pair<std::string, std::string>> params;
  const std::string* Find(std::string_view name) const;  // exact, case-sensitive
};
Query ParseQuery(std::string_view target);

// Path part of an absolute URL ("rtsp://host:port/path" or "http://...") or of an absolute path.
std::string_view UrlPath(std::string_view url);

}  // namespace camsim
