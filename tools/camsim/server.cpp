/*
 * Opens the listening sockets of a set of simulated cameras plus one control port, accepts their
 * connections and runs everything from one event loop. Start creates the cameras, binds the ports,
 * applies the configured faults and opens the media streams before Run enters the loop. An
 * accepted camera connection first gets a handler that reads its opening bytes and then hands it
 * to the handler for that protocol; a control connection gets a line-by-line command handler.
 * Connections are owned by a map and referred to by id, and the tunnel table pairs a GET
 * connection with its POSTs by those ids. Shutdown undoes it in dependency order, connections
 * before the streams they use.
 */
#include "tools/camsim/server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tools/camsim/alarm.h"
#include "tools/camsim/cgi.h"
#include "tools/camsim/generic_session.h"
#include "tools/camsim/log.h"
#include "tools/camsim/onvif.h"
#include "tools/camsim/onvif_discovery.h"
#include "tools/camsim/rtsp_session.h"
#include "tools/camsim/talk.h"
#include "tools/camsim/text.h"
#include "tools/camsim/tunnel.h"
#include "tools/camsim/video_stream.h"

namespace camsim {

namespace {

// Limits input that has no newline yet, both the opening line on a camera port and an unfinished
// command on the control port.
constexpr size_t kMaxFirstLine = 4096;

// The first bytes of a connection tell its protocol; the handler for it takes over.
class DispatchHandler final : public ConnectionHandler {
 public:
  explicit DispatchHandler(Server& server) : server_(server) {}
  // Decides without consuming anything: on a match the request line stays in the buffer for the
  // handler that takes over. Each branch that installs a handler does nothing further with the
  // connection afterwards.
  void OnInput(Connection& c, std::string& in) override {
    if (StartsWith(in, "CMD:")) {
      Install(c, "alarm", std::make_unique<AlarmHandler>(server_));
      return;
    }
    // Fewer than four bytes that still fit the prefix, such as "CM", or no bytes at all, decide
    // nothing yet, so wait for more.
    if (in.size() < 4 && StartsWith("CMD:", in)) return;
    size_t eol = in.find('\n');
    if (eol == std::string::npos) {
      if (in.size() > kMaxFirstLine) Refuse(c, in, "no request line");
      return;
    }
    std::string_view line(in.data(), eol);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto parts = Split(line, ' ');
    if (parts.size() != 3) {
      Refuse(c, in, "not a request line");
      return;
    }
    const std::string_view method = parts[0], target = parts[1], version = parts[2];
    if (StartsWith(version, "RTSP/")) {
      if (IsGenericTarget(server_.config(), target)) {
        Install(c, "rtsp_generic", std::make_unique<GenericRtspHandler>(server_, c));
        return;
      }
      Install(c, "rtsp", std::make_unique<PlainRtspHandler>(server_, c));
      return;
    }
    if (!StartsWith(version, "HTTP/")) {
      Refuse(c, in, "unknown protocol");
      return;
    }
    // Order matters here: a /camera-media/ target with a method other than GET or POST, or an
    // /onvif/ request while ONVIF is disabled, matches none of the branches and ends in the 404.
    const std::string_view path = UrlPath(target);
    if (StartsWith(path, "/camera-media/") && method == "GET") {
      Install(c, "tunnel_get", std::make_unique<TunnelGetHandler>(server_, c));
    } else if (StartsWith(path, "/camera-media/") && method == "POST") {
      Install(c, "tunnel_post", std::make_unique<TunnelPostHandler>(server_, c));
    } else if (StartsWith(path, "/goform/")) {
      Install(c, "cgi", std::make_unique<CgiHandler>(server_));
    } else if (StartsWith(path, "/onvif/") && method == "POST" && server_.config().onvif.enabled) {
      Install(c, "onvif", std::make_unique<OnvifHandler>(server_));
    } else if (StartsWith(path, "/Talking")) {
      Install(c, "talk", std::make_unique<TalkHandler>(server_));
    } else {
      Log("http_request", {{"cam", c.camera()}, {"conn", c.id()}, {"kind", "unknown"}, {"text", std::string(line)}});
      server_.SendReply(c, "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n");
      c.CloseAfterFlush();
      // The views in parts and line point into this buffer, so it is cleared last, after the log
      // has copied the line.
      in.clear();
    }
  }

