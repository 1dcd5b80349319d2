/*
 * Feeds hand-built packets to a StreamAssembler and checks what comes out: frames in the video
 * conduit, samples in the audio conduit, motion events, the alarm file and the host's frame
 * callback. Small builders make the RTP, H.264 and JPEG input, and the same byte vectors then
 * serve to state the expected output. The channel number passed to Feed selects the path: 0 is the
 * first video stream, 6 the second, 2 audio, and 4 motion text without an RTP header. Each test
 * adjusts the client record as it needs, calls Start(), feeds packets and then drains the
 * conduits. Time is a plain counter in the fixture, so tests move it by hand instead of sleeping.
 */
#include "sdk/stream/stream_assembler.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstring>
#include <string>
#include <vector>

#include "sdk/core/client_record.h"
#include "sdk/exports.h"
#include "sdk/core/conduit.h"
#include "sdk/record/alarm_file.h"
#include "sdk/record/avi_writer.h"
#include "sdk/stream/source.h"
#include "tests/support/fake_source.h"

namespace {

using TestSource = FakeSource;

struct Event {
  int32_t event, detail;
};
// Global because the callback is a plain function with no object to write to; SetUp clears it so
// that events do not leak from one test into the next.
std::vector<Event> g_events;
void OnEvent(KVNET_HANDLE, int32_t e, int32_t d, uint32_t) { g_events.push_back({e, d}); }

using Bytes = std::vector<uint8_t>;

// Puts the fixed 12-byte RTP header before the payload. The second byte is payload type 96 with
// the marker in its top bit, hence 0xE0 or 0x60, and the timestamp is big-endian at bytes 4 to 7.
// The sequence number is 1 in every packet, so these tests say nothing about loss or reordering.
Bytes Rtp(bool marker, const Bytes& payload, uint32_t timestamp = 0) {
  Bytes p = {0x80, uint8_t(marker ? 0xE0 : 0x60), 0, 1, uint8_t(timestamp >> 24), uint8_t(timestamp >> 16),
             uint8_t(timestamp >> 8), uint8_t(timestamp), 0x11, 0x22, 0x33, 0x44};
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

// The result is body + 1 bytes long, header included; body must be at least 1, since body - 1 is
// unsigned. In a slice the first body byte opens with first_mb_in_slice as an Exp-Golomb code:
// 0x80 starts with bit 1 and gives 0, 0x40 starts with 010 and gives 1, 0x20 starts with 00100 and
// gives 3. Zero marks the first slice of a picture.
Bytes Nal(uint8_t header, size_t body, uint8_t fill, uint8_t first_body_byte) {
  Bytes n = {header, first_body_byte};
  n.insert(n.end(), body - 1, fill);
  return n;
}

// FU-A fragments of one NAL unit (RFC 6184 section 5.8), the marker on the last when asked.
std::vector<Bytes> FuA(const Bytes& nal, size_t piece, bool marker_on_last) {
  std::vector<Bytes> packets;
  // Starts at 1 because the NAL header byte is not sent as such; it is split over the two FU bytes
  // below. A 3001-byte unit with piece 1000 gives offsets 1, 1001 and 2001, and the last fragment
  // ends exactly at 3001.
  for (size_t off = 1; off < nal.size(); off += piece) {
    const size_t n = std::min(piece, nal.size() - off);
    const bool start = off == 1, end = off + n == nal.size();
    // For an IDR header 0x65 the indicator is 0x7C (the top three bits kept, type 28), and the FU
    // header is 0x85 on the first fragment, 0x05 in the middle and 0x45 on the last.
    Bytes pl = {uint8_t((nal[0] & 0xE0) | 28), uint8_t((start ? 0x80 : 0) | (end ? 0x40 : 0) | (nal[0] & 0x1F))};
    pl.insert(pl.end(), nal.begin() + long(off), nal.begin() + long(off + n));
    packets.push_back(Rtp(marker_on_last && end, pl));
  }
  return packets;
}

// Builds the expected frame: each unit whole, behind a four-byte start code, whichever way it was
// split into packets.
Bytes AnnexB(std::initializer_list<Bytes> nals) {
  Bytes out;
  for (const Bytes& n : nals) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

struct Assembler : ::testing::Test {
  // Video uses a framed conduit so that one read returns one frame, while audio is a byte stream.
  // H.264 and PCMU are the defaults; the JPEG tests replace the video payload before they call
  // Start().
  void SetUp() override {
    g_events.clear();
    KVNET_Startup(0, 0, OnEvent, 0);
    ASSERT_TRUE(video.Create(4194304, kNoFlowControl, 8192, kFramedConduit));
    ASSERT_TRUE(audio.Create(131072, kNoFlowControl, 8192, kByteConduit));
    source.client = &client;
    source.video_conduit = &video;
    source.audio_conduit = &audio;
    client.video_payload = KVNET_VIDEO_H264;
    client.audio_codec = KVNET_AUDIO_PCMU;
  }
  // Kept apart from SetUp so that a test can change the client record before the assembler exists.
  void Start() {
    assembler = std::make_unique<StreamAssembler>(&client, &source, [this] { ++keep_alives; });
    ASSERT_TRUE(assembler->StartConnection(now));
  }
  // Takes the packet by value: the assembler gets a mutable buffer of its own, and a caller can
  // feed the same packet again, as the rate test does.
  void Feed(int32_t channel, Bytes packet) {
    assembler->OnPacket(channel, packet.data(), int32_t(packet.size()), now);
  }
  // Drains the conduit until a read returns 0, so a second call would return just the frames added
  // since. The buffer is as large as the conduit itself. When asked, it also collects the stream
  // index of each frame, in reading order.
  std::vector<Bytes> Frames(std::vector<int32_t>* streams = nullptr) {
    std::vector<Bytes> frames;
    Bytes buf(4194304);
    MediaFrameHeader h{};
    int32_t left;
    while (int32_t n = video.ReadFrame(buf.data(), int32_t(buf.size()), &left, &h, 60)) {
      frames.emplace_back(buf.begin(), buf.begin() + n);
      if (streams) streams->push_back(h.stream_index);
    }
    return frames;
  }

  // Declared before the assembler, as are the conduits and the source: members are destroyed in
  // reverse order, so the assembler goes first, while the objects it was given pointers to still
  // exist.
  ClientRecord client;
  CBufferConduit video, audio;
  TestSource source;
  std::unique_ptr<StreamAssembler> assembler;
  // The tick in milliseconds handed to the assembler with each packet.
  uint32_t now = 100000;
  int keep_alives = 0;
};

// NAL types 7 and 8 in the low five bits; sent ahead of an IDR slice they must end up in the same
// frame.
const Bytes kSps = {0x67, 0x42, 0x00, 0x1E, 0x95};
const Bytes kPps = {0x68, 0xCE, 0x38, 0x80};

TEST_F(Assembler, IdrSentAsSpsPpsAndFragmentsIsOneFrame) {
  Start();
  const Bytes idr = Nal(0x65, 3000, 0xAB, 0x88);  // first_mb_in_slice 0
  Feed(0, Rtp(false, kSps));
  Feed(0, Rtp(false, kPps));
  // The 3001-byte slice becomes three fragments and just the last has the marker, so five packets
  // in all must give one frame.
  for (auto& p : FuA(idr, 1000, true)) Feed(0, p);
  const auto frames = Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], AnnexB({kSps, kPps, idr}));
}

TEST_F(Assembler, ASliceEndsTheFrameOnlyWithTheMarker) {
  Start();
  // A picture of three slices, the marker on the last packet of the last slice.
  const Bytes s0 = Nal(0x41, 500, 1, 0x80), s1 = Nal(0x41, 500, 2, 0x40), s2 = Nal(0x41, 1500, 3, 0x20);
  Feed(0, Rtp(false, s0));
  Feed(0, Rtp(false, s1));
  // 1501 bytes in pieces of 700 make three fragments, the last with 100 bytes. The two slices
  // before it were complete units without a marker, and must not have closed the frame.
  for (auto& p : FuA(s2, 700, true)) Feed(0, p);
  // Then an IDR picture sent whole in one packet: its own frame, not joined to the next picture.
  const Bytes idr = Nal(0x65, 800, 4, 0x80);
  Feed(0, Rtp(true, idr));
  const Bytes next = Nal(0x41, 300, 5, 0x80);
  Feed(0, Rtp(true, next));
  const auto frames = Frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], AnnexB({s0, s1, s2}));
  EXPECT_EQ(frames[1], AnnexB({idr}));
  EXPECT_EQ(frames[2], AnnexB({next}));
}

