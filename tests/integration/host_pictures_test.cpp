// Decoded pictures handed to the host, through the real library against tovex-camsim on loopback:
// the callback's pictures are what the window on Xvfb shows; a picture request with the view off is
// served from the next key frame and then the client decodes nothing again; a stop cancels a request;
// a callback that throws is counted while the client goes on.
#include <gtest/gtest.h>
// After gtest: Xlib's macros clash with its names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern "C" {
#include <libswscale/swscale.h>
}
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <filesystem>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "integration/live_client_fixture.h"

namespace {

using namespace tovex::testing;

constexpr int kStreamW = 320, kStreamH = 240;
constexpr int kWindowW = 400, kWindowH = 300;  // the window stretches the picture

int32_t NoDrawing(KVNET_HANDLE, void*, void*) { return 1; }  // no overlay on the picture

int64_t MonotonicUs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// A picture of the callback, copied with rows packed.
struct Copy {
  KVNET_PICTURE info{};
  std::vector<uint8_t> y, u, v;
  int64_t copied_us = 0;
};

// The last pictures of a client's callback.
class Pictures {
 public:
  static void Callback(KVNET_HANDLE, const KVNET_PICTURE* p, void* user) {
    auto* self = static_cast<Pictures*>(user);
    Copy c;
    c.info = *p;
    const int cw = (p->width + 1) / 2, ch = (p->height + 1) / 2;
    for (int r = 0; r < p->height; ++r) c.y.insert(c.y.end(), p->y + r * p->y_stride, p->y + r * p->y_stride + p->width);
    for (int r = 0; r < ch; ++r) {
      c.u.insert(c.u.end(), p->u + r * p->uv_stride, p->u + r * p->uv_stride + cw);
      c.v.insert(c.v.end(), p->v + r * p->uv_stride, p->v + r * p->uv_stride + cw);
    }
    c.copied_us = MonotonicUs();
    std::lock_guard<std::mutex> g(self->mutex_);
    self->last_.push_back(std::move(c));
    if (self->last_.size() > 16) self->last_.pop_front();
    ++self->count_;
  }
  std::deque<Copy> Last() {
    std::lock_guard<std::mutex> g(mutex_);
    return last_;
  }
  int count() {
    std::lock_guard<std::mutex> g(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::deque<Copy> last_;
  int count_ = 0;
};

// The copy as BGRA of w x h, scaled by libswscale's bilinear filter as the window's blits scale.
std::vector<uint8_t> ScaleCopy(const Copy& c, int w, int h) {
  const int pw = c.info.width, cw = (pw + 1) / 2;
  SwsContext* s = sws_getContext(pw, c.info.height, AV_PIX_FMT_YUV420P, w, h, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr,
                                 nullptr, nullptr);
  std::vector<uint8_t> out(size_t(w * h * 4) + 64);
  const uint8_t* src[4] = {c.y.data(), c.u.data(), c.v.data(), nullptr};
  const int ss[4] = {pw, cw, cw, 0};
  uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
  const int ds[4] = {w * 4, 0, 0, 0};
  sws_scale(s, src, ss, 0, c.info.height, dst, ds);
  sws_freeContext(s);
  out.resize(size_t(w * h * 4));
  return out;
}

// The window's pixels as BGRA.
std::vector<uint8_t> WindowImage(Display* d, Window w, int width, int height) {
  XImage* img = XGetImage(d, w, 0, 0, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
  std::vector<uint8_t> out;
  if (!img) return out;
  out.reserve(size_t(width * height * 4));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const unsigned long p = XGetPixel(img, x, y);
      out.insert(out.end(), {uint8_t(p), uint8_t(p >> 8), uint8_t(p >> 16), 255});
    }
  XDestroyImage(img);
  return out;
}

// Mean absolute difference of the colour channels.
double MeanDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return std::numeric_limits<double>::infinity();
  double sum = 0;
  size_t n = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (i % 4 == 3) continue;
    sum += std::abs(int(a[i]) - int(b[i]));
    ++n;
  }
  return sum / double(n);
}

// The spread of the green channel: a picture, not a flat field.
double Spread(const std::vector<uint8_t>& bgra) {
  double sum = 0, sum2 = 0;
  const size_t n = bgra.size() / 4;
  for (size_t i = 0; i < n; ++i) {
    const double g = bgra[i * 4 + 1];
    sum += g;
    sum2 += g * g;
  }
  const double mean = sum / double(n);
  return std::sqrt(std::max(0.0, sum2 / double(n) - mean * mean));
}

template <typename F>
bool WaitUntil(F done, int timeout_ms = 10000) {
  for (int waited = 0; waited < timeout_ms; waited += 20) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

struct Request {
  std::mutex mutex;
  std::vector<int32_t> results;
  std::vector<uint8_t> bgra;
  int32_t width = 0, height = 0;
  static void Callback(KVNET_HANDLE, int32_t result, const uint8_t* bgra, int32_t w, int32_t h, void* user) {
    auto* self = static_cast<Request*>(user);
    std::lock_guard<std::mutex> g(self->mutex);
    self->results.push_back(result);
    if (bgra) self->bgra.assign(bgra, bgra + size_t(w) * size_t(h) * 4);
    self->width = w;
    self->height = h;
  }
  std::vector<int32_t> Results() {
    std::lock_guard<std::mutex> g(mutex);
    return results;
  }
};

struct Row {
  const char* codec;
  uint8_t payload;
};
constexpr Row kCodecs[] = {{"h264", KVNET_VIDEO_H264}, {"jpeg", KVNET_VIDEO_JPEG}};

class HostPictures : public ::testing::Test {
 protected:
  void SetUp() override {
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr) << "needs DISPLAY";
    previous_draw_ = KVNET_SetDrawCallback(NoDrawing);
    ASSERT_EQ(KVNET_Startup(0, 0, EventLog::Callback, 0), 1);
  }
  void TearDown() override {
    StopClient();
    KVNET_Cleanup();
    KVNET_SetDrawCallback(previous_draw_);
    if (display_) XCloseDisplay(display_);
  }
  // A live client of a simulator sending args; with a window when window is true.
  void Start(std::vector<std::string> args, bool view, bool window) {
    EventLog::Get().Clear();
    args.insert(args.end(), {"--size", "320x240", "--audio", "none", "--noise", "0"});
    std::string error;
    camsim_ = CamsimProcess::Start(args, &error);
    ASSERT_TRUE(camsim_) << error;
    KVNET_HOST_PARAM p = LiveParams(*camsim_);
    p.view_enabled = view ? 1 : 0;
    if (window) {
      window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, kWindowW, kWindowH, 0, 0, 0);
      XMapWindow(display_, window_);
      XSync(display_, False);
      p.video_window = uint32_t(window_);
    }
    client_ = KVNET_ClientStart(&p);
    ASSERT_NE(client_, nullptr);
    ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_LINK, KVNET_LINK_CONNECTED));
  }
  void StopClient() {
    if (client_) KVNET_ClientStop(client_);
    client_ = nullptr;
    if (window_) XDestroyWindow(display_, window_);
    window_ = 0;
    camsim_.reset();
  }

  Display* display_ = nullptr;
  KVNET_DRAW_CALLBACK previous_draw_ = nullptr;
  std::unique_ptr<CamsimProcess> camsim_;
  Window window_ = 0;
  KVNET_HANDLE client_ = nullptr;
};

