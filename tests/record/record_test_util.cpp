#include "record/record_test_util.h"

#include "support/shell.h"
#include "support/x264_stream.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <turbojpeg.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace rectest {

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tovex-record-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Folders a test made read-only must become writable again to be removed.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->is_directory(ec)) chmod(it->path().c_str(), 0700);
  std::filesystem::remove_all(path_, ec);
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

bool LoadAlarmPath(const std::string& path, AlarmFileInfo* info, bool append) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  const bool ok = LoadAlarmFile(f, append ? path.c_str() : nullptr, info);
  fclose(f);
  return ok;
}

namespace {

// Splits an Annex B stream into NAL units (without their start codes).
std::vector<std::vector<uint8_t>> SplitNalUnits(const uint8_t* d, size_t n) {
  std::vector<size_t> starts;  // first byte of each unit
  for (size_t i = 0; i + 3 <= n; ++i)
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
      starts.push_back(i + 3);
      i += 2;
    }
  std::vector<std::vector<uint8_t>> units;
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : n;
    while (end > starts[k] && d[end - 1] == 0) --end;  // the leading zero of a 4-byte start code
    units.emplace_back(d + starts[k], d + end);
  }
  return units;
}

EncodedFrame FromAccessUnit(const std::vector<uint8_t>& unit) {
  EncodedFrame f;
  for (const auto& u : SplitNalUnits(unit.data(), unit.size())) {
    if (u.empty()) continue;
    const uint8_t type = u[0] & 0x1F;
    if (f.data.empty()) f.first_nal = type;
    if (type == 5) f.idr = true;
    f.data.insert(f.data.end(), {0, 0, 0, 1});
    f.data.insert(f.data.end(), u.begin(), u.end());
  }
  return f;
}

}  // namespace

std::vector<EncodedFrame> EncodeH264(int width, int height, int frames, int gop) {
  // A fixed GOP: no IDR picture where libx264 would see a scene cut.
  const auto stream = tovex::testing::EncodeX264(width, height, frames, gop, "keyint_min=1:scenecut=0",
                                                 [&](int i, uint8_t* const plane[3], const int stride[3]) {
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) plane[0][y * stride[0] + x] = uint8_t(x + y + 3 * i);
    for (int y = 0; y < height / 2; ++y)
      for (int x = 0; x < width / 2; ++x) {
        plane[1][y * stride[1] + x] = uint8_t(128 + y + i);
        plane[2][y * stride[2] + x] = uint8_t(64 + x + 2 * i);
      }
  });
  if (!stream.error.empty()) throw std::runtime_error(stream.error);
  std::vector<EncodedFrame> out;
  for (const auto& unit : stream.units) out.push_back(FromAccessUnit(unit));
  return out;
}

std::vector<uint8_t> EncodeJpeg(int width, int height, int seed) {
  std::vector<uint8_t> rgb(size_t(width) * height * 3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &rgb[(size_t(y) * width + x) * 3];
      p[0] = uint8_t(x * 2 + seed);
      p[1] = uint8_t(y * 3 + seed * 5);
      p[2] = uint8_t((x ^ y) + seed);
    }
  tjhandle tj = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  if (tjCompress2(tj, rgb.data(), width, 0, height, TJPF_RGB, &jpeg, &size, TJSAMP_420, 80, 0) != 0)
    throw std::runtime_error("JPEG encoding failed");
  std::vector<uint8_t> out(jpeg, jpeg + size);
  tjFree(jpeg);
  tjDestroy(tj);
  return out;
}

std::vector<std::map<std::string, std::string>> ProbeStreams(const std::string& path) {
  // The path comes from mkdtemp and the test's own file names; it holds no quote.
  const std::string cmd =
      "ffprobe -v error -count_frames -show_entries "
      "stream=index,codec_type,codec_name,codec_tag_string,width,height,nb_read_frames,sample_rate,channels,"
      "sample_fmt -of default=noprint_wrappers=0 '" +
      path + "' 2>/dev/null";
  int status = 0;
  const std::string text = tovex::testing::ShellOutput(cmd, &status);
  std::vector<std::map<std::string, std::string>> streams;
  if (status != 0) return streams;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line == "[STREAM]") {
      streams.emplace_back();
    } else if (const size_t eq = line.find('='); eq != std::string::npos && !streams.empty()) {
      streams.back()[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return streams;
}

std::string DecodeWarnings(const std::string& path) {
  int status = 0;
  std::string text =
      tovex::testing::ShellOutput("ffmpeg -nostdin -hide_banner -v warning -i '" + path + "' -f null - 2>&1", &status);
  // PCM in AVI carries no channel mask, so ffmpeg names the layout of every mono track it reads: a
  // note about the format, not about the file.
  std::istringstream lines(text);
  std::string line, warnings;
  while (std::getline(lines, line))
    if (line.rfind("Guessed Channel Layout", 0) != 0) warnings += line + "\n";
  if (status != 0) warnings += "(ffmpeg exited with status " + std::to_string(status) + ")";
  return warnings;
}

int GstreamerDecodedPictures(const std::string& path) {
  // decodebin picks the demuxer and decoder; the caps filter makes a file it cannot decode an error
  // instead of a stream of undecoded buffers. Each buffer fakesink takes prints one "chain" line.
  int status = 0;
  const std::string text = tovex::testing::ShellOutput(
      "gst-launch-1.0 -v filesrc location='" + path +
          "' ! decodebin ! video/x-raw ! fakesink silent=false sync=false 2>&1",
      &status);
  if (status != 0) return -1;
  int pictures = 0;
  for (size_t at = text.find("chain"); at != std::string::npos; at = text.find("chain", at + 1)) ++pictures;
  return pictures;
}

}  // namespace rectest
