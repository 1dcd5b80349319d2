// Runs a shell command for a test and returns what it wrote to standard output (ffprobe, ffmpeg, nm).
#pragma once

#include <cstdio>
#include <string>

namespace tovex::testing {

inline std::string ShellOutput(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) {
    if (status) *status = -1;
    return out;
  }
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int rc = pclose(p);
  if (status) *status = rc;
  return out;
}

}  // namespace tovex::testing
