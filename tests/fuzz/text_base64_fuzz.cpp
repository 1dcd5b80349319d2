// base64_encode of any bytes, checked by decoding it back, and its refusal of a short destination.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sdk/net/net_util.h"
#include "tests/stream/base64_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t needed = base64_encoded_size(size);
  std::vector<char> out(needed);
  const int32_t n = base64_encode(data, size, out.data(), out.size());
  if (n < 0 || size_t(n) + 1 != needed || out[size_t(n)] != '\0' || n % 4 != 0) abort();

  // Padding only at the very end, then the text decodes back to the input.
  const std::string text(out.data(), size_t(n));
  const size_t first_pad = text.find('=');
  if (first_pad != std::string::npos && first_pad + 2 < text.size()) abort();
  std::string pending = text, back;
  if (!DecodeBase64Groups(&pending, &back) || !pending.empty()) abort();
  if (back.size() != size || (size && memcmp(back.data(), data, size) != 0)) abort();

  std::vector<char> short_out(needed - 1);
  if (base64_encode(data, size, short_out.data(), short_out.size()) != -1) abort();
  return 0;
}
