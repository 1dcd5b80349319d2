// A live client records onto a small disk that fills up while both recordings run: the SDK ends both
// as its own stop does ((6,1) then (6,4); (6,3) then (6,5)) and logs why, nothing crashes, the
// host's calls keep answering, each file holds what reached it (the AVI file reads with ffprobe
// without a warning, the alarm file loads with its index rebuilt), and the next recordings on a disk
// with room work.
//
// The small disk is a 2 MiB tmpfs mounted in a mount namespace of the test process's own, so that
// nothing outside sees it and it goes with the process. Where that is not allowed (no CAP_SYS_ADMIN),
// the process's file size limit stands in for it: each file then stops growing at 2 MiB, as on a
// full disk (the recorder sees the same failed writes).
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "integration/live_client_fixture.h"
#include "record/record_test_util.h"
#include "sdk/record/alarm_file.h"

namespace {

using namespace tovex::testing;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint64_t kDiskBytes = 2u << 20;

uint64_t FileSize(const fs::path& p) {
  std::error_code ec;
  const uint64_t n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

struct DiskFault : ::testing::Test {
  void SetUp() override {
    char tmpl[] = "/tmp/diskfaultXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    small = dir / "small";
    free_disk = dir / "free";
    fs::create_directories(small);
    fs::create_directories(free_disk);
    // Before any thread exists: a mount namespace needs a process that shares its file system
    // attributes with no other thread.
    const std::string options = "size=" + std::to_string(kDiskBytes);
    tmpfs = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            mount("tmpfs", small.c_str(), "tmpfs", 0, options.c_str()) == 0;
    RecordProperty("small_disk", tmpfs ? "tmpfs" : "RLIMIT_FSIZE");
    if (!tmpfs) std::printf("no tmpfs here (%s): the file size limit stands in for the small disk\n", strerror(errno));

    EventLog::Get().Clear();
    log_path = dir / "sdk.log";
    setenv("TOVEXLINK_LOG", log_path.c_str(), 1);
    ASSERT_EQ(KVNET_Startup(0, 0, EventLog::Callback, 0), 1);
    KVNET_SetWaitTime(2, 1, 1);
  }
  void TearDown() override {
    if (client) KVNET_ClientStop(client);
    KVNET_Cleanup();
    unsetenv("TOVEXLINK_LOG");
    limit.reset();
    if (tmpfs) umount2(small.c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir, small, free_disk, log_path;
  bool tmpfs = false;
  std::unique_ptr<rectest::FileSizeLimit> limit;
  KVNET_HANDLE client = nullptr;
};

TEST_F(DiskFault, ARecordingOntoADiskThatFillsUpEndsAsFarAsItGot) {
  std::string error;
  auto camsim = CamsimProcess::Start({"--video", "h264", "--size", "640x480", "--fps", "25", "--gop", "10",
                                      "--kbps", "4096", "--noise", "40", "--audio", "pcmu"},
                                     &error);
  ASSERT_TRUE(camsim) << error;
  if (!tmpfs) limit = std::make_unique<rectest::FileSizeLimit>(kDiskBytes);  // after the simulator started
  KVNET_HOST_PARAM p = LiveParams(*camsim);
  client = KVNET_ClientStart(&p);
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_LINK, KVNET_LINK_CONNECTED));

  const fs::path avi = small / "rec.avi", alarm = small / "alarm.264";
  ASSERT_EQ(KVNET_ClientStartRecord(client, avi.c_str(), 0), 1);
  ASSERT_EQ(KVNET_ClientStartAlarmRecord(client, alarm.c_str(), 600), 1);
  ASSERT_TRUE(EventLog::Get().WaitFor(6, 0));
  ASSERT_TRUE(EventLog::Get().WaitFor(6, 2));
  // The disk fills; the SDK ends both recordings itself.
  ASSERT_TRUE(EventLog::Get().WaitFor(6, 4, 1, 30000)) << FileSize(avi) << " + " << FileSize(alarm);
  ASSERT_TRUE(EventLog::Get().WaitFor(6, 5, 1, 10000)) << FileSize(avi) << " + " << FileSize(alarm);
  std::string order;
  for (const SdkEvent& e : EventLog::Get().Events())
    if (e.event == 6) order += std::to_string(e.detail);
  EXPECT_NE(order.find("14"), std::string::npos) << "6/1 right before 6/4: " << order;
  EXPECT_NE(order.find("35"), std::string::npos) << "6/3 right before 6/5: " << order;
  const int32_t cause = tmpfs ? ENOSPC : EFBIG;
  int32_t errno_of[2] = {};
  ASSERT_EQ(KVNET_GetRecordError(client, 0, &errno_of[0]), 1);
  ASSERT_EQ(KVNET_GetRecordError(client, 1, &errno_of[1]), 1);
  EXPECT_EQ(errno_of[0], cause);
  EXPECT_EQ(errno_of[1], cause);
  const std::vector<uint8_t> log_bytes = rectest::ReadFile(log_path.string());
  const std::string log(log_bytes.begin(), log_bytes.end());
  EXPECT_NE(log.find(": recording: writing " + avi.string() + " failed (" + strerror(cause) + ")"), std::string::npos)
      << log;
  EXPECT_NE(log.find(": alarm recording: writing " + alarm.string() + " failed (" + strerror(cause) + ")"),
            std::string::npos)
      << log;

  // What is left of the disk is taken, so that the host's calls meet a full disk.
  if (tmpfs) {
    FILE* filler = fopen((small / "filler").c_str(), "wb");
    ASSERT_NE(filler, nullptr);
    static const char kBlock[4096] = {};
    while (fwrite(kBlock, 1, sizeof kBlock, filler) == sizeof kBlock) {
    }
    fclose(filler);
  }

  // The host's calls answer at once while the disk is full. A snapshot request is taken (the display
  // thread writes it later); one that does not fit leaves no cut file behind.
  const auto t0 = Clock::now();
  EXPECT_EQ(KVNET_GetClientState(client), uint32_t(KVNET_LINK_CONNECTED));
  int32_t kbps = 0, rate = 0;
  EXPECT_EQ(KVNET_GetBitStreamInfo(client, &kbps, &rate), 1);
  EXPECT_GT(kbps, 0);
  EXPECT_EQ(KVNET_ClientCapturePicture(client, (small / "full.jpg").c_str()), 1);
  EXPECT_EQ(KVNET_ClientStopRecord(client), 1);
  EXPECT_EQ(KVNET_ClientStopAlarmRecord(client), 1);
  EXPECT_LT(Clock::now() - t0, milliseconds(2000));
  limit.reset();
  if (tmpfs) {
    std::this_thread::sleep_for(milliseconds(500));  // a few pictures: the request has been served
    EXPECT_FALSE(fs::exists(small / "full.jpg"));
  }
  EXPECT_EQ(KVNET_ClientCapturePicture(client, (free_disk / "ok.jpg").c_str()), 1);

  // What reached the disk reads: the AVI file's pictures, the alarm file's records.
  const auto streams = rectest::ProbeStreams(avi.string());
  ASSERT_FALSE(streams.empty()) << "ffprobe cannot read " << avi;
  EXPECT_EQ(streams[0].at("codec_name"), "h264");
  EXPECT_GT(std::stoi(streams[0].at("nb_read_frames")), 10);
  EXPECT_EQ(rectest::DecodeWarnings(avi.string()), "");
  AlarmFileInfo info;
  ASSERT_TRUE(rectest::LoadAlarmPath(alarm.string(), &info, false));
  EXPECT_FALSE(info.index.entries.empty());

  // The next recordings, on a disk with room, are whole.
  const fs::path avi2 = free_disk / "next.avi", alarm2 = free_disk / "next.264";
  ASSERT_EQ(KVNET_ClientStartRecord(client, avi2.c_str(), 0), 1);
  ASSERT_EQ(KVNET_ClientStartAlarmRecord(client, alarm2.c_str(), 600), 1);
  ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_RECORD, KVNET_RECORD_BEGUN, 2));
  ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_RECORD, KVNET_ALARM_RECORD_BEGUN, 2));
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_EQ(KVNET_ClientStopRecord(client), 1);
  EXPECT_EQ(KVNET_ClientStopAlarmRecord(client), 1);
  const auto next = rectest::ProbeStreams(avi2.string());
  ASSERT_FALSE(next.empty());
  EXPECT_GT(std::stoi(next[0].at("nb_read_frames")), 20);
  AlarmFileInfo info2;
  ASSERT_TRUE(rectest::LoadAlarmPath(alarm2.string(), &info2, false));
  EXPECT_TRUE(info2.index_found);
  EXPECT_FALSE(info2.index.entries.empty());
  EXPECT_GT(FileSize(free_disk / "ok.jpg"), 1000u);
  EXPECT_EQ(KVNET_GetClientState(client), uint32_t(KVNET_LINK_CONNECTED));
}

}  // namespace
