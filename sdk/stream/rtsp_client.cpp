/*
 * Runs the client side of one RTSP connection: it connects, logs in, reads the stream's
 * description, sets up a video and perhaps an audio track, starts play, and then keeps the session
 * alive. The calls go open_sockets, handshake, on_packet for what arrives, teardown,
 * close_sockets. During the handshake Exchange pairs each request with its reply; afterwards Send
 * only writes, because replies then arrive amid the media. Every RTSP request passes through
 * SendBytes, which wraps it in Base64 for the HTTP tunnel. send_lock_ guards the send socket, the
 * session id and the login state, since a stop may come from another thread.
 */
#include "sdk/stream/rtsp_client.h"

#include <netdb.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/tick/tick.h"
#include "sdk/core/client_record.h"
#include "sdk/core/log.h"
#include "sdk/core/sdk_state.h"
#include "sdk/net/net_util.h"
#include "sdk/stream/rtsp_message.h"

namespace {

constexpr char kUserAgent[] = "Tovexlink";
// The even number carries a track's RTP and the next odd one its RTCP. Half of the number is the
// stream index the UDP receiver is given: 0 for video, 1 for audio.
constexpr int32_t kVideoChannel = 0, kAudioChannel = 2;

uint32_t RandomWord() {
  uint32_t v = 0;
  if (getrandom(&v, sizeof v, 0) != ssize_t(sizeof v)) v = uint32_t(reinterpret_cast<uintptr_t>(&v));
  return v;
}

// Returns 0 for an encoding that is not in the table, which handshake takes as a track to pass
// over. The comparison is exact, so the names must arrive in upper case.
uint8_t AudioCode(const std::string& encoding) {
  struct Code {
    const char* name;
    uint8_t code;
  };
  static constexpr Code kCodes[] = {{"PCMA", KVNET_AUDIO_PCMA},       {"PCMU", KVNET_AUDIO_PCMU},       {"G726-16", KVNET_AUDIO_G726_16},
                                    {"G726-24", KVNET_AUDIO_G726_24}, {"G726-32", KVNET_AUDIO_G726_32}, {"G726-40", KVNET_AUDIO_G726_40},
                                    {"MPEG4-GENERIC", KVNET_AUDIO_AAC}};
  for (const auto& c : kCodes)
    if (encoding == c.name) return c.code;
  return 0;
}

VideoCodec VideoCodecOf(const std::string& encoding) {
  if (encoding == "H264") return VideoCodec::kH264;
  if (encoding == "H265") return VideoCodec::kH265;
  if (encoding == "JPEG") return VideoCodec::kJpeg;
  return VideoCodec::kNone;
}

// "interleaved=a-b" of a Transport field: a, or -1.
int32_t InterleavedChannel(const std::string& transport) {
  const size_t at = transport.find("interleaved=");
  if (at == std::string::npos) return -1;
  const char* p = transport.c_str() + at + 12;
  char* end = nullptr;
  const long v = strtol(p, &end, 10);
  // The limit is 254, not 255, because the RTCP of the track uses the number above.
  // "interleaved=2-3" gives 2; text without digits leaves end at p and gives -1.
  return end != p && v >= 0 && v <= 254 ? int32_t(v) : -1;
}

// Closes a connection after reading and dropping what the camera sent that nobody read (at most 1 MiB):
// a close with unread bytes queued sends a reset instead of the end of the stream, and a reset makes
// the camera drop what it has not read yet, such as the TEARDOWN that went out just before.
void CloseDrained(int32_t fd) {
  uint8_t scratch[16384];
  // MSG_DONTWAIT ends the loop as soon as nothing is queued, so closing never waits for the
  // camera; 64 rounds of 16384 bytes make the 1 MiB limit.
  for (int i = 0; i < 64 && ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0; ++i) {
  }
  ::close(fd);
}

}  // namespace

RtspClientSession::RtspClientSession(ClientRecord* client, const RtspClientTiming& timing)
    : client_(client), timing_(timing), udp_(new UdpMediaReceiver(client, timing.reply_timeout_ms)) {
  // The extra zeroed byte ends the string even when the record's field is filled to its last
  // character; the user name and password below are copied the same way.
  char address[sizeof client_->host.server_address + 1] = {};
  memcpy(address, client_->host.server_address, sizeof client_->host.server_address);
  // The record's user name and password fill in what the URL leaves out.
  char record_user[sizeof client_->host.user_name + 1] = {}, record_password[sizeof client_->host.password + 1] = {};
  memcpy(record_user, client_->host.user_name, sizeof client_->host.user_name);
  memcpy(record_password, client_->host.password, sizeof client_->host.password);
  Init(address, record_user, record_password);
}

