/*
 * Parses request heads, query strings, numbers and URLs from text held in memory. ParseHead first
 * looks for the blank line that ends a head and only then cuts the lines apart with Split and
 * Trim; ParseQuery cuts a target at its separators and decodes the pieces. The helpers that return
 * string_view point into the caller's text, while RequestHead and Query hold copies and so outlive
 * the input buffer.
 */
#include "tools/camsim/text.h"

#include <cctype>
#include <charconv>
#include <cstdlib>

namespace camsim {

// The pointer leads into headers and is good only while the head lives and its headers are
// unchanged.
const std::string* RequestHead::Find(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsNoCase(key, name)) return &value;
  }
  return nullptr;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values, which a plain char may have, hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// substr stops at the end of text, so a text shorter than the prefix compares unequal.
bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// Empty parts are kept: "a,,b" gives three parts and an empty text gives one empty part. Callers
// that don't want them skip them.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

std::optional<int64_t> ParseInt(std::string_view text, int64_t min, int64_t max) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // from_chars takes no leading space or '+', and stops at the first character that doesn't fit,
  // so "12x" fails on ptr != end. A number too large for int64_t is reported in ec.
  if (text.empty() || ec != std::errc() || ptr != end || value < min || value > max) return std::nullopt;
  return value;
}

std::optional<double> ParseDouble(std::string_view text, double min, double max) {
  // strtod needs a terminating zero, which a string_view need not have.
  std::string copy(text);
  if (copy.empty()) return std::nullopt;
  char* end = nullptr;
  double value = std::strtod(copy.c_str(), &end);
  // Written as a negated range test so that NaN, for which both comparisons are false, is refused
  // too.
  if (end != copy.c_str() + copy.size() || !(value >= min && value <= max)) return std::nullopt;
  return value;
}

// Scans from the start on each call, so the caller just passes the grown buffer again. *head is
// untouched until a blank line is found within the limit; a malformed line after that leaves it
// partly filled, with size set.
HeadResult ParseHead(std::string_view in, RequestHead* head) {
  // Find the blank line that ends the head: CRLF CRLF, or LF LF from clients that send bare LFs.
  size_t end = std::string_view::npos;
  size_t pos = 0;
  while (pos < in.size()) {
    size_t nl = in.find('\n', pos);
    if (nl == std::string_view::npos) break;
    std::string_view line = in.substr(pos, nl - pos);
    if (line.empty() || line == "\r") {
      end = nl + 1;
      break;
    }
    pos = nl + 1;
  }
  if (end == std::string_view::npos) {
    // Exactly 16384 bytes without a blank line still wait for more; one byte more is malformed.
    return in.size() > kMaxHeadBytes ? HeadResult::kMalformed : HeadResult::kIncomplete;
  }
  if (end > kMaxHeadBytes) return HeadResult::kMalformed;

  *head = RequestHead{};
  head->size = end;
  std::string_view text = in.substr(0, end);
  bool first = true;
  for (std::string_view line : Split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Skips the closing blank line and the empty part that Split yields after the last '\n'.
    if (line.empty()) continue;
    if (first) {
      first = false;
      auto parts = Split(line, ' ');
      // Single spaces only: two in a row make an empty part or a fourth one.
      if (parts.size() != 3 || parts[0].empty() || parts[1].empty() || parts[2].empty())
        return HeadResult::kMalformed;
      head->method = parts[0];
      head->target = parts[1];
      head->version = parts[2];
      continue;
    }
    // The first colon divides, so "Host: a:80" gives "Host" and "a:80".
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return HeadResult::kMalformed;
    head->headers.emplace_back(std::string(Trim(line.substr(0, colon))),
                               std::string(Trim(line.substr(colon + 1))));
  }
  // first is still set when the input began with the blank line, so there was no request line.
  return first ? HeadResult::kMalformed : HeadResult::kComplete;
}

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%2F" becomes 2 * 16 + 15 = 47, a '/'. A '%' without two hex digits after it is kept as it
// stands, as in "100%".
std::string Decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}
}  // namespace

const std::string* Query::Find(std::string_view name) const {
  for (const auto& [key, value] : params) {
    if (key == name) return &value;
  }
  return nullptr;
}

// Cuts before decoding, so an escaped '&' or '=' stays part of its value. "a=1&b&&c=x=y" gives a =
// "1", b = "" and c = "x=y".
Query ParseQuery(std::string_view target) {
  Query query;
  size_t mark = target.find('?');
  query.path = Decode(target.substr(0, mark));
  if (mark == std::string_view::npos) return query;
  for (std::string_view pair : Split(target.substr(mark + 1), '&')) {
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      query.params.emplace_back(Decode(pair), std::string());
    } else {
      query.params.emplace_back(Decode(pair.substr(0, eq)), Decode(pair.substr(eq + 1)));
    }
  }
  return query;
}

std::string_view UrlPath(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return url;
  size_t slash = url.find('/', scheme + 3);
  return slash == std::string_view::npos ? std::string_view("/") : url.substr(slash);
}

}  // namespace camsim
