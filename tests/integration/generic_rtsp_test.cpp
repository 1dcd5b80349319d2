// The standard RTSP client through the public API against real servers on loopback: GStreamer's RTSP
// server (H.264 + PCMA, H.265 + AAC, MJPEG; no login, Basic, Digest; plain, TCP and HTTP-tunnelled),
// with FFmpeg's tools and GStreamer's decodebin as the independent readers of the AVI recordings and
// a file client playing the alarm recordings back; and a scripted server for what GStreamer
// cannot be made to do (refuse every login, count the requests).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "integration/url_client_fixture.h"
#include "support/gst_rtsp_server.h"
#include "support/shell.h"
#include "support/loopback_listener.h"

namespace tovex::testing {
namespace {

class GenericRtsp : public UrlClientTest {};

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}
uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint32_t Le32(const uint8_t* p) { return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]; }

struct StreamCase {
  const char* name;
  std::vector<std::string> server;
  const char* scheme;
  bool login_in_url;  // else the record's user_name and password
  const char* codec;  // as ffprobe names it
  uint8_t payload, audio;
};

class GenericRtspStreams : public GenericRtsp, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(GenericRtspStreams, PlaysAndRecordsWhatFfprobeReads) {
  const StreamCase& c = GetParam();
  std::string error;
  auto server = GstRtspServerProcess::Start(c.server, &error);
  ASSERT_TRUE(server) << error;
  const std::string url = server->Url(c.scheme, c.login_in_url ? "admin:admin@" : "");
  KVNET_HANDLE h = c.login_in_url ? Start(url) : Start(url, "admin", "admin");
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(EventLog::Get().WaitFor(1, 0, 1, 10000)) << EventLog::Get().LinkSequence() << "\n" << Log();

  KVNET_CLIENT_PARAM param{};
  ASSERT_EQ(KVNET_GetClientParam(h, &param), 1);
  EXPECT_EQ(param.video_payload, c.payload);
  EXPECT_EQ(param.audio_codec, c.audio);
  EXPECT_EQ(param.frame_rate, 25);
  // The native camera's control pages are not this camera's: refused at once, with a log line.
  EXPECT_EQ(KVNET_ClientPTZCtrl(h, 1, 0, 0, 1), 0);
  EXPECT_NE(Log().find("camera control: not available on a camera named by an RTSP URL"), std::string::npos);
  const std::string avi = (dir_ / "rec.avi").string();
  const std::string alarm = (dir_ / "rec.alarm").string();
  ASSERT_EQ(KVNET_ClientStartAlarmRecord(h, alarm.c_str(), 0), 1);
  ASSERT_EQ(KVNET_ClientStartRecord(h, avi.c_str(), 0), 1);
  ASSERT_TRUE(EventLog::Get().WaitFor(6, 0, 1, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));  // a key frame every second
  KVNET_ClientStopRecord(h);
  KVNET_ClientStopAlarmRecord(h);
  ASSERT_EQ(KVNET_GetClientParam(h, &param), 1);
  EXPECT_EQ(param.video_width, 640);  // from the SPS or the JPEG header, not a default
  EXPECT_EQ(param.video_height, 480);
  KVNET_ClientStop(h);

  EXPECT_EQ(FfmpegComplaints(avi), "");
  const std::string probe = ShellOutput("ffprobe -v error -select_streams v:0 -count_frames -show_entries "
                                        "stream=codec_name,width,height,nb_read_frames -of csv=p=0 '" + avi + "'");
  std::string codec;
  int width = 0, height = 0, frames = 0;
  std::stringstream fields(probe);
  std::getline(fields, codec, ',');
  char comma;
  fields >> width >> comma >> height >> comma >> frames;
  EXPECT_EQ(codec, c.codec) << probe;
  if (c.payload == KVNET_VIDEO_H265) {
    EXPECT_EQ(ShellOutput("ffprobe -v error -select_streams v:0 -show_entries stream=codec_tag_string -of csv=p=0 '" +
                          avi + "'"),
              "HEVC\n");
  }
  EXPECT_EQ(width, 640);
  EXPECT_EQ(height, 480);
  EXPECT_GT(frames, 10) << probe;
  EXPECT_EQ(Log().find("admin:admin"), std::string::npos);

  // A second reader of the AVI: GStreamer's decodebin decodes it to the end without a complaint.
  int status = -1;
  const std::string gst = ShellOutput("gst-launch-1.0 -q filesrc location='" + avi + "' ! decodebin ! fakesink 2>&1",
                                      &status);
  EXPECT_EQ(status, 0) << gst;
  EXPECT_EQ(gst.find("ERROR"), std::string::npos) << gst;
  EXPECT_EQ(gst.find("WARNING"), std::string::npos) << gst;