TEST_F(Assembler, WithoutMarkersTheNextPicturesFirstSliceClosesTheFrame) {
  Start();
  const Bytes a0 = Nal(0x65, 400, 1, 0x80), a1 = Nal(0x65, 400, 2, 0x40);
  const Bytes b0 = Nal(0x41, 400, 3, 0x80), b1 = Nal(0x41, 400, 4, 0x50);
  Feed(0, Rtp(false, kSps));
  Feed(0, Rtp(false, a0));
  for (auto& p : FuA(a1, 150, false)) Feed(0, p);
  // Both slices of picture A are complete, but with no marker nothing yet shows that the picture
  // is over.
  EXPECT_EQ(video.GetFrameCount(), 0);
  Feed(0, Rtp(false, b0));  // first_mb_in_slice 0: picture A is complete
  Feed(0, Rtp(false, b1));
  // b1 starts with bits 010, so first_mb_in_slice is 1 and it continues picture B. B itself stays
  // pending, since neither a marker nor a further picture follows.
  EXPECT_EQ(video.GetFrameCount(), 1);
  const auto frames = Frames();
  EXPECT_EQ(frames[0], AnnexB({kSps, a0, a1}));
}

TEST_F(Assembler, AggregationAndShortPacketsAreIgnored) {
  Start();
  Feed(0, Rtp(true, {0x78, 0x00, 0x05, 0x67, 0x42, 0x00, 0x1E, 0x95}));  // STAP-A
  Feed(0, Rtp(true, {0x41}));                                            // 13 bytes
  Feed(0, Rtp(true, Nal(0x41, 100, 9, 0x80)));
  const auto frames = Frames();
  ASSERT_EQ(frames.size(), 1u);
  // A start code of 4 bytes plus a unit of 1 + 100 bytes; nothing of the two ignored packets may
  // be in front of it.
  EXPECT_EQ(frames[0].size(), 4u + 101u);
  // Counts the aggregation packet alone; the 13-byte packet is not an unsupported unit.
  EXPECT_EQ(assembler->drops().unsupported_units, 1u);
}

