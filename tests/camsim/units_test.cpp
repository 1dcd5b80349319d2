// The simulator's parsers and packetisers in isolation.
#include <gtest/gtest.h>

#include <turbojpeg.h>

#include "tools/camsim/base64.h"
#include "tools/camsim/faults.h"
#include "tools/camsim/jpeg_encoder.h"
#include "tools/camsim/picture.h"
#include "tools/camsim/rfc2435.h"
#include "tools/camsim/rtp.h"
#include "tools/camsim/rtsp_session.h"
#include "tools/camsim/talk.h"
#include "tools/camsim/text.h"

namespace camsim {
namespace {

// The chunks go to one decoder in order. decoded is the joined output of all of them, and ok is
// false as soon as one Feed call refuses its chunk.
struct Base64Case {
  std::vector<std::string> chunks;
  std::string decoded;
  bool ok;
};

// The same text must decode alike however it is cut, so the decoder has to carry unfinished quanta
// and pending padding from one Feed call to the next. Padding closes a quantum without ending the
// stream: in "QQ==QkI=" the first four characters give "A" and the next four give "BB".
TEST(Base64DecoderTest, DecodesAcrossAnySplit) {
  const Base64Case cases[] = {
      {{"UkVR"}, "REQ", true},
      {{"U", "kV", "R"}, "REQ", true},
      {{"QQ==QkI="}, "ABB", true},            // two padded requests back to back
      {{"QQ", "=", "=Q", "kI="}, "ABB", true},  // padding split from its quantum
      {{"Uk\r\nV R\t"}, "REQ", true},
      {{"UkVRVUVTVA=="}, "REQUEST", true},
      {{"Uk", "*VR"}, "R", false},  // bytes before the bad character are kept
      {{"Uk:R"}, "R", false},
  };
  for (const Base64Case& c : cases) {
    Base64Decoder decoder;
    std::string out;
    bool ok = true;
    // Feed stands before "&& ok" so that it still runs after a failure. The other way round,
    // short-circuiting would skip the remaining chunks and hide output wrongly produced after the
    // error.
    for (const std::string& chunk : c.chunks) ok = decoder.Feed(chunk, &out) && ok;
    // In the refused cases "Uk" carries 12 bits, enough for the one byte "R". It is handed out at
    // once, without waiting for the quantum to fill, and the characters after the bad one add
    // nothing.
    EXPECT_EQ(out, c.decoded) << c.chunks[0];
    EXPECT_EQ(ok, c.ok) << c.chunks[0];
    EXPECT_EQ(decoder.failed(), !c.ok);
  }
}

// Timestamp and SSRC are fixed, so header bytes 4 to 11 are equal in every packet built here and a
// change made by the splitter shows up. The payload starts at byte 12.
std::string Rtp(bool marker, uint16_t seq, std::string payload) {
  return MakeRtpPacket(96, marker, seq, 0x01020304, 0xAABBCCDD, payload);
}

// An aggregate holds several NAL units, each behind a 16-bit big-endian size. The explicit length
// 12 (1 + 2 + 4 + 2 + 3) is needed because the bytes contain NULs, at which a plain C string would
// end.
TEST(StapATest, SplitIntoSingleUnitsKeepingTimestampAndLastMarker) {
  // | STAP-A 0x78 | 00 04 | SPS (4) | 00 03 | PPS (3) |
  const std::string stap = std::string("\x78\x00\x04\x67\x42\x00\x1f\x00\x03\x68\xce\x38", 12);
  // The aggregate has the marker set and the following packet does not. The second packet's NAL
  // type is 5, not 24, so it must pass through as it is.
  std::vector<std::string> packets = {Rtp(true, 7, stap), Rtp(false, 8, "\x65\x88")};
  SplitStapA(&packets);
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[0].substr(12), std::string("\x67\x42\x00\x1f", 4));
  EXPECT_EQ(packets[1].substr(12), std::string("\x68\xce\x38", 3));
  EXPECT_EQ(packets[2].substr(12), "\x65\x88");
  // The marker ends an access unit. Copying it to each unit would tell a receiver that the picture
  // is finished after the SPS, so it moves to the last unit cut from the aggregate.
  EXPECT_EQ(static_cast<uint8_t>(packets[0][1]) & 0x80, 0) << "marker only on the last unit";
  EXPECT_EQ(static_cast<uint8_t>(packets[1][1]) & 0x80, 0x80);
  EXPECT_EQ(packets[0].substr(4, 8), packets[1].substr(4, 8)) << "timestamp and SSRC kept";
  uint16_t seq = 100;
  // Splitting turns two packets into three, so the old sequence numbers no longer run on.
  // Renumbering from 100 gives 100, 101 and 102, and leaves seq at 103, the number for the next
  // packet to be sent.
  Renumber(&packets, &seq);
  EXPECT_EQ(ReadBe16(reinterpret_cast<const uint8_t*>(packets[2].data()) + 2), 102);
  EXPECT_EQ(seq, 103);
}

TEST(StapATest, MalformedAggregatesAreKeptAsTheyAre) {
  // In turn: a size of 9 with two bytes left, a size field cut after its first byte, and a unit of
  // size zero. The splitter must neither read past the end nor drop the packet, so each comes out
  // as one packet with its payload unchanged.
  for (const std::string& stap : {std::string("\x78\x00\x09\x67\x42", 5), std::string("\x78\x00", 2),
                                  std::string("\x78\x00\x00\x67", 4)}) {
    std::vector<std::string> packets = {Rtp(true, 1, stap)};
    SplitStapA(&packets);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].substr(12), stap);
  }
}

