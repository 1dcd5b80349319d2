// The RTSP session of a live client, tunnelled in HTTP (one session per live source).
//
// Two TCP connections to the camera's HTTP port: the GET connection (receive_socket) carries
// everything from the camera — the tunnel's HTTP reply, the RTSP replies and, after PLAY, the
// interleaved stream — and the POST connection (send_socket) carries the RTSP requests, each one
// Base64-encoded, as the body of a POST that never ends.
//
//   sockets closed --open_sockets--> open --handshake--> playing --teardown, close_sockets--> closed
//                                     ^                      |
//                                     +---- open_sockets ----+  (next attempt after a failure or loss)
//
// Threads: open_sockets, handshake and keep_alive run on the receiver thread; teardown and
// close_sockets may run on the host's thread while the receiver is blocked in a receive on
// receive_socket. The lock guards the sockets' creation and closing, their time-out settings, the
// teardown, and the request state (url, cseq, session_id) that both threads read; it is never held
// across a wait for the camera.
//
// Closing from another thread: close_sockets shuts both connections down, which ends any receive or
// send in progress at once, and sets the fields to -1; the descriptors themselves are released by
// the next open_sockets or by destruction, both on the owner's side of the stop protocol. So a
// receive that read the old descriptor just before the close can never land on a descriptor that
// the process has since reused for something else.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/thread/jthread.h"
#include "sdk/core/polled.h"
#include "sdk/net/http_auth.h"
#include "sdk/stream/rtsp_reply.h"

struct ClientRecord;

struct RtspTunnelTiming {
  // Pause between opening the POST and the first request, which the camera needs to join the two
  // connections of the tunnel.
  uint32_t tunnel_settle_ms = 1000;
  // Send and receive time-out of both connections; one whole reply must arrive within it.
  int32_t socket_timeout_ms = 5000;
  // Send and receive time-out of the GET connection for the teardown.
  int32_t teardown_timeout_ms = 500;
  // A reply with a Content-Type and no Content-Length: its body is what arrives until the camera
  // sends nothing for this long (within socket_timeout_ms of the reply's start).
  int32_t body_pause_ms = 300;
};

class RtspTunnelSession {
 public:
  static constexpr int32_t kBufferSize = 2048;  // a reply holds at most 2 047 bytes and its NUL
  static constexpr int32_t kUrlSize = 256;

  // client: not owned; it outlives the session. Reads host_name, address_port, http_port and
  // profile_number; the handshake writes vendor_server, video_width, video_height, frame_rate,
  // stream_bit_rate, video_payload and audio_codec.
  explicit RtspTunnelSession(ClientRecord* client, const RtspTunnelTiming& timing = {});
  ~RtspTunnelSession();
  RtspTunnelSession(const RtspTunnelSession&) = delete;
  RtspTunnelSession& operator=(const RtspTunnelSession&) = delete;

  // Closes both sockets and opens two TCP sockets of the family host_name resolves to (with
  // address_port). 0; -2 when the name does not resolve (last_socket_error() holds the resolver's
  // code); -1 when a socket cannot be opened (both are closed then).
  int32_t open_sockets() EXCLUDES(lock_);
  // Tunnel, DESCRIBE, SETUP for each track the description names, PLAY. 1 once the stream plays;
  // 0 when any step fails (the sockets stay as they are for the next open_sockets), with one log
  // line (warning) naming the step and the cause, which last_failure() keeps; kHandshakeRefused
  // when the camera refused the login (the host's user_name/password, or none given).
  int32_t handshake() EXCLUDES(lock_);
  // GET_PARAMETER on the POST connection, no reply awaited. Bytes sent, or -1.
  int32_t keep_alive() EXCLUDES(lock_);
  // TEARDOWN, as plain text on the GET connection. 1 when it was sent, 0 otherwise.
  int32_t teardown() EXCLUDES(lock_);
  void close_sockets() EXCLUDES(lock_);

  int32_t receive_socket() const { return receive_socket_; }
  int32_t send_socket() const { return send_socket_; }
  std::string session_id() const EXCLUDES(lock_);
  std::string url() const EXCLUDES(lock_);
  uint16_t cseq() const EXCLUDES(lock_);
  // The digit of track k when the description named it, else 0.
  char track_id(int k) const { return k >= 0 && k < 4 ? track_ids_[k] : '\0'; }
  // The last reply received, NUL-terminated.
  const char* response() const { return response_; }
  // "step: cause" of the last failed handshake, "" after one that succeeded. Receiver thread only.
  const char* last_failure() const { return failure_; }

