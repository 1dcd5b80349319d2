// Seeking in a one-hour alarm recording: from KVNET_ReplaySeek to the first picture of the target drawn
// by the file client's display thread (the draw callback; the present follows it at once).
//
// The file is written by the SDK's own recorder the way the receiver feeds it: 3 600 seconds of
// 160 x 120 H.264 at 25 pictures per second, a key frame (SPS, PPS, IDR) every second, so that its
// index has 3 600 entries. The two seconds around the target are 320 x 240 pictures: the callback
// knows the first picture after the seek by its size. The peer row is the same client's time from
// KVNET_OpenFile to its first picture.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/window/window.h"
#include "record/file_source_fixture.h"
#include "record/record_test_util.h"
#include "sdk/core/client_record.h"
#include "sdk/exports.h"
#include "sdk/record/alarm_file.h"

namespace {

constexpr uint32_t kSeconds = 3600, kTarget = 1800;

std::atomic<int64_t> g_first_any_us{0}, g_first_target_us{0};

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int32_t OnDraw(KVNET_HANDLE handle, void*, void*) {
  const int64_t now = NowUs();
  int64_t zero = 0;
  g_first_any_us.compare_exchange_strong(zero, now);
  zero = 0;
  if (ClientFromHandle(handle)->decoded_width == 320) g_first_target_us.compare_exchange_strong(zero, now);
  return 0;
}

// The file, in the given folder.
std::string MakeHourFile(const std::string& folder) {
  const auto small = rectest::EncodeH264(160, 120, 25, 25);
  const auto large = rectest::EncodeH264(320, 240, 25, 25);
  std::vector<playtest::Frame> frames;
  frames.reserve(size_t(kSeconds) * 25);
  constexpr uint32_t t0 = 1000000;
  for (uint32_t s = 0; s < kSeconds; ++s) {
    // The seek lands on the first key frame after the target's time.
    const auto& gop = s == kTarget || s == kTarget + 1 ? large : small;
    for (size_t i = 0; i < gop.size(); ++i)
      frames.push_back({gop[i].data, t0 + s * 1000 + uint32_t(i) * 40, gop[i].idr});
  }
  const std::string path = folder + "/hour.264";
  playtest::RecordAlarm(path, 96, frames);
  return path;
}

bool WaitFor(const std::atomic<int64_t>& t, int timeout_ms) {
  const int64_t end = NowUs() + int64_t(timeout_ms) * 1000;
  while (t.load() == 0 && NowUs() < end) std::this_thread::sleep_for(std::chrono::microseconds(200));
  return t.load() != 0;
}

// The hour, written once per run into a fresh folder.
struct HourFile {
  HourFile() {
    char tmpl[] = "/tmp/tovex-seek-bench.XXXXXX";
    if (!mkdtemp(tmpl)) return;
    folder = tmpl;
    try {
      path = MakeHourFile(folder);
    } catch (const std::exception&) {
      path.clear();
    }
  }
  ~HourFile() {
    std::error_code ec;
    if (!folder.empty()) std::filesystem::remove_all(folder, ec);
  }
  std::string folder, path;
};

const HourFile& Hour() {
  static const HourFile hour;
  return hour;
}

void BM_SeekFirstPicture(benchmark::State& state) {
  const std::string& path = Hour().path;
  if (path.empty()) {
    state.SkipWithError("no hour file");
    return;
  }
  std::error_code ec;
  const double file_mib = double(std::filesystem::file_size(path, ec)) / (1 << 20);
  KVNET_Startup(0, 0, nullptr, 0);
  KVNET_SetDrawCallback(OnDraw);
  const HWND window = CreateOffscreenWindow(320, 240);
  std::vector<double> seek_ms, open_ms;
  uint32_t total_s = 0;
  for (auto _ : state) {
    g_first_any_us = 0;
    g_first_target_us = 0;
    const int64_t opened = NowUs();
    KVNET_HANDLE h = KVNET_OpenFile(path.c_str(), window, 0);
    if (!h || !WaitFor(g_first_any_us, 10000)) {
      if (h) KVNET_CloseFile(h);
      state.SkipWithError("the file shows no picture");
      break;
    }
    open_ms.push_back(double(g_first_any_us - opened) / 1000.0);
    total_s = KVNET_ReplayTotalTime(h);
    const int64_t asked = NowUs();
    KVNET_ReplaySeek(h, kTarget);
    const bool shown = WaitFor(g_first_target_us, 10000);
    const double ms = double(g_first_target_us - asked) / 1000.0;
    state.SetIterationTime(ms / 1000.0);
    KVNET_CloseFile(h);
    if (!shown) {
      state.SkipWithError("no picture of the target after the seek");
      break;
    }
    seek_ms.push_back(ms);
  }
  DestroyOffscreenWindow(window);
  KVNET_SetDrawCallback(nullptr);
  KVNET_Cleanup();
  if (seek_ms.empty()) return;
  std::sort(seek_ms.begin(), seek_ms.end());
  std::sort(open_ms.begin(), open_ms.end());
  state.counters["seek_ms_median"] = seek_ms[seek_ms.size() / 2];
  state.counters["seek_ms_max"] = seek_ms.back();
  state.counters["open_to_first_picture_ms"] = open_ms[open_ms.size() / 2];
  state.counters["file_total_s"] = total_s;
  state.counters["file_mib"] = file_mib;
}

// The hour opened for reading; null (and the benchmark skipped) when there is none.
FILE* OpenHour(benchmark::State& state) {
  const std::string& path = Hour().path;
  FILE* f = path.empty() ? nullptr : fopen(path.c_str(), "rb");
  if (!f) state.SkipWithError("no hour file");
  return f;
}

// Rebuilding the index of the same hour (what opening a file whose index was lost costs) vs reading
// the whole file through once in 256 KiB blocks, the floor of any scan that visits every record.
void BM_RebuildIndex(benchmark::State& state) {
  FILE* f = OpenHour(state);
  if (!f) return;
  AlarmIndex index;
  for (auto _ : state) {
    if (!RebuildAlarmIndex(f, false, &index)) {
      state.SkipWithError("rebuild failed");
      break;
    }
    benchmark::DoNotOptimize(index.entries.data());
  }
  fclose(f);
  state.counters["index_entries"] = double(index.entries.size());
}

void BM_ReadThroughPeer(benchmark::State& state) {
  FILE* f = OpenHour(state);
  if (!f) return;
  std::vector<uint8_t> block(256 << 10);
  for (auto _ : state) {
    fseeko(f, 0, SEEK_SET);
    size_t total = 0, n = 0;
    while ((n = fread(block.data(), 1, block.size(), f)) > 0) total += n;
    benchmark::DoNotOptimize(total);
  }
  fclose(f);
}

BENCHMARK(BM_RebuildIndex)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadThroughPeer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SeekFirstPicture)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
