// Recording through the live path: AVI and alarm files written from a camsim stream, read back by
// ffprobe/ffmpeg and by the alarm file reader; the SDK's own stops of a recording.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <time.h>

#include "integration/live_client_fixture.h"
#include "support/shell.h"
#include "platform/tick/tick.h"
#include "sdk/record/alarm_file.h"

namespace {

using namespace tovex::testing;
namespace fs = std::filesystem;

std::string Shell(const std::string& command) { return ShellOutput(command); }

struct LiveRecord : ::testing::Test {
  void SetUp() override {
    EventLog::Get().Clear();
    ASSERT_EQ(KVNET_Startup(0, 0, EventLog::Callback, 0), 1);
    KVNET_SetWaitTime(2, 1, 1);
    char tmpl[] = "/tmp/liverecXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    if (client) KVNET_ClientStop(client);
    KVNET_Cleanup();
    fs::remove_all(dir);
  }
  fs::path dir;
  KVNET_HANDLE client = nullptr;
};

TEST_F(LiveRecord, AnH264RecordingIsAnAviThatFfmpegDecodesAndAnIndexedAlarmFile) {
  std::string error;
  auto camsim = CamsimProcess::Start({"--video", "h264", "--size", "320x240", "--fps", "25", "--gop", "10",
                                      "--audio", "pcmu"}, &error);
  ASSERT_TRUE(camsim) << error;
  KVNET_HOST_PARAM p = LiveParams(*camsim);
  client = KVNET_ClientStart(&p);
  ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_LINK, KVNET_LINK_CONNECTED));
  const std::string avi = (dir / "sub" / "normal.avi").string();
  const std::string alarm = (dir / "alarm.264").string();
  ASSERT_EQ(KVNET_ClientStartRecord(client, avi.c_str(), 0), 1);
  ASSERT_EQ(KVNET_ClientStartAlarmRecord(client, alarm.c_str(), 60), 1);
  ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_RECORD, KVNET_RECORD_BEGUN));  // begun at a key frame
  ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_RECORD, KVNET_ALARM_RECORD_BEGUN));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ASSERT_EQ(KVNET_ClientStopRecord(client), 1);
  ASSERT_EQ(KVNET_ClientStopAlarmRecord(client), 1);
  EXPECT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_RECORD, KVNET_RECORD_STOPPED));
  EXPECT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_RECORD, KVNET_ALARM_RECORD_STOPPED));

  const std::string probe = Shell("ffprobe -v error -count_frames -show_entries "
                                "stream=codec_name,width,height,nb_read_frames,sample_rate,channels -of csv=p=0 '" +
                                avi + "'");
  int w = 0, h = 0, frames = 0, rate = 0, channels = 0;
  char codec[32] = {0}, acodec[32] = {0};
  ASSERT_EQ(sscanf(probe.c_str(), "%31[^,],%d,%d,%d\n%31[^,],%d,%d", codec, &w, &h, &frames, acodec, &rate, &channels),
            7)
      << probe;
  EXPECT_STREQ(codec, "h264");
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 240);
  EXPECT_GE(frames, 40);  // about 2.5 s at 25 pictures per second
  EXPECT_LE(frames, 90);
  EXPECT_STREQ(acodec, "pcm_s16le");
  EXPECT_EQ(rate, 16000);
  EXPECT_EQ(channels, 1);
  // Every recorded picture decodes, starting at the first (ffmpeg stops at a decoding error with
  // -xerror; it notes the stream header's missing extradata, which the format never carries).
  const std::string decoded =
      Shell("ffmpeg -v quiet -xerror -i '" + avi + "' -map 0:v -f framemd5 - 2>/dev/null | grep -c '^0,'");
  EXPECT_EQ(atoi(decoded.c_str()), frames);

  FILE* f = fopen(alarm.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  AlarmFileInfo info;
  ASSERT_TRUE(LoadAlarmFile(f, alarm.c_str(), &info));
  fclose(f);
  EXPECT_TRUE(info.index_found);
  EXPECT_EQ(info.params.video_payload, KVNET_VIDEO_H264);
  EXPECT_EQ(info.params.width, 320);
  // GOP 10 at 25 pictures per second: a key frame every 0.4 s.
  EXPECT_GE(info.index.entries.size(), 5u);
}

