#include "sdk/onvif/onvif_session.h"

#include <cstring>
#include <new>

#include "sdk/core/client_record.h"
#include "sdk/core/log.h"

OnvifSession::OnvifSession(ClientRecord* client, const onvif::SoapTiming& timing) : client_(client) {
  char address[sizeof client_->host.server_address + 1] = {};
  memcpy(address, client_->host.server_address, sizeof client_->host.server_address);
  CameraUrl url;
  const char* error = nullptr;
  url_ok_ = ParseOnvifUrl(address, &url, &error);
  if (!url_ok_) {
    LogClient(LogLevel::kError, client_, "address", "%s", error);
    return;
  }
  // The record's user name and password fill in what the URL leaves out.
  char record_user[sizeof client_->host.user_name + 1] = {}, record_password[sizeof client_->host.password + 1] = {};
  memcpy(record_user, client_->host.user_name, sizeof client_->host.user_name);
  memcpy(record_password, client_->host.password, sizeof client_->host.password);
  user_ = url.has_user ? url.user : record_user;
  password_ = url.has_password ? url.password : record_password;
  camera_.reset(new (std::nothrow) onvif::OnvifCamera(client_, url, user_, password_, timing));
  url_ok_ = camera_ != nullptr;
}

OnvifSession::~OnvifSession() = default;

int32_t OnvifSession::open_sockets() {
  std::lock_guard<std::mutex> g(lock_);
  closed_ = false;
  if (!url_ok_) return -1;
  camera_->Reset();
  return stream_ ? stream_->open_sockets() : 0;
}

int32_t OnvifSession::handshake() {
  if (!stream_) {
    const onvif::Outcome connected = camera_->Connect(client_->host.profile_number);
    const onvif::Outcome asked = connected == onvif::Outcome::kOk ? camera_->GetStreamUri(&stream_uri_) : connected;
    if (asked == onvif::Outcome::kRefused) return kHandshakeRefused;
    if (asked != onvif::Outcome::kOk) return 0;
    CameraUrl shown;
    const char* error = nullptr;
    if (ParseCameraUrl(stream_uri_.c_str(), &shown, &error))
      LogClient(LogLevel::kInfo, client_, "GetStreamUri", "profile %s plays %s", camera_->profile().token.c_str(),
                shown.RequestUrl().c_str());
    std::lock_guard<std::mutex> g(lock_);
    if (closed_) return 0;
    stream_.reset(new (std::nothrow) RtspClientSession(client_, stream_uri_, user_, password_));
    if (!stream_) return 0;
    if (stream_->open_sockets() != 0) return 0;
  }
  return stream_->handshake();
}

void OnvifSession::keep_alive() {
  if (stream_) stream_->keep_alive();
}

int32_t OnvifSession::teardown() {
  std::lock_guard<std::mutex> g(lock_);
  return stream_ ? stream_->teardown() : 0;
}

void OnvifSession::close_sockets() {
  std::lock_guard<std::mutex> g(lock_);
  closed_ = true;
  if (camera_) camera_->Abort();
  if (stream_) stream_->close_sockets();
}

int32_t OnvifSession::receive_socket() const { return stream_ ? stream_->receive_socket() : -1; }

void OnvifSession::on_packet(int32_t channel, uint8_t* packet, int32_t length, uint32_t now, const PacketSink& sink) {
  if (stream_) stream_->on_packet(channel, packet, length, now, sink);
}
