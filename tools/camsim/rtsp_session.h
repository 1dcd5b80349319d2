// One RTSP conversation with a client, tunnelled in HTTP or plain over TCP: DESCRIBE, SETUP, PLAY,
// PAUSE, GET_PARAMETER, SET_PARAMETER, OPTIONS, TEARDOWN, and the interleaved stream it starts.
//
// Replies and media go to one connection: the tunnel's GET connection, or the plain RTSP
// connection. The session belongs to that connection's handler and never outlives it.
//
// Channels are those the client names in SETUP's Transport header (interleaved=a-b): track 0 is
// the video, track 1 the sound, track 2 the camera messages. A tunnelled client of profile 2 also
// gets the second video stream on channel 6, when the camera has one.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "tools/camsim/event_loop.h"
#include "tools/camsim/media_stream.h"
#include "tools/camsim/text.h"

namespace camsim {

class Connection;
class Server;
struct Camera;

// Cuts complete RTSP requests out of a byte stream: a head, then Content-Length bytes of body.
// '$' frames a client sends (RTCP receiver reports) and blank lines between requests are skipped.
class RtspRequestReader {
 public:
  enum class Result { kNone, kRequest, kError };
  // unterminated_teardown: a TEARDOWN whose lines have all arrived counts as complete without the
  // blank line (the tunnel's client sends it so, as plain text on the GET connection).
  Result Next(std::string& in, bool unterminated_teardown, RequestHead* head, std::string* body, std::string* raw);
};

// "/camera-media/profileN[/trackID=K]" inside an rtsp:// or http:// URL.
struct MediaUrl {
  bool valid = false;
  int profile = 0;
  int track = -1;
};
MediaUrl ParseMediaUrl(std::string_view url);

class RtspSession final : public StreamSubscriber {
 public:
  RtspSession(Server& server, Connection& out, bool tunnelled);
  ~RtspSession() override;
  RtspSession(const RtspSession&) = delete;
  RtspSession& operator=(const RtspSession&) = delete;

  // via: "get", "post" or "rtsp", for the log.
  void Handle(const RequestHead& head, std::string_view body, std::string_view raw, const char* via);

  void OnFrame(MediaStream& stream, const FramePtr& frame) override;
  void SendMotion(const std::string& text);
  // (Re)arms drop-after and/or stall-after, as the camera's faults now say, counted from PLAY, or
  // from now for a fault set while the stream plays. A fault switched off disarms its timer.
  void ArmTimedFaults(bool drop, bool stall, bool from_now);

  Connection& out() { return out_; }
  bool media_running() const { return media_running_; }
  uint64_t connection_id() const;

 private:
  struct Track {
    bool setup = false;
    int channel = 0;
  };
  void Reply(int cseq, int code, const char* reason, const std::string& headers = {}, const std::string& body = {});
  void OnDescribe(const RequestHead& head, int cseq, const MediaUrl& url);
  void OnSetup(const RequestHead& head, int cseq, const MediaUrl& url);
  void OnPlay(const RequestHead& head, int cseq, const MediaUrl& url);
  bool SessionMatches(const RequestHead& head, int cseq);
  void StartMedia();
  void StopMedia();
  void DropStream(const char* fault);
  void SendVideo(MediaStream& stream, const FramePtr& frame, int channel, bool second);
  std::string Sdp(int profile) const;

  Server& server_;
  Connection& out_;  // not owned; owns this session through its handler
  Camera& camera_;
  const bool tunnelled_;
  std::string session_id_;
  int profile_ = 1;
  std::array<Track, 3> tracks_{};
  bool playing_ = false;
  bool media_running_ = false;
  bool waiting_key_ = true;
  bool waiting_key_second_ = true;
  bool dropped_frames_ = false;
  int64_t play_us_ = 0;
  uint64_t frames_sent_ = 0;
  EventLoop::TimerId start_timer_{0, 0};
  EventLoop::TimerId drop_timer_{0, 0};
  EventLoop::TimerId stall_timer_{0, 0};
};

}  // namespace camsim
