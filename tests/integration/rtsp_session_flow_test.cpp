// The standard RTSP client's session against a scripted server, for what a real server cannot be
// made to do on demand: control URLs of every form, a session id with letters and a short time-out,
// a Digest login with qop and a stale nonce, a redirect, the keep-alive, receiver reports and the
// teardown, each checked in the exact requests the client sent.
#include <gtest/gtest.h>

#include <algorithm>

#include "integration/url_client_fixture.h"
#include "support/scripted_rtsp_server.h"

namespace tovex::testing {
namespace {

class RtspSessionFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    EventLog::Get().Clear();
    ASSERT_EQ(KVNET_Startup(0, 0, &EventLog::Callback, 0), 1);
    KVNET_SetWaitTime(5, 1, 1);
  }
  void TearDown() override { KVNET_Cleanup(); }
  static KVNET_HANDLE Start(const std::string& url, const char* user, const char* password) {
    return StartUrlClient(url, user, password);
  }
};

std::string Sdp(const std::string& audio_control) {
  return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=s\r\nt=0 0\r\na=control:*\r\n"
         "m=video 0 RTP/AVP 102\r\na=rtpmap:102 H264/90000\r\na=fmtp:102 packetization-mode=1\r\n"
         "a=control:trackID=1\r\n"
         "m=audio 0 RTP/AVP 0\r\na=control:" + audio_control + "\r\n";
}

