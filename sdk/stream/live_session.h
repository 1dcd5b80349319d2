// What the live source's connection loop needs of a camera session: open, handshake, keep the stream
// alive, end it, and a look at each packet before frame assembly. Two sessions implement it: the
// native camera's tunnel (RtspTunnelSession behind an adapter) and the standard RTSP client
// (RtspClientSession) that a URL address chooses.
//
// Threads: open_sockets, handshake, keep_alive and on_packet run on the receiver thread; teardown and
// close_sockets may run on the host's thread while the receiver is blocked in a receive.
#pragma once

#include <cstdint>
#include <functional>

// handshake() results beyond 1 (playing) and 0 (failed: retried as the wait-time settings say).
constexpr int32_t kHandshakeRefused = -1;  // the camera refused the login: the attempt ends, no retry

// A session whose media arrive apart from the RTSP connection (RTP over UDP) hands them to the
// connection loop through this, in place of the interleaved reader of receive_socket().
class IMediaReceiver {
 public:
  virtual ~IMediaReceiver() = default;
  // Waits for the next unit: its channel (as the session's on_packet numbers them) with *length
  // bytes in buffer, or kReadFailed (-1) once the stream is lost or a stop woke it.
  virtual int32_t Read(uint8_t* buffer, int32_t capacity, int32_t* length) = 0;
  // The lost stream's line: why Read failed.
  virtual void LogLoss() const = 0;
};

class ILiveSession {
 public:
  // Where on_packet hands packets on: the assembler's channel numbering (0 video, 2 audio, 4 motion
  // text, 6 the second video stream), each packet with a 12-byte RTP header.
  using PacketSink = std::function<void(int32_t channel, uint8_t* packet, int32_t length)>;

  virtual ~ILiveSession() = default;
  virtual int32_t open_sockets() = 0;  // 0, or negative when the sockets cannot be made
  virtual int32_t handshake() = 0;     // 1, 0 or kHandshakeRefused
  virtual void keep_alive() = 0;       // the assembler's 10 s tick while video arrives
  virtual int32_t teardown() = 0;      // 1 when sent
  virtual void close_sockets() = 0;
  virtual int32_t receive_socket() const = 0;
  // One unit read from the receive connection; the native session passes it on unchanged.
  virtual void on_packet(int32_t channel, uint8_t* packet, int32_t length, uint32_t now, const PacketSink& sink) = 0;
  // After a handshake: the receiver of the media when they do not come on receive_socket(); not owned.
  virtual IMediaReceiver* media_receiver() { return nullptr; }
};