 private:
  struct Attempt;
  enum class ReplyStatus { kOk, kTimedOut, kClosed, kFailed, kBadLength, kTooLong };

  // The steps of the handshake, in order. Each returns false after its one log line (fail).
  bool begin_attempt(Attempt& a);     // cseq, URL, session identifier, the sockets' time-outs
  bool resolve_camera(Attempt& a);    // the camera's HTTP port
  bool open_tunnel_get(Attempt& a);   // connect, GET with a fresh cookie, "200 OK"
  bool open_tunnel_post(Attempt& a);  // connect, POST with the same cookie, the settle pause
  // A 401 to the tunnel's GET: true when the login is to be sent on a fresh GET connection; false
  // (refused_ set) when the camera refused the credentials given or none were given.
  bool answer_login(Attempt& a, const char* step);
  bool reopen_receive_socket(Attempt& a, const char* step) EXCLUDES(lock_);
  bool describe(Attempt& a);          // DESCRIBE; banners, tracks and codecs from a usable description
  bool setup_tracks(const Attempt& a);  // one SETUP per named track
  bool setup_track(const Attempt& a, int k);
  bool play(const Attempt& a);

  // Logs "step: cause" at warning, keeps it in failure_ and returns false.
  bool fail(const char* step, const char* format, ...) __attribute__((format(printf, 3, 4)));
  bool fail_errno(const char* step, const char* what, int error);
  bool connect_connection(const char* step, int fd, const Attempt& a);
  // Sends a request's text (Base64-encoded when encoded); n < 0 is a text that did not fit.
  bool send_request(const char* step, int fd, const char* text, int32_t n, bool encoded);
  // One reply into response_ (receive_reply), or the step fails with what went wrong.
  bool expect_reply(const char* step, int fd, bool with_body);
  // The reply must contain "200 OK"; otherwise the step fails quoting its status line.
  bool expect_ok(const char* step);
  void take_banner_figures(const BannerFigures& b);

  // Receives one reply on fd into response_: its header up to the blank line, then (with_body) its
  // Content-Length bytes, or, for a header with a Content-Type and no Content-Length, what arrives
  // until the camera pauses (receive_body_until_pause); all within socket_timeout_ms and never a
  // byte past the reply. A reply longer than the buffer keeps its first 2 047 bytes; the rest is
  // read and dropped.
  ReplyStatus receive_reply(int fd, bool with_body);
  int32_t receive_body_until_pause(int fd, int32_t used, int64_t deadline);
  const char* reply_failure(ReplyStatus status) const;
  // Base64-encodes text into request_ and sends it on fd. The number of bytes sent, or -1.
  int32_t send_encoded(int fd, const char* text, int32_t length);
  void retire(Polled<int32_t>& socket) REQUIRES(lock_);
  void release_retired() REQUIRES(lock_);

  ClientRecord* const client_;  // not owned
  const RtspTunnelTiming timing_;

  mutable JMutex lock_;
  char session_id_[kSessionIdSize] GUARDED_BY(lock_) = {};
  char url_[kUrlSize] GUARDED_BY(lock_) = {};
  uint16_t cseq_ GUARDED_BY(lock_) = 0;
  // Written only under the lock; the receiver reads them without it.
  Polled<int32_t> receive_socket_{-1};
  Polled<int32_t> send_socket_{-1};
  std::vector<int32_t> retired_ GUARDED_BY(lock_);  // shut down, not yet closed

  // The receiver thread's own.
  char track_ids_[4] = {};
  char request_[kBufferSize] = {};
  char response_[kBufferSize] = {};  // a reply fills at most kBufferSize - 1: the last byte stays NUL
  int reply_errno_ = 0;              // of the last receive_reply that failed with kFailed
  // The tunnel's login: nothing is sent until the camera answers 401, then the strongest challenge.
  HttpAuthenticator auth_;
  bool refused_ = false;  // the attempt ended on a refused login
  char failure_[448] = {};
};
