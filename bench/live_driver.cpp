// The SDK side of the live load runs: one process, many live clients, through the public API only.
// bench_live starts it beside a tovex-camsim process and reads the JSON lines it prints.
//
//   tovex-live-driver record --ports FILE --clients N --seconds S --dir DIR --control PORT
//     N clients (view disabled) each record its own camera to DIR/clientNNN.avi. Once every
//     recording has begun it prints {"phase":"steady"}, waits S seconds, prints
//     {"phase":"window_end",...}, stops the simulator's sending to its cameras (fault camera=I
//     stall-after=0 on the control port), lets the last frames arrive, stops the recordings and the clients, counts the video
//     chunks of every file and prints {"phase":"done",...}.
//   tovex-live-driver first-picture --ports FILE --repeat R
//     R times: a client with view enabled into a 640x480 X11 window (DISPLAY); the time from
//     KVNET_ClientStart to the link event (1, 0), to the first draw callback and to the first
//     picture seen in the window (read back from the X server). Prints {"phase":"done",...}.
//
// FILE has one line per camera: "HTTP_PORT ADDRESS_PORT". Times are CLOCK_MONOTONIC microseconds,
// the clock of the simulator's log.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sdk/exports.h"

namespace {

int64_t NowUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

struct Options {
  std::string mode, ports, dir;
  int clients = 1, seconds = 10, control = 0, repeat = 3;
};

struct ClientState {
  int64_t connected_us = 0, begun_us = 0, first_draw_us = 0;
  int lost = 0, retries = 0;
};

std::mutex g_mutex;
std::condition_variable g_cv;
std::vector<ClientState> g_clients;

void OnEvent(KVNET_HANDLE, int32_t event, int32_t detail, uint32_t index) {
  const int64_t now = NowUs();
  std::lock_guard<std::mutex> g(g_mutex);
  if (index >= g_clients.size()) return;
  ClientState& c = g_clients[index];
  if (event == KVNET_EVENT_LINK && detail == KVNET_LINK_CONNECTED && c.connected_us == 0) c.connected_us = now;
  if (event == KVNET_EVENT_LINK && detail == KVNET_LINK_LOST) ++c.lost;
  if (event == KVNET_EVENT_LINK && detail == KVNET_LINK_RETRYING) ++c.retries;
  if (event == KVNET_EVENT_RECORD && detail == KVNET_RECORD_BEGUN && c.begun_us == 0) c.begun_us = now;
  g_cv.notify_all();
}

// Draw callbacks carry the client handle; the first-picture run has one client at a time.
std::atomic<int64_t> g_first_draw_us{0};
int32_t OnDraw(KVNET_HANDLE, void*, void*) {
  int64_t expected = 0;
  g_first_draw_us.compare_exchange_strong(expected, NowUs());
  return 0;
}

bool WaitAll(int64_t ClientState::*field, size_t count, int timeout_s) {
  std::unique_lock<std::mutex> lk(g_mutex);
  return g_cv.wait_for(lk, std::chrono::seconds(timeout_s), [&] {
    for (size_t i = 0; i < count; ++i)
      if (g_clients[i].*field == 0) return false;
    return true;
  });
}

std::vector<std::pair<int, int>> ReadPorts(const std::string& path) {
  std::vector<std::pair<int, int>> ports;
  std::ifstream in(path);
  int http = 0, address = 0;
  while (in >> http >> address) ports.emplace_back(http, address);
  return ports;
}

KVNET_HOST_PARAM Params(const std::pair<int, int>& ports, uint32_t index, bool view, KVNET_HWND window) {
  KVNET_HOST_PARAM p;
  memset(&p, 0, sizeof p);
  p.source_kind = 1;
  p.view_enabled = view ? 1 : 0;
  p.profile_number = 1;
  p.video_window = window;
  p.callback_user_data = index;
  snprintf(p.server_address, sizeof p.server_address, "127.0.0.1:%d", ports.second);
  p.http_port_param = ports.first;
  return p;
}

long StatusKib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0) return std::strtol(line.c_str() + n + 1, nullptr, 10);
  return -1;
}

