// An rtspu:// client through the public API against tovex-camsim sending RTP over UDP with seeded
// loss, reordering and duplicates. The simulator logs what it did to each packet (udp_fault) and
// which packets made each picture (frame_sent); from that log the test works out which pictures
// arrived whole after a key frame with nothing lost since it, and the recording must hold exactly
// those, read by FFmpeg without a decoder complaint, while KVNET_GetReceiveLoss's counters match the
// log's losses, reorderings and copies.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "camsim/camsim_process.h"
#include "integration/live_client_fixture.h"
#include "support/shell.h"

namespace tovex::testing {
namespace {

// What the simulator's log says reached the client: per picture, whether it arrived whole, and the
// packets lost, held back and copied.
struct SentStream {
  struct Picture {
    int index = 0;
    bool key = false;
    bool whole = true;
  };
  std::vector<Picture> pictures;  // in the order sent
  int packets = 0;                // RTP packets of the pictures, each once
  int lost = 0;                   // never sent
  int stranded = 0;               // held back behind more packets than followed them: still held at the end
  int delayed = 0;                // held back and sent later (stranded ones not counted)
  int duplicated = 0;

  // The key-frame pattern ("K" a key frame, "." another) of the pictures a client must show: each
  // whole picture from a whole key frame on, until a picture that is not whole.
  std::string Expected() const {
    std::string out;
    bool clean = false;
    for (const Picture& p : pictures) {
      clean = p.whole && (p.key || clean);
      if (clean) out += p.key ? "K" : ".";
    }
    return out;
  }
};

SentStream ReadSent(const std::vector<nlohmann::json>& log) {
  std::map<uint16_t, nlohmann::json> faults;
  std::vector<nlohmann::json> frames;
  for (const auto& e : log) {
    if (e["ev"] == "udp_fault") faults[e["seq"].get<uint16_t>()] = e;
    if (e["ev"] == "frame_sent" && e.value("transport", "") == "udp" && e["stream"] == "video") frames.push_back(e);
  }
  // The packets in the order they were handed to the sender; a held packet goes out once `by` packets
  // sent as they came have followed it (the sender counts only those), else it is still held at the end.
  std::vector<uint16_t> order;
  for (const auto& f : frames) {
    for (uint16_t s = f["first_seq"];; ++s) {
      order.push_back(s);
      if (s == f["last_seq"].get<uint16_t>()) break;
    }
  }
  SentStream sent;
  sent.packets = int(order.size());
  std::set<uint16_t> missing;
  std::vector<int> in_order_after(order.size() + 1, 0);  // packets sent as they came from position i on
  for (size_t i = order.size(); i-- > 0;) {
    const auto f = faults.find(order[i]);
    in_order_after[i] = in_order_after[i + 1] + ((f == faults.end() || f->second["what"] == "duplicated") ? 1 : 0);
  }
  for (size_t i = 0; i < order.size(); ++i) {
    const auto f = faults.find(order[i]);
    if (f == faults.end()) continue;
    const std::string what = f->second["what"];
    if (what == "lost") {
      ++sent.lost;
      missing.insert(order[i]);
    } else if (what == "delayed") {
      if (in_order_after[i + 1] < f->second["by"].get<int>()) {
        ++sent.stranded;
        missing.insert(order[i]);
      } else {
        ++sent.delayed;
      }
    } else if (what == "duplicated") {
      ++sent.duplicated;
    }
  }
  for (const auto& f : frames) {
    SentStream::Picture p{f["index"].get<int>(), f["key"].get<bool>(), true};
    for (uint16_t s = f["first_seq"];; ++s) {
      if (missing.count(s)) p.whole = false;
      if (s == f["last_seq"].get<uint16_t>()) break;
    }
    sent.pictures.push_back(p);
  }
  return sent;
}

class UdpLoss : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/udp_lossXXXXXX";
    dir_ = mkdtemp(tmpl);
    log_path_ = dir_ / "sdk.log";
    setenv("TOVEXLINK_LOG", log_path_.c_str(), 1);
    EventLog::Get().Clear();
    ASSERT_EQ(KVNET_Startup(0, 0, &EventLog::Callback, 0), 1);
    KVNET_SetWaitTime(5, 1, 1);
  }
  void TearDown() override {
    KVNET_Cleanup();
    unsetenv("TOVEXLINK_LOG");
    std::filesystem::remove_all(dir_);
  }
  std::string SdkLog() {
    std::ifstream in(log_path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::filesystem::path dir_, log_path_;
};

// What ffmpeg reports at warning level while decoding the file, without the H.264 format chunk's
// known warning.

// The decoded pictures of the file as a key-frame pattern ("K" a key frame, "." another).
std::string RecordedPattern(const std::string& avi) {
  std::stringstream in(ShellOutput("ffprobe -v error -select_streams v:0 -show_entries frame=key_frame -of csv=p=0 '" + avi + "'"));
  std::string line, out;
  while (std::getline(in, line)) {
    if (!line.empty()) out += line[0] == '1' ? "K" : ".";
  }
  return out;
}

struct LossCase {
  const char* name;
  const char* seed;
};

void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

class UdpLossSeeds : public UdpLoss, public ::testing::WithParamInterface<LossCase> {};

TEST_P(UdpLossSeeds, RecordsExactlyThePicturesThatArrivedClean) {
  // A small picture at 50 per second in packets of 200 bytes: about a dozen packets a picture, so
  // that a packet held back by up to 8 comes within the receiver's 50 ms wait.
  std::string error;
  auto camsim = CamsimProcess::Start({"--rtsp-path", "/stream1", "--size", "160x120", "--fps", "50", "--gop", "10",
                                      "--kbps", "1000", "--rtp-size", "200", "--audio", "none", "--transport", "udp",
                                      "--rtsp-frames", "150", "--udp-loss", "2", "--udp-reorder", "5", "--udp-duplicate", "1",
                                      "--udp-seed", GetParam().seed},
                                     &error);
  ASSERT_TRUE(camsim) << error;
  KVNET_HOST_PARAM p;
  memset(&p, 0, sizeof p);
  p.source_kind = 1;
  p.view_enabled = 1;
  snprintf(p.server_address, sizeof p.server_address, "rtspu://127.0.0.1:%u/stream1", unsigned(camsim->camera().rtsp));
  KVNET_HANDLE h = KVNET_ClientStart(&p);
  ASSERT_NE(h, nullptr);
  // Begun before the first picture arrives, the recording may hold every picture of the stream.
  const std::string avi = (dir_ / "lossy.avi").string();
  ASSERT_EQ(KVNET_ClientStartRecord(h, avi.c_str(), 0), 1);
  ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_LINK, KVNET_LINK_CONNECTED, 1, 10000))
      << EventLog::Get().LinkSequence() << "\n" << SdkLog();
  ASSERT_TRUE(camsim->WaitForLog([](const nlohmann::json& e) { return e["ev"] == "video_ended"; }, 15000));
  // The last packets on their way and the last gap given up (50 ms): wait until the count stays.
  KVNET_RECEIVE_LOSS loss{};
  for (int i = 0; i < 20; ++i) {
    KVNET_RECEIVE_LOSS now{};
    ASSERT_EQ(KVNET_GetReceiveLoss(h, &now), 1);
    if (i > 0 && now.packets_received == loss.packets_received && now.packets_lost == loss.packets_lost) break;
    loss = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  KVNET_ClientStopRecord(h);
  ASSERT_EQ(KVNET_GetReceiveLoss(h, &loss), 1);
  KVNET_ClientStop(h);

  const SentStream sent = ReadSent(camsim->ReadLog());
  ASSERT_GE(sent.pictures.size(), 150u);
  ASSERT_TRUE(sent.pictures.front().key);
  ASSERT_GT(sent.lost, 0);
  ASSERT_GT(sent.delayed, 0);
  ASSERT_GT(sent.duplicated, 0);
  // The kernel may drop a few packets on loopback: the counters agree within 1 % of the packets sent.
  // A packet held back by at most 8 comes within the receiver's wait unless the simulator stalls
  // (a loaded machine): then its gap was given up (counted lost) before it came (too late).
  const int slack = std::max(1, sent.packets / 100);
  const int lost = sent.lost + sent.stranded;
  EXPECT_NEAR(int(loss.packets_lost - loss.packets_too_late), lost, slack) << SdkLog();
  EXPECT_NEAR(int(loss.packets_late + loss.packets_too_late), sent.delayed, slack);
  EXPECT_LE(int(loss.packets_too_late), slack);
  EXPECT_NEAR(int(loss.packets_duplicate), sent.duplicated, slack);
  EXPECT_NEAR(int(loss.packets_received), sent.packets - lost + sent.duplicated, slack);
  EXPECT_EQ(loss.packets_foreign, 0u);

  EXPECT_EQ(FfmpegComplaints(avi), "");
  const std::string expected = sent.Expected();
  ASSERT_GT(expected.size(), 20u) << "too few clean pictures to tell";
  ASSERT_LT(expected.size(), sent.pictures.size()) << "the faults broke no picture";
  // With exactly the losses the log shows, exactly the pictures it shows arriving clean: a group of
  // pictures is clean up to its first broken one, so the key-frame pattern names the pictures.
  if (int(loss.packets_lost) == lost && loss.packets_too_late == 0) {
    EXPECT_EQ(RecordedPattern(avi), expected);
    EXPECT_EQ(int(loss.pictures_dropped), int(sent.pictures.size() - expected.size()));
  } else {
    // Packets the kernel dropped or the receiver gave up on break pictures the log shows whole: fewer
    // pictures, never more.
    const std::string recorded = RecordedPattern(avi);
    fprintf(stderr, "more lost than the log shows (%u of %d): %s recorded of %s\n", loss.packets_lost, lost,
            recorded.c_str(), expected.c_str());
    EXPECT_LE(recorded.size(), expected.size());
    EXPECT_FALSE(recorded.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, UdpLossSeeds, ::testing::Values(LossCase{"seed1", "1"}, LossCase{"seed2", "20261225"}),
                         [](const ::testing::TestParamInfo<LossCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tovex::testing
