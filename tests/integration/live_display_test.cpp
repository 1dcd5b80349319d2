// Display calls of a live client: snapshots of both codecs, and the calls' argument rules.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include "integration/live_client_fixture.h"
#include "platform/window/window.h"
#include "sdk/video/h264_decoder_lib.h"

namespace {

using namespace tovex::testing;
namespace fs = std::filesystem;

std::vector<uint8_t> ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct LiveDisplay : ::testing::Test {
  void SetUp() override {
    EventLog::Get().Clear();
    ASSERT_EQ(KVNET_Startup(0, 0, EventLog::Callback, 0), 1);
    char tmpl[] = "/tmp/livedispXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    window = CreateOffscreenWindow(320, 240);
  }
  void TearDown() override {
    if (client) KVNET_ClientStop(client);
    DestroyOffscreenWindow(window);
    KVNET_Cleanup();
    fs::remove_all(dir);
  }
  void Start(std::vector<std::string> args) {
    std::string error;
    args.insert(args.end(), {"--size", "320x240", "--audio", "none"});
    camsim = CamsimProcess::Start(args, &error);
    ASSERT_TRUE(camsim) << error;
    KVNET_HOST_PARAM p = LiveParams(*camsim);
    p.video_window = window;
    client = KVNET_ClientStart(&p);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_LINK, KVNET_LINK_CONNECTED));
  }
  // Waits until the snapshot file exists and is complete (ends with EOI).
  std::vector<uint8_t> WaitForJpeg(const fs::path& p) {
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      auto bytes = ReadFile(p);
      if (bytes.size() > 4 && bytes[bytes.size() - 2] == 0xFF && bytes.back() == 0xD9) return bytes;
    }
    return {};
  }
  fs::path dir;
  HWND window = 0;
  std::unique_ptr<CamsimProcess> camsim;
  KVNET_HANDLE client = nullptr;
};

void ExpectDecodes(const std::vector<uint8_t>& jpeg, int want_w, int want_h) {
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, ss = 0, cs = 0;
  ASSERT_EQ(tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &w, &h, &ss, &cs), 0);
  std::vector<uint8_t> rgb(size_t(w * h * 3));
  EXPECT_EQ(tjDecompress2(tj, jpeg.data(), jpeg.size(), rgb.data(), w, 0, h, TJPF_RGB, 0), 0);
  tjDestroy(tj);
  EXPECT_EQ(w, want_w);
  EXPECT_EQ(h, want_h);
}

TEST_F(LiveDisplay, AnH264SnapshotIsEncodedIntoACreatedFolder) {
  Start({"--video", "h264"});
  const fs::path path = dir / "shots" / "day1" / "a.jpg";
  ASSERT_EQ(KVNET_ClientCapturePicture(client, path.c_str()), 1);
  EXPECT_TRUE(fs::is_directory(dir / "shots" / "day1"));
  const auto jpeg = WaitForJpeg(path);
  ASSERT_FALSE(jpeg.empty());
  EXPECT_EQ(jpeg[2], 0xFF);
  EXPECT_EQ(jpeg[3], 0xE0);  // our encoder writes APP0 first
  ExpectDecodes(jpeg, 320, 240);
}

TEST_F(LiveDisplay, AnMjpegSnapshotIsTheReceivedImageItself) {
  Start({"--video", "jpeg"});
  const fs::path path = dir / "b.jpg";
  ASSERT_EQ(KVNET_ClientCapturePicture(client, path.c_str()), 1);
  const auto jpeg = WaitForJpeg(path);
  ASSERT_FALSE(jpeg.empty());
  // The image rebuilt from RFC 2435 packets: DQT right after SOI, as the receiver writes it.
  EXPECT_EQ(jpeg[2], 0xFF);
  EXPECT_EQ(jpeg[3], 0xDB);
  ExpectDecodes(jpeg, 320, 240);
}

// The capture events (event 8) as (id, result) pairs, in order.
std::vector<std::pair<int32_t, int32_t>> CaptureEvents() {
  std::vector<std::pair<int32_t, int32_t>> out;
  for (const SdkEvent& e : EventLog::Get().Events())
    if (e.event == KVNET_EVENT_CAPTURE) out.push_back({KVNET_CAPTURE_REQUEST_OF(e.detail), KVNET_CAPTURE_RESULT_OF(e.detail)});
  return out;
}

bool WaitForCapture(int32_t id, int32_t result) {
  return EventLog::Get().WaitFor(KVNET_EVENT_CAPTURE, int32_t((uint32_t(id) << 3) | uint32_t(result)), 1, 5000);
}

