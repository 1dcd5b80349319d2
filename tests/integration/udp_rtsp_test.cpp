// RTP over UDP through the public API against GStreamer's RTSP server restricted to UDP (it answers
// 461 to a SETUP that asks for interleaved TCP): rtspu:// and rtsp:// (falling back) record files that
// FFmpeg's tools read without a complaint; rtspt:// is refused with a line that says why; packets from
// another port are dropped and counted; a stream that stops is a lost stream and is reconnected.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "integration/url_client_fixture.h"
#include "support/gst_rtsp_server.h"
#include "support/scripted_rtsp_server.h"
#include "support/shell.h"

namespace tovex::testing {
namespace {

class UdpRtsp : public UrlClientTest {};

int CountedFrames(const std::string& avi, std::string* codec) {
  const std::string probe = ShellOutput("ffprobe -v error -select_streams v:0 -count_frames -show_entries "
                                        "stream=codec_name,nb_read_frames -of csv=p=0 '" + avi + "'");
  std::stringstream fields(probe);
  std::getline(fields, *codec, ',');
  int frames = 0;
  fields >> frames;
  return frames;
}

struct UdpCase {
  const char* name;
  const char* stream;
  const char* scheme;
  const char* codec;
  bool falls_back;  // rtsp:// tried interleaved TCP first
};

class UdpRtspStreams : public UdpRtsp, public ::testing::WithParamInterface<UdpCase> {};

// The server ends its video after 60 pictures and says which were key frames: the recording, begun
// as soon as the client plays, holds every picture from one of them on, and FFmpeg reads it cleanly.
TEST_P(UdpRtspStreams, RecordsEveryPictureCleanly) {
  const UdpCase& c = GetParam();
  std::string error;
  auto server = GstRtspServerProcess::Start(
      {"--stream", c.stream, "--protocols", "udp", "--frames", "60", "--key", "20"}, &error);
  ASSERT_TRUE(server) << error;
  KVNET_HANDLE h = Start(server->Url(c.scheme));
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_LINK, KVNET_LINK_CONNECTED, 1, 10000))
      << EventLog::Get().LinkSequence() << "\n" << Log();
  const std::string avi = (dir_ / "udp.avi").string();
  ASSERT_EQ(KVNET_ClientStartRecord(h, avi.c_str(), 0), 1);
  const std::string sent = server->WaitForLine("SENT", 10000);
  ASSERT_FALSE(sent.empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the last packets on their way
  KVNET_ClientStopRecord(h);
  KVNET_RECEIVE_LOSS loss{};
  ASSERT_EQ(KVNET_GetReceiveLoss(h, &loss), 1);
  KVNET_ClientStop(h);

  EXPECT_EQ(Log().find("trying RTP over UDP") != std::string::npos, c.falls_back) << Log();
  EXPECT_NE(Log().find("RTP over UDP for the video: ports"), std::string::npos) << Log();
  EXPECT_GT(loss.packets_received, 60u);
  EXPECT_EQ(loss.packets_foreign, 0u);
  EXPECT_EQ(FfmpegComplaints(avi), "");
  std::string codec;
  const int frames = CountedFrames(avi, &codec);
  EXPECT_EQ(codec, c.codec);
  int units = 0;
  char keys_text[256] = {};
  ASSERT_EQ(sscanf(sent.c_str(), "SENT %d KEYS %255s", &units, keys_text), 2) << sent;
  std::vector<int> from_keys;
  std::stringstream keys(keys_text);
  for (std::string k; std::getline(keys, k, ',');) from_keys.push_back(units - std::stoi(k));
  // Loopback loses nothing as a rule (the kernel may drop a packet under load: then the pictures
  // the gate left out are missing, and the count is not exact).
  if (loss.packets_lost == 0) {
    EXPECT_NE(std::find(from_keys.begin(), from_keys.end(), frames), from_keys.end()) << frames << " of " << sent;
  }
  EXPECT_GE(frames, 20) << sent;
  EXPECT_LE(frames, units) << sent;
}

INSTANTIATE_TEST_SUITE_P(Servers, UdpRtspStreams,
                         ::testing::Values(UdpCase{"h264_rtspu", "h264-pcma", "rtspu", "h264", false},
                                           UdpCase{"h264_rtsp_falls_back", "h264-pcma", "rtsp", "h264", true},
                                           UdpCase{"mjpeg_rtspu", "mjpeg", "rtspu", "mjpeg", false}),
                         [](const ::testing::TestParamInfo<UdpCase>& i) { return std::string(i.param.name); });

// rtspt:// asks for interleaved TCP only: a UDP-only camera refuses it, and the line says so.
TEST_F(UdpRtsp, RtsptAgainstAUdpOnlyCameraSaysTheTransportWasRefused) {
  std::string error;
  auto server = GstRtspServerProcess::Start({"--stream", "mjpeg", "--protocols", "udp"}, &error);
  ASSERT_TRUE(server) << error;
  KVNET_HANDLE h = Start(server->Url("rtspt"));
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(WaitForLog("SETUP: the camera refused the transport (461", 10000)) << Log();
  EXPECT_NE(Log().find("it does not send RTP interleaved in TCP"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("RTP over UDP for the"), std::string::npos) << Log();
  KVNET_ClientStop(h);
  EXPECT_EQ(EventLog::Get().LinkSequence().find("1/0"), std::string::npos) << EventLog::Get().LinkSequence();
}

// A sender on another port of the camera's address gets nothing in: its packets (RTP that would
// begin pictures of their own) are counted and dropped, and the recording stays clean.
TEST_F(UdpRtsp, PacketsFromAnotherPortAreDroppedAndCounted) {
  std::string error;
  auto server = GstRtspServerProcess::Start({"--stream", "h264-pcma", "--protocols", "udp"}, &error);
  ASSERT_TRUE(server) << error;
  KVNET_HANDLE h = Start(server->Url("rtspu"));
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_LINK, KVNET_LINK_CONNECTED, 1, 10000)) << Log();
  const std::string log = Log();
  unsigned ours = 0, first = 0, last = 0;
  const size_t at = log.find("RTP over UDP for the video: ports ");
  ASSERT_NE(at, std::string::npos) << log;
  ASSERT_EQ(sscanf(log.c_str() + at, "RTP over UDP for the video: ports %u-%*u here, from 127.0.0.1 ports %u-%u", &ours,
                   &first, &last),
            3)
      << log.substr(at, 120);
  const std::string avi = (dir_ / "foreign.avi").string();
  ASSERT_EQ(KVNET_ClientStartRecord(h, avi.c_str(), 0), 1);

  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(ours));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  constexpr int kForeign = 20;
  for (int i = 0; i < kForeign; ++i) {
    // An IDR slice header with junk behind it, numbered where the real stream might be.
    uint8_t p[200] = {0x80, 0xE0, uint8_t(i), uint8_t(i), 0, 0, 0, uint8_t(i), 9, 9, 9, 9, 0x65, 0x88};
    memset(p + 14, 0x5A, sizeof p - 14);
    ASSERT_EQ(sendto(fd, p, sizeof p, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), ssize_t(sizeof p));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  close(fd);
  // The summary line comes within a second of the last change.
  EXPECT_TRUE(WaitForLog("from other senders dropped", 3000)) << Log();
  KVNET_ClientStopRecord(h);
  KVNET_RECEIVE_LOSS loss{};
  ASSERT_EQ(KVNET_GetReceiveLoss(h, &loss), 1);
  KVNET_ClientStop(h);
  EXPECT_EQ(loss.packets_foreign, uint32_t(kForeign));
  EXPECT_GT(loss.packets_received, 0u);
  EXPECT_EQ(FfmpegComplaints(avi), "");
  std::string codec;
  EXPECT_GT(CountedFrames(avi, &codec), 5);
}