// One control command to the simulator; true when it answers "ok".
bool CamsimControl(int port, const std::string& command) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    const std::string line = command + "\n";
    char reply[64] = {};
    ok = send(fd, line.data(), line.size(), MSG_NOSIGNAL) == ssize_t(line.size()) &&
         recv(fd, reply, sizeof reply - 1, 0) >= 2 && strncmp(reply, "ok", 2) == 0;
  }
  close(fd);
  return ok;
}

uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// Video chunks ("00dc") in the movi list of an AVI file, walked chunk by chunk; -1 when the file
// cannot be read as RIFF AVI.
long CountAviVideoChunks(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (f.size() < 12 || memcmp(f.data(), "RIFF", 4) != 0 || memcmp(f.data() + 8, "AVI ", 4) != 0) return -1;
  size_t pos = 12;
  while (pos + 12 <= f.size()) {
    const uint32_t size = Le32(&f[pos + 4]);
    if (memcmp(&f[pos], "LIST", 4) == 0 && memcmp(&f[pos + 8], "movi", 4) == 0) {
      const size_t end = std::min(f.size(), pos + 8 + size_t(size));
      long count = 0;
      for (size_t p = pos + 12; p + 8 <= end;) {
        if (memcmp(&f[p], "00dc", 4) == 0) ++count;
        p += 8 + ((size_t(Le32(&f[p + 4])) + 1) & ~size_t(1));
      }
      return count;
    }
    pos += 8 + ((size_t(size) + 1) & ~size_t(1));
  }
  return -1;
}

void Print(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

int RunRecord(const Options& o) {
  const auto ports = ReadPorts(o.ports);
  if (int(ports.size()) < o.clients) {
    std::fprintf(stderr, "live-driver: %zu cameras for %d clients\n", ports.size(), o.clients);
    return 2;
  }
  g_clients.assign(size_t(o.clients), {});
  KVNET_Startup(0, 0, OnEvent, 0);
  const long rss_before = StatusKib("VmRSS:");
  std::vector<KVNET_HANDLE> handles;
  for (int i = 0; i < o.clients; ++i) {
    const KVNET_HOST_PARAM p = Params(ports[size_t(i)], uint32_t(i), false, 0);
    handles.push_back(KVNET_ClientStart(&p));
  }
  const bool connected = WaitAll(&ClientState::connected_us, handles.size(), 60);
  // The simulator begins an IDR picture for every client that joins; past that burst the recordings
  // begin at the stream's own key frames, a second apart, so that each one's first frame is plain to
  // see in the simulator's log.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  for (int i = 0; i < o.clients; ++i) {
    char path[512];
    snprintf(path, sizeof path, "%s/client%03d.avi", o.dir.c_str(), i);
    KVNET_ClientStartRecord(handles[size_t(i)], path, 0);
  }
  const bool begun = WaitAll(&ClientState::begun_us, handles.size(), 20);
  Print(std::string("{\"phase\":\"steady\",\"connected\":") + (connected ? "true" : "false") +
        ",\"begun\":" + (begun ? "true" : "false") + "}");
  std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
  const long rss_steady = StatusKib("VmRSS:");
  Print("{\"phase\":\"window_end\",\"rss_kib\":" + std::to_string(rss_steady) + "}");

  // Everything the simulator has handed to the kernel reaches the clients; nothing more is sent.
  // Only this driver's cameras: other programs may be playing the simulator's other cameras.
  bool stalled = true;
  for (int i = 0; i < o.clients; ++i)
    stalled = CamsimControl(o.control, "fault camera=" + std::to_string(i) + " stall-after=0") && stalled;
  const int64_t stall_us = NowUs();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  for (KVNET_HANDLE h : handles) KVNET_ClientStopRecord(h);
  std::vector<int> lost_while_recording;
  {
    std::lock_guard<std::mutex> g(g_mutex);
    for (const ClientState& c : g_clients) lost_while_recording.push_back(c.lost);
  }
  const long hwm = StatusKib("VmHWM:");

  std::ostringstream out;
  out << "{\"phase\":\"done\",\"stalled\":" << (stalled ? "true" : "false") << ",\"rss_before_kib\":" << rss_before
      << ",\"rss_steady_kib\":" << rss_steady << ",\"hwm_kib\":" << hwm << ",\"stall_us\":" << stall_us
      << ",\"clients\":[";
  for (int i = 0; i < o.clients; ++i) {
    char path[512];
    snprintf(path, sizeof path, "%s/client%03d.avi", o.dir.c_str(), i);
    const ClientState& c = g_clients[size_t(i)];
    out << (i ? "," : "") << "{\"cam\":" << i << ",\"connected_us\":" << c.connected_us << ",\"begun_us\":" << c.begun_us
        << ",\"lost\":" << lost_while_recording[size_t(i)] << ",\"frames\":" << CountAviVideoChunks(path) << "}";
  }
  out << "]}";
  Print(out.str());
  // The clients are left to the end of the process: five seconds after the stall each link counts as
  // lost and reconnects, and KVNET_ClientStop of a client in the middle of a handshake waits for the
  // handshake's step to end (up to its 5 s socket time-out), which for hundreds of clients stopped one
  // after the other would take minutes.
  std::_Exit(0);
}

