// The session of a standard RTSP camera (RFC 2326), chosen by a URL address: rtsp:// and rtspt://
// over one TCP connection with interleaved channels (rtsp:// falls back to RTP over UDP when the
// camera answers a SETUP with 461 Unsupported Transport), rtspu:// with RTP over UDP only
// (sdk/stream/udp_media.h), rtsph:// tunnelled in HTTP (a GET connection that
// carries everything from the server and a POST connection that carries the requests in Base64).
//
//   OPTIONS -> DESCRIBE (Accept: application/sdp; a 301/302 followed once) -> SETUP video
//   [-> SETUP audio] -> PLAY -> stream, with GET_PARAMETER (or OPTIONS) at half the session's time-out
//   and RTCP receiver reports -> TEARDOWN
//
// Nothing is sent with a login until the server asks for one (401); then the strongest challenge is
// answered (sdk/net/http_auth.h), a stale nonce once more, and a login refused with the credentials
// given ends the attempt (kHandshakeRefused). Replies are read whole and never past their end
// (sdk/stream/rtsp_message.h).
//
// Threads: as ILiveSession says. send_lock_ guards the send socket's use, the request state (CSeq,
// session id, login) and the sockets' creation and closing; it is never held across a wait for the
// server. Closing from another thread shuts the sockets down; the descriptors are released by the
// next open_sockets or by destruction (as the native session does).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/core/polled.h"
#include "sdk/net/camera_url.h"
#include "sdk/net/http_auth.h"
#include "sdk/stream/live_session.h"
#include "sdk/stream/rtp_media.h"
#include "sdk/stream/sdp.h"
#include "sdk/stream/udp_media.h"

struct ClientRecord;
struct RtspMessage;

struct RtspClientTiming {
  int32_t reply_timeout_ms = 5000;  // one whole reply must arrive within it
  int32_t report_interval_ms = 5000;  // RTCP receiver reports
};

class RtspClientSession final : public ILiveSession {
 public:
  // client: not owned; it outlives the session. Reads host.server_address, host.user_name and
  // host.password; the handshake writes video_width, video_height, frame_rate, video_payload and
  // audio_codec.
  explicit RtspClientSession(ClientRecord* client, const RtspClientTiming& timing = {});
  // The same for an address that another road found (an ONVIF camera's stream URI): user and password
  // fill in what the URL leaves out, as the record's do above.
  RtspClientSession(ClientRecord* client, const std::string& address, const std::string& user,
                    const std::string& password, const RtspClientTiming& timing = {});
  ~RtspClientSession() override;

  int32_t open_sockets() override;
  int32_t handshake() override;
  void keep_alive() override {}  // the session's own timer runs in on_packet
  int32_t teardown() override;
  void close_sockets() override;
  int32_t receive_socket() const override { return receive_socket_; }
  void on_packet(int32_t channel, uint8_t* packet, int32_t length, uint32_t now, const PacketSink& sink) override;
  IMediaReceiver* media_receiver() override { return use_udp_ ? udp_.get() : nullptr; }

  // For tests and diagnostics.
  std::string session_id() const;
  int32_t session_timeout_s() const { return session_timeout_s_; }
  const RtpMediaAdapter& media() const { return media_; }

 private:
  enum class Step { kOk, kFailed, kRefused, kRedirect };

  void Init(const char* address, const std::string& user, const std::string& password);

  bool Connect(const CameraUrl& url);
  bool OpenTunnel(const CameraUrl& url);
  // Sends a request (with Session and Authorization when there are) and reads its reply, answering
  // one 401 as the class comment says.
  Step Exchange(const char* method, const std::string& url, const std::string& fields, RtspMessage* reply);
  bool Send(const char* method, const std::string& url, const std::string& fields);
  bool SendBytes(const void* data, size_t n);  // REQUIRES(send_lock_)
  Step Describe(RtspMessage* reply);
  bool Setup(const SdpMedia& media, int32_t channel, int32_t* server_channel);
  bool ReadSessionField(const RtspMessage& reply);
  void ApplyDescription();
  // The client's wall clocks (taps.video_clock, audio_clock) from the latest sender reports.
  void ReadSenderClocks();
  void ShutDown();  // REQUIRES(send_lock_)

  ClientRecord* const client_;  // not owned
  const RtspClientTiming timing_;
  CameraUrl url_;  // the current address (a redirect replaces it)
  bool url_ok_ = false;
  std::string user_, password_;

  mutable std::mutex send_lock_;
  Polled<int32_t> receive_socket_{-1};
  int32_t send_socket_ = -1;   // guarded by send_lock_; the same as receive_socket_ but when tunnelled
  std::vector<int32_t> retired_;  // shut down, not yet closed; guarded by send_lock_
  uint32_t cseq_ = 0;
  std::string session_id_;
  std::string teardown_url_;  // the aggregate URL once the stream plays
  HttpAuthenticator auth_;
  bool closed_ = false;

  // The receiver thread's own.
  std::string base_url_, aggregate_url_;
  SessionDescription description_;
  const SdpMedia* video_ = nullptr;
  const SdpMedia* audio_ = nullptr;
  VideoCodec codec_ = VideoCodec::kNone;
  int32_t session_timeout_s_ = 60;
  bool get_parameter_ = false;
  bool use_udp_ = false;  // RTP over UDP for this connection
  const std::unique_ptr<UdpMediaReceiver> udp_;  // its Wake may be called from another thread
  uint32_t keepalive_tick_ = 0, report_tick_ = 0;
  bool ticks_started_ = false;
  uint32_t our_ssrc_ = 0;
  RtpMediaAdapter media_;
  AacRtpConfig aac_config_;
};
