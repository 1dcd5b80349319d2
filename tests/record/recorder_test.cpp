// The recorder driven the way the live receiver drives it: a small source derived from CAVSource
// completes frames in its frame_buffer (12 bytes kept for the alarm record header) and hands them to
// the recording steps, while the host side uses the four recording exports.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "platform/tick/tick.h"
#include "record/avi_check.h"
#include "record/record_test_util.h"
#include "sdk/core/client_record.h"
#include "sdk/exports.h"
#include "sdk/core/notify.h"
#include "sdk/core/sdk_state.h"
#include "sdk/record/alarm_file.h"
#include "sdk/record/byte_order.h"
#include "sdk/core/folder.h"
#include "sdk/stream/source.h"
#include "tests/support/fake_source.h"
#include "support/shell.h"

namespace {

using rectest::EncodedFrame;
using rectest::FileExists;
using rectest::FileSizeLimit;
using rectest::LoadAlarmPath;
using rectest::ProbeStreams;
using rectest::ReadFile;
using rectest::TempDir;

using Event = std::pair<int32_t, int32_t>;
constexpr Event kBegun{KVNET_EVENT_RECORD, KVNET_RECORD_BEGUN}, kStopped{KVNET_EVENT_RECORD, KVNET_RECORD_STOPPED},
    kAlarmBegun{KVNET_EVENT_RECORD, KVNET_ALARM_RECORD_BEGUN},
    kAlarmStopped{KVNET_EVENT_RECORD, KVNET_ALARM_RECORD_STOPPED},
    kLimit{KVNET_EVENT_RECORD, KVNET_RECORD_STOPPED_BY_SDK},
    kAlarmLimit{KVNET_EVENT_RECORD, KVNET_ALARM_RECORD_STOPPED_BY_SDK};

std::mutex g_events_mutex;
std::vector<Event> g_events;
std::function<void(int32_t, int32_t)> g_on_event;  // runs inside the callback, on the raising thread

void OnEvent(KVNET_HANDLE, int32_t event, int32_t detail, uint32_t) {
  {
    std::lock_guard<std::mutex> g(g_events_mutex);
    g_events.push_back({event, detail});
  }
  if (g_on_event) g_on_event(event, detail);
}

std::vector<Event> Events() {
  std::lock_guard<std::mutex> g(g_events_mutex);
  return g_events;
}

// A stream source that plays the receiver's part.
class TestSource : public FakeSource {
 public:
  static constexpr int32_t kFrameCapacity = 4 << 20;
  ~TestSource() override { Close(); }
  int32_t Open() override {
    frame_buffer = BigBuffer(12 + kFrameCapacity);
    return frame_buffer ? 1 : 0;
  }
  void Close() override { frame_buffer.reset(); }
  int32_t Run() override {
    for (size_t i = 0; !stop_requested; ++i) {
      const EncodedFrame& f = (*feed)[i % feed->size()];
      CompleteFrame(f.data, f.idr, GetTickCount());
      if (i % 2 == 0) Audio(GetTickCount());
      fed.fetch_add(1);
    }
    return 0;
  }
  int32_t Stop() override { return StopCommon(); }

  // Frame completion for stream 0: begin the files at a key frame, then the AVI chunk and limits, then
  // the alarm record and its limit.
  void CompleteFrame(const std::vector<uint8_t>& frame, bool key, uint32_t now) {
    ASSERT_LE(frame.size(), size_t(kFrameCapacity));
    memcpy(frame_buffer.get() + 12, frame.data(), frame.size());
    frame_length = int32_t(frame.size());
    if (key) recorder->BeginRecordingsAtKeyFrame();
    recorder->RecordVideoFrame(frame_buffer.get() + 12, frame_length, now);
    recorder->RecordAlarmVideoFrame(frame_buffer.get(), frame_length, now);
    frame_length = 0;
  }
  // One audio packet: 20 ms of decoded 16 kHz PCM for the AVI file, the voice frame for the alarm file.
  static std::vector<uint8_t> Pcm(uint32_t rtp_time) {
    std::vector<uint8_t> pcm(640);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = uint8_t(i * 7 + rtp_time);
    return pcm;
  }
  void Audio(uint32_t rtp_time) {
    const std::vector<uint8_t> pcm = Pcm(rtp_time);
    const uint8_t ts[4] = {uint8_t(rtp_time >> 24), uint8_t(rtp_time >> 16), uint8_t(rtp_time >> 8), uint8_t(rtp_time)};
    std::vector<uint8_t> voice = {0x00, 0x01, 80, 0};
    voice.resize(4 + 160, uint8_t(rtp_time));
    recorder->RecordAudioBlock(pcm.data(), int32_t(pcm.size()));
    recorder->RecordAlarmAudio(voice.data(), int32_t(voice.size()), 2, ts);
  }

  const std::vector<EncodedFrame>* feed = nullptr;
  std::atomic<int> fed{0};
};

const std::vector<EncodedFrame>& H264Frames() {
  // Frame 0, 10 and 20 are IDR pictures beginning with SPS and PPS.
  static const std::vector<EncodedFrame> frames = rectest::EncodeH264(320, 240, 30, 10);
  return frames;
}

std::vector<EncodedFrame> JpegFrames(int n) {
  std::vector<EncodedFrame> out;
  for (int i = 0; i < n; ++i) out.push_back({rectest::EncodeJpeg(320, 240, i), true, 0});
  return out;
}

class Recorder : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> g(g_events_mutex);
      g_events.clear();
    }
    g_on_event = nullptr;
    Sdk().event_callback = &OnEvent;
    client.video_width = 320;
    client.video_height = 240;
    client.frame_rate = 25;
    client.video_payload = KVNET_VIDEO_H264;
    client.audio_codec = KVNET_AUDIO_PCMU;
    client.vendor_server = 1;
    auto s = std::make_unique<TestSource>();
    source = s.get();
    recorder = AttachRecorder(client, source);
    ASSERT_EQ(source->Open(), 1);
    client.source = std::move(s);
  }
  void TearDown() override {
    g_on_event = nullptr;
    client.source.reset();
    Sdk().event_callback = nullptr;
  }

  // Frames first .. last of the stream, with the receiver's key-frame rule; now advances 40 ms a frame.
  void Feed(const std::vector<EncodedFrame>& frames, size_t first, size_t last, bool audio = false) {
    for (size_t i = first; i < last; ++i) {
      source->CompleteFrame(frames[i].data, frames[i].idr, now);
      if (audio)
        for (int k = 0; k < 2; ++k) source->Audio(now + uint32_t(k));
      now += 40;
    }
  }

  KVNET_HANDLE handle() { return &client; }

  TempDir dir;
  ClientRecord client;
  TestSource* source = nullptr;  // owned by client
  CRecorder* recorder = nullptr;  // owned by client
  uint32_t now = GetTickCount();
};

// --- normal recording ------------------------------------------------------------------------------

struct StreamCase {
  const char* name;
  uint8_t payload;
  const char* codec;
  const char* tag;
};
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class NormalRecording : public Recorder, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(NormalRecording, BeginsAtTheNextKeyFrameAndFfprobeReadsWhatFollows) {
  const StreamCase& c = GetParam();
  client.video_payload = c.payload;
  // H.264: frames 3 to 9 are P pictures, the recording begins with the IDR picture 10. JPEG: every
  // image is a key frame, so the recording begins with the first image fed.
  const std::vector<EncodedFrame> jpeg = JpegFrames(20);
  const std::vector<EncodedFrame>& frames = c.payload == KVNET_VIDEO_JPEG ? jpeg : H264Frames();
  const size_t first = c.payload == KVNET_VIDEO_JPEG ? 0 : 3, begin = c.payload == KVNET_VIDEO_JPEG ? 0 : 10;
  const std::string path = dir.File("rec.avi");
  ASSERT_EQ(KVNET_ClientStartRecord(handle(), path.c_str(), 0), 1);
  EXPECT_EQ(recorder->IsRecording(), 1);
  Feed(frames, first, begin, true);
  EXPECT_TRUE(Events().empty()) << "nothing begins before a key frame";
  EXPECT_EQ(recorder->IsRecordBegun(), 0);
  Feed(frames, begin, frames.size(), true);
  EXPECT_EQ(recorder->IsRecordBegun(), 1);
  ASSERT_EQ(KVNET_ClientStopRecord(handle()), 1);
  EXPECT_EQ(recorder->IsRecording(), 0);
  EXPECT_EQ(Events(), (std::vector<Event>{kBegun, kStopped}));

  const auto streams = ProbeStreams(path);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0].at("codec_name"), c.codec);
  EXPECT_EQ(streams[0].at("codec_tag_string"), c.tag);
  EXPECT_EQ(streams[0].at("width"), "320");
  EXPECT_EQ(streams[0].at("height"), "240");
  EXPECT_EQ(streams[0].at("nb_read_frames"), std::to_string(frames.size() - begin));
  EXPECT_EQ(streams[1].at("codec_name"), "pcm_s16le");
  EXPECT_EQ(streams[1].at("sample_rate"), "16000");
  EXPECT_EQ(streams[1].at("channels"), "1");
  // Audio of the frame that began the recording arrives after it; audio before it is not kept.
  EXPECT_EQ(streams[1].at("nb_read_frames"), std::to_string(2 * (frames.size() - begin)));
}

