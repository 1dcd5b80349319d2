// The standard RTSP mode (--rtsp-path) on the wire: FFmpeg's RTSP client as the reference reader of
// each codec and login; a plain client for what a real client does not show (sender reports against
// the packets before them, the session time-out, the control URLs, the redirect, the answers to
// requests it does not serve); and the native dialect beside it, unchanged.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/time.h>

#include <algorithm>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "camsim/camsim_client.h"
#include "camsim/camsim_process.h"
#include "camsim/camsim_tools.h"

namespace {

using camsim_test::Be16;
using camsim_test::RunCommand;
using camsim_test::TestSocket;
using tovex::testing::CamsimProcess;

uint32_t Be32(std::string_view s, size_t at) {
  return static_cast<uint32_t>(Be16(s, at)) << 16 | Be16(s, at + 2);
}

std::string Base(const CamsimProcess& camsim) { return "rtsp://127.0.0.1:" + std::to_string(camsim.camera().rtsp); }

// A plain RTSP client on one connection.
class Client {
 public:
  explicit Client(uint16_t port) : socket(port) {}
  // Sends the request (CSeq and Session added) and returns the next reply, skipping '$' packets.
  std::string Request(const std::string& method, const std::string& url, const std::string& headers = {}) {
    std::string text = method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq++) + "\r\n";
    if (!session.empty()) text += "Session: " + session + "\r\n";
    if (!socket.Send(text + headers + "\r\n")) return {};
    while (auto unit = socket.NextUnit(3000)) {
      if (unit->channel < 0) return unit->data;
    }
    return {};
  }
  std::string Setup(const std::string& url, int channel) {
    std::string reply = Request("SETUP", url, "Transport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(channel) +
                                                 "-" + std::to_string(channel + 1) + "\r\n");
    if (size_t at = reply.find("Session: "); at != std::string::npos && session.empty()) {
      session = reply.substr(at + 9, reply.find_first_of(";\r", at) - at - 9);
    }
    return reply;
  }
  TestSocket socket;
  std::string session;
  int cseq = 1;
};

std::string Header(const std::string& reply, const std::string& name) {
  const size_t at = reply.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  const size_t from = at + name.size() + 4;
  return reply.substr(from, reply.find("\r\n", from) - from);
}

struct ProbeCase {
  const char* name;
  std::vector<std::string> args;
  const char* video;
  const char* audio;
  int rate;  // the sound's samples per second
  // A complaint of ffmpeg's left aside: AAC's encoder delay makes FFmpeg's client move the sound back
  // when the first sender report corrects its first guess, which its muxer reports as times going
  // backwards.
  const char* tolerated = nullptr;
};

void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class GenericProbeTest : public ::testing::TestWithParam<ProbeCase> {};

