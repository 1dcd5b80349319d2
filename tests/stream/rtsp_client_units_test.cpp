// The pure parts of the standard RTSP client: camera URLs, control URL resolution, session
// descriptions, login challenges and answers, H.264 parameter sets, the RTP adapter, the reply reader.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sdk/core/host_tap.h"
#include "sdk/net/camera_url.h"
#include "sdk/net/http_auth.h"
#include "sdk/stream/h264_params.h"
#include "sdk/stream/rtp_media.h"
#include "sdk/stream/rtsp_message.h"
#include "sdk/stream/sdp.h"

namespace {

TEST(CameraUrlTest, TableOfAddresses) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    uint16_t port;
    const char* user;  // null: none in the URL
    const char* password;
    const char* path;
    CameraUrlScheme scheme;
  };
  const Case cases[] = {
      {"rtsp://cam/live", true, "cam", 554, nullptr, nullptr, "/live", CameraUrlScheme::kRtsp},
      {"RTSP://cam", true, "cam", 554, nullptr, nullptr, "/", CameraUrlScheme::kRtsp},
      {"rtspt://10.0.0.5:8554/a/b?x=1", true, "10.0.0.5", 8554, nullptr, nullptr, "/a/b?x=1", CameraUrlScheme::kRtspTcp},
      {"rtsph://cam/path", true, "cam", 80, nullptr, nullptr, "/path", CameraUrlScheme::kRtspHttp},
      {"RTSPU://admin:pw@cam:8554/s", true, "cam", 8554, "admin", "pw", "/s", CameraUrlScheme::kRtspUdp},
      {"rtsp://admin@cam/s", true, "cam", 554, "admin", nullptr, "/s", CameraUrlScheme::kRtsp},
      {"rtsp://admin:@cam/s", true, "cam", 554, "admin", "", "/s", CameraUrlScheme::kRtsp},
      {"rtsp://ad%40min:p%3Aa%2Fss@cam:1/s", true, "cam", 1, "ad@min", "p:a/ss", "/s", CameraUrlScheme::kRtsp},
      {"rtsp://u:p@ss@cam/s", true, "cam", 554, "u", "p@ss", "/s", CameraUrlScheme::kRtsp},
      {"rtsp://[::1]:8554/s", true, "::1", 8554, nullptr, nullptr, "/s", CameraUrlScheme::kRtsp},
      {"rtsp://cam/s#frag", true, "cam", 554, nullptr, nullptr, "/s", CameraUrlScheme::kRtsp},
      {"rtsp://", false},
      {"rtsp://:554/s", false},
      {"rtsp://cam:0/s", false},
      {"rtsp://cam:65536/s", false},
      {"rtsp://cam:12a/s", false},
      {"rtsp://cam /s", false},
      {"rtsp://u:%zz@cam/s", false},
      {"rtsp://u:%00@cam/s", false},
      {"rtsp://[::1/s", false},
      {"rtsp://c\"am/s", false},
      {"http://cam/s", false},
      {"cam:554", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    CameraUrl url;
    const char* error = nullptr;
    ASSERT_EQ(ParseCameraUrl(c.text, &url, &error), c.ok);
    if (!c.ok) {
      ASSERT_NE(error, nullptr);
      continue;
    }
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.port, c.port);
    EXPECT_EQ(url.has_user, c.user != nullptr);
    if (c.user) {
      EXPECT_EQ(url.user, c.user);
    }
    EXPECT_EQ(url.has_password, c.password != nullptr);
    if (c.password) {
      EXPECT_EQ(url.password, c.password);
    }
    EXPECT_EQ(url.path, c.path);
    EXPECT_EQ(url.scheme, c.scheme);
    // The request URL never carries the login.
    EXPECT_EQ(url.RequestUrl().find('@'), std::string::npos);
  }
  EXPECT_TRUE(IsCameraUrl("rtsph://x"));
  EXPECT_FALSE(IsCameraUrl("10.0.0.5:5000"));
  EXPECT_FALSE(IsCameraUrl("rtsp:/x"));
}

TEST(CameraUrlTest, ControlUrlsResolveAgainstTheBase) {
  struct Case {
    const char* base;
    const char* reference;
    const char* expected;
  };
  const Case cases[] = {
      {"rtsp://cam:554/stream/", "stream=0", "rtsp://cam:554/stream/stream=0"},
      {"rtsp://cam:554/stream", "trackID=1", "rtsp://cam:554/stream/trackID=1"},
      {"rtsp://cam:554/stream", "*", "rtsp://cam:554/stream"},
      {"rtsp://cam:554/stream", "", "rtsp://cam:554/stream"},
      {"rtsp://cam:554/stream", "/other/track1", "rtsp://cam:554/other/track1"},
      {"rtsp://cam:554/stream", "rtsp://10.1.1.1/abs/t1", "rtsp://10.1.1.1/abs/t1"},
      {"rtsp://cam:554/s?a=1", "track1", "rtsp://cam:554/s/track1"},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveRtspUrl(c.base, c.reference), c.expected) << c.reference;
}

