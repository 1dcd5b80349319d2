// The SDK's standard RTSP client through the public API against tovex-camsim's standard RTSP mode
// (--rtsp-path): each codec and each login, the camera's faults (stale nonce, redirect, control URLs,
// a short session time-out, STAP-A), a refused password, and frames recorded against the frames the
// simulator's log says it sent. ffprobe and ffmpeg read the recordings back.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "camsim/camsim_process.h"
#include "integration/url_client_fixture.h"
#include "support/shell.h"

namespace tovex::testing {
namespace {

class CamsimGeneric : public UrlClientTest {
 protected:
  void StartCamsim(std::vector<std::string> args) {
    args.insert(args.begin(), {"--rtsp-path", "/stream1", "--size", "320x240"});
    std::string error;
    camsim_ = CamsimProcess::Start(args, &error);
    ASSERT_TRUE(camsim_) << error;
  }
  std::string Url(const std::string& login = "") const {
    return "rtsp://" + login + "127.0.0.1:" + std::to_string(camsim_->camera().rtsp) + "/stream1";
  }
  int CountLog(const std::function<bool(const nlohmann::json&)>& match) {
    int n = 0;
    for (const auto& e : camsim_->ReadLog()) n += match(e) ? 1 : 0;
    return n;
  }
  // Records `ms` of the running client; the video stream's codec, size and frame count as ffprobe reads them.
  std::string Record(KVNET_HANDLE h, int ms, const std::string& name) {
    const std::string avi = (dir_ / name).string();
    if (KVNET_ClientStartRecord(h, avi.c_str(), 0) != 1) return "no recording";
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    KVNET_ClientStopRecord(h);
    return avi;
  }
  static std::string Probe(const std::string& avi) {
    return ShellOutput("ffprobe -v error -select_streams v:0 -count_frames -show_entries "
                       "stream=codec_name,width,height,nb_read_frames -of csv=p=0 '" + avi + "'");
  }
  // "width,height" of the AVI file's main header.
  static std::string HeaderSize(const std::string& avi) {
    std::ifstream in(avi, std::ios::binary);
    std::string head(4096, '\0');
    in.read(head.data(), std::streamsize(head.size()));
    const size_t at = head.find("avih");
    if (at == std::string::npos || at + 48 > head.size()) return "no avih";
    const auto le32 = [&](size_t i) {
      return uint32_t(uint8_t(head[i])) | uint32_t(uint8_t(head[i + 1])) << 8 | uint32_t(uint8_t(head[i + 2])) << 16 |
             uint32_t(uint8_t(head[i + 3])) << 24;
    };
    return std::to_string(le32(at + 8 + 32)) + "," + std::to_string(le32(at + 8 + 36));
  }
  std::unique_ptr<CamsimProcess> camsim_;
};

struct StreamCase {
  const char* name;
  std::vector<std::string> args;
  bool login_in_url;        // else the record's user_name and password
  const char* probe;        // ffprobe's codec,width,height of the recording
  uint8_t payload, audio;   // KVNET_GetClientParam's codes
  const char* algorithm;    // the Digest algorithm the client chose, or "" (none or Basic)
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class CamsimGenericStreams : public CamsimGeneric, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(CamsimGenericStreams, PlaysAndRecordsEachCodecAndLogin) {
  const StreamCase& c = GetParam();
  StartCamsim(c.args);
  KVNET_HANDLE h = c.login_in_url ? Start(Url("admin:admin@")) : Start(Url(), "admin", "admin");
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_LINK, 0, 1, 10000)) << EventLog::Get().LinkSequence() << "\n" << Log();
  KVNET_CLIENT_PARAM param{};
  ASSERT_EQ(KVNET_GetClientParam(h, &param), 1);
  EXPECT_EQ(param.video_payload, c.payload);
  EXPECT_EQ(param.audio_codec, c.audio);
  const std::string avi = Record(h, 1500, "rec.avi");
  ASSERT_EQ(KVNET_GetClientParam(h, &param), 1);
  const std::string size = std::to_string(param.video_width) + "," + std::to_string(param.video_height);
  KVNET_ClientStop(h);