 private:
  void Install(Connection& c, const char* protocol, std::unique_ptr<ConnectionHandler> handler) {
    Log("protocol", {{"cam", c.camera()}, {"conn", c.id()}, {"protocol", protocol}});
    c.SetHandler(std::move(handler));
  }
  void Refuse(Connection& c, std::string& in, const char* why) {
    Log("unknown_protocol", {{"cam", c.camera()}, {"conn", c.id()}, {"reason", why}, {"text", in.substr(0, 256)}});
    in.clear();
    c.Close(why);
  }
  Server& server_;
};

// One command per line; one reply line per command.
class ControlHandler final : public ConnectionHandler {
 public:
  explicit ControlHandler(Server& server) : server_(server) {}
  void OnInput(Connection& c, std::string& in) override {
    size_t eol;
    // Closed is tested before each line because the previous command may have closed this very
    // connection. A line without its newline stays in the buffer until the rest arrives.
    while (!c.closed() && (eol = in.find('\n')) != std::string::npos) {
      std::string line = in.substr(0, eol);
      in.erase(0, eol + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (Trim(line) == "quit") {
        c.Send("ok bye\n");
        c.CloseAfterFlush();
        // Commands after "quit" in the same input are not run.
        return;
      }
      c.Send(server_.Control(line) + "\n");
    }
    if (in.size() > kMaxFirstLine) c.Close("control line too long");
  }

 private:
  Server& server_;
};

// The kind prefix keeps a video and an audio configuration with equal keys apart in the one
// streams_ map.
std::string StreamKey(const char* kind, const std::string& key) { return std::string(kind) + ":" + key; }

}  // namespace

Server::Server(Config config) : config_(std::move(config)) {}

Server::~Server() { Shutdown(); }

// Port 0 lets the kernel choose, and the number actually bound is stored in *bound. A camera of -1
// marks the control listener. On failure the socket is closed, *error says why and no listener is
// added.
bool Server::Listen(const std::string& address, int port, int camera, const char* kind, uint16_t* bound,
                    std::string* error) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
    close(fd);
    *error = "bind address '" + address + "' is not an IPv4 address";
    return false;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 512) != 0) {
    *error = std::string(kind) + " port " + std::to_string(port) + " on " + address + ": " + std::strerror(errno);
    // Closed after the message is built, since close may overwrite the errno that strerror reads.
    close(fd);
    return false;
  }
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  *bound = ntohs(sa.sin_port);
  auto listener = std::make_unique<Listener>();
  listener->fd = fd;
  listener->camera = camera;
  listener->kind = kind;
  listener->port = *bound;
  // The callback keeps this plain pointer. It survives growth of listeners_ because the vector
  // moves the unique_ptr and not the Listener itself.
  Listener* raw = listener.get();
  listener->token = loop_.Add(fd, EPOLLIN, [this, raw](uint32_t) { OnAccept(*raw); });
  listeners_.push_back(std::move(listener));
  return true;
}

