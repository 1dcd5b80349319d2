// Live load runs: the SDK (tovex-live-driver, many clients in one process) and its peer (ffmpeg, one
// process per stream) against the same tovex-camsim process, on cameras of their own, running at the
// same time so that both see the same machine, each side measured the same way over the same window:
//
//   - CPU of a whole process over a steady window (utime + stime from /proc/PID/stat, as a share of
//     one core), resident memory at the window's end (VmRSS), and the whole run's totals from
//     /usr/bin/time -v (user + system seconds, maximum resident set size).
//
//   BM_ReceiveRecordCpu/K   K streams of 1280x720 H.264 at 2 Mbit/s with PCMU, received and recorded to
//                           AVI: the SDK's K clients against K `ffmpeg -rtsp_transport tcp -i rtsp://...
//                           -c copy out.avi`. ratio = our CPU per stream over ffmpeg's.
//   BM_LiveScale/N          N SDK clients recording (view disabled); frames recorded against frames
//                           the simulator sent (its frame_sent log from the first key frame of each
//                           recording on); CPU and memory per client; ffmpeg's CPU and memory per
//                           stream from min(N, 32) processes, and how many ffmpeg streams the SDK's CPU
//                           for N clients would run.
//   BM_TovexplayHeadlessRecord/K  K `tovexplay --headless --record` processes against K ffmpeg copies.
//   BM_SegmentedMp4Cpu/K    K `tovexplay --headless --record --segment 5 --mp4` processes against K
//                           `ffmpeg ... -c copy -c:a aac -f segment -segment_time 5 out%03d.mp4` of the same
//                           streams (MP4 takes no G.711: both sides turn the sound into AAC).
//   BM_ViewCpu/C/V          one player viewing 1080p30 (C: 0 H.264, 1 JPEG) in a 1280x720 window: ours,
//                           GStreamer, mpv, ffplay (V 0..3); CPU of the player plus the X server.
//   BM_LiveLatency/V        capture → pixels in the window, camsim's burned-in index read back.
//   Every run also counts wake-ups: context switches of all threads per second.
//   BM_WallCpu/N            a tovexplay wall of N tiles against N GStreamer viewers, one after the other
//                           in the same run; CPU of the players plus the X server.
//   BM_FirstPicture         KVNET_ClientStart to the first picture in an X11 window, against spawning
//                           ffmpeg to its first decoded frame (first byte of it on a pipe). Needs
//                           DISPLAY (run under scripts/with-xvfb.sh).
//
// TOVEX_BENCH_QUICK=1 shortens every run (fewer streams, shorter windows).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <nlohmann/json.hpp>

#include "tests/camsim/camsim_process.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using tovex::testing::CamsimProcess;
using Json = nlohmann::json;

bool Quick() {
  const char* q = std::getenv("TOVEX_BENCH_QUICK");
  return q != nullptr && *q != '\0' && *q != '0';
}
int WindowSeconds() { return Quick() ? 4 : 20; }

double NowS() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.empty()) return 0;
  // Fields after the command name, which is in parentheses: state is field 3, utime 14, stime 15.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / double(sysconf(_SC_CLK_TCK));
}

// Context switches (voluntary + involuntary) of every thread a process has now: its wake-ups. A
// thread that ended before the call is not counted, so windows are taken while the threads run.
double ContextSwitches(pid_t pid) {
  double total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line))
      if (line.find("ctxt_switches:") != std::string::npos)
        total += std::strtod(line.c_str() + line.find(':') + 1, nullptr);
  }
  return total;
}

long RssKib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

std::string ProgramBeside(const std::string& name) {
  std::error_code ec;
  return (fs::read_symlink("/proc/self/exe", ec).parent_path() / name).string();
}

struct TimeV {
  double user_s = 0, system_s = 0;
  long max_rss_kib = 0;
};

TimeV ReadTimeV(const std::string& path) {
  TimeV t;
  std::ifstream in(path);
  std::string line;
  auto value = [&](const char* key) { return line.substr(line.find(key) + strlen(key)); };
  while (std::getline(in, line)) {
    if (line.find("User time (seconds): ") != std::string::npos) t.user_s = std::stod(value("User time (seconds): "));
    if (line.find("System time (seconds): ") != std::string::npos)
      t.system_s = std::stod(value("System time (seconds): "));
    if (line.find("Maximum resident set size (kbytes): ") != std::string::npos)
      t.max_rss_kib = std::stol(value("Maximum resident set size (kbytes): "));
  }
  return t;
}

