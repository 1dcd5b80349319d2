// The HTTP tunnel as the SDK's client drives it: GET and POST tied by the cookie, Base64 requests
// decoded across any split, the description, the sessions, and the '$' stream on channels 0, 2
// and 4 (6 for profile 2), with real H.264, JPEG and sound packets.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "camsim/camsim_client.h"
#include "camsim/camsim_process.h"
#include "camsim/camsim_rtp.h"

namespace {

using camsim_test::ParseRtp;
using camsim_test::Rtp;
using camsim_test::TestSocket;
using camsim_test::Tunnel;
using tovex::testing::CamsimProcess;

// A fatal assertion cannot be used in a function that returns a value, so a failed start is
// recorded here and null is returned. Each caller has to assert the pointer before using it.
std::unique_ptr<CamsimProcess> StartCamsim(std::vector<std::string> args) {
  std::string error;
  auto camsim = CamsimProcess::Start(std::move(args), &error);
  EXPECT_TRUE(camsim) << error;
  return camsim;
}

// '$' packets received, by channel, until `done` says enough or the time is up.
struct Capture {
  std::map<int, std::vector<std::string>> by_channel;
  // Units with a negative channel number, which is how NextUnit marks RTSP replies found between
  // the packets.
  std::vector<std::string> replies;
  std::vector<int> order;  // channels in arrival order
};
// The predicate is tested before every read, also when nothing has arrived yet, so it must check
// that a channel is present before using at(). Units taken from the stream are not put back: a
// later call goes on where this one stopped.
template <typename Done>
Capture CaptureStream(Tunnel& tunnel, int timeout_ms, Done done) {
  Capture capture;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline && !done(capture)) {
    // The short wait lets the loop look at the deadline again when the stream is silent, so a call
    // can overrun its time by about 200 ms. An empty result only means that nothing came yet.
    auto unit = tunnel.get->NextUnit(200);
    if (!unit) continue;
    if (unit->channel < 0) {
      capture.replies.push_back(unit->data);
    } else {
      capture.by_channel[unit->channel].push_back(unit->data);
      capture.order.push_back(unit->channel);
    }
  }
  return capture;
}

// Complete H.264 access units on channel 0 (a marker ends each), as lists of RTP packets.
std::vector<std::vector<Rtp>> AccessUnits(const std::vector<std::string>& packets) {
  // The last list is always the one being filled. Markers 0, 1, 0, 1, 0 give lists of 2, 2 and 1
  // packets, and the final one is dropped below, leaving two whole units. Packets that do not
  // parse are skipped.
  std::vector<std::vector<Rtp>> units(1);
  for (const auto& p : packets) {
    auto rtp = ParseRtp(p);
    if (!rtp) continue;
    units.back().push_back(*rtp);
    if (rtp->marker) units.emplace_back();
  }
  // If the last packet carried a marker, the list removed here is empty. There is always one to
  // remove, because the vector starts with one.
  units.pop_back();  // incomplete
  return units;
}