RtspClientSession::RtspClientSession(ClientRecord* client, const std::string& address, const std::string& user,
                                     const std::string& password, const RtspClientTiming& timing)
    : client_(client), timing_(timing), udp_(new UdpMediaReceiver(client, timing.reply_timeout_ms)) {
  Init(address.c_str(), user, password);
}

void RtspClientSession::Init(const char* address, const std::string& user, const std::string& password) {
  const char* error = nullptr;
  // A bad address does not throw: url_ok_ stays false, and then open_sockets returns -1 and
  // handshake returns 0 before touching the network.
  url_ok_ = ParseCameraUrl(address, &url_, &error);
  if (!url_ok_) {
    LogClient(LogLevel::kError, client_, "address", "%s", error);
    return;
  }
  // User and password are chosen separately, so a URL that names only a user is completed with the
  // password handed in.
  user_ = url_.has_user ? url_.user : user;
  password_ = url_.has_password ? url_.password : password;
  our_ssrc_ = RandomWord();
}

RtspClientSession::~RtspClientSession() {
  std::lock_guard<std::mutex> g(send_lock_);
  ShutDown();
  for (int32_t fd : retired_) CloseDrained(fd);
}

// The caller holds send_lock_. Descriptors are only shut down here, which wakes a thread blocked
// in a read or send on them; they are closed later, by open_sockets or the destructor. Closing at
// once would let the system give the same number to a new socket while another thread still uses
// the old one.
void RtspClientSession::ShutDown() {
  for (int32_t fd : {int32_t(receive_socket_), send_socket_}) {
    if (fd < 0) continue;
    ::shutdown(fd, SHUT_RDWR);
    bool known = false;
    // Outside the HTTP tunnel both members hold the same descriptor, so without this check it
    // would enter the list twice and be closed twice.
    for (int32_t r : retired_) known = known || r == fd;
    if (!known) retired_.push_back(fd);
  }
  receive_socket_ = -1;
  send_socket_ = -1;
}

// Prepares for a new connection but opens no socket itself; Connect does that within handshake.
// The retired descriptors are closed here, so the thread that read from the previous connection
// must have finished with them.
int32_t RtspClientSession::open_sockets() {
  std::lock_guard<std::mutex> g(send_lock_);
  ShutDown();
  for (int32_t fd : retired_) CloseDrained(fd);
  retired_.clear();
  closed_ = false;
  udp_->CloseStreams();
  udp_->Rearm();
  return url_ok_ ? 0 : -1;
}

void RtspClientSession::close_sockets() {
  std::lock_guard<std::mutex> g(send_lock_);
  // Stays set until the next open_sockets. Connect checks it under the same lock before it
  // publishes a socket, so a stop that falls between two connection steps is not lost.
  closed_ = true;
  ShutDown();
  udp_->Wake();
}

std::string RtspClientSession::session_id() const {
  std::lock_guard<std::mutex> g(send_lock_);
  return session_id_;
}

