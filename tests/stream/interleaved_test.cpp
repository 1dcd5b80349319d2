/*
 * Checks how RTP packets framed inside an RTSP connection are read, and how a JPEG header is
 * rebuilt in front of a bare scan. The reading tests feed read_interleaved from a scripted
 * in-memory reader, which controls how the bytes are split and when the connection ends. The JPEG
 * tests encode a picture with TurboJPEG, take out its tables and scan, put a header from
 * build_jpeg_header before the scan and compare the decoded pixels. A last test checks single
 * header bytes at fixed offsets.
 */
#include "sdk/stream/interleaved.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

// Hands out the scripted bytes in the chunk sizes given, then fails like a closed connection.
class ScriptedReader : public ByteReader {
 public:
  // With an empty chunk list, a call is limited only by the size asked for and the bytes left.
  ScriptedReader(std::vector<uint8_t> bytes, std::vector<int32_t> chunks) : bytes_(std::move(bytes)), chunks_(chunks.begin(), chunks.end()) {}
  // Returns 0, as a closed connection does, once all bytes are handed out. Each call uses up one
  // chunk entry even if the request was smaller, so an entry is an upper limit for one call and
  // not a promise of that many bytes.
  int32_t Receive(uint8_t* buffer, int32_t n) override {
    if (pos_ >= bytes_.size()) return 0;
    int32_t take = n;
    if (!chunks_.empty()) {
      take = std::min(take, chunks_.front());
      chunks_.pop_front();
    }
    take = std::min<int32_t>(take, int32_t(bytes_.size() - pos_));
    memcpy(buffer, bytes_.data() + pos_, size_t(take));
    pos_ += size_t(take);
    return take;
  }
  // Leaves the position and the chunk list alone, so the same bytes are seen again by Receive. It
  // ignores chunk limits and returns 0 at the end of the data.
  int32_t Peek(uint8_t* buffer, int32_t n) override {
    const int32_t take = std::min<int32_t>(n, int32_t(bytes_.size() - pos_));
    memcpy(buffer, bytes_.data() + pos_, size_t(take));
    return take;
  }

 private:
  std::vector<uint8_t> bytes_;
  std::deque<int32_t> chunks_;
  size_t pos_ = 0;
};

// Frames a payload as '$', channel and a big-endian 16-bit length: 1400 is sent as 05 78. The
// length field limits n to 65535.
std::vector<uint8_t> Packet(uint8_t channel, size_t n, uint8_t fill) {
  std::vector<uint8_t> p = {'$', channel, uint8_t(n >> 8), uint8_t(n)};
  p.insert(p.end(), n, fill);
  return p;
}

TEST(ReadInterleaved, PacketsSurviveAnySplitOfTheirBytes) {
  std::vector<uint8_t> stream = Packet(0, 1400, 0xA1);
  auto second = Packet(2, 172, 0xB2);
  stream.insert(stream.end(), second.begin(), second.end());
  // Chunks of 1 to 3 bytes cut inside the 4-byte header, 7 cuts inside the payload, and 4096
  // exceeds the whole stream of 1580 bytes. 4000 entries therefore last to the end even at one
  // byte each.
  for (int32_t chunk : {1, 2, 3, 7, 1500, 4096}) {
    ScriptedReader r(stream, std::vector<int32_t>(4000, chunk));
    uint8_t buf[kReceiveBufferSize];
    int32_t len = 0;
    // The result is the channel number on success, so 0 here is channel 0 and not an end of
    // stream.
    ASSERT_EQ(read_interleaved(r, buf, &len), 0) << chunk;
    EXPECT_EQ(len, 1400);
    EXPECT_EQ(buf[0], 0xA1);
    EXPECT_EQ(buf[1399], 0xA1);
    ASSERT_EQ(read_interleaved(r, buf, &len), 2) << chunk;
    EXPECT_EQ(len, 172);
    EXPECT_EQ(buf[171], 0xB2);
    EXPECT_EQ(read_interleaved(r, buf, &len), kReadFailed);  // closed
  }
}