TEST(TunnelTest, HandshakeThenH264SoundAndMotionOnTheirChannels) {
  // The small GOP matters below: starting from an IDR picture, the twelve access units captured
  // include pictures 1 and 11, both IDR.
  auto camsim = StartCamsim({"--motion-interval", "0.2", "--size", "320x240", "--gop", "10"});
  ASSERT_TRUE(camsim);
  Tunnel tunnel;
  ASSERT_TRUE(tunnel.Open(camsim->camera().http));
  EXPECT_EQ(tunnel.get_reply.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << tunnel.get_reply;
  EXPECT_NE(tunnel.get_reply.find("Content-Type: application/x-rtsp-tunnelled\r\n"), std::string::npos);

  std::string describe;
  // An empty session means that the handshake failed, so the DESCRIBE reply is printed as the
  // explanation.
  const std::string session = tunnel.Handshake(&describe);
  ASSERT_FALSE(session.empty()) << describe;
  // RTSP requires session identifiers of at least eight characters.
  EXPECT_GE(session.size(), 8u);
  // The size in the banner comes from the options; 25 and 2048 are the simulator's defaults. The
  // three track numbers belong to video, sound and metadata, which arrive on channels 0, 2 and 4.
  for (const char* line : {"\r\nServer: Vantrolux Rtsp Server 320*240*25*2048\r\n", "a=rtpmap:96 H264/90000\r\n",
                           "a=rtpmap:0 PCMU/8000\r\n", "trackID=0", "trackID=1", "trackID=2"}) {
    EXPECT_NE(describe.find(line), std::string::npos) << line << " missing in\n" << describe;
  }

  Capture capture = CaptureStream(tunnel, 4000, [](const Capture& c) {
    return c.by_channel.count(4) && c.by_channel.count(2) && AccessUnits(c.by_channel.at(0)).size() >= 12;
  });
  // Each track is given a pair of channels, with the odd one meant for RTCP. This check therefore
  // also fails if anything is sent on 1, 3 or 5.
  for (const auto& [channel, packets] : capture.by_channel) {
    EXPECT_TRUE(channel == 0 || channel == 2 || channel == 4) << "packets on channel " << channel;
  }
  ASSERT_TRUE(capture.by_channel.count(0));
  // The stream starts with an IDR picture: SPS and PPS as single NAL unit packets, then the slice.
  auto units = AccessUnits(capture.by_channel[0]);
  ASSERT_GE(units.size(), 12u);
  // The first unit is indexed up to its third packet below, so its size is asserted first.
  ASSERT_GE(units[0].size(), 3u);
  EXPECT_EQ(units[0][0].nal_type(), 7);
  EXPECT_EQ(units[0][1].nal_type(), 8);
  int idr_pictures = 0;
  for (const auto& unit : units) {
    // Collecting the timestamps in a set leaves exactly one entry when all packets of the picture
    // agree.
    std::set<uint32_t> timestamps;
    for (const Rtp& rtp : unit) {
      EXPECT_EQ(rtp.payload_type, 96);
      EXPECT_NE(rtp.nal_type(), 24) << "STAP-A sent without --stap-a";
      timestamps.insert(rtp.timestamp);
    }
    EXPECT_EQ(timestamps.size(), 1u) << "one timestamp per access unit";
    const Rtp& first = unit[0];
    if (first.nal_type() == 7) {
      ++idr_pictures;
      EXPECT_EQ(unit[1].nal_type(), 8) << "PPS follows every SPS";
    }
  }
  EXPECT_GE(idr_pictures, 2) << "SPS/PPS before every IDR picture (GOP 10)";
  // A 320x240 IDR picture does not fit one packet: FU-A fragments with start and end bits. (The
  // encoder's SEI may come between the PPS and the slice.)
  const Rtp& slice = units[0][units[0][2].nal_type() == 6 ? 3 : 2];
  // The FU-A fields checked next have meaning only in a packet of type 28, so another type ends
  // the test. The fragment type 5 is an IDR slice.
  ASSERT_EQ(slice.nal_type(), 28);
  EXPECT_EQ(slice.fu_type(), 5);
  EXPECT_TRUE(slice.fu_start());
  EXPECT_TRUE(units[0].back().fu_end());
  // Sequence numbers run on across the channel's packets.
  for (size_t i = 1; i < capture.by_channel[0].size(); ++i) {
    // The addition is done in int, so the cast back to 16 bits is needed for the wrap: 65535 + 1
    // becomes 0, which is the correct next number.
    EXPECT_EQ(static_cast<uint16_t>(ParseRtp(capture.by_channel[0][i - 1])->seq + 1),
              ParseRtp(capture.by_channel[0][i])->seq);
  }

  auto audio = ParseRtp(capture.by_channel[2].at(0));
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->payload_type, 0);
  // PCMU takes one byte per sample, and 8000 * 0.02 = 160.
  EXPECT_EQ(audio->payload.size(), 160u);  // 20 ms at 8 000 samples/s

  // The metadata packet is searched as raw text, RTP header included. One region has to carry a
  // set flag and coordinates, the other only zeros.
  const std::string& motion = capture.by_channel[4].at(0);
  EXPECT_NE(motion.find("VideoMotion"), std::string::npos) << motion;
  EXPECT_NE(motion.find("<Region3>1(10,20)(110,220)</Region3>"), std::string::npos) << motion;
  EXPECT_NE(motion.find("<Region0>0(0,0)(0,0)</Region0>"), std::string::npos) << motion;

  // What the camera received is in its log.
  auto get = camsim->WaitForLog([](const nlohmann::json& e) {
    // The event type is compared first, so the other keys are looked up only in events of that
    // type. Indexing a const JSON object by a key it lacks is not allowed, and the short circuit
    // avoids this for other events.
    return e["ev"] == "http_request" && e["kind"] == "tunnel_get" && e["cookie"] == Tunnel::kCookie;
  });
  EXPECT_TRUE(get);
  for (const char* method : {"DESCRIBE", "SETUP", "PLAY"}) {
    EXPECT_TRUE(camsim->WaitForLog([&](const nlohmann::json& e) {
      return e["ev"] == "rtsp_request" && e["method"] == method && e["via"] == "post";
    })) << method;
  }
  EXPECT_TRUE(camsim->WaitForLog([](const nlohmann::json& e) { return e["ev"] == "frame_sent" && e["key"] == true; }));
}

