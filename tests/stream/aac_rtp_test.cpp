// AAC in RTP (RFC 3640): what the SDP's format parameters say, and access units, whole, several to a
// packet or in fragments, coming out as ADTS frames that carry the stream's rate and channels.
#include "sdk/stream/aac_rtp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/stream/sdp.h"

namespace {

// Wraps the given format parameters in a minimal SDP text with one audio section. The rtpmap line
// stays at 48000/2 whatever the case, so rows that expect 16000 or 24000 Hz show that rate and
// channels come from config. The parse check is non-fatal, so an empty media list yields a default
// section instead of indexing element 0.
SdpMedia AudioSection(const std::string& fmtp) {
  const std::string text = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=audio 0 RTP/AVP 97\r\n"
                           "a=rtpmap:97 MPEG4-GENERIC/48000/2\r\na=fmtp:97 " + fmtp + "\r\n";
  SessionDescription d;
  EXPECT_TRUE(ParseSdp(text.data(), text.size(), &d));
  return d.media.empty() ? SdpMedia() : d.media[0];
}

// Holds no config parameter: rows append their own after a semicolon, and used bare it is the "no
// config" row.
constexpr char kHbr[] = "streamtype=5;profile-level-id=2;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3";

// Each row pairs one parameter string with either the expected stream values or a fragment of the
// refusal text. The config digits start with 5 bits of object type, 4 of rate index and 4 of
// channels: 1408 is 00010 1000 0001, so type 2, index 8 (16 kHz), one channel. The profile
// expected is the object type less one, hence 1.
TEST(AacRtpConfigTest, FormatParameters) {
  struct Case {
    const char* name;
    std::string fmtp;
    bool ok;
    int rate, channels, profile;
    const char* why;  // part of the reason when refused
  } cases[] = {
      {"GStreamer's 48 kHz stereo, with its SBR sync extension", std::string(kHbr) + ";config=119056e500", true, 48000, 2, 1, ""},
      {"16 kHz mono", std::string(kHbr) + ";config=1408", true, 16000, 1, 1, ""},
      {"AAC-lbr widths, upper-case names", "streamType=5;mode=AAC-lbr;SizeLength=6;IndexLength=2;IndexDeltaLength=2;config=1190",
       true, 48000, 2, 1, ""},
      {"HE-AAC signalled explicitly: the core's rate", std::string(kHbr) + ";config=2b098800", true, 24000, 1, 1, ""},
      {"no config", kHbr, false, 0, 0, 0, "config"},
      {"config not hexadecimal", std::string(kHbr) + ";config=11zz", false, 0, 0, 0, "config"},
      {"config cut short", std::string(kHbr) + ";config=11", false, 0, 0, 0, "short"},
      {"AAC-LD, which ADTS cannot carry", std::string(kHbr) + ";config=b988", false, 0, 0, 0, "object type 23"},
      {"channels only in a program config", std::string(kHbr) + ";config=1180", false, 0, 0, 0, "channel"},
      {"another mode", "streamtype=5;mode=CELP-cbr;constantsize=24;config=1190", false, 0, 0, 0, "CELP-cbr"},
      {"no mode", "streamtype=5;sizelength=13;config=1190", false, 0, 0, 0, "(none)"},
      {"video stream type", "streamtype=4;mode=AAC-hbr;sizelength=13;config=1190", false, 0, 0, 0, "streamtype"},
      {"no AU sizes", "streamtype=5;mode=AAC-hbr;config=1190", false, 0, 0, 0, "sizelength"},
      {"a width out of range", "streamtype=5;mode=AAC-hbr;sizelength=40;config=1190", false, 0, 0, 0, "width"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AacRtpConfig config;
    std::string why;
    // Fatal on a mismatch, since the fields or the reason checked below would mean nothing if the
    // verdict were wrong.
    ASSERT_EQ(ParseAacRtpConfig(AudioSection(c.fmtp), &config, &why), c.ok) << why;
    if (c.ok) {
      EXPECT_EQ(config.sample_rate, c.rate);
      EXPECT_EQ(config.channels, c.channels);
      EXPECT_EQ(config.profile, c.profile);
    } else {
      // Matches a fragment only, so the wording may change as long as it still names the offending
      // parameter or value.
      EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
  }
}

// An RTP packet (fixed header, time stamp `time`) whose payload is an AU-header section of 16-bit
// headers (13-bit size, 3-bit index) and the given bytes.
std::vector<uint8_t> HbrPacket(uint32_t time, const std::vector<uint16_t>& sizes, const std::vector<uint8_t>& data,
                               uint8_t index = 0) {
  // 0x80 is RTP version 2 without padding, extension or CSRCs; 0x61 is payload type 97 with the
  // marker bit clear. The sequence number is 1 in every packet and the marker is never set, so
  // these tests tell units apart by time stamp and announced size alone.
  std::vector<uint8_t> p = {0x80, 0x61, 0, 1, uint8_t(time >> 24), uint8_t(time >> 16), uint8_t(time >> 8),
                            uint8_t(time), 0, 0, 0, 7};
  // The section length counts bits, not bytes: three headers give 48, sent as 00 30.
  const uint32_t bits = uint32_t(sizes.size()) * 16;
  p.push_back(uint8_t(bits >> 8));
  p.push_back(uint8_t(bits));
  for (size_t i = 0; i < sizes.size(); ++i) {
    // The size takes the upper 13 bits and the index the lower 3: 300 becomes 2400, or 0x0960.
    // Only the first header carries the index argument; later ones have a delta of 0, meaning
    // consecutive units.
    const uint16_t h = uint16_t(sizes[i] << 3 | (i == 0 ? index : 0));
    p.push_back(uint8_t(h >> 8));
    p.push_back(uint8_t(h));
  }
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

// Counting bytes, wrapping after 255, so that a shifted or swapped piece compares unequal.
std::vector<uint8_t> Bytes(size_t n, uint8_t first) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(first + i);
  return b;
}

struct Frames {
  std::vector<std::vector<uint8_t>> units;  // the frames' payloads, their ADTS headers checked
  // The callback captures this object by pointer and the configuration by value, so the Frames
  // object must outlive it. The length assertion leaves only the callback, before any header byte
  // is read.
  AacDepacketizer::Emit Sink(const AacRtpConfig& c) {
    return [this, c](const uint8_t* f, int32_t n) {
      ASSERT_GE(n, 7);
      // | FFF | 0 00 1 | profile | rate index | 0 | channels | 0 0 0 0 | length (13) | 7FF | 00 |
      EXPECT_EQ(f[0], 0xFF);
      EXPECT_EQ(f[1], 0xF1);
      EXPECT_EQ(f[2] >> 6, c.profile);
      EXPECT_EQ((f[2] >> 2) & 0xF, c.frequency_index);
      // The channel count straddles two bytes: its top bit is the lowest of f[2], its other two
      // the highest of f[3].
      EXPECT_EQ((f[2] & 1) << 2 | f[3] >> 6, c.channels);
      // The 13-bit length is split 2, 8 and 3 bits and includes the 7 header bytes. A 300-byte
      // unit gives 307: 0, 38 and 3, as 38 * 8 + 3 = 307.
      EXPECT_EQ((f[3] & 3) << 11 | f[4] << 3 | f[5] >> 5, n);
      EXPECT_EQ(f[5] & 0x1F, 0x1F);
      EXPECT_EQ(f[6], 0xFC);
      units.emplace_back(f + 7, f + n);
    };
  }
};

class AacDepacketizerTest : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running with an unstarted depacketizer. The
  // config stands for object type 2, rate index 3 (48 kHz) and two channels.
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(ParseAacRtpConfig(AudioSection(std::string(kHbr) + ";config=1190"), &config_, &why)) << why;
    d_.Start(config_);
  }
  // Every packet gets a new callback, but all of them append to the same out_, so units accumulate
  // over a test.
  void Feed(const std::vector<uint8_t>& p) { d_.OnPacket(p.data(), int32_t(p.size()), out_.Sink(config_)); }
  AacRtpConfig config_;
  AacDepacketizer d_;
  Frames out_;
};

TEST_F(AacDepacketizerTest, SeveralUnitsInAPacketComeOutInOrder) {
  const auto a = Bytes(5, 1), b = Bytes(300, 2), c = Bytes(1, 3);
  std::vector<uint8_t> all = a;
  all.insert(all.end(), b.begin(), b.end());
  all.insert(all.end(), c.begin(), c.end());
  // The 306 data bytes have no separators; only the announced sizes 5, 300 and 1 mark where units
  // begin.
  Feed(HbrPacket(1000, {5, 300, 1}, all));
  // Three units of 1024 samples after 1000 gives 4072.
  Feed(HbrPacket(4072, {5}, a));
  ASSERT_EQ(out_.units.size(), 4u);
  EXPECT_EQ(out_.units[0], a);
  EXPECT_EQ(out_.units[1], b);
  EXPECT_EQ(out_.units[2], c);
  EXPECT_EQ(out_.units[3], a);
  EXPECT_EQ(d_.dropped(), 0u);
}

TEST_F(AacDepacketizerTest, AFragmentedUnitIsJoinedAndABrokenOneDropped) {
  const auto unit = Bytes(2500, 9);
  auto piece = [&](size_t from, size_t to) { return std::vector<uint8_t>(unit.begin() + long(from), unit.begin() + long(to)); };
  // Each fragment repeats the size of the whole unit, 2500, and its time stamp. Data shorter than
  // the size is what marks it as a fragment, and the unit is complete once 1000 + 1000 + 500 bytes
  // have arrived.
  Feed(HbrPacket(2000, {2500}, piece(0, 1000)));
  Feed(HbrPacket(2000, {2500}, piece(1000, 2000)));
  EXPECT_TRUE(out_.units.empty());
  Feed(HbrPacket(2000, {2500}, piece(2000, 2500)));
  ASSERT_EQ(out_.units.size(), 1u);
  EXPECT_EQ(out_.units[0], unit);

  // The middle fragment lost: the next unit's fragments do not continue the old one.
  Feed(HbrPacket(3024, {2500}, piece(0, 1000)));
  Feed(HbrPacket(4048, {2500}, piece(0, 1000)));
  Feed(HbrPacket(4048, {2500}, piece(1000, 2500)));
  ASSERT_EQ(out_.units.size(), 2u);
  EXPECT_EQ(out_.units[1], unit);
  // Counted per unit: the abandoned one at time 3024 adds one, and the unit at 4048 is still
  // delivered.
  EXPECT_EQ(d_.dropped(), 1u);
}

// Two size rows need their numbers. Units of 4 and 9 bytes over 5 bytes of data are refused
// because only a packet with a single unit can be a fragment. A unit of 8190 bytes fits the 13-bit
// AU size, but with the 7-byte header it makes 8197, above the 8191 that the ADTS length can hold.
TEST_F(AacDepacketizerTest, MalformedPacketsAreDroppedAndCounted) {
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
  } cases[] = {
      {"no AU-headers-length", std::vector<uint8_t>(13, 0x80)},
      {"headers longer than the packet", [] {
         auto p = HbrPacket(1, {4}, {1, 2, 3, 4});
         // Offset 12 is the first byte after the fixed RTP header, the high half of the section
         // length.
         p[12] = 0x01;  // 256 bits of headers
         return p;
       }()},
      {"a header cut inside", [] {
         auto p = HbrPacket(1, {4}, {1, 2, 3, 4});
         p[13] = 12;  // 12 bits: the size field alone does not end there
         return p;
       }()},
      {"units larger than the data, more than one", HbrPacket(1, {4, 9}, {1, 2, 3, 4, 5})},
      {"interleaved (AU-Index 1)", HbrPacket(1, {4}, {1, 2, 3, 4}, 1)},
      {"an empty header section", HbrPacket(1, {}, {1, 2, 3})},
      {"a unit too large for ADTS", HbrPacket(1, {8190}, Bytes(8190, 0))},
  };
  // The depacketizer is shared by all rows, so its count runs on, and each row must add exactly
  // one.
  uint32_t dropped = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Feed(c.packet);
    EXPECT_TRUE(out_.units.empty());
    EXPECT_EQ(d_.dropped(), ++dropped);
  }
  Feed(HbrPacket(2, {3}, {7, 8, 9}));  // and the stream goes on
  ASSERT_EQ(out_.units.size(), 1u);
  EXPECT_EQ(out_.units[0], (std::vector<uint8_t>{7, 8, 9}));
}

}  // namespace
