// Recording costs, each against a peer measured in the same run, on files in RECORD_BENCH_DIR, else
// /dev/shm: the page cache is the disk (nothing is synced, and no writeback throttles the writes).
//
// - Alarm recording throughput: whole alarm recordings (records handed to the recorder the way the
//   receiver hands them, index and trailer at the stop) against fwrite of the same bytes through an
//   ordinary buffered C stream.
// - AVI chunk cost per frame: the receiver's RecordVideoFrame (lock, chunk, limits) and the bare writer
//   call, against fwrite of the same 8-byte chunk header and payload through a buffered C stream.
// - Pre-recording memory: a client keeping 10 s of a 4 Mbit/s stream with its sound, the growth of
//   the process's resident memory against the stream's own bytes of those 10 s.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/tick/tick.h"
#include "sdk/core/client_record.h"
#include "sdk/record/alarm_file.h"
#include "sdk/record/avi_writer.h"
#include "tests/support/fake_source.h"

namespace {


std::string TempPath(const char* name) {
  const char* base = getenv("RECORD_BENCH_DIR");
  return std::string(base && *base ? base : "/dev/shm") + "/" + name + "-" + std::to_string(getpid());
}

// A client whose recorder records; its frames are H.264 units of the given size, one in 25 beginning
// with a sequence parameter set.
struct Recording {
  explicit Recording(size_t frame_bytes) : unit(12 + frame_bytes) {
    client.video_width = 1280;
    client.video_height = 720;
    client.frame_rate = 25;
    client.video_payload = KVNET_VIDEO_H264;
    recorder = AttachRecorder(client);
    for (size_t i = 12; i < unit.size(); ++i) unit[i] = uint8_t(i * 13);
    const uint8_t start[5] = {0, 0, 0, 1, 0x41};
    memcpy(unit.data() + 12, start, sizeof start);
  }
  void Frame(size_t i, uint32_t now) {
    unit[16] = i % 25 == 0 ? 0x67 : 0x41;  // SPS in front, or a P slice
    recorder->RecordAlarmVideoFrame(unit.data(), int32_t(unit.size() - 12), now);
  }
  ClientRecord client;
  CRecorder* recorder = nullptr;  // owned by client
  std::vector<uint8_t> unit;      // 12 bytes for the record header, then the frame
};

constexpr size_t kAlarmFrames = 256;

void BM_AlarmRecording(benchmark::State& state) {
  const size_t frame_bytes = size_t(state.range(0));
  Recording r(frame_bytes);
  const std::string path = TempPath("bench-alarm");
  snprintf(r.client.alarm_record_path, sizeof r.client.alarm_record_path, "%s", path.c_str());
  r.client.alarm_record_limit_ms = 0;
  for (auto _ : state) {
    r.recorder->StartAlarmRecord();
    r.recorder->BeginAlarmRecord();
    for (size_t i = 0; i < kAlarmFrames; ++i) r.Frame(i, uint32_t(i));
    r.recorder->StopAlarmRecord();
  }
  unlink(path.c_str());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kAlarmFrames * (12 + frame_bytes)));
}

void BM_FwriteSameBytes(benchmark::State& state) {
  const size_t frame_bytes = size_t(state.range(0));
  std::vector<uint8_t> unit(12 + frame_bytes, 0x41);
  uint8_t header[kAlarmFileHeaderBytes] = {};
  const std::string path = TempPath("bench-fwrite");
  for (auto _ : state) {
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(header, 1, sizeof header, f);
    for (size_t i = 0; i < kAlarmFrames; ++i) fwrite(unit.data(), 1, unit.size(), f);
    fwrite(header, 1, 4 + 12 * (kAlarmFrames / 25 + 1) + 16, f);  // the index section's size
    fclose(f);
  }
  unlink(path.c_str());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kAlarmFrames * (12 + frame_bytes)));
}

// Frames per file before the AVI file is started anew, so that the files stay small.
constexpr int kAviFramesPerFile = 2000;

void BM_RecordVideoFrame(benchmark::State& state) {
  const size_t frame_bytes = size_t(state.range(0));
  Recording r(frame_bytes);
  const std::string path = TempPath("bench-avi");
  snprintf(r.client.record_path, sizeof r.client.record_path, "%s", path.c_str());
  r.client.record_limit_ms = 0;
  int n = 0;
  const uint32_t now = GetTickCount();
  for (auto _ : state) {
    if (n % kAviFramesPerFile == 0) {
      state.PauseTiming();
      r.recorder->StopRecord();
      r.recorder->StartRecord();
      r.recorder->BeginRecord();
      state.ResumeTiming();
    }
    r.recorder->RecordVideoFrame(r.unit.data() + 12, int32_t(frame_bytes), now);
    ++n;
  }
  r.recorder->StopRecord();
  unlink(path.c_str());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frame_bytes));
}

