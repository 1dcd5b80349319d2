// Helpers of the recording tests: temporary folders, real media (H.264 from libx264 through
// libavcodec, JPEG from libturbojpeg), file reading and ffprobe as the independent AVI reader.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sdk/record/alarm_file.h"

namespace rectest {

// A fresh folder under TMPDIR (mkdtemp), removed with everything in it at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::vector<uint8_t> ReadFile(const std::string& path);
bool FileExists(const std::string& path);

// One encoded picture as the receiver hands it on: Annex B with 4-byte start codes.
struct EncodedFrame {
  std::vector<uint8_t> data;
  bool idr = false;          // holds an IDR slice (NAL type 5): a key frame for the recorder
  uint8_t first_nal = 0;     // type of the first NAL unit (7 when the frame begins with an SPS)
};

// Encodes frames of a moving test pattern with libx264; a key frame every gop frames. Each IDR
// access unit begins with its SPS and PPS.
std::vector<EncodedFrame> EncodeH264(int width, int height, int frames, int gop);
// One baseline JPEG image of a pattern that depends on seed.
std::vector<uint8_t> EncodeJpeg(int width, int height, int seed);

// ffprobe of a file: one key/value map per stream (codec_name, codec_tag_string, width, height,
// nb_read_frames, sample_rate, channels, sample_fmt, ...), frames counted by decoding. Empty when
// ffprobe rejects the file.
std::vector<std::map<std::string, std::string>> ProbeStreams(const std::string& path);

// What ffmpeg warns of while it decodes every stream of the file (empty for a clean file).
std::string DecodeWarnings(const std::string& path);
// The pictures GStreamer's decodebin decodes from the file, or -1 when it refuses it.
int GstreamerDecodedPictures(const std::string& path);

// Loads an alarm file as the file source does (open "rb", recognise, find or rebuild the index, and
// append a rebuilt one when append is set).
bool LoadAlarmPath(const std::string& path, AlarmFileInfo* info, bool append = true);

// A full disk, simulated by the process's file size limit: writes past it fail short (SIGXFSZ is
// ignored, so the write reports the error as ENOSPC would). Child processes inherit the limit.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit r = saved_;
    r.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &r);
  }
  ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &saved_); }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
};

}  // namespace rectest
