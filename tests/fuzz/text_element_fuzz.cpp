// element_value over any text: walks every element of it as the reply parsers do.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sdk/net/net_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const char* const begin = text.c_str();
  const char* const end = begin + strlen(begin);
  const char* at = begin;
  for (;;) {
    auto* holder = new char[1][kElementValueSize];  // exact size on the heap: overruns are caught
    char* out = *holder;
    const char* next = element_value(at, *holder);
    if (!next) {
      delete[] holder;
      break;
    }
    // The value is the head of the text between the brackets, and the cursor moves forward.
    const char* open = strchr(at, '>');
    const size_t n = strlen(out);
    if (n > kElementValueSize - 1 || next <= open || next > end || next[-1] != '<') abort();
    if (memcmp(out, open + 1, n) != 0) abort();
    delete[] holder;
    at = next;
  }
  return 0;
}
