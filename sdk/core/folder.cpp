/*
 * Creates the missing folders above a file that is about to be written, and words the cause for a
 * log line when the file could not be made.
 */
#include "sdk/core/folder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool EnsureFolderOfPath(const char* path) {
  if (!path) return false;
  const std::string p(path);
  const size_t last = p.rfind('/');
  if (last == std::string::npos) return false;
  // For "/a.avi" the part before the separator is empty, so the root is named outright.
  const std::string folder = last == 0 ? std::string("/") : p.substr(0, last);
  struct stat st;
  if (stat(folder.c_str(), &st) == 0) {
    // stat succeeded and so set no error; the reason has to be stored by hand.
    if (!S_ISDIR(st.st_mode)) errno = ENOTDIR;
    return S_ISDIR(st.st_mode);
  }
  // The cumulative prefixes at every separator, outermost first. The prefix before a leading '/' is
  // the empty name of the root and is skipped.
  for (size_t i = 1; i <= folder.size(); ++i) {
    if (i < folder.size() && folder[i] != '/') continue;
    const std::string prefix = folder.substr(0, i);
    if (IsDirectory(prefix)) continue;
    // EEXIST with a directory in place means someone else made this level after the check above,
    // which counts as success.
    if (mkdir(prefix.c_str(), 0777) != 0 && !(errno == EEXIST && IsDirectory(prefix))) return false;
  }
  if (IsDirectory(folder)) return true;
  errno = ENOTDIR;
  return false;
}

void PathFailureText(const char* path, int error, char* out, size_t size) {
  if (!path || !*path) {
    // The path's own faults are tested before error, since a bare name leaves errno untouched and
    // its value would mislead.
    snprintf(out, size, "no path given");
  } else if (!strchr(path, '/')) {
    snprintf(out, size, "\"%s\" is a bare file name, which is refused: the path must name its folder (e.g. ./%s)",
             path, path);
  } else if (error != 0) {
    char text[128];
    snprintf(out, size, "\"%s\": %s", path, strerror_r(error, text, sizeof text));
  } else {
    snprintf(out, size, "\"%s\" cannot be written", path);
  }
}