// Each picture of the callback, stretched as the window stretches it, is the window's image: the
// last one drawn matches it within the scaler's rounding, and the pictures carry their codec, size
// and times in order.
TEST_F(HostPictures, ThePicturesOutAreWhatTheWindowShows) {
  for (const Row& row : kCodecs) {
    SCOPED_TRACE(row.codec);
    Start({"--video", row.codec, "--fps", "5"}, /*view=*/true, /*window=*/true);
    Pictures pictures;
    const int64_t registered = MonotonicUs();
    ASSERT_EQ(KVNET_SetPictureCallback(client_, Pictures::Callback, &pictures), 1);
    ASSERT_TRUE(WaitUntil([&] { return pictures.count() >= 4; }));
    ASSERT_EQ(KVNET_ClientStopView(client_), 1);  // the window keeps the last picture drawn
    ASSERT_EQ(KVNET_SetPictureCallback(client_, nullptr, nullptr), 1);
    const int count = pictures.count();
    const std::vector<uint8_t> shown = WindowImage(display_, window_, kWindowW, kWindowH);
    ASSERT_FALSE(shown.empty());
    EXPECT_GT(Spread(shown), 20) << "the window shows no picture";

    const std::deque<Copy> last = pictures.Last();
    double best = std::numeric_limits<double>::infinity();
    for (const Copy& c : last) best = std::min(best, MeanDifference(ScaleCopy(c, kWindowW, kWindowH), shown));
    EXPECT_LT(best, 3.0) << "no picture of the callback is the window's";
    // The same picture with its chroma planes swapped is far from it: the comparison sees colour.
    Copy swapped = last.back();
    std::swap(swapped.u, swapped.v);
    EXPECT_GT(MeanDifference(ScaleCopy(swapped, kWindowW, kWindowH), shown), best + 3.0);

    for (size_t i = 0; i < last.size(); ++i) {
      const KVNET_PICTURE& p = last[i].info;
      EXPECT_EQ(p.size, sizeof(KVNET_PICTURE));
      EXPECT_EQ(p.codec, row.payload);
      EXPECT_EQ(p.width, kStreamW);
      EXPECT_EQ(p.height, kStreamH);
      EXPECT_GE(p.y_stride, kStreamW);
      EXPECT_GE(p.uv_stride, kStreamW / 2);
      EXPECT_EQ(p.file_time_ms, 0);
      // Received before it was handed over, and not before the client began.
      EXPECT_LE(p.receive_time_us, last[i].copied_us);
      EXPECT_GT(p.receive_time_us, registered - 5000000);
      if (i > 0) {
        const KVNET_PICTURE& before = last[i - 1].info;
        EXPECT_EQ(p.rtp_time - before.rtp_time, 90000u / 5u) << i;  // 90 kHz, 5 pictures a second
        EXPECT_GT(p.receive_time_us, before.receive_time_us) << i;
      }
    }
    // Cleared: no call after the clearing returned.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(pictures.count(), count);
    EXPECT_EQ(KVNET_GetPictureFaults(client_), 0u);
    StopClient();
  }
}