// A program run under /usr/bin/time -v, with its stdout on a pipe (or /dev/null).
class Child {
 public:
  Child(std::vector<std::string> args, const std::string& folder, bool pipe_stdout) {
    time_file_ = folder + "/time." + std::to_string(serial_++) + ".txt";
    args.insert(args.begin(), {"/usr/bin/time", "-v", "-o", time_file_});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (pipe_stdout && pipe2(out, O_CLOEXEC) == 0) {
      posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (posix_spawn(&time_pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) time_pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (out[1] >= 0) close(out[1]);
    out_ = out[0];
  }
  ~Child() {
    if (time_pid_ > 0) {
      Signal(SIGKILL);
      Wait();
    }
    if (out_ >= 0) close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return time_pid_ > 0; }
  int out_fd() const { return out_; }

  // The measured program: the only child of /usr/bin/time (0 until it has been spawned).
  pid_t pid() {
    if (pid_ == 0 && time_pid_ > 0) {
      std::ifstream in("/proc/" + std::to_string(time_pid_) + "/task/" + std::to_string(time_pid_) + "/children");
      in >> pid_;
    }
    return pid_;
  }
  bool WaitForPid(double timeout_s) {
    const double end = NowS() + timeout_s;
    while (pid() == 0 && NowS() < end) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return pid() != 0;
  }
  void Signal(int sig) {
    if (pid() > 0) kill(pid_, sig);
  }
  // The exit status of /usr/bin/time (the program's own), -1 when it could not be waited for. A
  // program still running after timeout_s (< 0: no limit) is killed.
  int Wait(double timeout_s = -1) {
    if (time_pid_ <= 0) return -1;
    int status = 0;
    pid_t r = 0;
    const double end = NowS() + timeout_s;
    while ((r = waitpid(time_pid_, &status, timeout_s < 0 ? 0 : WNOHANG)) == 0) {
      if (NowS() >= end) {
        Signal(SIGKILL);
        timeout_s = -1;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    time_pid_ = -1;
    return r > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  TimeV Times() const { return ReadTimeV(time_file_); }

  // One line of stdout, waiting at most timeout_s; empty at the end of the stream or the time-out.
  std::string ReadLine(double timeout_s) {
    const double end = NowS() + timeout_s;
    for (;;) {
      const size_t eol = buffer_.find('\n');
      if (eol != std::string::npos) {
        std::string line = buffer_.substr(0, eol);
        buffer_.erase(0, eol + 1);
        return line;
      }
      const int left_ms = int((end - NowS()) * 1000);
      if (out_ < 0 || left_ms <= 0) return {};
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, std::min(left_ms, 200)) <= 0) continue;
      char chunk[65536];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buffer_.append(chunk, size_t(n));
    }
  }

 private:
  static inline int serial_ = 0;
  pid_t time_pid_ = -1, pid_ = 0;
  int out_ = -1;
  std::string time_file_, buffer_;
};

struct Folder {
  Folder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tovex-live-bench.XXXXXX";
    if (mkdtemp(pattern.data())) path = pattern;
  }
  ~Folder() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
  std::string path;
};

std::unique_ptr<CamsimProcess> StartCamsim(int cameras, benchmark::State& state, bool frame_log) {
  // The clients' sound goes to ALSA's null device, so that no sound card is needed.
  setenv("ALSA_CONFIG_PATH", TOVEX_ALSA_NULL_CONF, 0);
  std::vector<std::string> args = {"--cameras", std::to_string(cameras), "--size", "1280x720", "--fps", "25",
                                   "--kbps", "2048", "--motion-interval", "1"};
  if (!frame_log) args.push_back("--no-frame-log");
  std::string error;
  auto camsim = CamsimProcess::Start(args, &error, 30000);
  if (!camsim) state.SkipWithError(error.c_str());
  return camsim;
}

std::string WritePorts(const CamsimProcess& camsim, const std::string& folder) {
  const std::string path = folder + "/ports.txt";
  std::ofstream out(path);
  for (int i = 0; i < camsim.cameras(); ++i) out << camsim.camera(i).http << " " << camsim.camera(i).address << "\n";
  return path;
}

// `streams` ffmpeg processes on cameras first..first+streams-1, each copying the plain RTSP stream
// into an AVI file. They run beside the SDK's driver, so that both sides see the same machine.
class FfmpegGroup {
 public:
  // segment_s > 0: ffmpeg's segment muxer cuts MP4 files of that many seconds instead of one AVI.
  FfmpegGroup(const CamsimProcess& camsim, int first, int streams, const std::string& folder, int segment_s = 0)
      : dir_(folder + "/ffmpeg"), segment_s_(segment_s) {
    fs::create_directories(dir_);
    for (int i = 0; i < streams; ++i) {
      const std::string url =
          "rtsp://127.0.0.1:" + std::to_string(camsim.camera(first + i).rtsp) + "/camera-media/profile1";
      std::vector<std::string> args{"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-rtsp_transport", "tcp",
                                    "-i", url, "-c", "copy", "-y"};
      if (segment_s_ > 0) {
        // MP4 takes no G.711: the sound becomes AAC, as in the SDK's MP4 recordings.
        args.insert(args.end(), {"-c:a", "aac", "-f", "segment", "-segment_time", std::to_string(segment_s_),
                                 dir_ + "/out" + std::to_string(i) + "-%03d.mp4"});
      } else {
        args.push_back(dir_ + "/out" + std::to_string(i) + ".avi");
      }
      peers_.push_back(std::make_unique<Child>(args, folder, false));
    }
    for (auto& p : peers_) started_ = p->WaitForPid(5) && started_;
  }
  ~FfmpegGroup() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool started() const { return started_; }
  int size() const { return int(peers_.size()); }
  double TotalCpuSeconds() {
    double s = 0;
    for (auto& p : peers_) s += CpuSeconds(p->pid());
    return s;
  }
  double TotalContextSwitches() {
    double s = 0;
    for (auto& p : peers_) s += ContextSwitches(p->pid());
    return s;
  }
  double MeanRssKib() {
    double s = 0;
    for (auto& p : peers_) s += double(RssKib(p->pid())) / double(peers_.size());
    return s;
  }
  // Ends every process (ffmpeg closes its file on SIGINT); true when every file holds a recording.
  bool Finish() {
    for (auto& p : peers_) p->Signal(SIGINT);
    int written = 0;
    for (size_t i = 0; i < peers_.size(); ++i) {
      peers_[i]->Wait(10);
      const TimeV t = peers_[i]->Times();
      total_cpu_s += t.user_s + t.system_s;
      mean_max_rss_kib += double(t.max_rss_kib) / double(peers_.size());
      std::error_code ec;
      const std::string file =
          dir_ + "/out" + std::to_string(i) + (segment_s_ > 0 ? std::string("-000.mp4") : std::string(".avi"));
      written += fs::file_size(file, ec) > 100000;
    }
    return written == size();
  }
  double total_cpu_s = 0, mean_max_rss_kib = 0;  // /usr/bin/time -v

 private:
  std::string dir_;
  int segment_s_ = 0;
  std::vector<std::unique_ptr<Child>> peers_;
  bool started_ = true;
};

// One run of the SDK driver recording cameras 0..clients-1, with the peers (if any) measured over the
// same window.
struct SdkRun {
  bool ok = false;
  std::string error;
  double cpu_share = 0;  // cores, over the steady window
  double camsim_cpu_share = 0;
  long rss_kib = 0;  // at the window's end
  TimeV times;
  Json done;
  double peer_cpu_share = 0;  // all peers, cores, over the same window
  double peer_rss_kib = 0;    // mean per peer at the window's end
  double wakeups_per_s = 0;       // the driver's context switches per second over the window
  double peer_wakeups_per_s = 0;  // all peers'
};

SdkRun RunSdk(const CamsimProcess& camsim, int clients, const std::string& folder, FfmpegGroup* peers = nullptr) {
  SdkRun run;
  const std::string dir = folder + "/sdk";
  fs::create_directories(dir);
  Child driver({ProgramBeside("tovex-live-driver"), "record", "--ports", WritePorts(camsim, folder), "--clients",
                std::to_string(clients), "--seconds", std::to_string(WindowSeconds()), "--dir", dir, "--control",
                std::to_string(camsim.control_port())},
               folder, true);
  if (!driver.started() || !driver.WaitForPid(5)) {
    run.error = "tovex-live-driver does not start";
    return run;
  }
  const Json steady = Json::parse(driver.ReadLine(120), nullptr, false);
  if (steady.is_discarded() || steady.value("phase", "") != "steady" || !steady.value("begun", false)) {
    run.error = "the clients did not all connect and begin recording: " + steady.dump();
    return run;
  }
  const double t0 = NowS(), cpu0 = CpuSeconds(driver.pid()), cam0 = CpuSeconds(camsim.pid());
  const double peer0 = peers ? peers->TotalCpuSeconds() : 0;
  const double switches0 = ContextSwitches(driver.pid()), peer_switches0 = peers ? peers->TotalContextSwitches() : 0;
  const std::string end_line = driver.ReadLine(WindowSeconds() + 30);
  const double wall = NowS() - t0;
  run.wakeups_per_s = (ContextSwitches(driver.pid()) - switches0) / wall;
  if (peers) run.peer_wakeups_per_s = (peers->TotalContextSwitches() - peer_switches0) / wall;
  run.cpu_share = (CpuSeconds(driver.pid()) - cpu0) / wall;
  run.camsim_cpu_share = (CpuSeconds(camsim.pid()) - cam0) / wall;
  if (peers) run.peer_cpu_share = (peers->TotalCpuSeconds() - peer0) / wall;
  run.rss_kib = RssKib(driver.pid());
  if (peers) run.peer_rss_kib = peers->MeanRssKib();
  run.done = Json::parse(driver.ReadLine(120), nullptr, false);
  driver.Wait();
  run.times = driver.Times();
  run.ok = !run.done.is_discarded() && run.done.value("phase", "") == "done";
  if (!run.ok) run.error = "the driver gave no result";
  camsim.Control("clear all");  // the driver's stall, so that the next clients are served
  fs::remove_all(dir);
  return run;
}

// Starts the peers and lets them pass the probing of their streams, so that every process is
// writing its file before the window.
std::unique_ptr<FfmpegGroup> StartPeers(const CamsimProcess& camsim, int first, int streams, const std::string& folder,
                                        int segment_s = 0) {
  auto peers = std::make_unique<FfmpegGroup>(camsim, first, streams, folder, segment_s);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  return peers;
}

void BM_ReceiveRecordCpu(benchmark::State& state) {
  const int streams = Quick() ? 4 : int(state.range(0));
  Folder folder;
  auto camsim = StartCamsim(2 * streams, state, false);
  if (!camsim) return;
  for (auto _ : state) {
    auto peers = StartPeers(*camsim, streams, streams, folder.path);
    const SdkRun ours = RunSdk(*camsim, streams, folder.path, peers.get());
    const bool peers_ok = peers->started() && peers->Finish();
    if (!ours.ok) {
      state.SkipWithError(ours.error.c_str());
      return;
    }
    if (!peers_ok) {
      state.SkipWithError("ffmpeg did not record every stream");
      return;
    }
    state.SetIterationTime(WindowSeconds());
    const double rss_before = ours.done.value("rss_before_kib", 0.0);
    state.counters["streams"] = streams;
    state.counters["ours_cpu_pct_per_stream"] = 100.0 * ours.cpu_share / streams;
    state.counters["ffmpeg_cpu_pct_per_stream"] = 100.0 * ours.peer_cpu_share / streams;
    state.counters["ratio"] = ours.cpu_share / ours.peer_cpu_share;
    state.counters["ours_rss_mib_per_stream"] = (double(ours.rss_kib) - rss_before) / 1024.0 / streams;
    state.counters["ffmpeg_rss_mib_per_stream"] = ours.peer_rss_kib / 1024.0;
    state.counters["ours_timev_cpu_s"] = ours.times.user_s + ours.times.system_s;
    state.counters["ffmpeg_timev_cpu_s"] = peers->total_cpu_s;
    state.counters["ours_wakeups_per_stream_s"] = ours.wakeups_per_s / streams;
    state.counters["ffmpeg_wakeups_per_stream_s"] = ours.peer_wakeups_per_s / streams;
  }
}

// Frames the simulator sent to each camera's client, from the key frame each recording began with.
struct Sent {
  std::vector<int64_t> t_us;
  std::vector<int64_t> index;
  std::vector<bool> key;
};

void BM_LiveScale(benchmark::State& state) {
  const int clients = Quick() ? 32 : int(state.range(0));
  const int peers = std::min(clients, Quick() ? 8 : 32);
  Folder folder;
  auto camsim = StartCamsim(clients + peers, state, true);
  if (!camsim) return;
  for (auto _ : state) {
    auto ffmpeg = StartPeers(*camsim, clients, peers, folder.path);
    const SdkRun ours = RunSdk(*camsim, clients, folder.path, ffmpeg.get());
    const bool peers_ok = ffmpeg->started() && ffmpeg->Finish();
    if (!ours.ok) {
      state.SkipWithError(ours.error.c_str());
      return;
    }
    std::map<int, Sent> sent;
    int camsim_drops = 0;
    for (const Json& e : camsim->ReadLog()) {
      const std::string ev = e.value("ev", "");
      if (ev == "frame_dropped" && e.value("cam", -1) < clients) ++camsim_drops;
      if (ev != "frame_sent" || e.value("stream", "") != "video") continue;
      Sent& s = sent[e.value("cam", -1)];
      s.t_us.push_back(e.value("t_us", int64_t(0)));
      s.index.push_back(e.value("index", int64_t(0)));
      s.key.push_back(e.value("key", false));
    }
    // The recording begins with the key frame received last before the (6, 0) event; the simulator
    // logs a frame once the kernel has taken its last byte, which may be a moment after the client has
    // it: 20 ms of grace, far below the second between key frames. Frames logged after the stall
    // command belong to sessions made after the measurement.
    const int64_t stall_us = ours.done.value("stall_us", int64_t(0));
    int64_t frames_sent = 0, frames_recorded = 0, frames_lost = 0, clients_short = 0, reconnects = 0;
    Json details = Json::array();
    for (const Json& c : ours.done["clients"]) {
      const Sent& s = sent[c.value("cam", -1)];
      const int64_t begun = c.value("begun_us", int64_t(0));
      int64_t first = -1;
      for (size_t i = 0; i < s.t_us.size() && s.t_us[i] <= begun + 20000; ++i)
        if (s.key[i]) first = s.index[i];
      int64_t expected = 0;
      for (size_t i = 0; first >= 0 && i < s.index.size(); ++i) expected += s.index[i] >= first && s.t_us[i] <= stall_us;
      details.push_back({{"cam", c.value("cam", -1)}, {"first_key", first}, {"expected", expected},
                         {"recorded", c.value("frames", int64_t(0))}, {"lost_links", c.value("lost", 0)}});
      const int64_t recorded = std::max<int64_t>(0, c.value("frames", int64_t(0)));
      frames_sent += expected;
      frames_recorded += recorded;
      frames_lost += std::max<int64_t>(0, expected - recorded);
      clients_short += recorded != expected;
      reconnects += c.value("lost", 0);
    }
    if (const char* path = std::getenv("TOVEX_BENCH_DETAILS")) std::ofstream(path) << details.dump(1) << "\n";
    state.SetIterationTime(WindowSeconds());
    const double rss_before = ours.done.value("rss_before_kib", 0.0);
    const double ours_per_client = ours.cpu_share / clients;
    state.counters["clients"] = clients;
    state.counters["frames_sent"] = double(frames_sent);
    state.counters["frames_recorded"] = double(frames_recorded);
    state.counters["frames_lost"] = double(frames_lost);
    state.counters["clients_not_matching"] = double(clients_short);
    state.counters["links_lost"] = double(reconnects);
    state.counters["camsim_drop_episodes"] = camsim_drops;
    state.counters["ours_cpu_pct_per_client"] = 100.0 * ours_per_client;
    state.counters["ours_cpu_cores"] = ours.cpu_share;
    state.counters["camsim_cpu_cores"] = ours.camsim_cpu_share;
    state.counters["ours_rss_mib_per_client"] = (double(ours.rss_kib) - rss_before) / 1024.0 / clients;
    state.counters["ours_timev_max_rss_mib"] = double(ours.times.max_rss_kib) / 1024.0;
    state.counters["ours_wakeups_per_client_s"] = ours.wakeups_per_s / clients;
    if (peers_ok) {
      const double ffmpeg_per_stream = ours.peer_cpu_share / peers;
      state.counters["ffmpeg_processes"] = peers;
      state.counters["ffmpeg_cpu_pct_per_stream"] = 100.0 * ffmpeg_per_stream;
      state.counters["ffmpeg_rss_mib_per_stream"] = ours.peer_rss_kib / 1024.0;
      state.counters["ffmpeg_streams_at_our_cpu"] = ours.cpu_share / ffmpeg_per_stream;
      state.counters["ratio"] = clients / (ours.cpu_share / ffmpeg_per_stream);
      state.counters["ffmpeg_wakeups_per_stream_s"] = ours.peer_wakeups_per_s / peers;
    }
  }
}

// K `tovexplay --headless --record` processes (one camera each) against K ffmpeg copies of other
// cameras of the same simulator, at the same time, over the same steady window: CPU and wake-ups per
// stream, whole processes.
void BM_TovexplayHeadlessRecord(benchmark::State& state) {
  const int streams = Quick() ? 4 : int(state.range(0));
  Folder folder;
  auto camsim = StartCamsim(2 * streams, state, false);
  if (!camsim) return;
  const std::string tovexplay = ProgramBeside("../bin/tovexplay");
  for (auto _ : state) {
    auto peers = StartPeers(*camsim, streams, streams, folder.path);
    const std::string dir = folder.path + "/tovexplay";
    fs::create_directories(dir);
    std::vector<std::unique_ptr<Child>> ours;
    for (int i = 0; i < streams; ++i)
      ours.push_back(std::make_unique<Child>(
          std::vector<std::string>{tovexplay, "127.0.0.1:" + std::to_string(camsim->camera(i).address), "--http-port",
                                   std::to_string(camsim->camera(i).http), "--headless", "--mute", "--record",
                                   "--seconds", std::to_string(WindowSeconds() + 6), "--output-dir", dir},
          folder.path, false));
    bool started = true;
    for (auto& p : ours) started = p->WaitForPid(5) && started;
    std::this_thread::sleep_for(std::chrono::seconds(3));  // connected and recording
    auto cpu = [&] {
      double s = 0;
      for (auto& p : ours) s += CpuSeconds(p->pid());
      return s;
    };
    auto switches = [&] {
      double s = 0;
      for (auto& p : ours) s += ContextSwitches(p->pid());
      return s;
    };
    const double t0 = NowS(), cpu0 = cpu(), sw0 = switches(), peer_cpu0 = peers->TotalCpuSeconds(),
                 peer_sw0 = peers->TotalContextSwitches();
    std::this_thread::sleep_for(std::chrono::seconds(WindowSeconds()));
    const double wall = NowS() - t0;
    const double ours_cpu = (cpu() - cpu0) / wall, ours_sw = (switches() - sw0) / wall;
    const double peer_cpu = (peers->TotalCpuSeconds() - peer_cpu0) / wall,
                 peer_sw = (peers->TotalContextSwitches() - peer_sw0) / wall;
    int ok = 0;
    for (auto& p : ours) ok += p->Wait(30) == 0;
    const bool peers_ok = peers->started() && peers->Finish();
    if (!started || ok != streams) {
      state.SkipWithError("not every tovexplay recorded its camera");
      return;
    }
    if (!peers_ok) {
      state.SkipWithError("ffmpeg did not record every stream");
      return;
    }
    state.SetIterationTime(WindowSeconds());
    state.counters["streams"] = streams;
    state.counters["ours_cpu_pct_per_stream"] = 100.0 * ours_cpu / streams;
    state.counters["ffmpeg_cpu_pct_per_stream"] = 100.0 * peer_cpu / streams;
    state.counters["ratio"] = ours_cpu / peer_cpu;
    state.counters["ours_wakeups_per_stream_s"] = ours_sw / streams;
    state.counters["ffmpeg_wakeups_per_stream_s"] = peer_sw / streams;
    fs::remove_all(dir);
  }
}

// Segmented MP4 recording: K players cutting 5 s fragmented-MP4 segments against K ffmpeg segment
// muxers cutting 5 s MP4 files of the same kind of stream, at the same time, over the same window.
void BM_SegmentedMp4Cpu(benchmark::State& state) {
  constexpr int kSegmentS = 5;
  const int streams = Quick() ? 4 : int(state.range(0));
  Folder folder;
  auto camsim = StartCamsim(2 * streams, state, false);
  if (!camsim) return;
  const std::string tovexplay = ProgramBeside("../bin/tovexplay");
  for (auto _ : state) {
    auto peers = StartPeers(*camsim, streams, streams, folder.path, kSegmentS);
    const std::string dir = folder.path + "/tovexplay";
    fs::create_directories(dir);
    std::vector<std::unique_ptr<Child>> ours;
    for (int i = 0; i < streams; ++i)
      ours.push_back(std::make_unique<Child>(
          std::vector<std::string>{tovexplay, "127.0.0.1:" + std::to_string(camsim->camera(i).address), "--http-port",
                                   std::to_string(camsim->camera(i).http), "--headless", "--mute", "--record",
                                   "--segment", std::to_string(kSegmentS), "--mp4", "--seconds",
                                   std::to_string(WindowSeconds() + 6), "--output-dir", dir},
          folder.path, false));
    bool started = true;
    for (auto& p : ours) started = p->WaitForPid(5) && started;
    std::this_thread::sleep_for(std::chrono::seconds(3));  // connected and recording
    auto cpu = [&] {
      double s = 0;
      for (auto& p : ours) s += CpuSeconds(p->pid());
      return s;
    };
    const double t0 = NowS(), cpu0 = cpu(), peer_cpu0 = peers->TotalCpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(WindowSeconds()));
    const double wall = NowS() - t0;
    const double ours_cpu = (cpu() - cpu0) / wall, peer_cpu = (peers->TotalCpuSeconds() - peer_cpu0) / wall;
    int ok = 0;
    for (auto& p : ours) ok += p->Wait(30) == 0;
    const bool peers_ok = peers->started() && peers->Finish();
    int segments = 0;
    for (const auto& e : fs::directory_iterator(dir)) segments += e.path().extension() == ".mp4";
    if (!started || ok != streams || segments < 2 * streams) {
      state.SkipWithError("not every tovexplay recorded its camera in MP4 segments");
      return;
    }
    if (!peers_ok) {
      state.SkipWithError("ffmpeg did not record every stream");
      return;
    }
    state.SetIterationTime(WindowSeconds());
    state.counters["streams"] = streams;
    state.counters["segments"] = segments;
    state.counters["ours_cpu_pct_per_stream"] = 100.0 * ours_cpu / streams;
    state.counters["ffmpeg_cpu_pct_per_stream"] = 100.0 * peer_cpu / streams;
    state.counters["ratio"] = ours_cpu / peer_cpu;
    fs::remove_all(dir);
  }
}

// The X server this program draws into: with-xvfb.sh starts Xvfb beside it, a child of the same shell.
pid_t XServerPid() {
  const pid_t parent = getppid();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos || text.find("(Xvfb)") == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    fields >> state >> ppid;
    if (ppid == parent) return pid_t(std::stol(name));
  }
  return 0;
}