INSTANTIATE_TEST_SUITE_P(Streams, NormalRecording,
                         ::testing::Values(StreamCase{"H264", KVNET_VIDEO_H264, "h264", "X264"},
                                           StreamCase{"Jpeg", KVNET_VIDEO_JPEG, "mjpeg", "MJPG"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Recorder, StartWhileRecordingKeepsTheFirstFileAndLimit) {
  const std::string a = dir.File("a.avi"), b = dir.File("b.avi");
  ASSERT_EQ(KVNET_ClientStartRecord(handle(), a.c_str(), 10), 1);
  ASSERT_EQ(KVNET_ClientStartRecord(handle(), b.c_str(), 20), 1);
  EXPECT_STREQ(client.record_path, a.c_str());
  EXPECT_EQ(client.record_limit_ms, 10000u);
  EXPECT_FALSE(FileExists(b));
  ASSERT_EQ(KVNET_ClientStartAlarmRecord(handle(), a.c_str(), 0), 1);
}

TEST_F(Recorder, AStopBeforeAnyKeyFrameLeavesNoFile) {
  const std::string path = dir.File("sub/rec.avi");
  ASSERT_EQ(KVNET_ClientStartRecord(handle(), path.c_str(), 0), 1);
  EXPECT_TRUE(FileExists(path));
  Feed(H264Frames(), 1, 9);
  ASSERT_EQ(KVNET_ClientStopRecord(handle()), 1);
  EXPECT_FALSE(FileExists(path));
  EXPECT_EQ(Events(), (std::vector<Event>{kStopped}));
  EXPECT_EQ(KVNET_ClientStopRecord(handle()), 1) << "stopping an idle recording";
  EXPECT_EQ(Events().size(), 1u);
}

TEST_F(Recorder, AStreamWithoutAFrameRateIsWrittenAtThirty) {
  client.frame_rate = 0;
  const std::string path = dir.File("rate.avi");
  ASSERT_EQ(KVNET_ClientStartRecord(handle(), path.c_str(), 0), 1);
  Feed(H264Frames(), 0, 5);
  ASSERT_EQ(KVNET_ClientStopRecord(handle()), 1);
  EXPECT_EQ(Le32(&ReadFile(path)[132]), 30u);
}

// --- limits -----------------------------------------------------------------------------------------

TEST_F(Recorder, TimeLimitsStopWithTheirNotifications) {
  struct Case {
    const char* name;
    bool alarm;
    int32_t after_ms;  // time of the frame after the start
    bool stops;
  } cases[] = {
      {"normal, just before its limit", false, 1999, false}, {"normal, at its limit", false, 2000, true},
      {"normal, clock behind the start", false, -2000, true}, {"alarm, at its limit", true, 2000, false},
      {"alarm, past its limit", true, 2001, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> g(g_events_mutex);
      g_events.clear();
    }
    const std::string path = dir.File(std::string(c.alarm ? "alarm" : "normal") + std::to_string(c.after_ms));
    const auto& f = H264Frames();
    if (c.alarm) {
      ASSERT_EQ(KVNET_ClientStartAlarmRecord(handle(), path.c_str(), 2), 1);
      source->CompleteFrame(f[0].data, true, client.alarm_record_start_tick);
      source->CompleteFrame(f[1].data, false, client.alarm_record_start_tick + uint32_t(c.after_ms));
    } else {
      ASSERT_EQ(KVNET_ClientStartRecord(handle(), path.c_str(), 2), 1);
      source->CompleteFrame(f[0].data, true, client.record_start_tick);
      source->CompleteFrame(f[1].data, false, client.record_start_tick + uint32_t(c.after_ms));
    }
    const Event begun = c.alarm ? kAlarmBegun : kBegun;
    const std::vector<Event> stopped =
        c.alarm ? std::vector<Event>{kAlarmBegun, kAlarmStopped, kAlarmLimit} : std::vector<Event>{kBegun, kStopped, kLimit};
    EXPECT_EQ(Events(), c.stops ? stopped : std::vector<Event>{begun});
    EXPECT_EQ(c.alarm ? recorder->IsAlarmRecording() : recorder->IsRecording(), c.stops ? 0 : 1);
    if (c.alarm) {
      KVNET_ClientStopAlarmRecord(handle());
    } else {
      KVNET_ClientStopRecord(handle());
    }
    EXPECT_TRUE(FileExists(path)) << "a file with frames stays";
  }
}

TEST_F(Recorder, TheSizeLimitStopsLikeTheTimeLimitAndLeavesAReadableFile) {
  const std::string path = dir.File("big.avi");
  ASSERT_EQ(KVNET_ClientStartRecord(handle(), path.c_str(), 0), 1);
  {
    // A 4 GiB file scaled down: room for the header, about ten frames and their index.
    JMutexLock g(recorder->record_lock);
    uint64_t room = 2048 + 8;
    for (size_t i = 0; i < 10; ++i) room += 8 + H264Frames()[i].data.size() + 1 + 16;
    recorder->avi.size_limit = room;
  }
  Feed(H264Frames(), 0, 30, true);
  EXPECT_EQ(recorder->IsRecording(), 0);
  EXPECT_EQ(Events(), (std::vector<Event>{kBegun, kStopped, kLimit}));
  const auto streams = ProbeStreams(path);
  ASSERT_FALSE(streams.empty());
  const int frames = std::stoi(streams[0].at("nb_read_frames"));
  EXPECT_GE(frames, 5);
  EXPECT_LE(frames, 10);
}

TEST_F(Recorder, TheRealSizeLimitIsTheLargest32BitFile) {
  ASSERT_EQ(KVNET_ClientStartRecord(handle(), dir.File("r.avi").c_str(), 0), 1);
  {
    JMutexLock g(recorder->record_lock);
    EXPECT_EQ(recorder->avi.size_limit, 0xFFFFFFFFull);
  }
  KVNET_ClientStopRecord(handle());
}

TEST_F(Recorder, ALoopingHostStartsTheNextFileFromTheLimitNotification) {
  const std::string first = dir.File("loop1.avi"), second = dir.File("loop2.avi");
  g_on_event = [&](int32_t event, int32_t detail) {
    if (event == KVNET_EVENT_RECORD && detail == KVNET_RECORD_STOPPED_BY_SDK)
      KVNET_ClientStartRecord(handle(), second.c_str(), 0);
  };
  ASSERT_EQ(KVNET_ClientStartRecord(handle(), first.c_str(), 1), 1);
  source->CompleteFrame(H264Frames()[0].data, true, client.record_start_tick);
  source->CompleteFrame(H264Frames()[1].data, false, client.record_start_tick + 1000);
  EXPECT_STREQ(client.record_path, second.c_str());
  EXPECT_EQ(recorder->IsRecording(), 1);
  Feed(H264Frames(), 10, 15);
  KVNET_ClientStopRecord(handle());
  EXPECT_EQ(Events(), (std::vector<Event>{kBegun, kStopped, kLimit, kBegun, kStopped}));
  EXPECT_EQ(ProbeStreams(first).at(0).at("nb_read_frames"), "2");
  EXPECT_EQ(ProbeStreams(second).at(0).at("nb_read_frames"), "5");
}

TEST_F(Recorder, AnAlarmRepeatExtendsTheLimitUpToThirtyMinutes) {
  const std::string path = dir.File("alarm.rec");
  ASSERT_EQ(KVNET_ClientStartAlarmRecord(handle(), path.c_str(), 10), 1);
  EXPECT_EQ(client.alarm_record_limit_ms, 10000u);
  struct Case {
    uint32_t elapsed_ms;
    int32_t seconds;
    uint32_t limit;
  } cases[] = {{5000, 10, 15000}, {20000, 20, 40000}, {1790000, 60, 1800000}, {1799000, 3600, 1800000}};
  for (const Case& c : cases) {
    client.alarm_record_start_tick = GetTickCount() - c.elapsed_ms;
    ASSERT_EQ(KVNET_ClientStartAlarmRecord(handle(), dir.File("other.rec").c_str(), c.seconds), 1);
    // The clock may move on by a few milliseconds during the call.
    EXPECT_GE(client.alarm_record_limit_ms, c.limit) << c.elapsed_ms;
    EXPECT_LE(client.alarm_record_limit_ms, std::min(c.limit + 500, 1800000u)) << c.elapsed_ms;
  }
  EXPECT_STREQ(client.alarm_record_path, path.c_str());
  EXPECT_FALSE(FileExists(dir.File("other.rec")));
}

TEST_F(Recorder, AZeroSecondAlarmRecordingRunsUntilStopped) {
  const std::string path = dir.File("alarm.rec");
  ASSERT_EQ(KVNET_ClientStartAlarmRecord(handle(), path.c_str(), 0), 1);
  source->CompleteFrame(H264Frames()[0].data, true, now);
  source->CompleteFrame(H264Frames()[1].data, false, now + 86400000);
  EXPECT_EQ(recorder->IsAlarmRecording(), 1);
  ASSERT_EQ(KVNET_ClientStopAlarmRecord(handle()), 1);
  EXPECT_EQ(Events(), (std::vector<Event>{kAlarmBegun, kAlarmStopped}));
}

TEST_F(Recorder, TheEventCallbackRunsWithNoRecorderLockHeld) {
  // On each notification another thread takes both locks; under a held lock it would wait until the
  // callback returned.
  std::vector<std::future<void>> takers;
  std::vector<Event> locked_out;
  g_on_event = [&](int32_t event, int32_t detail) {
    takers.push_back(std::async(std::launch::async, [this] {
      recorder->LockRecord();
      recorder->UnlockRecord();
      recorder->LockAlarm();
      recorder->UnlockAlarm();
    }));
    if (takers.back().wait_for(std::chrono::seconds(2)) != std::future_status::ready)
      locked_out.push_back({event, detail});
  };
  ASSERT_EQ(KVNET_ClientStartRecord(handle(), dir.File("a.avi").c_str(), 1), 1);
  ASSERT_EQ(KVNET_ClientStartAlarmRecord(handle(), dir.File("a.rec").c_str(), 1), 1);
  source->CompleteFrame(H264Frames()[0].data, true, now);                                  // (6,0) (6,2)
  source->CompleteFrame(H264Frames()[1].data, false, client.alarm_record_start_tick + 1001);  // limits
  ASSERT_EQ(KVNET_ClientStartRecord(handle(), dir.File("b.avi").c_str(), 0), 1);
  source->CompleteFrame(H264Frames()[10].data, true, now);
  ASSERT_EQ(KVNET_ClientStopRecord(handle()), 1);
  takers.clear();
  EXPECT_EQ(Events(), (std::vector<Event>{kBegun, kAlarmBegun, kStopped, kLimit, kAlarmStopped, kAlarmLimit, kBegun,
                                          kStopped}));
  EXPECT_TRUE(locked_out.empty()) << locked_out.size() << " notifications ran under a recorder lock";
}

// --- paths ------------------------------------------------------------------------------------------

TEST_F(Recorder, PathsTheStartsRefuseOrAccept) {
  ASSERT_EQ(mkdir(dir.File("plain").c_str(), 0755), 0);
  FILE* f = fopen(dir.File("afile").c_str(), "w");
  fclose(f);
  std::string longest = dir.File("");
  longest += std::string(255 - longest.size() - 4, 'n') + ".avi";
  ASSERT_EQ(longest.size(), 255u);
  struct Case {
    const char* name;
    std::string path;
    bool null = false;
    int32_t result;
  } cases[] = {
      {"null", "", true, 0},
      {"empty", "", false, 0},
      {"bare file name", "rec.avi", false, 0},
      {"backslashes are no separators here", "sub\\rec.avi", false, 0},
      {"folder is a file", dir.File("afile/rec.avi"), false, 0},
      {"level below a file", dir.File("afile/x/rec.avi"), false, 0},
      {"path is a folder", dir.File("plain/"), false, 0},
      {"256 characters", longest + "x", false, 0},
      {"255 characters", longest, false, 1},
      {"missing folders", dir.File("m1/m2/m3/rec.avi"), false, 1},
  };
  for (bool alarm : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(alarm ? "alarm: " : "normal: ") + c.name);
      const char* p = c.null ? nullptr : c.path.c_str();
      const int32_t r = alarm ? KVNET_ClientStartAlarmRecord(handle(), p, 0) : KVNET_ClientStartRecord(handle(), p, 0);
      EXPECT_EQ(r, c.result);
      EXPECT_EQ(alarm ? recorder->IsAlarmRecording() : recorder->IsRecording(), c.result);
      if (r == 1) {
        EXPECT_TRUE(FileExists(c.path));
        if (alarm) {
          KVNET_ClientStopAlarmRecord(handle());
        } else {
          KVNET_ClientStopRecord(handle());
        }
        EXPECT_FALSE(FileExists(c.path)) << "no frame, no file";
      }
    }
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir.File("m1/m2/m3")));
  EXPECT_FALSE(FileExists(dir.File("sub\\rec.avi")));
  // Refused starts send nothing; each accepted one was stopped once.
  EXPECT_EQ(Events(), (std::vector<Event>{kStopped, kStopped, kAlarmStopped, kAlarmStopped}));
  EXPECT_EQ(KVNET_ClientStartRecord(nullptr, longest.c_str(), 0), 0);
  EXPECT_EQ(KVNET_ClientStopRecord(nullptr), 0);
  EXPECT_EQ(KVNET_ClientStartAlarmRecord(nullptr, longest.c_str(), 0), 0);
  EXPECT_EQ(KVNET_ClientStopAlarmRecord(nullptr), 0);
}