// True once any pixel of the window's middle row is not black.
bool WindowShowsPicture(Display* d, Window w, int width, int height) {
  XImage* image = XGetImage(d, w, 0, height / 2, unsigned(width), 1, AllPlanes, ZPixmap);
  if (!image) return false;
  bool lit = false;
  for (int x = 0; x < width && !lit; ++x) lit = (XGetPixel(image, x, 0) & 0xFFFFFF) != 0;
  XDestroyImage(image);
  return lit;
}

int RunFirstPicture(const Options& o) {
  const auto ports = ReadPorts(o.ports);
  Display* d = XOpenDisplay(nullptr);
  if (ports.empty() || !d) {
    std::fprintf(stderr, "live-driver: no camera or no X display\n");
    return 2;
  }
  constexpr int kWidth = 640, kHeight = 480;
  g_clients.assign(1, {});
  KVNET_Startup(0, 0, OnEvent, 0);
  KVNET_SetDrawCallback(OnDraw);
  std::ostringstream out;
  out << "{\"phase\":\"done\",\"runs\":[";
  for (int r = 0; r < o.repeat; ++r) {
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, kWidth, kHeight, 0, 0, BlackPixel(d, 0));
    XMapWindow(d, w);
    XSync(d, False);
    {
      std::lock_guard<std::mutex> g(g_mutex);
      g_clients[0] = {};
    }
    g_first_draw_us = 0;
    const KVNET_HOST_PARAM p = Params(ports[0], 0, true, KVNET_HWND(w));
    const int64_t t0 = NowUs();
    KVNET_HANDLE h = KVNET_ClientStart(&p);
    int64_t shown = 0;
    while (h && NowUs() - t0 < 15000000) {
      if (WindowShowsPicture(d, w, kWidth, kHeight)) {
        shown = NowUs();
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    KVNET_ClientStop(h);
    int64_t connected;
    {
      std::lock_guard<std::mutex> g(g_mutex);
      connected = g_clients[0].connected_us;
    }
    auto ms = [&](int64_t t) { return t ? double(t - t0) / 1000.0 : -1.0; };
    out << (r ? "," : "") << "{\"connected_ms\":" << ms(connected) << ",\"first_draw_ms\":" << ms(g_first_draw_us)
        << ",\"shown_ms\":" << ms(shown) << "}";
    XDestroyWindow(d, w);
    XSync(d, False);
    // The simulator stops a stream nobody plays, so that the next client meets a fresh stream.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  out << "]}";
  KVNET_SetDrawCallback(nullptr);
  KVNET_Cleanup();
  XCloseDisplay(d);
  Print(out.str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (argc > 1) o.mode = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--ports") o.ports = v;
    else if (k == "--dir") o.dir = v;
    else if (k == "--clients") o.clients = std::atoi(v.c_str());
    else if (k == "--seconds") o.seconds = std::atoi(v.c_str());
    else if (k == "--control") o.control = std::atoi(v.c_str());
    else if (k == "--repeat") o.repeat = std::atoi(v.c_str());
  }
  if (o.mode == "record" && !o.dir.empty()) return RunRecord(o);
  if (o.mode == "first-picture") return RunFirstPicture(o);
  std::fprintf(stderr, "usage: tovex-live-driver record|first-picture --ports FILE [--clients N --seconds S "
                       "--dir DIR --control PORT | --repeat R]\n");
  return 2;
}
