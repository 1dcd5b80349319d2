// Showing live H.264: a 1080p25 stream (the camera simulator's own picture and encoder settings, 4 Mbit/s,
// an IDR picture every 25) shown in a 1280 x 720 X11 window, against libavcodec decoding the same access
// units with the same settings (one thread, one access unit in, its picture out). Needs DISPLAY (run
// under scripts/with-xvfb.sh).
//
//   BM_BareDecode            libavcodec alone: CPU time of the decoding thread per picture
//   BM_DecodeDrawPresent     the SDK's decoder and renderer (H264Decoder + CRenderer::Draw: video
//                            surface, stretch to the back buffer, overlay, present with XShm) per picture
//   BM_DecodePresentVsBare   both, one pass of the stream each in turn; ratio = our CPU over the bare
//                            decode's (the X server's own work is not counted on either side)
//   BM_PresentLatency        the display thread (CAVDisplay) fed through its conduit at 25 pictures per
//                            second: from each picture's Write to the end of its Present (the XSync after
//                            the XShmPutImage), against the bare decode time of the same picture
//
// TOVEX_BENCH_QUICK=1 uses a shorter stream.
#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "platform/window/window.h"
#include "sdk/core/client_record.h"
#include "sdk/exports.h"
#include "sdk/core/conduit.h"
#include "sdk/video/display.h"
#include "sdk/video/h264_decoder_lib.h"
#include "sdk/video/renderer.h"
#include "tools/camsim/h264_encoder.h"
#include "tools/camsim/picture.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080, kWindowWidth = 1280, kWindowHeight = 720;

bool Quick() {
  const char* q = std::getenv("TOVEX_BENCH_QUICK");
  return q != nullptr && *q != '\0' && *q != '0';
}

double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

int64_t NowUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// The access units, made once: what tovex-camsim --size 1920x1080 --kbps 4096 sends.
const std::vector<std::string>& Stream() {
  static const std::vector<std::string> units = [] {
    std::vector<std::string> out;
    camsim::H264Settings settings;
    settings.width = kWidth;
    settings.height = kHeight;
    settings.kbps = 4096;
    camsim::H264Encoder encoder;
    std::string error;
    if (!encoder.Open(settings, &error)) return out;
    camsim::Picture picture;
    picture.Allocate(kWidth, kHeight, false);
    const int count = Quick() ? 75 : 250;
    for (int i = 0; i < count; ++i) {
      camsim::DrawTestPicture(picture, uint64_t(i), 10);
      std::string unit;
      bool key = false;
      if (encoder.Encode(picture, i, false, &unit, &key)) out.push_back(std::move(unit));
    }
    return out;
  }();
  return units;
}

// libavcodec as a program would use it for live pictures: one thread, no reordering delay.
class BareDecoder {
 public:
  BareDecoder() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    context_ = avcodec_alloc_context3(codec);
    context_->thread_count = 1;
    if (avcodec_open2(context_, codec, nullptr) < 0) avcodec_free_context(&context_);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
  }
  ~BareDecoder() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&context_);
  }
  bool ok() const { return context_ != nullptr; }
  bool Decode(const std::string& unit) {
    packet_->data = reinterpret_cast<uint8_t*>(const_cast<char*>(unit.data()));
    packet_->size = int(unit.size());
    if (avcodec_send_packet(context_, packet_) < 0) return false;
    return avcodec_receive_frame(context_, frame_) == 0;
  }

 private:
  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
};

// One pass of the stream through a fresh bare decoder: its thread's CPU time (ms) and pictures.
double BareDecodePass(int* pictures, std::vector<double>* per_picture_ms = nullptr) {
  BareDecoder d;
  const double t0 = ThreadCpuMs();
  for (const std::string& unit : Stream()) {
    const auto start = std::chrono::steady_clock::now();
    *pictures += d.Decode(unit);
    if (per_picture_ms)
      per_picture_ms->push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  return ThreadCpuMs() - t0;
}

// A mapped X11 window on the SDK's own display connection.
class Window1280x720 {
 public:
  Window1280x720() {
    display_ = reinterpret_cast<Display*>(SharedXDisplay());
    if (!display_) return;
    XLockDisplay(display_);
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, kWindowWidth, kWindowHeight, 0, 0,
                                  BlackPixel(display_, DefaultScreen(display_)));
    XMapWindow(display_, window_);
    XSync(display_, False);
    XUnlockDisplay(display_);
  }
  ~Window1280x720() {
    if (!window_) return;
    XLockDisplay(display_);
    XDestroyWindow(display_, window_);
    XSync(display_, False);
    XUnlockDisplay(display_);
  }
  HWND id() const { return HWND(window_); }

 private:
  Display* display_ = nullptr;
  ::Window window_ = 0;
};