void Server::OnAccept(Listener& listener) {
  // At most 64 connections are taken per event, so a burst of clients can't hold up the rest of
  // the loop. A failed accept, including an empty queue, ends the batch.
  for (int i = 0; i < 64; ++i) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = accept4(listener.fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    // The fault applies to the camera's "http" listener. With single_port that listener carries
    // RTSP too, so those connections are closed as well.
    if (listener.camera >= 0 && std::string_view(listener.kind) == "http" && camera(listener.camera).faults.accept_close) {
      Log("fault", {{"cam", listener.camera}, {"name", "accept-close"}});
      close(fd);
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    const std::string peer_name = std::string(text) + ":" + std::to_string(ntohs(peer.sin_port));
    // Ids count up and are not handed out twice, so an id kept after its connection is gone finds
    // nothing instead of a stranger.
    const uint64_t id = next_connection_id_++;
    auto connection = std::make_unique<Connection>(*this, fd, id, listener.camera, listener.kind, peer_name);
    Connection* c = connection.get();
    if (!c->Register()) continue;  // the destructor closes fd
    connections_.emplace(id, std::move(connection));
    Log("connection_open", {{"cam", listener.camera}, {"conn", id}, {"port", listener.kind},
                            {"local_port", listener.port}, {"peer", peer_name}});
    if (listener.camera < 0) {
      c->SetHandler(std::make_unique<ControlHandler>(*this));
    } else {
      c->SetHandler(std::make_unique<DispatchHandler>(*this));
    }
  }
}

// Opens each distinct stream once and points every camera at the same objects. The cameras hold
// plain pointers while streams_ owns the streams, so the streams must outlive all use through a
// camera.
bool Server::OpenStreams(std::string* error) {
  auto video = [&](const VideoConfig& v, const char* name) -> MediaStream* {
    const std::string key = StreamKey("video", v.Key());
    auto it = streams_.find(key);
    // A second video configured exactly like the first finds the same key and shares its stream
    // instead of starting another producer.
    if (it != streams_.end()) return it->second.get();
    std::unique_ptr<MediaStream> stream;
    if (v.codec != VideoCodec::kJpeg) stream = std::make_unique<H264Stream>(loop_, v, name);
    else stream = std::make_unique<JpegStream>(loop_, v, name);
    if (!stream->Start(error)) return nullptr;
    Log("stream_open", {{"stream", name}, {"key", key}, {"width", stream->width()}, {"height", stream->height()}});
    return streams_.emplace(key, std::move(stream)).first->second.get();
  };
  MediaStream* main = video(config_.video, "video");
  if (main == nullptr) return false;
  MediaStream* second = nullptr;
  if (config_.second_video) {
    second = video(*config_.second_video, "video2");
    if (second == nullptr) return false;
  }
  MediaStream* audio = nullptr;
  if (config_.audio.codec != AudioCodec::kNone) {
    const std::string key = StreamKey("audio", config_.audio.Key());
    auto stream = std::make_unique<AudioStream>(loop_, config_.audio, "audio");
    if (!stream->Start(error)) return false;
    audio = streams_.emplace(key, std::move(stream)).first->second.get();
  }
  for (auto& camera : cameras_) {
    camera->video = main;
    camera->second_video = second;
    camera->audio = audio;
  }
  return true;
}

// Returns false at the first failure with *error set, leaving what was already opened for Shutdown
// to release.
bool Server::Start(std::string* error) {
  if (!loop_.Init(error)) return false;
  for (int i = 0; i < config_.cameras; ++i) cameras_.push_back(std::make_unique<Camera>(i));
  for (auto& camera : cameras_) {
    // A base of 0 stays 0, so each camera gets its own kernel-chosen port; otherwise the index is
    // added, so base 8000 gives camera 2 port 8002.
    auto port = [&](int base) { return base == 0 ? 0 : base + camera->index; };
    const int i = camera->index;
    if (!Listen(config_.bind, port(config_.http_port), i, "http", &camera->http_port, error)) return false;
    if (config_.single_port) {
      // All three roles share one listener, which works because DispatchHandler tells the
      // protocols apart by content and not by port.
      camera->address_port = camera->rtsp_port = camera->http_port;
      continue;
    }
    if (!Listen(config_.bind, port(config_.address_port), i, "address", &camera->address_port, error)) return false;
    if (!Listen(config_.bind, port(config_.rtsp_port), i, "rtsp", &camera->rtsp_port, error)) return false;
  }
  // The control interface changes what the cameras do: loopback only, whatever --bind says.
  if (!Listen("127.0.0.1", config_.control_port, -1, "control", &control_port_, error)) return false;
  for (const std::string& fault : config_.faults) {
    for (auto& camera : cameras_) {
      if (!ApplyFault(SplitWords(fault), &camera->faults, error)) return false;
    }
  }
  if (!OpenStreams(error)) return false;
  if (config_.onvif.enabled) {
    discovery_ = std::make_unique<OnvifDiscovery>(*this);
    if (!discovery_->Start(config_.onvif.discovery_port, error)) return false;
  }
  // No connection has been accepted yet, so this first tick reaches no session and clients get
  // their first message an interval later.
  if (config_.motion_interval_s > 0) MotionTick();
  return true;
}

// Sends, then arms the next tick itself. The interval is in seconds and the timer in microseconds:
// 2.5 becomes 2500000.
void Server::MotionTick() {
  SendMotionToAll();
  motion_timer_ = loop_.AddTimerAfter(static_cast<int64_t>(config_.motion_interval_s * 1e6), [this] { MotionTick(); });
}

void Server::SendMotionToAll() {
  const std::string text = MotionMessage(config_.motion_regions);
  for (auto& camera : cameras_) {
    // Walks the live container, so a session must not be taken out of it from inside SendMotion.
    for (RtspSession* session : camera->sessions) session->SendMotion(text);
  }
}

int Server::Run() {
  Log("ready", {{"cameras", config_.cameras}, {"control", control_port_}});
  const int signal = loop_.Run();
  Log("stopping", {{"signal", signal}});
  return signal;
}

void Server::Shutdown() {
  loop_.CancelTimer(motion_timer_);
  discovery_.reset();
  // Connections first (their sessions leave the streams), then the producer threads.
  while (!connections_.empty()) {
    // Taken out of the map before it is destroyed, for the same reason as in DestroyConnection.
    auto node = connections_.extract(connections_.begin());
    node.mapped().reset();
  }
  // Handlers may still use this table while they are destroyed, so it is emptied after the last
  // connection.
  tunnels_.clear();
  for (auto& [key, stream] : streams_) stream->Stop();
  streams_.clear();
  for (auto& listener : listeners_) {
    // Leaves the loop before the descriptor is closed and the Listener freed, as the callback
    // refers to both.
    loop_.Remove(listener->token);
    close(listener->fd);
  }
  listeners_.clear();
}

// Gives the ports really bound, which is how a caller that configured port 0 learns them. dump()
// without an indent keeps the JSON on one line.
std::string Server::ReadyLine() const {
  nlohmann::json cameras = nlohmann::json::array();
  for (const auto& camera : cameras_) {
    cameras.push_back({{"index", camera->index},
                       {"http", camera->http_port},
                       {"address", camera->address_port},
                       {"rtsp", camera->rtsp_port}});
    if (config_.onvif.enabled) cameras.back()["discovery"] = camera->discovery_port;
  }
  nlohmann::json ready = {{"event", "ready"}, {"pid", getpid()}, {"control", control_port_}, {"cameras", cameras}};
  return ready.dump();
}

// Sends the text whole unless the camera's split-replies fault asks for two or more pieces.
// Control connections have no camera, so their replies are not split.
void Server::SendReply(Connection& c, std::string text) {
  const int pieces = c.camera() >= 0 ? camera(c.camera()).faults.split_replies : 0;
  const int64_t now = NowUs();
  if (pieces < 2 || text.size() < 2) {
    c.SendSegment(std::move(text), now);
    return;
  }
  Log("fault", {{"cam", c.camera()}, {"conn", c.id()}, {"name", "split-replies"}, {"pieces", pieces}});
  // No piece is empty: there are never more pieces than bytes. The last one takes the remainder,
  // so 10 bytes in 3 pieces go out as 3, 3 and 4, and with a gap of 20 ms they are due at 0, 20
  // and 40 ms.
  const size_t n = std::min(text.size(), static_cast<size_t>(pieces));
  const size_t step = text.size() / n;
  for (size_t k = 0; k < n; ++k) {
    const size_t from = k * step;
    const size_t to = k + 1 == n ? text.size() : from + step;
    c.SendSegment(text.substr(from, to - from), now + static_cast<int64_t>(k) * config_.split_gap_ms * 1000);
  }
}

// Deferred so that a connection can ask for its own end while its code is still running.
// Extracting an id that is already gone yields an empty node, so a repeated request does nothing.
void Server::DestroyConnection(uint64_t id) {
  // Taken out of the map first and destroyed after: the handlers' destructors look others up.
  loop_.Defer([this, id] { auto node = connections_.extract(id); });
}

// A closed connection can remain in the map until its deferred destruction; it counts as not
// found.
Connection* Server::Find(uint64_t id) {
  auto it = connections_.find(id);
  return it == connections_.end() || it->second->closed() ? nullptr : it->second.get();
}

void Server::CloseConnection(uint64_t id, const std::string& reason) {
  if (Connection* c = Find(id)) c->Close(reason);
}

// A tunnel is known by camera and cookie together, so two cameras can see the same cookie without
// clashing. A new GET takes over the key, and the old GET and its POSTs are closed.
void Server::AddTunnel(int camera, const std::string& cookie, uint64_t get_id) {
  auto key = std::make_pair(camera, cookie);
  auto it = tunnels_.find(key);
  if (it != tunnels_.end()) {
    Tunnel old = std::move(it->second);
    // The old entry goes before its connections are closed, so nothing that runs during those
    // closes can find or change it.
    tunnels_.erase(it);
    Log("tunnel_replaced", {{"cam", camera}, {"cookie", cookie}, {"old_conn", old.get}, {"conn", get_id}});
    CloseConnection(old.get, "tunnel replaced by a new GET with the same cookie");
    for (uint64_t post : old.posts) CloseConnection(post, "tunnel replaced by a new GET with the same cookie");
  }
  tunnels_[key].get = get_id;
}

void Server::RemoveTunnel(int camera, const std::string& cookie, uint64_t get_id) {
  auto it = tunnels_.find(std::make_pair(camera, cookie));
  // A replaced GET may report its end late. If GET 5 gave way to GET 9, a removal for 5 finds 9
  // here and leaves the new tunnel alone.
  if (it == tunnels_.end() || it->second.get != get_id) return;
  // Copied because the entry is erased before the POSTs are closed.
  const std::vector<uint64_t> posts = it->second.posts;
  tunnels_.erase(it);
  for (uint64_t post : posts) CloseConnection(post, "tunnel's GET connection closed");
}

// Without a tunnel for this cookie the POST is not recorded, and a GET that arrives later won't
// know of it.
void Server::AddPost(int camera, const std::string& cookie, uint64_t post_id) {
  auto it = tunnels_.find(std::make_pair(camera, cookie));
  if (it != tunnels_.end()) it->second.posts.push_back(post_id);
}

void Server::RemovePost(int camera, const std::string& cookie, uint64_t post_id) {
  auto it = tunnels_.find(std::make_pair(camera, cookie));
  if (it != tunnels_.end()) std::erase(it->second.posts, post_id);
}

// Returns null both when no tunnel has this cookie and when its GET connection is already closed.
Connection* Server::FindTunnel(int camera, const std::string& cookie) {
  auto it = tunnels_.find(std::make_pair(camera, cookie));
  return it == tunnels_.end() ? nullptr : Find(it->second.get);
}

}  // namespace camsim
