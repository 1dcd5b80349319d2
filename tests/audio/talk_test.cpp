// Talk-back against a scripted camera on loopback, capturing from a real ALSA capture PCM that reads a
// file of the test.
#include "sdk/audio/talk.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/wave_test_support.h"
#include "sdk/core/client_record.h"
#include "sdk/exports.h"

namespace {

using namespace wave_test;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// G.711 mu-law expansion, written here from the standard so that the check does not use the codec
// library under test.
int16_t MuLawToLinear(uint8_t u) {
  // Mu-law bytes travel inverted, with sign, exponent and mantissa in the result. 0xFF becomes
  // 0x00, so t is 0x84 and the sample 0. 0x00 becomes 0xFF: (15 << 3) + 0x84 = 252, shifted by 7
  // to 32256, and the sign bit gives 132 - 32256 = -32124.
  u = uint8_t(~u);
  int t = ((u & 0x0F) << 3) + 0x84;
  t <<= (u & 0x70) >> 4;
  return int16_t((u & 0x80) ? 0x84 - t : t - 0x84);
}

// What the camera side saw on one talk connection.
struct TalkConnection {
  std::string request;
  // Stamped when reading of the request ends, so the difference between two connections measures
  // the client's retry wait.
  Clock::time_point asked;
  std::vector<std::vector<uint8_t>> frames;  // the n bytes after each 8-byte prefix
  std::vector<std::string> faults;           // prefixes that break the packet format
  size_t trailing_bytes = 0;                 // bytes after the last whole packet
  // Set once the camera has finished with the connection. The other fields no longer change after
  // that.
  bool ended = false;
};

// A camera that answers each talk connection with the reply of its script (the last entry repeats) and
// reads voice packets until the client closes, or closes itself after close_after packets.
class ScriptedCamera {
 public:
  struct Step {
    std::string reply;
    size_t close_after = 0;  // 0 = never
  };

  // The script needs at least one step. The zeroed address asks the kernel for a free port, which
  // getsockname reads back. If a socket call fails, port_ stays 0 and no thread starts; Aim checks
  // for that.
  explicit ScriptedCamera(std::vector<Step> script) : script_(std::move(script)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // The thread polls the listener, so it is joined before the listener is closed. Its polls last
  // at most 20 ms, which bounds how long it takes to notice done_.
  ~ScriptedCamera() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }
  uint16_t port() const { return port_; }
  size_t Connections() {
    std::lock_guard<std::mutex> g(mutex_);
    return connections_.size();
  }
  size_t Packets(size_t connection) {
    std::lock_guard<std::mutex> g(mutex_);
    return connection < connections_.size() ? connections_[connection].frames.size() : 0;
  }
  bool Asked(size_t connection) {
    std::lock_guard<std::mutex> g(mutex_);
    return connection < connections_.size() && !connections_[connection].request.empty();
  }
  bool Ended(size_t connection) {
    std::lock_guard<std::mutex> g(mutex_);
    return connection < connections_.size() && connections_[connection].ended;
  }
  // Returns a copy, so a test can inspect it without the lock while the camera goes on serving.
  std::vector<TalkConnection> Seen() {
    std::lock_guard<std::mutex> g(mutex_);
    return connections_;
  }

