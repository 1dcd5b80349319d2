// Live audio latency: from a packet's PCM being written into the audio conduit to its last sample being
// handed to ALSA (snd_pcm_writei, seen through the tap of tests/audio/alsa_tap.h).
//
// A producer writes one decoded 20 ms packet (640 bytes) every 20 ms, as the receiver does. The player
// reads exactly 800 bytes per buffer, so a packet's last byte can be handed on only once the 800-byte
// block that holds it is complete in the conduit: that wait is the floor set by the buffering, reported
// per packet as floor_* (with 640-byte packets it is 20 ms for four packets in five and 0 for the fifth).
// excess_* is what the code adds on top of it.
//
// Scenarios: CAVSound on a clockless PCM (the device takes every buffer at once, so this is the player's
// own path: conduit wait, thread message, device thread); CAVSound on the paced device (a real-time
// clock with a 100 ms PCM buffer, the case of sound hardware); and the peer, a loop that reads the same
// 800-byte blocks and calls snd_pcm_writei itself, measured the same way in the same run.
#include <alsa/asoundlib.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "sdk/core/client_record.h"
#include "sdk/audio/sound.h"
#include "sdk/core/conduit.h"
#include "tests/audio/alsa_tap.h"
#include "tests/platform/wave_test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPackets = 150;  // 3 s; a multiple of 5 so that the last block completes
constexpr size_t kPacketBytes = 640;
constexpr uint64_t kBlockBytes = 800;
constexpr auto kPacketInterval = std::chrono::milliseconds(20);

struct Writes {
  std::mutex mutex;
  std::vector<std::pair<Clock::time_point, uint64_t>> alsa;  // time, frames handed so far
  uint64_t frames = 0;
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const size_t i = size_t(std::max(0.0, std::ceil(p * double(v.size())) - 1));
  return v[std::min(i, v.size() - 1)];
}

// Writes the packets in real time and turns the two time lines into per-packet figures.
void Measure(benchmark::State& state, CBufferConduit& conduit, Writes& writes) {
  std::vector<Clock::time_point> at(kPackets);
  std::vector<uint8_t> packet(kPacketBytes);
  const Clock::time_point start = Clock::now() + std::chrono::milliseconds(50);
  for (int k = 0; k < kPackets; ++k) {
    std::this_thread::sleep_until(start + k * kPacketInterval);
    for (size_t i = 0; i < packet.size(); ++i) packet[i] = uint8_t(k + i);
    at[size_t(k)] = Clock::now();
    conduit.Write(packet.data(), int32_t(packet.size()), kFrameGoesOn, 0, kFirstStream);
  }
  const uint64_t total_frames = kPackets * kPacketBytes / 2;
  wave_test::WaitUntil([&] {
    std::lock_guard<std::mutex> g(writes.mutex);
    return writes.frames >= total_frames;
  });
  std::lock_guard<std::mutex> g(writes.mutex);
  std::vector<double> latency, floors, excess;
  for (int k = 0; k < kPackets; ++k) {
    const uint64_t end = uint64_t(k + 1) * kPacketBytes;
    auto handed = std::find_if(writes.alsa.begin(), writes.alsa.end(), [&](const auto& w) { return w.second * 2 >= end; });
    if (handed == writes.alsa.end()) continue;
    const uint64_t block_end = (end + kBlockBytes - 1) / kBlockBytes * kBlockBytes;
    const size_t completing = size_t((block_end + kPacketBytes - 1) / kPacketBytes - 1);  // packet that completes it
    const double l = Ms(handed->first - at[size_t(k)]);
    const double f = Ms(at[completing] - at[size_t(k)]);
    latency.push_back(l);
    floors.push_back(f);
    excess.push_back(l - f);
  }
  if (latency.empty()) {
    state.SkipWithError("nothing reached ALSA");
    return;
  }
  state.counters["p50_ms"] = Percentile(latency, 0.50);
  state.counters["p99_ms"] = Percentile(latency, 0.99);
  state.counters["floor_p50_ms"] = Percentile(floors, 0.50);
  state.counters["floor_p99_ms"] = Percentile(floors, 0.99);
  state.counters["excess_p50_ms"] = Percentile(excess, 0.50);
  state.counters["excess_p99_ms"] = Percentile(excess, 0.99);
  state.counters["packets"] = double(latency.size());
}

struct Rig {
  Rig() {
    conduit.Create(131072, kNoFlowControl, 8192, kByteConduit);
    client.audio_conduit_ref = &conduit;
    alsa_tap::SetObserver([this](const int16_t*, uint64_t frames) {
      std::lock_guard<std::mutex> g(writes.mutex);
      writes.frames += frames;
      writes.alsa.emplace_back(Clock::now(), writes.frames);
    });
  }
  ~Rig() { alsa_tap::SetObserver(nullptr); }
  wave_test::TempDir dir;
  wave_test::AlsaConfig alsa{dir};
  ClientRecord client;
  CBufferConduit conduit;
  Writes writes;
};

void RunPlayer(benchmark::State& state, bool paced) {
  for (auto _ : state) {
    Rig rig;
    wave_test::AlsaConfig::SetPaced(paced);
    CAVSound sound;
    sound.client = &rig.client;
    sound.conduit = &rig.conduit;
    sound.AllocateBuffers();
    sound.Start();
    Measure(state, rig.conduit, rig.writes);
    sound.Stop();
  }
}

void BM_AudioLatency_CAVSound(benchmark::State& state) { RunPlayer(state, false); }
void BM_AudioLatency_CAVSoundPacedDevice(benchmark::State& state) { RunPlayer(state, true); }

void BM_AudioLatency_DirectPeer(benchmark::State& state) {
  for (auto _ : state) {
    Rig rig;
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, 0) < 0 ||
        snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1, 16000, 1, 100000) < 0) {
      state.SkipWithError("no PCM");
      return;
    }
    std::atomic<bool> stop{false};
    std::thread peer([&] {
      uint8_t block[kBlockBytes];
      while (!stop) {
        if (rig.conduit.ReadBytes(block, int32_t(kBlockBytes), nullptr, 60) == int32_t(kBlockBytes))
          snd_pcm_writei(pcm, block, kBlockBytes / 2);
      }
    });
    Measure(state, rig.conduit, rig.writes);
    stop = true;
    peer.join();
    snd_pcm_close(pcm);
  }
}

}  // namespace

BENCHMARK(BM_AudioLatency_CAVSound)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AudioLatency_CAVSoundPacedDevice)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AudioLatency_DirectPeer)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