  EXPECT_EQ(FfmpegComplaints(avi), "");
  EXPECT_EQ(HeaderSize(avi), size) << "the file's main header";
  const std::string probe = Probe(avi);
  EXPECT_EQ(probe.substr(0, probe.rfind(',')), c.probe) << probe;
  EXPECT_EQ(std::string(c.probe).substr(std::string(c.probe).find(',') + 1), size);  // from the stream, not a default
  EXPECT_GT(atoi(probe.substr(probe.rfind(',') + 1).c_str()), 10) << probe;
  if (*c.algorithm != '\0') {
    EXPECT_EQ(CountLog([&](const nlohmann::json& e) { return e["ev"] == "auth_ok" && e["method"] == "PLAY" && e["algorithm"] == c.algorithm; }), 1);
  }
  EXPECT_EQ(CountLog([](const nlohmann::json& e) { return e["ev"] == "auth_refused"; }), 0);
  EXPECT_EQ(Log().find("admin:admin"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, CamsimGenericStreams,
    ::testing::Values(
        StreamCase{"H264_Pcmu_NoLogin", {}, false, "h264,320,240", 96, KVNET_AUDIO_PCMU, ""},
        StreamCase{"H264_Pcma_Basic", {"--audio", "pcma", "--auth", "basic"}, true, "h264,320,240", 96, KVNET_AUDIO_PCMA, ""},
        StreamCase{"H265_Pcmu_DigestSha256", {"--video", "h265", "--auth", "digest-sha256"}, false, "hevc,320,240", KVNET_VIDEO_H265, KVNET_AUDIO_PCMU, "SHA-256"},
        // The JPEG image's header is where this camera names its size: a recording begun before the
        // first picture arrives must still carry 320x240 (a 720x576 header makes readers take each
        // image for one field of two).
        StreamCase{"Jpeg_Pcma_DigestMd5", {"--video", "jpeg", "--audio", "pcma", "--auth", "digest-md5"}, true, "mjpeg,320,240", 26, KVNET_AUDIO_PCMA, "MD5"},
        StreamCase{"H264_DigestBoth", {"--auth", "digest-both"}, false, "h264,320,240", 96, KVNET_AUDIO_PCMU, "SHA-256"}),
    [](const ::testing::TestParamInfo<StreamCase>& i) { return std::string(i.param.name); });

struct FaultCase {
  const char* name;
  std::vector<std::string> args;
  int play_ms;  // how long the client plays before the recording (the short time-out: past it)
  std::function<bool(const std::vector<nlohmann::json>&)> seen;  // the fault in the simulator's log
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class CamsimGenericFaults : public CamsimGeneric, public ::testing::WithParamInterface<FaultCase> {};

int Count(const std::vector<nlohmann::json>& log, const std::function<bool(const nlohmann::json&)>& match) {
  return static_cast<int>(std::count_if(log.begin(), log.end(), match));
}

// Each fault a camera may show: the client gets through it, plays and records.
TEST_P(CamsimGenericFaults, TheClientGetsThroughAndRecords) {
  const FaultCase& c = GetParam();
  StartCamsim(c.args);
  KVNET_HANDLE h = Start(Url(), "admin", "admin");
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_LINK, 0, 1, 10000)) << EventLog::Get().LinkSequence() << "\n" << Log();
  std::this_thread::sleep_for(std::chrono::milliseconds(c.play_ms));
  const std::string avi = Record(h, 1000, "fault.avi");
  KVNET_ClientStop(h);
  EXPECT_EQ(EventLog::Get().LinkSequence(), "1/1 1/0") << Log();
  const std::string probe = Probe(avi);
  EXPECT_EQ(probe.substr(0, probe.rfind(',')), "h264,320,240") << probe;
  EXPECT_GT(atoi(probe.substr(probe.rfind(',') + 1).c_str()), 5) << probe;
  EXPECT_EQ(FfmpegComplaints(avi), "");
  ASSERT_TRUE(camsim_->WaitForLog([](const nlohmann::json& e) { return e["ev"] == "teardown"; }, 3000));
  const auto log = camsim_->ReadLog();
  EXPECT_TRUE(c.seen(log)) << c.name;
  EXPECT_EQ(Count(log, [](const nlohmann::json& e) { return e["ev"] == "session_timeout"; }), 0);
}

auto Fault(const char* name) {
  return [name](const nlohmann::json& e) { return e["ev"] == "fault" && e["name"] == name; };
}
auto Request(const char* method, const std::string& url_end) {
  return [method, url_end](const nlohmann::json& e) {
    const std::string url = e.value("url", "");
    return e["ev"] == "rtsp_request" && e["method"] == method && url.size() >= url_end.size() &&
           url.compare(url.size() - url_end.size(), url_end.size(), url_end) == 0;
  };
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CamsimGenericFaults,
    ::testing::Values(
        // The stale nonce is answered once with the new nonce; every later request is accepted.
        FaultCase{"StaleNonce", {"--auth", "digest-sha256", "--fault", "stale-nonce"}, 0,
                  [](const auto& log) {
                    return Count(log, Fault("stale-nonce")) == 1 &&
                           Count(log, [](const nlohmann::json& e) { return e["ev"] == "auth_refused"; }) == 0 &&
                           Count(log, [](const nlohmann::json& e) { return e["ev"] == "auth_ok" && e["method"] == "PLAY"; }) == 1;
                  }},
        // Followed once: everything after the DESCRIBE goes to the new place.
        FaultCase{"Redirect", {"--auth", "digest-md5", "--fault", "redirect"}, 0,
                  [](const auto& log) {
                    return Count(log, Fault("redirect")) == 1 && Count(log, Request("DESCRIBE", "/moved/stream1")) == 2 &&
                           Count(log, Request("SETUP", "/moved/stream1/trackID=0")) == 1;
                  }},
        FaultCase{"AbsoluteControl", {"--fault", "control=absolute"}, 0,
                  [](const auto& log) { return Count(log, Request("SETUP", "/stream1/trackID=0")) == 1; }},
        // The video's control is the aggregate URL itself.
        FaultCase{"StarControl", {"--fault", "control=star"}, 0,
                  [](const auto& log) {
                    return Count(log, Request("SETUP", "/stream1/")) + Count(log, Request("SETUP", "/stream1")) == 1 &&
                           Count(log, Request("SETUP", "/trackID=1")) == 1;
                  }},
        // A 4 s time-out: the client keeps the session alive at half of it, past the time-out.
        FaultCase{"ShortSessionTimeout", {"--session-timeout", "4"}, 4500,
                  [](const auto& log) { return Count(log, Request("GET_PARAMETER", "/stream1/")) + Count(log, Request("GET_PARAMETER", "/stream1")) >= 2; }},
        FaultCase{"StapA", {"--stap-a"}, 0, [](const auto& log) { return Count(log, Request("PLAY", "")) == 1; }}),
    [](const ::testing::TestParamInfo<FaultCase>& i) { return std::string(i.param.name); });

// A wrong password: 1/5 within 10 s with the SDK's log line, nothing recorded, and after the one
// answer the camera refused, no further request.
TEST_F(CamsimGeneric, AWrongPasswordIsRefusedOnce) {
  StartCamsim({"--auth", "digest-both"});
  const auto begun = std::chrono::steady_clock::now();
  KVNET_HANDLE h = Start(Url("admin:wrong@"));
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_LINK, 5, 1, 10000)) << EventLog::Get().LinkSequence();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(10));
  EXPECT_EQ(EventLog::Get().LinkSequence(), "1/1 1/5");
  KVNET_ClientStartRecord(h, (dir_ / "no.avi").c_str(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // more than the retry wait
  KVNET_ClientStop(h);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "no.avi"));
  EXPECT_NE(Log().find("the camera refused the login"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("wrong"), std::string::npos);
  const auto log = camsim_->ReadLog();
  EXPECT_EQ(Count(log, [](const nlohmann::json& e) { return e["ev"] == "auth_refused"; }), 1);
  EXPECT_EQ(Count(log, [](const nlohmann::json& e) {
              return e["ev"] == "rtsp_request" && e["method"] != "OPTIONS";
            }),
            2);  // DESCRIBE without the login, DESCRIBE with the wrong one
  EXPECT_EQ(Count(log, [](const nlohmann::json& e) { return e["ev"] == "connection_open"; }), 1);
}

