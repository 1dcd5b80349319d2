// Soak run: 16 live clients of the public API against two tovex-camsim processes on loopback (8
// H.264 and 8 JPEG cameras, sound on), for a given number of minutes. Every few seconds each client
// does one of: start or stop a normal recording, start or stop an alarm recording, take a snapshot,
// have its camera drop the connection (the client reconnects), or stop and start again. Recordings
// and snapshots go to a temporary folder and are deleted once finished, so the disk stays small.
//
// Every report interval it prints the process's resident memory, descriptors and threads with the
// counts of what happened; at the end it stops every client and prints the figures before the
// clients, at the first report after the warm-up, at the end, and after the stop, and how fast each
// grew per minute after the first two minutes and over the second half of the run (least-squares
// lines through the reports from then on). Exit status 1 when the descriptors or threads after the stop differ from before the clients.
// heap_kib is what the program holds from malloc; rss_kib also counts what the allocator and the
// thread-stack cache keep, and the blocks the library maps for itself. arena_kib is the size of
// malloc's arenas (what it took with brk or as arena heaps), free_kib the part of it that is free, and
// mmap_kib what malloc holds in blocks of their own mappings, arenas how many arenas it keeps: a
// free_kib that grows with rss_kib while heap_kib stays flat is fragmentation of the arenas, not a
// leak.
//
// Usage: soak [--minutes N] [--clients N] [--report-s S] [--seed N]
#include <dirent.h>
#include <signal.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sdk/exports.h"
#include "tests/camsim/camsim_process.h"

namespace {

using tovex::testing::CamsimProcess;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// SIGINT or SIGTERM ends the run early, through the same stop as its end (the simulators are
// stopped, the folder removed).
volatile sig_atomic_t g_interrupted = 0;
void OnSignal(int) { g_interrupted = 1; }

std::atomic<int> g_connects{0}, g_losses{0}, g_givenup{0}, g_record_begun{0}, g_record_stopped{0};

void OnEvent(KVNET_HANDLE, int32_t event, int32_t detail, uint32_t) {
  if (event == KVNET_EVENT_LINK && detail == KVNET_LINK_CONNECTED) ++g_connects;
  if (event == KVNET_EVENT_LINK && detail == KVNET_LINK_LOST) ++g_losses;
  if (event == KVNET_EVENT_LINK && detail == KVNET_LINK_GIVEN_UP) ++g_givenup;
  if (event == KVNET_EVENT_RECORD && (detail == KVNET_RECORD_BEGUN || detail == KVNET_ALARM_RECORD_BEGUN))
    ++g_record_begun;
  if (event == KVNET_EVENT_RECORD && (detail == KVNET_RECORD_STOPPED || detail == KVNET_ALARM_RECORD_STOPPED))
    ++g_record_stopped;
}

int Entries(const char* folder) {
  DIR* d = opendir(folder);
  if (!d) return -1;
  int n = 0;
  while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

struct Sample {
  double t_s = 0;
  long rss_kib = 0;
  long heap_kib = 0;  // bytes the program holds from malloc (in use, not merely kept by the allocator)
  long arena_kib = 0;
  long free_kib = 0;
  long mmap_kib = 0;
  int arenas = 0;  // malloc's arenas (the main one and one per set of threads it spread over)
  int fds = 0;
  int threads = 0;
};

// The number of malloc's arenas, from its own report.
int Arenas() {
  char* text = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&text, &size);
  if (!f) return -1;
  malloc_info(0, f);
  fclose(f);
  int n = 0;
  for (const char* p = text; (p = strstr(p, "<heap nr=")) != nullptr; ++p) ++n;
  free(text);
  return n;
}

Sample Take(Clock::time_point t0) {
  Sample s;
  s.t_s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kib = std::atol(line.c_str() + 6);
  }
  const struct mallinfo2 m = mallinfo2();
  s.heap_kib = long((m.uordblks + m.hblkhd) / 1024);
  s.arena_kib = long(m.arena / 1024);
  s.free_kib = long(m.fordblks / 1024);
  s.mmap_kib = long(m.hblkhd / 1024);
  s.arenas = Arenas();
  s.fds = Entries("/proc/self/fd") - 1;  // the listing's own descriptor
  s.threads = Entries("/proc/self/task");
  return s;
}