TEST(TunnelTest, RequestsSplitAnywhereAndJoinedAreDecoded) {
  auto camsim = StartCamsim({"--motion-interval", "0"});
  ASSERT_TRUE(camsim);
  Tunnel tunnel;
  ASSERT_TRUE(tunnel.Open(camsim->camera().http));
  // DESCRIBE in pieces of 1, 2, 3, 5 and 7 characters, each its own TCP segment, then the two
  // SETUPs encoded separately but sent in one write.
  const std::string describe = camsim_test::Base64(tunnel.Describe());
  // The lengths add up to 18, which is not a multiple of 4. The cuts fall at 1, 3, 6, 11, 18, 19,
  // 21 and so on, so they hit Base64 groups at every position, and the second round cuts them
  // differently from the first.
  const size_t pieces[] = {1, 2, 3, 5, 7};
  size_t at = 0;
  for (int i = 0; at < describe.size(); ++i) {
    // The minimum keeps the last piece within the string, whatever its length.
    const size_t n = std::min(pieces[i % 5], describe.size() - at);
    ASSERT_TRUE(tunnel.post->Send(describe.substr(at, n)));
    at += n;
    // The pause gives each piece time to leave as a segment of its own; without it the pieces
    // could be merged on the way.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  auto reply = tunnel.NextReply();
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->find("RTSP/1.0 200 OK\r\nCSeq: 1\r\n"), std::string::npos) << *reply;

  // The first SETUP has no session to name. Its reply supplies the identifier that the two later
  // ones must carry.
  const std::string setup0 = tunnel.Setup(0, "");
  ASSERT_TRUE(tunnel.post->Send(camsim_test::Base64(setup0)));
  auto first = tunnel.NextReply();
  ASSERT_TRUE(first);
  const std::string session = Tunnel::SessionOf(*first);
  ASSERT_FALSE(session.empty());
  // Building a request takes the next CSeq, so the order of these two lines decides the numbers.
  // DESCRIBE had 1 and the first SETUP 2, which leaves 3 and 4 for the replies checked below.
  const std::string setup1 = tunnel.Setup(1, session);
  const std::string setup2 = tunnel.Setup(2, session);
  // The first text may end in padding, so the decoder has to accept padding in the middle of the
  // stream, skip the line break and begin a new group.
  const std::string joined = camsim_test::Base64(setup1) + "\r\n" + camsim_test::Base64(setup2);
  ASSERT_TRUE(tunnel.post->Send(joined));
  auto second = tunnel.NextReply();
  auto third = tunnel.NextReply();
  ASSERT_TRUE(second && third);
  EXPECT_NE(second->find("CSeq: 3\r\n"), std::string::npos) << *second;
  EXPECT_NE(second->find("interleaved=2-3"), std::string::npos);
  EXPECT_NE(third->find("CSeq: 4\r\n"), std::string::npos);
  EXPECT_NE(third->find("interleaved=4-5"), std::string::npos);
  EXPECT_NE(third->find("Session: " + session), std::string::npos);
}

