// The standard RTSP mode: RTSP 1.0 (RFC 2326) with SDP (RFC 4566) on the RTSP port, for requests to
// the --rtsp-path (and to /moved<path>, the target of the redirect fault), with media on interleaved
// TCP channels or, with --transport udp or both, RTP over UDP. OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE, GET_PARAMETER, SET_PARAMETER and TEARDOWN;
// every method but OPTIONS asks for the --auth login; a session ends when no request names it for
// --session-timeout seconds; RTCP sender reports go out on each track's odd channel.
//
// The native dialect (/camera-media/profileN) never reaches this handler: a connection is given
// to it only when its first request names the generic path.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tools/camsim/connection.h"
#include "tools/camsim/event_loop.h"
#include "tools/camsim/media_stream.h"
#include "tools/camsim/rtsp_auth.h"
#include "tools/camsim/rtsp_session.h"
#include "tools/camsim/udp_sender.h"

namespace camsim {

class Server;
struct Camera;
struct Config;

// A request target of the generic mode: its path is the configured path or /moved<path>, then
// "/second" for the second stream, then nothing (the aggregate) or "/trackID=N".
struct GenericUrl {
  bool valid = false;
  bool moved = false;
  bool second = false;  // PATH/second...: the camera's second stream (--second-video)
  int track = -1;  // -1: the aggregate URL
};
GenericUrl ParseGenericUrl(std::string_view target, std::string_view path);
bool IsGenericTarget(const Config& config, std::string_view target);

// The request as logged: the credentials of an Authorization header replaced by "<hidden>".
std::string HideCredentials(std::string_view raw);

class GenericSession final : public StreamSubscriber {
 public:
  GenericSession(Server& server, Connection& out);
  ~GenericSession() override;
  GenericSession(const GenericSession&) = delete;
  GenericSession& operator=(const GenericSession&) = delete;

  void Handle(const RequestHead& head, std::string_view raw);
  void OnFrame(MediaStream& stream, const FramePtr& frame) override;

 private:
  struct Track {
    bool setup = false;
    int channel = 0;
    // What the sender report says: the last packet's SSRC and RTP time, when its frame was made,
    // and the packets and payload octets sent.
    bool sent = false;
    uint32_t ssrc = 0;
    uint32_t rtp_timestamp = 0;
    int64_t capture_us = 0;
    uint32_t packets = 0;
    uint32_t octets = 0;
    int clock_rate = 90000;
    std::unique_ptr<UdpSender> udp;  // RTP over UDP; null: interleaved
  };
  void Reply(int cseq, int code, const char* reason, const std::string& headers = {}, const std::string& body = {});
  bool Authorized(const RequestHead& head, int cseq);
  bool SessionMatches(const RequestHead& head, int cseq);
  void OnDescribe(const RequestHead& head, int cseq, const GenericUrl& url);
  void OnSetup(const RequestHead& head, int cseq, const GenericUrl& url);
  void OnPlay(const RequestHead& head, int cseq);
  void OnTeardown(int cseq);
  std::string Sdp(const std::string& base) const;
  std::string Authority(const std::string& target) const;
  void ArmTimeout();
  void StartMedia();
  void StopMedia();
  void SendPackets(Track& track, const FramePtr& frame, const char* stream);
  void SendReports();

  Server& server_;
  Connection& out_;  // not owned; owns this session through its handler
  Camera& camera_;
  RtspAuth auth_;
  std::string session_id_;
  std::string path_;  // the configured path, without a trailing '/'
  std::array<Track, 2> tracks_{};  // 0 video, 1 sound
  bool playing_ = false;
  bool media_running_ = false;
  bool waiting_key_ = true;
  bool video_done_ = false;
  bool second_ = false;  // the session plays the camera's second stream
  MediaStream* Video() const;
  uint64_t frames_sent_ = 0;
  nlohmann::json key_ordinals_ = nlohmann::json::array();  // which of the frames sent were key frames
  EventLoop::TimerId start_timer_{0, 0};
  EventLoop::TimerId report_timer_{0, 0};
  EventLoop::TimerId timeout_timer_{0, 0};
};

class GenericRtspHandler final : public ConnectionHandler {
 public:
  GenericRtspHandler(Server& server, Connection& connection) : session_(server, connection) {}
  void OnInput(Connection& c, std::string& in) override;

 private:
  RtspRequestReader reader_;
  GenericSession session_;
};

}  // namespace camsim