TEST(SdpTest, TracksCodecsAndParameters) {
  const char sdp[] =
      "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=Session\r\nt=0 0\r\na=control:*\r\n"
      "m=video 0 RTP/AVP 97\r\nc=IN IP4 0.0.0.0\r\na=rtpmap:97 H264/90000\r\n"
      "a=fmtp:97 packetization-mode=1;Sprop-Parameter-Sets=Z0LAHtkAoD2wEQAAAwABAAADADIPFi5I,aMuMsg==;"
      "profile-level-id=42c01e\r\na=control:stream=0\r\na=framerate:25\r\n"
      "m=audio 0 RTP/AVP 8\r\na=control:rtsp://cam/abs/stream=1\r\n"
      "m=application 0 RTP/AVP 107\r\na=rtpmap:107 vnd.onvif.metadata/90000\n";
  SessionDescription d;
  ASSERT_TRUE(ParseSdp(sdp, strlen(sdp), &d));
  EXPECT_EQ(d.control, "*");
  ASSERT_EQ(d.media.size(), 3u);
  const SdpMedia* v = d.First("video");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->payload, 97);
  EXPECT_EQ(v->encoding, "H264");
  EXPECT_EQ(v->clock_rate, 90000);
  EXPECT_EQ(v->control, "stream=0");
  EXPECT_EQ(v->frame_rate, 25);
  EXPECT_EQ(v->Param("packetization-mode"), "1");
  EXPECT_EQ(v->Param("sprop-parameter-sets"), "Z0LAHtkAoD2wEQAAAwABAAADADIPFi5I,aMuMsg==");
  const SdpMedia* a = d.First("audio");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->encoding, "PCMA");  // static payload type 8 without an rtpmap
  EXPECT_EQ(a->clock_rate, 8000);
  EXPECT_EQ(a->control, "rtsp://cam/abs/stream=1");
  EXPECT_EQ(d.media[2].encoding, "VND.ONVIF.METADATA");

  SessionDescription none;
  EXPECT_FALSE(ParseSdp("v=0\r\ns=x\r\n", 10, &none));
}

TEST(H264ParamsTest, SpsGivesCroppedSizeAndRate) {
  // x264's high-profile SPS of a 1920x1080 picture at 30/s (1088 coded rows, 8 cropped), and its
  // baseline SPS of 640x480 at 25/s.
  const uint8_t hd[] = {0x67, 0x64, 0x00, 0x28, 0xac, 0xd9, 0x40, 0x78, 0x02, 0x27, 0xe5, 0xc0, 0x44, 0x00,
                        0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x03, 0x00, 0xf0, 0x3c, 0x60, 0xc6, 0x58};
  const uint8_t vga[] = {0x67, 0x42, 0xc0, 0x1e, 0xd9, 0x00, 0xa0, 0x3d, 0xb0, 0x11, 0x00, 0x00,
                         0x03, 0x00, 0x01, 0x00, 0x00, 0x03, 0x00, 0x32, 0x0f, 0x16, 0x2e, 0x48};
  H264SpsInfo info;
  ASSERT_TRUE(ParseH264Sps(hd, sizeof hd, &info));
  EXPECT_EQ(info.width, 1920);
  EXPECT_EQ(info.height, 1080);
  EXPECT_DOUBLE_EQ(info.frame_rate, 30);
  ASSERT_TRUE(ParseH264Sps(vga, sizeof vga, &info));
  EXPECT_EQ(info.width, 640);
  EXPECT_EQ(info.height, 480);
  EXPECT_DOUBLE_EQ(info.frame_rate, 25);
  // Every cut before the end of its timing information is refused, never read past its end.
  for (size_t n = 0; n < 20; ++n) EXPECT_FALSE(ParseH264Sps(vga, n, &info)) << n;
  const uint8_t pps[] = {0x68, 0xcb, 0x8c, 0xb2};
  EXPECT_FALSE(ParseH264Sps(pps, sizeof pps, &info));

  const auto sets = DecodeParameterSets("Z0LAHtkAoD2wEQAAAwABAAADADIPFi5I,aMuMsg==,!!!!,");
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0], std::vector<uint8_t>(vga, vga + sizeof vga));
  EXPECT_EQ(sets[1], std::vector<uint8_t>(pps, pps + sizeof pps));
}