bool HaveProgram(const char* name) {
  return std::system(("command -v " + std::string(name) + " >/dev/null 2>&1").c_str()) == 0;
}

enum class Viewer { kOurs, kGStreamer, kMpv, kFfplay };
const char* ViewerName(Viewer v) {
  switch (v) {
    case Viewer::kOurs: return "tovexplay";
    case Viewer::kGStreamer: return "gst-launch-1.0";
    case Viewer::kMpv: return "mpv";
    default: return "ffplay";
  }
}

// Viewing: one 1920x1080 30 pictures/s camera (H.264 or JPEG) shown in a 1280x720 window under Xvfb by
// one player at a time; CPU of the player's process plus the X server's over a steady window (the X
// server does the peers' and our final copies). tovexplay opens at the stream's size and is resized to
// 1280x720 with xdotool; the peers scale to 1280x720 themselves. Sound off everywhere.
void BM_ViewCpu(benchmark::State& state) {
  const bool jpeg = state.range(0) == 1;
  const Viewer viewer = Viewer(state.range(1));
  if (std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("no DISPLAY: run under scripts/with-xvfb.sh");
    return;
  }
  if (viewer != Viewer::kOurs && !HaveProgram(ViewerName(viewer))) {
    state.SkipWithError((std::string(ViewerName(viewer)) + " is not installed (scripts/deps.sh)").c_str());
    return;
  }
  const pid_t xserver = XServerPid();
  if (xserver == 0) {
    state.SkipWithError("the Xvfb of with-xvfb.sh not found");
    return;
  }
  Folder folder;
  setenv("ALSA_CONFIG_PATH", TOVEX_ALSA_NULL_CONF, 0);
  std::string error;
  auto camsim = CamsimProcess::Start({"--video", jpeg ? "jpeg" : "h264", "--size", "1920x1080", "--fps", "30",
                                      "--kbps", "4096", "--no-frame-log"},
                                     &error, 30000);
  if (!camsim) {
    state.SkipWithError(error.c_str());
    return;
  }
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(camsim->camera(0).rtsp) + "/camera-media/profile1";
  std::vector<std::string> args;
  switch (viewer) {
    case Viewer::kOurs:
      args = {ProgramBeside("../bin/tovexplay"), "127.0.0.1:" + std::to_string(camsim->camera(0).address),
              "--http-port", std::to_string(camsim->camera(0).http), "--mute", "--output-dir", folder.path};
      break;
    case Viewer::kGStreamer:
      args = {"gst-launch-1.0", "-q", "rtspsrc", "location=" + url, "protocols=tcp", "latency=0", "!", "application/x-rtp,media=video", "!", "decodebin",
              "!", "videoconvert", "!", "videoscale", "!", "video/x-raw,width=1280,height=720", "!", "ximagesink"};
      break;
    case Viewer::kMpv:
      args = {"mpv", "--no-config", "--really-quiet", "--no-audio", "--profile=low-latency", "--vo=x11",
              "--rtsp-transport=tcp", "--geometry=1280x720", "--autofit=1280x720", url};
      break;
    case Viewer::kFfplay:
      args = {"ffplay", "-loglevel", "error", "-an", "-rtsp_transport", "tcp", "-x", "1280", "-y", "720", url};
      break;
  }
  const int window_s = Quick() ? 5 : 15;
  for (auto _ : state) {
    Child player(args, folder.path, false);
    if (!player.started() || !player.WaitForPid(5)) {
      state.SkipWithError("the player does not start");
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(5));  // connected, window open and fitted
    if (viewer == Viewer::kOurs) {
      // Its window is titled "tovexplay - <camera> - …" (the window sets no _NET_WM_PID).
      const std::string resize = "timeout 10 xdotool search --onlyvisible --name '^tovexplay - ' windowsize %@ 1280 720"
                                 " >/dev/null 2>&1";
      if (std::system(resize.c_str()) != 0) {
        state.SkipWithError("xdotool could not resize the window");
        return;
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    const double t0 = NowS(), cpu0 = CpuSeconds(player.pid()), x0 = CpuSeconds(xserver),
                 sw0 = ContextSwitches(player.pid());
    std::this_thread::sleep_for(std::chrono::seconds(window_s));
    const double wall = NowS() - t0;
    const double cpu = (CpuSeconds(player.pid()) - cpu0) / wall, x = (CpuSeconds(xserver) - x0) / wall;
    const double sw = (ContextSwitches(player.pid()) - sw0) / wall;
    player.Signal(SIGINT);
    player.Wait(5);
    if (cpu <= 0) {
      state.SkipWithError("the player used no CPU: it did not play");
      return;
    }
    state.SetIterationTime(wall);
    state.counters["cpu_s_per_min"] = 60.0 * (cpu + x);
    state.counters["player_cpu_s_per_min"] = 60.0 * cpu;
    state.counters["x_server_cpu_s_per_min"] = 60.0 * x;
    state.counters["player_wakeups_per_s"] = sw;
  }
  state.SetLabel(std::string(ViewerName(viewer)) + (jpeg ? " JPEG" : " H.264"));
}

// The biggest mapped window on the root (no window manager under Xvfb: the players' windows are
// the root's children), or 0.
Window BiggestWindow(Display* d, int* width, int* height) {
  Window root = DefaultRootWindow(d), parent = 0, *children = nullptr, best = 0;
  unsigned n = 0;
  long best_area = 0;
  if (!XQueryTree(d, root, &root, &parent, &children, &n)) return 0;
  for (unsigned i = 0; i < n; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
    if (long(a.width) * a.height > best_area) {
      best_area = long(a.width) * a.height;
      best = children[i];
      *width = a.width;
      *height = a.height;
    }
  }
  if (children) XFree(children);
  return best;
}

// Reads the frame index that camsim burns into its picture (seven-segment digits on a black plate at
// the top left; tools/camsim/picture.cpp draws them) back from the window, for a picture of
// picture_w x picture_h shown scaled to the window. -1 when no digit is readable.
class BurnedInCounter {
 public:
  BurnedInCounter(Display* d, Window w, int window_w, int window_h, int picture_w, int picture_h)
      : display_(d), window_(w), sx_(double(window_w) / picture_w), sy_(double(window_h) / picture_h) {
    digit_h_ = std::max(16, picture_h / 8);
    pitch_ = digit_h_ / 2 + digit_h_ / 6;
    grab_w_ = std::min(window_w, int((kMaxDigits * pitch_ + digit_h_ / 4) * sx_) + 1);
    grab_h_ = std::min(window_h, int((digit_h_ + digit_h_ / 4) * sy_) + 1);
  }
  int64_t Read() {
    XImage* image = XGetImage(display_, window_, 0, 0, unsigned(grab_w_), unsigned(grab_h_), AllPlanes, ZPixmap);
    if (!image) return -1;
    static constexpr uint8_t kSegments[10] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F};
    const int t = std::max(2, digit_h_ / 8), w = digit_h_ / 2, half = digit_h_ / 2;
    int64_t value = -1;
    for (int i = 0; i < kMaxDigits; ++i) {
      const int x = digit_h_ / 8 + i * pitch_, y = digit_h_ / 8;
      const int centres[7][2] = {{x + w / 2, y + t / 2},           {x + w - t / 2, y + half / 2},
                                 {x + w - t / 2, y + half + half / 2}, {x + w / 2, y + digit_h_ - t / 2},
                                 {x + t / 2, y + half + half / 2},   {x + t / 2, y + half / 2},
                                 {x + w / 2, y + half}};
      uint8_t lit = 0;
      for (int s = 0; s < 7; ++s) {
        const int px = int(centres[s][0] * sx_), py = int(centres[s][1] * sy_);
        if (px >= grab_w_ || py >= grab_h_) continue;
        const unsigned long pixel = XGetPixel(image, px, py);
        const int luma = int(((pixel >> 16) & 0xFF) + ((pixel >> 8) & 0xFF) + (pixel & 0xFF)) / 3;
        if (luma > 128) lit |= uint8_t(1u << s);
      }
      if (lit == 0) break;
      const uint8_t* digit = std::find(kSegments, kSegments + 10, lit);
      if (digit == kSegments + 10) {
        value = -1;  // a picture caught mid-change or blurred: not read
        break;
      }
      value = (value < 0 ? 0 : value * 10) + (digit - kSegments);
    }
    XDestroyImage(image);
    return value;
  }

 private:
  static constexpr int kMaxDigits = 7;
  Display* display_;
  Window window_;
  double sx_, sy_;
  int digit_h_ = 0, pitch_ = 0, grab_w_ = 0, grab_h_ = 0;
};

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

// Live latency, camera capture → pixels in the window: camsim logs each picture's capture time
// (CLOCK_MONOTONIC, the clock of this process too) and burns its index into the picture; this
// process reads the window back from the X server (XGetImage of the digit plate, every 2 ms) and notes
// when each index first shows. 1280x720 30 pictures/s H.264, each player at its lowest-latency
// setting: tovexplay (live latency mode 1, its default), GStreamer `rtspsrc latency=0 ! decodebin !
// videoconvert ! ximagesink sync=false` (the video track only), mpv `--profile=low-latency --vo=x11 --untimed`, ffplay
// `-fflags nobuffer -flags low_delay -framedrop`.
void BM_LiveLatency(benchmark::State& state) {
  const Viewer viewer = Viewer(state.range(0));
  if (std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("no DISPLAY: run under scripts/with-xvfb.sh");
    return;
  }
  if (viewer != Viewer::kOurs && !HaveProgram(ViewerName(viewer))) {
    state.SkipWithError((std::string(ViewerName(viewer)) + " is not installed (scripts/deps.sh)").c_str());
    return;
  }
  Folder folder;
  setenv("ALSA_CONFIG_PATH", TOVEX_ALSA_NULL_CONF, 0);
  std::string error;
  constexpr int kW = 1280, kH = 720;
  auto camsim =
      CamsimProcess::Start({"--video", "h264", "--size", "1280x720", "--fps", "30", "--kbps", "2048"}, &error, 30000);
  if (!camsim) {
    state.SkipWithError(error.c_str());
    return;
  }
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(camsim->camera(0).rtsp) + "/camera-media/profile1";
  std::vector<std::string> args;
  switch (viewer) {
    case Viewer::kOurs:
      args = {ProgramBeside("../bin/tovexplay"), "127.0.0.1:" + std::to_string(camsim->camera(0).address),
              "--http-port", std::to_string(camsim->camera(0).http), "--mute", "--output-dir", folder.path};
      break;
    case Viewer::kGStreamer:
      args = {"gst-launch-1.0", "-q", "rtspsrc", "location=" + url, "protocols=tcp", "latency=0", "!", "application/x-rtp,media=video", "!", "decodebin",
              "!", "videoconvert", "!", "ximagesink", "sync=false"};
      break;
    case Viewer::kMpv:
      args = {"mpv", "--no-config", "--really-quiet", "--no-audio", "--profile=low-latency", "--untimed", "--vo=x11",
              "--rtsp-transport=tcp", "--geometry=1280x720", url};
      break;
    case Viewer::kFfplay:
      args = {"ffplay", "-loglevel", "error", "-an", "-rtsp_transport", "tcp", "-fflags", "nobuffer", "-flags",
              "low_delay", "-framedrop", "-x", "1280", "-y", "720", url};
      break;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    state.SkipWithError("cannot open the display");
    return;
  }
  const double window_s = Quick() ? 4 : 10;
  for (auto _ : state) {
    Child player(args, folder.path, false);
    if (!player.started() || !player.WaitForPid(5)) {
      state.SkipWithError("the player does not start");
      break;
    }
    std::this_thread::sleep_for(std::chrono::seconds(5));
    int ww = 0, wh = 0;
    const Window w = BiggestWindow(d, &ww, &wh);
    if (!w) {
      state.SkipWithError("the player shows no window");
      break;
    }
    BurnedInCounter counter(d, w, ww, wh, kW, kH);
    std::map<int64_t, int64_t> first_seen_us;
    const double end = NowS() + window_s;
    int64_t last = -1;
    int unread = 0, reads = 0;
    while (NowS() < end) {
      const int64_t index = counter.Read();
      const int64_t now_us = int64_t(NowS() * 1e6);
      ++reads;
      if (index < 0) ++unread;
      if (index >= 0 && index != last && !first_seen_us.count(index)) first_seen_us[index] = now_us;
      if (index >= 0) last = index;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    player.Signal(SIGINT);
    player.Wait(5);
    std::map<int64_t, int64_t> capture_us;
    for (const Json& e : camsim->ReadLog())
      if (e.value("ev", "") == "frame_sent" && e.value("stream", "") == "video")
        capture_us[e.value("index", int64_t(-1))] = e.value("capture_us", int64_t(0));
    std::vector<double> latency;
    for (const auto& [index, seen] : first_seen_us) {
      auto c = capture_us.find(index);
      if (c != capture_us.end() && c->second > 0 && seen > c->second) latency.push_back(double(seen - c->second) / 1000.0);
    }
    if (latency.size() < 10) {
      state.SkipWithError("too few pictures read back from the window");
      break;
    }
    state.SetIterationTime(window_s);
    state.counters["p50_ms"] = Percentile(latency, 0.50);
    state.counters["p95_ms"] = Percentile(latency, 0.95);
    state.counters["pictures_seen"] = double(latency.size());
    state.counters["unreadable_share"] = double(unread) / std::max(1, reads);
  }
  XCloseDisplay(d);
  state.SetLabel(ViewerName(viewer));
}

double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_FirstPicture(benchmark::State& state) {
  if (std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("no DISPLAY: run under scripts/with-xvfb.sh");
    return;
  }
  const int repeat = Quick() ? 2 : 5;
  Folder folder;
  auto camsim = StartCamsim(1, state, false);
  if (!camsim) return;
  for (auto _ : state) {
    Child driver({ProgramBeside("tovex-live-driver"), "first-picture", "--ports", WritePorts(*camsim, folder.path),
                  "--repeat", std::to_string(repeat)},
                 folder.path, true);
    const Json done = Json::parse(driver.ReadLine(30.0 * repeat), nullptr, false);
    driver.Wait();
    if (done.is_discarded() || !done.contains("runs")) {
      state.SkipWithError("the driver gave no result");
      return;
    }
    std::vector<double> shown, drawn, connected;
    for (const Json& r : done["runs"]) {
      shown.push_back(r.value("shown_ms", -1.0));
      drawn.push_back(r.value("first_draw_ms", -1.0));
      connected.push_back(r.value("connected_ms", -1.0));
    }
    std::vector<double> peer;
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(camsim->camera(0).rtsp) + "/camera-media/profile1";
    for (int r = 0; r < repeat; ++r) {
      const double t0 = NowS();
      Child ffmpeg({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-rtsp_transport", "tcp", "-i", url,
                    "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "yuv420p", "pipe:1"},
                   folder.path, true);
      pollfd p{ffmpeg.out_fd(), POLLIN, 0};
      const bool got = ffmpeg.out_fd() >= 0 && poll(&p, 1, 15000) == 1;
      peer.push_back(got ? (NowS() - t0) * 1000.0 : -1.0);
      ffmpeg.Signal(SIGKILL);
      ffmpeg.Wait();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    state.SetIterationTime(Median(shown) / 1000.0);
    state.counters["ours_first_picture_ms"] = Median(shown);
    state.counters["ours_first_draw_ms"] = Median(drawn);
    state.counters["ours_connected_ms"] = Median(connected);
    state.counters["ffmpeg_first_frame_ms"] = Median(peer);
    state.counters["ratio"] = Median(shown) / Median(peer);
    state.counters["runs"] = repeat;
  }
}

// The wall: N cameras of 640x360 at 25 pictures/s (one simulator), all shown at once in 1280x720 of
// screen, first by one tovexplay wall of N tiles, then by N GStreamer viewers each scaling to a
// tile's size; CPU of the players plus the X server over the same steady window, in the same run.
// Both decode the main stream (the wall with --profile 1: the peers have no second stream to take).
void BM_WallCpu(benchmark::State& state) {
  const int n = int(state.range(0));
  if (std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("no DISPLAY: run under scripts/with-xvfb.sh");
    return;
  }
  if (!HaveProgram("gst-launch-1.0")) {
    state.SkipWithError("gst-launch-1.0 is not installed (scripts/deps.sh)");
    return;
  }
  const pid_t xserver = XServerPid();
  if (xserver == 0) {
    state.SkipWithError("the Xvfb of with-xvfb.sh not found");
    return;
  }
  Folder folder;
  setenv("ALSA_CONFIG_PATH", TOVEX_ALSA_NULL_CONF, 0);
  std::string error;
  auto camsim = CamsimProcess::Start({"--cameras", std::to_string(n), "--size", "640x360", "--fps", "25", "--kbps",
                                      "1024", "--audio", "none", "--no-frame-log"},
                                     &error, 30000);
  if (!camsim) {
    state.SkipWithError(error.c_str());
    return;
  }
  const int columns = n <= 4 ? 2 : 4, rows = (n + columns - 1) / columns;
  const int tile_w = 1280 / columns, tile_h = 720 / rows;
  const int window_s = Quick() ? 5 : 15;
  // CPU (player processes + X server) and wake-ups per second of the players over the window.
  auto measure = [&](std::vector<std::unique_ptr<Child>>& players, double* cpu, double* x, double* wakeups) {
    auto sum = [&](double (*f)(pid_t)) {
      double total = 0;
      for (auto& p : players) total += f(p->pid());
      return total;
    };
    std::this_thread::sleep_for(std::chrono::seconds(5));  // connected and showing
    const double t0 = NowS(), cpu0 = sum(CpuSeconds), x0 = CpuSeconds(xserver), sw0 = sum(ContextSwitches);
    std::this_thread::sleep_for(std::chrono::seconds(window_s));
    const double wall = NowS() - t0;
    *cpu = (sum(CpuSeconds) - cpu0) / wall;
    *x = (CpuSeconds(xserver) - x0) / wall;
    *wakeups = (sum(ContextSwitches) - sw0) / wall;
    for (auto& p : players) p->Signal(SIGINT);
    for (auto& p : players) p->Wait(10);
  };
  for (auto _ : state) {
    std::vector<std::unique_ptr<Child>> ours;
    std::vector<std::string> args = {ProgramBeside("../bin/tovexplay")};
    for (int i = 0; i < n; ++i)
      args.push_back("127.0.0.1:" + std::to_string(camsim->camera(i).address) + "/" +
                     std::to_string(camsim->camera(i).http));
    args.insert(args.end(), {"--profile", "1", "--mute", "--size", "1280x720", "--output-dir", folder.path});
    ours.push_back(std::make_unique<Child>(args, folder.path, false));
    if (!ours[0]->started() || !ours[0]->WaitForPid(5)) {
      state.SkipWithError("tovexplay does not start");
      return;
    }
    double our_cpu = 0, our_x = 0, our_sw = 0;
    measure(ours, &our_cpu, &our_x, &our_sw);
    std::vector<std::unique_ptr<Child>> peers;
    for (int i = 0; i < n; ++i) {
      const std::string url =
          "rtsp://127.0.0.1:" + std::to_string(camsim->camera(i).rtsp) + "/camera-media/profile1";
      peers.push_back(std::make_unique<Child>(
          std::vector<std::string>{"gst-launch-1.0", "-q", "rtspsrc", "location=" + url, "protocols=tcp", "latency=0",
                                   "!", "application/x-rtp,media=video", "!", "decodebin", "!", "videoconvert", "!",
                                   "videoscale", "!",
                                   "video/x-raw,width=" + std::to_string(tile_w) + ",height=" + std::to_string(tile_h),
                                   "!", "ximagesink"},
          folder.path, false));
      if (!peers.back()->started() || !peers.back()->WaitForPid(5)) {
        state.SkipWithError("gst-launch-1.0 does not start");
        return;
      }
    }
    double peer_cpu = 0, peer_x = 0, peer_sw = 0;
    measure(peers, &peer_cpu, &peer_x, &peer_sw);
    if (our_cpu <= 0 || peer_cpu <= 0) {
      state.SkipWithError("a side used no CPU: it did not play");
      return;
    }
    state.SetIterationTime(double(window_s));
    state.counters["tiles"] = n;
    state.counters["ours_cpu_s_per_min"] = 60.0 * (our_cpu + our_x);
    state.counters["ours_x_server_cpu_s_per_min"] = 60.0 * our_x;
    state.counters["gst_cpu_s_per_min"] = 60.0 * (peer_cpu + peer_x);
    state.counters["gst_x_server_cpu_s_per_min"] = 60.0 * peer_x;
    state.counters["ratio"] = (our_cpu + our_x) / (peer_cpu + peer_x);
    state.counters["ours_wakeups_per_s"] = our_sw;
    state.counters["gst_wakeups_per_s"] = peer_sw;
  }
}

BENCHMARK(BM_ReceiveRecordCpu)->Arg(16)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_TovexplayHeadlessRecord)->Arg(16)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_SegmentedMp4Cpu)->Arg(16)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_LiveScale)->Arg(256)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
// Args: codec (0 H.264, 1 JPEG), viewer (0 ours, 1 GStreamer, 2 mpv, 3 ffplay).
BENCHMARK(BM_ViewCpu)
    ->ArgsProduct({{0, 1}, {0, 1, 2, 3}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
// Arg: viewer (0 ours, 1 GStreamer, 2 mpv, 3 ffplay).
BENCHMARK(BM_LiveLatency)->DenseRange(0, 3)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_FirstPicture)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
// Arg: tiles.
BENCHMARK(BM_WallCpu)->Arg(4)->Arg(16)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
