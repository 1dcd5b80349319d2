// The reorder buffer and the loss gate together, as the UDP receiver chains them: a stream of
// pictures, each of three packets, arrives in a scripted order (losses, reordering, duplicates,
// wrap-around) and the pictures that come out whole are asserted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "sdk/stream/loss_gate.h"
#include "sdk/stream/rtp_reorder.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr int kPacketsPerPicture = 3;
constexpr uint32_t kTicksPerPicture = 3600;

Bytes Rtp(uint16_t seq, uint32_t timestamp, bool marker, const Bytes& payload) {
  const uint8_t header[12] = {0x80, uint8_t(marker ? 0xE0 : 0x60), uint8_t(seq >> 8), uint8_t(seq),
                              uint8_t(timestamp >> 24), uint8_t(timestamp >> 16), uint8_t(timestamp >> 8),
                              uint8_t(timestamp), 1, 2, 3, 4};
  Bytes p(sizeof header + payload.size());
  std::copy(header, header + sizeof header, p.begin());
  std::copy(payload.begin(), payload.end(), p.begin() + long(sizeof header));
  return p;
}

// Packet `part` of picture `picture`: H.264 (FU-A) or H.265 (FU) fragments of one slice (an IDR
// slice for key pictures), or JPEG fragments at offsets 0, 100, 200.
Bytes Packet(VideoCodec codec, uint16_t first_seq, int picture, int part, bool key) {
  const uint16_t seq = uint16_t(first_seq + picture * kPacketsPerPicture + part);
  const bool last = part == kPacketsPerPicture - 1;
  Bytes payload;
  if (codec == VideoCodec::kJpeg) {
    const uint32_t offset = uint32_t(part) * 100;
    payload = {0, uint8_t(offset >> 16), uint8_t(offset >> 8), uint8_t(offset), 1, 255, 80, 60};
  } else if (codec == VideoCodec::kH265) {
    // RFC 7798 section 4.4.3: | PayloadHdr type 49 | FU header |S|E| type | then the slice, whose
    // first bit (first_slice_segment_in_pic_flag) is set; IDR_W_RADL (19) or TRAIL_R (1).
    const uint8_t type = key ? 19 : 1;
    payload = {uint8_t(49 << 1), 1, uint8_t((part == 0 ? 0x80 : 0) | (last ? 0x40 : 0) | type), 0x88};
  } else {
    const uint8_t type = key ? 5 : 1;
    payload = {uint8_t(0x60 | 28), uint8_t((part == 0 ? 0x80 : 0) | (last ? 0x40 : 0) | type), 0x88};
  }
  payload.resize(payload.size() + 20, uint8_t(picture));
  return Rtp(seq, uint32_t(picture) * kTicksPerPicture, last, payload);
}

struct LossCase {
  const char* name;
  VideoCodec codec;
  uint16_t first_seq;
  int pictures;
  int key_every;
  // The order of arrival, as packet indexes from 0 (index = picture * 3 + part); what is left out is lost.
  std::vector<int> arrivals;
  std::vector<int> expected_pictures;
  uint32_t lost, reordered, duplicates, too_late;
};

std::vector<int> InOrder(int n) {
  std::vector<int> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[size_t(i)] = i;
  return v;
}
std::vector<int> Without(std::vector<int> v, std::initializer_list<int> gone) {
  for (int g : gone) v.erase(std::remove(v.begin(), v.end(), g), v.end());
  return v;
}
std::vector<int> Range(int from, int to) {  // from .. to - 1
  std::vector<int> v;
  for (int i = from; i < to; ++i) v.push_back(i);
  return v;
}
std::vector<int> Join(std::initializer_list<std::vector<int>> parts) {
  std::vector<int> v;
  for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}
