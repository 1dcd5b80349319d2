// Display calls of a live client: snapshots of both codecs, and the calls' argument rules.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "integration/live_client_fixture.h"
#include "platform/window/window.h"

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

}  // namespace