// The checks here are EXPECT, not ASSERT, because ASSERT returns without a value and cannot be
// used in a function that returns a string. After a failure the caller therefore still receives a
// string, possibly an empty one.
std::string EncodeJpeg(int width, int height, bool s422, int restart) {
  Picture picture;
  picture.Allocate(width, height, s422);
  DrawTestPicture(picture, 3, 0);
  JpegEncoder encoder;
  std::string error, jpeg;
  EXPECT_TRUE(encoder.Open(JpegSettings{80, s422, restart}, &error)) << error;
  EXPECT_TRUE(encoder.Encode(picture, &jpeg));
  return jpeg;
}

// RFC 2435 type 0 is 4:2:2 and type 1 is 4:2:0. The parser reports this base type even when the
// picture has restart markers; the offset of 64 for them appears only in the packetised header.
TEST(Rfc2435Test, ParsesTheEncodersPictures) {
  struct Case {
    bool s422;
    int restart;
    int type;
  };
  // The interval 300 does not fit in one byte, so it shows that both bytes of the restart field
  // are read.
  for (const Case& c : {Case{false, 0, 1}, Case{true, 0, 0}, Case{false, 6, 1}, Case{true, 300, 0}}) {
    const std::string jpeg = EncodeJpeg(320, 240, c.s422, c.restart);
    JpegScan scan;
    std::string error;
    ASSERT_TRUE(ParseJpeg(jpeg, &scan, &error)) << error;
    EXPECT_EQ(scan.type, c.type);
    EXPECT_EQ(scan.width, 320);
    EXPECT_EQ(scan.height, 240);
    EXPECT_EQ(scan.restart_interval, c.restart);
    // A quantiser step is never zero in a valid table, so a non-zero first entry shows that both
    // tables were filled in from the picture.
    EXPECT_NE(scan.tables[0][0], 0);
    EXPECT_NE(scan.tables[1][0], 0);
    // The scan runs up to the EOI marker.
    EXPECT_EQ(scan.scan.data() + scan.scan.size() + 2, jpeg.data() + jpeg.size());
  }
}