TEST(ReadInterleaved, TextBetweenPacketsIsSkippedInPiecesOfAtMost1025Bytes) {
  std::string reply = "RTSP/1.0 200 OK\r\nCSeq: 5\r\n\r\n";
  // The filler contains no '$', which would look like the start of a packet.
  reply.append(1500, 'x');
  std::vector<uint8_t> stream(reply.begin(), reply.end());
  auto p = Packet(0, 20, 0x11);
  stream.insert(stream.end(), p.begin(), p.end());
  ScriptedReader r(stream, {});
  uint8_t buf[kReceiveBufferSize];
  int32_t len = 0, text = 0, pieces = 0;
  int32_t result;
  // The text is 28 + 1500 = 1528 bytes, more than one piece of 1025 may hold, so two skips are
  // expected before the packet. Their lengths must add up to the text exactly: a larger sum would
  // mean that packet bytes were swallowed.
  while ((result = read_interleaved(r, buf, &len)) == kReadSkipped) {
    EXPECT_LE(len, 1025);
    text += len;
    ++pieces;
  }
  EXPECT_EQ(text, int32_t(reply.size()));
  EXPECT_EQ(pieces, 2);
  // The packet that came in the same segment as the reply is read whole.
  EXPECT_EQ(result, 0);
  EXPECT_EQ(len, 20);
  EXPECT_EQ(buf[19], 0x11);
}

TEST(ReadInterleaved, BadHeadersFailAndOversizedPayloadsAreDrainedNotStored) {
  struct Row {
    std::vector<uint8_t> bytes;
    int32_t want;
  } rows[] = {
      {{'$', 16, 0, 4, 1, 2, 3, 4}, kReadFailed},       // channel above 15
      {{'$', 0, 0, 0}, kReadFailed},                    // length 0
      {{'$', 0, 0x80, 0x00, 1}, kReadFailed},           // 32 768 announced, one byte sent
      {{'$', 0, 0, 8, 1, 2, 3}, kReadFailed},           // payload cut short
      {{'$', 0}, kReadFailed},                          // header cut short
  };
  for (auto& row : rows) {
    ScriptedReader r(row.bytes, {});
    uint8_t buf[kReceiveBufferSize];
    int32_t len = 0;
    EXPECT_EQ(read_interleaved(r, buf, &len), row.want);
  }
  // 32 767 bytes announced: read to the end and dropped, then the next packet is whole.
  std::vector<uint8_t> stream = Packet(0, 32767, 0xEE);
  auto next = Packet(0, 100, 0x42);
  stream.insert(stream.end(), next.begin(), next.end());
  // The 64 bytes behind the nominal buffer hold 0x5A while the payload is 0xEE, so a write past
  // the end shows up in the loop below.
  std::vector<uint8_t> guarded(kReceiveBufferSize + 64, 0x5A);
  ScriptedReader r(stream, {});
  // Starts at a value that is not the expected one, so the 0 must have been stored by the call.
  int32_t len = -1;
  EXPECT_EQ(read_interleaved(r, guarded.data(), &len), kReadSkipped);
  EXPECT_EQ(len, 0);
  for (size_t i = kReceiveBufferSize; i < guarded.size(); ++i) ASSERT_EQ(guarded[i], 0x5A);
  EXPECT_EQ(read_interleaved(r, guarded.data(), &len), 0);
  EXPECT_EQ(len, 100);
  EXPECT_EQ(guarded[0], 0x42);
}

// A camera may put a whole NAL unit of tens of kilobytes in one packet: with the live source's
// buffer every length the header can announce arrives whole, 32 768 and more too.
TEST(ReadInterleaved, ALargeBufferKeepsEveryLengthTheHeaderCanAnnounce) {
  std::vector<uint8_t> buf(kLargestInterleavedPayload);
  // 32767 is the length that was dropped with the default capacity; passing the larger capacity
  // keeps it. 65535 is the most that 16 bits can announce.
  for (const int32_t n : {3097, 32767, 32768, 65535}) {
    std::vector<uint8_t> stream = Packet(2, n, 0x7C);
    // A last byte unlike the fill reveals a payload that ends too early.
    stream.back() = 0x01;
    ScriptedReader r(stream, {});
    int32_t len = 0;
    ASSERT_EQ(read_interleaved(r, buf.data(), &len, kLargestInterleavedPayload), 2) << n;
    EXPECT_EQ(len, n);
    EXPECT_EQ(buf[0], 0x7C);
    EXPECT_EQ(buf[size_t(n) - 1], 0x01);
  }
}