TEST(FolderStep, CreatesEveryMissingLevelAndAcceptsReadOnlyFolders) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.File("ro").c_str(), 0555), 0);
  EXPECT_TRUE(EnsureFolderOfPath(dir.File("ro/file").c_str()));
  EXPECT_TRUE(EnsureFolderOfPath(dir.File("a/b/c/file").c_str()));
  EXPECT_TRUE(std::filesystem::is_directory(dir.File("a/b/c")));
  EXPECT_TRUE(EnsureFolderOfPath("/file-at-the-root"));
  EXPECT_FALSE(EnsureFolderOfPath("file"));
  EXPECT_FALSE(EnsureFolderOfPath(nullptr));
}

TEST(FolderStep, ARelativePathGetsItsFirstLevelToo) {
  TempDir dir;
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  EXPECT_TRUE(EnsureFolderOfPath("top/inner/file"));
  EXPECT_TRUE(std::filesystem::is_directory("top/inner"));
  std::filesystem::current_path(cwd);
}

TEST(RecorderWithoutBuffers, ASourceThatNeverRecordsRefusesToStart) {
  TempDir dir;
  ClientRecord client;
  auto s = std::make_unique<TestSource>();
  // Like a recorded-file client's recorder, it has no write buffers.
  CRecorder* recorder = AttachRecorder(client, s.get(), /*with_buffers=*/false);
  client.source = std::move(s);
  EXPECT_EQ(KVNET_ClientStartRecord(&client, dir.File("r.avi").c_str(), 0), 0);
  EXPECT_EQ(KVNET_ClientStartAlarmRecord(&client, dir.File("r.rec").c_str(), 0), 0);
  EXPECT_EQ(recorder->IsRecording(), 0);
  EXPECT_FALSE(FileExists(dir.File("r.avi")));
}

// --- alarm recording --------------------------------------------------------------------------------

struct ParsedAlarm {
  AlarmFileParams params;
  std::vector<AlarmRecordHeader> headers;
  std::vector<std::vector<uint8_t>> payloads;
  std::vector<uint32_t> offsets;
  std::vector<AlarmIndexEntry> index;
  uint32_t marker = 0;
  bool trailer = false;
};

// Walks a finished alarm file from its header to its trailer.
ParsedAlarm ParseAlarm(const std::vector<uint8_t>& file) {
  ParsedAlarm p;
  EXPECT_TRUE(ParseAlarmFileHeader(file.data(), file.size(), &p.params));
  if (file.size() < 184 + 16) return p;
  const uint8_t* t = &file[file.size() - 16];
  p.trailer = memcmp(t, "!END", 4) == 0 && memcmp(t + 12, "\"END", 4) == 0;
  p.marker = Be32(t + 4);
  const uint32_t n = Be32(t + 8);
  size_t at = 184;
  while (at + 12 <= file.size() && at < p.marker) {
    const AlarmRecordHeader h = ParseAlarmRecordHeader(&file[at]);
    if (at + 12 + h.length > p.marker) break;
    p.offsets.push_back(uint32_t(at));
    p.headers.push_back(h);
    p.payloads.emplace_back(file.begin() + long(at + 12), file.begin() + long(at + 12 + h.length));
    at += 12 + h.length;
  }
  EXPECT_EQ(at, p.marker) << "the records end at the marker";
  if (p.marker + 4 + 12ull * n + 16 != file.size()) {
    ADD_FAILURE() << "index section size";
    return p;
  }
  EXPECT_EQ(memcmp(&file[p.marker], " KEY", 4), 0);
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* e = &file[p.marker + 4 + 12 * i];
    p.index.push_back({Le32(e), Le32(e + 4), Le32(e + 8)});
  }
  return p;
}

class AlarmRecording : public Recorder, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(AlarmRecording, HeaderRecordsKeyIndexAndTrailer) {
  const StreamCase& c = GetParam();
  const bool jpeg = c.payload == KVNET_VIDEO_JPEG;
  client.video_payload = c.payload;
  client.audio_codec = KVNET_AUDIO_G726_32;
  const std::vector<EncodedFrame> jpegs = JpegFrames(12);
  const std::vector<EncodedFrame>& frames = jpeg ? jpegs : H264Frames();
  const size_t begin = jpeg ? 0 : 10;
  const std::string path = dir.File("alarms/a.rec");
  ASSERT_EQ(KVNET_ClientStartAlarmRecord(handle(), path.c_str(), 0), 1);
  source->Audio(1);  // before the file is begun: not kept
  Feed(frames, jpeg ? 0 : 4, begin, true);
  const uint32_t begin_time = now;
  Feed(frames, begin, frames.size(), true);
  ASSERT_EQ(KVNET_ClientStopAlarmRecord(handle()), 1);
  EXPECT_EQ(Events(), (std::vector<Event>{kAlarmBegun, kAlarmStopped}));