// Opens one connection for plain RTSP, used in both directions, or two for the HTTP tunnel: the
// first receives and the second sends. handshake calls it again after a redirect, which is why the
// sockets of the previous address are shut down first.
bool RtspClientSession::Connect(const CameraUrl& url) {
  {
    std::lock_guard<std::mutex> g(send_lock_);
    if (closed_) return false;
    ShutDown();
  }
  ResolvedAddress address;
  if (!resolve(url.host.c_str(), url.port, &address)) {
    LogClient(LogLevel::kError, client_, "connect", "the host name does not resolve (%s)",
              gai_strerror(last_socket_error()));
    return false;
  }
  const int32_t count = url.scheme == CameraUrlScheme::kRtspHttp ? 2 : 1;
  int32_t fds[2] = {-1, -1};
  for (int32_t i = 0; i < count; ++i) {
    TcpClientSocket s;
    if (!s.create(timing_.reply_timeout_ms, timing_.reply_timeout_ms, address.family)) {
      LogClient(LogLevel::kError, client_, "connect", "no socket: %s", strerror(errno));
      for (int32_t fd : fds)
        if (fd >= 0) ::close(fd);
      return false;
    }
    s.connect_timeout_ms = Sdk().connect_timeout_s.load() * 1000;
    {
      // Published before the connect, so that a stop from the host's thread cuts it short.
      std::lock_guard<std::mutex> g(send_lock_);
      if (closed_) return false;
      fds[i] = s.socket;
      s.socket = -1;  // owned by the session from here on
      if (i == 0) receive_socket_ = fds[0];
      // In the tunnel this names the GET connection for a moment, until the second round replaces
      // it with the POST one; no request goes out before both are connected.
      send_socket_ = fds[i];
    }
    // Nothing is closed on failure: the descriptor is already the session's, and the next ShutDown
    // retires it.
    if (!connect_with_timeout(fds[i], address.get(), address.length, Sdk().connect_timeout_s.load() * 1000)) {
      LogClient(LogLevel::kError, client_, "connect", "cannot reach %s port %u", url.host.c_str(), unsigned(url.port));
      return false;
    }
    set_socket_nonblocking(fds[i], false);
    // The helper only borrows the descriptor to set its option; it is set back to -1 so that the
    // helper lets go of it before it leaves scope.
    TcpClientSocket tuner;
    tuner.socket = fds[i];
    tuner.set_no_delay();
    tuner.socket = -1;
  }
  return url.scheme != CameraUrlScheme::kRtspHttp || OpenTunnel(url);
}

// RTSP in HTTP: GET opens the server-to-client direction and is answered with 200 and then the
// stream; POST, with the same x-sessioncookie, carries the requests in Base64 and is never answered.
bool RtspClientSession::OpenTunnel(const CameraUrl& url) {
  // Four words of eight hex digits and the terminating zero make 33 characters.
  char cookie[33];
  snprintf(cookie, sizeof cookie, "%08x%08x%08x%08x", RandomWord(), RandomWord(), RandomWord(), RandomWord());
  const int32_t get_fd = receive_socket_;
  int32_t post_fd;
  {
    std::lock_guard<std::mutex> g(send_lock_);
    post_fd = send_socket_;
  }
  // The second round is only for a 401 that brought a challenge and a user name to answer it with;
  // another 401 then ends the handshake.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string get = "GET " + url.path + " HTTP/1.0\r\nUser-Agent: " + kUserAgent +
                      "\r\nx-sessioncookie: " + cookie +
                      "\r\nAccept: application/x-rtsp-tunnelled\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n";
    {
      std::lock_guard<std::mutex> g(send_lock_);
      get += auth_.Header("GET", url.path);
    }
    get += "\r\n";
    if (send_all(get_fd, get.data(), int32_t(get.size())) < 0) {
      LogClient(LogLevel::kError, client_, "tunnel", "the GET could not be sent: %s", strerror(errno));
      return false;
    }
    RtspMessage reply;
    const char* error = nullptr;
    if (!ReadRtspMessage(get_fd, timing_.reply_timeout_ms, false, &reply, &error)) {
      LogClient(LogLevel::kError, client_, "tunnel", "%s", error);
      return false;
    }
    if (reply.status == 200) break;
    if (reply.status == 401 && attempt == 0 && !user_.empty()) {
      const auto challenges = ParseChallenges(reply.header.data(), reply.header.size());
      if (const AuthChallenge* c = StrongestChallenge(challenges)) {
        // The refused GET's connection may be closed by the server: a fresh one for the answer.
        LogClient(LogLevel::kInfo, client_, "tunnel", "the server asks for a login");
        std::lock_guard<std::mutex> g(send_lock_);
        auth_.Set(*c, user_, password_);
        continue;
      }
    }
    LogClient(LogLevel::kError, client_, "tunnel", "%s%s", reply.status == 401 ? "the camera refused the login: " : "",
              reply.Reason().c_str());
    return false;
  }
  std::string post = "POST " + url.path + " HTTP/1.0\r\nUser-Agent: " + kUserAgent + "\r\nx-sessioncookie: " + cookie +
                     "\r\nContent-Type: application/x-rtsp-tunnelled\r\nPragma: no-cache\r\nCache-Control: "
                     "no-cache\r\nContent-Length: 32767\r\nExpires: Sun, 9 Jan 1972 00:00:00 GMT\r\n";
  {
    std::lock_guard<std::mutex> g(send_lock_);
    post += auth_.Header("POST", url.path);
  }
  post += "\r\n";
  // No reply is read after this: whatever SendBytes writes to this connection later is the body of
  // the POST.
  if (send_all(post_fd, post.data(), int32_t(post.size())) < 0) {
    LogClient(LogLevel::kError, client_, "tunnel", "the POST could not be sent: %s", strerror(errno));
    return false;
  }
  return true;
}

