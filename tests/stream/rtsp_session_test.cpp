// RtspTunnelSession against a scripted camera on loopback: the exact bytes of every request, what
// the session takes from the replies, replies in several segments, and refusals.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/core/client_record.h"
#include "sdk/exports.h"
#include "sdk/net/net_util.h"
#include "sdk/stream/live_session.h"
#include "sdk/stream/rtsp_session.h"
#include "stream/tunnel_camera.h"

namespace {

// A 200 status and a blank line are enough for the session to go on to its POST and DESCRIBE; this
// header gives no length. One test cuts the text after 11 characters, inside the status code
// ("HTTP/1.0 20" and then "0 OK").
const char kGetOk[] = "HTTP/1.0 200 OK\r\nContent-Type: application/x-rtsp-tunnelled\r\n\r\n";

// Content-Length is computed from sdp, so the body is complete exactly when its last byte arrives.
// The headers text is inserted raw, so each line passed in it must bring its own line break.
std::string DescribeOk(const std::string& sdp, const std::string& headers = "") {
  return "RTSP/1.0 200 OK\r\nCSeq: 1\r\n" + headers + "Content-Type: application/sdp\r\nContent-Length: " +
         std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
}

// Puts the session-level lines in front of whatever the test gives as media. The leading "v="
// matters: the handshake rejects a description that begins otherwise.
std::string Sdp(const std::string& media) {
  return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=live\r\nt=0 0\r\n" + media;
}

const char kH264Video[] = "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=0\r\n";
const char kPcmuAudio[] = "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=control:trackID=1\r\n";
const char kMessages[] = "m=application 0 RTP/AVP 107\r\na=control:trackID=2\r\n";

// The first SETUP normally carries CSeq 2, since DESCRIBE takes 1. The Transport line says 0-1 for
// any track, while the tests expect later requests to use 2-3 and 4-5, so the channels do not come
// from this reply. The ";timeout=60" checks that the identifier ends at the first character that
// is not a digit.
std::string SetupOk(int cseq, const std::string& session = "12345678") {
  return "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq) + "\r\nSession: " + session +
         ";timeout=60\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n";
}

// The Session here is fixed. A test whose SETUP gave 987654 still expects that value afterwards,
// so the PLAY reply must not replace the identifier.
std::string PlayOk(int cseq) {
  return "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq) + "\r\nSession: 12345678\r\nRange: npt=0.000-\r\n\r\n";
}

// Drops the wait between opening the tunnel and the first request, which would otherwise slow
// every handshake here. The time-out is how long a missing reply is waited for; tests with silent
// or cut-off replies pass 400 to stay short.
RtspTunnelTiming Fast(int32_t socket_timeout_ms = 3000) {
  RtspTunnelTiming t;
  t.tunnel_settle_ms = 0;
  t.socket_timeout_ms = socket_timeout_ms;
  return t;
}

// Returning out.data() builds the string up to the terminating NUL, so the result's size is the
// number of characters that go on the wire.
std::string Encoded(const std::string& text) {
  std::vector<char> out(base64_encoded_size(text.size()));
  base64_encode(text.data(), text.size(), out.data(), out.size());
  return out.data();
}

// The log lines written while it lives (the SDK's log callback).
struct LogLines {
  // The callback is registered with this object's address, so the object must stay in place while
  // it lives. There is one callback for the process: a second LogLines would take over from the
  // first, and its destructor would switch both off.
  LogLines() { KVNET_SetLogCallback(KVNET_LOG_DEBUG, &Take, this); }
  ~LogLines() { KVNET_SetLogCallback(KVNET_LOG_ERROR, nullptr, nullptr); }
  // Runs as a plain function pointer and finds its object through the last argument. The text is
  // copied into a std::string, so it does not depend on the line's storage after the call.
  static void Take(int32_t level, KVNET_HANDLE, const char* line, void* self) {
    static_cast<LogLines*>(self)->lines.push_back({level, line});
  }
  std::vector<std::pair<int32_t, std::string>> lines;
};

// Fixture for one scripted conversation: Start() launches a camera with its replies and opens a
// session aimed at it, the test runs the handshake, and Finish() closes and joins so that the
// camera's records can be read. Start() may be called again in the same test after Finish();
// camera and session are then new, but client keeps what the previous run wrote, so loops reset
// the fields they check.
struct Tunnel : ::testing::Test {
  void Start(Reply get_reply, std::vector<Reply> replies, RtspTunnelTiming timing = Fast()) {
    // On a repeated Start() the old camera is destroyed here while the old session still exists,
    // which is why Finish() has to close that session's sockets first.
    camera = std::make_unique<TunnelCamera>(std::move(get_reply), std::move(replies));
    ASSERT_NE(camera->port(), 0);
    strcpy(client.host_name, "127.0.0.1");
    // Both port fields name the one loopback listener, so the GET and the POST connection reach
    // the same camera.
    client.address_port = camera->port();
    client.http_port = camera->port();
    // Gives the "profile1" at the end of the path that url expects below.
    client.host.profile_number = 1;
    session = std::make_unique<RtspTunnelSession>(&client, timing);
    // Only creates the two sockets. Connecting happens in handshake(), so a camera that is not
    // there shows up later and not in this check.
    ASSERT_EQ(session->open_sockets(), 0);
    url = "http://127.0.0.1:" + std::to_string(camera->port()) + "/camera-media/profile1";
  }
  // Closes the client's side; the camera's records are complete afterwards.
  void Finish() {
    // The close comes before the join because it is what ends the conversation for the camera's
    // thread.
    session->close_sockets();
    camera->Join();
  }
  // Builds the SETUP request expected for track k, for comparison with the decoded request.
  std::string Setup(int k, int cseq, const std::string& session_id, const char* channels) const {
    std::string s = "SETUP " + url + "/trackID=" + std::to_string(k) + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) +
                    "\r\n";
    // Decided by the track and not by the identifier: track 0 is set up before there is a session,
    // while a later track carries the header even when the identifier is empty, as "Session: "
    // with nothing after it.
    if (k != 0) s += "Session: " + session_id + "\r\n";
    return s + "Transport: RTP/AVP/TCP;unicast;interleaved=" + channels + "\r\nUser-Agent: TOVEX_MEDIA_PLAYER\r\n\r\n";
  }
  // The PLAY request up to its UTCTime value.
  std::string PlayHead(int cseq, const std::string& session_id) const {
    // The clock value that follows cannot be known beforehand, so callers compare this text as a
    // prefix: rfind(head, 0) returns 0 only when the request starts with it.
    return "PLAY " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\nSession: " + session_id +
           "\r\nUTCTime: ";
  }