// A stream that stops sending is a lost stream over UDP as over TCP: after the stall time the link
// events say lost, connecting and connected again (the server starts a new stream for the new
// session).
TEST_F(UdpRtsp, AStallIsALostStreamAndIsReconnected) {
  std::string error;
  auto server = GstRtspServerProcess::Start({"--stream", "mjpeg", "--protocols", "udp", "--frames", "25"}, &error);
  ASSERT_TRUE(server) << error;
  KVNET_HANDLE h = Start(server->Url("rtspu"));
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_LINK, KVNET_LINK_CONNECTED, 1, 10000)) << Log();
  ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_LINK, KVNET_LINK_CONNECTED, 2, 15000))
      << EventLog::Get().LinkSequence() << "\n" << Log();
  KVNET_ClientStop(h);
  const std::string links = EventLog::Get().LinkSequence();
  EXPECT_NE(links.find("1/0 1/3 1/1 1/0"), std::string::npos) << links;
  EXPECT_NE(Log().find("lost: no RTP over UDP arrived for 5000 ms (the camera stalled); reconnecting"),
            std::string::npos)
      << Log();
}

// The Transport each scheme asks for, in the exact requests, against a scripted camera that refuses
// interleaved TCP with 461 and takes UDP.
struct TransportCase {
  const char* scheme;
  std::vector<std::string> asked;  // "tcp 0-1" or "udp" (an even client_port pair), SETUP by SETUP
  bool plays;
};