// One pass through the SDK's decoder and a renderer into the window: CPU ms of this thread, pictures;
// with draw_ms, the part of it spent in the renderer.
double SdkPass(HWND window, int* pictures, double* draw_ms = nullptr) {
  ClientRecord client;
  client.host.view_enabled = 1;
  client.host.video_window = window;
  CRenderer renderer;
  renderer.Bind(&client, nullptr);  // the SDK's own overlay
  H264Decoder decoder;
  if (!decoder.Open()) return 0;
  const double t0 = ThreadCpuMs();
  for (const std::string& unit : Stream()) {
    H264Picture pic;
    if (!decoder.Decode(reinterpret_cast<const uint8_t*>(unit.data()), int32_t(unit.size()), &pic)) continue;
    const double before_draw = draw_ms ? ThreadCpuMs() : 0;
    renderer.Draw(window, pic.y, pic.u, pic.v, pic.luma_stride, pic.chroma_stride, pic.width, pic.height);
    if (draw_ms) *draw_ms += ThreadCpuMs() - before_draw;
    ++*pictures;
  }
  return ThreadCpuMs() - t0;
}

bool Ready(benchmark::State& state) {
  if (SharedXDisplay() == nullptr) {
    state.SkipWithError("no X display: run under scripts/with-xvfb.sh");
    return false;
  }
  if (Stream().empty()) {
    state.SkipWithError("libx264 gave no stream");
    return false;
  }
  return true;
}

void BM_BareDecode(benchmark::State& state) {
  if (!Ready(state)) return;
  double cpu = 0;
  int pictures = 0;
  for (auto _ : state) cpu += BareDecodePass(&pictures);
  state.counters["cpu_ms_per_picture"] = cpu / pictures;
}

void BM_DecodeDrawPresent(benchmark::State& state) {
  if (!Ready(state)) return;
  KVNET_Startup(0, 0, nullptr, 0);
  Window1280x720 window;
  double cpu = 0;
  int pictures = 0;
  for (auto _ : state) cpu += SdkPass(window.id(), &pictures);
  state.counters["cpu_ms_per_picture"] = cpu / std::max(pictures, 1);
  KVNET_Cleanup();
}

void BM_DecodePresentVsBare(benchmark::State& state) {
  if (!Ready(state)) return;
  KVNET_Startup(0, 0, nullptr, 0);
  Window1280x720 window;
  double ours = 0, bare = 0, draw = 0;
  int our_pictures = 0, bare_pictures = 0;
  for (auto _ : state) {
    ours += SdkPass(window.id(), &our_pictures, &draw);
    bare += BareDecodePass(&bare_pictures);
  }
  state.counters["ours_cpu_ms_per_picture"] = ours / std::max(our_pictures, 1);
  state.counters["ours_draw_cpu_ms_per_picture"] = draw / std::max(our_pictures, 1);
  state.counters["bare_cpu_ms_per_picture"] = bare / std::max(bare_pictures, 1);
  state.counters["ratio"] = (ours / std::max(our_pictures, 1)) / (bare / std::max(bare_pictures, 1));
  KVNET_Cleanup();
}

// Ends of presents on the display thread: the XSync that follows each XShmPutImage (or XPutImage) of the
// display layer (the link wraps both; see display.cmake).
std::mutex g_present_mutex;
std::vector<int64_t> g_present_us;
thread_local bool t_put_pending = false;

}  // namespace