// With the view off and nothing asked, a live client decodes nothing; a request then makes it decode
// from the next key frame, is served once with that picture, and the client decodes nothing again.
TEST_F(HostPictures, ARequestWithTheViewOffIsServedOnceFromTheNextKeyFrame) {
  for (const Row& row : kCodecs) {
    SCOPED_TRACE(row.codec);
    Start({"--video", row.codec, "--fps", "10", "--gop", "10"}, /*view=*/false, /*window=*/false);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(KVNET_GetDecodedPictures(client_), 0u);
    Request request;
    ASSERT_EQ(KVNET_RequestPicture(client_, 160, 120, Request::Callback, &request), 1);
    ASSERT_TRUE(WaitUntil([&] { return !request.Results().empty(); }, 5000));
    // One picture decoded: the key frame (an H.264 client drops what comes before it undecoded).
    EXPECT_EQ(KVNET_GetDecodedPictures(client_), 1u);
    EXPECT_EQ(request.Results(), std::vector<int32_t>{KVNET_PICTURE_READY});
    EXPECT_EQ(request.width, 160);
    EXPECT_EQ(request.height, 120);
    ASSERT_EQ(request.bgra.size(), size_t(160 * 120 * 4));
    EXPECT_GT(Spread(request.bgra), 20) << "a flat picture";
    for (size_t i = 3; i < request.bgra.size(); i += 4) ASSERT_EQ(request.bgra[i], 255) << "alpha";

    // Served: the client sleeps again.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(KVNET_GetDecodedPictures(client_), 1u);
    EXPECT_EQ(request.Results().size(), 1u);

    // A polled request at the picture's own size, into a buffer too small first.
    ASSERT_EQ(KVNET_RequestPicture(client_, 0, 0, nullptr, nullptr), 1);
    std::vector<uint8_t> buffer(size_t(kStreamW * kStreamH * 4));
    int32_t w = 0, h = 0, state = KVNET_PICTURE_WAITING;
    ASSERT_TRUE(WaitUntil([&] {
      state = KVNET_PollPicture(client_, buffer.data(), 100, &w, &h);
      return state != KVNET_PICTURE_WAITING;
    }, 5000));
    EXPECT_EQ(state, KVNET_PICTURE_SHORT_BUFFER);
    EXPECT_EQ(w, kStreamW);
    EXPECT_EQ(h, kStreamH);
    EXPECT_EQ(KVNET_PollPicture(client_, buffer.data(), int32_t(buffer.size()), &w, &h), KVNET_PICTURE_READY);
    EXPECT_GT(Spread(buffer), 20);
    EXPECT_EQ(KVNET_PollPicture(client_, buffer.data(), int32_t(buffer.size()), &w, &h), KVNET_PICTURE_NONE);
    EXPECT_EQ(KVNET_GetDecodedPictures(client_), 2u);
    StopClient();
  }
}

