// The host's frame and sound callbacks against tovex-camsim: the frames out are the bytes the
// recorder writes (the AVI read back by ffprobe and ffmpeg), the sound out is the sound played (ALSA
// into a file), a recording played back gives its frames again; a throwing callback is counted, a
// slow one holds up only its own client, and clearing waits for the running call.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "integration/live_client_fixture.h"
#include "platform/wave_test_support.h"
#include "support/gst_rtsp_server.h"
#include "support/shell.h"

namespace {

using namespace tovex::testing;
using namespace wave_test;
using Bytes = std::vector<uint8_t>;

struct Collector {
  std::mutex m;
  std::vector<Bytes> video;
  std::vector<KVNET_FRAME_INFO> video_info;
  std::vector<KVNET_FRAME_INFO> voice_info;
  std::vector<int16_t> pcm;
  std::vector<KVNET_SOUND_INFO> sound_info;

  static void OnFrame(KVNET_HANDLE, const KVNET_FRAME_INFO* f, void* user) {
    auto* c = static_cast<Collector*>(user);
    std::lock_guard<std::mutex> g(c->m);
    KVNET_FRAME_INFO copy = *f;
    copy.data = nullptr;
    if (f->is_audio) {
      c->voice_info.push_back(copy);
      return;
    }
    c->video.emplace_back(f->data, f->data + f->length);
    c->video_info.push_back(copy);
  }
  static void OnSound(KVNET_HANDLE, const KVNET_SOUND_INFO* s, void* user) {
    auto* c = static_cast<Collector*>(user);
    std::lock_guard<std::mutex> g(c->m);
    c->pcm.insert(c->pcm.end(), s->samples, s->samples + s->sample_count);
    KVNET_SOUND_INFO copy = *s;
    copy.samples = nullptr;
    c->sound_info.push_back(copy);
  }
  size_t VideoCount() {
    std::lock_guard<std::mutex> g(m);
    return video.size();
  }
};

// The video packets of a file as its demuxer reads them (ffprobe's sizes, ffmpeg's copied bytes).
std::vector<Bytes> VideoPackets(const std::string& path) {
  std::istringstream sizes(ShellOutput("ffprobe -v error -select_streams v:0 -show_entries packet=size -of csv=p=0 '" +
                                       path + "'"));
  const std::string raw = path + ".raw";
  ShellOutput("ffmpeg -v error -y -i '" + path + "' -map 0:v -c copy -f rawvideo '" + raw + "'");
  const Bytes all = ReadFile(raw);
  std::vector<Bytes> packets;
  size_t at = 0;
  for (size_t n; sizes >> n && at + n <= all.size(); at += n) packets.emplace_back(all.begin() + long(at), all.begin() + long(at + n));
  return at == all.size() ? packets : std::vector<Bytes>{};
}

// Where `part` begins in `whole` as a run of equal elements, or -1.
template <typename T>
long FindRun(const std::vector<T>& whole, const std::vector<T>& part) {
  if (part.empty()) return -1;
  const auto at = std::search(whole.begin(), whole.end(), part.begin(), part.end());
  return at == whole.end() ? -1 : long(at - whole.begin());
}

// The NAL unit types of an Annex B access unit, in order.
std::vector<int> NalTypes(const Bytes& unit) {
  std::vector<int> types;
  for (size_t i = 0; i + 3 < unit.size(); ++i)
    if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1) types.push_back(unit[i + 3] & 0x1F), i += 2;
  return types;
}

// Clears the callbacks of the clients named at the end of its scope: declared after the callbacks'
// user data, it goes first, also when an assertion ends the test early.
struct ClearCallbacks {
  std::vector<KVNET_HANDLE> clients;
  ~ClearCallbacks() {
    for (KVNET_HANDLE c : clients) {
      KVNET_SetFrameCallback(c, nullptr, nullptr);
      KVNET_SetSoundCallback(c, nullptr, nullptr);
    }
  }
};

struct FramesOut : ::testing::Test {
  void SetUp() override {
    EventLog::Get().Clear();
    ASSERT_EQ(KVNET_Startup(0, 0, EventLog::Callback, 0), 1);
    KVNET_SetWaitTime(2, 1, 1);
  }
  void TearDown() override {
    for (KVNET_HANDLE c : clients) KVNET_ClientStop(c);
    KVNET_Cleanup();
  }
  KVNET_HANDLE Start(const CamsimProcess& camsim, int camera = 0) {
    KVNET_HOST_PARAM p = LiveParams(camsim, camera);
    p.view_enabled = 0;
    KVNET_HANDLE c = KVNET_ClientStart(&p);
    if (c) clients.push_back(c);
    return c;
  }
  std::vector<KVNET_HANDLE> clients;
};

