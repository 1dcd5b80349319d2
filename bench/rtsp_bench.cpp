// Receive + record of one standard RTSP stream (1920x1080 at 25/s, 4 Mbit/s, PCMA; H.265 with
// argument 1, H.264 with 0) from
// GStreamer's RTSP server on loopback: an SDK host (this program run as `bench_rtsp host URL SECONDS
// OUT.avi`: one client, view disabled, no sound played, recording AVI through the public API) against `ffmpeg -rtsp_transport tcp -i URL -c copy out.avi`, both started together on the
// same shared stream and measured the same way, as the CPU (user + system, from wait4) of the whole
// process over the same window. ratio = ours / ffmpeg's.
//
// BM_RtspUdpReceiveRecordCpu does the same with RTP over UDP (rtspu://; ffmpeg -rtsp_transport udp).
// BM_CamsimUdpReceiveRecordCpu does it against tovex-camsim's standard RTSP mode sending RTP over UDP
// (one encoded stream sent to both sessions).
//
// TOVEX_BENCH_QUICK=1 shortens the window from 20 s to 4 s.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "sdk/exports.h"
#include "tests/camsim/camsim_process.h"
#include "tests/support/gst_rtsp_server.h"

extern char** environ;

namespace {

std::string self_;

// The SDK side: connect, record SECONDS, stop. 0 once something was recorded.
std::atomic<int> connected{0};
int Host(const char* url, int seconds, const char* out) {
  KVNET_Startup(0, 0, [](KVNET_HANDLE, int32_t event, int32_t detail, uint32_t) {
    if (event == 1 && detail == 0) connected = 1;
  }, 0);
  KVNET_HOST_PARAM p;
  memset(&p, 0, sizeof p);
  p.source_kind = 1;
  snprintf(p.server_address, sizeof p.server_address, "%s", url);
  KVNET_HANDLE h = KVNET_ClientStart(&p);
  for (int i = 0; i < 100 && !connected; ++i) usleep(50000);
  const bool ok = connected && KVNET_ClientStartRecord(h, out, 0) == 1;
  if (ok) sleep(unsigned(seconds));
  KVNET_ClientStopRecord(h);
  KVNET_ClientStop(h);
  KVNET_Cleanup();
  return ok && std::filesystem::exists(out) ? 0 : 1;
}

bool Quick() {
  const char* q = std::getenv("TOVEX_BENCH_QUICK");
  return q && *q == '1';
}

pid_t Spawn(std::vector<std::string> args, const std::string& quiet_to) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, quiet_to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, quiet_to.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// CPU seconds of the child, or -1 when it failed.
double Reap(pid_t pid) {
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_RtspReceiveRecordCpu(benchmark::State& state) {
  const int seconds = Quick() ? 4 : 20;
  std::string error;
  auto server = tovex::testing::GstRtspServerProcess::Start(
      {"--stream", state.range(0) == 1 ? "h265-pcma" : "h264-pcma", "--width", "1920", "--height", "1080", "--bitrate", "4000", "--shared"}, &error);
  if (!server) {
    state.SkipWithError(error.c_str());
    return;
  }
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("tovex-rtsp-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  for (auto _ : state) {
    const pid_t ours = Spawn({self_, "host", server->Url(), std::to_string(seconds), (dir / "ours.avi").string()},
                             (dir / "host.log").string());
    const pid_t peer = Spawn({"ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i", server->Url(), "-t",
                              std::to_string(seconds), "-c", "copy", "-y", (dir / "ffmpeg.avi").string()},
                             (dir / "ffmpeg.log").string());
    const double ours_cpu = ours > 0 ? Reap(ours) : -1;
    const double peer_cpu = peer > 0 ? Reap(peer) : -1;
    if (ours_cpu < 0 || peer_cpu <= 0) {
      state.SkipWithError("the SDK host or ffmpeg did not record the stream");
      break;
    }
    state.SetIterationTime(seconds);
    state.counters["ours_cpu_pct"] = 100.0 * ours_cpu / seconds;
    state.counters["ffmpeg_cpu_pct"] = 100.0 * peer_cpu / seconds;
    state.counters["ratio"] = ours_cpu / peer_cpu;
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RtspReceiveRecordCpu)->Arg(1)->Arg(0)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// The same over RTP over UDP: GStreamer's server restricted to UDP, the SDK host on rtspu://, ffmpeg
// with -rtsp_transport udp; both on one shared H.264 stream.
void BM_RtspUdpReceiveRecordCpu(benchmark::State& state) {
  const int seconds = Quick() ? 4 : 20;
  std::string error;
  auto server = tovex::testing::GstRtspServerProcess::Start({"--stream", "h264-pcma", "--width", "1920", "--height",
                                                             "1080", "--bitrate", "4000", "--shared", "--protocols",
                                                             "udp"},
                                                            &error);
  if (!server) {
    state.SkipWithError(error.c_str());
    return;
  }
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("tovex-rtsp-udp-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  for (auto _ : state) {
    const pid_t ours = Spawn({self_, "host", server->Url("rtspu"), std::to_string(seconds), (dir / "ours.avi").string()},
                             (dir / "host.log").string());
    const pid_t peer = Spawn({"ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "udp", "-i", server->Url(), "-t",
                              std::to_string(seconds), "-c", "copy", "-y", (dir / "ffmpeg.avi").string()},
                             (dir / "ffmpeg.log").string());
    const double ours_cpu = ours > 0 ? Reap(ours) : -1;
    const double peer_cpu = peer > 0 ? Reap(peer) : -1;
    if (ours_cpu < 0 || peer_cpu <= 0) {
      state.SkipWithError("the SDK host or ffmpeg did not record the stream");
      break;
    }
    state.SetIterationTime(seconds);
    state.counters["ours_cpu_pct"] = 100.0 * ours_cpu / seconds;
    state.counters["ffmpeg_cpu_pct"] = 100.0 * peer_cpu / seconds;
    state.counters["ratio"] = ours_cpu / peer_cpu;
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RtspUdpReceiveRecordCpu)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// The same against tovex-camsim --rtsp-path --transport udp (H.264 1920x1080 at 25/s, 4 Mbit/s, PCMA).
void BM_CamsimUdpReceiveRecordCpu(benchmark::State& state) {
  const int seconds = Quick() ? 4 : 20;
  std::string error;
  auto camsim = tovex::testing::CamsimProcess::Start({"--rtsp-path", "/stream1", "--size", "1920x1080", "--fps", "25",
                                                      "--kbps", "4000", "--audio", "pcma", "--transport", "udp"},
                                                     &error);
  if (!camsim) {
    state.SkipWithError(error.c_str());
    return;
  }
  const std::string where = "127.0.0.1:" + std::to_string(camsim->camera().rtsp) + "/stream1";
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("tovex-camsim-udp-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  for (auto _ : state) {
    const pid_t ours = Spawn({self_, "host", "rtspu://" + where, std::to_string(seconds), (dir / "ours.avi").string()},
                             (dir / "host.log").string());
    const pid_t peer = Spawn({"ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "udp", "-i", "rtsp://" + where, "-t",
                              std::to_string(seconds), "-c", "copy", "-y", (dir / "ffmpeg.avi").string()},
                             (dir / "ffmpeg.log").string());
    const double ours_cpu = ours > 0 ? Reap(ours) : -1;
    const double peer_cpu = peer > 0 ? Reap(peer) : -1;
    if (ours_cpu < 0 || peer_cpu <= 0) {
      state.SkipWithError("the SDK host or ffmpeg did not record the stream");
      break;
    }
    state.SetIterationTime(seconds);
    state.counters["ours_cpu_pct"] = 100.0 * ours_cpu / seconds;
    state.counters["ffmpeg_cpu_pct"] = 100.0 * peer_cpu / seconds;
    state.counters["ratio"] = ours_cpu / peer_cpu;
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CamsimUdpReceiveRecordCpu)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "host") return Host(argv[2], atoi(argv[3]), argv[4]);
  self_ = std::filesystem::read_symlink("/proc/self/exe").string();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
