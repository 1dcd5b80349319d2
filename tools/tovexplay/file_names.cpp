/*
 * Checks that an output folder can be written to and makes time-stamped file names inside it. The
 * FileNamer constructor settles folder and tag once; Fits tests the worst-case length from them,
 * and Next adds the current time and, on a clash, a number.
 */
#include "tools/tovexplay/file_names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace tovexplay {

namespace {

// The longest tag kept: the name must stay well inside the SDK's path field.
constexpr size_t kTagLimit = 64;
// "_YYYYMMDD-HHMMSS-NNN.alarm": the longest rest of a name after the tag.
constexpr size_t kLongestRest = 26;

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string PrepareOutputFolder(const std::string& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return "cannot make output folder " + folder + ": " + ec.message();
  if (!std::filesystem::is_directory(folder, ec)) return "output folder " + folder + " is not a folder";
  // mkstemp overwrites the six X in place, so probe holds the real file name by the time unlink
  // needs it.
  std::string probe = folder + "/.tovexplay-XXXXXX";
  const int fd = mkstemp(probe.data());
  if (fd < 0) return "cannot write to output folder " + folder + ": " + std::strerror(errno);
  close(fd);
  unlink(probe.c_str());
  return {};
}

FileNamer::FileNamer(std::string folder, const std::string& source) : folder_(std::move(folder)) {
  while (folder_.size() > 1 && folder_.back() == '/') folder_.pop_back();
  for (char ch : source.substr(0, kTagLimit)) {
    const bool plain = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '.' ||
                       ch == '-' || ch == '_';
    tag_.push_back(plain ? ch : '_');
  }
  if (tag_.empty() || tag_ == "." || tag_ == "..") tag_ = "camera";
}

// With a full 64-byte tag the folder may take 164 bytes: 164 + 1 + 64 + 26 = 255.
bool FileNamer::Fits() const { return folder_.size() + 1 + tag_.size() + kLongestRest <= kSdkPathLimit; }

std::string FileNamer::Next(const std::string& suffix) const {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  const std::string stem = folder_ + "/" + tag_ + "_" + stamp;
  std::string name = stem + suffix;
  // The stamp counts whole seconds, so two ".jpg" names asked for within one second clash and the
  // second gets "-2". The suffix takes part in the comparison: an ".avi" beside that ".jpg" keeps
  // the bare stamp.
  for (int n = 2; (Exists(name) || issued_.count(name) != 0) && n < 1000; ++n)
    name = stem + "-" + std::to_string(n) + suffix;
  issued_.insert(name);
  return name;
}

}  // namespace tovexplay