struct Coding {
  const char* video;
  int32_t codec;
};

TEST_F(FramesOut, FramesAreTheRecordedChunksAndSoundIsThePlayedSound) {
  for (const Coding& coding : {Coding{"h264", KVNET_VIDEO_H264}, Coding{"jpeg", KVNET_VIDEO_JPEG}}) {
    SCOPED_TRACE(coding.video);
    TempDir dir;
    AlsaConfig alsa(dir);
    std::string error;
    auto camsim = CamsimProcess::Start({"--video", coding.video, "--size", "160x120", "--fps", "25", "--gop", "10",
                                        "--audio", "pcmu"}, &error);
    ASSERT_TRUE(camsim) << error;
    Collector got;
    EventLog::Get().Clear();
    KVNET_HANDLE client = Start(*camsim);
    ASSERT_NE(client, nullptr);
    ClearCallbacks clear{{client}};
    ASSERT_EQ(KVNET_SetFrameCallback(client, Collector::OnFrame, &got), 1);
    ASSERT_EQ(KVNET_SetSoundCallback(client, Collector::OnSound, &got), 1);
    ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_LINK, KVNET_LINK_CONNECTED));
    ASSERT_EQ(KVNET_ClientPlayAudio(client), 1);
    const std::string avi = dir.File("rec.avi");
    ASSERT_EQ(KVNET_ClientStartRecord(client, avi.c_str(), 0), 1);
    ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_RECORD, KVNET_RECORD_BEGUN));
    ASSERT_TRUE(WaitUntil([&] { return got.VideoCount() >= 40; }, 10000));
    ASSERT_EQ(KVNET_ClientStopRecord(client), 1);
    ASSERT_EQ(KVNET_ClientStopAudio(client), 1);
    ASSERT_EQ(KVNET_SetFrameCallback(client, nullptr, nullptr), 1);
    ASSERT_EQ(KVNET_SetSoundCallback(client, nullptr, nullptr), 1);
    std::lock_guard<std::mutex> g(got.m);  // nothing calls in any more

    // Every video chunk of the AVI, in order, is a frame out byte for byte.
    const std::vector<Bytes> chunks = VideoPackets(avi);
    ASSERT_GE(chunks.size(), 10u);
    const long first = FindRun(got.video, chunks);
    ASSERT_GE(first, 0) << "the recording's " << chunks.size() << " chunks are no run of the " << got.video.size()
                        << " frames out";
    EXPECT_EQ(got.video_info[size_t(first)].key_frame, 1);  // recordings begin at a key frame

    uint32_t keys = 0;
    for (size_t i = 0; i < got.video.size(); ++i) {
      const KVNET_FRAME_INFO& f = got.video_info[i];
      const Bytes& b = got.video[i];
      EXPECT_EQ(f.size, sizeof(KVNET_FRAME_INFO));
      EXPECT_EQ(f.codec, coding.codec);
      EXPECT_EQ(f.stream_index, 0);
      EXPECT_GT(f.receive_time_us, 1600000000000000);  // a wall clock, not a tick
      EXPECT_EQ(f.capture_time_us, 0);                 // the native camera sends no sender reports
      if (i > 0) {
        EXPECT_GT(int32_t(f.rtp_time - got.video_info[i - 1].rtp_time), 0) << i;
      }
      keys += uint32_t(f.key_frame);
      if (coding.codec == KVNET_VIDEO_JPEG) {
        ASSERT_GE(b.size(), 4u);
        EXPECT_TRUE(b[0] == 0xFF && b[1] == 0xD8 && b[b.size() - 2] == 0xFF && b[b.size() - 1] == 0xD9) << i;
        EXPECT_EQ(f.key_frame, 1);
      } else {
        const std::vector<int> types = NalTypes(b);
        const bool idr = std::find(types.begin(), types.end(), 5) != types.end();
        EXPECT_EQ(f.key_frame == 1, idr) << i;
        if (idr) {  // parameter sets in front of the picture
          const auto sps = std::find(types.begin(), types.end(), 7), pps = std::find(types.begin(), types.end(), 8);
          EXPECT_TRUE(sps < pps && pps < std::find(types.begin(), types.end(), 5)) << i;
        }
      }
    }
    if (coding.codec == KVNET_VIDEO_H264) {
      EXPECT_LT(keys, got.video.size() / 5);  // a key frame in ten
    }

    // Voice frames: PCMU bytes, one 8 kHz sample each; the sound is their decoding at 16 kHz.
    ASSERT_FALSE(got.voice_info.empty());
    for (const KVNET_FRAME_INFO& v : got.voice_info) {
      EXPECT_EQ(v.codec, KVNET_AUDIO_PCMU);
      EXPECT_EQ(v.key_frame, 1);
    }
    ASSERT_FALSE(got.sound_info.empty());
    for (const KVNET_SOUND_INFO& s : got.sound_info) EXPECT_EQ(s.sample_rate, 16000);
    // Each voice frame was also decoded for the sound callback (set a moment after the frame callback).
    const size_t voice = got.voice_info.size(), blocks = got.sound_info.size();
    EXPECT_NEAR(double(voice), double(blocks), 2.0);

    // What was played is a run of the sound out, sample for sample.
    std::vector<int16_t> played = ReadSamples(alsa.out_path());
    const auto audible = std::find_if(played.begin(), played.end(), [](int16_t s) { return s != 0; });
    played.erase(played.begin(), audible);
    ASSERT_GE(played.size(), 8000u);
    played.resize(8000);
    EXPECT_GE(FindRun(got.pcm, played), 0) << "the played sound is not in the sound out";
  }
}

