// Helpers of the voice engine tests: a scratch folder, the ffmpeg/sox command-line peers, raw files,
// test signals and signal measures.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tovex::voice::test {

// A fresh folder under $TMPDIR (mkdtemp), removed with everything in it at the end of the test.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string Path(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

bool HaveTool(const char* name);
// Runs a command line through the shell (stdout and stderr are discarded); true on exit status 0.
bool RunTool(const std::string& command);

void WriteFile(const std::string& path, const void* data, size_t size);
std::vector<uint8_t> ReadBytes(const std::string& path);
std::vector<int16_t> ReadSamples(const std::string& path);  // raw s16le
inline void WriteSamples(const std::string& path, const std::vector<int16_t>& s) {
  WriteFile(path, s.data(), s.size() * sizeof(int16_t));
}

// A Sun .au file around G.72x code words, the container in which sox reads them: encoding 23 (G.721,
// 4-bit), 25 (G.723, 3-bit) or 26 (G.723, 5-bit), 8 kHz mono.
std::vector<uint8_t> AuFile(uint32_t encoding, const std::vector<uint8_t>& data);

// Sine of `hz` at `rate`, peak `amplitude`, `count` samples.
std::vector<int16_t> Tone(double hz, int rate, double amplitude, size_t count);
// A speech-like test signal at 8 kHz: a few harmonics under a slowly moving envelope plus a little
// noise; deterministic.
std::vector<int16_t> SpeechLike(size_t count);

// Signal-to-noise ratio in dB of `test` against `reference` over [begin, end).
double SnrDb(const std::vector<int16_t>& reference, const std::vector<int16_t>& test, size_t begin,
             size_t end);
// Frequency in Hz of the strongest component of `s` (from `begin`, `count` samples at `rate`),
// found by a coarse then fine Goertzel scan.
double DominantFrequency(const std::vector<int16_t>& s, size_t begin, size_t count, int rate);
// Power of the component of `hz` relative to the whole signal over [begin, begin + count), in dB.
double ComponentShareDb(const std::vector<int16_t>& s, size_t begin, size_t count, int rate, double hz);

}  // namespace tovex::voice::test