  const std::vector<uint8_t> file = ReadFile(path);
  const ParsedAlarm p = ParseAlarm(file);
  EXPECT_TRUE(p.trailer);
  EXPECT_EQ(p.params.frame_rate, 25);
  EXPECT_EQ(p.params.video_payload, c.payload);
  EXPECT_EQ(p.params.audio_codec, KVNET_AUDIO_G726_32);
  EXPECT_EQ(p.params.vendor_server, 1);
  EXPECT_EQ(p.params.width, 320);
  EXPECT_EQ(p.params.height, 240);
  // Each frame from the key frame on, followed by its two audio records.
  ASSERT_EQ(p.headers.size(), 3 * (frames.size() - begin));
  std::vector<AlarmIndexEntry> expected_index;
  for (size_t i = begin; i < frames.size(); ++i) {
    const size_t r = 3 * (i - begin);
    SCOPED_TRACE(i);
    const uint32_t t = begin_time + uint32_t(40 * (i - begin));
    EXPECT_EQ(p.headers[r].type, 0);
    EXPECT_EQ(p.headers[r].subtype, jpeg ? 0 : frames[i].first_nal);
    EXPECT_EQ(p.headers[r].time, t);
    EXPECT_EQ(p.payloads[r], frames[i].data);
    if (jpeg || frames[i].first_nal == 7) expected_index.push_back({p.offsets[r], t, 0});
    for (size_t k = 1; k <= 2; ++k) {
      EXPECT_EQ(p.headers[r + k].type, 1);
      EXPECT_EQ(p.headers[r + k].subtype, 2);
      EXPECT_EQ(p.headers[r + k].length, 164u);
      // The RTP time stamp's bytes as they arrived (big-endian on the wire).
      const uint32_t ts = t + uint32_t(k - 1);
      EXPECT_EQ(Be32(&file[p.offsets[r + k] + 8]), ts);
    }
  }
  ASSERT_EQ(p.index.size(), expected_index.size());
  EXPECT_EQ(p.index.size(), jpeg ? frames.size() : 2u);
  for (size_t i = 0; i < p.index.size(); ++i) {
    EXPECT_EQ(p.index[i].offset, expected_index[i].offset);
    EXPECT_EQ(p.index[i].time_ms, expected_index[i].time_ms);
    EXPECT_EQ(p.index[i].reserved, 0u);
  }

  AlarmFileInfo info;
  ASSERT_TRUE(LoadAlarmPath(path, &info));
  EXPECT_TRUE(info.index_found);
  EXPECT_EQ(info.index.entries.size(), p.index.size());
}