// The caller holds send_lock_, which keeps a report or keep-alive of one thread from landing in
// the middle of a request of another. In the tunnel each message is encoded by itself, interleaved
// RTCP frames included. A partial send counts as a failure.
bool RtspClientSession::SendBytes(const void* data, size_t n) {
  if (send_socket_ < 0) return false;
  if (url_.scheme != CameraUrlScheme::kRtspHttp) return send_all(send_socket_, data, int32_t(n)) == int32_t(n);
  std::string encoded(base64_encoded_size(n), '\0');
  const int32_t length = base64_encode(data, n, encoded.data(), encoded.size());
  return length > 0 && send_all(send_socket_, encoded.data(), length) == length;
}

// The lock spans both building and sending, so CSeq numbers leave in rising order and the Session
// and login fields match the state at that moment. It is not recursive: a caller that already
// holds send_lock_ would deadlock.
bool RtspClientSession::Send(const char* method, const std::string& url, const std::string& fields) {
  std::lock_guard<std::mutex> g(send_lock_);
  std::string request = std::string(method) + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) +
                        "\r\nUser-Agent: " + kUserAgent + "\r\n";
  if (!session_id_.empty()) request += "Session: " + session_id_ + "\r\n";
  request += auth_.Header(method, url);
  request += fields + "\r\n";
  return SendBytes(request.data(), request.size());
}

// Sends a request and waits for its reply, answering login challenges on the way. A first 401 sets
// the login, a later one marked stale renews the nonce once, so three rounds cover the longest
// course: no login, expired nonce, fresh nonce. It reads receive_socket_ itself and so belongs to
// the handshake, before packets are read from that socket.
RtspClientSession::Step RtspClientSession::Exchange(const char* method, const std::string& url,
                                                    const std::string& fields, RtspMessage* reply) {
  bool stale_retried = false;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!Send(method, url, fields)) {
      LogClient(LogLevel::kError, client_, method, "the request could not be sent: %s", strerror(errno));
      return Step::kFailed;
    }
    const char* error = nullptr;
    if (!ReadRtspMessage(receive_socket_, timing_.reply_timeout_ms, true, reply, &error)) {
      LogClient(LogLevel::kError, client_, method, "%s", error);
      return Step::kFailed;
    }
    // kOk only means that a reply came and was no 401; a 404 or 461 is kOk too, so the callers
    // check the status themselves.
    if (reply->status != 401) return reply->status == 0 ? Step::kFailed : Step::kOk;

    const auto challenges = ParseChallenges(reply->header.data(), reply->header.size());
    const AuthChallenge* c = StrongestChallenge(challenges);
    std::lock_guard<std::mutex> g(send_lock_);
    if (c && auth_.active() && c->stale && !stale_retried) {
      // The nonce ran out, not the login: once more with the new one.
      stale_retried = true;
      auth_.Set(*c, user_, password_);
      continue;
    }
    // An active login means this request already carried an answer that was turned down, and the
    // same name and password would be turned down again.
    if (auth_.active() || !c || user_.empty()) {
      LogClient(LogLevel::kError, client_, method, "the camera refused the login%s",
                user_.empty() ? " (no user name given)" : !c ? " (no challenge we can answer)" : "");
      return Step::kRefused;
    }
    auth_.Set(*c, user_, password_);
  }
  LogClient(LogLevel::kError, client_, method, "the camera refused the login");
  return Step::kRefused;
}