  // The session gets a pointer to this record and writes what it learns into it. Being declared
  // before the session, the record is destroyed after it.
  ClientRecord client;
  std::unique_ptr<TunnelCamera> camera;  // declared first: the session closes before the camera joins
  std::unique_ptr<RtspTunnelSession> session;
  std::string url;
};

// Runs a whole session, from tunnel to teardown, with three tracks and compares all traffic
// literally. Only the cookie and the UTCTime vary, so those two are captured by regular
// expressions and checked separately.
TEST_F(Tunnel, EveryRequestGoesOutByteForByte) {
  // The tunnel reply's Content-Length describes the tunnel itself and must not be waited for.
  Start(Text("HTTP/1.0 200 OK\r\nContent-Type: application/x-rtsp-tunnelled\r\nContent-Length: 32767\r\n\r\n"),
        {Text(DescribeOk(Sdp(std::string(kH264Video) + kPcmuAudio + kMessages),
                         "Server: Vantrolux Rtsp Server 640*480*25*1024\r\n")),
         Text(SetupOk(2)), Text(SetupOk(3)), Text(SetupOk(4)), Text(PlayOk(5))});
  // Lower bound for the UTCTime in the PLAY request; the upper bound is taken when the request is
  // checked, so a second that ticks over in between does no harm.
  const time_t before = time(nullptr);
  ASSERT_EQ(session->handshake(), 1);
  const int32_t keep_alive_bytes = session->keep_alive();
  EXPECT_EQ(session->teardown(), 1);
  Finish();

  // The camera's port is ephemeral, above 32 767 on Linux: it is written as the unsigned number.
  EXPECT_EQ(session->url(), url);
  std::smatch m;
  const std::regex get_form(
      "GET /camera-media/profile1 HTTP/1\\.0\r\nUser-Agent: TOVEX_MEDIA_PLAYER\r\nx-sessioncookie: ([0-9]{24})\r\n"
      "Accept: application/x-rtsp-tunnelled\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n\r\n");
  // The 24 digits are captured because the POST has to repeat them: the cookie is what pairs the
  // two connections into one tunnel.
  ASSERT_TRUE(std::regex_match(camera->get_request, m, get_form)) << camera->get_request;
  const std::string cookie = m[1];
  EXPECT_EQ(camera->post_header,
            "POST /camera-media/profile1 HTTP/1.0\r\nUser-Agent: TOVEX_MEDIA_PLAYER\r\nx-sessioncookie: " + cookie +
                "\r\nContent-Type: application/x-rtsp-tunnelled\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n"
                "Content-Length: 32767\r\n\r\n");

  // DESCRIBE, three SETUPs, PLAY and the keep-alive. The teardown is not among them, as it travels
  // on the GET connection and is found in after_get.
  ASSERT_EQ(camera->requests.size(), 6u);
  const auto& r = camera->requests;
  EXPECT_EQ(r[0], "DESCRIBE " + url +
                      " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\nUser-Agent: TOVEX_MEDIA_PLAYER\r\n\r\n");
  EXPECT_EQ(r[1], "SETUP " + url +
                      "/trackID=0 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"
                      "User-Agent: TOVEX_MEDIA_PLAYER\r\n\r\n");
  EXPECT_EQ(r[2], "SETUP " + url +
                      "/trackID=1 RTSP/1.0\r\nCSeq: 3\r\nSession: 12345678\r\nTransport: RTP/AVP/TCP;unicast;"
                      "interleaved=2-3\r\nUser-Agent: TOVEX_MEDIA_PLAYER\r\n\r\n");
  EXPECT_EQ(r[3], Setup(2, 4, "12345678", "4-5"));
  const std::regex play_form("PLAY " + url +
                             " RTSP/1\\.0\r\nCSeq: 5\r\nSession: 12345678\r\nUTCTime: ([0-9]+)\r\n"
                             "Range: npt=0\\.000-\r\nUser-Agent: TOVEX_MEDIA_PLAYER\r\n\r\n");
  // m is reused here, so the cookie had to be copied out of it above.
  ASSERT_TRUE(std::regex_match(r[4], m, play_form)) << r[4];
  const long long utc = std::stoll(m[1]);
  EXPECT_GE(utc, before);
  EXPECT_LE(utc, time(nullptr));
  const std::string keep_alive =
      "GET_PARAMETER " + url + " RTSP/1.0\r\nCSeq: 6\r\nSession: 12345678\r\nUser-Agent: TOVEX_MEDIA_PLAYER\r\n\r\n";
  EXPECT_EQ(r[5], keep_alive);
  // keep_alive() reports the encoded length that was sent, not the length of the plain request.
  EXPECT_EQ(keep_alive_bytes, int32_t(Encoded(keep_alive).size()));
  // Each request is its own Base64 text, sent without its NUL.
  std::string body;
  // Encoding request by request is not the same as encoding the joined text: each request may end
  // in its own padding, which then stands in the middle of the body.
  for (const auto& request : r) body += Encoded(request);
  EXPECT_EQ(camera->post_body, body);
  EXPECT_TRUE(camera->body_is_base64);
  // The teardown goes on the GET connection, as plain text without a closing blank line.
  EXPECT_EQ(camera->after_get, "TEARDOWN " + url + " RTSP/1.0\r\nCSeq: 7\r\nSession: 12345678\r\n");

  EXPECT_EQ(session->session_id(), "12345678");
  EXPECT_EQ(client.vendor_server, 1u);
  EXPECT_EQ(client.video_width, 640);
  EXPECT_EQ(client.video_height, 480);
  EXPECT_EQ(client.frame_rate, 25);
  // The banner's last figure counts units of 1024: 1024 * 1024 = 1048576.
  EXPECT_EQ(client.stream_bit_rate, 1048576u);
  EXPECT_EQ(client.video_payload, KVNET_VIDEO_H264);
  EXPECT_EQ(client.audio_codec, KVNET_AUDIO_PCMU);
}