class UdpTransports : public UdpRtsp, public ::testing::WithParamInterface<TransportCase> {};

TEST_P(UdpTransports, EachSchemeAsksForItsTransport) {
  const TransportCase& c = GetParam();
  ScriptedRtspServer server([](const ScriptedRequest& q, bool*) -> std::string {
    if (q.method == "DESCRIBE") {
      const std::string sdp = "v=0\r\ns=s\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                              "a=control:v\r\nm=audio 0 RTP/AVP 8\r\na=control:a\r\n";
      return "RTSP/1.0 200 OK\r\nContent-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
    }
    if (q.method == "SETUP") {
      const std::string t = q.Field("Transport");
      if (t.find("/TCP") != std::string::npos) return "RTSP/1.0 461 Unsupported Transport\r\n\r\n";
      return "RTSP/1.0 200 OK\r\nSession: 5\r\nTransport: " + t + ";server_port=6000-6001\r\n\r\n";
    }
    return "RTSP/1.0 200 OK\r\n\r\n";
  });
  // The scheme in place of the base's "rtsp".
  KVNET_HANDLE h = Start(std::string(c.scheme) + server.base().substr(4) + "/cam");
  ASSERT_NE(h, nullptr);
  const int32_t until = c.plays ? KVNET_LINK_CONNECTED : KVNET_LINK_GIVEN_UP;
  ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_LINK, until, 1, 10000)) << EventLog::Get().LinkSequence() << Log();
  KVNET_ClientStop(h);
  std::vector<std::string> asked;
  for (const auto& q : server.requests()) {
    if (q.method != "SETUP" || q.connection != server.requests().back().connection) continue;
    const std::string t = q.Field("Transport");
    unsigned a = 0, b = 0;
    if (sscanf(t.c_str(), "RTP/AVP/TCP;unicast;interleaved=%u-%u", &a, &b) == 2) {
      asked.push_back("tcp " + std::to_string(a) + "-" + std::to_string(b));
    } else if (sscanf(t.c_str(), "RTP/AVP;unicast;client_port=%u-%u", &a, &b) == 2 && a % 2 == 0 && b == a + 1) {
      asked.push_back("udp");
    } else {
      asked.push_back("other: " + t);
    }
  }
  EXPECT_EQ(asked, c.asked);
}

INSTANTIATE_TEST_SUITE_P(Schemes, UdpTransports,
                         ::testing::Values(TransportCase{"rtspu", {"udp", "udp"}, true},
                                           TransportCase{"rtsp", {"tcp 0-1", "udp", "udp"}, true},
                                           TransportCase{"rtspt", {"tcp 0-1"}, false}),
                         [](const ::testing::TestParamInfo<TransportCase>& i) { return std::string(i.param.scheme); });

}  // namespace
}  // namespace tovex::testing