TEST(Rfc2435Test, RefusesWhatCannotTravel) {
  const std::string good = EncodeJpeg(160, 128, false, 0);
  // Progressive and 4:4:4 pictures, and damaged ones.
  tjhandle tj = tjInitCompress();
  std::vector<unsigned char> rgb(160 * 128 * 3, 100);
  // With a null output pointer TurboJPEG allocates the buffer itself, so the bytes are copied into
  // a string before tjFree releases it. The pitch of 0 means rows without padding.
  auto compress = [&](int sampling, int flags) {
    unsigned char* out = nullptr;
    unsigned long size = 0;
    EXPECT_EQ(tjCompress2(tj, rgb.data(), 160, 0, 128, TJPF_RGB, &out, &size, sampling, 80, flags), 0);
    std::string jpeg(reinterpret_cast<char*>(out), size);
    tjFree(out);
    return jpeg;
  };
  struct Case {
    std::string jpeg;
    const char* reason;
  };
  // Each reason is a piece of the expected error text. The half picture keeps its headers and
  // lacks the end marker, while the 30-byte prefix must already fail in the walk over the header
  // segments, before a missing EOI is reported.
  const Case cases[] = {
      {compress(TJSAMP_420, TJFLAG_PROGRESSIVE), "baseline"},
      {compress(TJSAMP_444, 0), "sampling"},
      {good.substr(0, good.size() / 2), "EOI"},
      {good.substr(2), "SOI"},
      {good.substr(0, 30), "past the end"},
  };
  for (const Case& c : cases) {
    JpegScan scan;
    std::string error;
    EXPECT_FALSE(ParseJpeg(c.jpeg, &scan, &error)) << c.reason;
    // Matching the text makes sure that a picture is refused for its own defect. Without it, a
    // case could pass because some unrelated check failed first.
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
  tjDestroy(tj);
}

// Each packet is taken apart by hand and the scan put together again from the pieces, for both
// table settings and with and without the EOI marker.
TEST(Rfc2435Test, FragmentsCarryTheHeadersOnce) {
  const std::string jpeg = EncodeJpeg(320, 240, false, 4);
  JpegScan scan;
  std::string error;
  ASSERT_TRUE(ParseJpeg(jpeg, &scan, &error)) << error;
  for (bool one_table : {false, true}) {
    for (bool eoi : {true, false}) {
      Rfc2435Settings settings;
      settings.max_packet_size = 500;
      settings.one_table = one_table;
      settings.include_eoi = eoi;
      // Starting at 65535 makes the second packet wrap to sequence number 0, which the cast to
      // uint16_t below reproduces.
      RtpState rtp{65535, 7};
      std::vector<std::string> packets;
      PacketiseJpeg(scan, settings, 9000, &rtp, &packets);
      // More than two packets guarantee a middle fragment, one that has neither the tables nor the
      // marker.
      ASSERT_GT(packets.size(), 2u);
      std::string data;
      for (size_t i = 0; i < packets.size(); ++i) {
        const auto* p = reinterpret_cast<const uint8_t*>(packets[i].data());
        EXPECT_LE(packets[i].size(), 500u);
        EXPECT_EQ(ReadBe16(p + 2), static_cast<uint16_t>(65535 + i)) << "sequence numbers wrap";
        EXPECT_EQ((p[1] & 0x80) != 0, i + 1 == packets.size()) << "marker on the last fragment";
        const uint8_t* h = p + 12;
        // The fragment offset is a 24-bit big-endian number in bytes 1 to 3 of the JPEG header. It
        // counts scan bytes only, so it must equal the data collected so far, without headers or
        // tables.
        const uint32_t offset = static_cast<uint32_t>(h[1]) << 16 | ReadBe16(h + 2);
        EXPECT_EQ(offset, data.size());
        // 65 is type 1 plus 64, which announces a restart header. Q 255 announces tables sent in
        // the stream, and the size travels in units of 8 pixels: 320 / 8 = 40 and 240 / 8 = 30.
        EXPECT_EQ(h[4], 65);
        EXPECT_EQ(h[5], 255);
        EXPECT_EQ(h[6], 40);
        EXPECT_EQ(h[7], 30);
        EXPECT_EQ(ReadBe16(h + 8), 4) << "restart interval";
        // RTP header 12, JPEG header 8 and restart header 4 put the next part at byte 24 of every
        // packet.
        size_t at = 12 + 8 + 4;
        // Only the fragment at offset 0 has the quantisation header: 4 bytes, the last two of them
        // the length of the tables that follow. Later fragments go straight on with scan data.
        if (offset == 0) {
          const size_t tables = ReadBe16(p + at + 2);
          EXPECT_EQ(tables, one_table ? 64u : 128u);
          EXPECT_EQ(0, std::memcmp(p + at + 4, scan.tables[0], 64));
          if (!one_table) {
            EXPECT_EQ(0, std::memcmp(p + at + 4 + 64, scan.tables[1], 64));
          }
          at += 4 + tables;
        }
        data += packets[i].substr(at);
      }
      EXPECT_EQ(data, std::string(scan.scan) + (eoi ? "\xFF\xD9" : ""));
    }
  }
}

// The input begins with an empty line and an interleaved frame ('$', channel 1, length 3, "abc"),
// both of which must be skipped. "abc" is a string of its own because its letters are hex digits
// and would be drawn into the escape \x03.
TEST(RtspRequestReaderTest, CutsRequestsOutOfAnyStream) {
  RtspRequestReader reader;
  RequestHead head;
  std::string body, raw;
  std::string in = std::string("\r\n$\x01\x00\x03", 6) + "abcSET_PARAMETER rtsp://x/camera-media/profile1 RTSP/1.0\r\nCSeq: 3\r\nContent-Length: 5\r\n\r\nhel";
  // The caller keeps one input string and appends to it. kNone means call again with more bytes:
  // here Content-Length is 5 and only "hel" has arrived.
  EXPECT_EQ(reader.Next(in, false, &head, &body, &raw), RtspRequestReader::Result::kNone) << "body incomplete";
  in += "lo";
  ASSERT_EQ(reader.Next(in, false, &head, &body, &raw), RtspRequestReader::Result::kRequest);
  EXPECT_EQ(head.method, "SET_PARAMETER");
  EXPECT_EQ(body, "hello");
  EXPECT_TRUE(in.empty());

  // The tunnel client's TEARDOWN ends without the blank line.
  const std::string teardown = "TEARDOWN http://x/camera-media/profile1 RTSP/1.0\r\nCSeq: 9\r\nSession: 1234\r\n";
  in = teardown;
  // The second argument decides whether a head without its blank line may count. With false the
  // reader goes on waiting; with true the complete header lines are enough.
  EXPECT_EQ(reader.Next(in, false, &head, &body, &raw), RtspRequestReader::Result::kNone);
  ASSERT_EQ(reader.Next(in, true, &head, &body, &raw), RtspRequestReader::Result::kRequest);
  EXPECT_EQ(*head.Find("Session"), "1234");
  EXPECT_EQ(raw, teardown);
  in = "TEARDOWN http://x/camera-media/profile1 RTSP/1.0\r\nCSeq: 9";
  // Even with the flag set, the last line needs its line break. "CSeq: 9" could still grow into
  // "CSeq: 95".
  EXPECT_EQ(reader.Next(in, true, &head, &body, &raw), RtspRequestReader::Result::kNone) << "a line still arriving";

  // A missing version, a header without a colon, a negative length and 20000 bytes without a line
  // break must give kError. With kNone for the last one, a caller would go on collecting input
  // without end. The loop copies each string because Next consumes its input.
  for (std::string bad : {std::string("DESCRIBE\r\n\r\n"), std::string("PLAY x RTSP/1.0\r\nno colon\r\n\r\n"),
                          std::string("PLAY x RTSP/1.0\r\nContent-Length: -1\r\n\r\n"), std::string(20000, 'A')}) {
    EXPECT_EQ(reader.Next(bad, false, &head, &body, &raw), RtspRequestReader::Result::kError) << bad.substr(0, 30);
  }
}

// Scheme, host and a trailing slash are optional, and a track of -1 means that the URL names none.
// For refused URLs only valid is checked; the numbers in those rows are fillers.
TEST(MediaUrlTest, ProfileAndTrack) {
  struct Case {
    const char* url;
    bool valid;
    int profile, track;
  };
  for (const Case& c : {Case{"http://10.0.0.1:80/camera-media/profile1", true, 1, -1},
                        Case{"rtsp://h:554/camera-media/profile2/trackID=1", true, 2, 1},
                        Case{"rtsp://h/camera-media/profile1/", true, 1, -1},
                        Case{"/camera-media/profile3/trackID=2", true, 3, 2},
                        Case{"rtsp://h/camera-media/profile/trackID=1", false, 0, -1},
                        Case{"rtsp://h/camera-media/profile1/track=1", false, 0, -1},
                        Case{"rtsp://h/camera-media/profile1/trackID=x", false, 0, -1},
                        Case{"rtsp://h/media/profile1", false, 0, -1}}) {
    const MediaUrl url = ParseMediaUrl(c.url);
    EXPECT_EQ(url.valid, c.valid) << c.url;
    if (c.valid) {
      EXPECT_EQ(url.profile, c.profile) << c.url;
      EXPECT_EQ(url.track, c.track) << c.url;
    }
  }
}

// A packet is two little-endian 32-bit words followed by a frame. The first word is the frame's
// size in bytes, and the frame's third byte gives the same size in 4-byte words: 8 bytes are 2
// words, a 4-byte header and "abcd".
TEST(VoicePacketTest, PrefixAndFrameHeaderAgree) {
  auto packet = [](uint32_t word0, uint32_t word1, std::string frame) {
    std::string p(8, '\0');
    for (int i = 0; i < 4; ++i) {
      p[i] = static_cast<char>(word0 >> (8 * i));
      p[4 + i] = static_cast<char>(word1 >> (8 * i));
    }
    return p + frame;
  };
  const std::string frame = std::string("\x00\x01\x02\x00", 4) + "abcd";  // 2 words
  struct Case {
    std::string bytes;
    VoiceCheck result;
  };
  // 8 | 1 << 10 is 1032, whose low byte is still 8, so a checker that looked at one byte would
  // miss it. A frame of 2 bytes cannot hold its own 4-byte header. Three words would be 12 bytes
  // and contradict the prefix of 8.
  const Case cases[] = {
      {packet(8, 0, frame), VoiceCheck::kOk},
      {packet(8, 0, frame).substr(0, 11), VoiceCheck::kNeedMore},
      {packet(8, 0, frame).substr(0, 5), VoiceCheck::kNeedMore},
      {packet(8 | 1 << 10, 0, frame), VoiceCheck::kBadPrefix},
      {packet(8, 1, frame), VoiceCheck::kBadPrefix},
      {packet(2, 0, frame), VoiceCheck::kBadPrefix},
      {packet(8, 0, std::string("\x00\x01\x03\x00", 4) + "abcd"), VoiceCheck::kBadFrame},
      {packet(8, 0, std::string("\x01\x01\x02\x00", 4) + "abcd"), VoiceCheck::kBadFrame},
  };
  for (const Case& c : cases) {
    size_t size = 0, payload_size = 0;
    const uint8_t* payload = nullptr;
    EXPECT_EQ(CheckVoicePacket(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), &size, &payload,
                               &payload_size),
              c.result);
    if (c.result == VoiceCheck::kOk) {
      // size covers the whole packet, 8 + 8 = 16, which is what a caller has to step over. The
      // payload leaves out both headers.
      EXPECT_EQ(size, 16u);
      EXPECT_EQ(payload_size, 4u);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(payload), payload_size), "abcd");
    }
  }
}