TEST_F(LiveRecord, AFrameSizeChangeAtAReconnectionStopsTheNormalRecording) {
  std::string error;
  auto first = CamsimProcess::Start({"--video", "jpeg", "--size", "320x240"}, &error);
  ASSERT_TRUE(first) << error;
  const uint16_t http = first->camera(0).http;
  KVNET_HOST_PARAM p = LiveParams(*first);
  KVNET_SetWaitTime(1, -1, 1);
  client = KVNET_ClientStart(&p);
  ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_LINK, KVNET_LINK_CONNECTED));
  const std::string avi = (dir / "normal.avi").string();
  ASSERT_EQ(KVNET_ClientStartRecord(client, avi.c_str(), 0), 1);
  ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_RECORD, KVNET_RECORD_BEGUN));
  first.reset();  // the camera goes away: lost, then failed attempts (retrying)
  ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_LINK, KVNET_LINK_LOST));
  ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_LINK, KVNET_LINK_RETRYING));
  auto second = CamsimProcess::Start({"--video", "jpeg", "--size", "640x480", "--http-port", std::to_string(http)},
                                     &error);
  ASSERT_TRUE(second) << error;
  ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_LINK, KVNET_LINK_CONNECTED, 2));
  ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_RECORD, KVNET_RECORD_STOPPED_BY_SDK));
  // 6/1 came first, then 6/4.
  const auto events = EventLog::Get().Events();
  int stopped = -1, by_sdk = -1;
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].event == KVNET_EVENT_RECORD && events[i].detail == KVNET_RECORD_STOPPED && stopped < 0)
      stopped = int(i);
    if (events[i].event == KVNET_EVENT_RECORD && events[i].detail == KVNET_RECORD_STOPPED_BY_SDK && by_sdk < 0)
      by_sdk = int(i);
  }
  EXPECT_GE(stopped, 0);
  EXPECT_LT(stopped, by_sdk);
  EXPECT_EQ(KVNET_ClientStopRecord(client), 1);  // nothing left to stop
}

