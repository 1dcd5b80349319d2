/*
 * Walks the format and the text side by side, handing each %d to ReadInt and matching everything
 * else character by character.
 */
#include "sdk/control/scan.h"

#include <cctype>

namespace {

bool IsSpace(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// One %d conversion at *p; advances *p past the number on success.
bool ReadInt(const char** p, int32_t* value) {
  // Works on a copy, so a failed conversion leaves both the caller's position and value untouched.
  const char* s = *p;
  while (IsSpace(*s)) ++s;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = *s++ == '-';
  if (!IsDigit(*s)) return false;
  // Accumulate as a negative number: its range reaches INT32_MIN.
  int64_t v = 0;
  for (; IsDigit(*s); ++s) {
    v = v * 10 - (*s - '0');
    // Checking after each digit keeps v far inside the int64 range, however long the digit run.
    if (v < INT32_MIN) return false;
  }
  if (!negative) {
    // Rejects 2147483648, whose negative form passed the check above.
    if (v < -int64_t{INT32_MAX}) return false;
    v = -v;
  }
  *value = static_cast<int32_t>(v);
  *p = s;
  return true;
}

}  // namespace

int ScanNumbers(const char* text, const char* format, int32_t* out, int capacity) {
  if (!text || !format) return 0;
  int converted = 0;
  const char* s = text;
  for (const char* f = format; *f; ++f) {
    if (f[0] == '%' && f[1] == 'd') {
      // Capacity is tested first, so nothing is written past out.
      if (converted >= capacity || !ReadInt(&s, &out[converted])) break;
      ++converted;
      ++f;
    } else if (IsSpace(*f)) {
      while (IsSpace(*s)) ++s;
    } else if (*s == *f) {
      ++s;
    } else {
      break;
    }
  }
  return converted;
}