// A client that slept with its view off and then decodes again for the host (here the callback,
// registered anew) begins at a key frame: its first picture lies a whole number of key-frame
// intervals after the first picture of the stream, itself a key frame.
TEST_F(HostPictures, DecodingForTheHostAfterASleepBeginsAtAKeyFrame) {
  constexpr uint32_t kGopTicks = 10 * 90000 / 10;  // --gop 10 at 10 pictures a second, 90 kHz
  Start({"--video", "h264", "--fps", "10", "--gop", "10"}, /*view=*/false, /*window=*/false);
  Pictures first;
  ASSERT_EQ(KVNET_SetPictureCallback(client_, Pictures::Callback, &first), 1);
  ASSERT_TRUE(WaitUntil([&] { return first.count() >= 2; }));
  ASSERT_EQ(KVNET_SetPictureCallback(client_, nullptr, nullptr), 1);
  const uint32_t key = first.Last().front().info.rtp_time;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Asleep for a while: several pictures, most of them not key frames, go by undecoded.
    const uint32_t decoded = KVNET_GetDecodedPictures(client_);
    std::this_thread::sleep_for(std::chrono::milliseconds(250 + 130 * round));
    EXPECT_EQ(KVNET_GetDecodedPictures(client_), decoded);
    Pictures again;
    ASSERT_EQ(KVNET_SetPictureCallback(client_, Pictures::Callback, &again), 1);
    ASSERT_TRUE(WaitUntil([&] { return again.count() >= 1; }, 5000));
    ASSERT_EQ(KVNET_SetPictureCallback(client_, nullptr, nullptr), 1);
    const uint32_t since = again.Last().front().info.rtp_time - key;
    EXPECT_EQ(since % kGopTicks, 0u) << since;
    EXPECT_GT(since, 0u);
  }
}

