// base64_encode of any bytes, checked by decoding it back, and its refusal of a short destination.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sdk/transport/net_util.h"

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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t needed = base64_encoded_size(size);
  std::vector<char> out(needed);
  const int32_t n = base64_encode(data, size, out.data(), out.size());
  if (n < 0 || size_t(n) + 1 != needed || out[size_t(n)] != '\0' || n % 4 != 0) abort();

  std::vector<uint8_t> back;
  for (int32_t i = 0; i < n; i += 4) {
    int v[4];
    for (int k = 0; k < 4; ++k) v[k] = Sextet(out[size_t(i + k)]);
    const bool last = i + 4 == n;
    const int pad = last ? (out[size_t(i + 3)] == '=') + (out[size_t(i + 2)] == '=') : 0;
    if (v[0] < 0 || v[1] < 0 || (pad < 2 && v[2] < 0) || (pad < 1 && v[3] < 0)) abort();
    const uint32_t group = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(pad < 2 ? v[2] : 0) << 6 |
                           uint32_t(pad < 1 ? v[3] : 0);
    back.push_back(uint8_t(group >> 16));
    if (pad < 2) back.push_back(uint8_t(group >> 8));
    if (pad < 1) back.push_back(uint8_t(group));
  }
  if (back.size() != size || (size && memcmp(back.data(), data, size) != 0)) abort();

  std::vector<char> short_out(needed - 1);
  if (base64_encode(data, size, short_out.data(), short_out.size()) != -1) abort();
  return 0;
}