std::mutex g_log_mutex;
std::vector<std::string> g_log_lines;
void KeepLine(int32_t, KVNET_HANDLE, const char* line, void*) {
  std::lock_guard<std::mutex> g(g_log_mutex);
  g_log_lines.push_back(line);
}
bool Logged(const std::string& text) {
  std::lock_guard<std::mutex> g(g_log_mutex);
  for (const std::string& l : g_log_lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// With the completion event on, each request ends with one event: written for the one served, replaced
// for one a later request replaced, failed (with its log line) for one whose folder went away, cancelled
// for one the client's stop left; the pending query follows them. The view stays off throughout: a
// request with its event asked for makes the client decode from the next key frame. The camera's first
// picture comes a second after PLAY, so that what is asked before it surely waits. Both codecs.
TEST_F(LiveDisplay, EachSnapshotRequestEndsWithOneEvent) {
  for (const char* codec : {"h264", "jpeg"}) {
    SCOPED_TRACE(codec);
    {
      std::lock_guard<std::mutex> g(g_log_mutex);
      g_log_lines.clear();
    }
    ASSERT_EQ(KVNET_SetLogCallback(KVNET_LOG_INFO, KeepLine, nullptr), 1);
    Start({"--video", codec, "--play-delay", "1000"});
    const fs::path first = dir / codec / "first.jpg", second = dir / codec / "second.jpg";
    EXPECT_EQ(KVNET_SetCaptureNotify(client, 2), 0);
    ASSERT_EQ(KVNET_SetCaptureNotify(client, 1), 1);
    ASSERT_EQ(KVNET_ClientStopView(client), 1);
    const int32_t a = KVNET_ClientCapturePicture(client, first.c_str());
    ASSERT_GT(a, 0);
    EXPECT_EQ(KVNET_ClientCapturePending(client), a);
    // A folder that is gone (a file in its place) when the picture comes: failed, and a line says why.
    const fs::path gone = dir / codec / "gone";
    const int32_t c = KVNET_ClientCapturePicture(client, (gone / "c.jpg").c_str());
    ASSERT_GT(c, 0);
    EXPECT_NE(a, c);
    EXPECT_TRUE(WaitForCapture(a, KVNET_CAPTURE_REPLACED));
    EXPECT_EQ(KVNET_ClientCapturePending(client), c);
    fs::remove_all(gone);
    { std::ofstream(gone) << "a file, not a folder"; }
    ASSERT_TRUE(WaitForCapture(c, KVNET_CAPTURE_FAILED));
    EXPECT_TRUE(Logged("snapshot: not written"));
    EXPECT_FALSE(fs::exists(first));
    EXPECT_TRUE(Logged("a later request replaced it"));

    const int32_t b = KVNET_ClientCapturePicture(client, second.c_str());
    ASSERT_GT(b, 0);
    ASSERT_TRUE(WaitForCapture(b, KVNET_CAPTURE_WRITTEN));
    EXPECT_EQ(KVNET_ClientCapturePending(client), 0);
    ExpectDecodes(ReadFile(second), 320, 240);  // whole when the event comes

    // A request the client's stop leaves (asked before the camera's first picture).
    KVNET_ClientStop(client);
    client = nullptr;
    Start({"--video", codec, "--play-delay", "1000"});
    ASSERT_EQ(KVNET_SetCaptureNotify(client, 1), 1);
    ASSERT_EQ(KVNET_ClientStopView(client), 1);
    const int32_t d = KVNET_ClientCapturePicture(client, (dir / codec / "d.jpg").c_str());
    ASSERT_GT(d, 0);
    KVNET_ClientStop(client);
    client = nullptr;
    EXPECT_TRUE(WaitForCapture(d, KVNET_CAPTURE_CANCELLED));
    EXPECT_FALSE(fs::exists(dir / codec / "d.jpg"));
    const std::vector<std::pair<int32_t, int32_t>> want = {
        {a, KVNET_CAPTURE_REPLACED}, {c, KVNET_CAPTURE_FAILED}, {b, KVNET_CAPTURE_WRITTEN}, {d, KVNET_CAPTURE_CANCELLED}};
    EXPECT_EQ(CaptureEvents(), want);  // exactly one each
    KVNET_SetLogCallback(KVNET_LOG_INFO, nullptr, nullptr);
    camsim.reset();
    EventLog::Get().Clear();
  }
}

// Without the completion event a snapshot waits for the view, as always: a live client whose view is
// off decodes for a picture callback, yet the request stays pending and nothing is written until the
// view is on again.
TEST_F(LiveDisplay, WithoutTheNotificationASnapshotWaitsForTheView) {
  for (const char* codec : {"h264", "jpeg"}) {
    SCOPED_TRACE(codec);
    Start({"--video", codec});
    const fs::path path = dir / codec / "waits.jpg";
    ASSERT_EQ(KVNET_ClientStopView(client), 1);
    ASSERT_EQ(KVNET_ClientCapturePicture(client, path.c_str()), 1);
    struct Count {
      std::mutex m;
      std::condition_variable cv;
      int pictures = 0;
    } count;
    ASSERT_EQ(KVNET_SetPictureCallback(
                  client,
                  [](KVNET_HANDLE, const KVNET_PICTURE*, void* user) {
                    auto* n = static_cast<Count*>(user);
                    std::lock_guard<std::mutex> g(n->m);
                    ++n->pictures;
                    n->cv.notify_all();
                  },
                  &count),
              1);
    {
      std::unique_lock<std::mutex> g(count.m);
      ASSERT_TRUE(count.cv.wait_for(g, std::chrono::seconds(5), [&] { return count.pictures >= 5; }));
    }
    ASSERT_EQ(KVNET_SetPictureCallback(client, nullptr, nullptr), 1);
    EXPECT_GT(KVNET_ClientCapturePending(client), 0);  // five pictures decoded, none taken
    EXPECT_FALSE(fs::exists(path));
    ASSERT_EQ(KVNET_ClientStartView(client), 1);
    ExpectDecodes(WaitForJpeg(path), 320, 240);
    EXPECT_EQ(KVNET_ClientCapturePending(client), 0);
    KVNET_ClientStop(client);
    client = nullptr;
    EXPECT_TRUE(CaptureEvents().empty());
    camsim.reset();
    EventLog::Get().Clear();
  }
}

// A host that never asks for the event gets 1 and no capture event, as always.
TEST_F(LiveDisplay, WithoutTheNotificationNoCaptureEventComes) {
  Start({"--video", "jpeg"});
  const fs::path path = dir / "plain.jpg";
  ASSERT_EQ(KVNET_ClientCapturePicture(client, path.c_str()), 1);
  ASSERT_FALSE(WaitForJpeg(path).empty());
  ASSERT_EQ(KVNET_ClientCapturePicture(client, (dir / "p2.jpg").c_str()), 1);
  ASSERT_EQ(KVNET_ClientCapturePicture(client, (dir / "p3.jpg").c_str()), 1);
  ASSERT_FALSE(WaitForJpeg(dir / "p3.jpg").empty());
  KVNET_ClientStop(client);
  client = nullptr;
  EXPECT_TRUE(CaptureEvents().empty());
}

TEST_F(LiveDisplay, CallsCheckTheirArguments) {
  Start({"--video", "jpeg"});
  EXPECT_EQ(KVNET_ClientCapturePicture(client, ""), 0);
  EXPECT_EQ(KVNET_ClientCapturePicture(client, nullptr), 0);
  EXPECT_EQ(KVNET_ClientCapturePicture(client, "bare-name.jpg"), 0);
  EXPECT_EQ(KVNET_ClientCapturePicture(client, (dir / std::string(300, 'x')).c_str()), 0);
  EXPECT_EQ(KVNET_ClientCapturePicture(nullptr, (dir / "c.jpg").c_str()), 0);
  EXPECT_EQ(KVNET_ClientSetStreamPlayMode(client, 2), nullptr);
  EXPECT_EQ(KVNET_ClientSetStreamPlayMode(client, 1), client);
  EXPECT_EQ(KVNET_ClientSetWnd(nullptr, 0), 1);
  EXPECT_EQ(KVNET_ClientVerticalFlip(client, 1), client);
  EXPECT_EQ(KVNET_ClientRotate180(nullptr, 1), nullptr);
  EXPECT_EQ(KVNET_ClientShowMDRegion(client, 3), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(KVNET_ClientRefreshWnd(client), 1);  // a picture was drawn: it can be drawn again
  ASSERT_EQ(KVNET_ClientStopView(client), 1);
  EXPECT_EQ(KVNET_ClientRefreshWnd(client), 0);  // view disabled
}

// A client whose view is off records without loading libavcodec; the decoder opens when the view
// comes on, and pictures are drawn from then on.
TEST_F(LiveDisplay, WithTheViewOffTheDecoderOpensOnlyWhenTheViewComesOn) {
  std::string error;
  camsim = CamsimProcess::Start({"--video", "h264", "--size", "320x240", "--audio", "none"}, &error);
  ASSERT_TRUE(camsim) << error;
  KVNET_HOST_PARAM p = LiveParams(*camsim);
  p.video_window = window;
  p.view_enabled = 0;
  client = KVNET_ClientStart(&p);
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_LINK, KVNET_LINK_CONNECTED));
  const std::string avi = (dir / "view_off.avi").string();
  ASSERT_EQ(KVNET_ClientStartRecord(client, avi.c_str(), 0), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_FALSE(IsDecoderLibraryLoaded());
  EXPECT_EQ(KVNET_GetDecodedPictures(client), 0u);
  ASSERT_EQ(KVNET_ClientStartView(client), 1);
  for (int i = 0; i < 250 && KVNET_GetDecodedPictures(client) < 5; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(KVNET_GetDecodedPictures(client), 5u);
  EXPECT_TRUE(IsDecoderLibraryLoaded());
  KVNET_ClientStopRecord(client);
  EXPECT_TRUE(fs::exists(avi));
}

}  // namespace