// KiB per minute of one figure, by least squares over the samples from from_s on; 0 with fewer than two.
double SlopePerMinute(const std::vector<Sample>& samples, double from_s, long Sample::*figure) {
  double n = 0, st = 0, sy = 0, stt = 0, sty = 0;
  for (const Sample& s : samples) {
    if (s.t_s < from_s) continue;
    const double t = s.t_s / 60, y = double(s.*figure);
    n += 1, st += t, sy += y, stt += t * t, sty += t * y;
  }
  const double d = n * stt - st * st;
  return n < 2 || d == 0 ? 0 : (n * sty - st * sy) / d;
}

struct Client {
  KVNET_HANDLE handle = nullptr;
  KVNET_HOST_PARAM param{};
  CamsimProcess* camsim = nullptr;  // not owned
  int camera = 0;
  bool recording = false, alarm = false;
  std::string record_path, alarm_path;
  Clock::time_point next;
  Clock::time_point clear_drop{};  // when the camera's drop fault is switched off again (zero: none)
};

}  // namespace

int main(int argc, char** argv) {
  double minutes = 10;
  int clients = 16, report_s = 30;
  unsigned seed = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--minutes")) minutes = atof(argv[i + 1]);
    if (!strcmp(argv[i], "--clients")) clients = atoi(argv[i + 1]);
    if (!strcmp(argv[i], "--report-s")) report_s = atoi(argv[i + 1]);
    if (!strcmp(argv[i], "--seed")) seed = unsigned(atoi(argv[i + 1]));
  }
  if (clients < 2 || minutes <= 0) {
    fprintf(stderr, "usage: soak [--minutes N] [--clients N>=2] [--report-s S] [--seed N]\n");
    return 2;
  }
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  // Sound goes nowhere unless the caller chose a device.
  setenv("ALSA_CONFIG_PATH", TOVEX_ALSA_NULL_CONF, 0);
  char tmpl[] = "/tmp/tovex-soakXXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;

  const int half = clients / 2;
  std::string error;
  auto h264 = CamsimProcess::Start({"--cameras", std::to_string(half), "--video", "h264", "--size", "320x240", "--fps",
                                    "15", "--gop", "15", "--kbps", "384", "--audio", "pcmu", "--no-frame-log"},
                                   &error, 20000);
  auto jpeg = CamsimProcess::Start({"--cameras", std::to_string(clients - half), "--video", "jpeg", "--size",
                                    "320x240", "--fps", "10", "--audio", "g726-32", "--no-frame-log"},
                                   &error, 20000);
  if (!h264 || !jpeg) {
    fprintf(stderr, "soak: tovex-camsim did not start: %s\n", error.c_str());
    return 1;
  }

  KVNET_Startup(0, 0, OnEvent, 0);
  KVNET_SetWaitTime(2, -1, 1);
  const Clock::time_point t0 = Clock::now();
  const Sample before = Take(t0);
  std::mt19937 random(seed);
  auto pause = [&random] { return std::chrono::milliseconds(2000 + random() % 4000); };

  std::vector<Client> all(static_cast<size_t>(clients));
  for (int i = 0; i < clients; ++i) {
    Client& c = all[size_t(i)];
    c.camsim = i < half ? h264.get() : jpeg.get();
    c.camera = i < half ? i : i - half;
    c.param.source_kind = 1;
    c.param.view_enabled = 1;
    c.param.profile_number = 1;
    snprintf(c.param.server_address, sizeof c.param.server_address, "127.0.0.1:%u", c.camsim->camera(c.camera).address);
    c.param.http_port_param = c.camsim->camera(c.camera).http;
    c.handle = KVNET_ClientStart(&c.param);
    KVNET_ClientPlayAudio(c.handle);
    c.next = Clock::now() + pause();
  }

  long actions[6] = {};
  long files = 0;
  auto finish = [&](Client& c) {
    if (c.recording) KVNET_ClientStopRecord(c.handle);
    if (c.alarm) KVNET_ClientStopAlarmRecord(c.handle);
    c.recording = c.alarm = false;
    std::error_code ec;
    if (!c.record_path.empty()) fs::remove(c.record_path, ec);
    if (!c.alarm_path.empty()) fs::remove(c.alarm_path, ec);
  };

  printf("%8s %10s %10s %10s %9s %9s %6s %5s %7s %9s %7s %8s\n", "t_s", "rss_kib", "heap_kib", "arena_kib",
         "free_kib", "mmap_kib", "arenas", "fds", "threads", "connects", "losses", "actions");
  printf("%8.1f %10ld %10ld %10ld %9ld %9ld %6d %5d %7d %9s %7s %8s   (before the clients)\n", before.t_s,
         before.rss_kib, before.heap_kib, before.arena_kib, before.free_kib, before.mmap_kib, before.arenas,
         before.fds, before.threads, "-", "-", "-");
  fflush(stdout);
  const auto end = t0 + std::chrono::duration<double>(minutes * 60);
  auto next_report = t0 + std::chrono::seconds(report_s);
  std::vector<Sample> samples;
  while (Clock::now() < end && !g_interrupted) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto now = Clock::now();
    for (size_t i = 0; i < all.size(); ++i) {
      Client& c = all[i];
      if (c.clear_drop != Clock::time_point{} && now >= c.clear_drop) {
        c.camsim->Control("clear camera=" + std::to_string(c.camera) + " drop-after");
        c.clear_drop = {};
      }
      if (now < c.next) continue;
      c.next = now + pause();
      const int action = int(random() % 6);
      ++actions[action];
      const std::string stem = (dir / ("c" + std::to_string(i) + "_" + std::to_string(files++))).string();
      switch (action) {
        case 0:  // normal recording on or off
          if (c.recording) {
            KVNET_ClientStopRecord(c.handle);
            c.recording = false;
            fs::remove(c.record_path);
          } else {
            c.record_path = stem + ".avi";
            c.recording = KVNET_ClientStartRecord(c.handle, c.record_path.c_str(), 20) == 1;
          }
          break;
        case 1:  // alarm recording on (or extended) or off
          if (c.alarm && random() % 2) {
            KVNET_ClientStopAlarmRecord(c.handle);
            c.alarm = false;
            fs::remove(c.alarm_path);
          } else if (!c.alarm) {
            c.alarm_path = stem + (i < size_t(half) ? ".264" : ".jpg.alarm");
            c.alarm = KVNET_ClientStartAlarmRecord(c.handle, c.alarm_path.c_str(), 15) == 1;
          } else {
            KVNET_ClientStartAlarmRecord(c.handle, c.alarm_path.c_str(), 10);
          }
          break;
        case 2: {  // snapshot, removed once written
          const std::string jpg = stem + ".jpg";
          KVNET_ClientCapturePicture(c.handle, jpg.c_str());
          break;
        }
        case 3:  // the camera drops the connection; the client reconnects once the fault is off
          c.camsim->Control("fault camera=" + std::to_string(c.camera) + " drop-after=0");
          c.clear_drop = now + std::chrono::milliseconds(300);
          break;
        case 4:  // stop and start again
          finish(c);
          KVNET_ClientStop(c.handle);
          c.handle = KVNET_ClientStart(&c.param);
          KVNET_ClientPlayAudio(c.handle);
          break;
        default: {  // the host's queries
          KVNET_CLIENT_PARAM p{};
          int32_t kbps, rate;
          KVNET_GetClientParam(c.handle, &p);
          KVNET_GetBitStreamInfo(c.handle, &kbps, &rate);
          KVNET_GetClientState(c.handle);
          break;
        }
      }
    }
    // Snapshots older than a second are served: delete them so the folder stays small.
    for (const auto& e : fs::directory_iterator(dir)) {
      std::error_code ec;
      if (e.path().extension() == ".jpg" &&
          fs::last_write_time(e, ec) < fs::file_time_type::clock::now() - std::chrono::seconds(2))
        fs::remove(e.path(), ec);
    }
    if (now >= next_report) {
      next_report += std::chrono::seconds(report_s);
      const Sample s = Take(t0);
      samples.push_back(s);
      long total = 0;
      for (long a : actions) total += a;
      printf("%8.1f %10ld %10ld %10ld %9ld %9ld %6d %5d %7d %9d %7d %8ld\n", s.t_s, s.rss_kib, s.heap_kib,
             s.arena_kib, s.free_kib, s.mmap_kib, s.arenas, s.fds, s.threads, g_connects.load(), g_losses.load(),
             total);
      fflush(stdout);
    }
  }

  const Sample at_end = Take(t0);
  for (Client& c : all) {
    finish(c);
    KVNET_ClientStop(c.handle);
  }
  const Sample after = Take(t0);
  KVNET_Cleanup();
  std::error_code ec;
  fs::remove_all(dir, ec);

  printf("\nactions: record %ld, alarm %ld, snapshot %ld, drop %ld, restart %ld, queries %ld\n", actions[0],
         actions[1], actions[2], actions[3], actions[4], actions[5]);
  printf("events: connected %d, lost %d, given up %d, recordings begun %d, stopped %d\n", g_connects.load(),
         g_losses.load(), g_givenup.load(), g_record_begun.load(), g_record_stopped.load());
  const Sample& warm = samples.size() > 1 ? samples[1] : (samples.empty() ? at_end : samples[0]);
  long rss_max = 0;
  for (const Sample& s : samples) rss_max = std::max(rss_max, s.rss_kib);
  printf("%-28s %10s %10s %10s %9s %9s %6s %5s %7s\n", "", "rss_kib", "heap_kib", "arena_kib", "free_kib",
         "mmap_kib", "arenas", "fds", "threads");
  for (const auto& [what, s] : {std::pair<const char*, const Sample&>{"before the clients", before},
                                {"after warm-up (2nd report)", warm},
                                {"at the end", at_end},
                                {"after every client stopped", after}})
    printf("%-28s %10ld %10ld %10ld %9ld %9ld %6d %5d %7d\n", what, s.rss_kib, s.heap_kib, s.arena_kib, s.free_kib,
           s.mmap_kib, s.arenas, s.fds, s.threads);
  printf("largest rss over the run: %ld KiB; growth from warm-up to end: %+ld KiB\n", rss_max,
         at_end.rss_kib - warm.rss_kib);
  constexpr double kSettledS = 120;
  printf("growth per minute after the first %.0f s (KiB/min): rss %+.1f, heap %+.1f, arena %+.1f, free %+.1f\n",
         kSettledS, SlopePerMinute(samples, kSettledS, &Sample::rss_kib),
         SlopePerMinute(samples, kSettledS, &Sample::heap_kib), SlopePerMinute(samples, kSettledS, &Sample::arena_kib),
         SlopePerMinute(samples, kSettledS, &Sample::free_kib));
  // A step early in the run (every thread finding its arena) shows in the line above as growth; the
  // second half alone tells whether anything still grows.
  const double half_s = at_end.t_s / 2;
  printf("growth per minute over the second half, from %.0f s (KiB/min): rss %+.1f, heap %+.1f, arena %+.1f, "
         "free %+.1f\n",
         half_s, SlopePerMinute(samples, half_s, &Sample::rss_kib), SlopePerMinute(samples, half_s, &Sample::heap_kib),
         SlopePerMinute(samples, half_s, &Sample::arena_kib), SlopePerMinute(samples, half_s, &Sample::free_kib));
  const bool clean = after.fds == before.fds && after.threads == before.threads;
  printf("%s\n", clean ? "descriptors and threads back to their count before the clients"
                       : "descriptors or threads NOT back to their count before the clients");
  return clean ? 0 : 1;
}