TEST(TunnelTest, KeepAliveAnsweredBetweenPacketsAndTeardownEndsTheStream) {
  auto camsim = StartCamsim({"--size", "320x240", "--motion-interval", "0"});
  ASSERT_TRUE(camsim);
  Tunnel tunnel;
  ASSERT_TRUE(tunnel.Open(camsim->camera().http));
  const std::string session = tunnel.Handshake();
  ASSERT_FALSE(session.empty());
  // Waits until more than twenty video packets have arrived, so that the keep-alive meets a
  // running stream. The capture itself is not needed.
  CaptureStream(tunnel, 2000, [](const Capture& c) { return c.by_channel.count(0) && c.by_channel.at(0).size() > 20; });

  // Read before the request is built, since this is the number that request will use and that the
  // reply has to repeat.
  const int cseq = tunnel.cseq;
  ASSERT_TRUE(tunnel.post->Send(camsim_test::Base64(tunnel.GetParameter(session))));
  // NextUnit only parses a stream whose packets are whole: the reply sits between two packets.
  Capture around = CaptureStream(tunnel, 2000, [](const Capture& c) { return !c.replies.empty(); });
  // The capture stops at the first reply, so a count other than one means that none came in time.
  ASSERT_EQ(around.replies.size(), 1u);
  EXPECT_EQ(around.replies[0].rfind("RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq) + "\r\n", 0), 0u)
      << around.replies[0];
  // Sound alone would bring about fifteen packets in 300 ms at one every 20 ms, so more than five
  // is an easy mark for a live stream.
  Capture after = CaptureStream(tunnel, 300, [](const Capture& c) { return c.order.size() > 5; });
  EXPECT_GT(after.order.size(), 5u) << "the stream goes on after the keep-alive";

  // This request goes out as plain text on the GET connection, not as Base64 on the POST. The log
  // entry must name that route.
  ASSERT_TRUE(tunnel.get->Send(tunnel.Teardown(session)));
  auto teardown = camsim->WaitForLog([](const nlohmann::json& e) { return e["ev"] == "teardown" && e["via"] == "get"; });
  ASSERT_TRUE(teardown);
  CaptureStream(tunnel, 300, [](const Capture&) { return false; });  // what was queued before it
  // The preceding capture used up 300 ms of leftovers, so any packet seen in this second window
  // was sent after the teardown.
  Capture silence = CaptureStream(tunnel, 400, [](const Capture&) { return false; });
  EXPECT_TRUE(silence.order.empty()) << silence.order.size() << " packets after TEARDOWN";
}

// The expected RFC 2435 header values. Type 0 is 4:2:2 and type 1 is 4:2:0 sampling; adding 64
// means that restart markers are used. Each 8-bit quantization table takes 64 bytes, so two give
// 128. The restart interval is not looked at for types below 64.
struct JpegCase {
  const char* name;
  std::vector<std::string> args;
  int type;
  int table_bytes;
  int restart_interval;
};

void PrintTo(const JpegCase& c, std::ostream* os) { *os << c.name; }

class TunnelJpegTest : public ::testing::TestWithParam<JpegCase> {};

TEST_P(TunnelJpegTest, PicturesFollowRfc2435) {
  const JpegCase& c = GetParam();
  std::vector<std::string> args = {"--video", "jpeg", "--size", "320x240", "--fps", "10", "--motion-interval", "0", "--audio", "none"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  auto camsim = StartCamsim(args);
  ASSERT_TRUE(camsim);
  Tunnel tunnel;
  ASSERT_TRUE(tunnel.Open(camsim->camera().http));
  std::string describe;
  ASSERT_FALSE(tunnel.Handshake(&describe).empty());
  EXPECT_NE(describe.find("a=rtpmap:26 JPEG/90000\r\n"), std::string::npos) << describe;
  EXPECT_EQ(describe.find("trackID=1"), std::string::npos) << "no sound track with --audio none";

  // Each marker ends a picture, so two markers guarantee two whole pictures. A third may be cut
  // short, which the loop below allows for.
  Capture capture = CaptureStream(tunnel, 3000, [](const Capture& c) {
    int markers = 0;
    if (c.by_channel.count(0)) {
      for (const auto& p : c.by_channel.at(0)) markers += ParseRtp(p)->marker;
    }
    return markers >= 2;
  });
  ASSERT_TRUE(capture.by_channel.count(0));
  // Where the next fragment must begin, counted in bytes of picture data without any headers. It
  // relies on the capture starting with the first packet of a picture.
  uint32_t expected_offset = 0;
  int pictures = 0;
  for (const std::string& packet : capture.by_channel[0]) {
    auto rtp = ParseRtp(packet);
    ASSERT_TRUE(rtp);
    EXPECT_EQ(rtp->payload_type, 26);
    // The main JPEG header is eight bytes long, and the parsing that follows reads it without
    // further size checks here.
    ASSERT_GE(rtp->payload.size(), 8u);
    auto h = camsim_test::ParseJpegHeader(rtp->payload);
    EXPECT_EQ(h.type, c.type);
    // With Q at 255 the quantization tables travel in the stream and may change from picture to
    // picture, so the first packet of each one has to bring them.
    EXPECT_EQ(h.q, 255);
    // The header counts in blocks of eight pixels: 320 / 8 = 40 and 240 / 8 = 30.
    EXPECT_EQ(h.width, 40);
    EXPECT_EQ(h.height, 30);
    EXPECT_EQ(h.offset, expected_offset) << "fragments follow each other";
    // Where the picture data starts in this payload. In a type 65 stream the first packet has 8 +
    // 4 + 4 + 128 = 144 bytes of headers and later ones 12; in type 1 it is 136 and 8.
    size_t data = 8;
    if (c.type >= 64) {
      // The interval is a 16-bit value in network order. The case with 300 needs both bytes, so a
      // value cut to one byte would be noticed.
      EXPECT_EQ(camsim_test::Be16(rtp->payload, 8), c.restart_interval);
      data += 4;
    }
    if (h.offset == 0) {
      // Quantization table header: MBZ, precision 0, length; then the tables.
      EXPECT_EQ(rtp->payload[data], 0);
      EXPECT_EQ(rtp->payload[data + 1], 0);
      EXPECT_EQ(camsim_test::Be16(rtp->payload, data + 2), c.table_bytes);
      data += 4 + static_cast<size_t>(c.table_bytes);
    }
    // Only picture data moves the offset on; counting the headers too would make the next packet's
    // check fail.
    expected_offset += static_cast<uint32_t>(rtp->payload.size() - data);
    if (rtp->marker) {
      EXPECT_EQ(rtp->payload.substr(rtp->payload.size() - 2), "\xFF\xD9") << "the picture ends with EOI";
      // The next packet starts a new picture, whose offsets count from 0 again.
      expected_offset = 0;
      ++pictures;
    }
  }
  EXPECT_GE(pictures, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Types, TunnelJpegTest,
    ::testing::Values(JpegCase{"Type1", {}, 1, 128, 0}, JpegCase{"Type0", {"--jpeg-sampling", "422"}, 0, 128, 0},
                      JpegCase{"Type65", {"--jpeg-restart", "5"}, 65, 128, 5},
                      JpegCase{"Type64", {"--jpeg-sampling", "422", "--jpeg-restart", "300"}, 64, 128, 300},
                      JpegCase{"OneTable", {"--jpeg-one-table"}, 1, 64, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Payload sizes follow from 160 samples in 20 ms. G.726 at 16 kbit/s uses 2 bits a sample, so 160
// * 2 / 8 = 40 bytes; at 40 kbit/s it uses 5 bits, which gives 100.
struct AudioCase {
  const char* codec;
  const char* rtpmap;
  int payload_type;
  size_t bytes_per_20ms;
};

void PrintTo(const AudioCase& c, std::ostream* os) { *os << c.codec; }

class TunnelAudioTest : public ::testing::TestWithParam<AudioCase> {};

TEST_P(TunnelAudioTest, SoundPacketsOfTheCodecOnChannel2) {
  const AudioCase& c = GetParam();
  auto camsim = StartCamsim({"--audio", c.codec, "--size", "160x120", "--fps", "5", "--motion-interval", "0"});
  ASSERT_TRUE(camsim);
  Tunnel tunnel;
  ASSERT_TRUE(tunnel.Open(camsim->camera().http));
  std::string describe;
  ASSERT_FALSE(tunnel.Handshake(&describe).empty());
  EXPECT_NE(describe.find(c.rtpmap), std::string::npos) << describe;
  Capture capture = CaptureStream(tunnel, 2000, [](const Capture& c) { return c.by_channel.count(2) && c.by_channel.at(2).size() >= 5; });
  ASSERT_TRUE(capture.by_channel.count(2));
  // Holds no real timestamp until the first packet has been read, which is why the comparison
  // starts with the second.
  uint32_t previous = 0;
  for (size_t i = 0; i < capture.by_channel[2].size(); ++i) {
    auto rtp = ParseRtp(capture.by_channel[2][i]);
    ASSERT_TRUE(rtp);
    EXPECT_EQ(rtp->payload_type, c.payload_type);
    EXPECT_EQ(rtp->payload.size(), c.bytes_per_20ms);
    if (i > 0) {
      // RTP time counts samples and not bytes, so the step is 160 even when a G.726 payload has
      // only 40 bytes. Unsigned subtraction keeps this right when the timestamp wraps.
      EXPECT_EQ(rtp->timestamp - previous, 160u) << "20 ms of 8 kHz samples per packet";
    }
    previous = rtp->timestamp;
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, TunnelAudioTest,
                         ::testing::Values(AudioCase{"pcmu", "a=rtpmap:0 PCMU/8000\r\n", 0, 160},
                                           AudioCase{"pcma", "a=rtpmap:8 PCMA/8000\r\n", 8, 160},
                                           AudioCase{"g726-16", "a=rtpmap:97 G726-16/8000\r\n", 97, 40},
                                           AudioCase{"g726-24", "a=rtpmap:97 G726-24/8000\r\n", 97, 60},
                                           AudioCase{"g726-32", "a=rtpmap:97 G726-32/8000\r\n", 97, 80},
                                           AudioCase{"g726-40", "a=rtpmap:97 G726-40/8000\r\n", 97, 100}),
                         [](const auto& info) {
                           std::string name = info.param.codec;
                           // Hyphens are not allowed in test names, so g726-16 becomes g72616.
                           std::erase(name, '-');
                           return name;
                         });

// Slices per picture, and the muxer's STAP-A kept on request.
TEST(TunnelTest, SlicesAndStapAOption) {
  auto camsim = StartCamsim({"--size", "320x240", "--slices", "3", "--stap-a", "--motion-interval", "0", "--audio", "none"});
  ASSERT_TRUE(camsim);
  Tunnel tunnel;
  ASSERT_TRUE(tunnel.Open(camsim->camera().http));
  ASSERT_FALSE(tunnel.Handshake().empty());
  Capture capture = CaptureStream(tunnel, 3000, [](const Capture& c) {
    return c.by_channel.count(0) && AccessUnits(c.by_channel.at(0)).size() >= 4;
  });
  auto units = AccessUnits(capture.by_channel[0]);
  ASSERT_GE(units.size(), 4u);
  EXPECT_EQ(units[0][0].nal_type(), 24) << "SPS and PPS aggregated";
  for (const auto& unit : units) {
    int slices = 0;
    for (const Rtp& rtp : unit) {
      const int t = rtp.nal_type();
      // A slice can travel whole, as type 1 or 5, or in FU-A fragments. Only the starting fragment
      // is counted, so a slice split over several packets still counts once.
      if (t == 1 || t == 5 || (t == 28 && rtp.fu_start() && (rtp.fu_type() == 1 || rtp.fu_type() == 5))) ++slices;
      if (t == 24) {
        // Aggregated units: | STAP-A | size | NALU | size | NALU | ...; count the slices in it.
        for (size_t at = 1; at + 2 < rtp.payload.size();) {
          const size_t n = camsim_test::Be16(rtp.payload, at);
          // The low five bits of the first byte are the NAL unit type.
          const int inner = static_cast<uint8_t>(rtp.payload[at + 2]) & 0x1F;
          slices += inner == 1 || inner == 5;
          at += 2 + n;
        }
      }
    }
    EXPECT_EQ(slices, 3);
  }
}

TEST(TunnelTest, SecondVideoOnChannel6ForProfile2Only) {
  auto camsim = StartCamsim({"--size", "320x240", "--second-video", "160x120@10:128", "--motion-interval", "0", "--audio", "none"});
  ASSERT_TRUE(camsim);
  for (int profile : {1, 2}) {
    Tunnel tunnel;
    // Twenty-four ones for the first profile and twenty-four twos for the second, so each tunnel
    // has a value of its own.
    ASSERT_TRUE(tunnel.Open(camsim->camera().http, profile, std::string(24, static_cast<char>('0' + profile))));
    ASSERT_FALSE(tunnel.Handshake().empty());
    // For profile 1 channel 6 should stay empty, so this condition is not met and the full 1200 ms
    // pass before its absence is accepted.
    Capture capture = CaptureStream(tunnel, 1200, [](const Capture& c) { return c.by_channel.count(6) && c.by_channel.count(0); });
    EXPECT_TRUE(capture.by_channel.count(0)) << "profile " << profile;
    EXPECT_EQ(capture.by_channel.count(6), profile == 2 ? 1u : 0u) << "profile " << profile;
    if (profile == 2) {
      EXPECT_EQ(ParseRtp(capture.by_channel[6][0])->payload_type, 96);
      EXPECT_EQ(ParseRtp(capture.by_channel[6][0])->nal_type(), 7) << "the second stream starts with its SPS";
    }
  }
}

struct BannerCase {
  const char* banner;
  const char* expected;
};

void PrintTo(const BannerCase& c, std::ostream* os) { *os << c.banner; }

class TunnelBannerTest : public ::testing::TestWithParam<BannerCase> {};

TEST_P(TunnelBannerTest, DescribeNamesTheStream) {
  auto camsim = StartCamsim({"--banner", GetParam().banner, "--size", "320x240", "--fps", "15", "--kbps", "512", "--motion-interval", "0"});
  ASSERT_TRUE(camsim);
  Tunnel tunnel;
  ASSERT_TRUE(tunnel.Open(camsim->camera().http));
  // The banner is in the DESCRIBE reply, so neither SETUP nor PLAY is needed.
  auto reply = tunnel.Request(tunnel.Describe());
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->find(GetParam().expected), std::string::npos) << *reply;
  // Checked in both directions: the vendor's name must appear in the long and short forms and must
  // be absent when the banner is none.
  EXPECT_EQ(reply->find("Vantrolux") != std::string::npos, std::string(GetParam().banner) != "none");
}

INSTANTIATE_TEST_SUITE_P(Forms, TunnelBannerTest,
                         ::testing::Values(BannerCase{"long", "\r\nServer: Vantrolux Rtsp Server 320*240*15*512\r\n"},
                                           BannerCase{"short", "\r\nServer: Vantrolux 320_240_15_512\r\n"},
                                           BannerCase{"none", "\r\nServer: tovex-camsim\r\n"}),
                         [](const auto& info) { return std::string(info.param.banner); });

// Two incomplete tunnels on plain sockets: a POST whose cookie no GET has announced, and a GET
// that asks for a tunnel without giving a cookie.
TEST(TunnelTest, PostWithoutItsGetIsRefused) {
  auto camsim = StartCamsim({});
  ASSERT_TRUE(camsim);
  TestSocket post(camsim->camera().http);
  ASSERT_TRUE(post.Send("POST /camera-media/profile1 HTTP/1.0\r\nx-sessioncookie: 999\r\nContent-Length: 32767\r\n\r\n"));
  const std::string reply = post.ReadAll(2000);
  EXPECT_EQ(reply.rfind("HTTP/1.0 403", 0), 0u) << reply;
  // The refusal must also close the connection, so the end of the stream has to be seen and not
  // only the status line.
  EXPECT_TRUE(post.eof());

  TestSocket get(camsim->camera().http);
  ASSERT_TRUE(get.Send("GET /camera-media/profile1 HTTP/1.0\r\nAccept: application/x-rtsp-tunnelled\r\n\r\n"));
  const std::string no_cookie = get.ReadAll(2000);
  EXPECT_EQ(no_cookie.rfind("HTTP/1.0 400", 0), 0u) << no_cookie;
}

}  // namespace
