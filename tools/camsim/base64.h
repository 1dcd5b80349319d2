// Incremental Base64 decoding (RFC 4648 alphabet) of the tunnel's POST body.
//
// The body is a sequence of separately encoded requests, each padded on its own ("...Cg==" is
// directly followed by the next request's text), and a request may arrive split over any number of
// reads, also inside a 4-character quantum. The decoder keeps the bits of an unfinished quantum
// between calls; '=' ends the quantum (its left-over bits are dropped); CR, LF, space and tab are
// skipped. Any other character outside the alphabet is an error and stops decoding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace camsim {

class Base64Decoder {
 public:
  // Appends the bytes completed by `in` to *out. false at the first invalid character (bytes
  // before it are still appended); the decoder stays failed.
  bool Feed(std::string_view in, std::string* out);
  bool failed() const { return failed_; }
  char bad_char() const { return bad_char_; }

 private:
  uint32_t bits_ = 0;
  int nbits_ = 0;
  bool failed_ = false;
  char bad_char_ = 0;
};

}  // namespace camsim