TEST(H264ParamsTest, H265SpsGivesTheConformanceWindowSize) {
  // x265's SPS of 1920x1080 and of 650x490 (coded as 656x496, the window cropping 6 and 6).
  const uint8_t hd[] = {0x42, 0x01, 0x01, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00, 0x90, 0x00, 0x00, 0x03, 0x00,
                        0x00, 0x03, 0x00, 0x78, 0xa0, 0x03, 0xc0, 0x80, 0x10, 0xe5, 0x96, 0x56, 0x69, 0x24,
                        0xca, 0xf0, 0x16, 0x80, 0x80, 0x00, 0x00, 0x03, 0x00, 0x80, 0x00, 0x00, 0x0c, 0x84};
  const uint8_t odd[] = {0x42, 0x01, 0x01, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00, 0x90, 0x00, 0x00, 0x03, 0x00, 0x00,
                         0x03, 0x00, 0x5a, 0xa0, 0x05, 0x22, 0x01, 0xf1, 0xc9, 0x26, 0x59, 0x59, 0xa4, 0x93, 0x2b,
                         0xc0, 0x5a, 0x02, 0x00, 0x00, 0x03, 0x00, 0x02, 0x00, 0x00, 0x03, 0x00, 0x32, 0x10};
  H264SpsInfo info;
  ASSERT_TRUE(ParseH265Sps(hd, sizeof hd, &info));
  EXPECT_EQ(info.width, 1920);
  EXPECT_EQ(info.height, 1080);
  ASSERT_TRUE(ParseH265Sps(odd, sizeof odd, &info));
  EXPECT_EQ(info.width, 650);
  EXPECT_EQ(info.height, 490);
  for (size_t n = 0; n < 20; ++n) EXPECT_FALSE(ParseH265Sps(hd, n, &info)) << n;
  EXPECT_FALSE(ParseH264Sps(hd, sizeof hd, &info));  // not an H.264 unit
}

TEST(HttpAuthTest, ChallengesAndTheStrongestOne) {
  const char reply[] =
      "RTSP/1.0 401 Unauthorized\r\nCSeq: 2\r\n"
      "WWW-Authenticate: Basic realm=\"cam\"\r\n"
      "WWW-Authenticate: Digest realm=\"cam\", nonce=\"n1\", algorithm=MD5, qop=\"auth,auth-int\"\r\n"
      "www-authenticate: Digest realm=\"cam\", nonce=\"n2\", algorithm=SHA-256, qop=\"auth\", stale=TRUE, "
      "opaque=\"o\\\"q\"\r\n"
      "WWW-Authenticate: Digest realm=\"cam\", nonce=\"n3\", algorithm=SHA-1\r\n"
      "WWW-Authenticate: Bearer realm=\"x\"\r\n\r\n";
  const auto list = ParseChallenges(reply, strlen(reply));
  ASSERT_EQ(list.size(), 3u);  // SHA-1 and Bearer are not answerable
  EXPECT_EQ(list[0].scheme, AuthScheme::kBasic);
  EXPECT_TRUE(list[1].qop_auth);
  EXPECT_EQ(list[1].nonce, "n1");
  EXPECT_EQ(list[2].algorithm, DigestAlgorithm::kSha256);
  EXPECT_TRUE(list[2].stale);
  EXPECT_EQ(list[2].opaque, "o\"q");
  ASSERT_NE(StrongestChallenge(list), nullptr);
  EXPECT_EQ(StrongestChallenge(list)->nonce, "n2");

  // Two challenges in one header; Basic is chosen only when alone.
  const char one_line[] = "WWW-Authenticate: Basic realm=\"a\", Digest realm=\"b\", nonce=\"x\"\r\n";
  const auto both = ParseChallenges(one_line, strlen(one_line));
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(StrongestChallenge(both)->scheme, AuthScheme::kDigest);
  const char basic_only[] = "WWW-Authenticate: Basic realm=\"a\"\r\n";
  const auto basic = ParseChallenges(basic_only, strlen(basic_only));
  ASSERT_EQ(basic.size(), 1u);
  EXPECT_EQ(StrongestChallenge(basic)->scheme, AuthScheme::kBasic);
  const char no_nonce[] = "WWW-Authenticate: Digest realm=\"a\"\r\nWWW-Authenticate: Digest realm=\"a\", nonce=\"unterminated\r\n";
  EXPECT_TRUE(ParseChallenges(no_nonce, strlen(no_nonce)).empty());
}