// Returns whether a session is known afterwards, not whether this reply named one.
// "12345678;timeout=30" gives the id 12345678 and a time-out of 30 s, so on_packet sends a
// keep-alive every 15 s.
bool RtspClientSession::ReadSessionField(const RtspMessage& reply) {
  // Session: id[;timeout=N]; the id is kept as sent (RFC 2326 section 12.37 allows letters and $-_.+).
  const std::string field = reply.Field("Session");
  // A reply without the field is accepted once an earlier one gave the id. session_id() takes
  // send_lock_ itself, so it has to be called before the lock below.
  if (field.empty()) return !session_id().empty();
  const size_t semi = field.find(';');
  std::string id = field.substr(0, semi);
  while (!id.empty() && id.back() == ' ') id.pop_back();
  if (id.empty() || id.size() > 256) return false;
  if (semi != std::string::npos) {
    const size_t t = field.find("timeout=", semi);
    if (t != std::string::npos) {
      const long v = strtol(field.c_str() + t + 8, nullptr, 10);
      // Values outside 1 to 86399 leave the time-out as it was. The upper bound also keeps the
      // later product with 500 well inside 32 bits.
      if (v > 0 && v < 86400) session_timeout_s_ = int32_t(v);
    }
  }
  std::lock_guard<std::mutex> g(send_lock_);
  session_id_ = id;
  return true;
}

RtspClientSession::Step RtspClientSession::Describe(RtspMessage* reply) {
  const std::string request_url = url_.RequestUrl();
  Step step = Exchange("OPTIONS", request_url, "", reply);
  if (step == Step::kRefused) return step;
  if (step == Step::kOk && reply->status == 200) {
    const std::string methods = reply->Field("Public");
    // Decides only which method the keep-alive uses; without GET_PARAMETER it is OPTIONS.
    get_parameter_ = methods.find("GET_PARAMETER") != std::string::npos;
  }
  // A server that fails OPTIONS may still describe its stream.
  step = Exchange("DESCRIBE", request_url, "Accept: application/sdp\r\n", reply);
  if (step != Step::kOk) return step;
  if (reply->status == 301 || reply->status == 302) return Step::kRedirect;
  if (reply->status != 200) {
    LogClient(LogLevel::kError, client_, "DESCRIBE", "the camera answered %s", reply->Reason().c_str());
    return Step::kFailed;
  }
  return Step::kOk;
}

// Sets up one track and reports in server_channel the channel its RTP will arrive on. video must
// come before audio, because a fallback to UDP is decided on the video track and use_udp_ then
// holds for the audio track as well.
bool RtspClientSession::Setup(const SdpMedia& media, int32_t channel, int32_t* server_channel) {
  const std::string url = ResolveRtspUrl(base_url_, media.control);
  RtspMessage reply;
  Step step;
  for (;;) {
    std::string transport;
    if (use_udp_) {
      uint16_t port = 0;
      if (!udp_->Bind(channel / 2, receive_socket_, &port)) return false;
      transport = "Transport: RTP/AVP;unicast;client_port=" + std::to_string(port) + "-" + std::to_string(port + 1) +
                  "\r\n";
    } else {
      transport = "Transport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(channel) + "-" +
                  std::to_string(channel + 1) + "\r\n";
    }
    step = Exchange("SETUP", url, transport, &reply);
    // The retry happens at most once, since use_udp_ is set before it and this condition requires
    // it unset. Only the plain rtsp scheme may switch; the others ask for one particular
    // transport.
    if (step == Step::kOk && reply.status == 461 && !use_udp_ && url_.scheme == CameraUrlScheme::kRtsp &&
        channel == kVideoChannel) {
      // The camera will not interleave: its media come over UDP instead (this and the audio track;
      // an audio track refused after an interleaved video track is left out, as any refused one).
      LogClient(LogLevel::kInfo, client_, "SETUP", "the camera refused interleaved TCP (%s); trying RTP over UDP",
                reply.Reason().c_str());
      use_udp_ = true;
      continue;
    }
    break;
  }
  if (step == Step::kRefused) return false;
  if (step != Step::kOk || reply.status != 200) {
    if (step == Step::kOk && reply.status == 461)
      LogClient(LogLevel::kError, client_, "SETUP", "the camera refused the transport (%s) for the %s track: %s",
                reply.Reason().c_str(), media.kind.c_str(),
                use_udp_ ? "it does not send RTP over UDP (rtsp:// or rtspt:// asks for interleaved TCP)"
                         : "it does not send RTP interleaved in TCP (rtsp:// or rtspu:// asks for UDP)");
    else if (step == Step::kOk)
      LogClient(LogLevel::kError, client_, "SETUP", "the camera answered %s for the %s track", reply.Reason().c_str(),
                media.kind.c_str());
    return false;
  }
  if (!ReadSessionField(reply)) {
    LogClient(LogLevel::kError, client_, "SETUP", "the reply gives no session");
    return false;
  }
  if (use_udp_) {
    udp_->SetPeer(channel / 2, receive_socket_, reply.Field("Transport"));
    *server_channel = channel;  // the receiver numbers its units as the interleaved channels
    return true;
  }
  // The server may choose other channel numbers than those asked for, and its choice counts;
  // without a readable one the requested number is assumed.
  const int32_t given = InterleavedChannel(reply.Field("Transport"));
  *server_channel = given >= 0 ? given : channel;
  return true;
}