// Frames recorded = frames sent from the first key frame: each session sends 100 pictures and
// logs which of them were key frames; the recording, begun as soon as the client connects, holds
// every picture from one of those on, as many as the simulator's frame log shows sent.
TEST_F(CamsimGeneric, RecordsEveryFrameSentFromAKeyFrame) {
  StartCamsim({"--rtsp-frames", "100", "--gop", "25", "--auth", "digest-md5"});
  KVNET_HANDLE h = Start(Url(), "admin", "admin");
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_LINK, 0, 1, 10000)) << Log();
  const std::string avi = (dir_ / "all.avi").string();
  ASSERT_EQ(KVNET_ClientStartRecord(h, avi.c_str(), 0), 1);
  auto ended = camsim_->WaitForLog([](const nlohmann::json& e) { return e["ev"] == "video_ended"; }, 10000);
  ASSERT_TRUE(ended);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the last packets on their way
  KVNET_ClientStopRecord(h);
  KVNET_ClientStop(h);
  const uint64_t conn = (*ended)["conn"];
  EXPECT_EQ((*ended)["frames_sent"], 100);
  const int logged = CountLog([&](const nlohmann::json& e) {
    return e["ev"] == "frame_sent" && e["stream"] == "video" && e["conn"] == conn;
  });
  EXPECT_EQ(logged, 100);
  std::vector<int> from_keys;
  for (const auto& k : (*ended)["keys"]) from_keys.push_back(logged - k.get<int>());
  ASSERT_FALSE(from_keys.empty());
  EXPECT_EQ(from_keys[0], 100);  // the first picture sent is a key frame
  const int frames = atoi(ShellOutput("ffprobe -v error -select_streams v:0 -count_frames -show_entries "
                                      "stream=nb_read_frames -of csv=p=0 '" + avi + "'").c_str());
  EXPECT_NE(std::find(from_keys.begin(), from_keys.end(), frames), from_keys.end()) << frames << " of " << (*ended).dump();
  EXPECT_GE(frames, 50);
  EXPECT_EQ(FfmpegComplaints(avi), "");
}

}  // namespace
}  // namespace tovex::testing
