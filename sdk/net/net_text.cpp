// Text helpers of net_util.h. They read outside input (camera replies); every write is bounded by
// the destination, every read by the text's NUL or the cursor's length.
#include <cstdint>
#include <cstring>

#include "sdk/net/net_util.h"

namespace {

// Cursor positions are int32_t, so a text longer than INT32_MAX is treated as if it ended there.
int32_t ClampedLength(const char* text) {
  const size_t n = strlen(text);
  return n > size_t(INT32_MAX) ? INT32_MAX : int32_t(n);
}

}  // namespace

LineCursor::LineCursor(const char* t) : text(t), position(0), length(t ? ClampedLength(t) : 0) {}

// Rewinds the cursor as well, so the next next_line starts at the first line. An empty line
// counts: "a\n\nb" gives 3.
int32_t count_lines(LineCursor* cursor) {
  if (!cursor || !cursor->text) return 0;
  // Measured again because text may have been set or changed since construction, and next_line
  // relies on length alone.
  cursor->length = ClampedLength(cursor->text);
  cursor->position = 0;
  int32_t lines = 0;
  const char* p = cursor->text;
  const char* const end = p + cursor->length;
  while (p < end) {
    ++lines;
    const void* nl = memchr(p, '\n', size_t(end - p));
    if (!nl) break;
    p = static_cast<const char*>(nl) + 1;
  }
  return lines;
}

int32_t next_line(char* destination, size_t destination_size, LineCursor* cursor) {
  if (!cursor || !destination || !cursor->text || cursor->position < 0 || cursor->position >= cursor->length || destination_size == 0) {
    return 0;
  }
  const char* const begin = cursor->text + cursor->position;
  const size_t left = size_t(cursor->length - cursor->position);
  const void* nl = memchr(begin, '\n', left);
  const size_t line = nl ? size_t(static_cast<const char*>(nl) - begin) + 1 : left;
  // destination_size is at least 1 here, so the subtraction cannot wrap. With size 4, "abcdef\n"
  // is copied as "abc" while position still moves by 7.
  const size_t copied = line < destination_size - 1 ? line : destination_size - 1;
  memcpy(destination, begin, copied);
  destination[copied] = '\0';
  cursor->position += int32_t(line);
  return 1;
}

const char* find_name(const char* text, const char* name) {
  if (!text || !name || !*name) return nullptr;
  const size_t n = strlen(name);
  // A match followed by a digit moves the search on by one character: "Region1" in "Region10
  // Region1" is turned down at 0 and found at 9. at[n] is at worst the text's NUL.
  const char* at = text;
  while ((at = strstr(at, name)) != nullptr && at[n] >= '0' && at[n] <= '9') ++at;
  return at;
}

const char* element_value(const char* start, char (&out)[kElementValueSize]) {
  if (!start) return nullptr;
  const char* open = strchr(start, '>');
  if (!open) return nullptr;
  const char* close = strchr(open + 1, '<');
  if (!close) return nullptr;
  size_t n = size_t(close - (open + 1));
  if (n > kElementValueSize - 1) n = kElementValueSize - 1;
  memcpy(out, open + 1, n);
  out[n] = '\0';
  // This lies inside the closing tag. A second call from here meets that tag's own '>' first and
  // yields the text between the two elements, not the next element's value.
  return close + 1;
}

int32_t base64_encode(const void* source, size_t length, char* destination, size_t destination_size) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Guards the size computation against overflow and the result against int32.
  constexpr size_t kMaxLength = size_t(INT32_MAX - 1) / 4 * 3;
  if (!destination) return -1;
  // The length is tested first, since base64_encoded_size would wrap for a length near SIZE_MAX.
  // Four bytes need (4 + 2) / 3 * 4 + 1 = 9.
  if (length > kMaxLength || destination_size < base64_encoded_size(length)) {
    if (destination_size > 0) destination[0] = '\0';
    return -1;
  }
  const auto* in = static_cast<const uint8_t*>(source);
  char* out = destination;
  size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    const uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
    *out++ = kAlphabet[v >> 18];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = kAlphabet[(v >> 6) & 63];
    *out++ = kAlphabet[v & 63];
  }
  // The missing low bytes count as zero bits and '=' fills the group: the single byte 0x4D gives
  // indexes 19 and 16, so "TQ==".
  if (length - i == 1) {
    const uint32_t v = uint32_t(in[i]) << 16;
    *out++ = kAlphabet[v >> 18];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = '=';
    *out++ = '=';
  } else if (length - i == 2) {
    const uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8;
    *out++ = kAlphabet[v >> 18];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = kAlphabet[(v >> 6) & 63];
    *out++ = '=';
  }
  *out = '\0';
  return int32_t(out - destination);
}