// Fills the client record with codecs, picture size and rate. Figures from the sequence parameter
// set win over those of the description, so media_.Start must have run before.
void RtspClientSession::ApplyDescription() {
  client_->video_payload = codec_ == VideoCodec::kJpeg   ? KVNET_VIDEO_JPEG
                           : codec_ == VideoCodec::kH265 ? KVNET_VIDEO_H265
                                                         : KVNET_VIDEO_H264;
  client_->audio_codec = audio_ ? AudioCode(audio_->encoding) : uint8_t(KVNET_AUDIO_PCMU);
  int32_t width = video_->width, height = video_->height;
  double rate = video_->frame_rate;
  const H264SpsInfo& sps = media_.sps();
  // Width and height are replaced together, so a size is never mixed from both sources.
  if (sps.width > 0) width = sps.width, height = sps.height;
  if (sps.frame_rate > 0) rate = sps.frame_rate;
  if (width > 0 && height > 0) {
    client_->video_width = width;
    client_->video_height = height;
  }
  // Adding 0.5 rounds to the nearest whole rate: 29.97 becomes 30, where plain truncation would
  // give 29.
  if (rate > 0) client_->frame_rate = int32_t(rate + 0.5);
}

// Returns 1 when the camera plays, kHandshakeRefused when the login is refused at OPTIONS,
// DESCRIBE or PLAY, and 0 for other failures, a refused SETUP of the video included. Sockets
// opened by a failed attempt stay with the session until they are shut down.
int32_t RtspClientSession::handshake() {
  if (!url_ok_) return 0;
  {
    std::lock_guard<std::mutex> g(send_lock_);
    session_id_.clear();
    // With no URL here teardown sends nothing, so it has no effect until PLAY has succeeded.
    teardown_url_.clear();
    auth_.Reset();
  }
  session_timeout_s_ = 60;
  get_parameter_ = false;
  // Starts from the URL's scheme each time, so a fallback to UDP in an earlier handshake does not
  // carry over.
  use_udp_ = url_.scheme == CameraUrlScheme::kRtspUdp;
  ticks_started_ = false;
  // Both point into description_.media, which ParseSdp fills anew below; they must be cleared
  // first and description_ left alone while they are in use.
  video_ = audio_ = nullptr;

  RtspMessage reply;
  for (int redirects = 0;; ++redirects) {
    if (!Connect(url_)) return 0;
    const Step step = Describe(&reply);
    if (step == Step::kRefused) return kHandshakeRefused;
    if (step == Step::kFailed) return 0;
    if (step == Step::kOk) break;
    // 301/302: followed once; the new address keeps the login of the old one.
    const std::string location = reply.Field("Location");
    CameraUrl next;
    const char* error = nullptr;
    if (redirects > 0 || !ParseCameraUrl(location.c_str(), &next, &error)) {
      LogClient(LogLevel::kError, client_, "DESCRIBE", "%s",
                redirects > 0 ? "redirected a second time" : "the redirect names no usable rtsp:// URL");
      return 0;
    }
    // The redirect replaces host, port and path, but tunnel, UDP or interleaved TCP remains as the
    // original URL asked.
    next.scheme = url_.scheme;
    LogClient(LogLevel::kInfo, client_, "DESCRIBE", "redirected to %s", next.RequestUrl().c_str());
    std::lock_guard<std::mutex> g(send_lock_);  // url_ is read by every send
    url_ = next;
    // Only the old server's challenge is dropped; user_ and password_ remain to answer the new
    // one.
    auth_.Reset();
  }

  // The base of relative control URLs: Content-Base, else Content-Location, else the request URL.
  base_url_ = reply.Field("Content-Base");
  if (base_url_.empty()) base_url_ = reply.Field("Content-Location");
  if (base_url_.empty()) base_url_ = url_.RequestUrl();
  if (!ParseSdp(reply.body.data(), reply.body.size(), &description_)) {
    LogClient(LogLevel::kError, client_, "DESCRIBE", "the reply holds no session description");
    return 0;
  }
  // Takes the first usable track of each kind. An AAC track whose parameters cannot be used is
  // passed over, so a later audio track still has its chance.
  for (const auto& m : description_.media) {
    if (!video_ && m.kind == "video" && VideoCodecOf(m.encoding) != VideoCodec::kNone) video_ = &m;
    if (!audio_ && m.kind == "audio" && AudioCode(m.encoding) != 0) {
      std::string why;
      if (AudioCode(m.encoding) == KVNET_AUDIO_AAC && !ParseAacRtpConfig(m, &aac_config_, &why)) {
        LogClient(LogLevel::kWarning, client_, "DESCRIBE", "the AAC track is left out: %s", why.c_str());
        continue;
      }
      audio_ = &m;
    }
  }
  if (!video_) {
    LogClient(LogLevel::kError, client_, "DESCRIBE", "the stream has no video track in H.264, H.265 or JPEG");
    return 0;
  }
  codec_ = VideoCodecOf(video_->encoding);
  std::vector<std::vector<uint8_t>> parameter_sets;
  if (codec_ == VideoCodec::kH264) {
    parameter_sets = DecodeParameterSets(video_->Param("sprop-parameter-sets"));
  } else if (codec_ == VideoCodec::kH265) {
    // RFC 7798 section 7.1: with sprop-max-don-diff > 0 the units carry decoding-order numbers and
    // must be reordered, which this client does not do.
    if (atoi(video_->Param("sprop-max-don-diff").c_str()) > 0) {
      LogClient(LogLevel::kError, client_, "DESCRIBE",
                "the H.265 stream needs decoding-order numbers (sprop-max-don-diff > 0), which are not supported");
      return 0;
    }
    for (const char* name : {"sprop-vps", "sprop-sps", "sprop-pps"})
      for (auto& unit : DecodeParameterSets(video_->Param(name))) parameter_sets.push_back(std::move(unit));
  }

  int32_t video_channel = -1, audio_channel = -1;
  if (!Setup(*video_, kVideoChannel, &video_channel)) return 0;
  if (audio_ && !Setup(*audio_, kAudioChannel, &audio_channel)) {
    LogClient(LogLevel::kWarning, client_, "SETUP", "the audio track is left out");
    audio_ = nullptr;
    audio_channel = -1;
  }
  // Start comes first because StartAac and SetClockRates add to what it sets up. The channels are
  // those the server gave, which may differ from the ones requested.
  media_.Start(codec_, video_channel, audio_channel, std::move(parameter_sets));
  if (audio_ && AudioCode(audio_->encoding) == KVNET_AUDIO_AAC) media_.StartAac(aac_config_);
  media_.SetClockRates(video_->clock_rate, audio_ ? audio_->clock_rate : 0);
  // A new connection: the camera's clock is known again from its next sender report.
  client_->taps.video_clock = SenderClock();
  client_->taps.audio_clock = SenderClock();
  // ApplyDescription reads the parameter sets' figures directly, so a change noted while starting
  // is cleared here; on_packet then sees only changes that come with the stream.
  media_.TakeSpsChange();
  ApplyDescription();

  aggregate_url_ = description_.control.empty() ? base_url_ : ResolveRtspUrl(base_url_, description_.control);
  const Step step = Exchange("PLAY", aggregate_url_, "Range: npt=0.000-\r\n", &reply);
  if (step == Step::kRefused) return kHandshakeRefused;
  if (step != Step::kOk) return 0;
  if (reply.status != 200) {
    LogClient(LogLevel::kError, client_, "PLAY", "the camera answered %s", reply.Reason().c_str());
    return 0;
  }
  // The result does not matter here, as SETUP already gave a session, but the reply may carry a
  // new time-out.
  ReadSessionField(reply);
  if (use_udp_) udp_->Start(codec_, receive_socket_, &media_, GetTickCount());
  std::lock_guard<std::mutex> g(send_lock_);
  teardown_url_ = aggregate_url_;
  return 1;
}

