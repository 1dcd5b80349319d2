// The decoder and display thread on its own: a conduit fed by the test, real decoders, a real renderer
// into an off-screen window, and a host draw callback that notes every picture drawn.
#include "sdk/video/display.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/window/window.h"
#include "sdk/core/client_record.h"
#include "sdk/exports.h"
#include "sdk/core/conduit.h"
#include "video/avcodec_test_stream.h"

extern "C" {
#include <libavutil/log.h>
}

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
  ASSERT_EQ(KVNET_ClientStartView(&client), 1);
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
  ASSERT_EQ(KVNET_ClientStartView(&client), 1);  // ends the conduit's discarding before the next write
  Write(Jpeg(200, 160, 9));  // the decoder is made again, for any size
  Write({0xFF, 0xD8, 0x01, 0x02});  // not a picture: dropped
  ASSERT_TRUE(Settle(4));
  EXPECT_EQ(Drawn().back(), 200);
}

std::set<int> Threads() {
  std::set<int> ids;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ids.insert(atoi(e->d_name));
    closedir(d);
  }
  return ids;
}

// Voluntary and involuntary context switches of one thread of this process: its wake-ups.
long Switches(int tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/status");
  long total = 0;
  for (std::string line; std::getline(f, line);)
    if (line.find("ctxt_switches:") != std::string::npos) total += atol(line.c_str() + line.find(':') + 1);
  return total;
}

