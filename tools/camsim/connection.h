// One accepted TCP connection of a camera: a non-blocking socket, the bytes received and not yet
// consumed, and an ordered queue of bytes to send.
//
// The queue keeps the order of everything sent. Chunks queued with Send() may leave together in one
// send call; a segment (SendSegment) leaves by a send call of its own, not before its time, which is
// how a reply is split over several TCP segments. Media frames are dropped whole, never in part,
// when the queue holds more than a limit, so that a slow client loses pictures and not the framing.
//
// Close() takes the socket out of the loop at once; the object itself is destroyed by the server
// after the current event, so a handler may close its own connection.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "tools/camsim/event_loop.h"

namespace camsim {

class Connection;
class Server;

class ConnectionHandler {
 public:
  virtual ~ConnectionHandler() = default;
  // New bytes were appended to `in`; the handler erases what it consumed.
  virtual void OnInput(Connection& connection, std::string& in) = 0;
  // The peer closed its side. Default: close once the queue is sent.
  virtual void OnPeerClosed(Connection& connection);
};

// Logged as "frame_sent" when the last byte of the frame has been handed to the kernel.
struct FrameTag {
  const char* stream = "";
  uint64_t index = 0;
  int channel = 0;
  int64_t capture_us = 0;
  bool key = false;
};

class Connection {
 public:
  Connection(Server& server, int fd, uint64_t id, int camera, const char* port_kind, std::string peer);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool Register();

  uint64_t id() const { return id_; }
  int camera() const { return camera_; }
  const char* port_kind() const { return port_kind_; }
  const std::string& peer() const { return peer_; }  // "address:port"
  Server& server() { return server_; }
  bool closed() const { return fd_ < 0; }

  // Replaces the handler and hands it the input received so far.
  void SetHandler(std::unique_ptr<ConnectionHandler> handler);
  ConnectionHandler* handler() { return handler_.get(); }

  void Send(std::string bytes);
  void SendSegment(std::string bytes, int64_t not_before_us);
  // Queues a media frame unless more than limit bytes wait already; false when dropped.
  bool SendMedia(std::string bytes, const FrameTag& tag, size_t limit);
  size_t queued_bytes() const { return queued_bytes_; }
  int64_t last_send_due_us() const;  // time the last queued segment may leave (now if none)

  // A frozen connection sends nothing and handles no input (a stalled camera); it still notices
  // the peer closing.
  void SetFrozen(bool frozen);
  bool frozen() const { return frozen_; }
  void CloseAfterFlush();
  void Close(const std::string& reason);

 private:
  struct Chunk {
    std::string data;
    size_t offset = 0;
    bool segment = false;
    int64_t not_before_us = 0;
    bool tagged = false;
    FrameTag tag;
  };
  void OnEvents(uint32_t events);
  void ReadInput();
  void Flush();
  void Consumed(size_t n);
  void UpdateInterest();

  Server& server_;
  EventLoop& loop_;
  int fd_;
  const uint64_t id_;
  const int camera_;
  const char* const port_kind_;
  const std::string peer_;
  uint64_t token_ = 0;
  std::unique_ptr<ConnectionHandler> handler_;
  std::string in_;
  std::deque<Chunk> out_;
  size_t queued_bytes_ = 0;
  uint32_t interest_ = 0;  // epoll events asked for; set by Register
  bool read_closed_ = false;
  bool frozen_ = false;
  bool close_after_flush_ = false;
  EventLoop::TimerId flush_timer_{0, 0};
  uint64_t bytes_in_ = 0, bytes_out_ = 0;
};

}  // namespace camsim