// One description with the client fields expected after it. headers is placed in the reply's
// header, media in its body.
struct DescribeCase {
  const char* name;
  std::string headers;
  std::string media;
  uint32_t vendor_server;
  int32_t width, height, rate;
  uint32_t bit_rate;
  uint8_t payload, audio;
};

// Checks what the client record takes from the Server line and from the codec names. A figure that
// cannot be read leaves the old value in place, while a codec that is not named falls back to H264
// or PCMU.
TEST_F(Tunnel, DescriptionGivesBannerFiguresAndCodecs) {
  // A value that no case expects from a banner, so a field that still holds it was not written.
  constexpr int32_t kUnset = 7;  // the client's values before the handshake
  // In the cases with two audio codecs the losing one is listed first, so position in the text
  // cannot explain the result. They show G726-32 before G726-16, then G726-40, PCMU and PCMA, and
  // G726-24 before PCMA. A banner with three of its four figures gives none of them, yet still
  // sets vendor_server.
  const DescribeCase cases[] = {
      {"no banner, no rtpmap", "", "m=video 0 RTP/AVP 96\r\na=control:trackID=0\r\n", 0, kUnset, kUnset, kUnset, kUnset,
       KVNET_VIDEO_H264, KVNET_AUDIO_PCMU},
      {"short banner", "Server: Vantrolux 1280_720_30_2048\r\n", kH264Video, 1, 1280, 720, 30, 2048 * 1024,
       KVNET_VIDEO_H264, KVNET_AUDIO_PCMU},
      {"long banner", "Server: Vantrolux Rtsp Server 640*480*25*1024\r\n", kH264Video, 1, 640, 480, 25, 1048576,
       KVNET_VIDEO_H264, KVNET_AUDIO_PCMU},
      {"short banner without figures", "Server: Vantrolux IPCam\r\n", kH264Video, 1, kUnset, kUnset, kUnset, kUnset,
       KVNET_VIDEO_H264, KVNET_AUDIO_PCMU},
      {"long banner, figures cut short", "Server: Vantrolux Rtsp Server 640*480*25\r\n", kH264Video, 1, kUnset, kUnset,
       kUnset, kUnset, KVNET_VIDEO_H264, KVNET_AUDIO_PCMU},
      {"jpeg and pcma", "",
       "m=video 0 RTP/AVP 26\r\na=rtpmap:26 JPEG/90000\r\na=control:trackID=0\r\n"
       "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\na=control:trackID=1\r\n",
       0, kUnset, kUnset, kUnset, kUnset, KVNET_VIDEO_JPEG, KVNET_AUDIO_PCMA},
      {"g726-24 before pcma", "", std::string(kH264Video) + "a=rtpmap:8 PCMA/8000\r\na=rtpmap:97 G726-24/8000\r\n", 0,
       kUnset, kUnset, kUnset, kUnset, KVNET_VIDEO_H264, KVNET_AUDIO_G726_24},
      {"g726-32 before g726-16", "",
       std::string(kH264Video) + "a=rtpmap:97 G726-16/8000\r\na=rtpmap:97 G726-32/8000\r\n", 0, kUnset, kUnset, kUnset,
       kUnset, KVNET_VIDEO_H264, KVNET_AUDIO_G726_32},
      {"g726-16 before g726-40", "",
       std::string(kH264Video) + "a=rtpmap:97 G726-40/8000\r\na=rtpmap:97 G726-16/8000\r\n", 0, kUnset, kUnset, kUnset,
       kUnset, KVNET_VIDEO_H264, KVNET_AUDIO_G726_16},
      {"g726-40 before pcmu", "", std::string(kH264Video) + "a=rtpmap:0 PCMU/8000\r\na=rtpmap:97 G726-40/8000\r\n", 0,
       kUnset, kUnset, kUnset, kUnset, KVNET_VIDEO_H264, KVNET_AUDIO_G726_40},
      {"pcmu before pcma", "", std::string(kH264Video) + "a=rtpmap:8 PCMA/8000\r\na=rtpmap:0 PCMU/8000\r\n", 0, kUnset,
       kUnset, kUnset, kUnset, KVNET_VIDEO_H264, KVNET_AUDIO_PCMU},
  };
  // The client record outlives each run, so every field under test is put back first; otherwise a
  // case could pass on the values of the one before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client.vendor_server = 0;
    client.video_width = kUnset;
    client.video_height = kUnset;
    client.frame_rate = kUnset;
    client.stream_bit_rate = kUnset;
    client.video_payload = 0;
    client.audio_codec = 0;
    // The script suits two tracks. Where only track 0 is named, PLAY is the third request and is
    // answered by SetupOk(3), whose 200 is all the handshake needs there; the last reply stays
    // unused.
    Start(Text(kGetOk), {Text(DescribeOk(Sdp(c.media), c.headers)), Text(SetupOk(2)), Text(SetupOk(3)),
                         Text(PlayOk(4))});
    EXPECT_EQ(session->handshake(), 1);
    Finish();
    EXPECT_EQ(client.vendor_server, c.vendor_server);
    EXPECT_EQ(client.video_width, c.width);
    EXPECT_EQ(client.video_height, c.height);
    EXPECT_EQ(client.frame_rate, c.rate);
    EXPECT_EQ(client.stream_bit_rate, c.bit_rate);
    EXPECT_EQ(client.video_payload, c.payload);
    EXPECT_EQ(client.audio_codec, c.audio);
  }
}