// Pre-recording: with 5 s kept, an alarm recording (and a normal one) started now begins at a key
// frame at least 4.5 s before the start, with the times the frames arrived at; the AVI file holds
// those pictures too, each once.
TEST_F(LiveRecord, WithPreRecordARecordingBeginsSecondsBeforeItsStartAtAKeyFrame) {
  std::string error;
  auto camsim = CamsimProcess::Start({"--video", "h264", "--size", "320x240", "--fps", "25", "--gop", "10",
                                      "--audio", "pcmu"}, &error);
  ASSERT_TRUE(camsim) << error;
  KVNET_HOST_PARAM p = LiveParams(*camsim);
  client = KVNET_ClientStart(&p);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(KVNET_SetPreRecord(client, 31), 0) << "at most 30 s";
  EXPECT_EQ(KVNET_SetPreRecord(client, -1), 0);
  ASSERT_EQ(KVNET_SetPreRecord(client, 5), 1);
  ASSERT_TRUE(EventLog::Get().WaitFor(1, 0));
  std::this_thread::sleep_for(std::chrono::milliseconds(6500));  // more than the 5 s kept
  const std::string avi = (dir / "pre.avi").string();
  const std::string alarm = (dir / "pre.264").string();
  const uint32_t alarm_at = GetTickCount();
  ASSERT_EQ(KVNET_ClientStartAlarmRecord(client, alarm.c_str(), 60), 1);
  ASSERT_EQ(KVNET_ClientStartRecord(client, avi.c_str(), 0), 1);
  // Both begin at once, from the ring.
  EXPECT_TRUE(EventLog::Get().WaitFor(6, 2, 1, 0));
  EXPECT_TRUE(EventLog::Get().WaitFor(6, 0, 1, 0));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  ASSERT_EQ(KVNET_ClientStopAlarmRecord(client), 1);
  ASSERT_EQ(KVNET_ClientStopRecord(client), 1);

  FILE* f = fopen(alarm.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  AlarmFileInfo info;
  ASSERT_TRUE(LoadAlarmFile(f, alarm.c_str(), &info));
  fclose(f);
  ASSERT_TRUE(info.index_found);
  ASSERT_FALSE(info.index.entries.empty());
  const AlarmIndexEntry& first = info.index.entries.front();
  EXPECT_EQ(first.offset, uint32_t(kAlarmFileHeaderBytes)) << "the file begins with a key frame";
  const int32_t before_ms = int32_t(alarm_at - first.time_ms);
  EXPECT_GE(before_ms, 4500);
  EXPECT_LE(before_ms, 5000 + 400 + 500) << "5 s, a key-frame group and some slack";
  // Index times rise: no frame came twice or out of order.
  for (size_t i = 1; i < info.index.entries.size(); ++i)
    EXPECT_GT(int32_t(info.index.entries[i].time_ms - info.index.entries[i - 1].time_ms), 0) << i;

  // The AVI file: 5 s and more before its start and the second after, every picture decoding once.
  const std::string frames = Shell("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                   "stream=nb_read_frames -of csv=p=0 '" + avi + "'");
  EXPECT_GE(atoi(frames.c_str()), 25 * 5 + 20) << frames;
  EXPECT_LE(atoi(frames.c_str()), 25 * 7) << frames;
  const std::string decoded =
      Shell("ffmpeg -v quiet -xerror -i '" + avi + "' -map 0:v -f framemd5 - 2>/dev/null | grep -c '^0,'");
  EXPECT_EQ(atoi(decoded.c_str()), atoi(frames.c_str()));
  const std::string distinct =
      Shell("ffmpeg -v quiet -i '" + avi + "' -map 0:v -c copy -f framemd5 - 2>/dev/null | grep '^0,' | "
            "awk -F, '{print $6}' | sort -u | wc -l");
  EXPECT_EQ(atoi(distinct.c_str()), atoi(frames.c_str())) << "a picture written twice";

  ASSERT_EQ(KVNET_SetPreRecord(client, 0), 1);
}

// Segments of 1 s from a live stream with a key frame every 10 pictures: every file but the last
// holds a whole number of key-frame groups (it ends right before the key frame that begins the next),
// begins with a key frame, and no picture is in two files.
TEST_F(LiveRecord, SegmentsOfALiveStreamSplitAtKeyFramesWithNoPictureLostOrTwice) {
  std::string error;
  auto camsim = CamsimProcess::Start({"--video", "h264", "--size", "320x240", "--fps", "25", "--gop", "10",
                                      "--noise", "20", "--audio", "pcmu"}, &error);
  ASSERT_TRUE(camsim) << error;
  KVNET_HOST_PARAM p = LiveParams(*camsim);
  client = KVNET_ClientStart(&p);
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(EventLog::Get().WaitFor(1, 0));
  const fs::path folder = dir / "segments";
  ASSERT_EQ(KVNET_ClientStartSegmentedRecord(client, folder.c_str(), "cam", 1), 1);
  ASSERT_TRUE(EventLog::Get().WaitFor(6, 0, 4, 10000));  // four files begun
  ASSERT_EQ(KVNET_ClientStopRecord(client), 1);
  const auto events = EventLog::Get().Events();
  int begun = 0, ended_by_sdk = 0;
  for (const SdkEvent& e : events) {
    begun += e.event == 6 && e.detail == 0;
    ended_by_sdk += e.event == 6 && e.detail == 4;
  }
  EXPECT_EQ(ended_by_sdk, begun - 1);

  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(folder)) files.push_back(e.path());
  ASSERT_EQ(int(files.size()), begun);
  std::sort(files.begin(), files.end());  // one a second or slower: their names sort as they began
  std::set<std::string> seen;
  size_t total = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].string());
    // Per picture: its hash (framemd5 of the packets as they are in the file).
    const std::string rows =
        Shell("ffmpeg -v quiet -i '" + files[i].string() + "' -map 0:v -c copy -f framemd5 - 2>/dev/null | grep '^0,'");
    std::istringstream lines(rows);
    size_t pictures = 0;
    for (std::string line; std::getline(lines, line); ++pictures) {
      const std::string hash = line.substr(line.rfind(',') + 1);
      EXPECT_TRUE(seen.insert(hash).second) << "a picture in two files: " << line;
    }
    ASSERT_GT(pictures, 0u);
    total += pictures;
    // The index flags every picture a key frame; the decoder tells the real one.
    const std::string first_type = Shell("ffprobe -v error -select_streams v:0 -show_entries frame=pict_type "
                                         "-read_intervals '%+#1' -of csv=p=0 '" + files[i].string() + "'");
    EXPECT_EQ(first_type.substr(0, 1), "I") << "each file begins at a key frame";
    if (i + 1 < files.size()) {
      EXPECT_EQ(pictures % 10, 0u) << "whole key-frame groups: none lost at the change";
      EXPECT_GE(pictures, 25u) << "at least the segment's second";
    }
  }
  EXPECT_EQ(seen.size(), total);
}