TEST_F(Assembler, SecondStreamFramesCarryStreamIndexOne) {
  Start();
  // The second stream goes first, so the expected order {1, 0} shows that frames are queued as
  // they complete and not sorted by stream.
  Feed(6, Rtp(true, Nal(0x41, 100, 1, 0x80)));
  Feed(0, Rtp(true, Nal(0x41, 100, 2, 0x80)));
  std::vector<int32_t> streams;
  ASSERT_EQ(Frames(&streams).size(), 2u);
  EXPECT_EQ(streams, (std::vector<int32_t>{1, 0}));
}

TEST_F(Assembler, AFrameLargerThanTheBufferIsDroppedAndTheNextOneIsWhole) {
  Start();
  // With its header byte the unit is one byte larger than the whole frame buffer, so it cannot fit
  // even without a start code.
  const Bytes huge = Nal(0x65, StreamAssembler::kFrameBufferH264, 7, 0x80);
  for (auto& p : FuA(huge, 1400, true)) Feed(0, p);
  const Bytes after = Nal(0x41, 200, 8, 0x80);
  Feed(0, Rtp(true, after));
  const auto frames = Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], AnnexB({after}));
  // One drop for the frame, not one for each fragment that arrives after the buffer is full.
  EXPECT_EQ(assembler->drops().oversized_frames, 1u);
}