// Found by fuzz_auth_challenge: a lone CR inside a quoted realm came back in our Authorization
// header, where it ends the line early.
TEST(HttpAuthTest, ChallengeWithAControlCharacterIsRefused) {
  const char reply[] = "WWW-Authenticate: Digest realm=\"ca\rm\", nonce=\"n1\"\n"
                       "WWW-Authenticate: Digest realm=\"cam\", nonce=\"n\x01\"\n"
                       "WWW-Authenticate: Digest realm=\"cam\", nonce=\"ok\", opaque=\"a\x7f\"\n";
  EXPECT_TRUE(ParseChallenges(reply, strlen(reply)).empty());
  const char fine[] = "WWW-Authenticate: Digest realm=\"c\tam\", nonce=\"n1\"\n";
  const auto list = ParseChallenges(fine, strlen(fine));
  ASSERT_EQ(list.size(), 1u);
  HttpAuthenticator auth;
  auth.Set(list[0], "bad\ruser", "p");
  EXPECT_EQ(auth.Header("DESCRIBE", "rtsp://cam/s"), "");
}

// RFC 7616 section 3.9.1: the same request answered with MD5 and with SHA-256.
TEST(HttpAuthTest, DigestAnswersMatchTheRfcExamples) {
  struct Case {
    const char* algorithm;
    const char* response;
  };
  const Case cases[] = {{"MD5", "8ca523f5e9506fed4657c9700eebdbec"},
                        {"SHA-256", "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"}};
  for (const auto& c : cases) {
    const std::string header = std::string("WWW-Authenticate: Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=") +
                               c.algorithm +
                               ", nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
                               "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"\r\n";
    const auto list = ParseChallenges(header.data(), header.size());
    ASSERT_EQ(list.size(), 1u) << c.algorithm;
    HttpAuthenticator auth;
    auth.Set(list[0], "Mufasa", "Circle of Life");
    auth.set_cnonce("f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ");
    const std::string answer = auth.Header("GET", "/dir/index.html");
    EXPECT_NE(answer.find(std::string("response=\"") + c.response + "\""), std::string::npos) << answer;
    EXPECT_NE(answer.find("nc=00000001"), std::string::npos);
    EXPECT_NE(answer.find("opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\""), std::string::npos);
    // The next request reuses the nonce with the next count.
    EXPECT_NE(auth.Header("GET", "/dir/index.html").find("nc=00000002"), std::string::npos);
  }
  // Without qop: RFC 2069's form, no nc or cnonce.
  const char plain[] = "WWW-Authenticate: Digest realm=\"r\", nonce=\"abc\"\r\n";
  const auto list = ParseChallenges(plain, strlen(plain));
  ASSERT_EQ(list.size(), 1u);
  HttpAuthenticator auth;
  auth.Set(list[0], "u", "p");
  const std::string answer = auth.Header("DESCRIBE", "rtsp://cam/s");
  const std::string ha1 = DigestHex(DigestAlgorithm::kMd5, "u:r:p"), ha2 = DigestHex(DigestAlgorithm::kMd5, "DESCRIBE:rtsp://cam/s");
  EXPECT_NE(answer.find("response=\"" + DigestHex(DigestAlgorithm::kMd5, ha1 + ":abc:" + ha2) + "\""), std::string::npos);
  EXPECT_EQ(answer.find("nc="), std::string::npos);
  // Basic: RFC 7617's example.
  HttpAuthenticator basic;
  AuthChallenge b;
  basic.Set(b, "Aladdin", "open sesame");
  EXPECT_EQ(basic.Header("OPTIONS", "rtsp://x/"), "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n");
  EXPECT_EQ(DigestHex(DigestAlgorithm::kSha512_256, "abc"),
            "53048e2681941ef99b2e29b76b4c7dabe4c2d0c634fc6d46e0e2f13107e7af23");
}

// RTP packets for the adapter: a 12-byte header (marker as given) and a payload.
std::vector<uint8_t> Rtp(uint16_t seq, bool marker, std::vector<uint8_t> payload, uint8_t first = 0x80) {
  std::vector<uint8_t> p(12 + payload.size());
  p[0] = first;
  p[1] = uint8_t(96 | (marker ? 0x80 : 0));
  p[2] = uint8_t(seq >> 8);
  p[3] = uint8_t(seq);
  p[7] = 1;
  p[11] = 7;
  if (!payload.empty()) memcpy(p.data() + 12, payload.data(), payload.size());
  return p;
}