// Each block of 9 packets arrives back to front: every packet moved by up to 8 places.
std::vector<int> ReversedBlocks(int n) {
  std::vector<int> v = InOrder(n);
  for (int i = 0; i + 9 <= n; i += 9) std::reverse(v.begin() + i, v.begin() + i + 9);
  return v;
}
// Every third packet arrives twice, the copy after the next packet.
std::vector<int> WithCopies(int n) {
  std::vector<int> v;
  for (int i = 0; i < n; ++i) {
    v.push_back(i);
    if (i % 3 == 1 && i >= 1) v.push_back(i - 1);
  }
  return v;
}

const LossCase kCases[] = {
    {"clean", VideoCodec::kH264, 100, 10, 5, InOrder(30), Range(0, 10), 0, 0, 0, 0},
    // A P picture loses its middle packet: nothing until the next key frame.
    {"loss_in_p_picture", VideoCodec::kH264, 100, 10, 5, Without(InOrder(30), {7}), {0, 1, 5, 6, 7, 8, 9}, 1, 0, 0, 0},
    // The stream's first key frame loses a packet: the wait goes on to the next one.
    {"gap_in_key_frame", VideoCodec::kH264, 100, 15, 5, Without(InOrder(45), {16}), {0, 1, 2, 3, 4, 10, 11, 12, 13, 14},
     1, 0, 0, 0},
    // The head of a key frame is lost: the gap between pictures damages the one after it.
    {"gap_at_key_frame_head", VideoCodec::kH264, 100, 15, 5, Without(InOrder(45), {15}),
     {0, 1, 2, 3, 4, 10, 11, 12, 13, 14}, 1, 0, 0, 0},
    // The tail (the marker packet) of the picture before a key frame: that picture goes, the key
    // frame begins whole and is shown.
    {"gap_before_key_frame", VideoCodec::kH264, 100, 10, 5, Without(InOrder(30), {14}), {0, 1, 2, 3, 5, 6, 7, 8, 9}, 1,
     0, 0, 0},
    {"reorder_by_up_to_8", VideoCodec::kH264, 100, 9, 5, ReversedBlocks(27), Range(0, 9), 0, 24, 0, 0},
    {"duplicates", VideoCodec::kH264, 100, 10, 5, WithCopies(30), Range(0, 10), 0, 0, 10, 0},
    // Sequence numbers wrap from 65535 to 0 inside the stream, with a loss after the wrap.
    {"wrap_around", VideoCodec::kH264, 65530, 10, 5, InOrder(30), Range(0, 10), 0, 0, 0, 0},
    {"wrap_around_with_loss", VideoCodec::kH264, 65530, 10, 5, Without(InOrder(30), {7}), {0, 1, 5, 6, 7, 8, 9}, 1, 0,
     0, 0},
    // Packet 2 comes 70 places late: 64 packets later its gap was given up, it is dropped as too late.
    {"too_late_for_the_window", VideoCodec::kH264, 100, 30, 10, Join({Range(0, 2), Range(3, 73), {2}, Range(73, 90)}),
     Range(10, 30), 1, 0, 0, 1},
    // A stream that begins inside a picture (its first packet lost) and before a key frame.
    {"starts_inside_a_picture", VideoCodec::kH264, 100, 10, 5, Range(1, 30), Range(5, 10), 0, 0, 0, 0},
    {"h265_loss_in_p_picture", VideoCodec::kH265, 100, 10, 5, Without(InOrder(30), {7}), {0, 1, 5, 6, 7, 8, 9}, 1, 0, 0,
     0},
    {"h265_gap_at_key_frame_head", VideoCodec::kH265, 100, 15, 5, Without(InOrder(45), {15}),
     {0, 1, 2, 3, 4, 10, 11, 12, 13, 14}, 1, 0, 0, 0},
    {"h265_gap_before_key_frame", VideoCodec::kH265, 100, 10, 5, Without(InOrder(30), {14}), {0, 1, 2, 3, 5, 6, 7, 8, 9},
     1, 0, 0, 0},
    // JPEG: the image with a missing fragment is dropped alone.
    {"jpeg_loss", VideoCodec::kJpeg, 100, 6, 1, Without(InOrder(18), {7}), {0, 1, 3, 4, 5}, 1, 0, 0, 0},
    {"jpeg_lost_head_and_tail", VideoCodec::kJpeg, 100, 6, 1, Without(InOrder(18), {3, 11}), {0, 2, 4, 5}, 2, 0, 0, 0},
    {"jpeg_reorder_and_copies", VideoCodec::kJpeg, 100, 9, 1, Join({ReversedBlocks(18), {17}, Range(18, 27)}),
     Range(0, 9), 0, 16, 1, 0},
};

