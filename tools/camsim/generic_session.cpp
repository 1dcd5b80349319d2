/*
 * Answers RTSP requests on one connection and streams a camera's video and audio to that client.
 * OnInput cuts the received bytes into requests and passes them to Handle, which checks them and
 * dispatches by method. SETUP gives a track its interleaved channel or UDP sender, PLAY sets a
 * timer that subscribes the session to the camera's streams, and frames then arrive in OnFrame and
 * leave through SendPackets. The counters kept there feed the periodic sender reports. Streams and
 * timers hold a pointer to the session, so it must unsubscribe and cancel them before it is
 * destroyed.
 */
#include "tools/camsim/generic_session.h"

#include <openssl/rand.h>

#include <algorithm>
#include <ctime>

#include "tools/camsim/camera.h"
#include "tools/camsim/log.h"
#include "tools/camsim/rtp.h"
#include "tools/camsim/server.h"

namespace camsim {

namespace {

constexpr std::string_view kMovedPrefix = "/moved";

// A lone "/" is kept, so a root path does not become empty.
std::string_view WithoutSlash(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// Sender reports pair an RTP time with the time of day, hence CLOCK_REALTIME and not the clock
// used for timers. 5 s and 250000000 ns give 5250000. The cast comes before the product so that it
// is computed in 64 bits.
int64_t WallUs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// A session id of letters and digits (RFC 2326 section 3.4 allows more), 16 characters.
std::string NewSessionId() {
  static const char kChars[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  unsigned char bytes[16] = {};
  RAND_bytes(bytes, sizeof bytes);
  std::string id;
  // The - 1 leaves out the string's terminating NUL, so the index runs from 0 to 61: a byte of 70
  // gives index 8.
  for (unsigned char b : bytes) id.push_back(kChars[b % (sizeof kChars - 1)]);
  return id;
}

// interleaved=a[-b] of a Transport header; -1 when absent or bad.
int InterleavedChannel(std::string_view transport) {
  size_t at = transport.find("interleaved=");
  if (at == std::string_view::npos) return -1;
  std::string_view rest = transport.substr(at + 12);
  size_t end = rest.find_first_not_of("0123456789");
  // The limit is 254 because RTCP uses the next channel, and both numbers must fit the single
  // channel byte of interleaved framing. "interleaved=2-3" yields 2; the second number is not
  // read.
  auto channel = ParseInt(rest.substr(0, end), 0, 254);
  return channel ? static_cast<int>(*channel) : -1;
}

}  // namespace

// Peels the target from the left: "/moved", the configured path, "/second", then the track. With
// the path "/live", "/live/second/trackID=1" gives second and track 1, and "/moved/live" gives
// moved and track -1. Callers must look at valid first, since a rejected target can come back with
// moved or second already set.
GenericUrl ParseGenericUrl(std::string_view target, std::string_view path) {
  GenericUrl url;
  std::string_view p = UrlPath(target);
  p = p.substr(0, p.find('?'));
  // DESCRIBE hands out a base URL that ends in '/', so a client may send the aggregate URL back in
  // that form.
  p = WithoutSlash(p);
  path = WithoutSlash(path);
  // The prefix counts as a redirect only when the configured path follows it, so a configured path
  // that itself begins with "/moved" still works.
  if (StartsWith(p, kMovedPrefix) && StartsWith(p.substr(kMovedPrefix.size()), path)) {
    url.moved = true;
    p.remove_prefix(kMovedPrefix.size());
  }
  if (!StartsWith(p, path)) return url;
  std::string_view rest = p.substr(path.size());
  constexpr std::string_view kSecond = "/second";
  // The character after the word must be a '/' or the end; "/secondary" is therefore not taken for
  // the second stream and fails the track test below.
  if (StartsWith(rest, kSecond) && (rest.size() == kSecond.size() || rest[kSecond.size()] == '/')) {
    url.second = true;
    rest.remove_prefix(kSecond.size());
  }
  if (rest.empty()) {
    url.valid = true;
    return url;
  }
  constexpr std::string_view kTrack = "/trackID=";
  if (!StartsWith(rest, kTrack)) return url;
  auto track = ParseInt(rest.substr(kTrack.size()), 0, 1);
  if (!track) return url;
  url.valid = true;
  url.track = static_cast<int>(*track);
  return url;
}

// An empty rtsp_path turns this mode off. Without that test the empty prefix would match other
// targets, such as "/trackID=0".
bool IsGenericTarget(const Config& config, std::string_view target) {
  return !config.rtsp_path.empty() && ParseGenericUrl(target, config.rtsp_path).valid;
}

// Copies the request line by line and rewrites lines whose name is Authorization in any letter
// case. The scheme stays readable for the log: "Digest username=..." becomes "Digest <hidden>".
std::string HideCredentials(std::string_view raw) {
  std::string out;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\n', start);
    // The end includes the newline, so copied lines keep their own ending; a last line without one
    // runs to the end of the text.
    end = end == std::string_view::npos ? raw.size() : end + 1;
    std::string_view line = raw.substr(start, end - start);
    constexpr std::string_view kName = "authorization:";
    if (line.size() > kName.size() && EqualsNoCase(line.substr(0, kName.size()), kName)) {
      std::string_view value = Trim(line.substr(kName.size()));
      out += "Authorization: " + std::string(value.substr(0, value.find(' '))) + " <hidden>\r\n";
    } else {
      out += line;
    }
    start = end;
  }
  return out;
}

static AuthMode ModeOf(const std::string& text) {
  AuthMode mode = AuthMode::kNone;
  ParseAuthMode(text, &mode);  // checked on the command line
  return mode;
}

GenericSession::GenericSession(Server& server, Connection& out)
    : server_(server),
      out_(out),
      camera_(server.camera(out.camera())),
      auth_(ModeOf(server.config().auth), server.config().user, server.config().password),
      path_(WithoutSlash(server.config().rtsp_path)) {
  // Sound runs on its own RTP clock, while video keeps the Track default of 90000. SendReports
  // needs the right rate to carry a track's RTP time forward.
  tracks_[1].clock_rate = server.config().audio.codec == AudioCodec::kAac ? kAacRate : kAudioRate;
}

// Timer callbacks capture this and the streams keep it as a subscriber, so both must be let go
// here or they would call into a destroyed session.
GenericSession::~GenericSession() {
  StopMedia();
  server_.loop().CancelTimer(start_timer_);
  server_.loop().CancelTimer(timeout_timer_);
}

// The headers argument must consist of whole lines, each ending in CRLF, because the blank line
// that closes the head is added right after them. A negative cseq leaves the CSeq line out, for
// requests where none could be read.
void GenericSession::Reply(int cseq, int code, const char* reason, const std::string& headers, const std::string& body) {
  std::string text = "RTSP/1.0 " + std::to_string(code) + " " + reason + "\r\n";
  if (cseq >= 0) text += "CSeq: " + std::to_string(cseq) + "\r\n";
  text += "Server: tovex-camsim\r\n";
  text += headers;
  if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "\r\n";
  text += body;
  // Logged before the send, because the text is moved into SendReply.
  Log("rtsp_reply", {{"cam", camera_.index}, {"conn", out_.id()}, {"cseq", cseq}, {"status", code}, {"text", text}});
  server_.SendReply(out_, std::move(text));
}

// Returns true when the request may go on; otherwise the 401 has already been sent and the caller
// must just return. While the stale_nonce fault is above zero, Check is asked to treat the nonce
// as stale, and each stale verdict uses up one count.
bool GenericSession::Authorized(const RequestHead& head, int cseq) {
  if (!auth_.required()) return true;
  FaultSet& faults = camera_.faults;
  const RtspAuth::Result r = auth_.Check(head.Find("Authorization"), head.method, faults.stale_nonce > 0);
  nlohmann::json fields = {{"cam", camera_.index}, {"conn", out_.id()}, {"method", head.method},
                           {"scheme", r.scheme},   {"algorithm", r.algorithm}, {"nc", r.nc}};
  switch (r.verdict) {
    case RtspAuth::Verdict::kAccepted:
      Log("auth_ok", fields);
      return true;
    case RtspAuth::Verdict::kStale:
      --faults.stale_nonce;
      Log("fault", {{"cam", camera_.index}, {"conn", out_.id()}, {"name", "stale-nonce"}});
      Reply(cseq, 401, "Unauthorized", auth_.Challenge(true));
      return false;
    // Refused credentials get the same 401 as missing ones; only the log tells them apart.
    case RtspAuth::Verdict::kRefused:
      fields["reason"] = r.reason;
      Log("auth_refused", fields);
      [[fallthrough]];
    case RtspAuth::Verdict::kMissing:
      Reply(cseq, 401, "Unauthorized", auth_.Challenge(false));
      return false;
  }
  return false;
}

// Parameters after ';' are cut off, so "abc;timeout=60" matches the id "abc". Before the first
// SETUP and after TEARDOWN the id is empty and nothing matches. On false the 454 has been sent.
bool GenericSession::SessionMatches(const RequestHead& head, int cseq) {
  const std::string* session = head.Find("Session");
  std::string id = session != nullptr ? *session : "";
  id = std::string(Trim(id.substr(0, id.find(';'))));
  if (!session_id_.empty() && id == session_id_) return true;
  Reply(cseq, 454, "Session Not Found");
  return false;
}

// The order of the checks decides which error a client sees: version, CSeq, method, URL, login,
// then session. OPTIONS is answered ahead of the URL and login checks. DESCRIBE and SETUP come
// before the session check because they may arrive when no session exists yet.
void GenericSession::Handle(const RequestHead& head, std::string_view raw) {
  const std::string* cseq_text = head.Find("CSeq");
  const auto cseq_value = cseq_text != nullptr ? ParseInt(*cseq_text, 0, 0x7FFFFFFF) : std::nullopt;
  const int cseq = cseq_value ? static_cast<int>(*cseq_value) : -1;
  const std::string* session = head.Find("Session");
  Log("rtsp_request", {{"cam", camera_.index},
                       {"conn", out_.id()},
                       {"via", "rtsp_generic"},
                       {"method", head.method},
                       {"url", head.target},
                       {"cseq", cseq},
                       {"session", session != nullptr ? *session : ""},
                       {"text", HideCredentials(raw)}});
  const std::string& method = head.method;
  if (head.version != "RTSP/1.0") return Reply(cseq, 505, "RTSP Version Not Supported");
  if (cseq < 0) return Reply(-1, 400, "Bad Request");
  // Any request of the session keeps it alive (RFC 2326 section 12.37).
  if (!session_id_.empty() && session != nullptr && Trim(session->substr(0, session->find(';'))) == session_id_) {
    // Done ahead of the dispatch, so that an OPTIONS request naming the session also extends it.
    ArmTimeout();
  }
  if (method == "OPTIONS") {
    return Reply(cseq, 200, "OK", "Public: OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE, GET_PARAMETER, SET_PARAMETER, TEARDOWN\r\n");
  }
  const GenericUrl url = ParseGenericUrl(head.target, path_);
  const bool known = method == "DESCRIBE" || method == "SETUP" || method == "PLAY" || method == "PAUSE" ||
                     method == "GET_PARAMETER" || method == "SET_PARAMETER" || method == "TEARDOWN";
  if (!known) return Reply(cseq, 501, "Not Implemented");
  // A "*" target passes with url at its defaults, which mean the aggregate of the first stream.
  if (!url.valid && head.target != "*") return Reply(cseq, 404, "Not Found");
  if (url.second && camera_.second_video == nullptr) return Reply(cseq, 404, "Not Found");
  if (!Authorized(head, cseq)) return;
  if (method == "DESCRIBE") return OnDescribe(head, cseq, url);
  if (method == "SETUP") return OnSetup(head, cseq, url);
  if (!SessionMatches(head, cseq)) return;
  if (method == "PLAY") return OnPlay(head, cseq);
  if (method == "TEARDOWN") return OnTeardown(cseq);
  if (method == "PAUSE") {
    // Tracks, session id and counters stay, so a later PLAY resumes the same session.
    // GET_PARAMETER and SET_PARAMETER change nothing and share the reply below, serving as
    // keep-alives.
    StopMedia();
    playing_ = false;
  }
  Reply(cseq, 200, "OK", "Session: " + session_id_ + "\r\n");
}

// Repeats the host and port the client itself used, so that URLs in replies lead back the same
// way. The configured bind address and port are used only when the target carries no host.
std::string GenericSession::Authority(const std::string& target) const {
  std::string_view t = target;
  if (StartsWith(t, "rtsp://")) {
    std::string_view rest = t.substr(7);
    rest = rest.substr(0, rest.find('/'));
    // The search runs from the right, so an '@' inside a password is removed along with the login:
    // "user:p@w@cam:8554" leaves "cam:8554".
    if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);  // never echo a login
    if (!rest.empty()) return std::string(rest);
  }
  return server_.config().bind + ":" + std::to_string(camera_.rtsp_port);
}

void GenericSession::OnDescribe(const RequestHead& head, int cseq, const GenericUrl& url) {
  // Only the aggregate can be described; a single track's URL is refused.
  if (url.track >= 0) return Reply(cseq, 404, "Not Found");
  // Sdp and Video read this member, so it must be set before the description is built.
  second_ = url.second;
  const std::string path = path_ + (second_ ? "/second" : "");
  const std::string authority = Authority(head.target);
  // The fault stays on after the redirect; the "/moved" prefix in the new location is what lets
  // the second DESCRIBE through instead of redirecting it again.
  if (camera_.faults.redirect && !url.moved) {
    const std::string location = "rtsp://" + authority + std::string(kMovedPrefix) + path;
    Log("fault", {{"cam", camera_.index}, {"conn", out_.id()}, {"name", "redirect"}, {"location", location}});
    return Reply(cseq, 302, "Moved Temporarily", "Location: " + location + "\r\n");
  }
  // The final '/' matters: a relative "trackID=0" is resolved against this base, and without the
  // slash it would replace the last path segment.
  const std::string base = "rtsp://" + authority + (url.moved ? std::string(kMovedPrefix) : "") + path + "/";
  Reply(cseq, 200, "OK", "Content-Base: " + base + "\r\nContent-Type: application/sdp\r\n", Sdp(base));
}

// Builds the description with control URLs in one of three styles set by the fault settings:
// absolute ones that start with base, relative ones, or "*" for the video track as well as the
// aggregate.
std::string GenericSession::Sdp(const std::string& base) const {
  const Config& config = server_.config();
  const ControlUrls control = camera_.faults.control;
  const std::string prefix = control == ControlUrls::kAbsolute ? base : "";
  std::string sdp = "v=0\r\no=- " + std::to_string(1000 + camera_.index) + " 1 IN IP4 " + config.bind +
                    "\r\ns=tovex-camsim camera " + std::to_string(camera_.index) + "\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n" +
                    "a=control:" + (control == ControlUrls::kAbsolute ? base : "*") + "\r\na=range:npt=0-\r\n";
  const VideoConfig& video = second_ && config.second_video ? *config.second_video : config.video;
  switch (video.codec) {
    case VideoCodec::kH264:
      sdp += "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\n";
      break;
    case VideoCodec::kH265:
      sdp += "m=video 0 RTP/AVP 98\r\na=rtpmap:98 H265/90000\r\n";
      break;
    case VideoCodec::kJpeg:
      sdp += "m=video 0 RTP/AVP 26\r\na=rtpmap:26 JPEG/90000\r\n";
      break;
  }
  sdp += "a=framerate:" + std::to_string(video.fps) + "\r\n";
  // With kStar the video's URL is the same as the aggregate's, so OnSetup has to read a SETUP
  // without a track number as track 0.
  sdp += control == ControlUrls::kStar ? std::string("a=control:*\r\n") : "a=control:" + prefix + "trackID=0\r\n";
  if (camera_.audio != nullptr) {
    const AudioCodecInfo& info = AudioCodecOf(config.audio.codec);
    const std::string pt = std::to_string(info.payload_type);
    // AAC needs more than a codec name: config carries the decoder setup, and 13 size bits plus 3
    // index bits make one 16-bit header per access unit.
    if (config.audio.codec == AudioCodec::kAac) {
      sdp += "m=audio 0 RTP/AVP " + pt + "\r\na=rtpmap:" + pt + " mpeg4-generic/" + std::to_string(kAacRate) +
             "/1\r\na=fmtp:" + pt + " streamtype=5;profile-level-id=15;mode=AAC-hbr;sizelength=13;indexlength=3;"
             "indexdeltalength=3;config=" + camera_.audio->SdpConfig() + "\r\n";
    } else {
      sdp += "m=audio 0 RTP/AVP " + pt + "\r\na=rtpmap:" + pt + " " + info.encoding + "/8000\r\n";
    }
    sdp += "a=control:" + prefix + "trackID=1\r\n";
  }
  return sdp;
}

// Null when second_ is set on a camera without a second stream; Handle answers such URLs with 404
// before second_ can be set from them.
MediaStream* GenericSession::Video() const { return second_ ? camera_.second_video : camera_.video; }

void GenericSession::OnSetup(const RequestHead& head, int cseq, const GenericUrl& url) {
  int track = url.track;
  // The first SETUP settles which stream the session plays; a SETUP for the other track does not
  // change it.
  if (!tracks_[0].setup && !tracks_[1].setup) second_ = url.second;
  if (track < 0 && camera_.faults.control == ControlUrls::kStar) track = 0;  // the video's URL is the aggregate's
  if (track < 0 || (track == 1 && camera_.audio == nullptr)) return Reply(cseq, 404, "Not Found");
  // Without a Session header a further SETUP joins the session this connection already has; with
  // one, the id must match.
  if (!session_id_.empty() && head.Find("Session") != nullptr && !SessionMatches(head, cseq)) return;
  // The first of the client's transports (RFC 2326 section 12.39) that --transport allows.
  const std::string& allowed = server_.config().transport;
  const std::string* transport = head.Find("Transport");
  std::string reply_transport;
  Track& t = tracks_[static_cast<size_t>(track)];
  for (std::string_view offer : Split(transport != nullptr ? std::string_view(*transport) : std::string_view(), ',')) {
    offer = Trim(offer);
    // TCP is tested first because "RTP/AVP" is also a prefix of "RTP/AVP/TCP". A UDP offer without
    // client_port, such as a multicast one, is passed over.
    const bool tcp = StartsWith(offer, "RTP/AVP/TCP");
    const bool udp = !tcp && StartsWith(offer, "RTP/AVP") && offer.find("client_port=") != std::string_view::npos;
    if (tcp && allowed != "udp") {
      const int requested = InterleavedChannel(offer);
      // Without a channel request, video gets 0-1 and sound 2-3, so the two tracks do not collide.
      const int channel = requested >= 0 ? requested : 2 * track;
      t.udp.reset();
      t.channel = channel;
      reply_transport = "RTP/AVP/TCP;unicast;interleaved=" + std::to_string(channel) + "-" + std::to_string(channel + 1);
      break;
    }
    if (udp && allowed != "tcp") {
      std::string_view ports = offer.substr(offer.find("client_port=") + 12);
      ports = ports.substr(0, ports.find_first_of(";-"));
      // "5000-5001" is cut to 5000. The limit is 65534 because the reply also names the port after
      // it for RTCP. A bad port ends the request with 400; later offers are not tried.
      const auto client_port = ParseInt(ports, 1, 65534);
      if (!client_port) return Reply(cseq, 400, "Bad Request");
      const Config& config = server_.config();
      const std::string& peer = out_.peer();
      // The sender is opened on the side and moved into the track only on success, so a failed
      // SETUP leaves the track's previous transport in place.
      auto sender = std::make_unique<UdpSender>();
      std::string error;
      if (!sender->Open(config.bind, peer.substr(0, peer.rfind(':')), static_cast<uint16_t>(*client_port),
                        {config.udp_loss, config.udp_reorder, config.udp_duplicate, config.udp_seed}, &error)) {
        Log("udp_setup_failed", {{"cam", camera_.index}, {"conn", out_.id()}, {"reason", error}});
        return Reply(cseq, 500, "Internal Server Error");
      }
      sender->set_log(camera_.index, out_.id(), track);
      const std::string server_ports = std::to_string(sender->server_port()) + "-" + std::to_string(sender->server_port() + 1);
      reply_transport = "RTP/AVP;unicast;client_port=" + std::to_string(*client_port) + "-" + std::to_string(*client_port + 1) +
                        ";server_port=" + server_ports + ";source=" + config.bind;
      t.udp = std::move(sender);
      t.channel = -1;
      break;
    }
  }
  // An empty reply_transport means that no offer was accepted, which includes a request without a
  // Transport header.
  if (reply_transport.empty()) return Reply(cseq, 461, "Unsupported Transport");
  t.setup = true;
  if (session_id_.empty()) session_id_ = NewSessionId();
  ArmTimeout();
  Reply(cseq, 200, "OK",
        "Transport: " + reply_transport + "\r\nSession: " + session_id_ + ";timeout=" +
            std::to_string(server_.config().session_timeout_s) + "\r\n");
}

void GenericSession::OnPlay(const RequestHead&, int cseq) {
  // A session id alone is not enough; at least one track must have been set up.
  if (!tracks_[0].setup && !tracks_[1].setup) return Reply(cseq, 455, "Method Not Valid in This State");
  Reply(cseq, 200, "OK", "Session: " + session_id_ + "\r\nRange: npt=0.000-\r\n");
  // A repeated PLAY gets its 200 but must not schedule a second start.
  if (playing_) return;
  playing_ = true;
  // Media leaves a little after the reply, as the native dialect's does.
  const int64_t start = out_.last_send_due_us() + server_.config().play_delay_ms * 1000;
  server_.loop().CancelTimer(start_timer_);
  // The callback clears the id first, so that a later cancel does not act on a timer that has
  // already fired.
  start_timer_ = server_.loop().AddTimer(start, [this] {
    start_timer_ = {0, 0};
    StartMedia();
  });
}

// Ends the session but not the connection: a later SETUP starts afresh under a new id. The Session
// header is built before the id is cleared.
void GenericSession::OnTeardown(int cseq) {
  Log("teardown", {{"cam", camera_.index}, {"conn", out_.id()}, {"via", "rtsp_generic"}, {"frames_sent", frames_sent_}});
  StopMedia();
  playing_ = false;
  const std::string headers = "Session: " + session_id_ + "\r\n";
  for (Track& t : tracks_) {
    const int rate = t.clock_rate;
    // Resetting the track destroys its UDP sender and zeroes the report counters. The clock rate
    // is saved around it, since a fresh Track would give sound the video rate.
    t = Track{};
    t.clock_rate = rate;
  }
  session_id_.clear();
  server_.loop().CancelTimer(timeout_timer_);
  Reply(cseq, 200, "OK", headers);
}

// Replaces the running countdown with a full one, so at most one is pending. A timeout of 60
// becomes 60000000 microseconds. On expiry the whole connection is closed, not just the session.
void GenericSession::ArmTimeout() {
  EventLoop& loop = server_.loop();
  loop.CancelTimer(timeout_timer_);
  const int timeout_s = server_.config().session_timeout_s;
  timeout_timer_ = loop.AddTimerAfter(static_cast<int64_t>(timeout_s) * 1000000, [this, timeout_s] {
    timeout_timer_ = {0, 0};
    Log("session_timeout", {{"cam", camera_.index}, {"conn", out_.id()}, {"session", session_id_}, {"timeout_s", timeout_s}});
    StopMedia();
    out_.Close("session timed out");
  });
}

void GenericSession::StartMedia() {
  if (media_running_ || out_.closed()) return;
  media_running_ = true;
  // Each start waits for a key frame, since a decoder cannot begin with a picture that refers to
  // earlier ones it never received.
  waiting_key_ = true;
  nlohmann::json channels = nlohmann::json::object();
  if (tracks_[0].setup && !video_done_) {
    Video()->Subscribe(this);
    channels["video"] = tracks_[0].channel;
  }
  if (tracks_[1].setup && camera_.audio != nullptr) {
    camera_.audio->Subscribe(this);
    channels["audio"] = tracks_[1].channel;
  }
  Log("stream_started", {{"cam", camera_.index}, {"conn", out_.id()}, {"via", "rtsp_generic"}, {"channels", channels}});
  const double interval = server_.config().rtcp_interval_s;
  // An interval of zero or less turns sender reports off.
  if (interval > 0) {
    report_timer_ = server_.loop().AddTimerAfter(static_cast<int64_t>(interval * 1e6), [this] {
      report_timer_ = {0, 0};
      SendReports();
    });
  }
}

// May be called in any state. If media has not started, a pending start is cancelled, so a PAUSE
// right after PLAY prevents it. It unsubscribes from all the camera's streams, joined or not, so
// Unsubscribe must accept a subscriber it does not know.
void GenericSession::StopMedia() {
  if (!media_running_) server_.loop().CancelTimer(start_timer_);
  media_running_ = false;
  for (MediaStream* s : {camera_.video, camera_.second_video, camera_.audio}) {
    if (s != nullptr) s->Unsubscribe(this);
  }
  server_.loop().CancelTimer(report_timer_);
}

// Sends one report for each track that has sent something and then sets its own timer again.
// Returning early when media has stopped ends that chain, and StartMedia begins a new one.
void GenericSession::SendReports() {
  if (!media_running_ || out_.closed()) return;
  // Carries each track's RTP time forward from its last frame: on a 90000 clock, 40000
  // microseconds later adds 3600.
  const int64_t now = NowUs();
  const int64_t wall = WallUs() + static_cast<int64_t>(server_.config().rtcp_clock_offset_s * 1e6);
  std::string bytes;
  for (size_t i = 0; i < tracks_.size(); ++i) {
    const Track& t = tracks_[i];
    if (!t.setup || !t.sent) continue;
    // The RTP time of this instant, on the stream's clock from its last frame.
    const uint32_t rtp = t.rtp_timestamp + static_cast<uint32_t>((now - t.capture_us) * t.clock_rate / 1000000);
    const std::string report = MakeSenderReport(t.ssrc, wall, rtp, t.packets, t.octets, "tovex-camsim@" + server_.config().bind);
    if (t.udp != nullptr) {
      t.udp->SendRtcp(report);
    } else {
      // RTCP goes on the channel after the track's RTP channel. Reports of interleaved tracks are
      // gathered and sent in one write.
      AppendInterleaved(&bytes, static_cast<uint8_t>(t.channel + 1), report);
    }
    Log("rtcp_sr", {{"cam", camera_.index}, {"conn", out_.id()}, {"track", i}, {"channel", t.channel + 1},
                    {"ssrc", t.ssrc}, {"wall_us", wall}, {"rtp", rtp}, {"packets", t.packets}, {"octets", t.octets}});
  }
  if (!bytes.empty()) out_.Send(std::move(bytes));
  report_timer_ = server_.loop().AddTimerAfter(static_cast<int64_t>(server_.config().rtcp_interval_s * 1e6), [this] {
    report_timer_ = {0, 0};
    SendReports();
  });
}

// UDP packets are sent one by one. For TCP the whole frame is framed into one buffer that the
// connection takes or refuses as a unit, so a slow client loses entire frames and never part of
// one. A refused frame leaves the counters untouched, which is how OnFrame notices it.
void GenericSession::SendPackets(Track& track, const FramePtr& frame, const char* stream) {
  if (track.udp != nullptr && !frame->packets.empty()) {
    for (const std::string& p : frame->packets) track.udp->SendRtp(p);
    if (JsonLog::Get().frames_enabled() && frame->packets.front().size() >= kRtpHeaderSize &&
        frame->packets.back().size() >= kRtpHeaderSize) {
      Log("frame_sent", {{"cam", camera_.index}, {"conn", out_.id()}, {"stream", stream}, {"index", frame->index},
                         {"transport", "udp"}, {"key", frame->key}, {"capture_us", frame->capture_us},
                         {"first_seq", ReadBe16(reinterpret_cast<const uint8_t*>(frame->packets.front().data()) + 2)},
                         {"last_seq", ReadBe16(reinterpret_cast<const uint8_t*>(frame->packets.back().data()) + 2)}});
    }
  } else {
    std::string bytes;
    for (const std::string& p : frame->packets) AppendInterleaved(&bytes, static_cast<uint8_t>(track.channel), p);
    FrameTag tag{stream, frame->index, track.channel, frame->capture_us, frame->key};
    if (!out_.SendMedia(std::move(bytes), tag, server_.config().client_queue_bytes)) {
      if (&track == &tracks_[0]) waiting_key_ = true;  // a lost picture breaks those that refer to it
      Log("frame_dropped", {{"cam", camera_.index}, {"conn", out_.id()}, {"stream", stream}, {"index", frame->index},
                            {"queued", out_.queued_bytes()}});
      return;
    }
  }
  // Keeps what the next sender report needs. Octets count payload only: a 1412-byte packet with a
  // 12-byte header adds 1400.
  for (const std::string& p : frame->packets) {
    if (p.size() < kRtpHeaderSize) continue;
    const auto* b = reinterpret_cast<const uint8_t*>(p.data());
    track.ssrc = ReadBe32(b + 8);
    track.rtp_timestamp = ReadBe32(b + 4);
    ++track.packets;
    track.octets += static_cast<uint32_t>(p.size() - kRtpHeaderSize);
  }
  track.capture_us = frame->capture_us;
  track.sent = true;
}

// Called by the streams for each new frame. Sound is passed straight on; video is held back until
// a key frame and is then counted against the frame limit.
void GenericSession::OnFrame(MediaStream& stream, const FramePtr& frame) {
  if (!media_running_ || out_.closed()) return;
  if (&stream == camera_.audio) {
    if (tracks_[1].setup) SendPackets(tracks_[1], frame, "audio");
    return;
  }
  if (&stream != Video() || video_done_) return;
  if (waiting_key_ && !frame->key) return;
  const uint32_t packets_before = tracks_[0].packets;
  SendPackets(tracks_[0], frame, "video");
  if (tracks_[0].packets == packets_before) return;  // dropped
  // Cleared only once the key frame has really gone out; if it was dropped, the wait goes on to
  // the next one.
  waiting_key_ = false;
  // Recorded before the increment, so ordinals start at 0: a key frame every 25 pictures with no
  // drops gives 0, 25, 50.
  if (frame->key) key_ordinals_.push_back(frames_sent_);
  ++frames_sent_;
  const int limit = server_.config().rtsp_frames;
  if (limit > 0 && frames_sent_ >= static_cast<uint64_t>(limit)) {
    // Stays set for the life of this object, so a later PLAY does not bring the video back; sound
    // goes on. The unsubscribe happens inside the stream's own callback, so the stream must allow
    // that during delivery.
    video_done_ = true;
    Video()->Unsubscribe(this);
    Log("video_ended", {{"cam", camera_.index}, {"conn", out_.id()}, {"frames_sent", frames_sent_}, {"keys", key_ordinals_}});
  }
}

// One read can hold several requests, or only part of one, so it loops until the reader finds no
// complete request and leaves the rest in the buffer. The closed test is repeated because handling
// a request can close the connection.
void GenericRtspHandler::OnInput(Connection& c, std::string& in) {
  while (!c.closed()) {
    RequestHead head;
    std::string body, raw;
    const auto result = reader_.Next(in, false, &head, &body, &raw);
    if (result == RtspRequestReader::Result::kNone) return;
    if (result == RtspRequestReader::Result::kError) {
      Log("bad_request", {{"cam", c.camera()}, {"conn", c.id()}, {"via", "rtsp_generic"}, {"text", HideCredentials(in.substr(0, 512))}});
      c.server().SendReply(c, "RTSP/1.0 400 Bad Request\r\n\r\n");
      // After a parse error the start of the next request is unknown, so the connection ends once
      // the reply is out and the remaining input is thrown away.
      c.CloseAfterFlush();
      in.clear();
      return;
    }
    session_.Handle(head, raw);
  }
}

}  // namespace camsim
