/*
 * Runs the RTSP dialogue of one connection and sends the camera's media over that same connection.
 * RtspRequestReader cuts requests out of the received bytes and Handle answers them: SETUP fills
 * tracks_ and creates the session id, PLAY arms a timer, and the timer calls StartMedia, which
 * subscribes to the camera's streams. From then on frames arrive through OnFrame, are framed with
 * a channel number and go to the connection's media queue. playing_ records what the client asked
 * for, while media_running_ says whether frames flow; they differ during the start delay and after
 * a stall fault. The camera's fault settings are consulted along the way.
 */
#include "tools/camsim/rtsp_session.h"

#include <algorithm>
#include <random>

#include "tools/camsim/camera.h"
#include "tools/camsim/connection.h"
#include "tools/camsim/log.h"
#include "tools/camsim/rtp.h"
#include "tools/camsim/server.h"

namespace camsim {

namespace {

// Announced in the SDP only; SendMotion frames its text as given and does not add this number.
constexpr int kMotionPayloadType = 107;

// One generator for the whole process, seeded on first use and used without a lock. It supplies
// session ids and the bytes of the random-bytes fault.
std::mt19937& Random() {
  static std::mt19937 random(std::random_device{}());
  return random;
}

// Parses the interleaved=a[-b] parameter of a Transport header; -1 when absent or bad.
int InterleavedChannel(const std::string& transport) {
  size_t at = transport.find("interleaved=");
  if (at == std::string::npos) return -1;
  std::string_view rest = std::string_view(transport).substr(at + 12);
  size_t end = rest.find_first_not_of("0123456789");
  // For interleaved=2-3 this reads 2; the second number is ignored. The limit of 254 leaves room
  // for the channel + 1 that the SETUP reply names.
  auto channel = ParseInt(rest.substr(0, end), 0, 254);
  return channel ? static_cast<int>(*channel) : -1;
}

// A bare header with sequence number, timestamp and SSRC all zero, the base of the malformed
// packets in SendVideo.
std::string RtpHeaderBytes(uint8_t payload_type) {
  return MakeRtpPacket(payload_type, false, 0, 0, 0, {});
}

}  // namespace

// Takes at most one request off the front of in. kNone leaves a partial request or frame in the
// buffer, to be parsed again from its start once more bytes have arrived, so head, body and raw
// are to be used only after kRequest.
RtspRequestReader::Result RtspRequestReader::Next(std::string& in, bool unterminated_teardown, RequestHead* head,
                                                  std::string* body, std::string* raw) {
  while (true) {
    size_t skip = 0;
    while (skip < in.size() && (in[skip] == '\r' || in[skip] == '\n')) ++skip;
    // Drops blank lines between messages, and runs again after each skipped frame.
    in.erase(0, skip);
    if (in.empty()) return Result::kNone;
    if (in[0] != '$') break;
    // |'$'|channel|length (BE16)|data|: a client's RTCP, not looked at.
    if (in.size() < 4) return Result::kNone;
    const size_t n = ReadBe16(reinterpret_cast<const uint8_t*>(in.data()) + 2);
    // A frame with n = 20 takes 24 bytes. Until all of them are here nothing is removed, or its
    // tail would be read as a request.
    if (in.size() < 4 + n) return Result::kNone;
    in.erase(0, 4 + n);
  }
  const HeadResult result = ParseHead(in, head);
  if (result == HeadResult::kMalformed) return Result::kError;
  if (result == HeadResult::kIncomplete) {
    // Covers a TEARDOWN whose header lines arrived without the closing blank line. The blank line
    // is added to a copy, and the request counts only if that copy parses as complete; raw still
    // gets the bytes as received.
    if (unterminated_teardown && StartsWith(in, "TEARDOWN ") && in.back() == '\n') {
      const std::string completed = in + "\r\n";
      if (ParseHead(completed, head) == HeadResult::kComplete) {
        *raw = in;
        body->clear();
        in.clear();
        return Result::kRequest;
      }
    }
    return Result::kNone;
  }
  size_t length = 0;
  if (const std::string* value = head->Find("Content-Length")) {
    // Bodies are limited to 1 MiB; a larger or unreadable length is an error, not something to
    // wait for.
    auto n = ParseInt(*value, 0, 1 << 20);
    if (!n) return Result::kError;
    length = static_cast<size_t>(*n);
  }
  if (in.size() < head->size + length) return Result::kNone;
  *body = in.substr(head->size, length);
  *raw = in.substr(0, head->size + length);
  in.erase(0, head->size + length);
  return Result::kRequest;
}

// Splits /camera-media/profile2/trackID=1 into profile 2 and track 1. Without a track part the
// track keeps its default, which marks the URL of the whole presentation. valid is set last, so
// every early return yields an invalid result.
MediaUrl ParseMediaUrl(std::string_view url) {
  MediaUrl result;
  std::string_view path = UrlPath(url);
  constexpr std::string_view kPrefix = "/camera-media/profile";
  if (!StartsWith(path, kPrefix)) return result;
  path.remove_prefix(kPrefix.size());
  size_t digits = path.find_first_not_of("0123456789");
  auto profile = ParseInt(path.substr(0, digits), 0, 99);
  if (!profile) return result;
  std::string_view rest = digits == std::string_view::npos ? std::string_view() : path.substr(digits);
  // The slash is optional, so both profile2/ and profile2 name the whole profile.
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (!rest.empty()) {
    if (!StartsWith(rest, "trackID=")) return result;
    // 8 is the length of "trackID=".
    auto track = ParseInt(rest.substr(8), 0, 9);
    if (!track) return result;
    result.track = static_cast<int>(*track);
  }
  result.valid = true;
  result.profile = static_cast<int>(*profile);
  return result;
}

RtspSession::RtspSession(Server& server, Connection& out, bool tunnelled)
    : server_(server), out_(out), camera_(server.camera(out.camera())), tunnelled_(tunnelled) {
  // The camera holds a plain pointer from here on, which the destructor has to take out again.
  camera_.sessions.push_back(this);
}

RtspSession::~RtspSession() {
  StopMedia();
  // StopMedia leaves this timer alone while media is running. Its callback captures this, so it
  // must not outlive the session.
  server_.loop().CancelTimer(start_timer_);
  std::erase(camera_.sessions, this);
}

uint64_t RtspSession::connection_id() const { return out_.id(); }

// A negative cseq leaves the CSeq line out. Each line in headers must end in CRLF, because the
// blank line that closes the head is added right after them.
void RtspSession::Reply(int cseq, int code, const char* reason, const std::string& headers, const std::string& body) {
  std::string text = "RTSP/1.0 " + std::to_string(code) + " " + reason + "\r\n";
  if (cseq >= 0) text += "CSeq: " + std::to_string(cseq) + "\r\n";
  text += headers;
  if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "\r\n";
  text += body;
  Log("rtsp_reply", {{"cam", camera_.index}, {"conn", out_.id()}, {"cseq", cseq}, {"status", code}, {"text", text}});
  server_.SendReply(out_, std::move(text));
}

// Sends the 454 itself when the id is wrong, so a caller that gets false must return without
// replying again.
bool RtspSession::SessionMatches(const RequestHead& head, int cseq) {
  const std::string* session = head.Find("Session");
  if (session == nullptr || session->empty()) return true;  // as the tunnel's client may send it
  std::string id(*session);
  // Clients may echo the parameters from the SETUP reply: 12345678;timeout=60 is compared as
  // 12345678.
  id = id.substr(0, id.find(';'));
  if (!session_id_.empty() && id == session_id_) return true;
  Reply(cseq, 454, "Session Not Found");
  return false;
}

void RtspSession::Handle(const RequestHead& head, std::string_view body, std::string_view raw, const char* via) {
  const std::string* cseq_text = head.Find("CSeq");
  const auto cseq_value = cseq_text != nullptr ? ParseInt(*cseq_text, 0, 0x7FFFFFFF) : std::nullopt;
  const int cseq = cseq_value ? static_cast<int>(*cseq_value) : -1;
  const std::string* session = head.Find("Session");
  Log("rtsp_request", {{"cam", camera_.index},
                       {"conn", out_.id()},
                       {"via", via},
                       {"method", head.method},
                       {"url", head.target},
                       {"cseq", cseq},
                       {"session", session != nullptr ? *session : ""},
                       {"text", std::string(raw)}});
  const std::string& method = head.method;
  if (head.version != "RTSP/1.0") {
    Reply(cseq, 505, "RTSP Version Not Supported");
    return;
  }
  // TEARDOWN may come without a usable CSeq; its reply then has no CSeq line either.
  if (cseq < 0 && method != "TEARDOWN") {
    Reply(-1, 400, "Bad Request");
    return;
  }
  // Answered before the URL and the session are looked at, so a client can probe with any target.
  if (method == "OPTIONS") {
    Reply(cseq, 200, "OK", "Public: OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE, GET_PARAMETER, SET_PARAMETER, TEARDOWN\r\n");
    return;
  }
  const MediaUrl url = ParseMediaUrl(head.target);
  if (method == "DESCRIBE") return OnDescribe(head, cseq, url);
  if (method == "SETUP") return OnSetup(head, cseq, url);
  if (method == "PLAY") return OnPlay(head, cseq, url);
  if (method == "GET_PARAMETER" || method == "SET_PARAMETER") {
    // Serves as a keep-alive: the body is not examined, and the session id is repeated once one
    // exists.
    if (SessionMatches(head, cseq)) Reply(cseq, 200, "OK", session_id_.empty() ? "" : "Session: " + session_id_ + "\r\n");
    return;
  }
  if (method == "PAUSE") {
    if (!SessionMatches(head, cseq)) return;
    // The tracks and the session id survive, so a later PLAY resumes without another SETUP.
    StopMedia();
    playing_ = false;
    Reply(cseq, 200, "OK", "Session: " + session_id_ + "\r\n");
    return;
  }
  if (method == "TEARDOWN") {
    // A wrong id is refused only when a session exists and the client named one. In the other
    // cases the teardown goes ahead.
    if (!session_id_.empty() && session != nullptr && !session->empty() && !SessionMatches(head, cseq)) return;
    Log("teardown", {{"cam", camera_.index}, {"conn", out_.id()}, {"via", via}, {"frames_sent", frames_sent_}});
    StopMedia();
    playing_ = false;
    tracks_ = {};
    // Built before the id is cleared, because the reply still has to name the session that ended.
    const std::string headers = session_id_.empty() ? "" : "Session: " + session_id_ + "\r\n";
    session_id_.clear();
    Reply(cseq, 200, "OK", headers);
    return;
  }
  (void)body;
  Reply(cseq, 501, "Not Implemented");
}

// Accepts the profile URL only, not a track's. The fault switches are tested in a fixed order and
// the first one set decides the reply: 503, 401, a body that is not SDP, then SDP without a
// length.
void RtspSession::OnDescribe(const RequestHead& head, int cseq, const MediaUrl& url) {
  if (!url.valid || url.track >= 0) {
    Reply(cseq, 404, "Not Found");
    return;
  }
  profile_ = url.profile;
  const Config& config = server_.config();
  const MediaStream& video = *camera_.video;
  std::string headers;
  const std::string w = std::to_string(video.width()), h = std::to_string(video.height());
  const std::string fps = std::to_string(config.video.fps), kbps = std::to_string(config.video.kbps);
  // The long form joins width, height, frame rate and bit rate with '*', the short form with '_'.
  if (config.banner == Banner::kLong) {
    headers += "Server: Vantrolux Rtsp Server " + w + "*" + h + "*" + fps + "*" + kbps + "\r\n";
  } else if (config.banner == Banner::kShort) {
    headers += "Server: Vantrolux " + w + "_" + h + "_" + fps + "_" + kbps + "\r\n";
  } else {
    headers += "Server: tovex-camsim\r\n";
  }
  if (camera_.faults.describe_fail) {
    Log("fault", {{"cam", camera_.index}, {"conn", out_.id()}, {"name", "describe-fail"}});
    Reply(cseq, 503, "Service Unavailable", headers);
    return;
  }
  if (camera_.faults.describe_unauthorized) {
    Log("fault", {{"cam", camera_.index}, {"conn", out_.id()}, {"name", "describe-unauthorized"}});
    Reply(cseq, 401, "Unauthorized", headers + "WWW-Authenticate: Basic realm=\"tovex-camsim\"\r\n");
    return;
  }
  std::string base = head.target;
  // The SDP names its tracks relatively. With the slash, trackID=0 resolves to
  // /camera-media/profile1/trackID=0; without it, it would replace the last path segment.
  if (base.back() != '/') base += '/';
  headers += "Content-Base: " + base + "\r\nContent-Type: application/sdp\r\n";
  if (camera_.faults.sdp_malformed) {
    Log("fault", {{"cam", camera_.index}, {"conn", out_.id()}, {"name", "sdp-malformed"}});
    Reply(cseq, 200, "OK", headers, "<html><body>camera busy</body></html>\r\n");
    return;
  }
  if (camera_.faults.sdp_no_length) {
    // The reply as such cameras send it: the body follows the blank line with nothing saying its length.
    Log("fault", {{"cam", camera_.index}, {"conn", out_.id()}, {"name", "sdp-no-length"}});
    // Put together by hand because Reply adds Content-Length to any reply with a body. The log
    // entry is repeated here for the same reason.
    std::string text = "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq) + "\r\n" + headers + "\r\n" + Sdp(url.profile);
    Log("rtsp_reply", {{"cam", camera_.index}, {"conn", out_.id()}, {"cseq", cseq}, {"status", 200}, {"text", text}});
    server_.SendReply(out_, std::move(text));
    return;
  }
  Reply(cseq, 200, "OK", headers, Sdp(url.profile));
}

// Describes the tracks that OnSetup accepts: trackID=0 is video, 1 is audio when the camera has
// it, and 2 is the message track. The ports are 0, as media travels inside the RTSP connection.
std::string RtspSession::Sdp(int profile) const {
  const Config& config = server_.config();
  std::string sdp = "v=0\r\no=- " + std::to_string(1000 + camera_.index) + " 1 IN IP4 " + config.bind +
                    "\r\ns=tovex-camsim camera " + std::to_string(camera_.index) + " profile " +
                    std::to_string(profile) + "\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\na=control:*\r\na=range:npt=0-\r\n";
  if (config.video.codec == VideoCodec::kH264) {
    sdp += "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\n";
  } else {
    sdp += "m=video 0 RTP/AVP 26\r\na=rtpmap:26 JPEG/90000\r\n";
  }
  sdp += "a=framerate:" + std::to_string(config.video.fps) + "\r\na=control:trackID=0\r\n";
  if (camera_.audio != nullptr) {
    const AudioCodecInfo& info = AudioCodecOf(config.audio.codec);
    const std::string pt = std::to_string(info.payload_type);
    sdp += "m=audio 0 RTP/AVP " + pt + "\r\na=rtpmap:" + pt + " " + info.encoding + "/8000\r\na=control:trackID=1\r\n";
  }
  const std::string mpt = std::to_string(kMotionPayloadType);
  sdp += "m=application 0 RTP/AVP " + mpt + "\r\na=rtpmap:" + mpt + " vnd.tovex.event/1000\r\na=control:trackID=2\r\n";
  return sdp;
}

void RtspSession::OnSetup(const RequestHead& head, int cseq, const MediaUrl& url) {
  if (!url.valid || url.track < 0 || url.track > 2 || (url.track == 1 && camera_.audio == nullptr)) {
    Reply(cseq, 404, "Not Found");
    return;
  }
  if (!SessionMatches(head, cseq)) return;
  const std::string* transport = head.Find("Transport");
  // Only interleaved TCP is served, so a client asking for UDP gets 461 and can try again with
  // another transport.
  if (transport == nullptr || transport->find("RTP/AVP/TCP") == std::string::npos) {
    Reply(cseq, 461, "Unsupported Transport");
    return;
  }
  int channel = InterleavedChannel(*transport);
  // Tracks 0, 1 and 2 get channels 0, 2 and 4 by default, each with the next odd one as its
  // partner. Channel 6 is then free for the second video.
  if (channel < 0) channel = 2 * url.track;
  // A repeated SETUP of the same track replaces its channel.
  tracks_[url.track] = Track{true, channel};
  profile_ = url.profile;
  // The first SETUP creates the eight-digit id and the later ones reuse it.
  if (session_id_.empty()) {
    session_id_ = std::to_string(std::uniform_int_distribution<int>(10000000, 99999999)(Random()));
  }
  Reply(cseq, 200, "OK",
        "Transport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(channel) + "-" + std::to_string(channel + 1) +
            "\r\nSession: " + session_id_ + ";timeout=60\r\n");
}

void RtspSession::OnPlay(const RequestHead& head, int cseq, const MediaUrl& url) {
  if (!url.valid) {
    Reply(cseq, 404, "Not Found");
    return;
  }
  // PLAY needs at least one track from SETUP; this is tested before the session id.
  const bool any = std::any_of(tracks_.begin(), tracks_.end(), [](const Track& t) { return t.setup; });
  if (!any) {
    Reply(cseq, 455, "Method Not Valid in This State");
    return;
  }
  if (!SessionMatches(head, cseq)) return;
  Reply(cseq, 200, "OK", "Session: " + session_id_ + "\r\nRange: npt=0.000-\r\n");
  // A repeated PLAY is acknowledged, but it neither restarts the media nor moves the start of the
  // timed faults.
  if (playing_) return;
  playing_ = true;
  play_us_ = NowUs();
  // Media leaves a little after the reply, so that a client that reads the reply with one receive
  // call does not take stream bytes with it.
  const int64_t start = out_.last_send_due_us() + server_.config().play_delay_ms * 1000;
  server_.loop().CancelTimer(start_timer_);
  start_timer_ = server_.loop().AddTimer(start, [this] {
    // The timer has fired, so its handle is cleared before anything can try to cancel it.
    start_timer_ = {0, 0};
    StartMedia();
  });
  // These count from the PLAY request and not from the first frame, so the start delay is part of
  // their time.
  ArmTimedFaults(true, true, false);
}

void RtspSession::StartMedia() {
  if (media_running_ || out_.closed()) return;
  media_running_ = true;
  // Set before subscribing, so that the first frame delivered is already held to the key frame
  // rule in SendVideo.
  waiting_key_ = waiting_key_second_ = true;
  nlohmann::json channels = nlohmann::json::object();
  if (tracks_[0].setup) {
    camera_.video->Subscribe(this);
    channels["video"] = tracks_[0].channel;
  }
  if (tracks_[1].setup && camera_.audio != nullptr) {
    camera_.audio->Subscribe(this);
    channels["audio"] = tracks_[1].channel;
  }
  if (tracks_[2].setup) channels["messages"] = tracks_[2].channel;
  // The second video has no SETUP of its own: it goes to tunnelled clients of profile 2 on the
  // fixed channel 6, the number OnFrame uses too.
  if (tunnelled_ && profile_ == 2 && camera_.second_video != nullptr) {
    camera_.second_video->Subscribe(this);
    channels["second_video"] = 6;
  }
  Log("stream_started", {{"cam", camera_.index}, {"conn", out_.id()}, {"profile", profile_}, {"channels", channels}});
}

// Can be called in any state, since all streams are unsubscribed whether or not they were joined.
// It leaves playing_, the tracks and the session id to the caller.
void RtspSession::StopMedia() {
  if (!media_running_) {
    // Without this, a PAUSE during the start delay would still be followed by media.
    server_.loop().CancelTimer(start_timer_);
  }
  media_running_ = false;
  for (MediaStream* s : {camera_.video, camera_.audio, camera_.second_video}) {
    if (s != nullptr) s->Unsubscribe(this);
  }
  server_.loop().CancelTimer(drop_timer_);
  server_.loop().CancelTimer(stall_timer_);
}

// Cancels the chosen timers first, so calling it after a fault was switched off disarms that
// fault. from_now counts from this moment instead of from PLAY; a drop_after_s of 2.5 fires
// 2500000 microseconds after that base.
void RtspSession::ArmTimedFaults(bool drop, bool stall, bool from_now) {
  EventLoop& loop = server_.loop();
  if (drop) loop.CancelTimer(drop_timer_);
  if (stall) loop.CancelTimer(stall_timer_);
  if (!playing_) return;
  const int64_t from = from_now ? NowUs() : play_us_;
  const FaultSet& faults = camera_.faults;
  if (drop && faults.drop_after_s) {
    drop_timer_ = loop.AddTimer(from + static_cast<int64_t>(*faults.drop_after_s * 1e6), [this] {
      drop_timer_ = {0, 0};
      DropStream("drop-after");
    });
  }
  if (stall && faults.stall_after_s) {
    stall_timer_ = loop.AddTimer(from + static_cast<int64_t>(*faults.stall_after_s * 1e6), [this] {
      stall_timer_ = {0, 0};
      Log("fault", {{"cam", camera_.index}, {"conn", out_.id()}, {"name", "stall-after"}});
      // This cancels a pending drop-after timer as well. The connection is then frozen but not
      // closed, and playing_ stays true, so another PLAY alone does not bring the media back.
      StopMedia();
      out_.SetFrozen(true);
    });
  }
}

void RtspSession::DropStream(const char* fault) {
  Log("fault", {{"cam", camera_.index}, {"conn", out_.id()}, {"name", fault}});
  StopMedia();
  out_.Close(std::string("fault ") + fault);
}

void RtspSession::OnFrame(MediaStream& stream, const FramePtr& frame) {
  // A frame may still arrive once media has stopped or the connection has closed; it is ignored.
  if (!media_running_ || out_.closed()) return;
  if (&stream == camera_.video) {
    SendVideo(stream, frame, tracks_[0].channel, false);
  } else if (&stream == camera_.second_video) {
    SendVideo(stream, frame, 6, true);
  } else if (&stream == camera_.audio && tracks_[1].setup) {
    std::string bytes;
    // All packets of a frame go out as one block, so the queue limit accepts or refuses the frame
    // as a whole.
    for (const std::string& p : frame->packets) AppendInterleaved(&bytes, static_cast<uint8_t>(tracks_[1].channel), p);
    FrameTag tag{"audio", frame->index, tracks_[1].channel, frame->capture_us, true};
    out_.SendMedia(std::move(bytes), tag, server_.config().client_queue_bytes);
  }
}

// Frames one picture for the connection, with at most one queued malformation worked in. The two
// video streams share this code but have separate waiting flags, and faults apply to the first
// stream only.
void RtspSession::SendVideo(MediaStream& stream, const FramePtr& frame, int channel, bool second) {
  bool& waiting = second ? waiting_key_second_ : waiting_key_;
  if (waiting && !frame->key) return;
  FaultSet& faults = camera_.faults;
  const auto ch = static_cast<uint8_t>(channel);
  std::string bytes;
  int zero_field = -1;  // JPEG header byte set to 0 in every fragment: 6 width, 7 height
  if (!second && !faults.malformed.empty()) {
    // Copied because pop_front destroys the entry. A picture skipped above while waiting for a key
    // frame does not use up a fault.
    const PendingMalformed m = faults.malformed.front();
    faults.malformed.pop_front();
    const uint8_t pt = server_.config().video.codec == VideoCodec::kH264 ? 96 : 26;
    const char* name = "";
    switch (m.kind) {
      case Malformed::kOversize: {
        std::string payload = RtpHeaderBytes(pt);
        // The size counts the whole packet: 2000 means the 12 header bytes and 1988 zeros.
        payload.resize(static_cast<size_t>(m.size), '\0');
        AppendInterleaved(&bytes, ch, payload);
        name = "oversize";
        break;
      }
      case Malformed::kTruncatedRtp:
        // The framing is correct and announces 8 bytes; it is the RTP header inside that stops
        // short of its 12.
        AppendInterleaved(&bytes, ch, RtpHeaderBytes(pt).substr(0, 8));
        name = "truncated-rtp";
        break;
      case Malformed::kBadFuA: {
        // FU indicator |F|NRI|Type=28|, FU header |S|E|R|Type|: S, E and R set, type 0.
        std::string payload = RtpHeaderBytes(pt) + std::string("\x7C\xE0", 2) + std::string(64, '\x55');
        AppendInterleaved(&bytes, ch, payload);
        name = "bad-fua";
        break;
      }
      case Malformed::kJpegZeroWidth:
        zero_field = 6;
        name = "jpeg-zero-width";
        break;
      case Malformed::kJpegZeroHeight:
        zero_field = 7;
        name = "jpeg-zero-height";
        break;
      case Malformed::kRandomBytes: {
        std::uniform_int_distribution<int> byte(0, 255);
        // Written without the '$' header, so the receiver has to find its way back to the next
        // real frame.
        for (int i = 0; i < m.size; ++i) bytes.push_back(static_cast<char>(byte(Random())));
        if (bytes[0] == '$') bytes[0] = '#';  // outside the framing: never a packet start
        name = "random-bytes";
        break;
      }
    }
    Log("fault", {{"cam", camera_.index}, {"conn", out_.id()}, {"name", name}, {"size", m.size}, {"before_frame", frame->index}});
  }
  for (const std::string& packet : frame->packets) {
    // The size test ensures that the 8-byte JPEG header is there. Width is at byte 12 + 6 = 18 and
    // height at 19; the edit is made in a copy, so the frame itself stays intact.
    if (zero_field >= 0 && packet.size() >= kRtpHeaderSize + 8) {
      std::string copy = packet;
      copy[kRtpHeaderSize + zero_field] = 0;
      AppendInterleaved(&bytes, ch, copy);
    } else {
      AppendInterleaved(&bytes, ch, packet);
    }
  }
  const bool key = frame->key;
  const char* name = second ? "video2" : "video";
  // A counter: each picture cut this way uses up one. Half of the bytes, rounded down, are sent
  // before the close, and any malformed packet added above counts towards them.
  if (!second && faults.drop_mid_frame > 0) {
    --faults.drop_mid_frame;
    Log("fault", {{"cam", camera_.index}, {"conn", out_.id()}, {"name", "drop-mid-frame"}, {"frame", frame->index}, {"bytes", bytes.size() / 2}});
    StopMedia();
    out_.Send(bytes.substr(0, bytes.size() / 2));
    out_.CloseAfterFlush();
    return;
  }
  FrameTag tag{name, frame->index, channel, frame->capture_us, key};
  if (!out_.SendMedia(std::move(bytes), tag, server_.config().client_queue_bytes)) {
    // A lost H.264 picture breaks the ones that refer to it: wait for the next key frame.
    waiting = true;
    // Logs the first loss of a run only. The flag is shared by both video streams, so a picture
    // delivered on either one ends the run.
    if (!dropped_frames_) {
      Log("frame_dropped", {{"cam", camera_.index}, {"conn", out_.id()}, {"stream", name}, {"index", frame->index},
                            {"queued", out_.queued_bytes()}});
    }
    dropped_frames_ = true;
    return;
  }
  (void)stream;
  dropped_frames_ = false;
  waiting = false;
  // Counts pictures of the first video only; TEARDOWN logs the total.
  if (!second) ++frames_sent_;
}

void RtspSession::SendMotion(const std::string& text) {
  if (!media_running_ || !tracks_[2].setup || out_.closed()) return;
  std::string bytes;
  AppendInterleaved(&bytes, static_cast<uint8_t>(tracks_[2].channel), text);
  FrameTag tag{"messages", 0, tracks_[2].channel, NowUs(), false};
  // The result is ignored: a message the queue does not take is lost and not sent again.
  out_.SendMedia(std::move(bytes), tag, server_.config().client_queue_bytes);
}

}  // namespace camsim