TEST_F(Assembler, ReceiveRateIsRightAboveFourMegabitsAndKeepAliveFollowsChannelZero) {
  Start();
  // 1 250 000 payload bytes in a window of 1 001 ms: about 9.99 Mbit/s, which a 32-bit product
  // (bytes x 8 000) cannot hold.
  Bytes packet = Rtp(false, Nal(0x41, 1250 - 1, 0, 0x40));
  // Each payload is 1250 bytes (header 1, body 1249); the 12 RTP header bytes are not part of the
  // expected count. The packet sent after the clock moves is the thousandth and still counts in
  // the window it closes.
  for (int i = 0; i < 999; ++i) Feed(0, packet);
  now += 1001;
  Feed(0, packet);
  // 1 250 000 x 8000 is 10 000 000 000; divided by 1001 and then by 1024, rounding down each time,
  // it gives 9755. The product cut to 32 bits would give 1375.
  EXPECT_EQ(client.received_kbps.load(), int32_t(uint64_t(1000 * 1250) * 8000 / 1001 / 1024));
  EXPECT_EQ(keep_alives, 0);
  now += 10001;
  Feed(6, packet);
  EXPECT_EQ(keep_alives, 0);  // only channel 0 drives it
  Feed(0, packet);
  EXPECT_EQ(keep_alives, 1);
}

TEST_F(Assembler, MotionMessagesSetRegionsAndNotify) {
  Start();
  const std::string active =
      "<VideoMotion><Region0>0(0,0)(0,0)</Region0><Region3>1(10,20)(110,220)</Region3></VideoMotion>";
  // Channel 4 takes the bare text, with no RTP header in front.
  Feed(4, Bytes(active.begin(), active.end()));
  // Region3 is active and gives bit 3, which is 8; Region0 is present but its leading 0 leaves bit
  // 0 clear.
  EXPECT_EQ(client.alarm_region_bits.load(), 8u);
  EXPECT_EQ(client.md_regions[3].left.load(), 10);
  EXPECT_EQ(client.md_regions[3].bottom.load(), 220);
  EXPECT_EQ(client.md_region_ticks[3].load(), now);
  const std::string quiet = "<VideoMotion><Region3>0(10,20)(110,220)</Region3></VideoMotion>";
  Feed(4, Bytes(quiet.begin(), quiet.end()));
  const std::string other = "<Heartbeat/>";
  Feed(4, Bytes(other.begin(), other.end()));
  // The heartbeat raised no event. The message that ends the motion does raise one, with detail 0,
  // so the host learns of the end as well as the start.
  ASSERT_EQ(g_events.size(), 2u);
  EXPECT_EQ(g_events[0].event, KVNET_EVENT_MOTION);
  EXPECT_EQ(g_events[0].detail, 8);
  EXPECT_EQ(g_events[1].detail, 0);
  EXPECT_EQ(client.alarm_region_bits.load(), 0u);
}