// Takes the quantisation tables and the entropy-coded scan out of a baseline JPEG made with the
// standard Huffman tables, so that a header rebuilt in front of the scan can be checked by decoding.
struct JpegParts {
  uint8_t q0[64], q1[64];
  std::vector<uint8_t> scan;
};

// Walks the segments from offset 2, after the start-of-image marker. A segment's length field
// counts itself but not the two marker bytes, so the next segment begins at i + 2 + len.
JpegParts Split(const std::vector<uint8_t>& jpeg) {
  JpegParts parts{};
  size_t i = 2;
  int tables = 0;
  while (i + 4 <= jpeg.size()) {
    const uint8_t marker = jpeg[i + 1];
    const size_t len = ReadBe16(&jpeg[i + 2]);
    if (marker == 0xDB) {
      // One segment may hold several tables, each a byte of precision and number followed by 64
      // values, hence the step of 65 and the copy from t + 1. The first table met goes to q0,
      // later ones to q1. Only 8-bit tables fit this layout.
      for (size_t t = i + 4; t < i + 2 + len; t += 65) memcpy(tables++ == 0 ? parts.q0 : parts.q1, &jpeg[t + 1], 64);
    }
    if (marker == 0xDA) {
      // Everything behind the scan header is kept, the end-of-image marker included, so a rebuilt
      // picture needs nothing appended.
      parts.scan.assign(jpeg.begin() + long(i + 2 + len), jpeg.end());
      break;
    }
    i += 2 + len;
  }
  return parts;
}

// Encodes a test picture at quality 80: red grows to the right, green downwards, and blue is a
// fine x ^ y pattern, so misplaced blocks or exchanged tables change the pixels.
std::vector<uint8_t> Encode(int w, int h, int subsamp, std::vector<uint8_t>* rgb) {
  rgb->resize(size_t(w * h * 3));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &(*rgb)[size_t((y * w + x) * 3)];
      p[0] = uint8_t(x * 255 / w);
      p[1] = uint8_t(y * 255 / h);
      p[2] = uint8_t((x ^ y) & 0xFF);
    }
  tjhandle tj = tjInitCompress();
  // A null pointer makes TurboJPEG allocate the output, which is why it is copied into the vector
  // and then released with tjFree.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(tjCompress2(tj, rgb->data(), w, 0, h, TJPF_RGB, &out, &size, subsamp, 80, 0), 0);
  std::vector<uint8_t> jpeg(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return jpeg;
}

// Reads the header first because the pixel buffer is sized from it. Returns an empty vector when
// either step fails, and destroys the handle on both paths.
std::vector<uint8_t> DecodeRgb(const std::vector<uint8_t>& jpeg, int* w, int* h, int* subsamp) {
  tjhandle tj = tjInitDecompress();
  int cs;
  if (tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), w, h, subsamp, &cs) != 0) {
    tjDestroy(tj);
    return {};
  }
  std::vector<uint8_t> rgb(size_t(*w * *h * 3));
  const int rc = tjDecompress2(tj, jpeg.data(), jpeg.size(), rgb.data(), *w, 0, *h, TJPF_RGB, 0);
  tjDestroy(tj);
  return rc == 0 ? rgb : std::vector<uint8_t>{};
}