 private:
  // Fills buf with n bytes; false when the peer closed first or the camera shuts down.
  bool ReceiveAll(int fd, uint8_t* buf, size_t n, size_t* got) {
    *got = 0;
    // Polling in short slices lets a silent peer's connection still notice done_. On failure *got
    // holds the bytes that did arrive, which the caller counts as trailing. With n = 0 the loop is
    // skipped and the result is true, as an empty frame needs.
    while (*got < n) {
      pollfd p{fd, POLLIN, 0};
      if (done_) return false;
      if (poll(&p, 1, 20) <= 0) continue;
      const ssize_t r = recv(fd, buf + *got, n - *got, 0);
      if (r <= 0) return false;
      *got += size_t(r);
    }
    return true;
  }
  // Serves one connection at a time; a further client waits in the listen backlog until the
  // current one has ended. Tests rely on this: a packet on connection 1 means that connection 0 is
  // over.
  void Serve() {
    while (!done_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ServeConnection(fd);
      close(fd);
    }
  }
  void ServeConnection(int fd) {
    size_t index;
    {
      std::lock_guard<std::mutex> g(mutex_);
      index = connections_.size();
      connections_.emplace_back();
    }
    // Clamping repeats the last step: with two steps, connections 0, 1, 2 and 3 use steps 0, 1, 1
    // and 1.
    const Step& step = script_[std::min(index, script_.size() - 1)];
    std::string request;
    uint8_t c;
    size_t got;
    // Reads byte by byte to stop right after the blank line, since bytes read beyond it would be
    // lost to the packet loop below. The 1024-byte cap ends a request that has no blank line.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 1024 && ReceiveAll(fd, &c, 1, &got))
      request.push_back(char(c));
    {
      std::lock_guard<std::mutex> g(mutex_);
      connections_[index].request = request;
      connections_[index].asked = Clock::now();
    }
    if (step.reply.empty()) {  // no answer at all: the connection is simply closed
      std::lock_guard<std::mutex> g(mutex_);
      connections_[index].ended = true;
      return;
    }
    // Without MSG_NOSIGNAL, a client that has already closed could raise SIGPIPE and end the whole
    // test process.
    send(fd, step.reply.data(), step.reply.size(), MSG_NOSIGNAL);
    for (;;) {
      uint8_t prefix[8];
      // A close between two packets leaves got at 0 and adds nothing; a close after three bytes of
      // a prefix adds 3.
      if (!ReceiveAll(fd, prefix, 8, &got)) {
        std::lock_guard<std::mutex> g(mutex_);
        connections_[index].trailing_bytes += got;
        break;
      }
      // Both words are little-endian: A4 00 00 00 gives 164, the number of bytes that follow. The
      // cast keeps a high fourth byte from being shifted into the sign bit of an int.
      const uint32_t word0 = prefix[0] | prefix[1] << 8 | prefix[2] << 16 | uint32_t(prefix[3]) << 24;
      const uint32_t word1 = prefix[4] | prefix[5] << 8 | prefix[6] << 16 | uint32_t(prefix[7]) << 24;
      // The mask limits the frame to 1023 bytes even when the prefix is wrong. Such a prefix is
      // recorded as a fault below, and reading goes on with the masked length.
      std::vector<uint8_t> frame(word0 & 0x3FF);
      const bool whole = ReceiveAll(fd, frame.data(), frame.size(), &got);
      // Locked only after the receive, so the test's queries are not held up while the camera
      // waits for voice.
      std::lock_guard<std::mutex> g(mutex_);
      TalkConnection& conn = connections_[index];
      if (word0 > 0x3FF || word1 != 0) conn.faults.push_back("bad prefix");
      if (!whole) {
        conn.trailing_bytes += 8 + got;
        break;
      }
      conn.frames.push_back(std::move(frame));
      // The frame is stored before the comparison, so a close_after of 5 leaves exactly five
      // frames in the record.
      if (step.close_after && conn.frames.size() == step.close_after) break;
    }
    std::lock_guard<std::mutex> g(mutex_);
    connections_[index].ended = true;
  }

  // The thread reads the script without the lock, which is sound because it is const. mutex_
  // guards connections_ alone. The thread starts in the constructor's body, when all members
  // exist, and is joined before any is destroyed.
  const std::vector<Step> script_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<TalkConnection> connections_;
};

// The version matters: TalkRefusalTest expects the same 200 status under HTTP/1.1 to be refused.
const char kOk[] = "HTTP/1.0 200 OK\r\nContent-Type: audio/basic\r\n\r\n";
const std::string kRequest = "GET /Talking?Encode=PCMU HTTP/1.0\r\nUser-Agent: Tovex/1.0\r\n\r\n";

class TalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    AlsaConfig::SetPaced(true);  // the microphone delivers a block every 20 ms
    alsa_.SetCapture(Tone(1000, 3.0));
    client_.host.source_kind = 1;
    strcpy(client_.host_name, "127.0.0.1");
  }
  // Call this before talk starts, since it puts the camera's port into the client record.
  void Aim(const ScriptedCamera& camera) {
    ASSERT_NE(camera.port(), 0);
    client_.address_port = camera.port();
  }
  TempDir dir_;
  // Built from dir_, so it must stay declared after it.
  AlsaConfig alsa_{dir_};
  ClientRecord client_;
};