struct Collected {
  std::vector<std::pair<int32_t, std::vector<uint8_t>>> packets;
  RtpMediaAdapter::Sink sink() {
    return [this](int32_t ch, uint8_t* p, int32_t n) { packets.emplace_back(ch, std::vector<uint8_t>(p, p + n)); };
  }
  uint8_t NalType(size_t i) const { return packets[i].second[12] & 0x1F; }
  bool Marker(size_t i) const { return (packets[i].second[1] & 0x80) != 0; }
};

TEST(RtpMediaAdapterTest, StapASplitsAndEveryIdrGetsItsParameterSets) {
  const std::vector<uint8_t> sps = {0x67, 0x42, 0xc0, 0x1e, 0xd9, 0x00, 0xa0, 0x3d, 0xb0, 0x11, 0x00, 0x00,
                                    0x03, 0x00, 0x01, 0x00, 0x00, 0x03, 0x00, 0x32, 0x0f, 0x16, 0x2e, 0x48};
  const std::vector<uint8_t> pps = {0x68, 0xcb, 0x8c, 0xb2};
  RtpMediaAdapter adapter;
  adapter.Start(VideoCodec::kH264, 4, 6, {});
  Collected out;
  // STAP-A with SPS and PPS, then an IDR in two FU-A fragments: no insertion (the unit has its own).
  std::vector<uint8_t> stap = {0x18, 0, uint8_t(sps.size())};
  stap.insert(stap.end(), sps.begin(), sps.end());
  stap.insert(stap.end(), {0, uint8_t(pps.size())});
  stap.insert(stap.end(), pps.begin(), pps.end());
  auto p = Rtp(1, false, stap);
  adapter.OnPacket(4, p.data(), int32_t(p.size()), 0, out.sink());
  p = Rtp(2, false, {0x7c, 0x85, 0x88, 0x84});
  adapter.OnPacket(4, p.data(), int32_t(p.size()), 0, out.sink());
  p = Rtp(3, true, {0x7c, 0x45, 0x11});
  adapter.OnPacket(4, p.data(), int32_t(p.size()), 0, out.sink());
  ASSERT_EQ(out.packets.size(), 4u);
  EXPECT_EQ(out.NalType(0), 7);
  EXPECT_EQ(out.NalType(1), 8);
  EXPECT_FALSE(out.Marker(1));
  EXPECT_EQ(out.packets[0].first, 0);  // the server's channel 4 is the assembler's video channel 0
  EXPECT_EQ(adapter.sps().width, 640);
  EXPECT_TRUE(adapter.TakeSpsChange());
  EXPECT_FALSE(adapter.TakeSpsChange());

  // The next IDR comes alone (single NAL unit) behind a delimiter: SPS and PPS go out in front of it,
  // the delimiter not at all (the key frame begins with its SPS).
  out.packets.clear();
  p = Rtp(4, false, {0x09, 0xf0});
  adapter.OnPacket(4, p.data(), int32_t(p.size()), 0, out.sink());
  p = Rtp(4, true, {0x65, 0x88, 0x80});
  adapter.OnPacket(4, p.data(), int32_t(p.size()), 0, out.sink());
  ASSERT_EQ(out.packets.size(), 3u);
  EXPECT_EQ(out.NalType(0), 7);
  EXPECT_EQ(out.NalType(1), 8);
  EXPECT_EQ(out.NalType(2), 5);
  EXPECT_TRUE(out.Marker(2));
  EXPECT_EQ(adapter.counts().parameter_sets_inserted, 1u);
  // A P slice gets nothing in front.
  out.packets.clear();
  p = Rtp(5, true, {0x41, 0x9a});
  adapter.OnPacket(4, p.data(), int32_t(p.size()), 0, out.sink());
  ASSERT_EQ(out.packets.size(), 1u);

  // A STAP-A whose unit runs past its end is dropped whole; so is an unknown channel.
  out.packets.clear();
  p = Rtp(6, true, {0x18, 0, 9, 0x41, 0x9a});
  adapter.OnPacket(4, p.data(), int32_t(p.size()), 0, out.sink());
  p = Rtp(7, true, {0x41, 0x9a});
  adapter.OnPacket(9, p.data(), int32_t(p.size()), 0, out.sink());
  EXPECT_TRUE(out.packets.empty());
}

