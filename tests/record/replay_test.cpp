// The replay exports, and file clients made by KVNET_OpenFile: the display thread draws each picture
// into an off-screen window (a registered draw callback counts the pictures) while the exports pause,
// step, seek, change the speed and take snapshots.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/sync/event.h"
#include "platform/window/window.h"
#include "record/file_source_fixture.h"
#include "record/record_test_util.h"
#include "sdk/core/client_record.h"
#include "sdk/exports.h"

namespace {

using namespace playtest;
using rectest::TempDir;

// --- the exports on a client record ------------------------------------------------------------------

TEST(ReplayExports, SpeedStepsStopAtFourEitherWay) {
  ClientRecord c;
  for (int32_t expected : {1, 1, 1, 1, 0}) EXPECT_EQ(KVNET_SpeedFast(&c), expected);
  EXPECT_EQ(c.replay_speed, 4);
  EXPECT_EQ(KVNET_SpeedNormal(&c), 1);
  EXPECT_EQ(c.replay_speed, 0);
  for (int32_t expected : {1, 1, 1, 1, 0}) EXPECT_EQ(KVNET_SpeedSlow(&c), expected);
  EXPECT_EQ(c.replay_speed, -4);
  EXPECT_EQ(KVNET_SpeedFast(&c), 1);
  EXPECT_EQ(c.replay_speed, -3);
}

TEST(ReplayExports, SeekClampsToTheEndAndMarksASeekWhilePaused) {
  struct Row {
    const char* name;
    uint32_t total, state, request;
    int32_t result;
    uint32_t position;
    int32_t while_paused;
  };
  const Row rows[] = {
      {"inside", 10, 0, 4, 1, 4, 0},
      {"beyond the end", 10, 0, 99, 1, 10, 0},
      {"while paused", 10, 1, 3, 1, 3, 1},
      {"while stepping", 10, 2, 3, 1, 3, 0},
      {"a live client (no playing time)", 0, 0, 4, 0, 7, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ClientRecord c;
    c.replay_total_s = r.total;
    c.replay_state = int32_t(r.state);
    c.replay_current_s = 7;
    c.seek_target_s = 7;
    EXPECT_EQ(KVNET_ReplaySeek(&c, r.request), r.result);
    EXPECT_EQ(c.seek_target_s, r.position);
    EXPECT_EQ(c.replay_current_s, r.position);
    EXPECT_EQ(c.seek_pending, r.result);
    EXPECT_EQ(c.seek_while_paused, r.while_paused);
  }
}

TEST(ReplayExports, TimesPauseAndStepsAndNullHandles) {
  ClientRecord c;
  c.replay_total_s = 10;
  c.replay_current_s = 12;  // the display's last frame may lie past the indexed end
  EXPECT_EQ(KVNET_ReplayCurTime(&c), 10u);
  EXPECT_EQ(KVNET_ReplayTotalTime(&c), 10u);
  EXPECT_EQ(KVNET_ReplayPause(&c), 1);
  EXPECT_EQ(c.replay_state, 1);
  EXPECT_EQ(KVNET_ReplayStepByStep(&c), 1);
  EXPECT_EQ(c.replay_state, 2);
  EXPECT_EQ(c.step_pending, 1);
  EXPECT_EQ(KVNET_ReplayContinue(&c), 1);
  EXPECT_EQ(c.replay_state, 0);

  EXPECT_EQ(KVNET_ReplaySeek(nullptr, 1), 0);
  EXPECT_EQ(KVNET_ReplayCurTime(nullptr), 0u);
  EXPECT_EQ(KVNET_ReplayTotalTime(nullptr), 0u);
  EXPECT_EQ(KVNET_ReplayPause(nullptr), 0);
  EXPECT_EQ(KVNET_ReplayContinue(nullptr), 0);
  EXPECT_EQ(KVNET_ReplayStepByStep(nullptr), 0);
  EXPECT_EQ(KVNET_SpeedFast(nullptr), 0);
  EXPECT_EQ(KVNET_SpeedSlow(nullptr), 0);
  EXPECT_EQ(KVNET_SpeedNormal(nullptr), 0);
  EXPECT_EQ(KVNET_CloseFile(nullptr), 0);
}

// --- file clients -------------------------------------------------------------------------------------

// Pictures drawn per client, counted by the host's draw callback.
class Draws {
 public:
  static Draws& Get() {
    static Draws* d = new Draws();
    return *d;
  }
  static int32_t Callback(KVNET_HANDLE handle, void*, void*) {
    Draws& d = Get();
    std::lock_guard<std::mutex> g(d.mutex_);
    ++d.count_[handle];
    d.changed_.notify_all();
    return 0;
  }
  int Count(KVNET_HANDLE h) {
    std::lock_guard<std::mutex> g(mutex_);
    return count_[h];
  }
  bool WaitFor(KVNET_HANDLE h, int n, int timeout_ms = 5000) {
    std::unique_lock<std::mutex> lk(mutex_);
    return changed_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return count_[h] >= n; });
  }
  void Forget(KVNET_HANDLE h) {
    std::lock_guard<std::mutex> g(mutex_);
    count_.erase(h);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<KVNET_HANDLE, int> count_;
};

struct KindCase {
  const char* name;
  uint8_t payload;
};

class OpenedFile : public ::testing::TestWithParam<KindCase> {
 protected:
  void SetUp() override {
    ASSERT_EQ(KVNET_Startup(0, 0, &EndEvents::Callback, 0), 1);
    KVNET_SetDrawCallback(&Draws::Callback);  // before the display binds
    window = CreateOffscreenWindow(160, 120);
    SetOffscreenWindowVisible(window, true);
    jpeg = GetParam().payload == KVNET_VIDEO_JPEG;
    path = dir.File("a.rec");
  }
  void TearDown() override {
    if (handle) Close();
    KVNET_SetDrawCallback(nullptr);
    DestroyOffscreenWindow(window);
  }
  // 20 frames 200 ms apart: key frames at 0 and 2 s (every JPEG image is one).
  void Record(int32_t frame_rate = 25, int n = 20, uint32_t step_ms = 200) {
    frames = jpeg ? JpegFrames(n, step_ms) : H264Frames(n, 10, step_ms);
    RecordAlarm(path, GetParam().payload, frames, 0, KVNET_AUDIO_PCMU, frame_rate);
  }
  // The counts of a client begin at its opening: those of a closed one that had the same address are
  // forgotten at its close (forgetting after the opening would lose a picture drawn at once).
  KVNET_HANDLE Open(int32_t start_paused) {
    handle = KVNET_OpenFile(path.c_str(), window, start_paused);
    return handle;
  }
  int32_t Close() {
    const int32_t closed = KVNET_CloseFile(handle);
    Draws::Get().Forget(handle);
    EndEvents::Get().Forget(handle);
    handle = nullptr;
    return closed;
  }
  // No further picture within ms.
  bool Holds(int pictures, int ms = 400) {
    Sleep(uint32_t(ms));
    return Draws::Get().Count(handle) == pictures;
  }
  // Waits until the display has paced a picture at speed (the pacing timer's last speed).
  bool PacedAt(int32_t speed, int timeout_ms) {
    std::atomic_ref<int32_t> last_speed(ClientFromHandle(handle)->pacing_timer[3]);
    for (int waited = 0; waited < timeout_ms; waited += 10) {
      if (last_speed.load(std::memory_order_relaxed) == speed) return true;
      Sleep(10);
    }
    return false;
  }