TEST_F(TalkTest, SendsTheCapturedToneAsMuLawVoicePackets) {
  ScriptedCamera camera({{kOk}});
  Aim(camera);
  ASSERT_EQ(KVNET_ClientStartTalk(&client_), 1);
  ASSERT_NE(client_.talk, nullptr);
  // Thirty packets of 160 samples are 4800 samples, or 0.6 s at 8 kHz: enough to measure the tone,
  // and well within the 3 s of captured sound.
  ASSERT_TRUE(WaitUntil([&] { return camera.Packets(0) >= 30; }));
  KVNET_ClientStopTalk(&client_);
  EXPECT_EQ(client_.talk, nullptr);
  // The camera notices the close on its own thread. Reading the record earlier could miss the last
  // frames or a cut packet's trailing bytes.
  ASSERT_TRUE(WaitUntil([&] { return camera.Ended(0); }));

  const std::vector<TalkConnection> seen = camera.Seen();
  ASSERT_EQ(seen.size(), 1u);
  const TalkConnection& conn = seen[0];
  EXPECT_EQ(conn.request, kRequest);
  EXPECT_TRUE(conn.faults.empty());
  EXPECT_EQ(conn.trailing_bytes, 0u);  // every length field announced exactly the bytes that followed
  std::vector<int16_t> decoded;
  for (const std::vector<uint8_t>& f : conn.frames) {
    ASSERT_EQ(f.size(), 164u);  // 320 samples at 16 kHz: 160 mu-law bytes and the 4-byte header
    EXPECT_EQ(f[0], 0x00);
    EXPECT_EQ(f[1], 0x01);
    // The last two header bytes give the payload in units of two bytes, low byte first: 80 gives 4
    // + 2 * 80 = 164.
    EXPECT_EQ(4 + 2 * size_t(f[2] | f[3] << 8), f.size());
    for (size_t i = 4; i < f.size(); ++i) decoded.push_back(MuLawToLinear(f[i]));
  }
  // Also checks the halving of the sample rate: 16 kHz samples passed on unreduced would read as
  // 500 Hz here.
  EXPECT_EQ(DominantFrequency(decoded, 8000), 1000);
}

TEST_F(TalkTest, ReconnectsAndAsksAgainWhenTheCameraCloses) {
  ScriptedCamera camera({{kOk, /*close_after=*/5}, {kOk}});
  Aim(camera);
  ASSERT_EQ(KVNET_ClientStartTalk(&client_), 1);
  // Packets on the second connection show that the client both reconnected and had its new request
  // accepted.
  ASSERT_TRUE(WaitUntil([&] { return camera.Packets(1) >= 3; }));
  KVNET_ClientStopTalk(&client_);
  const std::vector<TalkConnection> seen = camera.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].frames.size(), 5u);
  EXPECT_EQ(seen[1].request, kRequest);
  EXPECT_TRUE(seen[1].faults.empty());
}