class RtpLoss : public ::testing::TestWithParam<LossCase> {};

TEST_P(RtpLoss, OnlyWholePicturesComeOut) {
  const LossCase& c = GetParam();
  RtpReorderBuffer reorder;
  RtpLossGate gate;
  gate.Start(c.codec);
  std::map<uint32_t, std::vector<Bytes>> pictures;  // by timestamp, in the order they came out
  std::vector<uint32_t> order;
  const RtpLossGate::Sink sink = [&](const uint8_t* p, int32_t n) {
    const uint32_t ts = uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7];
    if (pictures[ts].empty()) order.push_back(ts);
    pictures[ts].emplace_back(p, p + n);
  };
  uint32_t dropped_packets = 0;
  const RtpLossGate::Sink drop = [&](const uint8_t*, int32_t) { ++dropped_packets; };
  const RtpReorderBuffer::Output out{[&](const uint8_t* p, int32_t n) { gate.OnPacket(p, n, sink, drop); },
                                     [&](uint32_t) { gate.OnGap(); }};
  uint32_t now = 1000;
  for (int index : c.arrivals) {
    const int picture = index / kPacketsPerPicture;
    const Bytes p = Packet(c.codec, c.first_seq, picture, index % kPacketsPerPicture, picture % c.key_every == 0);
    reorder.Push(p.data(), int32_t(p.size()), now, out);
    reorder.Poll(now, out);
    now += 1;
  }
  // What waits behind a gap at the end goes out once its time has run out.
  reorder.Poll(now + RtpReorderBuffer::kMaxWaitMs, out);
  EXPECT_EQ(reorder.held(), 0);

  std::vector<int> got;
  for (uint32_t ts : order) {
    const int picture = int(ts / kTicksPerPicture);
    got.push_back(picture);
    // Whole and in order: its three packets, by sequence number.
    const auto& packets = pictures[ts];
    ASSERT_EQ(packets.size(), size_t(kPacketsPerPicture)) << "picture " << picture;
    for (int part = 0; part < kPacketsPerPicture; ++part)
      EXPECT_EQ(packets[size_t(part)], Packet(c.codec, c.first_seq, picture, part, picture % c.key_every == 0))
          << "picture " << picture << " part " << part;
  }
  EXPECT_EQ(got, c.expected_pictures);
  const auto& counts = reorder.counts();
  EXPECT_EQ(counts.received, uint32_t(c.arrivals.size()));
  EXPECT_EQ(counts.lost, c.lost);
  EXPECT_EQ(counts.reordered, c.reordered);
  EXPECT_EQ(counts.duplicates, c.duplicates);
  EXPECT_EQ(counts.too_late, c.too_late);
  EXPECT_EQ(gate.counts().pictures_passed, uint32_t(c.expected_pictures.size()));
  // Every packet that came in time went out once, passed or dropped (the RTCP statistics count both).
  uint32_t passed_packets = 0;
  for (const auto& [ts, packets] : pictures) passed_packets += uint32_t(packets.size());
  EXPECT_EQ(passed_packets + dropped_packets, counts.received - counts.duplicates - counts.too_late);
}

INSTANTIATE_TEST_SUITE_P(Sequences, RtpLoss, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<LossCase>& i) { return std::string(i.param.name); });