TEST(FaultSetTest, ParsesAndClears) {
  FaultSet set;
  std::string error;
  ASSERT_TRUE(ApplyFault({"drop-after=1.5"}, &set, &error)) << error;
  // count=3 adds three separate entries, so with random-bytes the list has four, in the order they
  // were applied. random-bytes without a value gets the size 64.
  ASSERT_TRUE(ApplyFault({"oversize=5000", "count=3"}, &set, &error)) << error;
  ASSERT_TRUE(ApplyFault({"random-bytes"}, &set, &error)) << error;
  ASSERT_TRUE(ApplyFault({"split-replies=4"}, &set, &error)) << error;
  EXPECT_EQ(*set.drop_after_s, 1.5);
  EXPECT_EQ(set.split_replies, 4);
  ASSERT_EQ(set.malformed.size(), 4u);
  EXPECT_EQ(set.malformed[0].size, 5000);
  EXPECT_EQ(set.malformed[3].kind, Malformed::kRandomBytes);
  EXPECT_EQ(set.malformed[3].size, 64);
  // Clearing by name removes all three oversize entries at once and leaves random-bytes.
  ASSERT_TRUE(ClearFault("oversize", &set, &error));
  EXPECT_EQ(set.malformed.size(), 1u);
  ASSERT_TRUE(ClearFault("all", &set, &error));
  EXPECT_TRUE(set.Describe().empty());
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"cgi-hold=1"}, {"stall-after"}, {"stall-after=-1"}, {"split-replies=2.5"}, {"random-bytes=0"},
           {"bad-fua", "count=1001"}, {"bad-fua", "times=2"}, {}}) {
    // A fresh set for each row shows that a refused fault leaves nothing behind, even when its
    // first word was fine and a later option was not, as in "bad-fua" with "times=2".
    FaultSet untouched;
    EXPECT_FALSE(ApplyFault(bad, &untouched, &error)) << (bad.empty() ? "" : bad[0]);
    EXPECT_TRUE(untouched.Describe().empty());
  }
}