TEST(BuildJpegHeader, RebuiltImagesDecodeToTheOriginalPicture) {
  struct Row {
    int subsamp, type;
  } rows[] = {{TJSAMP_420, 1}, {TJSAMP_422, 0}};
  for (const Row& row : rows) {
    std::vector<uint8_t> rgb;
    const auto original = Encode(320, 240, row.subsamp, &rgb);
    const JpegParts parts = Split(original);
    ASSERT_FALSE(parts.scan.empty());
    std::vector<uint8_t> rebuilt(kJpegHeaderMax);
    // Width and height go in as units of 8 pixels, here 40 and 30. The final 0 means no restart
    // interval.
    const int32_t n = build_jpeg_header(rebuilt.data(), 320 / 8, 240 / 8, row.type, parts.q0, parts.q1, 0);
    EXPECT_EQ(n, 605);
    // Cut to the header's real length, so that the scan follows without a gap.
    rebuilt.resize(size_t(n));
    rebuilt.insert(rebuilt.end(), parts.scan.begin(), parts.scan.end());
    int w1, h1, s1, w2, h2, s2;
    const auto want = DecodeRgb(original, &w1, &h1, &s1);
    const auto got = DecodeRgb(rebuilt, &w2, &h2, &s2);
    ASSERT_FALSE(got.empty()) << "type " << row.type;
    EXPECT_EQ(w2, 320);
    EXPECT_EQ(h2, 240);
    EXPECT_EQ(s2, row.subsamp);
    // Exact equality is possible because both files hold the same scan and go through the same
    // decoder; one wrong table value could alter pixels.
    EXPECT_EQ(got, want) << "type " << row.type;
  }
}

TEST(BuildJpegHeader, SegmentBytes) {
  uint8_t t0[64], t1[64];
  // The ranges 0 to 63 and 100 to 163 do not overlap, so a single byte tells which table was
  // written where.
  for (int i = 0; i < 64; ++i) t0[i] = uint8_t(i), t1[i] = uint8_t(100 + i);
  struct Row {
    int32_t wu, hu, type, dri;
    int32_t want_len;
    uint16_t want_w, want_h;
    uint8_t want_sampling;
  } rows[] = {
      {80, 60, 1, 0, 605, 640, 480, 0x22},
      {80, 60, 0, 0, 605, 640, 480, 0x21},
      {80, 60, 65, 300, 611, 640, 480, 0x22},
      {80, 60, 64, 300, 611, 640, 480, 0x21},
      {320, 180, 1, 0, 605, 2560, 1440, 0x22},
  };
  for (const Row& r : rows) {
    uint8_t h[kJpegHeaderMax];
    // Types 64 and 65 are laid out like 0 and 1 plus a 6-byte restart segment, which takes 605 to
    // 611.
    ASSERT_EQ(build_jpeg_header(h, r.wu, r.hu, r.type, t0, t1, r.dri), r.want_len);
    EXPECT_EQ(h[0], 0xFF);
    EXPECT_EQ(h[1], 0xD8);
    // Each table segment takes 69 bytes: marker 2, length 2, number 1, values 64. The first starts
    // at 2, so its number is at 6 and its values at 7 to 70; the second starts at 71 with values
    // from 76, and the next segment begins at 140.
    EXPECT_EQ(h[6], 0);
    EXPECT_EQ(h[7 + 63], 63);
    EXPECT_EQ(h[71 + 5], 100);
    size_t sof = 140;
    if (r.dri) {
      const uint8_t dri[] = {0xFF, 0xDD, 0x00, 0x04, uint8_t(r.dri >> 8), uint8_t(r.dri)};
      EXPECT_EQ(memcmp(h + 140, dri, 6), 0);
      sof = 146;
    }
    EXPECT_EQ(h[sof + 1], 0xC0);
    // In the frame header the height comes before the width. The sampling byte of the first
    // component, 11 bytes in, holds the horizontal factor in its high half: 0x22 is 2 by 2, 0x21
    // is 2 by 1.
    EXPECT_EQ(ReadBe16(h + sof + 5), r.want_h);
    EXPECT_EQ(ReadBe16(h + sof + 7), r.want_w);
    EXPECT_EQ(h[sof + 11], r.want_sampling) << "type " << r.type;
    // The scan header is the last 14 bytes, so the scan data can follow it directly.
    EXPECT_EQ(h[r.want_len - 14], 0xFF);
    EXPECT_EQ(h[r.want_len - 13], 0xDA);
  }
}

}  // namespace