// One set of track names in a description and the SETUP requests it must lead to.
struct TrackCase {
  const char* name;
  std::string controls;     // the description's track names
  std::vector<int> tracks;  // SETUP requests expected, in order
};

// Shows that tracks are found by name anywhere in the description and set up in ascending order,
// with CSeq numbers that count only the requests really sent.
TEST_F(Tunnel, EachNamedTrackGetsItsSetup) {
  // Indexed by track number, not by the position of the SETUP: with tracks 0 and 3 the second
  // request asks for 4-5, not 2-3.
  const char* const kChannels[4] = {"0-1", "2-3", "4-5", "4-5"};
  // The second case names the tracks as bare words in falling order and still expects 0, 1, 2, 3.
  // With no track the handshake goes straight from DESCRIBE to PLAY and succeeds.
  const TrackCase cases[] = {
      {"video, audio, messages", "a=control:trackID=0\r\na=control:trackID=1\r\na=control:trackID=2\r\n", {0, 1, 2}},
      {"all four; track 3 shares 4-5", "trackID=3 trackID=2 trackID=1 trackID=0\r\n", {0, 1, 2, 3}},
      {"audio only: empty Session", "a=control:trackID=1\r\n", {1}},
      {"video and track 3", "a=control:trackID=0\r\na=control:trackID=3\r\n", {0, 3}},
      {"no track at all", "a=control:*\r\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Reply> replies = {Text(DescribeOk(Sdp(c.controls)))};
    // DESCRIBE took CSeq 1, so the SETUP at index i is number i + 2.
    for (size_t i = 0; i < c.tracks.size(); ++i) replies.push_back(Text(SetupOk(int(i) + 2)));
    replies.push_back(Text(PlayOk(int(c.tracks.size()) + 2)));
    Start(Text(kGetOk), replies);
    EXPECT_EQ(session->handshake(), 1);
    Finish();
    // The tracks are listed in ascending order, so looking at the first one is enough.
    const bool has_video = !c.tracks.empty() && c.tracks[0] == 0;
    // The identifier is taken from the reply to track 0 alone. In the audio-only case the camera
    // does send 12345678, yet the PLAY request is expected with an empty Session.
    const std::string session_id = has_video ? "12345678" : "";
    // The two extra requests are DESCRIBE and PLAY.
    ASSERT_EQ(camera->requests.size(), c.tracks.size() + 2);
    for (size_t i = 0; i < c.tracks.size(); ++i) {
      const int k = c.tracks[i];
      EXPECT_EQ(camera->requests[i + 1], Setup(k, int(i) + 2, session_id, kChannels[k]));
    }
    EXPECT_EQ(camera->requests.back().rfind(PlayHead(int(c.tracks.size()) + 2, session_id), 0), 0u)
        << camera->requests.back();
    for (int k = 0; k < 4; ++k) {
      const bool named = std::find(c.tracks.begin(), c.tracks.end(), k) != c.tracks.end();
      // track_id() gives the track's digit as a character, or NUL for a track that the description
      // did not name.
      EXPECT_EQ(session->track_id(k), named ? char('0' + k) : '\0');
    }
  }
}

// The first segment ends exactly at the blank line, so the header is complete and nothing of the
// body is there yet. The session has to go on reading for Content-Length bytes.
TEST_F(Tunnel, DescriptionWhoseHeaderAndSdpArriveInTwoSegments) {
  const std::string sdp = Sdp(std::string(kH264Video) + "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 G726-32/8000\r\n"
                                                         "a=control:trackID=1\r\n");
  const std::string reply = DescribeOk(sdp);
  // The 4 steps over the two line breaks that form the blank line.
  const size_t body = reply.find("\r\n\r\n") + 4;
  Start(Text(kGetOk), {Split(reply.substr(0, body), reply.substr(body), 150), Text(SetupOk(2)), Text(SetupOk(3)),
                       Text(PlayOk(4))});
  ASSERT_EQ(session->handshake(), 1);
  Finish();
  // The codec and track 1 are named only in the second segment, so this check and the SETUP below
  // fail if reading stopped after the first.
  EXPECT_EQ(client.audio_codec, KVNET_AUDIO_G726_32);
  ASSERT_EQ(camera->requests.size(), 4u);
  EXPECT_EQ(camera->requests[2], Setup(1, 3, "12345678", "2-3"));
}

// Cuts each reply of the handshake at an awkward place: inside the status code, inside the header,
// within the final line break, and into three pieces.
TEST_F(Tunnel, EveryReplySplitAnywhereIsReadWhole) {
  const std::string describe = DescribeOk(Sdp(kH264Video));
  const std::string setup = SetupOk(2, "987654");
  const std::string play = PlayOk(3);
  Start(Split("HTTP/1.0 20", std::string(kGetOk).substr(11)),
        {Split(describe.substr(0, 30), describe.substr(30)),
         // The blank line itself split between its two line breaks.
         Split(setup.substr(0, setup.size() - 1), setup.substr(setup.size() - 1)),
         Reply{{Segment{play.substr(0, 5)}, Segment{play.substr(5, 10), 40}, Segment{play.substr(15), 40}}}});
  ASSERT_EQ(session->handshake(), 1);
  Finish();
  EXPECT_EQ(session->session_id(), "987654");
  // response() holds the latest reply, put together from its three pieces with nothing left over
  // from the earlier ones.
  EXPECT_STREQ(session->response(), play.c_str());
}

// Once PLAY is answered, media follows on the same connection at once. The handshake must stop
// reading at the blank line, or the first packet would be lost to the stream's reader.
TEST_F(Tunnel, StreamThatFollowsThePlayReplyStaysOnTheConnection) {
  // An interleaved frame: '$', channel 0, the length 4 in two bytes, then four bytes of payload.
  // The literal is in two parts because "\x04abcd" would be read as one long hex escape, and the
  // size is given because the text contains NULs.
  const std::string packet("$\x00\x00\x04" "abcd", 8);
  Start(Text(kGetOk), {Text(DescribeOk(Sdp(kH264Video))), Text(SetupOk(2)), Text(PlayOk(3) + packet)});
  ASSERT_EQ(session->handshake(), 1);
  EXPECT_STREQ(session->response(), PlayOk(3).c_str());
  char got[8];
  // Reads from the socket itself, before Finish() closes it: all 8 bytes must still be there.
  EXPECT_EQ(receive_exact(session->receive_socket(), got, 8), 8);
  EXPECT_EQ(std::string(got, 8), packet);
  Finish();
}

TEST_F(Tunnel, DescriptionLongerThanTheBufferKeepsItsHeadAndTheSessionStaysInStep) {
  // trackID=0 stands at the start, in the part that is kept; the padding then takes the body past
  // what the session can store.
  std::string media = kH264Video;
  while (media.size() < 3000) media += "a=x-padding:0123456789012345678901234567890123456789\r\n";
  Start(Text(kGetOk), {Text(DescribeOk(Sdp(media))), Text(SetupOk(2)), Text(PlayOk(3))});
  ASSERT_EQ(session->handshake(), 1);
  Finish();
  ASSERT_EQ(camera->requests.size(), 3u);
  EXPECT_EQ(camera->requests[1], Setup(0, 2, "", "0-1"));
  // The PLAY reply was read from its own first byte: the rest of the long body had been dropped.
  EXPECT_STREQ(session->response(), PlayOk(3).c_str());
}

// A script that fails at a chosen step, with the number of requests the camera has received by
// then. The refused request counts too: a refused second SETUP makes DESCRIBE + SETUP + SETUP = 3.
struct RefusalCase {
  const char* name;
  Reply get_reply;
  std::vector<Reply> replies;
  size_t requests_sent;
  int32_t result = 0;
};

// Refuses each step in turn and checks that nothing is sent after the refusal.
TEST_F(Tunnel, HandshakeStopsAtTheFirstReplyWithout200Ok) {
  const std::string sdp = Sdp(std::string(kH264Video) + kPcmuAudio);
  const std::string refused = "RTSP/1.0 454 Session Not Found\r\nCSeq: 2\r\n\r\n";
  const RefusalCase cases[] = {
      {"tunnel refused", Text("HTTP/1.0 403 Forbidden\r\n\r\n"), {}, 0},
      // A login asked for and none given (the client record's user_name is empty): refused, not retried.
      {"tunnel login refused", Text("HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"c\"\r\n\r\n"), {}, 0,
       kHandshakeRefused},
      {"describe refused", Text(kGetOk), {Text("RTSP/1.0 404 Not Found\r\nCSeq: 1\r\n\r\n")}, 1},
      {"first setup refused", Text(kGetOk), {Text(DescribeOk(sdp)), Text(refused)}, 2},
      {"second setup refused", Text(kGetOk), {Text(DescribeOk(sdp)), Text(SetupOk(2)), Text(refused)}, 3},
      {"play refused", Text(kGetOk),
       {Text(DescribeOk(sdp)), Text(SetupOk(2)), Text(SetupOk(3)), Text("RTSP/1.0 500 Internal Server Error\r\n\r\n")},
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.get_reply, c.replies);
    EXPECT_EQ(session->handshake(), c.result);
    Finish();
    EXPECT_EQ(camera->requests.size(), c.requests_sent);
    // The expectation hangs on the case's name: those that begin with "tunnel" are refused at the
    // GET, before the POST is sent. Keep this in mind when renaming or adding a case.
    EXPECT_EQ(camera->post_header.empty(), std::string(c.name).starts_with("tunnel"));
  }
}

// The Server line is read before the status is judged, so even a refusal identifies the camera and
// gives its figures.
TEST_F(Tunnel, RefusedDescriptionStillLeavesTheBannerFigures) {
  client.video_payload = 0;
  Start(Text(kGetOk), {Text("RTSP/1.0 401 Unauthorized\r\nCSeq: 1\r\nServer: Vantrolux 704_576_12_512\r\n\r\n")});
  EXPECT_EQ(session->handshake(), 0);
  Finish();
  EXPECT_EQ(client.vendor_server, 1u);
  EXPECT_EQ(client.video_width, 704);
  EXPECT_EQ(client.video_height, 576);
  EXPECT_EQ(client.frame_rate, 12);
  EXPECT_EQ(client.stream_bit_rate, 512u * 1024);
  EXPECT_EQ(client.video_payload, 0);  // nothing past the refusal is taken
}

struct BrokenReplyCase {
  const char* name;
  Reply describe;
};

// Each broken description must end the handshake without a SETUP. The replies for SETUP and PLAY
// are scripted all the same, so a session that wrongly went on would succeed and be noticed.
TEST_F(Tunnel, IncompleteOrMalformedRepliesFailWithinTheTimeOut) {
  // The header carries a 200 and a track name on purpose: a session that judged the reply without
  // waiting for its end would find both and send a SETUP.
  const std::string header = "RTSP/1.0 200 OK\r\nCSeq: 1\r\ntrackID=0 in a header\r\n";
  // The short bodies announce 400 bytes and bring 5 ("v=0" and its line break). The oversized
  // length, 99999999999, is above the int32 limit of 2147483647 and must be refused rather than
  // wrapped.
  const BrokenReplyCase cases[] = {
      {"silence", Silence()},
      {"no blank line", Text(header)},
      {"body shorter than its length", Text(header + "Content-Length: 400\r\n\r\nv=0\r\n")},
      {"camera closes inside the body", Reply{{Segment{header + "Content-Length: 400\r\n\r\nv=0\r\n"}}, true}},
      {"unreadable length", Text(header + "Content-Length: many\r\n\r\n")},
      {"length beyond int32", Text(header + "Content-Length: 99999999999\r\n\r\n")},
      {"header beyond the buffer", Text("RTSP/1.0 200 OK\r\nX-Filler: " + std::string(3000, 'x') + "\r\n\r\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start(Text(kGetOk), {c.describe, Text(SetupOk(2)), Text(PlayOk(3))}, Fast(400));
    const int64_t t0 = TunnelCamera::NowMs();
    EXPECT_EQ(session->handshake(), 0);
    // Leaves ample room above the 400 ms time-out for a slow machine, while still catching a wait
    // that never ends.
    EXPECT_LT(TunnelCamera::NowMs() - t0, 3000);
    Finish();
    EXPECT_EQ(camera->requests.size(), 1u);
  }
}

// The camera sends 40 digits. The identifier is cut to 31, and the PLAY request must carry the
// same shortened text.
TEST_F(Tunnel, SessionIdentifierKeepsItsFirst31Digits) {
  const std::string digits = "1234567890123456789012345678901234567890";
  Start(Text(kGetOk), {Text(DescribeOk(Sdp(kH264Video))), Text(SetupOk(2, digits)), Text(PlayOk(3))});
  ASSERT_EQ(session->handshake(), 1);
  Finish();
  EXPECT_EQ(session->session_id(), digits.substr(0, 31));
  ASSERT_EQ(camera->requests.size(), 3u);
  EXPECT_EQ(camera->requests[2].rfind(PlayHead(3, digits.substr(0, 31)), 0), 0u);
}

// Calls the parser directly, without a camera, on texts with a missing, short or unusual value.
TEST(ReadSessionId, TakesTheDigitsAfterTheSeparator) {
  const struct {
    const char* reply;
    const char* id;
  } cases[] = {
      {"Session: 42;timeout=60\r\n", "42"},
      {"Session:7788\r\n", "788"},  // the character after the colon is always the separator
      {"Session: abc\r\n", ""},
      {"Session:", ""},  // the text ends at the colon: nothing past it is read
      {"Session:\r", ""},
      {"no session here", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    // Filled beforehand so that the cases with no digits prove that an empty string is written and
    // the old content does not survive.
    char id[kSessionIdSize] = "stale";
    read_session_id(c.reply, id);
    EXPECT_STREQ(id, c.id);
  }
}

// The cookie must differ from one session to the next, and making it must not disturb the sequence
// of rand() in the host program.
TEST_F(Tunnel, CookieComesFreshFromTheSystemAndLeavesRandAlone) {
  Start(Text(kGetOk), {Text("RTSP/1.0 404 Not Found\r\n\r\n")});
  srand(99);
  // Notes the first number after seeding with 99. The generator is then seeded again, and the
  // first number drawn after the handshake must be the same, which fails if the handshake called
  // rand() or srand().
  const int expected = rand();
  srand(99);
  EXPECT_EQ(session->handshake(), 0);
  EXPECT_EQ(rand(), expected);
  Finish();
  // Copied, because the next Start() replaces the camera that holds it.
  const std::string first = camera->get_request;

  Start(Text(kGetOk), {Text("RTSP/1.0 404 Not Found\r\n\r\n")});
  EXPECT_EQ(session->handshake(), 0);
  Finish();
  std::smatch a, b;
  const std::string second = camera->get_request;
  ASSERT_TRUE(std::regex_search(first, a, std::regex("x-sessioncookie: ([0-9]{24})\r\n")));
  ASSERT_TRUE(std::regex_search(second, b, std::regex("x-sessioncookie: ([0-9]{24})\r\n")));
  EXPECT_NE(a[1].str(), b[1].str());
  EXPECT_NE(camera->post_header.find("x-sessioncookie: " + b[1].str() + "\r\n"), std::string::npos);
}

// The one test that uses the default timing. It measures from the POST to the first request and
// checks only a lower limit, so a slow machine cannot make it fail.
TEST_F(Tunnel, FirstRequestWaitsForTheTunnelToSettle) {
  Start(Text(kGetOk), {Text("RTSP/1.0 404 Not Found\r\n\r\n")}, RtspTunnelTiming{});
  EXPECT_EQ(session->handshake(), 0);
  Finish();
  ASSERT_EQ(camera->request_ms.size(), 1u);
  EXPECT_GE(camera->request_ms[0] - camera->post_ms, 900);
}

// Checks that closing wakes a thread that is blocked in recv, and that the session then refuses
// further work.
TEST_F(Tunnel, CloseFromAnotherThreadEndsABlockedReceive) {
  Start(Text(kGetOk), {Text(DescribeOk(Sdp(kH264Video))), Text(SetupOk(2)), Text(PlayOk(3))});
  ASSERT_EQ(session->handshake(), 1);
  // Neither 0 nor -1, so it cannot be mistaken for a result of recv.
  ssize_t received = 99;
  std::thread receiver([&] {
    char byte;
    received = recv(session->receive_socket(), &byte, 1, 0);
  });
  // Gives the receiver time to fetch the descriptor and block in recv; after the close,
  // receive_socket() returns -1.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  session->close_sockets();
  // The join also makes it safe to read received, which the other thread writes.
  receiver.join();
  // Woken by the close (end of stream), not by the receive time-out (-1).
  EXPECT_EQ(received, 0);
  EXPECT_EQ(session->receive_socket(), -1);
  EXPECT_EQ(session->send_socket(), -1);
  EXPECT_EQ(session->teardown(), 0);
  EXPECT_EQ(session->keep_alive(), -1);
  EXPECT_EQ(session->handshake(), 0);
  camera->Join();
  // Nothing was sent after the close.
  EXPECT_EQ(camera->after_get, "");
  EXPECT_EQ(camera->requests.size(), 3u);
}

// The old descriptor numbers are checked for validity but not compared with the new ones, since
// the system may hand out the same numbers again after the close.
TEST_F(Tunnel, OpenSocketsReplacesThePreviousPair) {
  Start(Text(kGetOk), {});
  const int32_t r = session->receive_socket();
  const int32_t s = session->send_socket();
  ASSERT_GE(r, 0);
  ASSERT_GE(s, 0);
  ASSERT_EQ(session->open_sockets(), 0);
  EXPECT_GE(session->receive_socket(), 0);
  EXPECT_GE(session->send_socket(), 0);
  EXPECT_NE(session->receive_socket(), session->send_socket());
}

// The name has an empty label between its dots, so it cannot be resolved. The session is then left
// without sockets, and a handshake on it fails instead of using a bad descriptor.
TEST(RtspTunnelSession, OpenSocketsReportsAnUnresolvableName) {
  ClientRecord client;
  strcpy(client.host_name, "bad..name");
  client.address_port = 80;
  RtspTunnelSession session(&client, Fast());
  EXPECT_EQ(session.open_sockets(), -2);
  EXPECT_NE(last_socket_error(), 0);
  EXPECT_EQ(session.receive_socket(), -1);
  EXPECT_EQ(session.handshake(), 0);
}

// Obtains a port where nobody listens by starting a camera, noting its port and letting it go.
TEST(RtspTunnelSession, CameraThatRefusesTheConnectionFailsAtOnce) {
  uint16_t closed_port;
  {
    TunnelCamera gone(Text(kGetOk), {});
    closed_port = gone.port();
    // Make the camera thread give up at once: connect and close.
    TcpClientSocket s;
    // Both this and the socket are declared after the camera, so at the end of the block the
    // connection closes first and the camera's thread can finish before its destructor is through.
    ResolvedAddress a;
    ASSERT_TRUE(resolve("127.0.0.1", closed_port, &a));
    ASSERT_EQ(s.create(1000, 1000, a.family), 1);
    ASSERT_EQ(s.connect(a.get(), a.length), 1);
  }
  ClientRecord client;
  strcpy(client.host_name, "127.0.0.1");
  client.address_port = closed_port;
  client.http_port = closed_port;
  RtspTunnelSession session(&client, Fast());
  // Succeeds although nobody listens, because no connection is tried until the handshake.
  ASSERT_EQ(session.open_sockets(), 0);
  const int64_t t0 = TunnelCamera::NowMs();
  EXPECT_EQ(session.handshake(), 0);
  // Below the 3000 ms time-out set by Fast(), so the failure must come from the refusal and not
  // from waiting.
  EXPECT_LT(TunnelCamera::NowMs() - t0, 2000);
}

// A script that fails at one step, with the exact text expected for it.
struct FailureCase {
  const char* name;
  Reply get_reply;
  std::vector<Reply> replies;
  const char* failure;  // last_failure() and the one warning line: "step: cause"
};

// A failed handshake must name its step and cause in last_failure(), and write that same text to
// the log once, behind the camera's address.
TEST_F(Tunnel, EachFailedStepWritesOneLineWithItsCause) {
  const std::string sdp = Sdp(kH264Video);
  const FailureCase cases[] = {
      {"tunnel refused", Text("HTTP/1.0 404 Not Found\r\n\r\n"), {}, "tunnel GET: the camera answered 404 Not Found"},
      {"tunnel closed at once", Reply{{}, true}, {}, "tunnel GET: the camera closed the connection"},
      {"login refused", Text(kGetOk), {Text("RTSP/1.0 401 Unauthorized\r\nCSeq: 1\r\nWWW-Authenticate: Basic\r\n\r\n")},
       "DESCRIBE: the camera answered 401 Unauthorized"},
      {"no description", Text(kGetOk), {Text("RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n")},
       "DESCRIBE: the reply carries no session description (no body)"},
      {"malformed description", Text(kGetOk), {Text(DescribeOk("<html>busy</html>\r\n"))},
       "DESCRIBE: malformed session description: it begins \"<html>busy</html>??\", not \"v=\""},
      {"silence", Text(kGetOk), {Silence()}, "DESCRIBE: no reply within 400 ms"},
      {"unreadable length", Text(kGetOk), {Text("RTSP/1.0 200 OK\r\nContent-Length: x\r\n\r\n")},
       "DESCRIBE: the reply's Content-Length cannot be read"},
      {"setup refused", Text(kGetOk), {Text(DescribeOk(sdp)), Text("RTSP/1.0 461 Unsupported Transport\r\n\r\n")},
       "SETUP trackID=0: the camera answered 461 Unsupported Transport"},
      {"play refused", Text(kGetOk), {Text(DescribeOk(sdp)), Text(SetupOk(2)), Text("RTSP/1.0 455 Method Not Valid\r\n\r\n")},
       "PLAY: the camera answered 455 Method Not Valid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogLines log;
    // The 400 also appears in the text expected for the silent camera.
    Start(c.get_reply, c.replies, Fast(400));
    EXPECT_EQ(session->handshake(), 0);
    Finish();
    EXPECT_STREQ(session->last_failure(), c.failure);
    // The callback is registered at debug level, so an additional debug line would break this
    // count as well.
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].first, KVNET_LOG_WARNING);
    EXPECT_EQ(log.lines[0].second, "camera 127.0.0.1:" + std::to_string(camera->port()) + ": " + c.failure);
  }
}

// Covers the two failures that occur without any reply: a refused connection, reported by the
// handshake, and a name that cannot be resolved, reported already by open_sockets(). One log
// collects both, so the order of its lines follows the order of the calls.
TEST(RtspTunnelSession, RefusedConnectionAndUnresolvableNameSayWhy) {
  LogLines log;
  uint16_t closed_port;
  {
    TunnelCamera gone(Text(kGetOk), {});
    closed_port = gone.port();
    TcpClientSocket s;
    ResolvedAddress a;
    ASSERT_TRUE(resolve("127.0.0.1", closed_port, &a));
    ASSERT_EQ(s.create(1000, 1000, a.family), 1);
    ASSERT_EQ(s.connect(a.get(), a.length), 1);
  }
  ClientRecord client;
  strcpy(client.host_name, "127.0.0.1");
  client.address_port = closed_port;
  client.http_port = closed_port;
  RtspTunnelSession session(&client, Fast());
  ASSERT_EQ(session.open_sockets(), 0);
  EXPECT_EQ(session.handshake(), 0);
  EXPECT_STREQ(session.last_failure(), "tunnel GET: connect: Connection refused");

  ClientRecord unnamed;
  strcpy(unnamed.host_name, "bad..name");
  unnamed.address_port = 80;
  RtspTunnelSession nowhere(&unnamed, Fast());
  EXPECT_EQ(nowhere.open_sockets(), -2);
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[1].first, KVNET_LOG_ERROR);
  // Only the beginning is compared, because the resolver's own words, which follow, differ between
  // systems.
  EXPECT_EQ(log.lines[1].second.rfind("camera bad..name:80: resolve: \"bad..name\": ", 0), 0u) << log.lines[1].second;
}

// Some cameras send their description with a Content-Type and no Content-Length.
std::string DescribeWithoutLength(const std::string& sdp) {
  // Without a length nothing in the reply says where the body ends; the session has to infer it
  // from a pause or from the start of another reply.
  return "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Type: application/sdp\r\n\r\n" + sdp;
}

// The pauses inside these replies must be bridged, while the one after the last piece must end the
// body. Codec and second track stand late in the text, so a body cut too early shows up in the
// checks.
TEST_F(Tunnel, DescriptionWithoutContentLengthIsReadUntilTheCameraPauses) {
  const std::string sdp = Sdp(std::string(kH264Video) + "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 G726-24/8000\r\n"
                                                         "a=control:trackID=1\r\n");
  const std::string reply = DescribeWithoutLength(sdp);
  const size_t body = reply.find("\r\n\r\n") + 4;
  struct {
    const char* name;
    Reply describe;
  } cases[] = {
      {"in one segment", Text(reply)},
      {"header, then the body", Split(reply.substr(0, body), reply.substr(body), 60)},
      {"the body in two pieces", Split(reply.substr(0, body + 40), reply.substr(body + 40), 60)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client.audio_codec = 0;
    Start(Text(kGetOk), {c.describe, Text(SetupOk(2)), Text(SetupOk(3)), Text(PlayOk(4))});
    ASSERT_EQ(session->handshake(), 1) << session->last_failure();
    Finish();
    EXPECT_EQ(client.audio_codec, KVNET_AUDIO_G726_24);
    ASSERT_EQ(camera->requests.size(), 4u);
    EXPECT_EQ(camera->requests[1], Setup(0, 2, "", "0-1"));
    EXPECT_EQ(camera->requests[2], Setup(1, 3, "12345678", "2-3"));
    EXPECT_EQ(camera->requests[3].rfind(PlayHead(4, "12345678"), 0), 0u);
  }
}

TEST_F(Tunnel, BodyReadUntilThePauseNeverTakesTheNextReply) {
  // A camera that sends its SETUP reply unasked, right behind the description: the description
  // ends where the next reply begins.
  const std::string sdp = Sdp(kH264Video);
  // The SETUP request itself gets silence, so the handshake can succeed only if the reply sent
  // ahead was left on the connection and is read as the answer to SETUP.
  Start(Text(kGetOk), {Text(DescribeWithoutLength(sdp) + SetupOk(2)), Silence(), Text(PlayOk(3))});
  ASSERT_EQ(session->handshake(), 1) << session->last_failure();
  Finish();
  EXPECT_EQ(session->session_id(), "12345678");
}

// A Content-Type announces a body that never comes. The session waits for it only briefly and then
// fails at DESCRIBE, although the status was 200.
TEST_F(Tunnel, TypedReplyWithoutLengthOrBodyFailsWithItsReason) {
  LogLines log;
  Start(Text(kGetOk), {Text("RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Type: application/sdp\r\n\r\n"), Text(SetupOk(2)),
                       Text(PlayOk(3))});
  const int64_t t0 = TunnelCamera::NowMs();
  EXPECT_EQ(session->handshake(), 0);
  EXPECT_LT(TunnelCamera::NowMs() - t0, 2000);  // the pause, not the reply's time-out
  Finish();
  EXPECT_EQ(camera->requests.size(), 1u);  // no SETUP, no PLAY with an empty Session
  EXPECT_STREQ(session->last_failure(), "DESCRIBE: the reply carries no session description (no body)");
  ASSERT_EQ(log.lines.size(), 1u);
}

}  // namespace