// The pictures of a recording in the order of the file: a hash of each packet as stored.
std::vector<std::string> PictureHashes(const std::string& path) {
  const std::string rows =
      Shell("ffmpeg -v quiet -i '" + path + "' -map 0:v -c copy -f framemd5 - 2>/dev/null | grep '^0,'");
  std::vector<std::string> hashes;
  std::istringstream lines(rows);
  for (std::string line; std::getline(lines, line);) hashes.push_back(line.substr(line.rfind(',') + 1));
  return hashes;
}

int64_t MonotonicUs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);  // the simulator's log clock
  return int64_t(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// Ten segments of 3 s, as AVI and as MP4 at once (a client and a simulator each, a key frame every
// second): the simulator logs each picture it sent; once it has stopped, the files together hold
// exactly the pictures it sent from the key frame that followed the start to its last, none twice,
// each file beginning at a key frame and holding whole key-frame groups.
TEST_F(LiveRecord, TenSegmentsOfThreeSecondsHoldExactlyThePicturesTheSimulatorSent) {
  struct Run {
    const char* name;
    int32_t format;
    const char* extension;
    std::unique_ptr<CamsimProcess> camsim;
    KVNET_HANDLE client = nullptr;
    fs::path folder;
  };
  std::array<Run, 2> runs{Run{"avi", KVNET_RECORD_FORMAT_AVI, ".avi"}, Run{"mp4", KVNET_RECORD_FORMAT_MP4, ".mp4"}};
  std::string error;
  for (Run& r : runs) {
    r.camsim = CamsimProcess::Start({"--video", "h264", "--size", "320x240", "--fps", "25", "--gop", "25", "--noise",
                                     "20"}, &error);
    ASSERT_TRUE(r.camsim) << error;
    KVNET_HOST_PARAM p = LiveParams(*r.camsim);
    r.client = KVNET_ClientStart(&p);
    ASSERT_NE(r.client, nullptr);
    ASSERT_EQ(KVNET_SetRecordFormat(r.client, r.format), 1);
    r.folder = dir / r.name;
  }
  ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_LINK, KVNET_LINK_CONNECTED, 2));
  const int64_t started_us = MonotonicUs();
  for (Run& r : runs) ASSERT_EQ(KVNET_ClientStartSegmentedRecord(r.client, r.folder.c_str(), "cam", 3), 1) << r.name;
  // The eleventh file begun: ten have ended.
  const auto files_of = [](const Run& r) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(r.folder)) files.push_back(e.path());
    std::sort(files.begin(), files.end());  // one each 3 s: their names sort as they began
    return files;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(45);
  while ((files_of(runs[0]).size() < 11 || files_of(runs[1]).size() < 11) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (Run& r : runs) {
    ASSERT_GE(files_of(r).size(), 11u) << r.name;
    EXPECT_EQ(r.camsim->Stop(), 0);  // the last picture sent is the last one recorded
  }
  ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_LINK, KVNET_LINK_LOST, 2));
  for (Run& r : runs) {
    SCOPED_TRACE(r.name);
    ASSERT_EQ(KVNET_ClientStopRecord(r.client), 1);
    struct Sent {
      bool key;
      int64_t at_us;
    };
    std::vector<Sent> sent;
    int64_t conn = -1;
    for (const nlohmann::json& e : r.camsim->ReadLog()) {
      if (e["ev"] != "frame_sent" || e["stream"] != "video") continue;
      if (conn < 0) conn = e["conn"].get<int64_t>();
      EXPECT_EQ(e["conn"].get<int64_t>(), conn) << "one connection throughout";
      sent.push_back({e["key"].get<bool>(), e["t_us"].get<int64_t>()});
    }
    std::set<std::string> seen;
    size_t recorded = 0;
    const std::vector<fs::path> files = files_of(r);
    for (size_t i = 0; i < files.size(); ++i) {
      SCOPED_TRACE(files[i].string());
      EXPECT_EQ(files[i].extension(), r.extension);
      const std::vector<std::string> hashes = PictureHashes(files[i].string());
      ASSERT_FALSE(hashes.empty());
      for (const std::string& h : hashes) EXPECT_TRUE(seen.insert(h).second) << "a picture written twice";
      recorded += hashes.size();
      const std::string first_type = Shell("ffprobe -v error -select_streams v:0 -show_entries frame=pict_type "
                                           "-read_intervals '%+#1' -of csv=p=0 '" + files[i].string() + "'");
      EXPECT_EQ(first_type.substr(0, 1), "I") << "each file begins at a key frame";
      if (i + 1 < files.size()) {
        EXPECT_EQ(hashes.size() % 25, 0u) << "whole key-frame groups";
        EXPECT_GE(hashes.size(), 75u) << "at least the segment's 3 s";
      }
    }
    // The recorded pictures are the last `recorded` sent: they begin at a key frame sent about when
    // the recording started, and the key frame before it went out before the start.
    ASSERT_LE(recorded, sent.size());
    const size_t first = sent.size() - recorded;
    EXPECT_TRUE(sent[first].key) << "picture " << first << " of " << sent.size();
    EXPECT_LT(std::llabs(sent[first].at_us - started_us), 1500000) << "the first picture recorded left near the start";
    if (first >= 25) {
      EXPECT_LT(sent[first - 25].at_us, started_us) << "a key frame after the start was left out";
    }
  }
  for (Run& r : runs) KVNET_ClientStop(r.client);
}