  TempDir dir;
  std::string path;
  HWND window = 0;
  bool jpeg = false;
  std::vector<Frame> frames;
  KVNET_HANDLE handle = nullptr;
};

TEST_P(OpenedFile, StartPausedHoldsTheFirstPictureAndEachStepShowsOneMore) {
  Record();
  ASSERT_NE(Open(1), nullptr);
  EXPECT_EQ(ClientFromHandle(handle)->replay_state, 1);
  ASSERT_TRUE(Draws::Get().WaitFor(handle, 1));
  EXPECT_TRUE(Holds(1));
  EXPECT_EQ(KVNET_ReplayCurTime(handle), 0u);
  for (int step = 2; step <= 4; ++step) {
    ASSERT_EQ(KVNET_ReplayStepByStep(handle), 1);
    ASSERT_TRUE(Draws::Get().WaitFor(handle, step));
    EXPECT_TRUE(Holds(step)) << step;
  }
  ASSERT_EQ(KVNET_ReplayContinue(handle), 1);
  ASSERT_TRUE(Draws::Get().WaitFor(handle, int(frames.size())));
  ASSERT_TRUE(EndEvents::Get().WaitFor(handle, 1));
  EXPECT_TRUE(Holds(int(frames.size()), 200));
  // The last picture lies at 3.8 s; the playing time ends at the last key frame (H.264: 2 s).
  EXPECT_EQ(KVNET_ReplayCurTime(handle), jpeg ? 3u : 2u);
  EXPECT_EQ(Close(), 1);
}

TEST_P(OpenedFile, ASnapshotWhilePausedIsTakenFromThePausedPicture) {
  Record();
  ASSERT_NE(Open(1), nullptr);
  ASSERT_TRUE(Draws::Get().WaitFor(handle, 1));
  const std::string snap = dir.File("shots/paused.jpg");
  ASSERT_EQ(KVNET_ClientCapturePicture(handle, snap.c_str()), 1);
  // The paused display serves the request on its next 100 ms turn.
  std::vector<uint8_t> jpg;
  tjhandle tj = tjInitDecompress();
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  for (int i = 0; i < 200; ++i) {
    Sleep(10);
    jpg = rectest::ReadFile(snap);
    if (!jpg.empty() &&
        tjDecompressHeader3(tj, jpg.data(), jpg.size(), &width, &height, &subsampling, &colorspace) == 0)
      break;
  }
  tjDestroy(tj);
  EXPECT_EQ(width, 160);
  EXPECT_EQ(height, 120);
  if (jpeg) {
    EXPECT_EQ(jpg, frames[0].data);  // a JPEG picture is saved as it was received
  }
  EXPECT_TRUE(Holds(1, 200));
}

TEST_P(OpenedFile, ASeekWhilePausedShowsOnePictureAtTheNewPositionAndStaysPaused) {
  Record();
  ASSERT_NE(Open(1), nullptr);
  ASSERT_TRUE(Draws::Get().WaitFor(handle, 1));
  ASSERT_EQ(KVNET_ReplaySeek(handle, 2), 1);
  ASSERT_TRUE(Draws::Get().WaitFor(handle, 2));
  EXPECT_TRUE(Holds(2));
  EXPECT_EQ(KVNET_ReplayCurTime(handle), 2u);
  EXPECT_EQ(ClientFromHandle(handle)->replay_state, 1);
}

TEST_P(OpenedFile, PicturesFollowTheFrameRateTimesTheSpeedFactor) {
  // 11 pictures at 10 per second: 1.1 s at normal speed, twice that at speed -1, a quarter at 2.
  Record(/*frame_rate=*/10, /*n=*/11, /*step_ms=*/100);
  std::map<int32_t, double> seconds;
  for (int32_t speed : {0, -1, 2}) {
    SCOPED_TRACE(speed);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_NE(Open(1), nullptr);
    ClientFromHandle(handle)->replay_speed = speed;
    ASSERT_EQ(KVNET_ReplayContinue(handle), 1);
    ASSERT_TRUE(Draws::Get().WaitFor(handle, 11, 10000));
    seconds[speed] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Close();
  }
  // Pacing only ever waits: the slow runs cannot be shorter than their due times (with a margin for
  // the clock's granularity), and the fast one must be well short of the slow one.
  EXPECT_GE(seconds[0], 0.85);
  EXPECT_GE(seconds[-1], 1.7);
  EXPECT_LT(seconds[2], seconds[-1] / 2);
}

TEST_P(OpenedFile, ASlowPictureEndsAtOnceOnCloseAndOnASpeedChange) {
  // One picture a second played at a sixteenth of its speed: each picture is due 16 s after the one
  // before. Neither a close nor a change of speed may wait for that.
  Record(/*frame_rate=*/1, /*n=*/6, /*step_ms=*/1000);
  for (const bool close : {true, false}) {
    SCOPED_TRACE(close ? "close" : "speed change");
    ASSERT_NE(Open(0), nullptr);
    ASSERT_TRUE(Draws::Get().WaitFor(handle, 1));
    for (int i = 0; i < 4; ++i) ASSERT_EQ(KVNET_SpeedSlow(handle), 1);
    // Once the display paces at -4, the picture it has drawn stays for 16 s.
    ASSERT_TRUE(PacedAt(-4, 5000));
    const int shown = Draws::Get().Count(handle);
    EXPECT_TRUE(Holds(shown, 300));
    const auto t0 = std::chrono::steady_clock::now();
    if (close) {
      EXPECT_EQ(Close(), 1);
      EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    } else {
      ASSERT_EQ(KVNET_SpeedNormal(handle), 1);  // one picture a second from here
      EXPECT_TRUE(Draws::Get().WaitFor(handle, shown + 1, 2000));
      EXPECT_TRUE(Draws::Get().WaitFor(handle, shown + 2, 3000));
      EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
      Close();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, OpenedFile,
                         ::testing::Values(KindCase{"H264", KVNET_VIDEO_H264}, KindCase{"Jpeg", KVNET_VIDEO_JPEG}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OpenFile, ReturnsNullForWhatCannotBePlayed) {
  TempDir dir;
  const std::string untagged = dir.File("own.avi"), noise = dir.File("noise.bin");
  WriteAvi(untagged, AviPictures(1), 25, /*tag=*/false);
  FILE* f = fopen(noise.c_str(), "wb");
  for (int i = 0; i < 4096; ++i) fputc(i * 37, f);
  fclose(f);
  const std::string too_long = dir.path() + "/" + std::string(300, 'x');
  const struct {
    const char* name;
    const char* path;
  } rows[] = {
      {"missing", "/nonexistent/a.rec"},   {"a folder", dir.path().c_str()}, {"an AVI without the tag", untagged.c_str()},
      {"neither format", noise.c_str()},   {"a path over 255", too_long.c_str()}, {"empty", ""},
      {"null", nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(KVNET_OpenFile(r.path, 0, 0), nullptr);
  }
}

}  // namespace