TEST(RequestHeadTest, BareLineFeedsAndLimits) {
  RequestHead head;
  ASSERT_EQ(ParseHead("GET /a?b=c HTTP/1.0\nUser-Agent: x\n\nrest", &head), HeadResult::kComplete);
  EXPECT_EQ(head.target, "/a?b=c");
  // The size counts up to and including the blank line: 20 + 14 + 1 = 35. "rest" is not part of
  // the head and begins at that offset.
  EXPECT_EQ(head.size, 35u);
  EXPECT_EQ(*head.Find("user-agent"), "x");
  // Complete header lines without the blank line are incomplete, not malformed, so the caller
  // waits. Above kMaxHeadBytes the answer changes to malformed, which ends the waiting.
  EXPECT_EQ(ParseHead("GET / HTTP/1.0\r\nA: b\r\n", &head), HeadResult::kIncomplete);
  EXPECT_EQ(ParseHead(std::string(kMaxHeadBytes + 1, 'x'), &head), HeadResult::kMalformed);
  // Names and values are split at '&' and '='. A name without '=' is found with an empty value,
  // and '+' stands for a space.
  const Query query = ParseQuery("/goform/x.cgi?a=1&b=%28x%2Cy%29&c&d=+");
  EXPECT_EQ(query.path, "/goform/x.cgi");
  EXPECT_EQ(*query.Find("b"), "(x,y)");
  EXPECT_EQ(*query.Find("c"), "");
  EXPECT_EQ(*query.Find("d"), " ");
}

}  // namespace
}  // namespace camsim