// A request still waiting when the client stops ends as cancelled, on the stopping thread; requests of
// a size outside the rules are refused.
TEST_F(HostPictures, AStopCancelsAWaitingRequest) {
  // One key frame a minute: after the first, a request with the view off waits.
  Start({"--video", "h264", "--fps", "25", "--gop", "1000"}, /*view=*/false, /*window=*/false);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (auto size : {std::pair{-1, 10}, {10, 0}, {4097, 10}, {10, 5000}})
    EXPECT_EQ(KVNET_RequestPicture(client_, size.first, size.second, nullptr, nullptr), 0);
  EXPECT_EQ(KVNET_RequestPicture(nullptr, 10, 10, nullptr, nullptr), 0);
  Request request;
  ASSERT_EQ(KVNET_RequestPicture(client_, 64, 48, Request::Callback, &request), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(request.Results().empty());
  KVNET_ClientStop(client_);
  client_ = nullptr;
  EXPECT_EQ(request.Results(), std::vector<int32_t>{KVNET_PICTURE_CANCELLED});
}

// A callback that throws at every picture is caught and counted; the client goes on decoding and
// drawing, and a request is still served.
TEST_F(HostPictures, AThrowingCallbackIsCountedAndTheClientGoesOn) {
  Start({"--video", "jpeg", "--fps", "10"}, /*view=*/true, /*window=*/true);
  std::atomic<int> calls{0};
  ASSERT_EQ(KVNET_SetPictureCallback(
                client_,
                [](KVNET_HANDLE, const KVNET_PICTURE*, void* user) {
                  ++*static_cast<std::atomic<int>*>(user);
                  throw std::runtime_error("the host's fault");
                },
                &calls),
            1);
  ASSERT_TRUE(WaitUntil([&] { return calls >= 5; }));
  const uint32_t decoded = KVNET_GetDecodedPictures(client_);
  Request request;
  ASSERT_EQ(KVNET_RequestPicture(client_, 32, 24, Request::Callback, &request), 1);
  ASSERT_TRUE(WaitUntil([&] { return !request.Results().empty(); }, 5000));
  EXPECT_EQ(request.Results(), std::vector<int32_t>{KVNET_PICTURE_READY});
  ASSERT_TRUE(WaitUntil([&] { return KVNET_GetDecodedPictures(client_) >= decoded + 3; }));
  ASSERT_EQ(KVNET_SetPictureCallback(client_, nullptr, nullptr), 1);
  EXPECT_EQ(KVNET_GetPictureFaults(client_), uint32_t(calls.load()));  // every throw, none lost
  EXPECT_GE(calls.load(), 5);
  EXPECT_GT(Spread(WindowImage(display_, window_, kWindowW, kWindowH)), 20);
}

// A file client hands its pictures out too, with their times in the recording, also with its view off
// (then it decodes for the callback alone): an AVI recording of this SDK played back.
TEST_F(HostPictures, AFileClientHandsOutItsPicturesWithTheirFileTimes) {
  char folder[] = "/tmp/hostpicXXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/clip.avi";
  Start({"--video", "h264", "--fps", "10", "--gop", "10"}, /*view=*/true, /*window=*/false);
  ASSERT_EQ(KVNET_ClientStartRecord(client_, path.c_str(), 0), 1);
  ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_RECORD, KVNET_RECORD_BEGUN));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_EQ(KVNET_ClientStopRecord(client_), 1);
  StopClient();

  const uint32_t options = KVNET_SetFileOptions(KVNET_FILE_PLAY_OWN_RECORDINGS);
  KVNET_HANDLE file = KVNET_OpenFile(path.c_str(), 0, /*start_paused=*/1);
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(KVNET_ClientStopView(file), 1);
  Pictures pictures;
  ASSERT_EQ(KVNET_SetPictureCallback(file, Pictures::Callback, &pictures), 1);
  ASSERT_EQ(KVNET_ReplayContinue(file), 1);
  const uint32_t total_ms = KVNET_ReplayTotalTime(file) * 1000;
  ASSERT_TRUE(WaitUntil([&] { return pictures.count() >= 10; }, 5000));
  ASSERT_EQ(KVNET_SetPictureCallback(file, nullptr, nullptr), 1);
  EXPECT_EQ(uint32_t(pictures.count()), KVNET_GetDecodedPictures(file));  // every picture decoded
  const std::deque<Copy> last = pictures.Last();
  for (size_t i = 0; i < last.size(); ++i) {
    const KVNET_PICTURE& p = last[i].info;
    EXPECT_EQ(p.codec, KVNET_VIDEO_H264);
    EXPECT_EQ(p.width, kStreamW);
    EXPECT_EQ(p.rtp_time, 0u);
    if (i > 0) {
      EXPECT_EQ(p.file_time_ms - last[i - 1].info.file_time_ms, 100) << i;  // 10 a second
    }
    EXPECT_LE(uint32_t(p.file_time_ms), total_ms + 1000);
  }
  EXPECT_GT(Spread(ScaleCopy(last.back(), kStreamW, kStreamH)), 20);
  KVNET_CloseFile(file);
  KVNET_SetFileOptions(options);
  std::filesystem::remove_all(folder);
}

}  // namespace
