// The SDK side of the frame-callback benchmark: one process, N live clients with the view off,
// through the public API only.
//
//   tovex-frames-driver --callback 0|1 --seconds S HTTP_PORT:ADDRESS_PORT ...
//     One client per camera. Once every client is connected (and, with --callback 1, has its frame
//     callback: it copies each frame into a buffer of the client's own, as a host that hands frames to
//     a thread of its own does), it waits one second, then measures the process's CPU over S seconds
//     (/proc/self/stat: user + system time of every thread) and prints one JSON line:
//       {"cpu_s":..,"window_s":..,"clients":N,"frames":..,"bytes":..}
//     frames and bytes: what the callbacks received in the window (0 without them).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sdk/exports.h"

namespace {

std::atomic<int> g_connected{0};
std::atomic<uint64_t> g_frames{0}, g_bytes{0};

void OnEvent(KVNET_HANDLE, int32_t event, int32_t detail, uint32_t) {
  if (event == KVNET_EVENT_LINK && detail == KVNET_LINK_CONNECTED) g_connected.fetch_add(1);
}

struct Copy {
  std::vector<uint8_t> bytes;
};

void OnFrame(KVNET_HANDLE, const KVNET_FRAME_INFO* f, void* user) {
  auto* copy = static_cast<Copy*>(user);
  copy->bytes.assign(f->data, f->data + f->length);
  g_frames.fetch_add(1, std::memory_order_relaxed);
  g_bytes.fetch_add(uint64_t(f->length), std::memory_order_relaxed);
}

double ProcessCpuSeconds() {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / double(sysconf(_SC_CLK_TCK));
}

double NowS() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

}  // namespace

int main(int argc, char** argv) {
  int callback = 0, seconds = 10;
  std::vector<std::pair<int, int>> cameras;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--callback") && i + 1 < argc) {
      callback = std::atoi(argv[++i]);
    } else if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc) {
      seconds = std::atoi(argv[++i]);
    } else {
      int http = 0, address = 0;
      if (std::sscanf(argv[i], "%d:%d", &http, &address) != 2) {
        std::fprintf(stderr, "tovex-frames-driver: bad camera \"%s\" (HTTP_PORT:ADDRESS_PORT)\n", argv[i]);
        return 2;
      }
      cameras.emplace_back(http, address);
    }
  }
  if (cameras.empty() || seconds < 1) {
    std::fprintf(stderr, "usage: tovex-frames-driver --callback 0|1 --seconds S HTTP_PORT:ADDRESS_PORT ...\n");
    return 2;
  }
  KVNET_Startup(0, 0, OnEvent, 0);
  KVNET_SetWaitTime(5, 2, 1);
  std::vector<KVNET_HANDLE> clients;
  std::vector<std::unique_ptr<Copy>> copies;
  for (const auto& [http, address] : cameras) {
    KVNET_HOST_PARAM p;
    std::memset(&p, 0, sizeof p);
    p.source_kind = 1;
    p.profile_number = 1;
    std::snprintf(p.server_address, sizeof p.server_address, "127.0.0.1:%d", address);
    p.http_port_param = http;
    KVNET_HANDLE c = KVNET_ClientStart(&p);
    copies.push_back(std::make_unique<Copy>());
    if (c && callback) KVNET_SetFrameCallback(c, OnFrame, copies.back().get());
    clients.push_back(c);
  }
  const double deadline = NowS() + 30;
  while (g_connected.load() < int(clients.size()) && NowS() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const int connected = g_connected.load();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const uint64_t frames0 = g_frames.load(), bytes0 = g_bytes.load();
  const double t0 = NowS(), cpu0 = ProcessCpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu1 = ProcessCpuSeconds(), t1 = NowS();
  const uint64_t frames = g_frames.load() - frames0, bytes = g_bytes.load() - bytes0;
  std::printf("{\"cpu_s\":%.4f,\"window_s\":%.4f,\"clients\":%d,\"connected\":%d,\"frames\":%llu,\"bytes\":%llu}\n",
              cpu1 - cpu0, t1 - t0, int(clients.size()), connected, (unsigned long long)frames,
              (unsigned long long)bytes);
  std::fflush(stdout);
  for (KVNET_HANDLE c : clients) {
    if (callback) KVNET_SetFrameCallback(c, nullptr, nullptr);
    KVNET_ClientStop(c);
  }
  KVNET_Cleanup();
  return connected == int(clients.size()) ? 0 : 1;
}
