// Playback of a one-hour H.264 alarm file (25 pictures a second, a key frame every 2 s, two voice
// frames a picture), built once per run in PLAYBACK_BENCH_DIR, else /dev/shm (the page cache is the
// disk). Each figure against a peer measured in the same run:
//
// - Seek: from KVNET_ReplaySeek to the first frame at the new position, read from the video conduit
//   in the display thread's place (the source waits on its full conduit, as behind a display), against
//   the bare fseek and read of the same two records. And from KVNET_ReplaySeek to the first picture
//   at the new position drawn by a file client of KVNET_OpenFile into an off-screen window.
// - Open: the file source's Open of the file with its index (found through the trailer) and without
//   it (rebuilt by walking the records and appended), against one sequential read of the whole file.
#include <benchmark/benchmark.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/sync/event.h"
#include "platform/window/window.h"
#include "record/record_test_util.h"
#include "sdk/core/client_record.h"
#include "sdk/exports.h"
#include "sdk/core/conduit.h"
#include "sdk/record/alarm_file.h"
#include "sdk/record/file_source.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSeconds = 3600;
constexpr int kRate = 25;
constexpr int kGop = 2 * kRate;
constexpr uint32_t kT0 = 5000000;

std::string TempPath(const char* name) {
  const char* base = getenv("PLAYBACK_BENCH_DIR");
  return std::string(base && *base ? base : "/dev/shm") + "/" + name + "-" + std::to_string(getpid());
}

// The hour: one libx264 group of pictures (160 x 120, its first picture an IDR with SPS and PPS)
// repeated, picture i at kT0 + 40 i ms, each followed by two 164-byte voice frames.
struct Hour {
  std::string path = TempPath("bench-hour.rec");
  std::string bare = TempPath("bench-hour-noindex.rec");
  std::vector<uint32_t> key_offsets;
  uint64_t records_end = 0;

  Hour() {
    const std::vector<rectest::EncodedFrame> gop = rectest::EncodeH264(160, 120, kGop, kGop);
    FILE* f = fopen(path.c_str(), "wb");
    AlarmFileParams p;
    p.frame_rate = kRate;
    p.video_payload = KVNET_VIDEO_H264;
    p.audio_codec = KVNET_AUDIO_PCMU;
    p.width = 160;
    p.height = 120;
    uint8_t header[kAlarmFileHeaderBytes];
    BuildAlarmFileHeader(p, header);
    fwrite(header, 1, sizeof header, f);
    uint64_t at = sizeof header;
    std::vector<AlarmIndexEntry> index;
    std::vector<uint8_t> voice = {0x00, 0x01, 80, 0};
    voice.resize(164, 0xFF);
    uint8_t rec[kAlarmRecordHeaderBytes];
    for (int i = 0; i < kSeconds * kRate; ++i) {
      const rectest::EncodedFrame& frame = gop[size_t(i % kGop)];
      const uint32_t time = kT0 + 40 * uint32_t(i);
      if (frame.first_nal == kNalTypeSps) {
        index.push_back({uint32_t(at), time, 0});
        key_offsets.push_back(uint32_t(at));
      }
      BuildAlarmRecordHeader({kAlarmVideoRecord, frame.first_nal, uint32_t(frame.data.size()), time}, rec);
      fwrite(rec, 1, sizeof rec, f);
      fwrite(frame.data.data(), 1, frame.data.size(), f);
      at += sizeof rec + frame.data.size();
      for (int k = 0; k < 2; ++k) {
        BuildAlarmRecordHeader({kAlarmAudioRecord, KVNET_AUDIO_PCMU, uint32_t(voice.size()), uint32_t(i)}, rec);
        fwrite(rec, 1, sizeof rec, f);
        fwrite(voice.data(), 1, voice.size(), f);
        at += sizeof rec + voice.size();
      }
    }
    records_end = at;
    const std::vector<uint8_t> section = BuildAlarmIndexSection(index, uint32_t(at));
    fwrite(section.data(), 1, section.size(), f);
    fclose(f);
  }
  ~Hour() {
    unlink(path.c_str());
    unlink(bare.c_str());
  }
  static Hour& Get() {
    static Hour hour;
    return hour;
  }
  // The key frame at or after second s.
  static uint32_t KeyTime(uint32_t s) { return kT0 + (s + 1) / 2 * 2000; }
};

// A file source without a display thread on a file client's record and conduits.
struct Player {
  explicit Player(const std::string& path) {
    client.is_file_source = 1;
    client.audio_play = 1;
    client.audio_end_flag = 1;  // no sound device: the source is not held up by the audio conduit
    video.Create(0x400000, kNoFlowControl, 8192, kFramedConduit);
    audio.Create(2048, kNoFlowControl, 8192, kByteConduit);
    client.video_conduit_ref = &video;
    client.audio_conduit_ref = &audio;
    source = std::make_unique<CAVSource_File>(path.c_str(), nullptr);
    source->client = &client;
    source->video_conduit = &video;
    source->audio_conduit = &audio;
  }
  ~Player() {
    video.Abort();
    audio.Abort();
    source->Stop();
    source->Close();
  }
  ClientRecord client;
  CBufferConduit video, audio;
  std::unique_ptr<CAVSource_File> source;
};