  // The alarm file: indexed at its key frames (a JPEG image, an H.264 frame that begins with its SPS,
  // an H.265 frame that begins with its VPS) and played back by a file client.
  const std::vector<uint8_t> file = ReadAll(alarm);
  ASSERT_GT(file.size(), 184u + 16u);
  const uint8_t* trailer = file.data() + file.size() - 16;
  ASSERT_EQ(std::string(reinterpret_cast<const char*>(trailer), 4), "!END");
  const uint32_t marker = Be32(trailer + 4), keys = Be32(trailer + 8);
  ASSERT_GE(keys, 1u);
  ASSERT_LE(uint64_t(marker) + 4 + 12 * uint64_t(keys), file.size());
  const uint16_t key_type = c.payload == KVNET_VIDEO_H265 ? 32 : c.payload == KVNET_VIDEO_JPEG ? 0 : 7;
  for (uint32_t k = 0; k < keys; ++k) {
    const uint32_t at = Le32(file.data() + marker + 4 + 12 * k);
    ASSERT_LT(uint64_t(at) + 12, file.size());
    EXPECT_EQ(file[at] | file[at + 1] << 8, 0) << "entry " << k << " is a video record";
    EXPECT_EQ(file[at + 2] | file[at + 3] << 8, key_type) << "entry " << k;
  }
  EXPECT_EQ(file[177], c.payload);
  KVNET_HANDLE played = KVNET_OpenFile(alarm.c_str(), 0, 0);
  ASSERT_NE(played, nullptr);
  for (int waited = 0; waited < 5000 && KVNET_GetDecodedPictures(played) < 10; waited += 20)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(KVNET_GetDecodedPictures(played), 10u) << Log();
  KVNET_CloseFile(played);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, GenericRtspStreams,
    ::testing::Values(StreamCase{"h264_pcma", {"--stream", "h264-pcma"}, "rtsp", false, "h264", 96, 1},
                      StreamCase{"h264_basic", {"--stream", "h264-pcma", "--auth", "basic"}, "rtsp", true, "h264", 96, 1},
                      StreamCase{"h264_digest_rtspt", {"--stream", "h264-pcma", "--auth", "digest"}, "rtspt", false, "h264", 96, 1},
                      StreamCase{"h264_digest_tunnel", {"--stream", "h264-pcma", "--auth", "digest"}, "rtsph", true, "h264", 96, 1},
                      StreamCase{"h264_at_payload_96", {"--stream", "h264-pcma", "--video-pt", "96"}, "rtsp", false, "h264", 96, 1},
                      // H.265 is recorded with the fourcc HEVC, its AAC sound as 16 kHz PCM.
                      StreamCase{"h265_basic", {"--stream", "h265-aac", "--auth", "basic"}, "rtsp", true, "hevc", KVNET_VIDEO_H265, KVNET_AUDIO_AAC},
                      StreamCase{"mjpeg_digest", {"--stream", "mjpeg", "--auth", "digest"}, "rtsp", true, "mjpeg", 26, 2}),
    [](const ::testing::TestParamInfo<StreamCase>& i) { return std::string(i.param.name); });

// Frames recorded = frames sent from the first key frame: the server ends its video after 100
// pictures and says how many access units it sent and which were key frames; the recording, begun as
// soon as the client connects, must hold every one of them from one of those key frames on.
// With packets up to 40 000 bytes too (a camera that sends whole NAL units): none may be lost.
TEST_F(GenericRtsp, RecordsEveryFrameFromTheFirstKeyFrame) {
  for (const char* mtu : {"1400", "40000"}) {
    SCOPED_TRACE(std::string("largest packet ") + mtu);
    EventLog::Get().Clear();
    std::string error;
    auto server = GstRtspServerProcess::Start({"--stream", "h264-pcma", "--frames", "100", "--key", "25", "--mtu", mtu},
                                              &error);
    ASSERT_TRUE(server) << error;
    KVNET_HANDLE h = Start(server->Url());
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(EventLog::Get().WaitFor(1, 0, 1, 10000)) << Log();
    const std::string avi = (dir_ / (std::string("all-") + mtu + ".avi")).string();
    ASSERT_EQ(KVNET_ClientStartRecord(h, avi.c_str(), 0), 1);
    // "SENT <n> KEYS <i,j,...>" once the last picture has gone out; the stall that follows is noticed
    // only after 5 s, so the recording holds this stream alone.
    const std::string sent = server->WaitForLine("SENT", 10000);
    ASSERT_FALSE(sent.empty());
    // The last packets on their way: the recording is stopped once its file has not grown for 800 ms
    // (at most 5 s), so that a loaded machine loses none of them.
    std::error_code size_error;
    uintmax_t size = 0;
    for (auto still = std::chrono::steady_clock::now(), end = still + std::chrono::seconds(5);
         std::chrono::steady_clock::now() < end && std::chrono::steady_clock::now() - still < std::chrono::milliseconds(800);) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const uintmax_t now_size = std::filesystem::file_size(avi, size_error);
      if (now_size != size) size = now_size, still = std::chrono::steady_clock::now();
    }
    KVNET_ClientStopRecord(h);
    KVNET_ClientStop(h);
    int units = 0;
    char keys_text[256] = {};
    ASSERT_EQ(sscanf(sent.c_str(), "SENT %d KEYS %255s", &units, keys_text), 2) << sent;
    std::vector<int> from_keys;
    std::stringstream keys(keys_text);
    for (std::string k; std::getline(keys, k, ',');) from_keys.push_back(units - std::stoi(k));

    const std::string probe = ShellOutput("ffprobe -v error -select_streams v:0 -count_frames -show_entries "
                                          "stream=nb_read_frames -of csv=p=0 '" + avi + "'");
    const int frames = atoi(probe.c_str());
    EXPECT_NE(std::find(from_keys.begin(), from_keys.end(), frames), from_keys.end()) << frames << " of " << sent;
    EXPECT_GE(frames, 50);
    const std::string first = ShellOutput("ffprobe -v error -select_streams v:0 -read_intervals %+#1 -show_entries "
                                          "frame=key_frame,pict_type -of csv=p=0 '" + avi + "'");
    EXPECT_EQ(first.substr(0, 3), "1,I") << first;
  }
}