TEST_F(RtspSessionFlow, ControlUrlsLoginKeepAliveReportsAndTeardown) {
  std::string base;
  int nonce = 1;
  bool stale_sent = false;
  ScriptedRtspServer server(
      [&](const ScriptedRequest& q, bool* stream) -> std::string {
        const std::string auth = q.Field("Authorization");
        const std::string want_nonce = "nonce=\"n" + std::to_string(nonce) + "\"";
        if (q.method != "OPTIONS" && (auth.empty() || auth.find(want_nonce) == std::string::npos)) {
          return "RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"cam\"\r\n"
                 "WWW-Authenticate: Digest realm=\"cam\", qop=\"auth\", nonce=\"n" + std::to_string(nonce) + "\"\r\n\r\n";
        }
        if (q.method == "OPTIONS")
          return "RTSP/1.0 200 OK\r\nPublic: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER\r\n\r\n";
        if (q.method == "DESCRIBE") {
          const std::string sdp = Sdp(base + "/abs/audio");
          return "RTSP/1.0 200 OK\r\nContent-Base: " + base + "/s/\r\nContent-Type: application/sdp\r\nContent-Length: " +
                 std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
        }
        if (q.method == "SETUP" && q.url.find("audio") != std::string::npos && !stale_sent) {
          // The nonce runs out between two requests.
          stale_sent = true;
          ++nonce;
          return "RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"cam\", qop=\"auth\", stale=true, nonce=\"n" +
                 std::to_string(nonce) + "\"\r\n\r\n";
        }
        if (q.method == "SETUP") {
          const bool video = q.url.find("trackID=1") != std::string::npos;
          return "RTSP/1.0 200 OK\r\nSession: Ab$-_.+9;timeout=2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=" +
                 std::string(video ? "6-7" : "2-3") + "\r\n\r\n";
        }
        if (q.method == "PLAY") {
          *stream = true;
          return "RTSP/1.0 200 OK\r\nSession: Ab$-_.+9\r\n\r\n";
        }
        return "RTSP/1.0 200 OK\r\n\r\n";
      },
      /*stream_channel=*/6);
  base = server.base();
  KVNET_HANDLE h = Start(server.base() + "/cam", "admin", "pw");
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(EventLog::Get().WaitFor(1, 0, 1, 10000)) << EventLog::Get().LinkSequence();
  KVNET_CLIENT_PARAM param{};
  // Pictures arrive on the server's channel 6 and are decoded as video: the size comes from their SPS.
  for (int i = 0; i < 50 && param.video_width != 640; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    KVNET_GetClientParam(h, &param);
  }
  EXPECT_EQ(param.video_width, 640);
  EXPECT_EQ(param.video_height, 480);
  EXPECT_EQ(param.video_payload, 96);  // H.264's code, though the camera used 102
  EXPECT_EQ(param.audio_codec, 2);     // PCMU
  std::this_thread::sleep_for(std::chrono::milliseconds(2800));
  KVNET_ClientStop(h);
  // The TEARDOWN has gone out when the stop returns; the server's thread reads it in its own time.
  for (int i = 0; i < 100 && (server.requests().empty() || server.requests().back().method != "TEARDOWN"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

  const auto requests = server.requests();
  std::vector<std::string> flow;
  for (const auto& q : requests) flow.push_back(q.method + " " + q.url);
  const std::string s = base + "/s/";
  // Nothing is sent with a login before the server asks; the stale nonce is retried once.
  const std::vector<std::string> expected_start = {
      "OPTIONS " + base + "/cam", "DESCRIBE " + base + "/cam", "DESCRIBE " + base + "/cam",
      "SETUP " + s + "trackID=1",   "SETUP " + base + "/abs/audio", "SETUP " + base + "/abs/audio",
      "PLAY " + s};
  ASSERT_GE(flow.size(), expected_start.size() + 2);
  EXPECT_EQ(std::vector<std::string>(flow.begin(), flow.begin() + long(expected_start.size())), expected_start);
  EXPECT_TRUE(requests[0].Field("Authorization").empty());
  EXPECT_NE(requests[2].Field("Authorization").find("Digest username=\"admin\""), std::string::npos);
  EXPECT_NE(requests[2].Field("Authorization").find("nc=00000001"), std::string::npos);
  EXPECT_NE(requests[3].Field("Authorization").find("nc=00000002"), std::string::npos);  // the same nonce, counted on
  EXPECT_NE(requests[5].Field("Authorization").find("nonce=\"n2\""), std::string::npos);
  EXPECT_EQ(requests[4].Field("Session"), "Ab$-_.+9");  // kept as sent, letters and all
  EXPECT_EQ(requests[6].Field("Session"), "Ab$-_.+9");
  EXPECT_EQ(requests[3].Field("Transport"), "RTP/AVP/TCP;unicast;interleaved=0-1");

  // Keep-alives: GET_PARAMETER (OPTIONS listed it) about every second for a 2 s time-out.
  int keep_alives = 0;
  for (const auto& q : requests)
    if (q.method == "GET_PARAMETER") {
      ++keep_alives;
      EXPECT_EQ(q.url, s);
      EXPECT_EQ(q.Field("Session"), "Ab$-_.+9");
      EXPECT_FALSE(q.Field("Authorization").empty());
    }
  EXPECT_GE(keep_alives, 2);
  EXPECT_LE(keep_alives, 4);
  EXPECT_EQ(flow.back(), "TEARDOWN " + s);
  // Receiver reports on the odd channel of the video stream.
  const auto packets = server.client_packets();
  EXPECT_NE(std::find(packets.begin(), packets.end(), 7), packets.end());
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(RtspSessionFlow, RedirectIsFollowedOnce) {
  ScriptedRtspServer target([](const ScriptedRequest& q, bool* stream) -> std::string {
    if (q.method == "DESCRIBE") {
      const std::string sdp = Sdp("stream=1");
      return "RTSP/1.0 200 OK\r\nContent-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
    }
    if (q.method == "SETUP") return "RTSP/1.0 200 OK\r\nSession: 77\r\n\r\n";
    if (q.method == "PLAY") *stream = true;
    return "RTSP/1.0 200 OK\r\n\r\n";
  });
  const std::string location = target.base() + "/moved";
  ScriptedRtspServer first([&](const ScriptedRequest& q, bool*) -> std::string {
    if (q.method == "DESCRIBE") return "RTSP/1.0 302 Moved Temporarily\r\nLocation: " + location + "\r\n\r\n";
    return "RTSP/1.0 200 OK\r\n\r\n";
  });
  KVNET_HANDLE h = Start(first.base() + "/old", "", "");
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(EventLog::Get().WaitFor(1, 0, 1, 10000)) << EventLog::Get().LinkSequence();
  KVNET_ClientStop(h);
  const auto requests = target.requests();
  ASSERT_GE(requests.size(), 4u);
  EXPECT_EQ(requests[1].method + " " + requests[1].url, "DESCRIBE " + location);
  // Without Content-Base the control URLs are relative to the request URL.
  EXPECT_EQ(requests[2].url, location + "/trackID=1");
}

// An H.265 stream whose units carry decoding-order numbers is refused before any SETUP.
TEST_F(RtspSessionFlow, H265WithDecodingOrderNumbersIsRefused) {
  ScriptedRtspServer server([](const ScriptedRequest& q, bool*) -> std::string {
    if (q.method == "DESCRIBE") {
      const std::string sdp = "v=0\r\ns=s\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H265/90000\r\n"
                              "a=fmtp:96 sprop-max-don-diff=2\r\na=control:v\r\n";
      return "RTSP/1.0 200 OK\r\nContent-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
    }
    return "RTSP/1.0 200 OK\r\n\r\n";
  });
  KVNET_HANDLE h = Start(server.base() + "/x", "", "");
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(EventLog::Get().WaitFor(1, 5, 1, 10000)) << EventLog::Get().LinkSequence();
  KVNET_ClientStop(h);
  for (const auto& q : server.requests()) EXPECT_NE(q.method, "SETUP");
}

// A server whose OPTIONS reply does not list GET_PARAMETER is kept alive with OPTIONS, in the session,
// at half its time-out; it is never sent a GET_PARAMETER.
TEST_F(RtspSessionFlow, KeepAliveFallsBackToOptions) {
  ScriptedRtspServer server([](const ScriptedRequest& q, bool* stream) -> std::string {
    if (q.method == "OPTIONS") return "RTSP/1.0 200 OK\r\nPublic: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN\r\n\r\n";
    if (q.method == "DESCRIBE") {
      const std::string sdp = Sdp("trackID=2");
      return "RTSP/1.0 200 OK\r\nContent-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
    }
    if (q.method == "SETUP") return "RTSP/1.0 200 OK\r\nSession: k1;timeout=1\r\n\r\n";
    if (q.method == "PLAY") *stream = true;
    return "RTSP/1.0 200 OK\r\n\r\n";
  });
  KVNET_HANDLE h = Start(server.base() + "/live", "", "");
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(EventLog::Get().WaitFor(1, 0, 1, 10000)) << EventLog::Get().LinkSequence();
  std::this_thread::sleep_for(std::chrono::milliseconds(1700));
  KVNET_ClientStop(h);
  const auto requests = server.requests();
  int keep_alives = 0;
  bool played = false;
  for (const auto& q : requests) {
    EXPECT_NE(q.method, "GET_PARAMETER");
    if (q.method == "PLAY") played = true;
    if (!played || q.method != "OPTIONS") continue;
    ++keep_alives;
    EXPECT_EQ(q.url, server.base() + "/live");
    EXPECT_EQ(q.Field("Session"), "k1");
  }
  EXPECT_TRUE(played);
  EXPECT_GE(keep_alives, 2);  // every 500 ms for 1.7 s
  EXPECT_LE(keep_alives, 4);
}

}  // namespace
}  // namespace tovex::testing