// Without a loadable libavformat an MP4 recording is refused with one log line that says why, and
// the same client records AVI as before.
TEST_F(LiveRecord, WithoutLibavformatMp4IsRefusedWithALogLineAndAviStillRecords) {
  struct Capture {
    static void Take(int32_t, KVNET_HANDLE, const char* line, void* self) {
      auto* c = static_cast<Capture*>(self);
      std::lock_guard<std::mutex> g(c->mutex);
      c->text += std::string(line) + "\n";
    }
    std::mutex mutex;
    std::string text;
  } capture;
  KVNET_SetLogCallback(KVNET_LOG_DEBUG, &Capture::Take, &capture);
  setenv("TOVEXLINK_AVFORMAT", "/nonexistent/libavformat.so.59", 1);
  std::string error;
  auto camsim = CamsimProcess::Start({"--video", "h264", "--size", "320x240", "--gop", "10"}, &error);
  ASSERT_TRUE(camsim) << error;
  KVNET_HOST_PARAM p = LiveParams(*camsim);
  client = KVNET_ClientStart(&p);
  ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_LINK, KVNET_LINK_CONNECTED));
  ASSERT_EQ(KVNET_SetRecordFormat(client, KVNET_RECORD_FORMAT_MP4), 1);
  const std::string mp4 = (dir / "cam.mp4").string();
  EXPECT_EQ(KVNET_ClientStartRecord(client, mp4.c_str(), 0), 0);
  EXPECT_EQ(KVNET_ClientStartSegmentedRecord(client, (dir / "seg").c_str(), "cam", 2), 0);
  EXPECT_FALSE(fs::exists(mp4));
  EXPECT_FALSE(fs::exists(dir / "seg") && !fs::is_empty(dir / "seg"));
  {
    std::lock_guard<std::mutex> g(capture.mutex);
    EXPECT_NE(capture.text.find("cannot load /nonexistent/libavformat.so.59"), std::string::npos) << capture.text;
    EXPECT_NE(capture.text.find("no usable libavformat: " + mp4 + " is not recorded as MP4"), std::string::npos)
        << capture.text;
  }
  ASSERT_EQ(KVNET_SetRecordFormat(client, KVNET_RECORD_FORMAT_AVI), 1);
  const std::string avi = (dir / "cam.avi").string();
  ASSERT_EQ(KVNET_ClientStartRecord(client, avi.c_str(), 0), 1);
  ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_RECORD, KVNET_RECORD_BEGUN));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  ASSERT_EQ(KVNET_ClientStopRecord(client), 1);
  KVNET_SetLogCallback(KVNET_LOG_WARNING, nullptr, nullptr);
  unsetenv("TOVEXLINK_AVFORMAT");
  const std::string frames = Shell("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                   "stream=nb_read_frames -of csv=p=0 '" + avi + "'");
  EXPECT_GE(atoi(frames.c_str()), 10) << frames;
}

