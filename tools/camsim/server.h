// The simulator: N cameras, each with an HTTP port (tunnel and control pages), an address port
// (talk-back and alarm command) and a plain RTSP port, all served by one event loop; the distinct
// media streams they send, each produced once; and the control interface.
//
// Every port understands every protocol (the first line of a connection tells which), so that with
// --single-port one port per camera serves everything.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "tools/camsim/camera.h"
#include "tools/camsim/config.h"
#include "tools/camsim/connection.h"
#include "tools/camsim/event_loop.h"
#include "tools/camsim/media_stream.h"

namespace camsim {

class OnvifDiscovery;

class Server {
 public:
  explicit Server(Config config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds every port, opens every stream. false with a message when anything cannot be had.
  bool Start(std::string* error);
  // Serves until SIGINT or SIGTERM (returns the signal) or Stop().
  int Run();
  void Shutdown();
  std::string ReadyLine() const;

  EventLoop& loop() { return loop_; }
  const Config& config() const { return config_; }
  Camera& camera(int index) { return *cameras_[static_cast<size_t>(index)]; }
  int camera_count() const { return static_cast<int>(cameras_.size()); }

  // Every reply of every protocol leaves through here, as its own TCP segment, or as several when
  // the camera's split-replies fault is on.
  void SendReply(Connection& connection, std::string text);

  void DestroyConnection(uint64_t id);

  // Tunnels by (camera, x-sessioncookie). A new GET with a cookie in use replaces the old tunnel,
  // whose connections are closed (a client that reconnects from the same thread sends the same
  // cookie). Closing a tunnel's GET connection closes its POST connections.
  void AddTunnel(int camera, const std::string& cookie, uint64_t get_id);
  void RemoveTunnel(int camera, const std::string& cookie, uint64_t get_id);
  void AddPost(int camera, const std::string& cookie, uint64_t post_id);
  void RemovePost(int camera, const std::string& cookie, uint64_t post_id);
  Connection* FindTunnel(int camera, const std::string& cookie);

  // The control interface's commands; each returns the reply line.
  std::string Control(const std::string& line);

 private:
  struct Listener {
    int fd = -1;
    uint64_t token = 0;
    int camera = -1;  // -1: the control port
    const char* kind = "";
    uint16_t port = 0;
  };
  struct Tunnel {
    uint64_t get = 0;
    std::vector<uint64_t> posts;
  };
  bool Listen(const std::string& address, int port, int camera, const char* kind, uint16_t* bound, std::string* error);
  void OnAccept(Listener& listener);
  bool OpenStreams(std::string* error);
  void SendMotionToAll();
  void MotionTick();
  Connection* Find(uint64_t id);
  void CloseConnection(uint64_t id, const std::string& reason);
  std::string ControlFault(std::vector<std::string> words, bool clear);
  std::string ControlMotion(std::vector<std::string> words);
  std::string Status();

  Config config_;
  EventLoop loop_;
  std::vector<std::unique_ptr<Camera>> cameras_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  uint16_t control_port_ = 0;
  std::map<std::string, std::unique_ptr<MediaStream>> streams_;  // by stream key
  std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections_;
  std::map<std::pair<int, std::string>, Tunnel> tunnels_;
  uint64_t next_connection_id_ = 1;
  EventLoop::TimerId motion_timer_{0, 0};
  std::unique_ptr<OnvifDiscovery> discovery_;  // with --onvif
};

}  // namespace camsim
