// Encoded pictures from a file: an H.264 Annex B stream (one access unit per picture) or an MJPEG
// file (concatenated JPEG pictures), split by libavformat's raw demuxers. The file is read again
// from its start when it ends, so that it plays forever.
#pragma once

#include <string>

#include "tools/camsim/owned.h"

struct AVFormatContext;
struct AVPacket;

namespace camsim {

class FileReader {
 public:
  FileReader() = default;
  ~FileReader();
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // format: "h264" or "mjpeg". Reports the picture size found in the file.
  bool Open(const std::string& path, const char* format, int* width, int* height, std::string* error);
  bool Next(std::string* unit, bool* key);

 private:
  bool Reopen(std::string* error);

  std::string path_;
  const char* format_ = nullptr;
  Owned<AVFormatContext, InputClose> context_;
  Owned<AVPacket> packet_;
};

}  // namespace camsim