void BM_AviAddVideoChunk(benchmark::State& state) {
  const size_t frame_bytes = size_t(state.range(0));
  std::vector<uint8_t> frame(frame_bytes, 0x41);
  const std::string path = TempPath("bench-chunk");
  FILE* f = nullptr;
  AviWriter w;
  int n = 0;
  for (auto _ : state) {
    if (n % kAviFramesPerFile == 0) {
      state.PauseTiming();
      if (f) {
        AVI_close_output_file(&w);
        fclose(f);
      }
      f = fopen(path.c_str(), "wb");
      AVI_reset(&w);
      w.file = f;
      AVI_buffer_stream(&w);  // as the recorder opens it
      AVI_set_video_format(&w, 720, 1280, 25.0);
      AVI_begin_output_file(&w);
      state.ResumeTiming();
    }
    AVI_add_video_chunk(&w, frame.data(), int32_t(frame_bytes));
    ++n;
  }
  AVI_close_output_file(&w);
  fclose(f);
  unlink(path.c_str());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frame_bytes));
}

void BM_FwriteChunk(benchmark::State& state) {
  const size_t frame_bytes = size_t(state.range(0));
  std::vector<uint8_t> frame(frame_bytes, 0x41);
  const uint8_t head[8] = {'0', '0', 'd', 'c'};
  const std::string path = TempPath("bench-fwrite-chunk");
  FILE* f = nullptr;
  int n = 0;
  for (auto _ : state) {
    if (n % kAviFramesPerFile == 0) {
      state.PauseTiming();
      if (f) fclose(f);
      f = fopen(path.c_str(), "wb");
      state.ResumeTiming();
    }
    fwrite(head, 1, 8, f);
    fwrite(frame.data(), 1, frame_bytes, f);
    ++n;
  }
  fclose(f);
  unlink(path.c_str());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frame_bytes));
}

// The process's resident memory, bytes (VmRSS of /proc/self/status).
uint64_t ResidentBytes() {
  FILE* f = fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  uint64_t kib = 0;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "VmRSS: %llu kB", reinterpret_cast<unsigned long long*>(&kib)) == 1) break;
  fclose(f);
  return kib * 1024;
}

// 15 s of a 4 Mbit/s stream (25 pictures of 20 000 bytes a second, a key frame every 25, with 50 PCM
// blocks and 50 voice frames a second) into a client keeping 10 s: the ring's bytes and the growth of
// the resident memory, against the stream's own bytes of the last 10 s.
void BM_PreRecordMemory(benchmark::State& state) {
  constexpr int kFrameBytes = 20000, kRate = 25, kSeconds = 15, kKept = 10;
  std::vector<uint8_t> frame(kFrameBytes), pcm(640, 7), voice(164, 9);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i * 13);
  const uint8_t rtp[4] = {0, 0, 0, 0};
  for (auto _ : state) {
    state.PauseTiming();
    auto r = std::make_unique<Recording>(16);
    state.ResumeTiming();
    const uint64_t before = ResidentBytes();
    r->recorder->SetPreRecordSeconds(kKept);
    uint32_t now = 1000000;
    for (int i = 0; i < kSeconds * kRate; ++i, now += 1000 / kRate) {
      frame[4] = i % kRate == 0 ? 0x67 : 0x41;
      if (i % kRate == 0) r->recorder->BeginRecordingsAtKeyFrame();
      r->recorder->RecordVideoFrame(frame.data(), kFrameBytes, now);
      for (int k = 0; k < 2; ++k) {
        r->recorder->RecordAudioBlock(pcm.data(), int32_t(pcm.size()));
        r->recorder->RecordAlarmAudio(voice.data(), int32_t(voice.size()), 2, rtp);
      }
    }
    const double stream = double(kKept) * kRate * (kFrameBytes + 2 * (640 + 164));
    const double growth = double(ResidentBytes() - before);
    state.counters["ring_mib"] = double(r->recorder->PreRecordBytes()) / 1048576;
    state.counters["stream_10s_mib"] = stream / 1048576;
    state.counters["rss_growth_mib"] = growth / 1048576;
    state.counters["above_stream_mib"] = (growth - stream) / 1048576;
    state.PauseTiming();
    r.reset();
    state.ResumeTiming();
  }
}

}  // namespace

BENCHMARK(BM_PreRecordMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AlarmRecording)->Arg(20 << 10)->Arg(100 << 10)->Arg(500 << 10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FwriteSameBytes)->Arg(20 << 10)->Arg(100 << 10)->Arg(500 << 10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RecordVideoFrame)->Arg(1 << 10)->Arg(20 << 10)->Arg(100 << 10)->UseRealTime();
BENCHMARK(BM_AviAddVideoChunk)->Arg(1 << 10)->Arg(20 << 10)->Arg(100 << 10)->UseRealTime();
BENCHMARK(BM_FwriteChunk)->Arg(1 << 10)->Arg(20 << 10)->Arg(100 << 10)->UseRealTime();

BENCHMARK_MAIN();