// A live display whose view is off decodes nothing and sleeps: pictures arriving at 50 a second
// neither wake it nor stay in the conduit, and the view's export wakes it at once.
TEST_F(Display, WithTheViewOffALiveDisplaySleepsAndTheConduitKeepsNothing) {
  const Frames s = EncodeTestStream(160, 120, 30, /*gop=*/10);
  const std::set<int> before = Threads();
  Start();
  Write(s[0]);
  ASSERT_TRUE(Settle(1));
  int tid = 0;
  for (int id : Threads())
    if (!before.count(id)) tid = id;
  ASSERT_NE(tid, 0);
  client.host.view_enabled = 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const long woken = Switches(tid);
  for (int i = 1; i < 26; ++i) {
    Write(s[i]);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LE(Switches(tid) - woken, 12);  // its poll of 100 ms, not 25 pictures and 20 ms sleeps
  EXPECT_EQ(video.GetByteCount(), 0);
  EXPECT_EQ(Drawn().size(), 1u);
  client.host.view_enabled = 1;
  video.SetDiscard(false);  // what KVNET_ClientStartView does
  video.WakeReader();
  Write(s[20]);        // an IDR picture behind its parameter sets
  EXPECT_TRUE(Settle(2)) << Drawn().size();
}

// Mode 1 of KVNET_SetLiveLatency: of the pictures queued, only the newest is shown (the older H.264
// pictures are decoded, the newest refers to them); mode 0 shows every one.
TEST_F(Display, NewestOnlyShowsTheLastOfTheQueuedPictures) {
  struct Case {
    uint8_t payload;
    int32_t mode;
    size_t drawn;
  };
  const Case cases[] = {{96, 1, 1}, {26, 1, 1}, {96, 0, 4}};
  const Frames s = EncodeTestStream(160, 120, 4, /*gop=*/10);
  for (const Case& k : cases) {
    SCOPED_TRACE(int(k.payload) * 10 + k.mode);
    {
      std::lock_guard<std::mutex> g(g_mutex);
      g_drawn_widths.clear();
    }
    client.video_payload = k.payload;
    client.live_latency = k.mode;
    for (int i = 0; i < 4; ++i) Write(k.payload == 96 ? s[size_t(i)] : Jpeg(160 + 16 * i, 120, i));
    CAVDisplay d;
    d.BindClient(&client);
    ASSERT_TRUE(d.SetupDecoder());
    ASSERT_EQ(d.Start(), 0);
    bool settled = Settle(k.drawn);
    d.RequestStop();
    d.Wait();
    d.ReleaseDecoder();
    EXPECT_TRUE(settled) << Drawn().size();
    if (k.payload == 26 && !Drawn().empty()) {
      EXPECT_EQ(Drawn().back(), 160 + 16 * 3);
    }
  }
}

// With profile 2 the other stream's pictures queued behind do not hide the chosen stream's newest.
TEST_F(Display, NewestOnlyWithTwoStreamsShowsTheChosenStreamsNewest) {
  const Frames a = EncodeTestStream(160, 120, 3, 10), b = EncodeTestStream(320, 240, 3, 10);
  client.host.profile_number = 2;
  client.host.stream_play_mode = 0;
  client.live_latency = 1;
  for (int i = 0; i < 3; ++i) {
    Write(a[size_t(i)], kFirstStream);
    Write(b[size_t(i)], kSecondStream);
  }
  Start();
  ASSERT_TRUE(Settle(1)) << Drawn().size();
  EXPECT_EQ(Drawn(), (std::vector<int32_t>{160}));
}

std::mutex g_log_mutex;
int g_decoder_complaints = 0;

void CountComplaints(void*, int level, const char* format, va_list args) {
  if (level > AV_LOG_ERROR) return;
  char line[512];
  vsnprintf(line, sizeof line, format, args);
  std::lock_guard<std::mutex> g(g_log_mutex);
  ++g_decoder_complaints;
}

// A new run (a reconnection) whose stream resumes between parameter sets feeds the decoder nothing
// before the next sequence parameter set: libavcodec never sees a slice of a PPS it does not know.
TEST_F(Display, AfterAReconnectionThePicturesBeforeTheFirstParameterSetAreDropped) {
  const Frames s = EncodeTestStream(160, 120, 14, /*gop=*/10);
  Start();
  for (int i = 0; i < 3; ++i) Write(s[size_t(i)]);
  ASSERT_TRUE(Settle(3));
  display.RequestStop();
  display.Wait();
  display.ReleaseDecoder();
  av_log_set_callback(CountComplaints);
  ASSERT_TRUE(display.SetupDecoder());
  ASSERT_EQ(display.Start(), 0);
  for (int i = 5; i < 14; ++i) Write(s[size_t(i)]);  // P pictures 5..9, then the IDR picture 10
  const bool settled = Settle(3 + 4);
  av_log_set_callback(av_log_default_callback);
  EXPECT_TRUE(settled) << Drawn().size();
  std::lock_guard<std::mutex> g(g_log_mutex);
  EXPECT_EQ(g_decoder_complaints, 0);
}

// A pause during a slow file playback (a picture a second at a sixteenth of the speed: 16 s each) holds
// at once: the paused picture is what a snapshot then takes, well before the pacing wait would end.
TEST_F(Display, APauseOnSlowPlaybackTakesEffectAtOnce) {
  char dir[] = "/tmp/display_pause_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const Frames s = EncodeTestStream(160, 120, 2, /*gop=*/10);
  for (uint8_t payload : {uint8_t(26), uint8_t(96)}) {
    SCOPED_TRACE(int(payload));
    {
      std::lock_guard<std::mutex> g(g_mutex);
      g_drawn_widths.clear();
    }
    client.video_payload = payload;
    client.is_file_source = 1;
    client.frame_rate = 2;  // paced at one picture a second
    client.replay_speed = -4;
    client.replay_state = 0;
    CAVDisplay d;
    d.BindClient(&client);
    ASSERT_TRUE(d.SetupDecoder());
    ASSERT_EQ(d.Start(), 0);
    Write(payload == 96 ? s[0] : Jpeg(160, 120, 1));
    Write(payload == 96 ? s[1] : Jpeg(160, 120, 2));
    for (int i = 0; i < 300 && Drawn().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    client.replay_state = 1;  // what KVNET_ReplayPause does
    d.WakePacing();
    const std::string path = std::string(dir) + "/paused" + std::to_string(payload) + ".jpg";
    ASSERT_EQ(d.RequestCapture(path.c_str()), 1);
    bool saved = false;
    for (int i = 0; i < 150 && !saved; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      saved = access(path.c_str(), F_OK) == 0;
    }
    EXPECT_TRUE(saved);
    EXPECT_EQ(Drawn().size(), 1u);  // held at the first picture
    d.RequestStop();
    d.Wait();
    d.ReleaseDecoder();
    remove(path.c_str());
  }
  client.is_file_source = 0;
  rmdir(dir);
}

// The decoded rate (hundredths of a picture a second over 4 s) counts JPEG pictures as H.264 ones.
TEST_F(Display, TheDecodedRateCountsJpegPictures) {
  client.video_payload = 26;
  Start();
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(4400);
  int written = 0;
  while (std::chrono::steady_clock::now() < end && client.decoded_rate == 0) {
    Write(Jpeg(160, 120, written++));
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  for (int i = 0; i < 100 && client.decoded_rate == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GT(client.decoded_rate, 1500);  // about 25 a second
  EXPECT_LE(client.decoded_rate, 3000);
}

}  // namespace
