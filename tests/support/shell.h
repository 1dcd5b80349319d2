// Runs a shell command for a test and returns what it wrote to standard output (ffprobe, ffmpeg, nm).
#pragma once

#include <cstdio>
#include <sstream>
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

// What ffprobe says reading a recording and ffmpeg decoding it whole, at warning level: "" for a clean
// file. Left out: the guessed layout of a mono sound track and the repeat counts of earlier lines.
inline std::string FfmpegComplaints(const std::string& path) {
  std::stringstream in(ShellOutput("ffprobe -v warning -i '" + path + "' 2>&1; ffmpeg -nostdin -v warning -i '" + path +
                                   "' -f null - 2>&1"));
  std::string line, kept;
  while (std::getline(in, line)) {
    if (line.find("Guessed Channel Layout") != std::string::npos || line.find("Last message repeated") != std::string::npos)
      continue;
    kept += line + "\n";
  }
  return kept;
}

}  // namespace tovex::testing