struct RefusalCase {
  const char* name;
  const char* reply;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class TalkRefusalTest : public TalkTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(TalkRefusalTest, IsRetriedAfterTheRetryWaitWithoutSendingVoice) {
  ScriptedCamera camera({{GetParam().reply}});
  Aim(camera);
  constexpr uint32_t kWaitMs = 300;  // the retry wait, shortened from its 10 s
  // Built directly instead of through KVNET_ClientStartTalk, because the constructor takes the
  // retry wait.
  CTalk2VS talk(&client_, kWaitMs);
  ASSERT_EQ(talk.Start(), 0);
  // A third request means that two waits have passed, which gives two gaps to measure.
  ASSERT_TRUE(WaitUntil([&] { return camera.Asked(2); }));
  talk.Stop();
  const std::vector<TalkConnection> seen = camera.Seen();
  // A further attempt may begin before Stop takes effect, so more than three connections are
  // allowed.
  ASSERT_GE(seen.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[i].request, kRequest);
    EXPECT_TRUE(seen[i].frames.empty());
    if (i > 0) {
      // Only a lower bound, as a busy machine may delay an attempt but must not make it early.
      EXPECT_GE(seen[i].asked - seen[i - 1].asked, milliseconds(kWaitMs));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Replies, TalkRefusalTest,
                         ::testing::Values(RefusalCase{"Http11", "HTTP/1.1 200 OK\r\n\r\n"},
                                           RefusalCase{"Forbidden", "HTTP/1.0 403 Forbidden\r\n\r\n"},
                                           RefusalCase{"Silent close", ""}),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           // GoogleTest parameter names may not contain spaces, so "Silent close"
                           // becomes "Silentclose".
                           n.erase(std::remove(n.begin(), n.end(), ' '), n.end());
                           return n;
                         });

TEST_F(TalkTest, StopTalkDuringTheRetryWaitReturnsPromptly) {
  ScriptedCamera camera({{"HTTP/1.1 200 OK\r\n\r\n"}});
  Aim(camera);
  ASSERT_EQ(KVNET_ClientStartTalk(&client_), 1);
  ASSERT_TRUE(WaitUntil([&] { return camera.Asked(0); }));
  std::this_thread::sleep_for(milliseconds(100));  // refused: the object waits its 10 s
  const Clock::time_point t0 = Clock::now();
  KVNET_ClientStopTalk(&client_);
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - t0);
  // The limit lies far below the 10 s wait, so a slow machine passes while a Stop that sleeps
  // through the wait fails.
  EXPECT_LT(took, milliseconds(2000)) << "StopTalk waited out the retry wait";
  RecordProperty("stop_ms", int(took.count()));
  EXPECT_EQ(camera.Connections(), 1u);  // no second attempt within the 10 s
  EXPECT_EQ(client_.talk, nullptr);
}

TEST_F(TalkTest, MissingMicrophoneIsRetriedLikeAFailedAttempt) {
  TempDir no_device_dir;
  AlsaConfig no_device(no_device_dir, /*device=*/false);
  ScriptedCamera camera({{kOk}});
  Aim(camera);
  CTalk2VS talk(&client_, 200);
  ASSERT_EQ(talk.Start(), 0);
  // The camera accepts the first request, so a second one shows that the attempt failed on the
  // client's side and was repeated.
  ASSERT_TRUE(WaitUntil([&] { return camera.Asked(1); }));
  EXPECT_TRUE(talk.IsRunning());
  talk.Stop();
  for (const TalkConnection& c : camera.Seen()) EXPECT_TRUE(c.frames.empty());
}

TEST_F(TalkTest, StartTalkReplacesTheRunningObject) {
  ScriptedCamera camera({{kOk}});
  Aim(camera);
  EXPECT_EQ(KVNET_ClientStartTalk(nullptr), 0);
  KVNET_ClientStopTalk(nullptr);
  KVNET_ClientStopTalk(&client_);  // nothing to stop

  ASSERT_EQ(KVNET_ClientStartTalk(&client_), 1);
  ASSERT_TRUE(WaitUntil([&] { return camera.Packets(0) >= 2; }));
  // No StopTalk in between: starting again must itself end the old connection. If it stayed open,
  // the camera would never reach the second one and the next wait would fail.
  ASSERT_EQ(KVNET_ClientStartTalk(&client_), 1);
  ASSERT_TRUE(WaitUntil([&] { return camera.Packets(1) >= 2; }));
  EXPECT_TRUE(camera.Ended(0));  // the first connection was closed
  KVNET_ClientStopTalk(&client_);
}

TEST_F(TalkTest, StartTalkRefusesSourceKindTwo) {
  ScriptedCamera camera({{kOk}});
  Aim(camera);
  client_.host.source_kind = 2;
  EXPECT_EQ(KVNET_ClientStartTalk(&client_), 0);
  EXPECT_EQ(client_.talk, nullptr);
  // Leaves time for a connection made by a background thread to show up before the count is
  // checked.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(camera.Connections(), 0u);
}

}  // namespace