// Segment names take the camera's wall clock where its sender reports give one: a standard RTSP
// camera whose clock is two days behind names every segment (the first, made before its first frame,
// too) two days back; the native camera sends no reports, and its segments keep the host's clock.
TEST_F(LiveRecord, SegmentsAreNamedByTheCamerasClockWhereItSendsOne) {
  constexpr int64_t kOffsetS = -2 * 86400;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool standard;
    int64_t expect_offset_s;
  };
  const Case cases[] = {
      {"standard RTSP with sender reports",
       {"--rtsp-path", "/stream1", "--rtcp-interval", "0.2", "--rtcp-clock-offset", std::to_string(kOffsetS)},
       true, kOffsetS},
      {"native, no sender reports", {}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventLog::Get().Clear();
    std::vector<std::string> args = {"--video", "h264", "--size", "160x120", "--fps", "25", "--gop", "5", "--audio", "none"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string error;
    auto camsim = CamsimProcess::Start(args, &error);
    ASSERT_TRUE(camsim) << error;
    KVNET_HOST_PARAM p = LiveParams(*camsim);
    if (c.standard)
      snprintf(p.server_address, sizeof p.server_address, "rtsp://127.0.0.1:%d/stream1", int(camsim->camera().rtsp));
    client = KVNET_ClientStart(&p);
    ASSERT_NE(client, nullptr);
    struct Clock {
      std::atomic<int> frames{0};
      std::atomic<int64_t> capture_us{0};
    } clock;
    ASSERT_EQ(KVNET_SetFrameCallback(
                  client,
                  [](KVNET_HANDLE, const KVNET_FRAME_INFO* f, void* user) {
                    auto* k = static_cast<Clock*>(user);
                    if (f->capture_time_us != 0) k->capture_us = f->capture_time_us;
                    ++k->frames;
                  },
                  &clock),
              1);
    // The camera's clock known (or, without reports, frames flowing) before the recording starts.
    for (int i = 0; i < 200 && (c.standard ? clock.capture_us == 0 : clock.frames < 10); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_EQ(KVNET_SetFrameCallback(client, nullptr, nullptr), 1);
    if (c.standard) {
      ASSERT_NE(clock.capture_us.load(), 0);
    }
    const fs::path folder = dir / (c.standard ? "standard" : "native");
    const time_t host_start = time(nullptr);
    ASSERT_EQ(KVNET_ClientStartSegmentedRecord(client, folder.c_str(), "cam", 1), 1);
    ASSERT_TRUE(EventLog::Get().WaitFor(6, 0, 3, 10000));  // three files begun
    ASSERT_EQ(KVNET_ClientStopRecord(client), 1);
    const time_t host_end = time(nullptr);
    KVNET_ClientStop(client);
    client = nullptr;

    int files = 0;
    for (const auto& e : fs::directory_iterator(folder)) {
      const std::string name = e.path().filename().string();
      SCOPED_TRACE(name);
      ++files;
      struct tm local {};
      ASSERT_NE(strptime(name.c_str(), "cam-%Y%m%d-%H%M%S", &local), nullptr);
      local.tm_isdst = -1;
      const int64_t named = int64_t(mktime(&local));
      // A second of rounding each way; the camera's picture is captured shortly before it arrives.
      EXPECT_GE(named, int64_t(host_start) + c.expect_offset_s - 2);
      EXPECT_LE(named, int64_t(host_end) + c.expect_offset_s + 1);
      EXPECT_EQ(e.path().extension(), ".avi");
    }
    EXPECT_GE(files, 3);
  }
}

}  // namespace