// FFmpeg's RTSP client logs in, reads the codecs and size, and decodes ten pictures without a word.
TEST_P(GenericProbeTest, FfmpegReadsAndDecodesTheStream) {
  const ProbeCase& c = GetParam();
  std::vector<std::string> args = {"--rtsp-path", "/stream1", "--size", "320x240", "--rtcp-interval", "1"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  std::string error;
  auto camsim = CamsimProcess::Start(args, &error);
  ASSERT_TRUE(camsim) << error;
  const std::string url = "rtsp://admin:admin@127.0.0.1:" + std::to_string(camsim->camera().rtsp) + "/stream1";
  auto probe = RunCommand("ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_type,codec_name,width,height,sample_rate,channels "
                          "-of json '" + url + "'", camsim->folder());
  ASSERT_EQ(probe.status, 0) << probe.err;
  EXPECT_EQ(probe.err, "");
  auto json = nlohmann::json::parse(probe.out, nullptr, false);
  ASSERT_FALSE(json.is_discarded()) << probe.out;
  ASSERT_EQ(json["streams"].size(), 2u) << probe.out;
  for (const auto& s : json["streams"]) {
    if (s["codec_type"] == "video") {
      EXPECT_EQ(s["codec_name"], c.video);
      EXPECT_EQ(s["width"], 320);
      EXPECT_EQ(s["height"], 240);
    } else {
      EXPECT_EQ(s["codec_name"], c.audio);
      EXPECT_EQ(s["sample_rate"], std::to_string(c.rate));
      EXPECT_EQ(s["channels"], 1);
    }
  }
  // At warning level, sound and pictures whose times go backwards (sender reports that disagree with
  // the packets) are reported too.
  auto decode = RunCommand("ffmpeg -nostdin -v warning -rtsp_transport tcp -i '" + url + "' -t 2.5 -f null -",
                           camsim->folder());
  EXPECT_EQ(decode.status, 0);
  std::string complaints;
  std::istringstream lines(decode.err);
  for (std::string line; std::getline(lines, line);) {
    if (c.tolerated == nullptr || line.find(c.tolerated) == std::string::npos) complaints += line + "\n";
  }
  EXPECT_EQ(complaints, "");
  // The login was asked for and given, and never written to the log.
  if (std::find(c.args.begin(), c.args.end(), "--auth") != c.args.end()) {
    EXPECT_TRUE(camsim->WaitForLog([](const nlohmann::json& e) { return e["ev"] == "auth_ok" && e["method"] == "PLAY"; }, 100));
  }
  for (const auto& e : camsim->ReadLog()) {
    if (e["ev"] == "rtsp_request") {
      EXPECT_EQ(e["text"].get<std::string>().find("YWRtaW46YWRtaW4"), std::string::npos);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, GenericProbeTest,
    ::testing::Values(ProbeCase{"H264_Pcmu", {"--video", "h264"}, "h264", "pcm_mulaw", 8000},
                      ProbeCase{"H264_StapA_Basic", {"--stap-a", "--auth", "basic"}, "h264", "pcm_mulaw", 8000},
                      ProbeCase{"H265_Pcma_DigestMd5", {"--video", "h265", "--auth", "digest-md5", "--audio", "pcma"}, "hevc", "pcm_alaw", 8000},
                      ProbeCase{"Jpeg_Pcmu_DigestBoth", {"--video", "jpeg", "--auth", "digest-both"}, "mjpeg", "pcm_mulaw", 8000},
                      ProbeCase{"H265_Aac", {"--video", "h265", "--audio", "aac"}, "hevc", "aac", 16000, "non monotonically increasing dts"}),
    [](const auto& info) { return std::string(info.param.name); });

// Sender reports on each track's odd channel: the SSRC of its packets, the host's wall clock, an RTP
// time just after the last packet's, and the count of packets and octets sent before it.
TEST(GenericSessionTest, SenderReportsMatchThePacketsBeforeThem) {
  std::string error;
  auto camsim = CamsimProcess::Start({"--rtsp-path", "/stream1", "--size", "320x240", "--rtcp-interval", "1"}, &error);
  ASSERT_TRUE(camsim) << error;
  Client client(camsim->camera().rtsp);
  const std::string url = Base(*camsim) + "/stream1";
  const std::string describe = client.Request("DESCRIBE", url, "Accept: application/sdp\r\n");
  ASSERT_NE(describe.find("RTSP/1.0 200 OK"), std::string::npos) << describe;
  const std::string base = Header(describe, "Content-Base");
  EXPECT_EQ(base, url + "/");
  EXPECT_NE(describe.find("a=rtpmap:96 H264/90000"), std::string::npos);
  EXPECT_NE(describe.find("a=rtpmap:0 PCMU/8000"), std::string::npos);
  // Interleaved TCP only; a session it does not know; then the two tracks.
  EXPECT_NE(client.Request("SETUP", base + "trackID=0", "Transport: RTP/AVP;unicast;client_port=5000-5001\r\n")
                .find("RTSP/1.0 461 "),
            std::string::npos);
  EXPECT_NE(client.Request("PLAY", url, "Session: 12345678\r\n").find("RTSP/1.0 454 "), std::string::npos);
  const std::string setup = client.Setup(base + "trackID=0", 0);
  EXPECT_NE(setup.find("Transport: RTP/AVP/TCP;unicast;interleaved=0-1"), std::string::npos) << setup;
  EXPECT_NE(setup.find(";timeout=60"), std::string::npos) << setup;
  ASSERT_GE(client.session.size(), 8u);
  ASSERT_NE(client.Setup(base + "trackID=1", 4).find("RTSP/1.0 200 OK"), std::string::npos);
  ASSERT_NE(client.Request("PLAY", url).find("RTSP/1.0 200 OK"), std::string::npos);

  struct Seen {
    uint32_t ssrc = 0, timestamp = 0, packets = 0, octets = 0;
    int reports = 0;
  };
  std::map<int, Seen> seen;  // by RTP channel
  const int clock[] = {90000, 0, 0, 0, 8000};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while ((seen[0].reports < 2 || seen[4].reports < 2) && std::chrono::steady_clock::now() < deadline) {
    auto unit = client.socket.NextUnit(3000);
    ASSERT_TRUE(unit);
    ASSERT_TRUE(unit->channel == 0 || unit->channel == 1 || unit->channel == 4 || unit->channel == 5) << unit->channel;
    const std::string& d = unit->data;
    if (unit->channel % 2 == 0) {
      ASSERT_GE(d.size(), 12u);
      Seen& s = seen[unit->channel];
      s.ssrc = Be32(d, 8);
      s.timestamp = Be32(d, 4);
      ++s.packets;
      s.octets += static_cast<uint32_t>(d.size() - 12);
      continue;
    }
    const int rtp = unit->channel - 1;
    Seen& s = seen[rtp];
    ASSERT_GE(d.size(), 28u);
    EXPECT_EQ(static_cast<uint8_t>(d[1]), 200);
    ASSERT_GT(s.packets, 0u);  // no report before the first packet
    EXPECT_EQ(Be32(d, 4), s.ssrc);
    timeval now{};
    gettimeofday(&now, nullptr);
    const double ntp = Be32(d, 8) - 2208988800.0 + Be32(d, 12) / 4294967296.0;
    EXPECT_NEAR(ntp, now.tv_sec + now.tv_usec / 1e6, 1.0);
    // The report's RTP time lies after the last packet's, by less than a few frame periods.
    const auto ahead = static_cast<int32_t>(Be32(d, 16) - s.timestamp);
    EXPECT_GE(ahead, 0) << rtp;
    EXPECT_LT(ahead, clock[rtp] / 5) << rtp;
    EXPECT_EQ(Be32(d, 20), s.packets) << rtp;
    EXPECT_EQ(Be32(d, 24), s.octets) << rtp;
    ++s.reports;
  }
  EXPECT_GE(seen[0].reports, 2);
  EXPECT_GE(seen[4].reports, 2);
  EXPECT_NE(client.Request("TEARDOWN", url).find("RTSP/1.0 200 OK"), std::string::npos);
}

// A session no request names for --session-timeout seconds is closed; one kept alive by
// GET_PARAMETER lives on.
TEST(GenericSessionTest, TheSessionTimesOutUnlessKeptAlive) {
  std::string error;
  auto camsim = CamsimProcess::Start({"--rtsp-path", "/s", "--size", "160x120", "--audio", "none", "--session-timeout", "2"}, &error);
  ASSERT_TRUE(camsim) << error;
  const std::string url = Base(*camsim) + "/s";
  Client silent(camsim->camera().rtsp), alive(camsim->camera().rtsp);
  for (Client* c : {&silent, &alive}) {
    ASSERT_NE(c->Setup(url + "/trackID=0", 0).find(";timeout=2\r\n"), std::string::npos);
    ASSERT_NE(c->Request("PLAY", url).find("200 OK"), std::string::npos);
  }
  const auto begun = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_NE(alive.Request("GET_PARAMETER", url).find("200 OK"), std::string::npos) << i;
    // A request that names another session keeps nothing alive.
    const std::string real = silent.session;
    silent.session = "x" + real;
    if (i == 1) {
      EXPECT_NE(silent.Request("GET_PARAMETER", url).find("RTSP/1.0 454 "), std::string::npos);
    }
    silent.session = real;
  }
  EXPECT_GT(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(3000));
  EXPECT_TRUE(silent.socket.WaitClosed(300));  // closed at 2 s, not kept by the request naming another session
  EXPECT_FALSE(alive.socket.WaitClosed(200));
  auto ended = camsim->WaitForLog([](const nlohmann::json& e) { return e["ev"] == "session_timeout"; }, 100);
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["session"], silent.session);
  int timeouts = 0;
  for (const auto& e : camsim->ReadLog()) timeouts += e["ev"] == "session_timeout";
  EXPECT_EQ(timeouts, 1);
}

struct ControlCase {
  const char* fault;
  std::vector<std::string> video_setup;  // a=control lines of the description, in order
  const char* video_url;                  // what the client sets up for the video (after the port)
};

// Each kind of control URL, resolved as RFC 2326 section C.1.1 says, sets the track up and plays.
TEST(GenericSessionTest, EveryKindOfControlUrlSetsUpAndPlays) {
  const ControlCase cases[] = {
      {"control=relative", {"a=control:*", "a=control:trackID=0", "a=control:trackID=1"}, "/stream1/trackID=0"},
      {"control=absolute", {"a=control:@/stream1/", "a=control:@/stream1/trackID=0", "a=control:@/stream1/trackID=1"}, "/stream1/trackID=0"},
      {"control=star", {"a=control:*", "a=control:*", "a=control:trackID=1"}, "/stream1/"},
  };
  for (const ControlCase& c : cases) {
    std::string error;
    auto camsim = CamsimProcess::Start({"--rtsp-path", "/stream1", "--size", "160x120", "--fault", c.fault}, &error);
    ASSERT_TRUE(camsim) << error;
    const std::string base = Base(*camsim);
    Client client(camsim->camera().rtsp);
    const std::string describe = client.Request("DESCRIBE", base + "/stream1");
    std::vector<std::string> controls;
    for (size_t at = 0; (at = describe.find("a=control:", at)) != std::string::npos; ++at) {
      std::string line = describe.substr(at, describe.find("\r\n", at) - at);
      if (size_t b = line.find(base); b != std::string::npos) line.replace(b, base.size(), "@");
      controls.push_back(line);
    }
    EXPECT_EQ(controls, c.video_setup) << c.fault;
    ASSERT_NE(client.Setup(base + c.video_url, 0).find("200 OK"), std::string::npos) << c.fault;
    ASSERT_NE(client.Request("PLAY", base + "/stream1/").find("200 OK"), std::string::npos) << c.fault;
    auto unit = client.socket.NextUnit(3000);
    ASSERT_TRUE(unit) << c.fault;
    EXPECT_EQ(unit->channel, 0) << c.fault;
  }
}

// The redirect fault sends DESCRIBE elsewhere, where the same stream is served; the native dialect's
// paths keep their own answers on the same port.
TEST(GenericSessionTest, RedirectAndTheNativeDialectBesideIt) {
  std::string error;
  auto camsim = CamsimProcess::Start({"--rtsp-path", "/stream1", "--size", "160x120", "--fault", "redirect"}, &error);
  ASSERT_TRUE(camsim) << error;
  const std::string base = Base(*camsim);
  Client client(camsim->camera().rtsp);
  const std::string moved = client.Request("DESCRIBE", base + "/stream1");
  EXPECT_NE(moved.find("RTSP/1.0 302 Moved Temporarily"), std::string::npos) << moved;
  EXPECT_EQ(Header(moved, "Location"), base + "/moved/stream1");
  const std::string there = client.Request("DESCRIBE", base + "/moved/stream1");
  EXPECT_NE(there.find("RTSP/1.0 200 OK"), std::string::npos) << there;
  EXPECT_EQ(Header(there, "Content-Base"), base + "/moved/stream1/");
  EXPECT_NE(client.Request("DESCRIBE", base + "/other").find("RTSP/1.0 404 "), std::string::npos);

  Client native(camsim->camera().rtsp);
  const std::string described = native.Request("DESCRIBE", base + "/camera-media/profile1");
  EXPECT_NE(described.find("RTSP/1.0 200 OK"), std::string::npos) << described;
  EXPECT_NE(described.find("Server: Vantrolux Rtsp Server 160*120*25*2048"), std::string::npos) << described;
  EXPECT_NE(described.find("vnd.tovex.event/1000"), std::string::npos) << described;
  auto protocol = camsim->WaitForLog([](const nlohmann::json& e) { return e["ev"] == "protocol" && e["protocol"] == "rtsp"; });
  EXPECT_TRUE(protocol);
}

// --transport udp: FFmpeg's client plays RTP over UDP; an interleaved SETUP is refused with 461.
TEST(GenericUdpTest, FfmpegPlaysOverUdpAndInterleavedIsRefused) {
  std::string error;
  auto camsim = CamsimProcess::Start({"--rtsp-path", "/stream1", "--size", "320x240", "--transport", "udp"}, &error);
  ASSERT_TRUE(camsim) << error;
  const std::string url = Base(*camsim) + "/stream1";
  auto decode = RunCommand("ffmpeg -nostdin -v error -rtsp_transport udp -i '" + url + "' -frames:v 10 -f null -",
                           camsim->folder());
  EXPECT_EQ(decode.status, 0);
  EXPECT_EQ(decode.err, "");
  EXPECT_NE(RunCommand("ffprobe -v error -rtsp_transport tcp '" + url + "'", camsim->folder()).status, 0);
  EXPECT_TRUE(camsim->WaitForLog([](const nlohmann::json& e) { return e["ev"] == "rtsp_reply" && e["status"] == 461; }, 100));
}

// The test's UDP sockets on an even port (RTP) and the next one (RTCP), as a client sets them up.
struct UdpPair {
  UdpPair() {
    for (int i = 0; i < 32 && fd < 0; ++i) {
      const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof sa;
      bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
      const uint16_t even = ntohs(sa.sin_port);
      const int r = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sa.sin_port = htons(static_cast<uint16_t>(even + 1));
      if (even % 2 == 0 && bind(r, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        fd = s;
        rtcp_fd = r;
        port = even;
        int size = 4 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
      } else {
        close(s);
        close(r);
      }
    }
  }
  ~UdpPair() {
    if (fd >= 0) close(fd);
    if (rtcp_fd >= 0) close(rtcp_fd);
  }
  std::vector<std::string> Reports() {
    std::vector<std::string> reports;
    char buf[2048];
    ssize_t n;
    while ((n = recv(rtcp_fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) reports.emplace_back(buf, static_cast<size_t>(n));
    return reports;
  }
  int rtcp_fd = -1;
  // The sequence numbers of the datagrams that arrive within timeout_ms of each other.
  void Drain(std::vector<uint16_t>* seqs, int timeout_ms) {
    char buf[2048];
    pollfd pfd{fd, POLLIN, 0};
    while (poll(&pfd, 1, timeout_ms) == 1) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n >= 12) {
        seqs->push_back(Be16(std::string_view(buf, static_cast<size_t>(n)), 2));
        ssrc = Be32(std::string_view(buf, static_cast<size_t>(n)), 8);
      }
    }
  }
  uint32_t ssrc = 0;
  int fd = -1;
  uint16_t port = 0;
};

// Seeded loss, reordering and duplicates on UDP: what arrives is exactly what the log says was done
// to each packet sent (lost ones never, duplicated ones twice, delayed ones after at least as many
// later packets as logged, the rest in order).
TEST(GenericUdpTest, NetworkFaultsAreWhatTheLogSays) {
  std::string error;
  auto camsim = CamsimProcess::Start({"--rtsp-path", "/stream1", "--size", "320x240", "--audio", "none", "--transport",
                                      "both", "--rtsp-frames", "40", "--rtp-size", "300", "--udp-loss", "5",
                                      "--udp-reorder", "8%", "--udp-duplicate", "4", "--udp-seed", "7", "--rtcp-interval", "0.5"},
                                     &error);
  ASSERT_TRUE(camsim) << error;
  UdpPair udp;
  ASSERT_GE(udp.fd, 0);
  Client client(camsim->camera().rtsp);
  const std::string url = Base(*camsim) + "/stream1";
  const std::string setup = client.Request("SETUP", url + "/trackID=0",
                                           "Transport: RTP/AVP;unicast;client_port=" + std::to_string(udp.port) + "-" +
                                               std::to_string(udp.port + 1) + "\r\n");
  ASSERT_NE(setup.find("server_port="), std::string::npos) << setup;
  const size_t at = setup.find("Session: ");
  client.session = setup.substr(at + 9, setup.find_first_of(";\r", at) - at - 9);
  ASSERT_NE(client.Request("PLAY", url).find("200 OK"), std::string::npos);
  std::vector<uint16_t> arrived;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!camsim->WaitForLog([](const nlohmann::json& e) { return e["ev"] == "video_ended"; }, 0) &&
         std::chrono::steady_clock::now() < deadline) {
    udp.Drain(&arrived, 50);
  }
  // Sender reports went to the odd port, for the packets' SSRC, never counting more than were sent.
  const std::vector<std::string> reports = udp.Reports();
  ASSERT_GE(reports.size(), 2u);
  uint32_t last_count = 0;
  for (const std::string& r : reports) {
    ASSERT_GE(r.size(), 28u);
    EXPECT_EQ(static_cast<uint8_t>(r[1]), 200);
    EXPECT_EQ(Be32(r, 4), udp.ssrc);
    EXPECT_GE(Be32(r, 20), last_count);
    last_count = Be32(r, 20);
  }
  ASSERT_NE(client.Request("TEARDOWN", url).find("200 OK"), std::string::npos);  // sends the packets still held
  udp.Drain(&arrived, 300);

  std::vector<uint16_t> sent;
  std::map<uint16_t, std::string> done;
  std::map<uint16_t, int> by;
  for (const auto& e : camsim->ReadLog()) {
    if (e["ev"] == "frame_sent" && e.value("transport", "") == "udp") {
      for (uint16_t s = e["first_seq"];; ++s) {
        sent.push_back(s);
        if (s == e["last_seq"]) break;
      }
    } else if (e["ev"] == "udp_fault") {
      done[e["seq"]] = e["what"];
      if (e.contains("by")) by[e["seq"]] = e["by"];
    }
  }
  ASSERT_GT(sent.size(), 100u);
  EXPECT_GT(last_count, 0u);
  EXPECT_LE(last_count, sent.size());
  std::map<std::string, int> kinds;
  for (const auto& [seq, what] : done) ++kinds[what];
  EXPECT_GT(kinds["lost"], 0);
  EXPECT_GT(kinds["delayed"], 0);
  EXPECT_GT(kinds["duplicated"], 0);
  std::map<uint16_t, int> times;
  for (uint16_t s : arrived) ++times[s];
  for (uint16_t s : sent) {
    const std::string what = done.count(s) ? done[s] : "sent";
    EXPECT_EQ(times[s], what == "lost" ? 0 : what == "duplicated" ? 2 : 1) << s << " " << what;
  }
  // Sequence numbers go up from the first (no wrap in so few packets unless it began near it).
  auto after = [&](uint16_t a, uint16_t b) { return static_cast<int16_t>(a - b) > 0; };
  for (size_t i = 0; i < arrived.size(); ++i) {
    const uint16_t s = arrived[i];
    int later_before = 0;
    for (size_t j = 0; j < i; ++j) later_before += after(arrived[j], s) ? 1 : 0;
    if (by.count(s)) {
      EXPECT_GE(later_before, by[s]) << s;
    } else if (done[s] != "duplicated" || std::count(arrived.begin(), arrived.begin() + static_cast<std::ptrdiff_t>(i), s) == 0) {
      // A packet not held back arrives after every earlier one that was not held back either.
      for (size_t j = 0; j < i; ++j) {
        if (!by.count(arrived[j])) {
          EXPECT_FALSE(after(arrived[j], s)) << arrived[j] << " before " << s;
        }
      }
    }
  }
}

}  // namespace