TEST_F(FramesOut, ARecordingPlayedBackGivesTheSameFramesAndSound) {
  TempDir dir;
  AlsaConfig alsa(dir);
  std::string error;
  auto camsim = CamsimProcess::Start({"--video", "h264", "--size", "160x120", "--fps", "25", "--gop", "10",
                                      "--audio", "pcma"}, &error);
  ASSERT_TRUE(camsim) << error;
  Collector live;
  KVNET_HANDLE client = Start(*camsim);
  ASSERT_NE(client, nullptr);
  ClearCallbacks clear{{client}};
  ASSERT_EQ(KVNET_SetFrameCallback(client, Collector::OnFrame, &live), 1);
  ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_LINK, KVNET_LINK_CONNECTED));
  const std::string avi = dir.File("rec.avi"), alarm = dir.File("rec.264");
  ASSERT_EQ(KVNET_ClientStartRecord(client, avi.c_str(), 0), 1);
  ASSERT_EQ(KVNET_ClientStartAlarmRecord(client, alarm.c_str(), 0), 1);
  ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_RECORD, KVNET_RECORD_BEGUN));
  ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_RECORD, KVNET_ALARM_RECORD_BEGUN));
  ASSERT_TRUE(WaitUntil([&] { return live.VideoCount() >= 40; }, 10000));
  ASSERT_EQ(KVNET_ClientStopRecord(client), 1);
  ASSERT_EQ(KVNET_ClientStopAlarmRecord(client), 1);
  ASSERT_EQ(KVNET_SetFrameCallback(client, nullptr, nullptr), 1);

  KVNET_SetFileOptions(KVNET_FILE_PLAY_OWN_RECORDINGS);
  for (const std::string& path : {avi, alarm}) {
    SCOPED_TRACE(path);
    KVNET_HANDLE file = KVNET_OpenFile(path.c_str(), 0, 0);
    ASSERT_NE(file, nullptr);
    Collector played;
    ClearCallbacks clear_file{{file}};
    ASSERT_EQ(KVNET_SetFrameCallback(file, Collector::OnFrame, &played), 1);
    ASSERT_EQ(KVNET_SetSoundCallback(file, Collector::OnSound, &played), 1);
    ASSERT_EQ(KVNET_ReplaySeek(file, 0), 1);  // from the start, now that the callbacks are set
    ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_FILE_END, 0, path == avi ? 1 : 2));
    ASSERT_EQ(KVNET_SetFrameCallback(file, nullptr, nullptr), 1);
    ASSERT_EQ(KVNET_SetSoundCallback(file, nullptr, nullptr), 1);
    std::lock_guard<std::mutex> g(played.m);
    // The frames read after the seek (the reader may have read a few before it: seek count 0) begin at
    // the file's first key frame, and each is one the camera sent, in order.
    const auto first = std::find_if(played.video_info.begin(), played.video_info.end(),
                                    [](const KVNET_FRAME_INFO& f) { return f.seek_count == 1; });
    ASSERT_NE(first, played.video_info.end());
    EXPECT_EQ(first->key_frame, 1);
    const size_t at = size_t(first - played.video_info.begin());
    for (size_t i = 0; i < played.video_info.size(); ++i) EXPECT_EQ(played.video_info[i].seek_count, i < at ? 0u : 1u) << i;
    const std::vector<Bytes> from_key(played.video.begin() + long(at), played.video.end());
    ASSERT_GE(from_key.size(), 10u);
    std::lock_guard<std::mutex> lg(live.m);
    EXPECT_GE(FindRun(live.video, from_key), 0) << from_key.size() << " frames played";
    for (const KVNET_FRAME_INFO& f : played.video_info) {
      EXPECT_EQ(f.rtp_time, 0u);
      EXPECT_EQ(f.capture_time_us, 0);
    }
    EXPECT_GE(played.pcm.size(), 8000u);  // the recording's sound, played or not
    clear_file.clients.clear();  // cleared above; the handle ends here
    KVNET_CloseFile(file);
  }
  KVNET_SetFileOptions(0);
}

