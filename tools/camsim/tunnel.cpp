/*
 * Carries RTSP requests to their session, either through a pair of HTTP connections joined by a
 * cookie or over one plain connection. The GET handler checks its head, creates the RtspSession
 * and registers the tunnel with the server. The POST handler then looks that tunnel up by camera
 * and cookie, decodes its Base64 body and passes each request to the session owned by the GET
 * handler, so a POST is accepted only while its GET is registered. The plain handler owns its
 * session and needs no HTTP head.
 */
#include "tools/camsim/tunnel.h"

#include <map>
#include <memory>
#include <string_view>

#include "tools/camsim/base64.h"
#include "tools/camsim/camera.h"
#include "tools/camsim/log.h"
#include "tools/camsim/rtsp_auth.h"
#include "tools/camsim/server.h"

namespace camsim {

namespace {
constexpr size_t kMaxCookie = 128;

// Accepts 1 to 128 printable ASCII characters without spaces. Bytes above 127 fail whether char is
// signed or not: they are either negative, and so below ' ', or above '~'.
bool ValidCookie(const std::string& cookie) {
  if (cookie.empty() || cookie.size() > kMaxCookie) return false;
  for (char c : cookie) {
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

void HttpError(Server& server, Connection& c, const char* status) {
  server.SendReply(c, std::string("HTTP/1.0 ") + status + "\r\nContent-Length: 0\r\n\r\n");
  c.CloseAfterFlush();
}

// The head of a tunnel connection, logged; a head without a usable cookie is answered 400.
enum class TunnelHead { kWait, kRefused, kOk };
// On kWait nothing has been consumed and the caller tries again with more input. *cookie is set
// only on kOk; on kRefused the reply has already been sent.
TunnelHead ReadTunnelHead(Server& server, Connection& c, std::string& in, const char* kind, RequestHead* head,
                          std::string* cookie) {
  const HeadResult result = ParseHead(in, head);
  if (result == HeadResult::kIncomplete) return TunnelHead::kWait;
  // Copied before the erase below removes it. The size is 0 when no end of head was found within
  // the limit, and the logged text is then empty.
  const std::string text = in.substr(0, head->size);
  in.erase(0, result == HeadResult::kComplete ? head->size : in.size());
  const std::string* value = head->Find("x-sessioncookie");
  // Logged before the checks, so that refused heads are on record as well.
  Log("http_request", {{"cam", c.camera()},
                       {"conn", c.id()},
                       {"kind", kind},
                       {"method", head->method},
                       {"target", head->target},
                       {"cookie", value != nullptr ? *value : ""},
                       {"text", text}});
  if (result == HeadResult::kMalformed || value == nullptr || !ValidCookie(*value)) {
    HttpError(server, c, "400 Bad Request");
    return TunnelHead::kRefused;
  }
  *cookie = *value;
  return TunnelHead::kOk;
}
// With --auth digest-md5, digest-sha256 or digest-both the tunnel-login fault asks for a Digest login
// instead of Basic. One login state per camera: the answer to a challenge comes on a new connection.
RtspAuth* TunnelDigest(Server& server, int camera) {
  static std::map<int, std::unique_ptr<RtspAuth>> by_camera;  // the event loop's thread only
  AuthMode mode = AuthMode::kNone;
  // nullptr tells LoginAccepted to use Basic; that covers a mode that doesn't parse, no
  // authentication and Basic itself.
  if (!ParseAuthMode(server.config().auth, &mode) || mode == AuthMode::kNone || mode == AuthMode::kBasic) return nullptr;
  std::unique_ptr<RtspAuth>& auth = by_camera[camera];
  if (!auth) auth = std::make_unique<RtspAuth>(mode, server.config().user, server.config().password);
  return auth.get();
}

// With the tunnel-login fault on, the tunnel's heads must carry "Authorization: Basic" (or Digest,
// above) with the configured user and password; otherwise the connection is answered 401 with a
// challenge.
bool LoginAccepted(Server& server, Connection& c, const RequestHead& head, const char* kind) {
  // Without the fault, credentials are not looked at, even if the client sends them.
  if (!server.camera(c.camera()).faults.tunnel_login) return true;
  const std::string* value = head.Find("authorization");
  bool ok = false;
  std::string challenge = "WWW-Authenticate: Basic realm=\"tovex-camsim\"\r\n";
  if (RtspAuth* digest = TunnelDigest(server, c.camera())) {
    // A Digest response is computed over the request method, so each kind of connection has to be
    // checked under its own.
    const bool get = std::string_view(kind) == "tunnel_get";
    ok = digest->Check(value, get ? "GET" : "POST").verdict == RtspAuth::Verdict::kAccepted;
    if (!ok) challenge = digest->Challenge(false);
  } else {
    std::string credentials;
    const bool basic = value != nullptr && value->size() > 6 && value->compare(0, 6, "Basic ") == 0;
    Base64Decoder decoder;
    // basic must come first: it is what guarantees that value is not null and has something behind
    // the 6 characters of "Basic ".
    ok = basic && decoder.Feed(std::string_view(*value).substr(6), &credentials) &&
         credentials == server.config().user + ":" + server.config().password;
  }
  // "asked" means the client sent no credentials yet, the usual first round; "refused" means it
  // sent some that did not match.
  Log("fault", {{"cam", c.camera()}, {"conn", c.id()}, {"name", "tunnel-login"}, {"kind", kind},
                {"result", ok ? "accepted" : value == nullptr ? "asked" : "refused"}});
  if (ok) return true;
  server.SendReply(c, "HTTP/1.0 401 Unauthorized\r\n" + challenge + "Content-Length: 0\r\n\r\n");
  c.CloseAfterFlush();
  return false;
}
}  // namespace

// The connection is kept as a member because the destructor, which needs its camera and id, gets
// no argument.
TunnelGetHandler::TunnelGetHandler(Server& server, Connection& connection)
    : server_(server), connection_(connection) {}

// Ends the session before the tunnel is unregistered. The id goes along with the cookie because a
// newer GET may have taken over the same cookie; a connection that never opened a tunnel has
// nothing to remove.
TunnelGetHandler::~TunnelGetHandler() {
  session_.reset();
  if (open_) server_.RemoveTunnel(connection_.camera(), cookie_, connection_.id());
}

void TunnelGetHandler::OnInput(Connection& c, std::string& in) {
  if (!open_) {
    RequestHead head;
    std::string cookie;
    const TunnelHead result = ReadTunnelHead(server_, c, in, "tunnel_get", &head, &cookie);
    if (result != TunnelHead::kOk) return;
    // The URL is checked first, then the faults, then the login. Every refusal returns with open_
    // still false, so no session or tunnel has to be undone.
    if (!ParseMediaUrl(head.target).valid) {
      HttpError(server_, c, "404 Not Found");
      return;
    }
    Camera& camera = server_.camera(c.camera());
    if (camera.faults.refuse_tunnel) {
      Log("fault", {{"cam", c.camera()}, {"conn", c.id()}, {"name", "refuse-tunnel"}});
      HttpError(server_, c, "403 Forbidden");
      return;
    }
    if (camera.faults.tunnel_not_found) {
      Log("fault", {{"cam", c.camera()}, {"conn", c.id()}, {"name", "tunnel-not-found"}});
      HttpError(server_, c, "404 Not Found");
      return;
    }
    if (!LoginAccepted(server_, c, head, "tunnel_get")) return;
    cookie_ = cookie;
    open_ = true;
    // The session exists before AddTunnel makes this connection findable, because a POST handler
    // takes a missing session for a tunnel that is gone.
    session_ = std::make_unique<RtspSession>(server_, c, true);
    server_.AddTunnel(c.camera(), cookie_, c.id());
    server_.SendReply(c,
                      "HTTP/1.0 200 OK\r\nServer: tovex-camsim\r\nContent-Type: application/x-rtsp-tunnelled\r\n"
                      "Cache-Control: no-cache\r\nPragma: no-cache\r\n\r\n");
  }
  // After the head, the client sends only the TEARDOWN here, as plain text.
  while (!c.closed()) {
    // One read may hold several requests, so the loop runs until the reader has no complete one
    // left. closed() is tested on each round because handling a request may close the connection.
    RequestHead head;
    std::string body, raw;
    const auto result = reader_.Next(in, true, &head, &body, &raw);
    if (result == RtspRequestReader::Result::kNone) return;
    if (result == RtspRequestReader::Result::kError) {
      // Unlike on the POST and plain connections, a bad request here is only logged and dropped;
      // the tunnel stays open.
      Log("bad_request", {{"cam", c.camera()}, {"conn", c.id()}, {"via", "get"}, {"text", in.substr(0, 512)}});
      in.clear();
      return;
    }
    session_->Handle(head, body, raw, "get");
  }
}

TunnelPostHandler::TunnelPostHandler(Server& server, Connection& connection)
    : server_(server), connection_(connection) {}

// Only a POST that got as far as AddPost is taken off the tunnel's list.
TunnelPostHandler::~TunnelPostHandler() {
  if (open_) server_.RemovePost(connection_.camera(), cookie_, connection_.id());
}

void TunnelPostHandler::OnInput(Connection& c, std::string& in) {
  if (!open_) {
    RequestHead head;
    std::string cookie;
    const TunnelHead result = ReadTunnelHead(server_, c, in, "tunnel_post", &head, &cookie);
    if (result != TunnelHead::kOk) return;
    if (!LoginAccepted(server_, c, head, "tunnel_post")) return;
    // Checked once here, to refuse the connection with an HTTP status, and again for every request
    // below, since the GET may go away while the POST stays open.
    if (server_.FindTunnel(c.camera(), cookie) == nullptr) {
      // No GET connection with this cookie: nothing to answer on.
      Log("tunnel_unknown_cookie", {{"cam", c.camera()}, {"conn", c.id()}, {"cookie", cookie}});
      HttpError(server_, c, "403 Forbidden");
      return;
    }
    cookie_ = cookie;
    open_ = true;
    server_.AddPost(c.camera(), cookie_, c.id());
  }
  // The result is kept until after the loop, so requests that were complete before an invalid
  // character are still handled. text_ is a member because a request may be spread over several
  // reads.
  const bool ok = decoder_.Feed(in, &text_);
  in.clear();
  while (!c.closed()) {
    RequestHead head;
    std::string body, raw;
    const auto result = reader_.Next(text_, false, &head, &body, &raw);
    if (result == RtspRequestReader::Result::kNone) break;
    if (result == RtspRequestReader::Result::kError) {
      Log("bad_request", {{"cam", c.camera()}, {"conn", c.id()}, {"via", "post"}, {"text", text_.substr(0, 512)}});
      c.Close("malformed RTSP request in the POST body");
      return;
    }
    Connection* get = server_.FindTunnel(c.camera(), cookie_);
    // The cast gives nullptr when the connection found is not run by a TunnelGetHandler; that case
    // ends like a missing tunnel.
    auto* handler = get != nullptr ? dynamic_cast<TunnelGetHandler*>(get->handler()) : nullptr;
    if (handler == nullptr || handler->session() == nullptr) {
      c.Close("tunnel's GET connection is gone");
      return;
    }
    // The session belongs to the GET connection, so a client may send one request on this POST and
    // the next on another with the same cookie, and both reach the same session.
    handler->session()->Handle(head, body, raw, "post");
  }
  // The loop may have closed the connection already; the test keeps that first reason.
  if (!ok && !c.closed()) {
    Log("bad_base64", {{"cam", c.camera()}, {"conn", c.id()}, {"char", std::string(1, decoder_.bad_char())}});
    c.Close("invalid Base64 in the POST body");
  }
}

PlainRtspHandler::PlainRtspHandler(Server& server, Connection& connection)
    : connection_(connection), session_(server, connection, false) {}

// There is no opening step: the session is built with the handler, and the first bytes are already
// RTSP.
void PlainRtspHandler::OnInput(Connection& c, std::string& in) {
  while (!c.closed()) {
    RequestHead head;
    std::string body, raw;
    const auto result = reader_.Next(in, false, &head, &body, &raw);
    if (result == RtspRequestReader::Result::kNone) return;
    if (result == RtspRequestReader::Result::kError) {
      Log("bad_request", {{"cam", c.camera()}, {"conn", c.id()}, {"via", "rtsp"}, {"text", in.substr(0, 512)}});
      // This connection carries both directions, so the error can be answered on it before it
      // closes. The rest of the input is dropped because the start of the next request is not
      // known.
      c.server().SendReply(c, "RTSP/1.0 400 Bad Request\r\n\r\n");
      c.CloseAfterFlush();
      in.clear();
      return;
    }
    session_.Handle(head, body, raw, "rtsp");
  }
}

}  // namespace camsim
