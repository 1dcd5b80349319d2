// Running ffprobe and ffmpeg from a test: the command's stdout, its stderr and its exit status.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace camsim_test {

struct CommandResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `command` through the shell; stderr goes through a file in `folder`.
inline CommandResult RunCommand(const std::string& command, const std::string& folder) {
  CommandResult result;
  const std::string err_path = folder + "/stderr." + std::to_string(getpid()) + ".txt";
  FILE* pipe = popen((command + " 2>" + err_path).c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream err(err_path);
  std::stringstream text;
  text << err.rdbuf();
  result.err = text.str();
  std::remove(err_path.c_str());
  return result;
}

}  // namespace camsim_test