// Visible, as the linker asks of wrappers whose symbol shared libraries also use.
#define TOVEX_WRAPPER __attribute__((visibility("default")))
extern "C" {
Bool __real_XShmPutImage(Display*, Drawable, GC, XImage*, int, int, int, int, unsigned, unsigned, Bool);
TOVEX_WRAPPER Bool __wrap_XShmPutImage(Display* d, Drawable w, GC gc, XImage* image, int sx, int sy, int dx, int dy, unsigned width,
                         unsigned height, Bool send_event) {
  t_put_pending = true;
  return __real_XShmPutImage(d, w, gc, image, sx, sy, dx, dy, width, height, send_event);
}
int __real_XPutImage(Display*, Drawable, GC, XImage*, int, int, int, int, unsigned, unsigned);
TOVEX_WRAPPER int __wrap_XPutImage(Display* d, Drawable w, GC gc, XImage* image, int sx, int sy, int dx, int dy, unsigned width,
                     unsigned height) {
  t_put_pending = true;
  return __real_XPutImage(d, w, gc, image, sx, sy, dx, dy, width, height);
}
int __real_XSync(Display*, Bool);
TOVEX_WRAPPER int __wrap_XSync(Display* d, Bool discard) {
  const int r = __real_XSync(d, discard);
  if (t_put_pending) {
    t_put_pending = false;
    std::lock_guard<std::mutex> g(g_present_mutex);
    g_present_us.push_back(NowUs());
  }
  return r;
}
}

namespace {

void BM_PresentLatency(benchmark::State& state) {
  if (!Ready(state)) return;
  const std::vector<std::string>& units = Stream();
  KVNET_Startup(0, 0, nullptr, 0);
  Window1280x720 window;
  for (auto _ : state) {
    CBufferConduit video;
    video.Create(0x400000, kNoFlowControl, 8192, kFramedConduit);
    ClientRecord client;
    client.video_conduit_ref = &video;
    client.host.video_window = window.id();
    client.host.view_enabled = 1;
    client.host.profile_number = 1;
    client.video_payload = KVNET_VIDEO_H264;
    client.frame_rate = 25;
    client.video_width = kWidth;
    client.video_height = kHeight;
    CAVDisplay display;
    display.BindClient(&client);
    if (!display.SetupDecoder() || display.Start() != 0) {
      state.SkipWithError("the display thread does not start");
      break;
    }
    {
      std::lock_guard<std::mutex> g(g_present_mutex);
      g_present_us.clear();
    }
    // Pictures come as a camera sends them: one every 40 ms.
    std::vector<int64_t> written;
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < units.size(); ++i) {
      std::this_thread::sleep_until(start + std::chrono::milliseconds(40 * i));
      written.push_back(NowUs());
      video.Write(reinterpret_cast<const uint8_t*>(units[i].data()), int32_t(units[i].size()), kFrameEnds, 0,
                  kFirstStream);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    display.stop = 1;
    display.Wait();
    display.ReleaseDecoder();
    std::vector<int64_t> presented;
    {
      std::lock_guard<std::mutex> g(g_present_mutex);
      presented = g_present_us;
    }
    std::vector<double> decode_ms;
    int pictures = 0;
    BareDecodePass(&pictures, &decode_ms);
    // Every picture is presented once, in order.
    std::vector<double> latency, excess;
    for (size_t i = 0; i < written.size() && i < presented.size(); ++i) {
      latency.push_back(double(presented[i] - written[i]) / 1000.0);
      if (i < decode_ms.size()) excess.push_back(latency.back() - decode_ms[i]);
    }
    state.SetIterationTime(double(units.size()) * 0.04);
    state.counters["pictures_written"] = double(written.size());
    state.counters["pictures_presented"] = double(presented.size());
    state.counters["latency_p50_ms"] = Percentile(latency, 0.50);
    state.counters["latency_p99_ms"] = Percentile(latency, 0.99);
    state.counters["decode_p50_ms"] = Percentile(decode_ms, 0.50);
    state.counters["decode_p99_ms"] = Percentile(decode_ms, 0.99);
    state.counters["excess_p50_ms"] = Percentile(excess, 0.50);
    state.counters["excess_p99_ms"] = Percentile(excess, 0.99);
  }
  KVNET_Cleanup();
}

BENCHMARK(BM_BareDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeDrawPresent)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodePresentVsBare)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PresentLatency)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
