// The decoder and display thread on its own: a conduit fed by the test, real decoders, a real renderer
// into an off-screen window, and a host draw callback that notes every picture drawn.
#include "sdk/video/display.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/window/window.h"
#include "sdk/core/client_record.h"
#include "sdk/exports.h"
#include "sdk/core/conduit.h"
#include "video/avcodec_test_stream.h"

namespace {

using Frames = std::vector<std::vector<uint8_t>>;

std::mutex g_mutex;
std::vector<int32_t> g_drawn_widths;

int32_t NoteDraw(KVNET_HANDLE handle, void*, void*) {
  std::lock_guard<std::mutex> g(g_mutex);
  g_drawn_widths.push_back(ClientFromHandle(handle)->decoded_width);
  return 0;
}

std::vector<int32_t> Drawn() {
  std::lock_guard<std::mutex> g(g_mutex);
  return g_drawn_widths;
}

struct Display : ::testing::Test {
  void SetUp() override {
    {
      std::lock_guard<std::mutex> g(g_mutex);
      g_drawn_widths.clear();
    }
    KVNET_Startup(0, 0, nullptr, 0);
    KVNET_SetDrawCallback(NoteDraw);
    window = CreateOffscreenWindow(320, 240);
    ASSERT_TRUE(video.Create(4194304, kNoFlowControl, 8192, kFramedConduit));
    client.video_conduit_ref = &video;
    client.host.video_window = window;
    client.host.view_enabled = 1;
    client.host.profile_number = 1;
    client.video_payload = KVNET_VIDEO_H264;
    client.frame_rate = 25;
    client.video_width = 320;
    client.video_height = 240;
  }
  void Start() {
    display.BindClient(&client);
    ASSERT_TRUE(display.SetupDecoder());
    ASSERT_EQ(display.Start(), 0);
  }
  void TearDown() override {
    display.stop = 1;
    display.Wait();
    display.ReleaseDecoder();
    KVNET_SetDrawCallback(nullptr);
    DestroyOffscreenWindow(window);
    KVNET_Cleanup();
  }
  void Write(const std::vector<uint8_t>& frame, StreamIndex stream = kFirstStream) {
    ASSERT_TRUE(video.Write(frame.data(), int32_t(frame.size()), kFrameEnds, 0, stream));
  }
  // Waits until n pictures were drawn and the conduit is empty, then a little longer, so that a
  // picture too many would show.
  bool Settle(size_t n) {
    for (int i = 0; i < 300; ++i) {
      if (Drawn().size() >= n && video.GetFrameCount() == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    return Drawn().size() == n;
  }

  ClientRecord client;
  CBufferConduit video;
  CAVDisplay display;
  HWND window = 0;
};

TEST_F(Display, AfterTheViewComesBackNothingIsDrawnUntilASequenceParameterSet) {
  const Frames s = EncodeTestStream(160, 120, 13, /*gop=*/10);
  Start();
  for (int i = 0; i < 5; ++i) Write(s[i]);
  ASSERT_TRUE(Settle(5));
  client.host.view_enabled = 0;
  for (int i = 5; i < 8; ++i) Write(s[i]);
  ASSERT_TRUE(Settle(5));
  client.host.view_enabled = 1;
  Write(s[8]);  // P pictures: dropped while waiting for a parameter set
  Write(s[9]);
  EXPECT_TRUE(Settle(5));
  Write(s[10]);  // the next IDR picture, behind its SPS and PPS
  Write(s[11]);
  Write(s[12]);
  EXPECT_TRUE(Settle(8)) << Drawn().size();
}

TEST_F(Display, WithProfileTwoTheChosenStreamSwitchesAtItsNextParameterSet) {
  const Frames a = EncodeTestStream(160, 120, 8, 4), b = EncodeTestStream(320, 240, 8, 4);
  client.host.profile_number = 2;
  client.host.stream_play_mode = 0;
  Start();
  for (int i = 0; i < 3; ++i) {
    Write(a[i], kFirstStream);
    Write(b[i], kSecondStream);
  }
  ASSERT_TRUE(Settle(3));
  client.host.stream_play_mode = 1;
  Write(b[3], kSecondStream);  // not a parameter set: dropped
  Write(a[3], kFirstStream);   // the old stream goes on meanwhile
  Write(a[4], kFirstStream);
  Write(a[5], kFirstStream);
  Write(b[4], kSecondStream);  // IDR with SPS: stream 1 from now on
  Write(a[6], kFirstStream);
  Write(b[5], kSecondStream);
  ASSERT_TRUE(Settle(8)) << Drawn().size();
  EXPECT_EQ(Drawn(), (std::vector<int32_t>{160, 160, 160, 160, 160, 160, 320, 320}));
}

TEST_F(Display, WithOtherProfilesBothStreamsAreDrawnInArrivalOrder) {
  const Frames a = EncodeTestStream(160, 120, 2, 1), b = EncodeTestStream(320, 240, 2, 1);
  Start();
  Write(a[0], kFirstStream);
  Write(b[0], kSecondStream);
  Write(a[1], kFirstStream);
  Write(b[1], kSecondStream);
  ASSERT_TRUE(Settle(4));
  EXPECT_EQ(Drawn(), (std::vector<int32_t>{160, 320, 160, 320}));
}

TEST_F(Display, TheJitterBufferWaitsForRestoreFrameFramesOnceTheQueueRanLow) {
  const Frames s = EncodeTestStream(160, 120, 10, 25);
  client.restore_frame = 5;
  Start();
  // The thread finds the queue empty, below two frames: from now on it waits for five.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int i = 0; i < 4; ++i) Write(s[i]);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Drawn().size(), 0u);
  Write(s[4]);
  // Five queued: decoded until fewer than two are left.
  for (int i = 0; i < 200 && Drawn().size() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Drawn().size(), 4u);
  EXPECT_EQ(video.GetFrameCount(), 1);
  for (int i = 5; i < 8; ++i) Write(s[i]);  // four queued: still waiting
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Drawn().size(), 4u);
  Write(s[8]);
  for (int i = 0; i < 200 && Drawn().size() < 8; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Drawn().size(), 8u);
}

TEST_F(Display, AnH264FrameRateOutsideOneToThirtyBecomesThirty) {
  for (int32_t rate : {0, 45, 25}) {
    CAVDisplay d;
    client.frame_rate = rate;
    d.BindClient(&client);
    ASSERT_TRUE(d.SetupDecoder());
    ASSERT_EQ(d.Start(), 0);
    for (int i = 0; i < 100 && client.frame_rate == rate && rate != 25; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    d.stop = 1;
    d.Wait();
    d.ReleaseDecoder();
    EXPECT_EQ(client.frame_rate, rate == 25 ? 25 : 30) << rate;
  }
}

std::vector<uint8_t> Jpeg(int w, int h, int seed) {
  std::vector<uint8_t> rgb(size_t(w * h * 3));
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint8_t(i * 7 + seed);
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_420, 80, 0);
  std::vector<uint8_t> jpeg(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return jpeg;
}

TEST_F(Display, MjpegPicturesAreDrawnAndADisabledViewDropsThem) {
  client.video_payload = KVNET_VIDEO_JPEG;
  Start();
  for (int i = 0; i < 3; ++i) Write(Jpeg(160, 120, i));
  ASSERT_TRUE(Settle(3));
  client.host.view_enabled = 0;
  for (int i = 0; i < 2; ++i) Write(Jpeg(160, 120, i));
  ASSERT_TRUE(Settle(3));
  client.host.view_enabled = 1;
  Write(Jpeg(200, 160, 9));  // the decoder is made again, for any size
  Write({0xFF, 0xD8, 0x01, 0x02});  // not a picture: dropped
  ASSERT_TRUE(Settle(4));
  EXPECT_EQ(Drawn().back(), 200);
}

}  // namespace
