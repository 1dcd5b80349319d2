/*
 * Turns the text of a session description into a list of media sections in one pass over its
 * lines. An m= line opens a section, and the a= lines after it fill that section until the next m=
 * line; before the first one, only the control URL is kept, for the session. The order of lines
 * therefore decides where a value lands. Values out of range are ignored and leave the field's
 * default, or 0 for a clock rate.
 */
#include "sdk/stream/sdp.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

std::string Upper(std::string s) {
  for (char& c : s) c = char(toupper(static_cast<unsigned char>(c)));
  return s;
}
std::string Lower(std::string s) {
  for (char& c : s) c = char(tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

// Decimal number at the start of s (at most 9 digits), or -1.
int32_t Number(const std::string& s) {
  // Nine digits give at most 999 999 999, which fits an int32_t; digits beyond that are ignored.
  // No sign or leading space is accepted, so -1 can only mean that no number was found.
  size_t i = 0;
  while (i < s.size() && i < 9 && isdigit(static_cast<unsigned char>(s[i]))) ++i;
  if (i == 0) return -1;
  return int32_t(strtol(s.substr(0, i).c_str(), nullptr, 10));
}

// RFC 3551 table 4 and 5: the static payload types a camera sends without an rtpmap.
void FillStatic(SdpMedia* m) {
  struct Static {
    int32_t payload;
    const char* encoding;
    int32_t clock;
  };
  // Filled in at the m= line, so an rtpmap that follows for the same payload overrides these
  // values.
  static constexpr Static kTypes[] = {{0, "PCMU", 8000}, {8, "PCMA", 8000}, {26, "JPEG", 90000}};
  for (const auto& t : kTypes)
    if (t.payload == m->payload) {
      m->encoding = t.encoding;
      m->clock_rate = t.clock;
    }
}

// Splits at semicolons, then each item at its first equals sign only, so
// "sprop-parameter-sets=Z0IA,aM4=" keeps the trailing "=" of its Base64 value. An item without a
// sign gets an empty value.
void ParseFmtp(const std::string& params, SdpMedia* m) {
  size_t at = 0;
  while (at < params.size()) {
    size_t end = params.find(';', at);
    if (end == std::string::npos) end = params.size();
    const std::string item = Trim(params.substr(at, end - at));
    const size_t eq = item.find('=');
    if (!item.empty()) {
      if (eq == std::string::npos)
        m->fmtp.emplace_back(Lower(item), "");
      else
        m->fmtp.emplace_back(Lower(Trim(item.substr(0, eq))), Trim(item.substr(eq + 1)));
    }
    at = end + 1;
  }
}

void ParseAttribute(const std::string& a, SdpMedia* m, SessionDescription* s) {
  const size_t colon = a.find(':');
  const std::string name = Lower(a.substr(0, colon));
  const std::string value = colon == std::string::npos ? "" : Trim(a.substr(colon + 1));
  if (name == "control") {
    (m ? m->control : s->control) = value;
    return;
  }
  if (!m) return;
  if (name == "rtpmap" || name == "fmtp") {
    const size_t space = value.find_first_of(" \t");
    // A section may list several formats, but only the first is kept as its payload; attributes of
    // the others are dropped here.
    if (space == std::string::npos || Number(value) != m->payload) return;
    const std::string rest = Trim(value.substr(space + 1));
    if (name == "fmtp") {
      ParseFmtp(rest, m);
      return;
    }
    // <encoding name>/<clock rate>[/<encoding parameters>]
    const size_t slash = rest.find('/');
    // "96 mpeg4-generic/16000/2" gives MPEG4-GENERIC, clock rate 16000 and 2 channels; without a
    // third part, channels stays 1.
    m->encoding = Upper(rest.substr(0, slash));
    if (slash != std::string::npos) {
      const std::string clock = rest.substr(slash + 1);
      m->clock_rate = Number(clock) > 0 ? Number(clock) : 0;
      const size_t slash2 = clock.find('/');
      if (slash2 != std::string::npos && Number(clock.substr(slash2 + 1)) > 0)
        m->channels = Number(clock.substr(slash2 + 1));
    }
  } else if (name == "framerate") {
    const double f = strtod(value.c_str(), nullptr);
    if (f > 0 && f < 1000) m->frame_rate = f;
  } else if (name == "x-dimensions") {
    const size_t comma = value.find(',');
    if (comma != std::string::npos) {
      const int32_t w = Number(value), h = Number(value.substr(comma + 1));
      if (w > 0 && h > 0 && w <= 16384 && h <= 16384) m->width = w, m->height = h;
    }
  }
}

}  // namespace

std::string SdpMedia::Param(const char* name) const {
  for (const auto& [k, v] : fmtp)
    if (strcasecmp(k.c_str(), name) == 0) return v;
  return "";
}

const SdpMedia* SessionDescription::First(const char* kind) const {
  // A payload of -1 marks a section whose transport or format was not usable. The pointer returned
  // refers into media and ends with it.
  for (const auto& m : media)
    if (m.kind == kind && m.payload >= 0) return &m;
  return nullptr;
}

// Builds the result aside, so that out is left untouched when false is returned.
bool ParseSdp(const char* body, size_t n, SessionDescription* out) {
  SessionDescription s;
  SdpMedia* current = nullptr;
  bool any_media = false;
  size_t at = 0;
  while (at < n) {
    size_t end = at;
    while (end < n && body[end] != '\n' && body[end] != '\r') ++end;
    std::string line(body + at, end - at);
    at = end;
    while (at < n && (body[at] == '\n' || body[at] == '\r')) ++at;
    if (line.size() < 2 || line[1] != '=') continue;
    const std::string value = line.substr(2);
    if (line[0] == 'm') {
      any_media = true;
      // m=<media> <port>[/<count>] <proto> <fmt> ...
      s.media.emplace_back();
      // Taken anew for each section, since growing the vector may move the earlier ones.
      current = &s.media.back();
      size_t a = value.find(' ');
      current->kind = Lower(value.substr(0, a));
      const size_t proto_at = a == std::string::npos ? a : value.find(' ', a + 1);
      const size_t fmt_at = proto_at == std::string::npos ? proto_at : value.find(' ', proto_at + 1);
      const std::string proto =
          proto_at == std::string::npos ? "" : Upper(value.substr(proto_at + 1, fmt_at - proto_at - 1));
      // Only the start is compared, so RTP/AVP/TCP and RTP/AVPF pass as well.
      if (fmt_at != std::string::npos && proto.rfind("RTP/AVP", 0) == 0) {
        const int32_t pt = Number(value.substr(fmt_at + 1));
        if (pt >= 0 && pt <= 127) current->payload = pt;
      }
      FillStatic(current);
    } else if (line[0] == 'a') {
      ParseAttribute(value, current, &s);
    }
  }
  if (!any_media) return false;
  *out = std::move(s);
  return true;
}
