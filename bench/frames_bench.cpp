// The cost of the compressed-frame callback: two tovex-frames-driver processes against the same
// tovex-camsim, at the same time, on cameras of their own: K live clients (view off) with a frame
// callback that copies every frame, and K clients without one (the peer). Each process measures its
// own CPU over the same steady window.
//
//   BM_FrameCallbackCpu/K   K streams of 1280x720 H.264 at 2 Mbit/s with PCMU per side.
//                           ratio = CPU with the callback over CPU without (target <= 1.1).
//
// TOVEX_BENCH_QUICK=1 shortens the window and uses fewer streams.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/camsim/camsim_process.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using tovex::testing::CamsimProcess;

bool Quick() {
  const char* q = std::getenv("TOVEX_BENCH_QUICK");
  return q != nullptr && *q != '\0' && *q != '0';
}

// A driver process with its stdout on a pipe.
struct Driver {
  pid_t pid = -1;
  int out = -1;
  Driver(const std::vector<std::string>& args) {
    std::vector<std::string> a = args;
    std::vector<char*> argv;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out = fds[0];
  }
  // Its JSON line, once it has ended (it ends by itself after its window).
  nlohmann::json Finish(int* status) {
    std::string text;
    char buf[512];
    for (ssize_t n; out >= 0 && (n = read(out, buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
    int st = 0;
    *status = pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    if (out >= 0) close(out);
    out = -1;
    pid = -1;
    return nlohmann::json::parse(text, nullptr, false);
  }
};

void BM_FrameCallbackCpu(benchmark::State& state) {
  const int streams = Quick() ? 2 : int(state.range(0));
  const int seconds = Quick() ? 4 : 20;
  for (auto _ : state) {
    std::string error;
    auto camsim = CamsimProcess::Start({"--cameras", std::to_string(2 * streams), "--video", "h264", "--size",
                                        "1280x720", "--kbps", "2048", "--fps", "25", "--audio", "pcmu"},
                                       &error);
    if (!camsim) {
      state.SkipWithError(("camsim: " + error).c_str());
      return;
    }
    std::error_code ec;
    const std::string driver = (fs::read_symlink("/proc/self/exe", ec).parent_path() / "tovex-frames-driver").string();
    std::vector<std::string> with = {driver, "--callback", "1", "--seconds", std::to_string(seconds)};
    std::vector<std::string> without = {driver, "--callback", "0", "--seconds", std::to_string(seconds)};
    for (int i = 0; i < 2 * streams; ++i) {
      const std::string camera = std::to_string(camsim->camera(i).http) + ":" + std::to_string(camsim->camera(i).address);
      (i % 2 == 0 ? with : without).push_back(camera);
    }
    Driver ours(with), peer(without);
    int ours_status = -1, peer_status = -1;
    const nlohmann::json o = ours.Finish(&ours_status), p = peer.Finish(&peer_status);
    if (ours_status != 0 || peer_status != 0 || o.is_discarded() || p.is_discarded()) {
      state.SkipWithError("a driver failed or did not connect every client");
      return;
    }
    const double ours_share = o["cpu_s"].get<double>() / o["window_s"].get<double>();
    const double peer_share = p["cpu_s"].get<double>() / p["window_s"].get<double>();
    state.counters["streams"] = streams;
    state.counters["ours_cpu_pct_per_client"] = 100.0 * ours_share / streams;
    state.counters["peer_cpu_pct_per_client"] = 100.0 * peer_share / streams;
    state.counters["ratio"] = peer_share > 0 ? ours_share / peer_share : 0;
    state.counters["frames_per_client_s"] = o["frames"].get<double>() / o["window_s"].get<double>() / streams;
    state.counters["mbit_per_client_s"] = o["bytes"].get<double>() * 8 / 1e6 / o["window_s"].get<double>() / streams;
  }
}
BENCHMARK(BM_FrameCallbackCpu)->Arg(16)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