// GStreamer's RTSP server sends RTCP sender reports: once the first has come, each frame carries the
// camera's wall clock, from the report of its own stream.
TEST_F(FramesOut, SenderReportsGiveFramesTheirCaptureTime) {
  std::string error;
  auto server = GstRtspServerProcess::Start({"--stream", "h264-pcma", "--width", "160", "--height", "120"}, &error);
  ASSERT_TRUE(server) << error;
  KVNET_HOST_PARAM p{};
  p.source_kind = 1;
  snprintf(p.server_address, sizeof p.server_address, "%s", server->Url().c_str());
  KVNET_HANDLE client = KVNET_ClientStart(&p);
  ASSERT_NE(client, nullptr);
  clients.push_back(client);
  Collector got;
  ClearCallbacks clear{{client}};
  ASSERT_EQ(KVNET_SetFrameCallback(client, Collector::OnFrame, &got), 1);
  ASSERT_EQ(KVNET_SetSoundCallback(client, Collector::OnSound, &got), 1);
  const auto timed = [](const std::vector<KVNET_FRAME_INFO>& v) {
    return std::count_if(v.begin(), v.end(), [](const KVNET_FRAME_INFO& f) { return f.capture_time_us != 0; });
  };
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> g(got.m);
    return timed(got.video_info) >= 10 && timed(got.voice_info) >= 10;
  }, 20000));
  ASSERT_EQ(KVNET_SetFrameCallback(client, nullptr, nullptr), 1);
  ASSERT_EQ(KVNET_SetSoundCallback(client, nullptr, nullptr), 1);
  std::lock_guard<std::mutex> g(got.m);

  // The camera's clock is this machine's: capture comes shortly before hand-over. Its offset is the
  // same for both streams, each mapped with its own clock rate (90 kHz, 8 kHz).
  const auto offsets = [](const std::vector<KVNET_FRAME_INFO>& v) {
    std::vector<int64_t> o;
    bool known = false;
    for (const KVNET_FRAME_INFO& f : v) {
      if (known) {
        EXPECT_NE(f.capture_time_us, 0);  // known from the first report on
      }
      known = known || f.capture_time_us != 0;
      if (f.capture_time_us != 0) o.push_back(f.receive_time_us - f.capture_time_us);
    }
    std::sort(o.begin(), o.end());
    return o;
  };
  const std::vector<int64_t> video = offsets(got.video_info), voice = offsets(got.voice_info);
  const int64_t video_median = video[video.size() / 2], voice_median = voice[voice.size() / 2];
  EXPECT_GT(video_median, -100000);
  EXPECT_LT(video_median, 500000);
  EXPECT_LT(std::abs(video_median - voice_median), 100000) << video_median << " against " << voice_median;
  // Captured 40 ms apart (25 pictures a second), whenever they arrived.
  for (size_t i = 1; i < got.video_info.size(); ++i) {
    const KVNET_FRAME_INFO &a = got.video_info[i - 1], &b = got.video_info[i];
    if (a.capture_time_us == 0) continue;
    const int64_t rtp_us = int64_t(int32_t(b.rtp_time - a.rtp_time)) * 1000000 / 90000;
    EXPECT_NEAR(double(b.capture_time_us - a.capture_time_us), double(rtp_us), 5000.0) << i;
  }
}