// Takes one packet and also drives the timed work: there is no timer, so receiver reports and
// keep-alives go out only while packets arrive.
void RtspClientSession::on_packet(int32_t channel, uint8_t* packet, int32_t length, uint32_t now,
                                  const PacketSink& sink) {
  if (!ticks_started_) {
    ticks_started_ = true;
    keepalive_tick_ = now;
    // RFC 3550 section 6.2: the first report after half the minimum interval.
    report_tick_ = now - uint32_t(timing_.report_interval_ms / 2);
  }
  // The sink runs inside this call, so a packet is handed on before the clocks, size and rate
  // below are brought up to date from it.
  media_.OnPacket(channel, packet, length, now, sink);
  ReadSenderClocks();
  if (media_.TakeSpsChange()) {
    // A size or rate that the description did not give, or that changed in band.
    const H264SpsInfo& sps = media_.sps();
    client_->video_width = sps.width;
    client_->video_height = sps.height;
    if (sps.frame_rate > 0) client_->frame_rate = int32_t(sps.frame_rate + 0.5);
  }
  // Unsigned subtraction stays right when the tick wraps: from 0xFFFFFF00 to 0x00000100 is 512 ms.
  // It also makes the start value above work: with an interval of 5000 ms the tick is set 2500 ms
  // back, and the first report is due 2500 ms later.
  if (now - report_tick_ >= uint32_t(timing_.report_interval_ms)) {
    report_tick_ = now;
    for (const auto& [rtcp_channel, rr] : media_.ReceiverReports(now, our_ssrc_)) {
      if (use_udp_) {
        udp_->SendRtcp(rtcp_channel, rr.data(), int32_t(rr.size()));
        continue;
      }
      uint8_t frame[4 + 64];
      // Keeps the copy below inside the frame buffer; a longer report is skipped, not cut.
      if (rr.size() > 64) continue;
      // Interleaved framing: a dollar sign, the channel, and the length with the high byte first.
      // A report of 32 bytes on channel 1 starts with '$', 1, 0, 32.
      frame[0] = '$';
      frame[1] = uint8_t(rtcp_channel);
      frame[2] = uint8_t(rr.size() >> 8);
      frame[3] = uint8_t(rr.size());
      memcpy(frame + 4, rr.data(), rr.size());
      std::lock_guard<std::mutex> g(send_lock_);
      SendBytes(frame, 4 + rr.size());
    }
  }
  // The keep-alive at half the session's time-out; its reply comes in the stream and is skipped there.
  if (now - keepalive_tick_ >= uint32_t(session_timeout_s_) * 500u) {
    // Set before sending and whatever the outcome, so a failed keep-alive is not repeated with
    // every packet. The factor 500 is half a second's milliseconds: a time-out of 60 s gives one
    // every 30000 ms.
    keepalive_tick_ = now;
    Send(get_parameter_ ? "GET_PARAMETER" : "OPTIONS", get_parameter_ ? aggregate_url_ : url_.RequestUrl(), "");
  }
}

// Does not wait for the camera's reply. It has to run before close_sockets, which clears
// send_socket_ and would leave nothing to send on; 0 also means that no session was playing.
int32_t RtspClientSession::teardown() {
  std::string url;
  {
    std::lock_guard<std::mutex> g(send_lock_);
    if (session_id_.empty() || send_socket_ < 0 || teardown_url_.empty()) return 0;
    // Copied so that the lock is released before Send, which takes it again.
    url = teardown_url_;
  }
  return Send("TEARDOWN", url, "") ? 1 : 0;
}

// Copies the latest sender reports into the record's clocks, video at index 0 and audio at 1. A
// track that is absent or has had no report yet is skipped, so its clock stays unknown, as
// handshake left it.
void RtspClientSession::ReadSenderClocks() {
  const SdpMedia* media[2] = {video_, audio_};
  SenderClock* clocks[2] = {&client_->taps.video_clock, &client_->taps.audio_clock};
  for (int i = 0; i < 2; ++i) {
    SenderClock& clock = *clocks[i];
    if (!media[i] || !media_.SenderReport(i == 0, &clock.ntp, &clock.rtp)) continue;
    clock.clock_rate = media[i]->clock_rate;
    clock.known = true;
  }
}
