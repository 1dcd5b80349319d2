// The standard RTSP mode's pieces in isolation: the login checker, the request paths, the logged
// request text and the RTCP sender report.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "tools/camsim/config.h"
#include "tools/camsim/generic_session.h"
#include "tools/camsim/rtp.h"
#include "tools/camsim/rtsp_auth.h"

namespace camsim {
namespace {

// RFC 7616 section 3.9.1: the same request answered with MD5 and with SHA-256.
TEST(DigestResponseTest, MatchesTheRfcExamples) {
  struct Case {
    const char* algorithm;
    const char* response;
  };
  // The empty third entry pins what DigestResponse does with an algorithm outside the two it
  // computes: it returns an empty string, so no usable answer comes out of an unsupported name.
  const Case cases[] = {{"MD5", "8ca523f5e9506fed4657c9700eebdbec"},
                        {"SHA-256", "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
                        {"SHA-512-256", ""}};
  for (const Case& c : cases) {
    // The arguments run algorithm, user, realm, password, method, uri, nonce, nonce count, cnonce.
    // The qop is not among them, so a caller cannot vary it in the hash.
    EXPECT_EQ(DigestResponse(c.algorithm, "Mufasa", "http-auth@example.org", "Circle of Life", "GET", "/dir/index.html",
                             "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v", "00000001",
                             "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ"),
              c.response)
        << c.algorithm;
  }
}

TEST(AuthParamsTest, QuotedAndBareValues) {
  // One header holds four traps: an escaped quote inside a value, a comma inside quotes that must
  // not split the pair, spaces around the commas, and a key in mixed case that is looked up in
  // lower case.
  auto p = ParseAuthParams(R"(username="a\"b", realm="r, s", nc=00000001 ,qop=auth,  Response="ff")");
  EXPECT_EQ(p["username"], "a\"b");
  EXPECT_EQ(p["realm"], "r, s");
  EXPECT_EQ(p["nc"], "00000001");
  EXPECT_EQ(p["qop"], "auth");
  EXPECT_EQ(p["response"], "ff");
}

// A client's answer to the last challenge of `auth`, with the given parts changed.
struct Answer {
  std::string algorithm = "MD5";
  std::string user = "admin";
  std::string password = "admin";
  std::string nc = "00000001";
  // Goes into the header text only, not into the hash.
  std::string qop = "auth";
  std::string nonce;  // empty: the challenge's
};

// Returns the nonce on the challenge line that offers the given algorithm. The algorithm must be
// offered and must stand before the nonce on its line, because the search for the nonce starts
// where the algorithm was found.
std::string NonceOf(const std::string& challenge, const std::string& algorithm) {
  const size_t line = challenge.find("algorithm=" + algorithm + ",");
  const size_t at = challenge.find("nonce=\"", line);
  // The 7 skips the characters of nonce=" so that the cut runs from the first character of the
  // value up to its closing quote.
  return challenge.substr(at + 7, challenge.find('"', at + 7) - at - 7);
}

// Builds the header a client would send. The hash covers the same user, count and nonce that the
// header states, so a changed field still gives a consistent answer and a test reaches the one
// check it aims at. The nonce comes from the parameter; a.nonce is not read here.
std::string Authorization(const std::string& nonce, const Answer& a) {
  // Realm, method, uri and cnonce are fixed. The realm, uri and cnonce must match the header text
  // below, and the method must match the one given to Check, or right passwords would be refused
  // too.
  const std::string response =
      DigestResponse(a.algorithm, a.user, "tovex-camsim", a.password, "DESCRIBE", "rtsp://h/s", nonce, a.nc, "c0ffee");
  return "Digest username=\"" + a.user + "\", realm=\"tovex-camsim\", nonce=\"" + nonce +
         "\", uri=\"rtsp://h/s\", algorithm=" + a.algorithm + ", qop=" + a.qop + ", nc=" + a.nc +
         ", cnonce=\"c0ffee\", response=\"" + response + "\"";
}

TEST(RtspAuthTest, DigestAnswersAreCheckedInEveryPart) {
  using V = RtspAuth::Verdict;
  struct Case {
    const char* name;
    AuthMode mode;
    Answer answer;
    V verdict;
    const char* reason;
  };
  // The refused rows differ from an accepted one in a single part. For bad_nc the hash is made
  // over the count "1" itself, so only the form of the count can cause the refusal; foreign_nonce
  // is likewise hashed correctly over a nonce that was not handed out.
  const Case cases[] = {
      {"md5", AuthMode::kDigestMd5, {}, V::kAccepted, ""},
      {"sha256", AuthMode::kDigestSha256, {.algorithm = "SHA-256"}, V::kAccepted, ""},
      {"both_md5", AuthMode::kDigestBoth, {}, V::kAccepted, ""},
      {"both_sha256", AuthMode::kDigestBoth, {.algorithm = "SHA-256"}, V::kAccepted, ""},
      {"wrong_password", AuthMode::kDigestMd5, {.password = "admim"}, V::kRefused, "wrong user name or password"},
      {"wrong_user", AuthMode::kDigestMd5, {.user = "root"}, V::kRefused, "wrong user name or password"},
      {"md5_not_offered", AuthMode::kDigestSha256, {.algorithm = "MD5"}, V::kRefused, "algorithm not offered"},
      {"no_qop", AuthMode::kDigestMd5, {.qop = "auth-int"}, V::kRefused, "qop is not auth"},
      {"bad_nc", AuthMode::kDigestMd5, {.nc = "1"}, V::kRefused, "nonce count or cnonce missing or malformed"},
      {"foreign_nonce", AuthMode::kDigestMd5, {.nonce = "0123456789abcdef"}, V::kRefused, "nonce not issued"},
  };
  for (const Case& c : cases) {
    // A new checker for each row keeps the nonce and the counts of one row from deciding the next.
    RtspAuth auth(c.mode, "admin", "admin");
    // Has to come before Check, since the nonce that a good answer uses is issued here.
    const std::string challenge = auth.Challenge(false);
    // With both algorithms offered, the nonce is read from the MD5 line even for a SHA-256 answer.
    // That works because the two lines carry the same nonce.
    const std::string nonce = c.answer.nonce.empty() ? NonceOf(challenge, c.mode == AuthMode::kDigestSha256 ? "SHA-256" : "MD5")
                                                     : c.answer.nonce;
    const std::string header = Authorization(nonce, c.answer);
    const auto r = auth.Check(&header, "DESCRIBE");
    EXPECT_EQ(r.verdict, c.verdict) << c.name;
    EXPECT_EQ(r.reason, c.reason) << c.name;
    // User name and password are both "admin" here, so one search shows that the reason text gives
    // away neither.
    EXPECT_EQ(r.reason.find("admin"), std::string::npos) << c.name;
  }
}

TEST(RtspAuthTest, NonceCountsMustRiseAndAStaleNonceIsReplaced) {
  RtspAuth auth(AuthMode::kDigestMd5, "admin", "admin");
  // A null header stands for a request without Authorization, which is told apart from a wrong
  // login.
  EXPECT_EQ(auth.Check(nullptr, "DESCRIBE").verdict, RtspAuth::Verdict::kMissing);
  const std::string nonce = NonceOf(auth.Challenge(false), "MD5");
  const std::string first = Authorization(nonce, {});
  EXPECT_EQ(auth.Check(&first, "DESCRIBE").verdict, RtspAuth::Verdict::kAccepted);
  // The same request again (a replay) and a lower count are refused; a higher count is taken.
  EXPECT_EQ(auth.Check(&first, "DESCRIBE").verdict, RtspAuth::Verdict::kRefused);
  // Going from 1 to 3 is accepted: the count has to rise, but it may skip values.
  const std::string third = Authorization(nonce, {.nc = "00000003"});
  EXPECT_EQ(auth.Check(&third, "DESCRIBE").verdict, RtspAuth::Verdict::kAccepted);
  // Count 2 was not used before, yet it is below the 3 already accepted, so it is refused as well.
  const std::string second = Authorization(nonce, {.nc = "00000002"});
  EXPECT_EQ(auth.Check(&second, "DESCRIBE").verdict, RtspAuth::Verdict::kRefused);

  // Made stale: a right answer gets kStale, the nonce is gone, the new challenge says stale=true.
  const std::string fourth = Authorization(nonce, {.nc = "00000004"});
  EXPECT_EQ(auth.Check(&fourth, "DESCRIBE", true).verdict, RtspAuth::Verdict::kStale);
  // Count 5 would be high enough, so the refusal can only come from the nonce having been dropped.
  const std::string fifth = Authorization(nonce, {.nc = "00000005"});
  EXPECT_EQ(auth.Check(&fifth, "DESCRIBE").reason, "nonce not issued");
  const std::string challenge = auth.Challenge(true);
  EXPECT_NE(challenge.find("stale=true"), std::string::npos);
  // The default count 00000001 is accepted again, which shows that counts are kept for the nonce
  // and start over with a new one.
  const std::string fresh = Authorization(NonceOf(challenge, "MD5"), {});
  EXPECT_EQ(auth.Check(&fresh, "DESCRIBE").verdict, RtspAuth::Verdict::kAccepted);
  // A wrong answer is never called stale.
  RtspAuth other(AuthMode::kDigestMd5, "admin", "admin");
  // The login is judged before staleness: a wrong password stays kRefused even when the caller
  // asks for a stale verdict.
  const std::string wrong = Authorization(NonceOf(other.Challenge(false), "MD5"), {.password = "x"});
  EXPECT_EQ(other.Check(&wrong, "DESCRIBE", true).verdict, RtspAuth::Verdict::kRefused);
}

TEST(RtspAuthTest, BasicAndTheSchemeOffered) {
  struct Case {
    AuthMode mode;
    std::string header;
    RtspAuth::Verdict verdict;
  };
  const Case cases[] = {
      {AuthMode::kBasic, "Basic YWRtaW46YWRtaW4=", RtspAuth::Verdict::kAccepted},   // admin:admin
      {AuthMode::kBasic, "basic YWRtaW46YWRtaW4=", RtspAuth::Verdict::kAccepted},   // scheme names are case-blind
      {AuthMode::kBasic, "Basic YWRtaW46YWRtaW5h", RtspAuth::Verdict::kRefused},    // admin:admina
      {AuthMode::kBasic, "Basic YWRtaW46", RtspAuth::Verdict::kRefused},            // admin:
      {AuthMode::kBasic, "Basic YWRtaW4=", RtspAuth::Verdict::kRefused},            // admin (no colon)
      {AuthMode::kBasic, "Basic ***", RtspAuth::Verdict::kRefused},
      {AuthMode::kDigestMd5, "Basic YWRtaW46YWRtaW4=", RtspAuth::Verdict::kRefused}, // Basic not offered
      {AuthMode::kNone, "", RtspAuth::Verdict::kAccepted},
  };
  for (const Case& c : cases) {
    RtspAuth auth(c.mode, "admin", "admin");
    auth.Challenge(false);
    // The pointer is non-null even for the empty header of the kNone row, so that row tests an
    // empty text, not a missing header.
    EXPECT_EQ(auth.Check(&c.header, "DESCRIBE").verdict, c.verdict) << c.header;
  }
  EXPECT_EQ(RtspAuth(AuthMode::kBasic, "a", "b").Challenge(false), "WWW-Authenticate: Basic realm=\"tovex-camsim\"\r\n");
  // Both: SHA-256 first (the preferred), then MD5, with the same nonce.
  RtspAuth both(AuthMode::kDigestBoth, "a", "b");
  const std::string challenge = both.Challenge(false);
  // A missing SHA-256 line fails here too, because find then gives npos, the largest size_t value.
  ASSERT_LT(challenge.find("algorithm=SHA-256"), challenge.find("algorithm=MD5"));
  EXPECT_EQ(NonceOf(challenge, "SHA-256"), NonceOf(challenge, "MD5"));
  EXPECT_EQ(NonceOf(challenge, "MD5").size(), 32u);
}

TEST(GenericUrlTest, PathsAndTracks) {
  struct Case {
    const char* target;
    bool valid, moved;
    int track;
  };
  // Only tracks 0 and 1 exist, and -1 means that no track was named. The path must match as a
  // whole segment: /stream12 and /stream are both refused for /stream1. A leading /moved is taken
  // off and reported in its own flag.
  const Case cases[] = {
      {"rtsp://127.0.0.1:554/stream1", true, false, -1},
      {"rtsp://127.0.0.1:554/stream1/", true, false, -1},
      {"rtsp://u:p@127.0.0.1:554/stream1/trackID=1", true, false, 1},
      {"/stream1/trackID=0", true, false, 0},
      {"rtsp://h/moved/stream1/trackID=0", true, true, 0},
      {"rtsp://h/moved/stream1", true, true, -1},
      {"rtsp://h/stream1/trackID=2", false, false, -1},
      {"rtsp://h/stream1/trackID=", false, false, -1},
      {"rtsp://h/stream12", false, false, -1},
      {"rtsp://h/stream", false, false, -1},
      {"rtsp://h/camera-media/profile1", false, false, -1},
      {"*", false, false, -1},
  };
  for (const Case& c : cases) {
    // The path is given with a closing slash here and without one in the test for the second
    // stream; both forms must work.
    const GenericUrl u = ParseGenericUrl(c.target, "/stream1/");
    EXPECT_EQ(u.valid, c.valid) << c.target;
    // For a refused target the remaining columns are only fillers and are not compared.
    if (!c.valid) continue;
    EXPECT_EQ(u.moved, c.moved) << c.target;
    EXPECT_EQ(u.track, c.track) << c.target;
  }
  Config config;
  EXPECT_FALSE(IsGenericTarget(config, "rtsp://h/stream1"));  // the mode is off without a path
  config.rtsp_path = "/stream1";
  EXPECT_TRUE(IsGenericTarget(config, "rtsp://h/stream1"));
  EXPECT_FALSE(IsGenericTarget(config, "rtsp://h/camera-media/profile1"));
}

// PATH/second names the second stream, with the same tracks; nothing else after PATH does.
TEST(GenericUrlTest, SecondStreamPaths) {
  struct Case {
    const char* target;
    bool valid, second, moved;
    int track;
  };
  // The track comes last: /second/trackID=1 is valid, while /trackID=0/second is not. /secondary
  // shows that "second" is matched as a whole segment, not as a prefix.
  const Case cases[] = {
      {"rtsp://h/stream1/second", true, true, false, -1},
      {"rtsp://h/stream1/second/", true, true, false, -1},
      {"rtsp://h/stream1/second/trackID=1", true, true, false, 1},
      {"rtsp://h/moved/stream1/second/trackID=0", true, true, true, 0},
      {"rtsp://h/stream1/trackID=0", true, false, false, 0},
      {"rtsp://h/stream1/secondary", false, false, false, -1},
      {"rtsp://h/stream1/second/trackID=2", false, false, false, -1},
      {"rtsp://h/stream1/trackID=0/second", false, false, false, -1},
  };
  for (const Case& c : cases) {
    const GenericUrl u = ParseGenericUrl(c.target, "/stream1");
    EXPECT_EQ(u.valid, c.valid) << c.target;
    if (!c.valid) continue;
    EXPECT_EQ(u.second, c.second) << c.target;
    EXPECT_EQ(u.moved, c.moved) << c.target;
    EXPECT_EQ(u.track, c.track) << c.target;
  }
}

TEST(HideCredentialsTest, TheLoginNeverReachesTheLog) {
  const std::string raw =
      "DESCRIBE rtsp://h/s RTSP/1.0\r\nCSeq: 2\r\nauthorization: Basic YWRtaW46YWRtaW4=\r\n"
      "Authorization: Digest username=\"admin\", response=\"abc\"\r\nUser-Agent: x\r\n\r\n";
  // The scheme stays readable while everything after it is replaced, and the header name comes out
  // in one spelling whatever the client sent. Comparing the whole text also shows that the other
  // lines and the closing blank line are kept.
  EXPECT_EQ(HideCredentials(raw),
            "DESCRIBE rtsp://h/s RTSP/1.0\r\nCSeq: 2\r\nAuthorization: Basic <hidden>\r\n"
            "Authorization: Digest <hidden>\r\nUser-Agent: x\r\n\r\n");
}

TEST(SenderReportTest, FieldsReadBack) {
  const int64_t wall_us = 1798243200LL * 1000000 + 250000;  // 2026-12-26 00:00:00.25 UTC
  const std::string sr = MakeSenderReport(0x11223344, wall_us, 0xA0B0C0D0, 77, 123456, "tovex-camsim@127.0.0.1");
  // RTCP lengths count 32-bit words, so the whole compound packet must be a multiple of four
  // bytes.
  ASSERT_EQ(sr.size() % 4, 0u);
  const auto* p = reinterpret_cast<const uint8_t*>(sr.data());
  // Version 2 in the top two bits, no padding and no reception report blocks.
  EXPECT_EQ(p[0], 0x80);
  EXPECT_EQ(p[1], 200);
  // The field holds the length in words minus one: 6 means 7 words, or 28 bytes, which is where
  // the next packet starts.
  EXPECT_EQ(ReadBe16(p + 2), 6);
  EXPECT_EQ(ReadBe32(p + 4), 0x11223344u);
  // NTP time counts from 1900 and Unix time from 1970; 2208988800 is the number of seconds between
  // them. The sum, 4007232000, still fits in 32 bits.
  EXPECT_EQ(ReadBe32(p + 8), 1798243200u + 2208988800u);
  // The fraction is in units of 1/2^32 second, so 250000 microseconds become 2^32 / 4.
  EXPECT_EQ(ReadBe32(p + 12), 0x40000000u);  // a quarter second
  EXPECT_EQ(ReadBe32(p + 16), 0xA0B0C0D0u);
  EXPECT_EQ(ReadBe32(p + 20), 77u);
  EXPECT_EQ(ReadBe32(p + 24), 123456u);
  // The SDES packet that follows: its length field covers the rest, the CNAME item reads back.
  ASSERT_GT(sr.size(), 28u + 10u);
  const uint8_t* q = p + 28;
  EXPECT_EQ(q[0], 0x81);
  EXPECT_EQ(q[1], 202);
  EXPECT_EQ((ReadBe16(q + 2) + 1u) * 4, sr.size() - 28);
  EXPECT_EQ(ReadBe32(q + 4), 0x11223344u);
  // Item type 1 is CNAME; its length is in q[9] and its text starts at q + 10.
  EXPECT_EQ(q[8], 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(q + 10), q[9]), "tovex-camsim@127.0.0.1");
  // The text is 22 bytes, so it ends at offset 32, already on a word boundary. A zero byte must
  // follow even then, so the packet has to grow by another word.
  EXPECT_EQ(q[10 + q[9]], 0);  // the end of the item list
}

}  // namespace
}  // namespace camsim