// Throws out of every call: each is caught and counted, and the client keeps receiving.
std::atomic<int> g_thrown_calls{0};
void Throwing(KVNET_HANDLE, const KVNET_FRAME_INFO*, void*) {
  g_thrown_calls.fetch_add(1);
  throw std::runtime_error("host fault");
}

TEST_F(FramesOut, AThrowingCallbackIsCountedAndTheClientGoesOn) {
  std::string error;
  auto camsim = CamsimProcess::Start({"--video", "jpeg", "--size", "160x120", "--audio", "none"}, &error);
  ASSERT_TRUE(camsim) << error;
  KVNET_HANDLE client = Start(*camsim);
  ASSERT_EQ(KVNET_SetFrameCallback(client, Throwing, nullptr), 1);
  ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_LINK, KVNET_LINK_CONNECTED));
  ASSERT_TRUE(WaitUntil([] { return g_thrown_calls.load() >= 5; }, 10000));
  const int before = g_thrown_calls.load();
  ASSERT_TRUE(WaitUntil([&] { return g_thrown_calls.load() >= before + 10; }, 10000));  // frames go on coming
  ASSERT_EQ(KVNET_SetFrameCallback(client, nullptr, nullptr), 1);
  EXPECT_EQ(KVNET_ClientCallbackErrors(client), uint32_t(g_thrown_calls.load()));
  EXPECT_EQ(KVNET_GetClientState(client), uint32_t(KVNET_LINK_CONNECTED));
  EXPECT_EQ(EventLog::Get().LinkSequence(), "1/1 1/0");  // no reconnection
  EXPECT_EQ(KVNET_ClientCallbackErrors(nullptr), 0u);
  EXPECT_EQ(KVNET_SetFrameCallback(nullptr, Throwing, nullptr), 0);
}

// Holds each video frame for 150 ms, and says whether a call is running.
struct Slow {
  std::atomic<int> frames{0};
  std::atomic<bool> in_call{false};
  static void OnFrame(KVNET_HANDLE, const KVNET_FRAME_INFO* f, void* user) {
    auto* s = static_cast<Slow*>(user);
    if (f->is_audio) return;
    s->in_call = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    s->frames.fetch_add(1);
    s->in_call = false;
  }
};

TEST_F(FramesOut, ASlowCallbackHoldsUpOnlyItsClientAndClearingWaitsForIt) {
  std::string error;
  auto camsim = CamsimProcess::Start({"--cameras", "2", "--video", "jpeg", "--size", "160x120", "--fps", "25",
                                      "--audio", "pcmu"}, &error);
  ASSERT_TRUE(camsim) << error;
  Slow slow;
  Collector fast;
  KVNET_HANDLE a = Start(*camsim, 0), b = Start(*camsim, 1);
  ClearCallbacks clear{{a, b}};
  ASSERT_EQ(KVNET_SetFrameCallback(a, Slow::OnFrame, &slow), 1);
  ASSERT_EQ(KVNET_SetFrameCallback(b, Collector::OnFrame, &fast), 1);
  ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_LINK, KVNET_LINK_CONNECTED, 2));
  ASSERT_TRUE(WaitUntil([&] { return slow.frames.load() >= 2; }, 10000));
  const int slow_start = slow.frames.load();
  const size_t fast_start = fast.VideoCount();
  ASSERT_TRUE(WaitUntil([&] { return slow.frames.load() >= slow_start + 8; }, 20000));
  const int slow_frames = slow.frames.load() - slow_start;
  const size_t fast_frames = fast.VideoCount() - fast_start;
  // The slow client takes at most 6.7 pictures a second, the other keeps the camera's 25.
  EXPECT_GE(double(fast_frames), 2.0 * slow_frames) << fast_frames << " against " << slow_frames;

  // Cleared while a call runs: the clearing returns once the call has ended, and no call follows.
  ASSERT_TRUE(WaitUntil([&] { return slow.in_call.load(); }, 5000));
  ASSERT_EQ(KVNET_SetFrameCallback(a, nullptr, nullptr), 1);
  EXPECT_FALSE(slow.in_call.load());
  const int after_clear = slow.frames.load();
  const size_t fast_now = fast.VideoCount();
  ASSERT_TRUE(WaitUntil([&] { return fast.VideoCount() >= fast_now + 5; }, 5000));  // the camera sent more
  EXPECT_EQ(slow.frames.load(), after_clear);
  EXPECT_EQ(KVNET_GetClientState(a), uint32_t(KVNET_LINK_CONNECTED));
}

}  // namespace
