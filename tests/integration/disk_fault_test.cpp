// A live client records onto a small disk that fills up while both recordings run: nothing crashes,
// the host's calls keep answering, each file holds what reached it (the AVI file reads with ffprobe,
// the alarm file loads with its index rebuilt), and the next recordings on a disk with room work.
//
// The small disk is a 2 MiB tmpfs mounted in a mount namespace of the test process's own, so that
// nothing outside sees it and it goes with the process. Where that is not allowed (no CAP_SYS_ADMIN),
// the process's file size limit stands in for it: each file then stops growing at 2 MiB, as on a
// full disk (the recorder sees the same failed writes).
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <chrono>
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
    ASSERT_EQ(KVNET_Startup(0, 0, EventLog::Callback, 0), 1);
    KVNET_SetWaitTime(2, 1, 1);
  }
  void TearDown() override {
    if (client) KVNET_ClientStop(client);
    KVNET_Cleanup();
    limit.reset();
    if (tmpfs) umount2(small.c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  bool Full(const fs::path& avi, const fs::path& alarm) {
    if (!tmpfs) return FileSize(avi) + 65536 > kDiskBytes && FileSize(alarm) + 524288 > kDiskBytes;
    struct statvfs s {};
    return statvfs(small.c_str(), &s) == 0 && s.f_bavail == 0;
  }

  fs::path dir, small, free_disk;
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
  ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_RECORD, KVNET_RECORD_BEGUN));
  ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_RECORD, KVNET_ALARM_RECORD_BEGUN));
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!Full(avi, alarm) && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(100));
  ASSERT_TRUE(Full(avi, alarm)) << FileSize(avi) << " + " << FileSize(alarm);
  std::this_thread::sleep_for(milliseconds(1500));  // more blocks that do not fit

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
  EXPECT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_RECORD, KVNET_RECORD_STOPPED));
  EXPECT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_RECORD, KVNET_ALARM_RECORD_STOPPED));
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