void BM_SeekToFirstFrameWritten(benchmark::State& state) {
  Hour& hour = Hour::Get();
  Player p(hour.path);
  if (p.source->Open() != 1 || p.source->Start() != 0) {
    state.SkipWithError("open");
    return;
  }
  std::vector<uint8_t> frame(CAVSource_File::kBufferBytes);
  std::mt19937 rng(7);
  for (auto _ : state) {
    Sleep(30);  // the source is back to waiting on its full conduit
    const uint32_t s = rng() % (kSeconds - 4);
    const int32_t want = int32_t(Hour::KeyTime(s));
    const auto start = Clock::now();
    KVNET_ReplaySeek(&p.client, s);
    for (;;) {
      MediaFrameHeader h{};
      if (p.video.ReadFrame(frame.data(), int32_t(frame.size()), nullptr, &h, 0) > 0 && h.time_ms == want) break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}

void BM_RawReadOfTheKeyRecords(benchmark::State& state) {
  Hour& hour = Hour::Get();
  FILE* f = fopen(hour.path.c_str(), "rb");
  std::vector<uint8_t> buf(CAVSource_File::kBufferBytes);
  std::mt19937 rng(7);
  for (auto _ : state) {
    const uint32_t s = rng() % (kSeconds - 4);
    const auto start = Clock::now();
    fseeko(f, off_t(hour.key_offsets[(s + 1) / 2]), SEEK_SET);
    for (int r = 0; r < 2; ++r) {  // the key frame, then the record whose start code closes it
      uint8_t raw[kAlarmRecordHeaderBytes];
      if (fread(raw, 1, sizeof raw, f) != sizeof raw) break;
      const AlarmRecordHeader h = ParseAlarmRecordHeader(raw);
      benchmark::DoNotOptimize(fread(buf.data(), 1, h.length, f));
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  fclose(f);
}

std::atomic<int> g_draws{0};
int32_t CountDraw(KVNET_HANDLE, void*, void*) {
  g_draws.fetch_add(1);
  return 0;
}

void BM_SeekToFirstPictureDrawn(benchmark::State& state) {
  Hour& hour = Hour::Get();
  KVNET_Startup(0, 0, nullptr, 0);
  KVNET_SetDrawCallback(&CountDraw);
  const HWND window = CreateOffscreenWindow(160, 120);
  SetOffscreenWindowVisible(window, true);
  KVNET_HANDLE h = KVNET_OpenFile(hour.path.c_str(), window, 0);
  if (!h) {
    state.SkipWithError("open");
    return;
  }
  ClientRecord* c = ClientFromHandle(h);
  std::mt19937 rng(7);
  for (auto _ : state) {
    Sleep(120);  // a few pictures at the old position
    // An odd second lands on the key frame of the next one: the first picture there makes the
    // display's position that next second, which no picture of the old position has.
    uint32_t s = 0;
    do s = (rng() % (kSeconds / 2 - 2)) * 2 + 1;
    while (s + 1 == c->replay_current_s || s + 2 == c->replay_current_s);
    const auto start = Clock::now();
    KVNET_ReplaySeek(h, s);
    while (c->replay_current_s != s + 1) std::this_thread::yield();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.counters["pictures"] = double(g_draws.load());
  KVNET_CloseFile(h);
  KVNET_SetDrawCallback(nullptr);
  DestroyOffscreenWindow(window);
}

void BM_OpenWithIndex(benchmark::State& state) {
  Hour& hour = Hour::Get();
  for (auto _ : state) {
    Player p(hour.path);
    if (p.source->Open() != 1) state.SkipWithError("open");
  }
}

void BM_OpenWithoutIndex(benchmark::State& state) {
  Hour& hour = Hour::Get();
  for (auto _ : state) {
    state.PauseTiming();
    // The hour as an interrupted recording leaves it: the records alone.
    {
      FILE* in = fopen(hour.path.c_str(), "rb");
      FILE* out = fopen(hour.bare.c_str(), "wb");
      std::vector<uint8_t> buf(1 << 20);
      for (uint64_t left = hour.records_end; left > 0;) {
        const size_t n = fread(buf.data(), 1, size_t(std::min<uint64_t>(left, buf.size())), in);
        if (n == 0) break;
        fwrite(buf.data(), 1, n, out);
        left -= n;
      }
      fclose(in);
      fclose(out);
    }
    state.ResumeTiming();
    Player p(hour.bare);
    if (p.source->Open() != 1) state.SkipWithError("open");
  }
}

void BM_ReadTheWholeFile(benchmark::State& state) {
  Hour& hour = Hour::Get();
  std::vector<uint8_t> buf(1 << 20);
  for (auto _ : state) {
    FILE* f = fopen(hour.path.c_str(), "rb");
    while (fread(buf.data(), 1, buf.size(), f) == buf.size()) {
    }
    fclose(f);
  }
}

BENCHMARK(BM_SeekToFirstFrameWritten)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(BM_RawReadOfTheKeyRecords)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(BM_SeekToFirstPictureDrawn)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_OpenWithIndex)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenWithoutIndex)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_ReadTheWholeFile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
