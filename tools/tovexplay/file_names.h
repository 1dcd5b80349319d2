// The folder that recordings and snapshots go to, and their automatic names.
#pragma once

#include <set>
#include <string>

namespace tovexplay {

// The SDK keeps a recording or snapshot path in 256 bytes, terminator included.
constexpr size_t kSdkPathLimit = 255;

// Makes the folder (and its missing parents) and proves it writable by creating and removing a
// file in it. "" when usable, else the reason.
std::string PrepareOutputFolder(const std::string& folder);

// Names "<folder>/<tag>_<YYYYMMDD-HHMMSS><suffix>", with "-2", "-3", ... before the suffix when the
// name exists already or was handed out before (the SDK may create a file only later). The tag comes from the camera address or file name with every character
// outside [A-Za-z0-9._-] replaced by '_', so an address cannot steer the path.
class FileNamer {
 public:
  FileNamer(std::string folder, const std::string& source);
  std::string Next(const std::string& suffix) const;
  // The longest name Next can make for these suffixes must fit the SDK's path field.
  bool Fits() const;
  const std::string& folder() const { return folder_; }
  // The name's first part, from the camera address or file name ("camera" when nothing is left).
  const std::string& tag() const { return tag_; }

 private:
  std::string folder_;
  std::string tag_;
  mutable std::set<std::string> issued_;
};

}  // namespace tovexplay
