/*
 * Rebuilds bytes from Base64 text by shifting six bits per character into bits_ and taking out a
 * byte once eight are there.
 */
#include "tools/camsim/base64.h"

namespace camsim {

namespace {
int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

bool Base64Decoder::Feed(std::string_view in, std::string* out) {
  if (failed_) return false;
  for (char c : in) {
    if (c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
    if (c == '=') {
      bits_ = 0;
      nbits_ = 0;
      continue;
    }
    int v = Sextet(c);
    if (v < 0) {
      failed_ = true;
      bad_char_ = c;
      return false;
    }
    bits_ = (bits_ << 6) | static_cast<uint32_t>(v);
    nbits_ += 6;
    if (nbits_ >= 8) {
      // "Cg==": C (2) and g (32) give 160 in 12 bits; 160 >> 4 is byte 10, and '=' drops the 4
      // bits left.
      nbits_ -= 8;
      out->push_back(static_cast<char>((bits_ >> nbits_) & 0xFF));
      bits_ &= (1u << nbits_) - 1;
    }
  }
  return true;
}

}  // namespace camsim