INSTANTIATE_TEST_SUITE_P(Streams, AlarmRecording,
                         ::testing::Values(StreamCase{"H264", KVNET_VIDEO_H264, "", ""},
                                           StreamCase{"Jpeg", KVNET_VIDEO_JPEG, "", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Recorder, AnH264AlarmWithoutSequenceParameterSetsIsDeleted) {
  // IDR pictures without SPS in front: the file begins, but no record can start decoding.
  std::vector<EncodedFrame> frames;
  for (size_t i = 0; i < 10; ++i) {
    EncodedFrame f = H264Frames()[i];
    if (f.first_nal == 7) {
      // Drop the SPS unit: everything up to the second start code.
      const uint8_t sc[4] = {0, 0, 0, 1};
      auto next = std::search(f.data.begin() + 4, f.data.end(), sc, sc + 4);
      f.data.erase(f.data.begin(), next);
      f.first_nal = f.data[4] & 0x1F;
    }
    frames.push_back(f);
  }
  const std::string path = dir.File("nosps.rec");
  ASSERT_EQ(KVNET_ClientStartAlarmRecord(handle(), path.c_str(), 0), 1);
  Feed(frames, 0, frames.size());
  ASSERT_EQ(KVNET_ClientStopAlarmRecord(handle()), 1);
  EXPECT_FALSE(FileExists(path));
  EXPECT_EQ(Events(), (std::vector<Event>{kAlarmBegun, kAlarmStopped}));
}

std::vector<uint8_t> BigFrame(uint8_t first_nal, size_t size, uint8_t seed) {
  std::vector<uint8_t> f = {0, 0, 0, 1, uint8_t(0x60 | first_nal)};
  f.resize(size);
  for (size_t i = 5; i < size; ++i) f[i] = uint8_t(i * 11 + seed);
  return f;
}

TEST_F(Recorder, AStopUnderHeavyTrafficWritesTheLastBlocksBeforeTheIndex) {
  const std::string path = dir.File("heavy.rec");
  ASSERT_EQ(KVNET_ClientStartAlarmRecord(handle(), path.c_str(), 0), 1);
  // 25 frames of 150 001 bytes plus audio: about 3.6 MiB, no block boundary at a record boundary.
  std::vector<std::vector<uint8_t>> fed;
  for (int i = 0; i < 25; ++i) {
    fed.push_back(BigFrame(i % 5 == 0 ? 7 : 1, 150001, uint8_t(i)));
    source->CompleteFrame(fed.back(), i == 0, now + uint32_t(i));
    source->Audio(uint32_t(i));
  }
  ASSERT_EQ(KVNET_ClientStopAlarmRecord(handle()), 1);
  const ParsedAlarm p = ParseAlarm(ReadFile(path));
  EXPECT_TRUE(p.trailer);
  ASSERT_EQ(p.headers.size(), 50u);
  for (size_t i = 0; i < fed.size(); ++i) EXPECT_EQ(p.payloads[2 * i], fed[i]) << i;
  ASSERT_EQ(p.index.size(), 5u);
  EXPECT_EQ(p.index[4].offset, p.offsets[40]);
}

TEST_F(Recorder, AnInterruptedAlarmFileGetsItsIndexRebuiltAndIsThenFound) {
  const std::string path = dir.File("live.rec"), copy = dir.File("interrupted.rec");
  ASSERT_EQ(KVNET_ClientStartAlarmRecord(handle(), path.c_str(), 0), 1);
  for (int i = 0; i < 30; ++i) source->CompleteFrame(BigFrame(i % 10 == 0 ? 7 : 1, 90000, uint8_t(i)), i == 0, now + uint32_t(40 * i));
  // What is on disk now is what a crash would leave: whole blocks, no index.
  std::filesystem::copy_file(path, copy);
  const auto interrupted = ReadFile(copy);
  EXPECT_EQ(interrupted.size() % CRecorder::kRecordBufferBytes, 0u);
  ASSERT_GT(interrupted.size(), 0u);
  KVNET_ClientStopAlarmRecord(handle());

  AlarmFileInfo first;
  ASSERT_TRUE(LoadAlarmPath(copy, &first));
  EXPECT_FALSE(first.index_found);
  EXPECT_TRUE(first.index_appended);
  // Every complete key record on disk is indexed, with the offsets and times of the full file's index.
  const ParsedAlarm full = ParseAlarm(ReadFile(path));
  ASSERT_FALSE(first.index.entries.empty());
  ASSERT_LE(first.index.entries.size(), full.index.size());
  for (size_t i = 0; i < first.index.entries.size(); ++i) {
    EXPECT_EQ(first.index.entries[i].offset, full.index[i].offset);
    EXPECT_EQ(first.index.entries[i].time_ms, full.index[i].time_ms);
    EXPECT_LE(first.index.entries[i].offset + 12 + 90000, first.index.records_end);
  }
  AlarmFileInfo second;
  ASSERT_TRUE(LoadAlarmPath(copy, &second));
  EXPECT_TRUE(second.index_found);
  EXPECT_EQ(second.index.entries.size(), first.index.entries.size());
  EXPECT_EQ(second.index.records_end, interrupted.size());
}

// --- stops from the source ----------------------------------------------------------------------------

TEST_F(Recorder, TheSourceStopEndsBothRecordings) {
  ASSERT_EQ(KVNET_ClientStartRecord(handle(), dir.File("a.avi").c_str(), 0), 1);
  ASSERT_EQ(KVNET_ClientStartAlarmRecord(handle(), dir.File("a.rec").c_str(), 0), 1);
  Feed(H264Frames(), 0, 12);
  source->Stop();
  EXPECT_EQ(recorder->IsRecording(), 0);
  EXPECT_EQ(recorder->IsAlarmRecording(), 0);
  EXPECT_EQ(Events(), (std::vector<Event>{kBegun, kAlarmBegun, kStopped, kAlarmStopped}));
  EXPECT_EQ(ProbeStreams(dir.File("a.avi")).at(0).at("nb_read_frames"), "12");
  EXPECT_TRUE(ParseAlarm(ReadFile(dir.File("a.rec"))).trailer);
}

TEST_F(Recorder, AFormatChangeStopsBothRecordings) {
  ASSERT_EQ(KVNET_ClientStartRecord(handle(), dir.File("a.avi").c_str(), 0), 1);
  ASSERT_EQ(KVNET_ClientStartAlarmRecord(handle(), dir.File("a.rec").c_str(), 0), 1);
  Feed(H264Frames(), 0, 3);
  recorder->StopRecordingsForFormatChange();
  EXPECT_EQ(Events(), (std::vector<Event>{kBegun, kAlarmBegun, kStopped, kLimit, kAlarmStopped}));
}

TEST_F(Recorder, ARecorderDestroyedWhileRecordingFinishesItsFilesSilently) {
  ASSERT_EQ(KVNET_ClientStartRecord(handle(), dir.File("a.avi").c_str(), 0), 1);
  ASSERT_EQ(KVNET_ClientStartAlarmRecord(handle(), dir.File("a.rec").c_str(), 0), 1);
  Feed(H264Frames(), 0, 11);
  client.source.reset();
  client.recorder.reset();
  EXPECT_EQ(Events(), (std::vector<Event>{kBegun, kAlarmBegun}));
  EXPECT_EQ(ProbeStreams(dir.File("a.avi")).at(0).at("nb_read_frames"), "11");
  EXPECT_TRUE(ParseAlarm(ReadFile(dir.File("a.rec"))).trailer);
}

TEST_F(Recorder, TwoClientsRecordingAtOnceKeepTheirOwnFiles) {
  ClientRecord other;
  other.video_width = 320;
  other.video_height = 240;
  other.frame_rate = 25;
  other.video_payload = KVNET_VIDEO_H264;
  auto s = std::make_unique<TestSource>();
  TestSource* second = s.get();
  AttachRecorder(other, second);
  ASSERT_EQ(second->Open(), 1);
  other.source = std::move(s);
  ASSERT_EQ(KVNET_ClientStartRecord(handle(), dir.File("one.avi").c_str(), 0), 1);
  ASSERT_EQ(KVNET_ClientStartRecord(&other, dir.File("two.avi").c_str(), 0), 1);
  const auto& f = H264Frames();
  for (size_t i = 0; i < 20; ++i) {
    source->CompleteFrame(f[i].data, f[i].idr, now);
    if (i < 10) second->CompleteFrame(f[i].data, f[i].idr, now);
  }
  KVNET_ClientStopRecord(handle());
  KVNET_ClientStopRecord(&other);
  EXPECT_EQ(ProbeStreams(dir.File("one.avi")).at(0).at("nb_read_frames"), "20");
  EXPECT_EQ(ProbeStreams(dir.File("two.avi")).at(0).at("nb_read_frames"), "10");
}

// --- write errors -------------------------------------------------------------------------------------

// The SDK's log lines, taken through the host's log callback while this lives.
class LogCapture {
 public:
  explicit LogCapture(const std::string&) { KVNET_SetLogCallback(KVNET_LOG_DEBUG, &LogCapture::Take, this); }
  ~LogCapture() { KVNET_SetLogCallback(KVNET_LOG_WARNING, nullptr, nullptr); }
  std::string Text() const {
    std::lock_guard<std::mutex> g(mutex_);
    return text_;
  }

 private:
  static void Take(int32_t, KVNET_HANDLE, const char* line, void* self) {
    auto* capture = static_cast<LogCapture*>(self);
    std::lock_guard<std::mutex> g(capture->mutex_);
    capture->text_ += line;
    capture->text_ += '\n';
  }
  mutable std::mutex mutex_;
  std::string text_;
};

TEST_F(Recorder, AFullDiskEndsTheRecordingAsTheSdksStopKeepsTheFileReadableAndSaysWhy) {
  LogCapture log(dir.File("log.txt"));
  const std::string path = dir.File("full.avi");
  ASSERT_EQ(KVNET_ClientStartRecord(handle(), path.c_str(), 0), 1);
  size_t fit = 2048;
  for (size_t i = 0; i < 8; ++i) fit += 8 + H264Frames()[i].data.size() + (H264Frames()[i].data.size() & 1);
  {
    FileSizeLimit limit(fit + 100);
    Feed(H264Frames(), 0, 30, true);
    EXPECT_EQ(recorder->IsRecording(), 0) << "the failed write ends the recording";
    EXPECT_EQ(Events(), (std::vector<Event>{kBegun, kStopped, kLimit}));
    ASSERT_EQ(KVNET_ClientStopRecord(handle()), 1);
  }
  EXPECT_EQ(Events(), (std::vector<Event>{kBegun, kStopped, kLimit})) << "the host's stop finds nothing to stop";
  int32_t error = 0;
  ASSERT_EQ(KVNET_GetRecordError(handle(), 0, &error), 1);
  EXPECT_EQ(error, EFBIG) << "the file size limit stands in for the disk";
  const std::string text = log.Text();
  EXPECT_NE(text.find("recording: writing " + path + " failed (" + strerror(EFBIG) + ")"), std::string::npos) << text;
  const auto streams = ProbeStreams(path);
  ASSERT_FALSE(streams.empty());
  const int frames = std::stoi(streams[0].at("nb_read_frames"));
  EXPECT_GE(frames, 4);
  EXPECT_LE(frames, 8);
  EXPECT_EQ(uint32_t(frames), Le32(&ReadFile(path)[48])) << "the header counts only what is in the file";
  EXPECT_EQ(avicheck::ReadAvi(ReadFile(path)).error, "");

  // The next recording starts with a clean slate.
  ASSERT_EQ(KVNET_ClientStartRecord(handle(), dir.File("next.avi").c_str(), 0), 1);
  ASSERT_EQ(KVNET_GetRecordError(handle(), 0, &error), 1);
  EXPECT_EQ(error, 0);
  ASSERT_EQ(KVNET_ClientStopRecord(handle()), 1);
}

TEST_F(Recorder, AFullDiskDuringAnAlarmRecordingEndsItAndLeavesAFileThePlayerCanIndex) {
  LogCapture log(dir.File("log.txt"));
  const std::string path = dir.File("full.rec");
  ASSERT_EQ(KVNET_ClientStartAlarmRecord(handle(), path.c_str(), 0), 1);
  const rlim_t room = 3 * CRecorder::kRecordBufferBytes / 2;  // the disk fills inside the third block
  {
    FileSizeLimit limit(room);
    for (int i = 0; i < 40; ++i) {
      source->CompleteFrame(BigFrame(i % 4 == 0 ? 7 : 1, 70001, uint8_t(i)), i == 0, now + uint32_t(i));
      source->Audio(uint32_t(i));
    }
    EXPECT_EQ(recorder->IsAlarmRecording(), 0);
    ASSERT_EQ(KVNET_ClientStopAlarmRecord(handle()), 1);
  }
  EXPECT_EQ(Events(), (std::vector<Event>{kAlarmBegun, kAlarmStopped, kAlarmLimit}));
  int32_t error = 0;
  ASSERT_EQ(KVNET_GetRecordError(handle(), 1, &error), 1);
  EXPECT_EQ(error, EFBIG);
  EXPECT_NE(log.Text().find("alarm recording: writing " + path + " failed"), std::string::npos) << log.Text();
  const auto file = ReadFile(path);
  EXPECT_EQ(file.size(), room) << "everything the disk took is kept";
  AlarmFileInfo info;
  ASSERT_TRUE(LoadAlarmPath(path, &info));
  EXPECT_FALSE(info.index_found);
  EXPECT_TRUE(info.index_appended);
  // Records 0, 4, 8, ... begin with an SPS; a frame and its audio record take 12 + 70 001 + 12 + 164.
  const size_t per_frame = 12 + 70001 + 12 + 164;
  size_t keys_on_disk = 0;
  for (size_t i = 0; 184 + i * per_frame + 12 + 70001 <= room; ++i) keys_on_disk += i % 4 == 0;
  EXPECT_EQ(info.index.entries.size(), keys_on_disk);
  for (const AlarmIndexEntry& e : info.index.entries) EXPECT_EQ((e.offset - 184) % per_frame, 0u);
}

// AddRecordIndex takes the stream's position: with chunks still waiting in the stream's buffer it must
// be the position of the next chunk in the file, not what has reached the disk so far.
TEST_F(Recorder, TheRecordIndexPointsAtTheNextChunkWhileChunksWaitInTheBuffer) {
  const std::string path = dir.File("index.avi");
  ASSERT_EQ(KVNET_ClientStartRecord(handle(), path.c_str(), 0), 1);
  Feed(H264Frames(), 0, 12, true);
  ASSERT_EQ(recorder->AddRecordIndex(77), 1);
  ASSERT_LT(ReadFile(path).size(), recorder->record_index.back().offset) << "some chunks are still in the buffer";
  Feed(H264Frames(), 12, 13);
  ASSERT_EQ(KVNET_ClientStopRecord(handle()), 1);
  const avicheck::ReadBack back = avicheck::ReadAvi(ReadFile(path));
  ASSERT_EQ(back.error, "");
  ASSERT_EQ(back.chunks.size(), 12u * 3 + 1);
  ASSERT_EQ(recorder->record_index.size(), 1u);
  EXPECT_EQ(recorder->record_index[0].offset, back.chunks.back().offset);
  EXPECT_EQ(recorder->record_index[0].time_ms, 77u);
}

// The disk fills at every kind of point of a recording with sound. Chunks collect in the stream's
// buffer, so the failure shows at a later chunk's write, at the stop's flush or while idx1 is
// written. Whatever the point, the finished file holds exactly the chunks that lie wholly inside the
// room the disk had, idx1 lists exactly those, and the header counts them; a file left without a
// frame is deleted. When the disk is still full at the stop, the kept chunks also leave room for
// their idx1. When room came back before the stop (files deleted meanwhile), nothing after the
// failure is appended, but the index is written behind the last whole chunk. A failure that shows
// while the chunks come ends the recording then (6/1, 6/4).
TEST_F(Recorder, ADiskThatFillsAnywhereLeavesExactlyTheWholeChunksListed) {
  const auto& frames = H264Frames();
  struct Fed {
    bool video;
    std::vector<uint8_t> data;
    uint64_t offset;
    uint64_t end() const { return offset + 8 + data.size() + (data.size() & 1); }
  };
  // The chunks the recording will hand over, in order: each frame, then its two sound blocks; the
  // stream is fed twice, so that the stream's buffer fills a few times.
  constexpr int kPasses = 2;
  std::vector<Fed> fed;
  uint64_t movi_end = kAviHeaderBytes;
  for (size_t j = 0; j < kPasses * frames.size(); ++j) {
    fed.push_back({true, frames[j % frames.size()].data, movi_end});
    movi_end = fed.back().end();
    for (uint32_t k = 0; k < 2; ++k) {
      fed.push_back({false, TestSource::Pcm(now + 40 * uint32_t(j) + k), movi_end});
      movi_end = fed.back().end();
    }
  }
  const uint64_t finished = movi_end + 8 + 16 * fed.size();
  uint64_t largest_chunk = 0;
  for (const Fed& f : fed) largest_chunk = std::max<uint64_t>(largest_chunk, f.end() - f.offset);
  const auto end_of_first = [&](size_t k) { return k == 0 ? uint64_t(kAviHeaderBytes) : fed[k - 1].end(); };
  // The first chunk that starts at or after a share of the movi list.
  const auto chunk_after = [&](double share) -> const Fed& {
    size_t k = 0;
    while (k + 1 < fed.size() && double(fed[k].offset) < kAviHeaderBytes + share * double(movi_end - kAviHeaderBytes)) ++k;
    return fed[k];
  };
  const Fed* odd = &chunk_after(0.3);
  while (odd < &fed.back() && odd->data.size() % 2 == 0) ++odd;
  ASSERT_EQ(odd->data.size() % 2, 1u) << "no odd-length frame to cut in its pad byte";
  ASSERT_GT(movi_end, 2 * kAviStreamBufferBytes) << "the recording must pass the stream's buffer on more than once";

  struct Case {
    const char* name;
    uint64_t room;  // bytes the disk takes
  } cases[] = {
      {"inside the provisional header", 1000},
      {"before the first chunk", kAviHeaderBytes},
      {"inside a chunk header, early", chunk_after(0.1).offset + 3},
      {"inside a payload, halfway", chunk_after(0.5).offset + 8 + chunk_after(0.5).data.size() / 2},
      {"inside a pad byte", odd->end() - 1},
      {"between two chunks, late", chunk_after(0.9).offset},
      {"behind the last chunk", movi_end},
      {"inside idx1", movi_end + 8 + 8 * fed.size()},
      {"one byte short of the finished file", finished - 1},
      {"exactly the finished file", finished},
  };
  for (bool room_comes_back : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (room_comes_back ? ", room back before the stop" : ", full at the stop"));
      {
        std::lock_guard<std::mutex> g(g_events_mutex);
        g_events.clear();
      }
      // The chunks a finished file can hold: whole inside the room, and with a full disk at the
      // stop also with their idx1 behind them.

      const std::string path = dir.File("cut" + std::to_string(c.room) + (room_comes_back ? "b" : "f") + ".avi");
      const uint32_t start = now;
      auto limit = std::make_unique<FileSizeLimit>(c.room);
      ASSERT_EQ(KVNET_ClientStartRecord(handle(), path.c_str(), 0), 1);
      for (int pass = 0; pass < kPasses; ++pass) Feed(frames, 0, frames.size(), true);
      // A failure that showed while the chunks came ended the recording then, with the disk still
      // full; one that the stop's flush or idx1 meets shows at the stop. Chunks reach the file at
      // the latest when the stream's buffer is passed on, so a room that ends a buffer and a chunk
      // before the end of movi always shows early.
      const bool ended_by_sdk = recorder->IsRecording() == 0;
      if (c.room + kAviStreamBufferBytes + largest_chunk < movi_end) {
        EXPECT_TRUE(ended_by_sdk) << "the failed write ends the recording";
      }
      if (c.room >= finished) {
        EXPECT_FALSE(ended_by_sdk);
      }
      if (room_comes_back) limit.reset();
      ASSERT_EQ(KVNET_ClientStopRecord(handle()), 1);
      limit.reset();
      now = start;  // the next case feeds the same sound blocks
      EXPECT_EQ(Events(), ended_by_sdk ? (std::vector<Event>{kBegun, kStopped, kLimit})
                                       : (std::vector<Event>{kBegun, kStopped}));

      const uint64_t index_room = room_comes_back && !ended_by_sdk ? 0 : 1;
      size_t kept = fed.size();
      while (kept > 0 && end_of_first(kept) + index_room * (8 + 16 * kept) > c.room) --kept;
      if (!FileExists(path)) {
        EXPECT_EQ(kept, 0u) << "only a file without a frame is deleted";
        continue;
      }
      const std::vector<uint8_t> file = ReadFile(path);
      const avicheck::ReadBack back = avicheck::ReadAvi(file);
      EXPECT_EQ(back.error, "");
      // With room back, a failure that had not yet shown when the room came (the bytes still in the
      // stream's buffer) never happens: then the whole recording is there.
      if (room_comes_back && back.chunks.size() == fed.size()) {
        EXPECT_EQ(file.size(), finished);
      } else {
        if (!room_comes_back || ended_by_sdk) {
          EXPECT_LE(file.size(), c.room);
        }
        ASSERT_EQ(back.chunks.size(), kept);
      }
      size_t video = 0, audio = 0;
      for (size_t i = 0; i < back.chunks.size(); ++i) {
        EXPECT_EQ(back.chunks[i].id, FourCC(fed[i].video ? "00dc" : "01wb")) << i;
        EXPECT_EQ(back.chunks[i].offset, fed[i].offset) << i;
        EXPECT_EQ(back.chunks[i].payload, fed[i].data) << i;
        if (fed[i].video) {
          ++video;
        } else {
          ++audio;
        }
      }
      ASSERT_GT(video, 0u) << "a file with no frame is deleted";
      const auto streams = ProbeStreams(path);
      ASSERT_EQ(streams.size(), audio > 0 ? 2u : 1u);
      EXPECT_EQ(streams[0].at("nb_read_frames"), std::to_string(video));
      if (audio > 0) {
        EXPECT_EQ(streams[1].at("nb_read_frames"), std::to_string(audio));
      }
    }
  }
}

