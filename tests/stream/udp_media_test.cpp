// The UDP receiver on loopback sockets: the camera's RTSP connection is a real TCP pair, the camera's
// media senders real UDP sockets on 127.0.0.2 (the SETUP reply's source=), and strangers send from
// the RTSP peer's address and from another port of the camera's.
#include "sdk/stream/udp_media.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/tick/tick.h"
#include "sdk/core/client_record.h"
#include "sdk/stream/interleaved.h"
#include "support/loopback_listener.h"

namespace {

using Bytes = std::vector<uint8_t>;

int UdpOn(const char* address, uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, address, &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  *port = ntohs(a.sin_port);
  return fd;
}

void SendTo(int fd, uint16_t port, const Bytes& b) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), ssize_t(b.size()));
}

// A whole JPEG image in one packet (fragment offset 0, marker).
Bytes JpegPacket(uint16_t seq, uint8_t fill) {
  Bytes p = {0x80, 0x9A, uint8_t(seq >> 8), uint8_t(seq), 0, 0, 0, uint8_t(seq), 7, 7, 7, 7, 0, 0, 0, 0, 1, 255, 80, 60};
  p.resize(p.size() + 40, fill);
  return p;
}

class UdpMedia : public ::testing::Test {
 protected:
  void SetUp() override {
    int port = 0;
    listener_ = ListenOnLoopback(&port);
    ASSERT_GE(listener_, 0);
    rtsp_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(rtsp_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    camera_rtsp_ = accept(listener_, nullptr, nullptr);
    ASSERT_GE(camera_rtsp_, 0);
  }
  void TearDown() override {
    for (int fd : {listener_, rtsp_, camera_rtsp_})
      if (fd >= 0) close(fd);
  }
  int listener_ = -1, rtsp_ = -1, camera_rtsp_ = -1;
  ClientRecord client_;
};

TEST_F(UdpMedia, TakesOnlyTheCamerasPortsAndReportsToItsRtcpPort) {
  UdpMediaReceiver receiver(&client_, 5000);
  uint16_t ours = 0;
  ASSERT_TRUE(receiver.Bind(0, rtsp_, &ours));
  EXPECT_EQ(ours % 2, 0);
  uint16_t cam_rtp_port, cam_rtcp_port, stranger_port, peer_port;
  const int cam_rtp = UdpOn("127.0.0.2", &cam_rtp_port), cam_rtcp = UdpOn("127.0.0.2", &cam_rtcp_port);
  const int stranger = UdpOn("127.0.0.2", &stranger_port);  // the camera's address, not its port
  const int rtsp_peer = UdpOn("127.0.0.1", &peer_port);     // the RTSP server's address, not the source
  ASSERT_GE(cam_rtp, 0);
  ASSERT_GE(stranger, 0);
  receiver.SetPeer(0, rtsp_,
                   "RTP/AVP;unicast;client_port=" + std::to_string(ours) + "-" + std::to_string(ours + 1) +
                       ";source=127.0.0.2;server_port=" + std::to_string(cam_rtp_port) + "-" +
                       std::to_string(cam_rtcp_port) + ";ssrc=07070707");
  receiver.Start(VideoCodec::kJpeg, rtsp_, nullptr, GetTickCount());

  SendTo(stranger, ours, JpegPacket(1, 0xEE));
  SendTo(rtsp_peer, ours, JpegPacket(1, 0xDD));
  SendTo(cam_rtcp, ours, JpegPacket(1, 0xCC));  // the camera's RTCP port sending to our RTP port
  SendTo(cam_rtp, ours, JpegPacket(1, 0x11));
  const Bytes rtcp = {0x80, 200, 0, 6, 7, 7, 7, 7, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 9};
  SendTo(cam_rtcp, uint16_t(ours + 1), rtcp);

  // The camera's image (once its first-packet wait is over) and its sender report; nothing else.
  uint8_t buffer[kReceiveBufferSize];
  std::vector<std::pair<int32_t, Bytes>> got;
  while (got.size() < 2) {
    int32_t n = 0;
    const int32_t channel = receiver.Read(buffer, sizeof buffer, &n);
    ASSERT_NE(channel, kReadFailed);
    got.emplace_back(channel, Bytes(buffer, buffer + n));
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got[0], (std::pair<int32_t, Bytes>{0, JpegPacket(1, 0x11)}));
  EXPECT_EQ(got[1], (std::pair<int32_t, Bytes>{1, rtcp}));

  // Receiver reports go to the camera's RTCP port, from our odd port.
  const Bytes rr = {0x81, 201, 0, 7, 1, 1, 1, 1};
  receiver.SendRtcp(1, rr.data(), int32_t(rr.size()));
  pollfd f{cam_rtcp, POLLIN, 0};
  ASSERT_EQ(poll(&f, 1, 2000), 1);
  uint8_t in[64];
  sockaddr_in from{};
  socklen_t from_length = sizeof from;
  const ssize_t n = recvfrom(cam_rtcp, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
  EXPECT_EQ(Bytes(in, in + n), rr);
  EXPECT_EQ(ntohs(from.sin_port), ours + 1);

  // A stop wakes the receiver at once; the counters are published on the way.
  receiver.Wake();
  int32_t length = 0;
  EXPECT_EQ(receiver.Read(buffer, sizeof buffer, &length), kReadFailed);
  EXPECT_EQ(client_.receive_loss.foreign.load(), 3u);
  EXPECT_EQ(client_.receive_loss.received.load(), 1u);
  for (int fd : {cam_rtp, cam_rtcp, stranger, rtsp_peer}) close(fd);
}

// The camera closing its RTSP connection ends the stream at once, with no wait for the stall time.
TEST_F(UdpMedia, TheCamerasCloseEndsTheStream) {
  UdpMediaReceiver receiver(&client_, 60000);
  uint16_t ours = 0;
  ASSERT_TRUE(receiver.Bind(0, rtsp_, &ours));
  receiver.SetPeer(0, rtsp_, "RTP/AVP;unicast;client_port=" + std::to_string(ours) + "-" + std::to_string(ours + 1));
  receiver.Start(VideoCodec::kH264, rtsp_, nullptr, GetTickCount());
  const char reply[] = "RTSP/1.0 200 OK\r\nCSeq: 9\r\n\r\n";  // a keep-alive's reply: read and dropped
  ASSERT_EQ(send(camera_rtsp_, reply, sizeof reply - 1, 0), ssize_t(sizeof reply - 1));
  close(camera_rtsp_);
  camera_rtsp_ = -1;
  uint8_t buffer[kReceiveBufferSize];
  int32_t n = 0;
  const uint32_t start = GetTickCount();
  EXPECT_EQ(receiver.Read(buffer, sizeof buffer, &n), kReadFailed);
  EXPECT_LT(GetTickCount() - start, 30000u);
}

// A camera whose pictures stopped may go on sending its sender reports: they do not keep the stream
// alive, the stall ends it (they once did, so that a stalled camera was never reconnected).
TEST_F(UdpMedia, SenderReportsAloneDoNotKeepAStalledStreamAlive) {
  UdpMediaReceiver receiver(&client_, 600);
  uint16_t ours = 0;
  ASSERT_TRUE(receiver.Bind(0, rtsp_, &ours));
  uint16_t cam_rtp_port, cam_rtcp_port;
  const int cam_rtp = UdpOn("127.0.0.1", &cam_rtp_port), cam_rtcp = UdpOn("127.0.0.1", &cam_rtcp_port);
  ASSERT_GE(cam_rtp, 0);
  ASSERT_GE(cam_rtcp, 0);
  receiver.SetPeer(0, rtsp_,
                   "RTP/AVP;unicast;client_port=" + std::to_string(ours) + "-" + std::to_string(ours + 1) +
                       ";server_port=" + std::to_string(cam_rtp_port) + "-" + std::to_string(cam_rtcp_port));
  receiver.Start(VideoCodec::kJpeg, rtsp_, nullptr, GetTickCount());
  SendTo(cam_rtp, ours, JpegPacket(1, 0x11));
  const Bytes sr = {0x80, 200, 0, 6, 7, 7, 7, 7, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 9};
  // Sender reports every 100 ms, for at most 3 s, from a thread of their own.
  std::atomic<bool> done{false};
  std::thread reports([&] {
    for (int i = 0; i < 30 && !done; ++i) {
      SendTo(cam_rtcp, uint16_t(ours + 1), sr);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  uint8_t buffer[kReceiveBufferSize];
  const uint32_t start = GetTickCount();
  int32_t channel = 0, n = 0, pictures = 0;
  while ((channel = receiver.Read(buffer, sizeof buffer, &n)) != kReadFailed && GetTickCount() - start < 5000)
    pictures += channel == 0;
  done = true;
  reports.join();
  EXPECT_EQ(channel, kReadFailed);
  EXPECT_EQ(pictures, 1);
  EXPECT_LT(GetTickCount() - start, 2500u) << "the stall was noticed after the reports ended, not after 600 ms";
  close(cam_rtp);
  close(cam_rtcp);
}

}  // namespace
