// RTP over UDP for the standard RTSP client (RFC 3550; RFC 2326 section 12.39's client_port,
// server_port and source): for each stream (video 0, audio 1) an even/odd pair of UDP ports bound
// on the local address of the RTSP connection, RTP on the even one and RTCP on the odd one.
//
//   - Packets are taken only from the camera's address (the SETUP reply's source=, else the RTSP
//     peer) and the ports its reply gave (server_port=a-b; any port of that address when it gave
//     none); the rest is dropped and counted.
//   - Video RTP goes through an RtpReorderBuffer and an RtpLossGate (whole pictures only, see
//     sdk/stream/loss_gate.h), audio RTP through a reorder buffer alone; RTCP as it comes.
//   - Read hands the units on one by one in the interleaved numbering (channel 2*stream for RTP,
//     2*stream+1 for RTCP) and waits with poll on the sockets, the RTSP connection and a wake-up
//     event, bounded by the reorder buffers' deadlines and the stall time: no packet for stall_ms
//     is a lost stream, as on TCP.
//   - The counts go to the client record's receive_loss (KVNET_GetReceiveLoss), and a log line
//     says what was lost, at most once a second.
//
// Threads: everything on the receiver thread but Wake, which any thread may call (a stop).
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "sdk/stream/live_session.h"
#include "sdk/stream/loss_gate.h"
#include "sdk/stream/rtp_media.h"
#include "sdk/stream/rtp_reorder.h"

struct ClientRecord;

class UdpMediaReceiver final : public IMediaReceiver {
 public:
  static constexpr int32_t kStreams = 2;

  // client: not owned, outlives the receiver.
  UdpMediaReceiver(ClientRecord* client, int32_t stall_ms);
  ~UdpMediaReceiver() override;
  UdpMediaReceiver(const UdpMediaReceiver&) = delete;
  UdpMediaReceiver& operator=(const UdpMediaReceiver&) = delete;

  // Closes every stream's sockets (a new connection binds anew).
  void CloseStreams();
  // Binds the pair of `stream` on the local address of rtsp_socket; *rtp_port is the even port.
  // false (with a log line) when no pair can be had.
  bool Bind(int32_t stream, int32_t rtsp_socket, uint16_t* rtp_port);
  // Takes the camera's address and ports from the SETUP reply's Transport field.
  void SetPeer(int32_t stream, int32_t rtsp_socket, const std::string& transport);
  // The stream begins: media receives the RTCP statistics of the packets the gate drops.
  void Start(VideoCodec codec, int32_t rtsp_socket, RtpMediaAdapter* media, uint32_t now);

  int32_t Read(uint8_t* buffer, int32_t capacity, int32_t* length) override;
  void LogLoss() const override;
  // An RTCP packet for the camera, `channel` being the stream's RTCP channel (1 or 3).
  void SendRtcp(int32_t channel, const uint8_t* data, int32_t n);

  void Wake();   // any thread: Read returns kReadFailed at once
  void Rearm();  // a wake-up given before a new connection is forgotten

  bool bound(int32_t stream) const { return stream >= 0 && stream < kStreams && streams_[stream].rtp >= 0; }

 private:
  enum class Failure { kNone, kStalled, kClosed, kReceive, kStopped };
  struct Stream {
    int32_t rtp = -1, rtcp = -1;
    uint16_t local_rtp = 0;  // the even port bound here
    sockaddr_storage peer{};  // the camera's address; the ports apart
    socklen_t peer_length = 0;
    uint16_t peer_rtp = 0, peer_rtcp = 0;  // 0: not given (any port of the address)
    RtpReorderBuffer reorder;
  };
  struct Unit {
    int32_t channel;
    std::vector<uint8_t> bytes;
  };

  void Queue(int32_t channel, const uint8_t* p, int32_t n);
  // Takes what one socket holds (a bounded number of datagrams).
  void Drain(int32_t stream, bool rtcp, uint32_t now);
  bool FromCamera(const Stream& s, bool rtcp, const sockaddr_storage& from, socklen_t length);
  void Publish(uint32_t now);
  void NoteOversized();  // a datagram longer than the connection loop's buffer: dropped, said once

  ClientRecord* const client_;  // not owned
  const int32_t stall_ms_;
  int32_t wake_ = -1;  // an eventfd
  int32_t rtsp_socket_ = -1;  // not owned: the session's
  Stream streams_[kStreams];
  RtpLossGate gate_;
  RtpLossGate::Sink pass_, drop_;
  RtpReorderBuffer::Output video_out_, audio_out_;
  RtpMediaAdapter* media_ = nullptr;  // not owned
  std::deque<Unit> queue_;
  std::vector<std::vector<uint8_t>> spare_;  // buffers of units handed on, for reuse
  uint32_t last_packet_ = 0;
  Failure failure_ = Failure::kNone;
  int failure_errno_ = 0;
  uint32_t foreign_ = 0, oversized_ = 0;
  uint32_t log_tick_ = 0;
  uint32_t logged_lost_ = 0, logged_late_ = 0, logged_too_late_ = 0, logged_duplicates_ = 0, logged_foreign_ = 0,
           logged_dropped_ = 0;
  std::vector<uint8_t> datagram_;
};
