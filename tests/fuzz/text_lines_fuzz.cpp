// count_lines and next_line over any text and any destination size. The first input byte is the
// destination size, the rest the text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sdk/net/net_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t destination_size = data[0];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);  // NUL-terminated by c_str()
  const char* c = text.c_str();

  LineCursor cursor;
  cursor.text = c;
  const int32_t lines = count_lines(&cursor);
  if (cursor.position != 0 || cursor.length != int32_t(strlen(c))) abort();

  // Exactly the destination's size on the heap, so that any write past it is caught.
  std::vector<char> destination(destination_size);
  std::string joined;
  int32_t taken = 0;
  while (next_line(destination.data(), destination.size(), &cursor) == 1) {
    const size_t n = strlen(destination.data());
    if (n + 1 > destination_size) abort();
    joined += destination.data();
    if (++taken > lines) abort();
  }
  if (destination_size > 0 && taken != lines) abort();
  if (destination_size == 0 && taken != 0) abort();
  // Lines that fit are copied whole: the text comes back unchanged.
  if (destination_size > strlen(c) && joined != c) abort();
  return 0;
}
