// The live session of an onvif:// camera: the first handshake asks the camera (OnvifCamera::Connect,
// GetStreamUri) for the profile's RTSP address, then the standard RTSP client plays it with the same
// credentials; later handshakes (reconnections) reuse that address. A login the camera refuses, on
// either road, ends the attempt (kHandshakeRefused).
//
// Threads: as ILiveSession says. lock_ guards closed_ and the inner session's creation; the receiver
// thread alone creates it, so it uses it without the lock, and the host's thread (teardown,
// close_sockets) under it.
#pragma once

#include <memory>
#include <mutex>
#include <string>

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
  ClientRecord* const client_;  // not owned
  bool url_ok_ = false;
  std::string user_, password_;
  std::unique_ptr<onvif::OnvifCamera> camera_;
  std::string stream_uri_;  // the receiver thread's own

  mutable std::mutex lock_;
  bool closed_ = false;                        // guarded by lock_
  std::unique_ptr<RtspClientSession> stream_;  // created under lock_ by the receiver thread
};