// The README's C host (tools/tovexplay/example/host_example.c) with a URL in place of HOST:PORT:
// it connects, records three seconds and stops; ffprobe and ffmpeg read what it wrote.
TEST_F(GenericRtsp, TheReadmeCHostRecordsADigestUrl) {
  std::string error;
  auto server = GstRtspServerProcess::Start({"--stream", "h264-pcma", "--auth", "digest"}, &error);
  ASSERT_TRUE(server) << error;
  const std::string avi = (dir_ / "c_host.avi").string();
  int status = 0;
  const std::string out = ShellOutput("'" C_HOST_PATH "' '" + server->Url("rtsp", "admin:admin@") + "' 0 '" + avi +
                                          "' 2>&1",
                                      &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("event 1/0"), std::string::npos) << out;
  EXPECT_NE(out.find("recorded " + avi), std::string::npos) << out;
  EXPECT_EQ(FfmpegComplaints(avi), "");
  EXPECT_EQ(ShellOutput("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height -of csv=p=0 '" +
                        avi + "'"),
            "h264,640,480\n");
}

// A scripted RTSP server that asks every request for a Digest login and counts what it receives.
class RefusingServer {
 public:
  RefusingServer() {
    listener_ = ListenOnLoopback(&port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RefusingServer() {
    stop_ = true;
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
  }
  int port() const { return port_; }
  int requests() const { return requests_; }
  int connections() const { return connections_; }

 private:
  void Serve() {
    while (!stop_) {
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      ++connections_;
      timeval tv{0, 200000};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string in;
      char buf[2048];
      while (!stop_) {
        const ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r == 0) break;
        if (r < 0) continue;
        in.append(buf, size_t(r));
        size_t end;
        while ((end = in.find("\r\n\r\n")) != std::string::npos) {
          const std::string request = in.substr(0, end);
          in.erase(0, end + 4);
          ++requests_;
          const size_t cseq = request.find("CSeq: ");
          const std::string number = request.substr(cseq + 6, request.find("\r\n", cseq) - cseq - 6);
          const std::string reply = "RTSP/1.0 401 Unauthorized\r\nCSeq: " + number +
                                    "\r\nWWW-Authenticate: Digest realm=\"cam\", nonce=\"abc\"\r\n\r\n";
          send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
      }
      close(fd);
    }
  }
  int listener_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0}, connections_{0};
  std::thread thread_;
};

TEST_F(GenericRtsp, RefusedLoginGivesUpAtOnceAndSaysWhy) {
  // GStreamer's server first: a wrong password on a Digest login.
  {
    std::string error;
    auto server = GstRtspServerProcess::Start({"--stream", "h264-pcma", "--auth", "digest"}, &error);
    ASSERT_TRUE(server) << error;
    const auto begun = std::chrono::steady_clock::now();
    KVNET_HANDLE h = Start(server->Url("rtsp", "admin:wrong@"));
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(EventLog::Get().WaitFor(1, 5, 1, 10000)) << EventLog::Get().LinkSequence();
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(10));
    EXPECT_EQ(EventLog::Get().LinkSequence(), "1/1 1/5");
    KVNET_ClientStartRecord(h, (dir_ / "no.avi").c_str(), 0);  // asked for, but nothing comes to record
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    KVNET_ClientStop(h);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "no.avi"));
    EXPECT_NE(Log().find("the camera refused the login"), std::string::npos) << Log();
    EXPECT_EQ(Log().find("wrong"), std::string::npos);
  }
  // The scripted server: one request without the login, one with it, and nothing after.
  EventLog::Get().Clear();
  RefusingServer refusing;
  KVNET_HANDLE h = Start("rtsp://127.0.0.1:" + std::to_string(refusing.port()) + "/s", "admin", "secret");
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(EventLog::Get().WaitFor(1, 5, 1, 10000)) << EventLog::Get().LinkSequence();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // more than the retry wait
  KVNET_ClientStop(h);
  EXPECT_EQ(refusing.requests(), 2);
  EXPECT_EQ(refusing.connections(), 1);
  EXPECT_EQ(Log().find("secret"), std::string::npos);
}

}  // namespace
}  // namespace tovex::testing