// --- segments -----------------------------------------------------------------------------------------

// Segments of 1 s over 3.8 s of stream (IDR pictures every 10 frames, 40 ms apart): each file begins
// at the first key frame after the second, holds its pictures and sound, and the files together hold
// exactly the pictures fed from the first key frame on, none twice, with the events of a time limit.
TEST_F(Recorder, SegmentsGoOnInTheNextFileAtTheSameKeyFrame) {
  const auto& frames = H264Frames();
  EXPECT_EQ(recorder->StartSegmentedRecord(dir.path().c_str(), "cam/1", 1), 0) << "no '/' in the prefix";
  EXPECT_EQ(recorder->StartSegmentedRecord(dir.path().c_str(), "cam", 0), 0);
  ASSERT_EQ(KVNET_ClientStartSegmentedRecord(handle(), dir.path().c_str(), "cam", 1), 1);
  char first[256] = {};
  ASSERT_EQ(KVNET_ClientGetRecordPath(handle(), first, sizeof first), 1);
  EXPECT_TRUE(std::regex_match(std::string(first), std::regex(".*/cam-\\d{8}-\\d{6}(-\\d+)?\\.avi"))) << first;
  std::vector<std::vector<uint8_t>> fed;
  for (int pass = 0; pass < 3; ++pass) {
    Feed(frames, pass == 0 ? 5 : 0, 30, true);  // frames 5..9 come before the first key frame
    for (size_t i = pass == 0 ? 10 : 0; i < 30; ++i) fed.push_back(frames[i].data);
  }
  Feed(frames, 0, 15, true);
  for (size_t i = 0; i < 15; ++i) fed.push_back(frames[i].data);
  ASSERT_EQ(KVNET_ClientStopRecord(handle()), 1);

  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) files.push_back(e.path().string());
  std::sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
    // Several segments may share a second: "-2", "-3" sort after the plain name.
    const auto key = [](const std::string& p) {
      const size_t dash = p.rfind('-'), dot = p.rfind('.');
      const std::string tail = p.substr(dash + 1, dot - dash - 1);
      return tail.size() == 6 ? std::make_pair(p.substr(0, dot), 1) : std::make_pair(p.substr(0, dash), std::stoi(tail));
    };
    return key(a) < key(b);
  });
  // 3.5 s from frame 10 on, a key frame every 400 ms: a new file at 1.2, 2.4 and 3.6 s of stream.
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0], first);
  std::vector<std::vector<uint8_t>> recorded;
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    const avicheck::ReadBack back = avicheck::ReadAvi(ReadFile(f));
    ASSERT_EQ(back.error, "");
    ASSERT_FALSE(back.chunks.empty());
    EXPECT_EQ(back.chunks[0].payload[4] & 0x1F, 7) << "each file begins with a key frame (SPS)";
    size_t sound = 0;
    for (const auto& c : back.chunks) {
      if (c.id == FourCC("00dc")) {
        recorded.push_back(c.payload);
      } else {
        ++sound;
      }
    }
    EXPECT_EQ(sound, 2 * (back.chunks.size() - sound));
  }
  EXPECT_EQ(recorded, fed) << "every picture once, in order, across the files";
  std::vector<Event> expected;
  for (size_t i = 0; i + 1 < files.size(); ++i) expected.insert(expected.end(), {kBegun, kStopped, kLimit});
  expected.insert(expected.end(), {kBegun, kStopped});
  EXPECT_EQ(Events(), expected);
}

