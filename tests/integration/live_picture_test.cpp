// Pictures of a live camera reach a real X11 window: every RTP video form the receiver takes, with
// each sound coding, through the real library on Xvfb.
#include <gtest/gtest.h>
// After gtest: Xlib's macros clash with its names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <thread>

#include "integration/live_client_fixture.h"

namespace {

using namespace tovex::testing;

// Each row starts its own simulated camera, connects a client that is given a new X11 window, and
// compares the payload and audio codec the client reports with the row's. The window's pixels are
// then polled until their luma varies enough to be a picture. One display connection and one
// library startup serve all rows.
struct Row {
  std::vector<std::string> args;
  uint8_t payload, audio_codec;
};

// Mean and spread of the window's luma: a picture, not a black or flat window.
void WindowStats(Display* d, Window w, double* mean, double* spread) {
  XImage* img = XGetImage(d, w, 0, 0, 320, 240, AllPlanes, ZPixmap);
  // A failed assertion returns from this helper only; the caller's loop goes on with its old mean
  // and spread.
  ASSERT_NE(img, nullptr);
  double sum = 0, sum2 = 0;
  int n = 0;
  for (int y = 0; y < 240; y += 2)
    for (int x = 0; x < 320; x += 2) {
      const unsigned long p = XGetPixel(img, x, y);
      // Takes red from bits 16 to 23, green from 8 to 15 and blue from 0 to 7, so the display's
      // visual must use that layout.
      const double l = 0.299 * double((p >> 16) & 0xFF) + 0.587 * double((p >> 8) & 0xFF) + 0.114 * double(p & 0xFF);
      sum += l;
      sum2 += l * l;
      ++n;
    }
  XDestroyImage(img);
  *mean = sum / n;
  *spread = std::sqrt(std::max(0.0, sum2 / n - *mean * *mean));
}

TEST(LivePicture, EveryVideoFormReachesTheWindow) {
  const Row rows[] = {
      {{"--video", "h264", "--audio", "pcmu"}, KVNET_VIDEO_H264, KVNET_AUDIO_PCMU},
      {{"--video", "h264", "--slices", "4", "--audio", "g726-32"}, KVNET_VIDEO_H264, KVNET_AUDIO_G726_32},
      {{"--video", "jpeg", "--jpeg-sampling", "420", "--audio", "pcma"}, KVNET_VIDEO_JPEG, KVNET_AUDIO_PCMA},
      {{"--video", "jpeg", "--jpeg-sampling", "422", "--audio", "g726-16"}, KVNET_VIDEO_JPEG, KVNET_AUDIO_G726_16},
      {{"--video", "jpeg", "--jpeg-restart", "4", "--audio", "g726-40"}, KVNET_VIDEO_JPEG, KVNET_AUDIO_G726_40},
      {{"--video", "jpeg", "--jpeg-one-table", "--audio", "g726-24"}, KVNET_VIDEO_JPEG, KVNET_AUDIO_G726_24},
      {{"--video", "jpeg", "--jpeg-no-eoi", "--audio", "pcmu"}, KVNET_VIDEO_JPEG, KVNET_AUDIO_PCMU},
  };
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr) << "needs DISPLAY";
  ASSERT_EQ(KVNET_Startup(0, 0, EventLog::Callback, 0), 1);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args[1] + " " + row.args[row.args.size() - 1] + " " + row.args[2]);
    // Otherwise the previous row's connected event would satisfy the wait below.
    EventLog::Get().Clear();
    std::vector<std::string> args = row.args;
    args.insert(args.end(), {"--size", "320x240"});
    std::string error;
    auto camsim = CamsimProcess::Start(args, &error);
    ASSERT_TRUE(camsim) << error;
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 320, 240, 0, 0, 0);
    XMapWindow(d, w);
    // The library gets only the window's id, so the server must have handled the create and map
    // requests before the client starts.
    XSync(d, False);
    KVNET_HOST_PARAM p = LiveParams(*camsim);
    p.video_window = uint32_t(w);
    KVNET_HANDLE client = KVNET_ClientStart(&p);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_LINK, KVNET_LINK_CONNECTED));
    KVNET_CLIENT_PARAM cp{};
    KVNET_GetClientParam(client, &cp);
    EXPECT_EQ(cp.video_payload, row.payload);
    EXPECT_EQ(cp.audio_codec, row.audio_codec);
    double mean = 0, spread = 0;
    // Up to 50 tries 100 ms apart, about 5 s. A flat window has spread 0; one half black, half
    // white has 127.5.
    for (int i = 0; i < 50 && spread < 20; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      WindowStats(d, w, &mean, &spread);
    }
    EXPECT_GT(spread, 20) << "the window shows no picture (mean " << mean << ")";
    // The client stops before the window it was given is destroyed.
    KVNET_ClientStop(client);
    XDestroyWindow(d, w);
    XSync(d, False);
  }
  KVNET_Cleanup();
  XCloseDisplay(d);
}

}  // namespace
