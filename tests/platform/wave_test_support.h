// Test support for everything that reaches ALSA: a temporary folder with an ALSA configuration of the
// test's own (playback into a file, capture from a file, both through the file plugin over null), and
// the sound helpers the audio tests share.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace wave_test {

// Polls pred every millisecond; false when it has not come true within timeout_ms.
template <typename Pred>
bool WaitUntil(Pred pred, int timeout_ms = 5000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class TempDir {
 public:
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "tovex-audio-XXXXXX").string();
    if (mkdtemp(templ.data())) path_ = templ;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const void* data, size_t size) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(static_cast<const char*>(data), std::streamsize(size));
}

inline std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

inline std::vector<int16_t> ReadSamples(const std::string& path) {
  const std::vector<uint8_t> bytes = ReadFile(path);
  std::vector<int16_t> s(bytes.size() / 2);
  for (size_t i = 0; i < s.size(); ++i) s[i] = int16_t(bytes[2 * i] | bytes[2 * i + 1] << 8);
  return s;
}

inline std::vector<uint8_t> SampleBytes(const std::vector<int16_t>& samples) {
  std::vector<uint8_t> b(samples.size() * 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    b[2 * i] = uint8_t(samples[i] & 0xFF);
    b[2 * i + 1] = uint8_t(uint16_t(samples[i]) >> 8);
  }
  return b;
}

inline std::vector<int16_t> Tone(double hz, double seconds, int rate = 16000, double amplitude = 8000) {
  std::vector<int16_t> s(size_t(seconds * rate));
  for (size_t i = 0; i < s.size(); ++i) s[i] = int16_t(std::lround(amplitude * std::sin(2 * M_PI * hz * double(i) / rate)));
  return s;
}

// Samples of block b all equal b + 1: which block a captured or played buffer came from can be read
// off any of its samples.
inline std::vector<int16_t> NumberedBlocks(int blocks, int samples_per_block) {
  std::vector<int16_t> s(size_t(blocks) * size_t(samples_per_block));
  for (size_t i = 0; i < s.size(); ++i) s[i] = int16_t(i / size_t(samples_per_block) + 1);
  return s;
}

// The frequency (1 Hz steps from 50 Hz to rate / 2) with the greatest DFT magnitude over the first
// second of the samples (Goertzel's recurrence per frequency).
inline double DominantFrequency(const std::vector<int16_t>& samples, int rate) {
  const size_t n = std::min<size_t>(samples.size(), size_t(rate));  // one second resolves 1 Hz
  double best = 0, best_hz = 0;
  for (int hz = 50; hz < rate / 2; ++hz) {
    const double coeff = 2 * std::cos(2 * M_PI * hz / rate);
    double s1 = 0, s2 = 0;
    for (size_t i = 0; i < n; ++i) {
      const double s0 = samples[i] + coeff * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    if (power > best) best = power, best_hz = hz;
  }
  return best_hz;
}

// An ALSA configuration named by ALSA_CONFIG_PATH for this process: "default" plays into out.raw and
// captures from in.raw of the folder, "second" plays into second.raw. With device = false the
// configuration defines no PCM at all: the machine has no sound device.
class AlsaConfig {
 public:
  explicit AlsaConfig(const TempDir& dir, bool device = true) : dir_(dir) {
    std::string text;
    if (device) {
      text = "pcm.!default { type asym playback.pcm \"fileout\" capture.pcm \"filein\" }\n"
             "pcm.fileout { type file slave.pcm { type null } file \"" + out_path() + "\" format \"raw\" }\n"
             "pcm.filein { type file slave.pcm { type null } file \"/dev/null\" infile \"" + in_path() +
             "\" format \"raw\" }\n"
             "pcm.second { type file slave.pcm { type null } file \"" + dir.File("second.raw") + "\" format \"raw\" }\n";
      WriteFile(in_path(), "", 0);
    }
    WriteFile(dir.File("asound.conf"), text.data(), text.size());
    setenv("ALSA_CONFIG_PATH", dir.File("asound.conf").c_str(), 1);
    unsetenv("TOVEX_WAVE_PCM");
    unsetenv("TOVEX_WAVE_PACED");
  }
  ~AlsaConfig() { unsetenv("ALSA_CONFIG_PATH"); }
  std::string out_path() const { return dir_.File("out.raw"); }
  std::string in_path() const { return dir_.File("in.raw"); }
  void SetCapture(const std::vector<int16_t>& samples) const {
    const std::vector<uint8_t> b = SampleBytes(samples);
    WriteFile(in_path(), b.data(), b.size());
  }
  // Makes the capture file a FIFO that the returned descriptor writes (it is also open for reading, so
  // that neither side's open waits for the other). The capture then takes exactly what the test writes,
  // in the pieces it writes them; a capture waiting for more is released by closing the descriptor.
  int MakeCaptureFifo() const {
    unlink(in_path().c_str());
    if (mkfifo(in_path().c_str(), 0600) != 0) return -1;
    return open(in_path().c_str(), O_RDWR | O_CLOEXEC);
  }
  // The system clock stands in for the PCMs' missing one (see platform/wave/wave.h).
  static void SetPaced(bool paced) {
    if (paced) {
      setenv("TOVEX_WAVE_PACED", "1", 1);
    } else {
      unsetenv("TOVEX_WAVE_PACED");
    }
  }

 private:
  const TempDir& dir_;
};

}  // namespace wave_test
