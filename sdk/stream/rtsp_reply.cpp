/*
 * Extracts single facts from the text of a reply already in memory, without touching a socket or
 * keeping state. The functions that take a length walk the data line by line and stay inside that
 * length, so they can run on a partly received buffer. The others search with strstr or walk to
 * the terminator, so their text must end in NUL; most of these searches cover header and body
 * alike and respect case. Results go into fixed-size arrays or small values, with a default or an
 * empty result when nothing matches.
 */
#include "sdk/stream/rtsp_reply.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "sdk/core/client_record.h"

namespace {

// The cast matters: isspace is undefined for a negative char, which bytes from 0x80 up can be.
bool IsSpace(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// One scanf %d: white space, an optional sign, at least one digit, within the int32 range.
bool ReadInt(const char*& p, int32_t* value) {
  while (IsSpace(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (!IsDigit(*p)) return false;
  int64_t v = 0;
  while (IsDigit(*p)) {
    v = v * 10 + (*p++ - '0');
    // One more than INT32_MAX is let through here so that -2147483648 can be read; the same digits
    // without a minus are refused after the sign is applied. Testing at each digit also keeps v
    // from overflowing.
    if (v > int64_t(INT32_MAX) + 1) return false;
  }
  if (negative) v = -v;
  if (v > INT32_MAX) return false;
  *value = int32_t(v);
  return true;
}

// "Content-Length" header line in [line, end) (end at the line's '\n'): 1 with *length set, 0 when
// the line is another header, -1 when the value cannot be read.
int ContentLength(const char* line, const char* end, int64_t* length) {
  static const char kName[] = "content-length";
  const size_t name_length = sizeof kName - 1;
  if (size_t(end - line) < name_length) return 0;
  for (size_t i = 0; i < name_length; ++i) {
    if (tolower(static_cast<unsigned char>(line[i])) != kName[i]) return 0;
  }
  const char* p = line + name_length;
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  if (p == end || *p != ':') return 0;  // a longer header name
  ++p;
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  // A missing value or a sign counts as unreadable, not as zero.
  if (p == end || !IsDigit(*p)) return -1;
  int64_t v = 0;
  while (p < end && IsDigit(*p)) {
    v = v * 10 + (*p++ - '0');
    if (v > INT32_MAX) return -1;
  }
  while (p < end && (*p == ' ' || *p == '\t' || *p == '\r')) ++p;
  // Only blanks and the line's '\r' may follow the digits, so "12 34" is unreadable.
  if (p != end) return -1;
  *length = v;
  return 1;
}

// The header line [line, end) is named `name` (lower case): "name:" with optional blanks before
// the colon.
bool HeaderNamed(const char* line, const char* end, const char* name) {
  const size_t length = strlen(name);
  if (size_t(end - line) < length) return false;
  for (size_t i = 0; i < length; ++i) {
    if (tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
  }
  const char* p = line + length;
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  return p < end && *p == ':';
}

}  // namespace

// True when the header announces content but not its length. rtsp_reply_length counts such a body
// as 0 bytes, so its end cannot be found from the header. Only lines closed by '\n' within
// header_length are examined.
bool rtsp_reply_body_until_pause(const char* data, int32_t header_length) {
  bool type = false, length = false;
  int32_t line_start = 0;
  for (int32_t i = 0; i < header_length; ++i) {
    if (data[i] != '\n') continue;
    type = type || HeaderNamed(data + line_start, data + i, "content-type");
    length = length || HeaderNamed(data + line_start, data + i, "content-length");
    line_start = i + 1;
  }
  return type && !length;
}

// Copies the first non-empty line without its protocol version: "RTSP/1.0 404 Not Found" becomes
// "404 Not Found". A line with another beginning, or without a space, is copied whole. The text is
// cut at 127 characters, and control characters become '?' so that they cannot disturb the output.
void read_status_text(const char* reply, char (&out)[128]) {
  const char* p = reply;
  while (*p == '\r' || *p == '\n') ++p;
  const char* end = p;
  while (*end && *end != '\r' && *end != '\n') ++end;
  if ((strncmp(p, "RTSP/", 5) == 0 || strncmp(p, "HTTP/", 5) == 0)) {
    // The search is limited to this line, so a space in a later header is not picked up.
    const char* space = static_cast<const char*>(memchr(p, ' ', size_t(end - p)));
    if (space) p = space + 1;
  }
  size_t n = 0;
  for (; p < end && n < sizeof out - 1; ++p) out[n++] = (unsigned char)*p < 0x20 || *p == 0x7F ? '?' : *p;
  out[n] = '\0';
}

bool read_session_description(const char* reply, char (&why)[96]) {
  const char* body = nullptr;
  if (const char* crlf = strstr(reply, "\r\n\r\n")) body = crlf + 4;
  // The earlier of the two kinds of blank line wins; otherwise an empty line inside the body could
  // be mistaken for the end of the header.
  if (const char* lf = strstr(reply, "\n\n"); lf && (!body || lf + 2 < body)) body = lf + 2;
  if (!body || *body == '\0') {
    snprintf(why, sizeof why, "the reply carries no session description (no body)");
    return false;
  }
  // The description must start right at the body's first byte. On success why is left untouched,
  // so it means something only after false.
  if (strncmp(body, "v=", 2) != 0) {
    char start[24];
    size_t n = 0;
    for (const char* p = body; *p && n < sizeof start - 1; ++p) {
      start[n++] = (unsigned char)*p < 0x20 || *p == 0x7F ? '?' : *p;
    }
    start[n] = '\0';
    // At most 23 characters are quoted, which makes the message 76 characters at its longest,
    // within the 96 available.
    snprintf(why, sizeof why, "malformed session description: it begins \"%s\", not \"v=\"", start);
    return false;
  }
  return true;
}

int32_t rtsp_reply_length(const char* data, int32_t n, bool with_body) {
  // RFC 2326 section 4 (as HTTP/1.0): status line, header lines, an empty line, then the body whose
  // length Content-Length gives. Empty lines before the status line belong to no reply and are
  // passed over.
  int64_t body = 0;
  bool seen_text = false;
  int32_t line_start = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (data[i] != '\n') continue;
    const int32_t line_length = i - line_start;
    const bool empty = line_length == 0 || (line_length == 1 && data[line_start] == '\r');
    if (!empty) {
      seen_text = true;
      // A line with another name leaves body as it was, and a repeated Content-Length replaces the
      // earlier value.
      if (with_body && ContentLength(data + line_start, data + i, &body) < 0) return kReplyMalformed;
    } else if (seen_text) {
      // The total may be larger than n, since the body need not have arrived: a 38-byte header
      // with Content-Length 5 gives 37 + 1 + 5 = 43 as soon as the header is complete. The caller
      // compares it with what it holds. The sum is 64-bit because body alone can reach INT32_MAX.
      const int64_t total = int64_t(i) + 1 + (with_body ? body : 0);
      return total > INT32_MAX ? kReplyMalformed : int32_t(total);
    }
    line_start = i + 1;
  }
  return kReplyIncomplete;
}

BannerFigures read_banner(const char* reply, const char* banner, char separator) {
  BannerFigures result;
  const char* at = strstr(reply, banner);
  if (!at) return result;
  result.found = true;
  const char* p = at + strlen(banner);
  int32_t v[4];
  for (int k = 0; k < 4; ++k) {
    if (k > 0 && *p++ != separator) return result;
    if (!ReadInt(p, &v[k])) return result;
  }
  result.has_figures = true;
  memcpy(result.figures, v, sizeof v);
  return result;
}

void read_track_ids(const char* reply, char (&track_ids)[4]) {
  char name[] = "trackID=0";
  for (int k = 0; k < 4; ++k) {
    // Index 8 is the digit at the end of "trackID=0"; each entry becomes that digit when the text
    // occurs, or NUL when it does not.
    name[8] = char('0' + k);
    track_ids[k] = strstr(reply, name) ? name[8] : '\0';
  }
}

uint8_t read_video_payload(const char* reply) {
  return strstr(reply, "a=rtpmap:26 JPEG/90000") ? KVNET_VIDEO_JPEG : KVNET_VIDEO_H264;
}

uint8_t read_audio_codec(const char* reply) {
  static const struct {
    const char* line;
    uint8_t code;
  } kLines[] = {
      {"a=rtpmap:97 G726-32/8000", KVNET_AUDIO_G726_32}, {"a=rtpmap:97 G726-24/8000", KVNET_AUDIO_G726_24},
      {"a=rtpmap:97 G726-16/8000", KVNET_AUDIO_G726_16}, {"a=rtpmap:97 G726-40/8000", KVNET_AUDIO_G726_40},
      {"a=rtpmap:0 PCMU/8000", KVNET_AUDIO_PCMU},        {"a=rtpmap:8 PCMA/8000", KVNET_AUDIO_PCMA},
  };
  // The order of the table decides, not the order in the reply: one that lists both payload 0 PCMU
  // and 97 G726-32 yields G726-32. PCMU is also the answer when no line matches.
  for (const auto& l : kLines) {
    if (strstr(reply, l.line)) return l.code;
  }
  return KVNET_AUDIO_PCMU;
}

void read_session_id(const char* reply, char (&session_id)[kSessionIdSize]) {
  session_id[0] = '\0';
  static const char kName[] = "Session:";
  const char* at = strstr(reply, kName);
  if (!at) return;
  const char* p = at + sizeof kName - 1;
  if (*p == '\0') return;  // the separating character is missing: the text ends here
  // Exactly one character after the colon is skipped, whatever it is.
  ++p;
  int32_t n = 0;
  // Copying stops at the first non-digit, so "Session: 1234;timeout=60" gives "1234", and the
  // bound leaves room for the terminator.
  while (n < kSessionIdSize - 1 && IsDigit(p[n])) {
    session_id[n] = p[n];
    ++n;
  }
  session_id[n] = '\0';
}