// --- pre-recording ------------------------------------------------------------------------------------

// With 1 s kept, recordings started after 2 s of stream begin with the key frame whose group starts
// the last second (frames 10 and 20 of each 30 are IDR pictures, 40 ms apart), with the frames' own
// times; every picture reaches each file once, and what follows the start goes on from the ring's end.
TEST_F(Recorder, APreRecordedRingBeginsBothFilesAtTheKeyFrameBeforeTheWindow) {
  const auto& frames = H264Frames();
  EXPECT_FALSE(recorder->SetPreRecordSeconds(31));
  ASSERT_TRUE(recorder->SetPreRecordSeconds(1));
  const uint32_t t0 = now;
  Feed(frames, 3, 30, true);  // frames 3..9 come before any key frame: never kept
  Feed(frames, 0, 30, true);
  Feed(frames, 0, 5, true);
  // The newest frame is at t0 + 61 x 40 ms; the ring must reach 1 s back from it, from a key frame.
  const uint32_t newest = t0 + 61 * 40;
  struct Fed {
    size_t frame;
    uint32_t time;
  };
  std::vector<Fed> order;
  for (size_t i = 3; i < 30; ++i) order.push_back({i, t0 + uint32_t(i - 3) * 40});
  for (size_t i = 0; i < 30; ++i) order.push_back({i, t0 + uint32_t(27 + i) * 40});
  for (size_t i = 0; i < 5; ++i) order.push_back({i, t0 + uint32_t(57 + i) * 40});
  ASSERT_EQ(order.back().time, newest);
  size_t start = 0;
  for (size_t k = 0; k < order.size(); ++k)
    if (frames[order[k].frame].idr && newest - order[k].time >= 1000) start = k;
  ASSERT_TRUE(frames[order[start].frame].idr);
  EXPECT_GT(recorder->PreRecordBytes(), 0u);

  const std::string avi = dir.File("pre.avi"), alarm = dir.File("pre.rec");
  ASSERT_EQ(KVNET_ClientStartRecord(handle(), avi.c_str(), 0), 1);
  ASSERT_EQ(KVNET_ClientStartAlarmRecord(handle(), alarm.c_str(), 0), 1);
  EXPECT_EQ(Events(), (std::vector<Event>{kBegun, kAlarmBegun})) << "both begin at their start, from the ring";
  Feed(frames, 5, 15, true);
  for (size_t i = 5; i < 15; ++i) order.push_back({i, t0 + uint32_t(62 + i - 5) * 40});
  ASSERT_EQ(KVNET_ClientStopRecord(handle()), 1);
  ASSERT_EQ(KVNET_ClientStopAlarmRecord(handle()), 1);

  const avicheck::ReadBack back = avicheck::ReadAvi(ReadFile(avi));
  ASSERT_EQ(back.error, "");
  std::vector<std::vector<uint8_t>> pictures;
  for (const auto& c : back.chunks)
    if (c.id == FourCC("00dc")) pictures.push_back(c.payload);
  ASSERT_EQ(pictures.size(), order.size() - start);
  for (size_t k = start; k < order.size(); ++k) EXPECT_EQ(pictures[k - start], frames[order[k].frame].data) << k;
  EXPECT_EQ(back.chunks.size(), 3 * pictures.size()) << "each picture's two sound blocks came along";

  AlarmFileInfo info;
  ASSERT_TRUE(LoadAlarmPath(alarm, &info, false));
  ASSERT_TRUE(info.index_found);
  std::vector<uint32_t> key_times;
  for (size_t k = start; k < order.size(); ++k)
    if (frames[order[k].frame].idr) key_times.push_back(order[k].time);
  std::vector<uint32_t> got;
  for (const AlarmIndexEntry& e : info.index.entries) got.push_back(e.time_ms);
  EXPECT_EQ(got, key_times) << "the key frames once each, with the times they arrived at";
  EXPECT_EQ(info.index.entries.front().offset, uint32_t(kAlarmFileHeaderBytes));

  // Off frees the ring; the next recording waits for a key frame again.
  ASSERT_TRUE(recorder->SetPreRecordSeconds(0));
  EXPECT_EQ(recorder->PreRecordBytes(), 0u);
}

// The ring keeps the seconds asked for, not the whole stream: its bytes stay near the stream's rate
// times the window (plus one key-frame group).
TEST_F(Recorder, ThePreRecordRingStaysWithinItsWindow) {
  ASSERT_TRUE(recorder->SetPreRecordSeconds(1));
  size_t most = 0;
  for (int i = 0; i < 250; ++i) {  // 10 s of 90 000-byte frames, a key frame every 10
    source->CompleteFrame(BigFrame(i % 10 == 0 ? 7 : 1, 90000, uint8_t(i)), i % 10 == 0, now);
    now += 40;
    most = std::max(most, recorder->PreRecordBytes());
  }
  // 1 s is 25 frames; a window begins at most one 10-frame group earlier.
  EXPECT_GE(recorder->PreRecordBytes(), 25u * 90000);
  EXPECT_LE(most, 36u * 90000);
}

// --- threads ----------------------------------------------------------------------------------------

TEST_F(Recorder, TheHostStartsAndStopsWhileTheReceiverWrites) {
  source->feed = &H264Frames();
  ASSERT_EQ(source->Start(), 0);
  std::vector<std::string> avis, alarms;
  constexpr int kCycles = 6;
  for (int i = 0; i < kCycles; ++i) {
    avis.push_back(dir.File("c" + std::to_string(i) + ".avi"));
    alarms.push_back(dir.File("c" + std::to_string(i) + ".rec"));
    ASSERT_EQ(KVNET_ClientStartRecord(handle(), avis.back().c_str(), 0), 1);
    ASSERT_EQ(KVNET_ClientStartAlarmRecord(handle(), alarms.back().c_str(), 0), 1);
    const int until = source->fed.load() + 25;
    while (source->fed.load() < until) std::this_thread::yield();
    KVNET_ClientStopRecord(handle());
    KVNET_ClientStopAlarmRecord(handle());
  }
  source->Stop();
  int begun = 0, stopped = 0;
  for (const Event& e : Events()) {
    begun += e == kBegun;
    stopped += e == kStopped;
  }
  EXPECT_EQ(stopped, kCycles);
  EXPECT_EQ(begun, kCycles) << "25 frames hold at least two key frames";
  for (const std::string& p : avis) {
    const auto streams = ProbeStreams(p);
    ASSERT_EQ(streams.size(), 2u) << p;
    EXPECT_GE(std::stoi(streams[0].at("nb_read_frames")), 1) << p;
  }
  for (const std::string& p : alarms) {
    AlarmFileInfo info;
    EXPECT_TRUE(LoadAlarmPath(p, &info, false)) << p;
    EXPECT_TRUE(info.index_found) << p;
  }
}

// --- MP4 recordings -----------------------------------------------------------------------------------

// The pictures of an MP4 file as the receiver handed them on: its samples turned back into Annex B.
std::vector<uint8_t> Mp4AnnexB(const TempDir& dir, const std::string& mp4) {
  const std::string out = dir.File("annexb.h264");
  tovex::testing::ShellOutput("ffmpeg -nostdin -v error -y -i '" + mp4 +
                              "' -map 0:v -c copy -bsf:v h264_mp4toannexb -f h264 '" + out + "'");
  std::vector<uint8_t> bytes = ReadFile(out);
  std::filesystem::remove(out);
  return bytes;
}

// The NAL units of an Annex B run, without their start codes (whose lengths writers choose freely).
std::vector<std::vector<uint8_t>> NalUnits(const std::vector<uint8_t>& b) {
  std::vector<std::vector<uint8_t>> units;
  size_t at = 0, begin = std::string::npos;
  while (at + 3 <= b.size()) {
    if (b[at] == 0 && b[at + 1] == 0 && b[at + 2] == 1) {
      if (begin != std::string::npos) {
        size_t end = at;
        while (end > begin && b[end - 1] == 0) --end;
        units.emplace_back(b.begin() + long(begin), b.begin() + long(end));
      }
      at += 3;
      begin = at;
    } else {
      ++at;
    }
  }
  if (begin != std::string::npos) units.emplace_back(b.begin() + long(begin), b.end());
  return units;
}

