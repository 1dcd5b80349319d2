// A Base64 reader for the tests, written apart from the SDK's encoder so that it checks it: decodes
// whole groups of four characters (RFC 4648 alphabet, '=' padding), each group on its own, so that
// separately encoded texts sent one after the other decode as one stream.
#pragma once

#include <string>

inline int Base64Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Decodes the whole groups at the front of *pending onto *out and removes them; an unfinished group
// stays. false when a group holds a character outside the alphabet or padding before its third
// character (the groups before it are decoded).
inline bool DecodeBase64Groups(std::string* pending, std::string* out) {
  size_t i = 0;
  bool ok = true;
  for (; ok && i + 4 <= pending->size(); i += 4) {
    const char* q = pending->data() + i;
    const int pad = (q[3] == '=') + (q[2] == '=');
    int v[4];
    for (int k = 0; k < 4; ++k) v[k] = k >= 4 - pad ? 0 : Base64Sextet(q[k]);
    if (v[0] < 0 || v[1] < 0 || v[2] < 0 || v[3] < 0 || (q[2] == '=' && q[3] != '=')) {
      ok = false;
      break;
    }
    const unsigned g = unsigned(v[0]) << 18 | unsigned(v[1]) << 12 | unsigned(v[2]) << 6 | unsigned(v[3]);
    *out += char(g >> 16);
    if (pad < 2) *out += char(g >> 8);
    if (pad < 1) *out += char(g);
  }
  pending->erase(0, i);
  return ok;
}