// A region's name is matched whole: "Region1" is not found inside "Region10", whatever the order
// of the elements and whichever of them the camera leaves out.
TEST_F(Assembler, MotionRegionNamesAreMatchedWhole) {
  struct Case {
    const char* message;
    uint32_t bits;
  };
  const Case kCases[] = {
      {"<VideoMotion><Region10>1(1,2)(3,4)</Region10></VideoMotion>", 1u << 10},
      {"<VideoMotion><Region12>1(1,2)(3,4)</Region12><Region1>0(5,6)(7,8)</Region1></VideoMotion>", 1u << 12},
      {"<VideoMotion><Region15>0(1,2)(3,4)</Region15><Region1>1(5,6)(7,8)</Region1></VideoMotion>", 1u << 1},
      {"<VideoMotion><Region11>1(1,2)(3,4)</Region11><Region1>1(5,6)(7,8)</Region1></VideoMotion>",
       (1u << 11) | (1u << 1)},
  };
  Start();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    // A marker value that no message contains, set again for every case, so that a rectangle left
    // by an earlier case cannot pass for one stored by this one.
    for (auto& r : client.md_regions) r.left = -1;
    const std::string text = c.message;
    Feed(4, Bytes(text.begin(), text.end()));
    EXPECT_EQ(client.alarm_region_bits.load(), c.bits);
    // In the second case Region1 is present with the flag 0 and left 5, yet -1 is expected: the
    // rectangle of an inactive region is not stored.
    if (c.bits & (1u << 1)) EXPECT_EQ(client.md_regions[1].left.load(), 5);
    else EXPECT_EQ(client.md_regions[1].left.load(), -1);  // untouched
  }
}

TEST_F(Assembler, PcmuAudioIsDecodedIntoTheAudioConduitOnlyWhilePlaying) {
  Start();
  Bytes payload(160, 0xFF);  // mu-law silence, 20 ms at 8 kHz
  Feed(2, Rtp(false, payload));
  // Playing is off by default, so the first packet leaves nothing in the conduit, not even for
  // later.
  EXPECT_EQ(audio.GetByteCount(), 0);
  client.audio_play = 1;
  Feed(2, Rtp(false, payload));
  // 160 mu-law bytes are 160 samples at 8 kHz, doubled to 320 at 16 kHz, with two bytes each: 640.
  EXPECT_EQ(audio.GetByteCount(), 640);  // 320 samples at 16 kHz
}

TEST_F(Assembler, AnIdrPictureInFragmentsIsAnIndexedKeyFrameOfTheAlarmFile) {
  char dir[] = "/tmp/assemblerXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/alarm.264";
  // The recorder, the picture size, the path and the time limit are all in place before recording
  // starts, and the start tick equals the fixture's clock, so the limit of 60 000 ms is not
  // reached.
  CRecorder* recorder = AttachRecorder(client, &source);
  client.video_width = 640;
  client.video_height = 480;
  snprintf(client.alarm_record_path, sizeof client.alarm_record_path, "%s", path.c_str());
  client.alarm_record_start_tick = now;
  client.alarm_record_limit_ms = 60000;
  Start();
  ASSERT_EQ(recorder->StartAlarmRecord(), 1);
  const Bytes p_slice = Nal(0x41, 600, 2, 0x80);
  Feed(0, Rtp(true, p_slice));  // before the first key frame: not recorded
  const Bytes idr = Nal(0x65, 3000, 1, 0x80);
  Feed(0, Rtp(false, kSps));
  Feed(0, Rtp(false, kPps));
  for (auto& p : FuA(idr, 1000, true)) Feed(0, p);
  Feed(0, Rtp(true, p_slice));
  ASSERT_EQ(recorder->StopAlarmRecord(), 1);
  recorder->FreeRecordBuffers();

  FILE* f = fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  AlarmFileInfo info;
  ASSERT_TRUE(LoadAlarmFile(f, path.c_str(), &info));
  EXPECT_TRUE(info.index_found);
  // One entry, although a P slice follows the IDR picture: just key frames are indexed.
  ASSERT_EQ(info.index.entries.size(), 1u);
  uint8_t header[kAlarmRecordHeaderBytes];
  // An index entry's offset leads to the record's header, so the header can be parsed straight
  // from there.
  fseek(f, long(info.index.entries[0].offset), SEEK_SET);
  ASSERT_EQ(fread(header, 1, sizeof header, f), sizeof header);
  const AlarmRecordHeader rec = ParseAlarmRecordHeader(header);
  EXPECT_EQ(rec.type, kAlarmVideoRecord);
  // The record is typed by its first unit, which is the SPS and not the IDR slice.
  EXPECT_EQ(rec.subtype, kNalTypeSps);
  // The whole frame with its start codes: 9 + 8 + 3005 = 3022 bytes.
  EXPECT_EQ(rec.length, AnnexB({kSps, kPps, idr}).size());
  fclose(f);
  remove(path.c_str());
  rmdir(dir);
}