// RFC 7798: an aggregation packet is split, fragments are joined into one unit, a fragment whose
// start never came is dropped, and an IRAP picture without its parameter sets gets VPS, SPS and PPS.
TEST(RtpMediaAdapterTest, H265UnitsComeOutWholeWithTheirParameterSets) {
  const std::vector<uint8_t> vps = {0x40, 0x01, 0x0c, 0x01}, sps = {0x42, 0x01, 0x01, 0x01},
                             pps = {0x44, 0x01, 0xc1, 0x72};
  RtpMediaAdapter adapter;
  adapter.Start(VideoCodec::kH265, 0, -1, {vps, sps, pps});  // as sprop-vps/sps/pps give them
  Collected out;
  auto type = [&](size_t i) { return (out.packets[i].second[12] >> 1) & 0x3F; };
  // A fragment without its start, then an IDR_W_RADL (19) in three fragments.
  auto p = Rtp(1, false, {0x62, 0x01, 0x13, 0xAA});
  adapter.OnPacket(0, p.data(), int32_t(p.size()), 0, out.sink());
  EXPECT_TRUE(out.packets.empty());
  p = Rtp(2, false, {0x62, 0x01, 0x93, 0xAF, 0x01});
  adapter.OnPacket(0, p.data(), int32_t(p.size()), 0, out.sink());
  p = Rtp(3, false, {0x62, 0x01, 0x13, 0x02});
  adapter.OnPacket(0, p.data(), int32_t(p.size()), 0, out.sink());
  p = Rtp(4, true, {0x62, 0x01, 0x53, 0x03});
  adapter.OnPacket(0, p.data(), int32_t(p.size()), 0, out.sink());
  ASSERT_EQ(out.packets.size(), 4u);
  EXPECT_EQ(type(0), 32);
  EXPECT_EQ(type(1), 33);
  EXPECT_EQ(type(2), 34);
  EXPECT_EQ(out.packets[3].second, Rtp(4, true, {0x26, 0x01, 0xAF, 0x01, 0x02, 0x03}));
  // An aggregation packet holding VPS, SPS, PPS, then an IDR: nothing is added.
  out.packets.clear();
  std::vector<uint8_t> ap = {0x60, 0x01};
  for (const auto* u : {&vps, &sps, &pps}) {
    ap.insert(ap.end(), {0, uint8_t(u->size())});
    ap.insert(ap.end(), u->begin(), u->end());
  }
  p = Rtp(5, false, ap);
  adapter.OnPacket(0, p.data(), int32_t(p.size()), 0, out.sink());
  p = Rtp(6, true, {0x26, 0x01, 0xAF, 0x09});
  adapter.OnPacket(0, p.data(), int32_t(p.size()), 0, out.sink());
  ASSERT_EQ(out.packets.size(), 4u);
  EXPECT_EQ(type(0), 32);
  EXPECT_EQ(type(3), 19);
  EXPECT_FALSE(out.Marker(2));
  EXPECT_TRUE(out.Marker(3));
  EXPECT_EQ(adapter.counts().parameter_sets_inserted, 1u);
  // A trailing picture (1) passes alone; an aggregation packet that runs past its end is dropped.
  out.packets.clear();
  p = Rtp(7, true, {0x02, 0x01, 0xD0});
  adapter.OnPacket(0, p.data(), int32_t(p.size()), 0, out.sink());
  p = Rtp(8, true, {0x60, 0x01, 0, 9, 0x02, 0x01});
  adapter.OnPacket(0, p.data(), int32_t(p.size()), 0, out.sink());
  EXPECT_EQ(out.packets.size(), 1u);
}

TEST(RtpMediaAdapterTest, HeadersLoseCsrcExtensionAndPaddingAudioGoesToChannel2) {
  RtpMediaAdapter adapter;
  adapter.Start(VideoCodec::kJpeg, 0, 2, {});
  Collected out;
  // CC=1, X, P: CSRC, a one-word extension, payload "ab", two bytes of padding.
  auto p = Rtp(1, true, {0, 0, 0, 9, 0xBE, 0xDE, 0, 1, 1, 2, 3, 4, 'a', 'b', 0, 2}, 0xB1);
  adapter.OnPacket(2, p.data(), int32_t(p.size()), 0, out.sink());
  ASSERT_EQ(out.packets.size(), 1u);
  EXPECT_EQ(out.packets[0].first, 2);
  ASSERT_EQ(out.packets[0].second.size(), 14u);
  EXPECT_EQ(out.packets[0].second[0], 0x80);
  EXPECT_EQ(out.packets[0].second[12], 'a');
  // An extension that runs past the packet, or a version other than 2: dropped.
  p = Rtp(2, true, {0xBE, 0xDE, 0, 9}, 0x90);
  adapter.OnPacket(0, p.data(), int32_t(p.size()), 0, out.sink());
  p = Rtp(3, true, {1, 2}, 0x40);
  adapter.OnPacket(0, p.data(), int32_t(p.size()), 0, out.sink());
  EXPECT_EQ(out.packets.size(), 1u);

  // The receiver report of the audio stream: on channel 3, the highest sequence number 1 so far.
  const auto reports = adapter.ReceiverReports(5000, 0x1234);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].first, 3);
  ASSERT_EQ(reports[0].second.size(), 32u);
  EXPECT_EQ(reports[0].second[1], 201);
  EXPECT_EQ(reports[0].second[19], 1);
}