// A gap waits for its packet at most kMaxWaitMs: a late packet within the time is put in place, and
// the time is what gives a gap up when nothing else arrives.
TEST(RtpReorderBuffer, AGapWaitsItsTimeAndNoLonger) {
  RtpReorderBuffer reorder;
  std::vector<uint16_t> out;
  uint32_t gaps = 0;
  const RtpReorderBuffer::Output o{[&](const uint8_t* p, int32_t) { out.push_back(uint16_t(p[2] << 8 | p[3])); },
                                   [&](uint32_t lost) { gaps += lost; }};
  const auto push = [&](uint16_t seq, uint32_t now) {
    const Bytes p = Rtp(seq, 0, false, {1});
    reorder.Push(p.data(), int32_t(p.size()), now, o);
  };
  // The first packet waits for ones sent before it that it overtook.
  push(10, 0);
  push(9, 3);
  reorder.Poll(49, o);
  EXPECT_TRUE(out.empty());
  reorder.Poll(50, o);
  EXPECT_EQ(out, (std::vector<uint16_t>{9, 10}));
  out.clear();

  push(12, 100);  // 11 is missing
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(reorder.MsUntilDue(105), int32_t(RtpReorderBuffer::kMaxWaitMs) - 5);
  reorder.Poll(140, o);
  EXPECT_TRUE(out.empty());
  push(11, 145);  // late, within the time: put in place
  EXPECT_EQ(out, (std::vector<uint16_t>{11, 12}));
  EXPECT_EQ(reorder.MsUntilDue(145), -1);

  push(14, 200);  // 13 is missing and never comes
  EXPECT_EQ(reorder.MsUntilDue(230), 20);
  reorder.Poll(249, o);
  EXPECT_EQ(out.size(), 2u);
  reorder.Poll(250, o);
  EXPECT_EQ(out, (std::vector<uint16_t>{11, 12, 14}));
  EXPECT_EQ(gaps, 1u);
  push(13, 251);  // after its gap was given up
  EXPECT_EQ(reorder.counts().too_late, 1u);
  EXPECT_EQ(out.size(), 3u);
  push(12, 252);
  EXPECT_EQ(reorder.counts().duplicates, 1u);

  // A sender that starts again far off: a new sequence, not thousands of lost or late packets.
  push(5000, 300);
  push(100, 301);
  push(101, 302);
  EXPECT_EQ(out, (std::vector<uint16_t>{11, 12, 14, 5000, 100, 101}));
  EXPECT_EQ(reorder.counts().resyncs, 2u);
  EXPECT_EQ(reorder.counts().lost, 1u);
}

// Found by the fuzz target: a new sequence while packets wait behind a hole passed them on with no
// gap before them, so a picture missing its middle packets went to the decoder as whole.
TEST(RtpReorderBuffer, ARestartSaysWhatWasLostBeforeWhatFollows) {
  RtpReorderBuffer reorder;
  std::vector<std::string> events;
  const RtpReorderBuffer::Output o{
      [&](const uint8_t* p, int32_t) { events.push_back(std::to_string(uint16_t(p[2] << 8 | p[3]))); },
      [&](uint32_t lost) { events.push_back("gap " + std::to_string(lost)); }};
  const auto push = [&](uint16_t seq, uint32_t now) {
    const Bytes p = Rtp(seq, 0, false, {1});
    reorder.Push(p.data(), int32_t(p.size()), now, o);
  };
  push(10, 0);
  reorder.Poll(50, o);
  push(13, 60);  // 11 and 12 missing
  push(15, 61);  // 14 missing
  push(40000, 62);
  EXPECT_EQ(events, (std::vector<std::string>{"10", "gap 2", "13", "gap 1", "15", "gap 0", "40000"}));
  EXPECT_EQ(reorder.counts().lost, 3u);
}

}  // namespace