// JPEG: RFC 2435 packets made from a real image.
struct JpegImage {
  // The two quantization tables, 64 bytes each, and everything after the SOS header, the closing
  // EOI included.
  Bytes q0, q1, scan;
  int w, h;
};

JpegImage MakeJpeg(int w, int h, int subsamp) {
  std::vector<uint8_t> rgb(size_t(w * h * 3));
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint8_t(i * 13);
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, subsamp, 75, 0);
  Bytes jpeg(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  JpegImage img{Bytes(64), Bytes(64), {}, w, h};
  int tables = 0;
  // Starts behind the two SOI bytes. A segment is a two-byte marker and a big-endian length that
  // counts itself but not the marker, so the next one begins at i + 2 + len.
  for (size_t i = 2; i + 4 <= jpeg.size();) {
    const size_t len = size_t(jpeg[i + 2]) << 8 | jpeg[i + 3];
    // One DQT segment may hold several tables, each an id byte and 64 values, hence the step of
    // 65; the first table found goes to q0 and a later one to q1.
    if (jpeg[i + 1] == 0xDB)
      for (size_t t = i + 4; t < i + 2 + len; t += 65) memcpy((tables++ ? img.q1 : img.q0).data(), &jpeg[t + 1], 64);
    // The entropy-coded data behind the SOS header has no length field, so the walk must end here.
    if (jpeg[i + 1] == 0xDA) {
      img.scan.assign(jpeg.begin() + long(i + 2 + len), jpeg.end());
      break;
    }
    i += 2 + len;
  }
  return img;
}

// The width byte is a parameter of its own, not taken from the image, so that a test can announce
// a different width from the one encoded.
std::vector<Bytes> JpegPackets(const JpegImage& img, uint8_t type, uint16_t table_bytes, size_t piece,
                               uint8_t width_byte) {
  std::vector<Bytes> packets;
  for (size_t off = 0; off < img.scan.size(); off += piece) {
    const size_t n = std::min(piece, img.scan.size() - off);
    // The RFC 2435 main header: a 24-bit offset into the scan, the type, Q 255 for tables sent in
    // the stream, then width and height in units of 8 pixels. 320 x 240 is sent as 40 and 30.
    Bytes pl = {0, uint8_t(off >> 16), uint8_t(off >> 8), uint8_t(off), type, 255, width_byte, uint8_t(img.h / 8)};
    if (type >= 64) pl.insert(pl.end(), {0, 0, 0xFF, 0xFF});  // restart interval 0
    // The tables go with the first fragment alone. A length of 128 sends both; any other value
    // sends q0 only, so with 96 the announced length does not match the 64 bytes that follow.
    if (off == 0) {
      pl.insert(pl.end(), {0, 0, uint8_t(table_bytes >> 8), uint8_t(table_bytes)});
      pl.insert(pl.end(), img.q0.begin(), img.q0.end());
      if (table_bytes == 128) pl.insert(pl.end(), img.q1.begin(), img.q1.end());
    }
    pl.insert(pl.end(), img.scan.begin() + long(off), img.scan.begin() + long(off + n));
    packets.push_back(Rtp(off + n == img.scan.size(), pl));
  }
  return packets;
}

bool Decodes(const Bytes& jpeg, int* w, int* h) {
  tjhandle tj = tjInitDecompress();
  int ss, cs;
  bool ok = tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), w, h, &ss, &cs) == 0;
  // Decodes the pixels too, since a sound header would not show that the tables and the scan fit
  // together.
  if (ok) {
    std::vector<uint8_t> rgb(size_t(*w * *h * 3));
    ok = tjDecompress2(tj, jpeg.data(), jpeg.size(), rgb.data(), *w, 0, *h, TJPF_RGB, 0) == 0;
  }
  tjDestroy(tj);
  return ok;
}

