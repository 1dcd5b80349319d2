// The live session of an onvif:// camera: the first handshake asks the camera (OnvifCamera::Connect,
// GetStreamUri) for the profile's RTSP address, then the standard RTSP client plays it with the same
// credentials; later handshakes (reconnections) reuse that address. A login the camera refuses, on
// either road, ends the attempt (kHandshakeRefused).
//
// Motion: once the stream plays, a thread of its own keeps a pull-point subscription (Create,
// PullMessages as a 2 s long poll, Renew before the termination time, Unsubscribe at the stop) and
// turns the camera's motion messages into event 2: bit 0 with each pull while motion lasts, 0 once
// when it ends. A lost subscription is made again; nothing of it touches the stream.
//
// Threads: as ILiveSession says. close_sockets stops the motion thread (the flag under lock_, its
// wait woken, its call aborted); the destructor joins it. lock_ guards closed_ and the inner session's creation; the receiver
// thread alone creates it, so it uses it without the lock, and the host's thread (teardown,
// close_sockets) under it.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sdk/onvif/onvif_camera.h"
#include "sdk/stream/live_session.h"
#include "sdk/stream/rtsp_client.h"

struct ClientRecord;

class OnvifSession final : public ILiveSession {
 public:
  // client: not owned; it outlives the session. Reads host.server_address, user_name, password and
  // profile_number.
  explicit OnvifSession(ClientRecord* client, const onvif::SoapTiming& timing = {});
  ~OnvifSession() override;

  int32_t open_sockets() override;
  int32_t handshake() override;
  void keep_alive() override;
  int32_t teardown() override;
  void close_sockets() override;
  int32_t receive_socket() const override;
  void on_packet(int32_t channel, uint8_t* packet, int32_t length, uint32_t now, const PacketSink& sink) override;

  const std::string& stream_uri() const { return stream_uri_; }

 private:
  void MotionLoop();
  bool MotionWait(int ms);  // false once a stop was asked for
  bool MotionStopping();

  ClientRecord* const client_;  // not owned
  bool url_ok_ = false;
  std::string user_, password_;
  std::unique_ptr<onvif::OnvifCamera> camera_;
  std::string stream_uri_;  // the receiver thread's own

  mutable std::mutex lock_;
  bool closed_ = false;                        // guarded by lock_
  std::unique_ptr<RtspClientSession> stream_;  // created under lock_ by the receiver thread

  CameraUrl device_;
  std::unique_ptr<onvif::OnvifCamera> events_camera_;  // the motion thread's own (Abort from others)
  std::condition_variable motion_wake_;
  bool motion_stop_ = false;  // guarded by lock_
  std::thread motion_;        // started by the receiver thread under lock_, joined by the destructor
};