// The same segments as MP4: .mp4 files, each beginning with a key frame, that together hold exactly
// the pictures fed from the first key frame on, unit for unit and none twice; the events of AVI
// segments; the sound as AAC beside the pictures in each file.
TEST_F(Recorder, Mp4SegmentsHoldEveryPictureOnceFromTheirKeyFrames) {
  LogCapture log("");
  const auto& frames = H264Frames();
  EXPECT_EQ(KVNET_SetRecordFormat(handle(), 2), 0);
  ASSERT_EQ(KVNET_SetRecordFormat(handle(), KVNET_RECORD_FORMAT_MP4), 1);
  const std::string folder = dir.File("seg");
  ASSERT_EQ(KVNET_ClientStartSegmentedRecord(handle(), folder.c_str(), "cam", 1), 1);
  char first[256] = {};
  ASSERT_EQ(KVNET_ClientGetRecordPath(handle(), first, sizeof first), 1);
  EXPECT_TRUE(std::regex_match(std::string(first), std::regex(".*/cam-\\d{8}-\\d{6}(-\\d+)?\\.mp4"))) << first;
  std::vector<uint8_t> fed;
  Feed(frames, 5, 30, true);  // frames 5..9 come before the first key frame
  for (size_t i = 10; i < 30; ++i) fed.insert(fed.end(), frames[i].data.begin(), frames[i].data.end());
  for (int pass = 0; pass < 2; ++pass) {
    Feed(frames, 0, 30, true);
    for (size_t i = 0; i < 30; ++i) fed.insert(fed.end(), frames[i].data.begin(), frames[i].data.end());
  }
  ASSERT_EQ(KVNET_ClientStopRecord(handle()), 1);

  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(folder)) files.push_back(e.path().string());
  std::sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
    const auto key = [](const std::string& p) {
      const size_t dash = p.rfind('-'), dot = p.rfind('.');
      const std::string tail = p.substr(dash + 1, dot - dash - 1);
      return tail.size() == 6 ? std::make_pair(p.substr(0, dot), 1) : std::make_pair(p.substr(0, dash), std::stoi(tail));
    };
    return key(a) < key(b);
  });
  // 3.2 s from frame 10 on, a key frame every 400 ms: new files at 1.2 and 2.4 s of stream.
  ASSERT_EQ(files.size(), 3u);
  std::vector<uint8_t> recorded;
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    EXPECT_EQ(rectest::DecodeWarnings(f), "");
    // The sound as AAC beside the pictures, as long as they are (16 kHz mono, fed 40 ms a picture).
    const auto streams = ProbeStreams(f);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[1].at("codec_name"), "aac");
    EXPECT_EQ(streams[1].at("sample_rate"), "16000");
    EXPECT_EQ(streams[1].at("channels"), "1");
    const std::string durations = tovex::testing::ShellOutput(
        "ffprobe -v error -show_entries stream=duration -of csv=p=0 '" + f + "'");
    double video_s = 0, sound_s = 0;
    ASSERT_EQ(sscanf(durations.c_str(), "%lf\n%lf", &video_s, &sound_s), 2) << durations;
    EXPECT_NEAR(sound_s, video_s, 0.15) << durations;
    const std::vector<uint8_t> pictures = Mp4AnnexB(dir, f);
    ASSERT_GT(pictures.size(), 5u);
    EXPECT_EQ(NalUnits(pictures).at(0).at(0) & 0x1F, 7) << "each file begins with a key frame (SPS)";
    recorded.insert(recorded.end(), pictures.begin(), pictures.end());
  }
  const auto recorded_units = NalUnits(recorded), fed_units = NalUnits(fed);
  EXPECT_EQ(recorded_units.size(), fed_units.size());
  EXPECT_TRUE(recorded_units == fed_units) << "every picture once, in order, across the files";
  std::vector<Event> expected;
  for (size_t i = 0; i + 1 < files.size(); ++i) expected.insert(expected.end(), {kBegun, kStopped, kLimit});
  expected.insert(expected.end(), {kBegun, kStopped});
  EXPECT_EQ(Events(), expected);
  EXPECT_EQ(log.Text().find("pictures only"), std::string::npos) << log.Text();

  // AVI again for the next recording.
  ASSERT_EQ(KVNET_SetRecordFormat(handle(), KVNET_RECORD_FORMAT_AVI), 1);
  ASSERT_EQ(KVNET_ClientStartRecord(handle(), dir.File("again.avi").c_str(), 0), 1);
  Feed(frames, 0, 10, true);
  ASSERT_EQ(KVNET_ClientStopRecord(handle()), 1);
  EXPECT_EQ(ProbeStreams(dir.File("again.avi")).at(0).at("nb_read_frames"), "10");
}

// A full disk ends an MP4 recording as the SDK's stop does; the file ends with its last whole
// fragment (the one cut short is taken off again) and reads without a warning.
TEST_F(Recorder, AFullDiskEndsAnMp4RecordingAtItsLastWholeFragment) {
  LogCapture log("");
  ASSERT_EQ(KVNET_SetRecordFormat(handle(), KVNET_RECORD_FORMAT_MP4), 1);
  const std::string path = dir.File("full.mp4");
  ASSERT_EQ(KVNET_ClientStartRecord(handle(), path.c_str(), 0), 1);
  size_t room = 1500;  // about the init segment and the boxes around 8 pictures
  for (size_t i = 0; i < 8; ++i) room += H264Frames()[i].data.size();
  {
    FileSizeLimit limit(room);
    Feed(H264Frames(), 0, 30, true);
    EXPECT_EQ(recorder->IsRecording(), 0) << "the failed write ends the recording";
    EXPECT_EQ(Events(), (std::vector<Event>{kBegun, kStopped, kLimit}));
  }
  int32_t error = 0;
  ASSERT_EQ(KVNET_GetRecordError(handle(), 0, &error), 1);
  EXPECT_EQ(error, EFBIG);
  const std::string text = log.Text();
  EXPECT_NE(text.find("recording: writing " + path + " failed (" + strerror(EFBIG) + ")"), std::string::npos) << text;
  EXPECT_EQ(rectest::DecodeWarnings(path), "");
  const auto streams = ProbeStreams(path);
  ASSERT_FALSE(streams.empty());
  const int pictures = std::stoi(streams[0].at("nb_read_frames"));
  EXPECT_GE(pictures, 4);
  EXPECT_LE(pictures, 8);
  // The file is whole boxes: it ends where the last whole fragment ends.
  const std::vector<uint8_t> bytes = ReadFile(path);
  size_t at = 0;
  while (at + 8 <= bytes.size() && Be32(&bytes[at]) >= 8) at += Be32(&bytes[at]);
  EXPECT_EQ(at, bytes.size());
}

// A key frame without parameter sets cannot begin an MP4 file: the recording ends as the SDK's stop
// does, says why, and leaves no empty file behind.
TEST_F(Recorder, AnMp4RecordingWhoseKeyFrameLacksParameterSetsEndsAndSaysWhy) {
  LogCapture log("");
  ASSERT_EQ(KVNET_SetRecordFormat(handle(), KVNET_RECORD_FORMAT_MP4), 1);
  const std::string path = dir.File("nosps.mp4");
  ASSERT_EQ(KVNET_ClientStartRecord(handle(), path.c_str(), 0), 1);
  source->CompleteFrame(H264Frames()[1].data, /*key=*/true, now);  // a P picture taken for a key frame
  EXPECT_EQ(recorder->IsRecording(), 0);
  EXPECT_EQ(Events(), (std::vector<Event>{kBegun, kStopped, kLimit}));
  EXPECT_FALSE(FileExists(path));
  const std::string text = log.Text();
  EXPECT_NE(text.find("the first key frame carries no H.264 parameter sets"), std::string::npos) << text;
  EXPECT_NE(text.find("the MP4 muxer of " + path + " failed: the recording ends with 0 picture(s)"), std::string::npos)
      << text;
}

TEST_F(Recorder, AJpegStreamIsNotRecordedAsMp4AndSaysWhy) {
  LogCapture log("");
  client.video_payload = KVNET_VIDEO_JPEG;
  ASSERT_EQ(KVNET_SetRecordFormat(handle(), KVNET_RECORD_FORMAT_MP4), 1);
  const std::string path = dir.File("jpeg.mp4");
  EXPECT_EQ(KVNET_ClientStartRecord(handle(), path.c_str(), 0), 0);
  EXPECT_EQ(KVNET_ClientStartSegmentedRecord(handle(), dir.path().c_str(), "cam", 5), 0);
  EXPECT_EQ(recorder->IsRecording(), 0);
  EXPECT_FALSE(FileExists(path));
  const std::string text = log.Text();
  EXPECT_NE(text.find("MP4 recordings take H.264 or H.265 pictures"), std::string::npos) << text;
  EXPECT_EQ(text.find("cannot"), std::string::npos) << "no second, misleading line: " << text;
}

}  // namespace