TEST_F(Assembler, JpegImagesAreRebuiltFromTheirFragments) {
  client.video_payload = KVNET_VIDEO_JPEG;
  Start();
  const JpegImage img = MakeJpeg(320, 240, TJSAMP_420);
  for (auto& p : JpegPackets(img, 1, 128, 1000, 40)) Feed(0, p);
  const auto frames = Frames();
  ASSERT_EQ(frames.size(), 1u);
  int w = 0, h = 0;
  EXPECT_TRUE(Decodes(frames[0], &w, &h));
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 240);
  // The rebuilt header is 605 bytes and the scan follows unchanged; it already ends in EOI, so no
  // second one is added.
  EXPECT_EQ(frames[0].size(), 605u + img.scan.size());
}

TEST_F(Assembler, AJpegImageWithoutEoiGetsOne) {
  client.video_payload = KVNET_VIDEO_JPEG;
  Start();
  JpegImage img = MakeJpeg(320, 240, TJSAMP_420);
  ASSERT_EQ(img.scan[img.scan.size() - 2], 0xFF);
  img.scan.resize(img.scan.size() - 2);  // a camera that sends the scan data only
  for (auto& p : JpegPackets(img, 1, 128, 1000, 40)) Feed(0, p);
  const auto frames = Frames();
  ASSERT_EQ(frames.size(), 1u);
  // The two extra bytes are the EOI marker that the assembler must append.
  EXPECT_EQ(frames[0].size(), 605u + img.scan.size() + 2);
  EXPECT_EQ(frames[0][frames[0].size() - 1], 0xD9);
  int w = 0, h = 0;
  EXPECT_TRUE(Decodes(frames[0], &w, &h));
}

TEST_F(Assembler, OneTableJpegUsesItForBothComponentsAndOtherTableLengthsDropTheImage) {
  client.video_payload = KVNET_VIDEO_JPEG;
  Start();
  JpegImage img = MakeJpeg(320, 240, TJSAMP_420);
  img.q1 = img.q0;  // the form with one table
  for (auto& p : JpegPackets(img, 1, 64, 700, 40)) Feed(0, p);
  for (auto& p : JpegPackets(img, 1, 96, 700, 40)) Feed(0, p);
  const auto frames = Frames();
  ASSERT_EQ(frames.size(), 1u);
  int w = 0, h = 0;
  EXPECT_TRUE(Decodes(frames[0], &w, &h));
  // The image with 96 table bytes counts as one drop and yields no frame; the one frame above came
  // from the 64-byte form.
  EXPECT_EQ(assembler->drops().bad_jpeg_tables, 1u);
}

TEST_F(Assembler, JpegWidthByte64MeansA2560PixelPicture) {
  client.video_payload = KVNET_VIDEO_JPEG;
  Start();
  // By the RFC's unit of 8 pixels the byte 64 would mean 512, but 2560 is expected here. The scan
  // is really that of a 64 x 48 picture, so the test reads the width from the header and does not
  // decode the frame.
  const JpegImage img = MakeJpeg(64, 48, TJSAMP_420);
  for (auto& p : JpegPackets(img, 1, 128, 4000, 64)) Feed(0, p);
  const auto frames = Frames();
  ASSERT_EQ(frames.size(), 1u);
  // SOF0 follows SOI and the two DQT segments: height at 145, width at 147.
  EXPECT_EQ(frames[0][147] << 8 | frames[0][148], 2560);
}

}  // namespace

