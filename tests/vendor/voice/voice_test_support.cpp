/*
 * Gives tests a temporary folder, file and shell access, generated 16-bit signals and measures for
 * analysing them. ScratchDir owns its folder for as long as the object lives. The signal
 * generators depend on nothing but their arguments, so equal calls give equal samples. Both
 * spectral measures rest on one Goertzel routine, which evaluates a single frequency without a
 * full transform.
 */
#include "vendor/voice/voice_test_support.h"

#include <stdlib.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <numbers>

namespace tovex::voice::test {

ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "voice-XXXXXX").string();
  // mkdtemp overwrites the X's in place, so it needs a writable buffer, and pattern holds the real
  // folder name only after the call.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // The error_code overload reports a failed removal without throwing; an exception leaving a
  // destructor would end the program.
  std::filesystem::remove_all(path_, ignored);
}

bool HaveTool(const char* name) {
  return RunTool(std::string("command -v ") + name);
}

bool RunTool(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

void WriteFile(const std::string& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that can't be opened yields an empty vector, not an error.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<int16_t> ReadSamples(const std::string& path) {
  const std::vector<uint8_t> bytes = ReadBytes(path);
  std::vector<int16_t> samples(bytes.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    // The low byte comes first: 0x34 0x12 becomes 0x1234, and 0xFF 0xFF becomes -1. An odd last
    // byte is dropped by the halved size.
    samples[i] = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
  return samples;
}

// All fields big-endian: ".snd", header size, data size, encoding, rate, channels, then a 4-byte
// annotation (sox wants at least that much header).
std::vector<uint8_t> AuFile(uint32_t encoding, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> file;
  // The header size 28 is these seven fields of 4 bytes, so the data starts right behind them.
  const uint32_t fields[] = {0x2E736E64, 28, static_cast<uint32_t>(data.size()), encoding, 8000, 1, 0};
  for (uint32_t v : fields) {
    for (int shift = 24; shift >= 0; shift -= 8) file.push_back(static_cast<uint8_t>(v >> shift));
  }
  file.insert(file.end(), data.begin(), data.end());
  return file;
}

std::vector<int16_t> Tone(double hz, int rate, double amplitude, size_t count) {
  std::vector<int16_t> s(count);
  for (size_t i = 0; i < count; ++i) {
    // The amplitude must stay within 32767 for the result to fit a sample.
    s[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * std::numbers::pi * hz * i / rate)));
  }
  return s;
}

std::vector<int16_t> SpeechLike(size_t count) {
  std::vector<int16_t> s(count);
  uint32_t noise = 12345;
  for (size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) / 8000;
    // Swings between 0.1 and 1.0 three times a second, so the signal never fades out fully.
    const double envelope = 0.55 + 0.45 * std::sin(2 * std::numbers::pi * 3 * t);
    const double f0 = 180 + 40 * std::sin(2 * std::numbers::pi * 0.7 * t);
    double v = 0;
    for (int h = 1; h <= 8; ++h) v += std::sin(2 * std::numbers::pi * f0 * h * t + h) / h;
    noise = noise * 1664525 + 1013904223;
    // The upper 16 bits, 0 to 65535, map to -1 up to just below 1.
    const double n = (static_cast<int32_t>(noise >> 16) - 32768) / 32768.0;
    // The harmonic weights 1/h add up to about 2.72, so the peak stays below 6000 * 2.72 + 150,
    // about 16470, and can't overflow.
    s[i] = static_cast<int16_t>(std::lround(6000 * envelope * v + 150 * n));
  }
  return s;
}

double SnrDb(const std::vector<int16_t>& reference, const std::vector<int16_t>& test, size_t begin,
             size_t end) {
  double signal = 0;
  double noise = 0;
  for (size_t i = begin; i < end; ++i) {
    const double r = reference.at(i);
    const double d = r - test.at(i);
    signal += r * r;
    noise += d * d;
  }
  // Identical ranges, and an empty one, would divide by zero; they report 200 dB instead.
  if (noise == 0) return 200;
  return 10 * std::log10(signal / noise);
}

namespace {

double GoertzelPower(const std::vector<int16_t>& s, size_t begin, size_t count, int rate, double hz) {
  const double w = 2 * std::numbers::pi * hz / rate;
  const double coefficient = 2 * std::cos(w);
  double s1 = 0;
  double s2 = 0;
  for (size_t i = begin; i < begin + count; ++i) {
    const double s0 = s.at(i) + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  // Squared magnitude from the last two filter states; it isn't normalised and grows with the
  // square of count.
  return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
}

}  // namespace

double DominantFrequency(const std::vector<int16_t>& s, size_t begin, size_t count, int rate) {
  double best = 0;
  double best_power = -1;
  for (double hz = 20; hz < rate / 2.0; hz += 20) {
    const double p = GoertzelPower(s, begin, count, rate, hz);
    if (p > best_power) best_power = p, best = hz;
  }
  // Kept apart from best, which the fine scan changes while its bounds must stay put.
  const double coarse = best;
  for (double hz = coarse - 20; hz <= coarse + 20; hz += 0.5) {
    const double p = GoertzelPower(s, begin, count, rate, hz);
    if (p > best_power) best_power = p, best = hz;
  }
  return best;
}

double ComponentShareDb(const std::vector<int16_t>& s, size_t begin, size_t count, int rate, double hz) {
  double total = 0;
  for (size_t i = begin; i < begin + count; ++i) total += static_cast<double>(s.at(i)) * s.at(i);
  // Goertzel power of a sine of peak A over N samples is (A N / 2)^2; its energy is A^2 N / 2.
  const double component = GoertzelPower(s, begin, count, rate, hz) * 2 / count;
  // A pure sine at hz over whole cycles gives 0 dB; one holding half the energy gives about -3 dB.
  return 10 * std::log10(component / total);
}

}  // namespace tovex::voice::test
