// Load run of the camera simulator: N cameras, one tunnelled client each, every client playing the
// same 1280x720 H.264 stream at 2 Mbit/s (encoded once, sent N times) with its sound and messages.
// Reports the simulator's CPU use (user + system time of all its threads over the run, as a share
// of one core) and what the clients received. The peer in the same run is one camera with one
// client: the ratio shows what the other clients cost.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/camsim/camsim_client.h"
#include "tests/camsim/camsim_process.h"

namespace {

using tovex::testing::CamsimProcess;

constexpr int kSeconds = 6;
double g_single_cpu = 0;

double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses: state is field 3, utime 14, stime 15.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void BM_CamsimLoad(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  std::string error;
  auto camsim = CamsimProcess::Start({"--cameras", std::to_string(streams), "--size", "1280x720", "--fps", "25",
                                      "--kbps", "2048", "--no-frame-log", "--motion-interval", "1"},
                                     &error, 20000);
  if (!camsim) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::vector<camsim_test::Tunnel> tunnels(static_cast<size_t>(streams));
  for (int i = 0; i < streams; ++i) {
    if (!tunnels[static_cast<size_t>(i)].Open(camsim->camera(i).http) || tunnels[static_cast<size_t>(i)].Handshake().empty()) {
      state.SkipWithError("handshake failed");
      return;
    }
  }
  const int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  for (int i = 0; i < streams; ++i) {
    const int fd = tunnels[static_cast<size_t>(i)].get->fd();
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev);
  }
  // Let every stream reach its first key frame, then measure.
  auto drain = [&](std::chrono::steady_clock::time_point until) {
    uint64_t bytes = 0;
    epoll_event events[256];
    char buffer[1 << 16];
    while (std::chrono::steady_clock::now() < until) {
      const int n = epoll_wait(epoll_fd, events, 256, 50);
      for (int i = 0; i < n; ++i) {
        ssize_t got;
        while ((got = read(events[i].data.fd, buffer, sizeof buffer)) > 0) bytes += static_cast<uint64_t>(got);
      }
    }
    return bytes;
  };
  drain(std::chrono::steady_clock::now() + std::chrono::seconds(1));

  for (auto _ : state) {
    const double cpu0 = CpuSeconds(camsim->pid());
    const auto t0 = std::chrono::steady_clock::now();
    const uint64_t bytes = drain(t0 + std::chrono::seconds(kSeconds));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = (CpuSeconds(camsim->pid()) - cpu0) / wall;
    state.SetIterationTime(wall);
    state.counters["camsim_cpu_core_share"] = cpu;
    state.counters["received_Mbit_s_per_stream"] = bytes * 8.0 / wall / 1e6 / streams;
    state.counters["received_Mbit_s_total"] = bytes * 8.0 / wall / 1e6;
    if (streams == 1) g_single_cpu = cpu;
    if (streams > 1 && g_single_cpu > 0) state.counters["cpu_vs_one_stream"] = cpu / g_single_cpu;
  }
  close(epoll_fd);
  int dropped = 0;
  for (const auto& e : camsim->ReadLog()) dropped += e["ev"] == "frame_dropped";
  state.counters["slow_client_episodes"] = dropped;
}

BENCHMARK(BM_CamsimLoad)->Arg(1)->Arg(200)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