// The host's frame callback gets each frame as the conduit does, with the RTP time of its own packets
// (also when the next picture's first slice closes it), its key flag and stream, and voice frames.
struct Tapped {
  std::vector<Bytes> data;
  std::vector<KVNET_FRAME_INFO> info;
  // Static, so that it fits a plain function pointer; the user pointer leads back to the object.
  static void OnFrame(KVNET_HANDLE, const KVNET_FRAME_INFO* f, void* user) {
    auto* t = static_cast<Tapped*>(user);
    // Copies the bytes during the call. The info saved next to them keeps the frame's original
    // data pointer, so later checks read the contents from this vector instead.
    t->data.emplace_back(f->data, f->data + f->length);
    t->info.push_back(*f);
  }
};

TEST_F(Assembler, TheFrameCallbackGetsEveryFrameWithItsRtpTimeKeyAndStream) {
  Start();
  Tapped tapped;
  client.taps.frames.Set(Tapped::OnFrame, &tapped);
  const Bytes idr = Nal(0x65, 3000, 0xAB, 0x88), p1 = Nal(0x41, 500, 1, 0x80), p2 = Nal(0x41, 400, 2, 0x80);
  Feed(0, Rtp(false, kSps, 9000));
  Feed(0, Rtp(false, kPps, 9000));
  for (auto& p : FuA(idr, 1000, true)) {
    // FuA builds its packets with timestamp 0, so the time is written into header bytes 4 to 7
    // here: 0x2328 is 9000.
    p[4] = 0, p[5] = 0, p[6] = 0x23, p[7] = 0x28;  // RTP time 9000
    Feed(0, p);
  }
  Feed(0, Rtp(false, p1, 12600));  // no marker: closed by the next picture's first slice
  Feed(0, Rtp(true, p2, 16200));
  Feed(6, Rtp(true, Nal(0x41, 100, 3, 0x80), 16200));
  Feed(2, Rtp(false, Bytes(160, 0xFF), 777));  // PCMU silence
  // Cleared before the last packet, which completes a frame; the count of five below shows that it
  // was not handed over.
  client.taps.frames.Set(nullptr, nullptr);
  Feed(0, Rtp(true, p1, 19800));  // cleared: no longer handed over

  ASSERT_EQ(tapped.info.size(), 5u);
  EXPECT_EQ(tapped.data[0], AnnexB({kSps, kPps, idr}));
  EXPECT_EQ(tapped.data[1], AnnexB({p1}));
  EXPECT_EQ(tapped.data[2], AnnexB({p2}));
  // Lengths include the start code: 4 + 501 = 505 for p1. Its time must be its own 12600, not the
  // 16200 of the packet that closed it. The voice frame is reported as a key frame.
  const struct {
    uint32_t rtp;
    int32_t key, stream, audio, codec, length;
  } want[] = {{9000, 1, 0, 0, KVNET_VIDEO_H264, int32_t(tapped.data[0].size())},
              {12600, 0, 0, 0, KVNET_VIDEO_H264, 505},
              {16200, 0, 0, 0, KVNET_VIDEO_H264, 405},
              {16200, 0, 1, 0, KVNET_VIDEO_H264, 105},
              {777, 1, 0, 1, KVNET_AUDIO_PCMU, 160}};
  for (size_t i = 0; i < 5; ++i) {
    const KVNET_FRAME_INFO& f = tapped.info[i];
    EXPECT_EQ(f.rtp_time, want[i].rtp) << i;
    EXPECT_EQ(f.key_frame, want[i].key) << i;
    EXPECT_EQ(f.stream_index, want[i].stream) << i;
    EXPECT_EQ(f.is_audio, want[i].audio) << i;
    EXPECT_EQ(f.codec, want[i].codec) << i;
    EXPECT_EQ(f.length, want[i].length) << i;
    EXPECT_EQ(f.capture_time_us, 0) << i;  // no sender report
  }
  // The callback gets the voice payload as received, 160 mu-law bytes and not 640 decoded ones,
  // and gets it although playing was not switched on.
  EXPECT_EQ(tapped.data[4], Bytes(160, 0xFF));
}
