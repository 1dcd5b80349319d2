/*
 * Lines go out through C stdio and are flushed one by one; localtime_r fills a local buffer, so no
 * static time structure is shared between threads.
 */
#include "tools/tovexplay/output.h"

#include <cstdio>
#include <ctime>

namespace tovexplay {

void Say(const std::string& text) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
  std::printf("[%s] %s\n", stamp, text.c_str());
  std::fflush(stdout);
}

void Complain(const std::string& text) {
  std::fprintf(stderr, "tovexplay: %s\n", text.c_str());
  std::fflush(stderr);
}

}  // namespace tovexplay