// The receiver reports' interarrival jitter (RFC 3550 section 6.4.1) in each stream's clock units:
// packets 40 ms apart by their time stamps, arriving on time, or alternately 10 ms early and late.
TEST(RtpMediaAdapterTest, ReceiverReportsCarryTheInterarrivalJitter) {
  struct Case {
    const char* name;
    int32_t clock;      // Hz
    uint32_t wobble_ms;  // each arrival's distance from its due time, alternating in sign
    uint32_t jitter;     // the steady state: the clock units of 2 * wobble
    uint32_t slack;
  } cases[] = {
      {"video on time", 90000, 0, 0, 0},
      {"video 10 ms early and late", 90000, 10, 1800, 20},
      {"audio at 8 kHz, 5 ms early and late", 8000, 5, 80, 2},
      {"no clock rate: not estimated", 0, 10, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RtpMediaAdapter adapter;
    adapter.Start(VideoCodec::kJpeg, 0, 2, {});
    adapter.SetClockRates(c.clock, c.clock);
    Collected out;
    for (uint32_t i = 0; i < 300; ++i) {
      auto p = Rtp(uint16_t(i), true, {0, 0, 0, 0});
      const uint32_t ts = i * uint32_t(c.clock / 25);
      p[4] = uint8_t(ts >> 24), p[5] = uint8_t(ts >> 16), p[6] = uint8_t(ts >> 8), p[7] = uint8_t(ts);
      const uint32_t now = 100000 + 40 * i + (i % 2 ? c.wobble_ms : 0) - (i % 2 ? 0 : c.wobble_ms);
      adapter.OnPacket(2, p.data(), int32_t(p.size()), now, out.sink());
    }
    const auto reports = adapter.ReceiverReports(200000, 1);
    ASSERT_EQ(reports.size(), 1u);
    const std::vector<uint8_t>& rr = reports[0].second;
    const uint32_t jitter = uint32_t(rr[20]) << 24 | uint32_t(rr[21]) << 16 | uint32_t(rr[22]) << 8 | rr[23];
    EXPECT_NEAR(double(jitter), double(c.jitter), double(c.slack));
  }
}

// A sender report (RFC 3550 section 6.4.1) of one stream, possibly behind a receiver report in one
// compound packet.
std::vector<uint8_t> SenderReport(uint64_t ntp, uint32_t rtp, bool behind_rr = false) {
  std::vector<uint8_t> p;
  if (behind_rr) p = {0x80, 201, 0, 1, 0, 0, 0, 7};  // RR without report blocks
  const uint8_t sr[28] = {0x80, 200, 0, 6, 0, 0, 0, 9, uint8_t(ntp >> 56), uint8_t(ntp >> 48), uint8_t(ntp >> 40),
                          uint8_t(ntp >> 32), uint8_t(ntp >> 24), uint8_t(ntp >> 16), uint8_t(ntp >> 8), uint8_t(ntp),
                          uint8_t(rtp >> 24), uint8_t(rtp >> 16), uint8_t(rtp >> 8), uint8_t(rtp), 0, 0, 0, 1, 0, 0, 0, 1};
  p.insert(p.end(), sr, sr + sizeof sr);
  return p;
}

TEST(RtpMediaAdapterTest, SenderReportsGiveEachStreamItsWallClock) {
  RtpMediaAdapter adapter;
  adapter.Start(VideoCodec::kH264, 0, 2, {});
  Collected out;
  uint64_t ntp = 0;
  uint32_t rtp = 0;
  EXPECT_FALSE(adapter.SenderReport(true, &ntp, &rtp));
  // 2026-01-01 00:00:00.5 UTC in NTP time (seconds since 1900, half a second of fraction).
  const uint64_t kNtp = (uint64_t(1767225600u + 2208988800u) << 32) | 0x80000000u;
  auto sr = SenderReport(kNtp, 90000, /*behind_rr=*/true);
  adapter.OnPacket(1, sr.data(), int32_t(sr.size()), 0, out.sink());
  ASSERT_TRUE(adapter.SenderReport(true, &ntp, &rtp));
  EXPECT_EQ(ntp, kNtp);
  EXPECT_EQ(rtp, 90000u);
  EXPECT_FALSE(adapter.SenderReport(false, &ntp, &rtp));  // the audio stream's comes on channel 3
  // A report cut short is no report.
  sr = SenderReport(kNtp + 1, 5);
  adapter.OnPacket(3, sr.data(), 20, 0, out.sink());
  EXPECT_FALSE(adapter.SenderReport(false, &ntp, &rtp));
  EXPECT_TRUE(out.packets.empty());

  struct Case {
    uint32_t rtp_time;
    int32_t rate;
    int64_t us;  // microseconds since 1970
  };
  const int64_t base = 1767225600LL * 1000000 + 500000;
  const Case cases[] = {
      {90000, 90000, base},                        // the report's own instant
      {90000 + 45000, 90000, base + 500000},       // half a second later
      {90000 - 9000, 90000, base - 100000},        // a frame captured before the report
      {90000 + 8000, 8000, base + 1000000},        // the audio clock
      {90000, 0, 0},                               // no clock rate: unknown
  };
  for (const Case& c : cases) {
    SenderClock clock{true, kNtp, 90000, c.rate};
    EXPECT_EQ(clock.WallTimeUs(c.rtp_time), c.us) << c.rtp_time << " at " << c.rate;
  }
  // Across the RTP clock's wrap: the report at 2^32 - 900, a frame 1800 ticks (20 ms) later.
  SenderClock wrapped{true, kNtp, 0xFFFFFFFFu - 899, 90000};
  EXPECT_EQ(wrapped.WallTimeUs(900), base + 20000);
  EXPECT_EQ(SenderClock().WallTimeUs(1), 0);
}

class SocketPair : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
  void TearDown() override {
    close(fds_[0]);
    close(fds_[1]);
  }
  void Write(const std::string& s) { ASSERT_EQ(write(fds_[1], s.data(), s.size()), ssize_t(s.size())); }
  int fds_[2];
};

TEST_F(SocketPair, ReplyIsReadWholeAndNeverPastItsEnd) {
  // A packet ahead of the reply, the reply with its body, and the stream right behind it.
  Write(std::string("$\x01\x00\x03xyz", 7) +
        "RTSP/1.0 200 OK\r\nCSeq: 3\r\nContent-Length: 5\r\nSession:  ab$-_.+;timeout=30 \r\n\r\nhello" +
        std::string("$\x00\x00\x01Z", 5));
  RtspMessage m;
  const char* error = nullptr;
  ASSERT_TRUE(ReadRtspMessage(fds_[0], 1000, true, &m, &error)) << error;
  EXPECT_EQ(m.status, 200);
  EXPECT_EQ(m.body, "hello");
  EXPECT_EQ(m.Field("cseq"), "3");
  EXPECT_EQ(m.Field("Session"), "ab$-_.+;timeout=30");
  char rest[8];
  ASSERT_EQ(read(fds_[0], rest, sizeof rest), 5);
  EXPECT_EQ(rest[0], '$');

  // A reply that arrives in pieces, its blank line split.
  Write("RTSP/1.0 200 OK\r\nCSeq: 4\r\n\r");
  std::thread late([this] {
    usleep(50000);
    Write("\nRTSP/1.0 404 Not Found\r\n\r\n");
  });
  ASSERT_TRUE(ReadRtspMessage(fds_[0], 2000, true, &m, &error)) << error;
  late.join();
  EXPECT_EQ(m.Field("CSeq"), "4");
  ASSERT_TRUE(ReadRtspMessage(fds_[0], 100, true, &m, &error)) << error;
  EXPECT_EQ(m.status, 404);
  EXPECT_EQ(m.Reason(), "404 Not Found");  // as log lines show it
  // A header without its end within the time-out; a bad Content-Length.
  Write("RTSP/1.0 200 OK\r\nCSeq: 5\r\n");
  EXPECT_FALSE(ReadRtspMessage(fds_[0], 100, true, &m, &error));
  EXPECT_STREQ(error, "no reply in time");
  Write("\r\n");  // ends what is left of that header
  ASSERT_FALSE(ReadRtspMessage(fds_[0], 100, true, &m, &error));
  Write("RTSP/1.0 200 OK\r\nContent-Length: -1\r\n\r\n");
  EXPECT_FALSE(ReadRtspMessage(fds_[0], 100, true, &m, &error));
  EXPECT_STREQ(error, "a Content-Length that is not a number");
}

}  // namespace
