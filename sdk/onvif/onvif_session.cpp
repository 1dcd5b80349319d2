#include "sdk/onvif/onvif_session.h"

#include <chrono>
#include <cstring>
#include <new>

#include "sdk/core/client_record.h"
#include "sdk/core/log.h"
#include "sdk/core/notify.h"
#include "sdk/exports.h"

// A failure here cannot be returned, so it is kept in url_ok_ and makes open_sockets return -1.
OnvifSession::OnvifSession(ClientRecord* client, const onvif::SoapTiming& timing) : client_(client) {
  // The record's fields may be filled to the last byte without a null; the extra zeroed byte ends
  // the copy. The user name and password are copied the same way.
  char address[sizeof client_->host.server_address + 1] = {};
  memcpy(address, client_->host.server_address, sizeof client_->host.server_address);
  CameraUrl& url = device_;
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

OnvifSession::~OnvifSession() {
  {
    std::lock_guard<std::mutex> g(lock_);
    motion_stop_ = true;
    if (events_camera_) events_camera_->Abort();
  }
  motion_wake_.notify_all();
  // Joined after lock_ is released: the motion thread takes that lock to see the stop, so joining
  // under it would deadlock.
  if (motion_.joinable()) motion_.join();
}

int32_t OnvifSession::open_sockets() {
  std::lock_guard<std::mutex> g(lock_);
  closed_ = false;
  if (!url_ok_) return -1;
  camera_->Reset();
  // Before the first handshake there is no stream to open, and 0 lets the caller go on; handshake
  // then opens the new stream's sockets itself.
  return stream_ ? stream_->open_sockets() : 0;
}

int32_t OnvifSession::handshake() {
  if (!stream_) {
    // These network calls run without lock_, so that close_sockets can take it and abort them.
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
    // close_sockets may have run during the camera calls. Without this check, made under the same
    // lock, a stream would be opened after the stop.
    if (closed_) return 0;
    stream_.reset(new (std::nothrow) RtspClientSession(client_, stream_uri_, user_, password_));
    if (!stream_) return 0;
    if (stream_->open_sockets() != 0) return 0;
  }
  const int32_t playing = stream_->handshake();
  if (playing == 1) {
    std::lock_guard<std::mutex> g(lock_);
    // A thread that has returned stays joinable until the destructor joins it, so reconnections do
    // not start a second one, even when MotionLoop ended early for want of an events service.
    if (!motion_.joinable() && !closed_ && !motion_stop_) {
      events_camera_.reset(new (std::nothrow) onvif::OnvifCamera(client_, device_, user_, password_));
      if (events_camera_) motion_ = std::thread([this] { MotionLoop(); });
    }
  }
  return playing;
}

bool OnvifSession::MotionStopping() {
  std::lock_guard<std::mutex> g(lock_);
  return motion_stop_;
}

bool OnvifSession::MotionWait(int ms) {
  std::unique_lock<std::mutex> g(lock_);
  // wait_for returns the predicate's value, true for a stop, hence the negation. The lock is
  // released while waiting.
  return !motion_wake_.wait_for(g, std::chrono::milliseconds(ms), [this] { return motion_stop_; });
}

// Connects and subscribes, then pulls until a stop; a lost subscription clears subscribed, and the
// next round makes a new one.
void OnvifSession::MotionLoop() {
  constexpr int kPullSeconds = 2;
  constexpr int kRenewBeforeS = 20;
  onvif::OnvifCamera& camera = *events_camera_;
  // A long poll may take its whole time-out: the reply bound is longer.
  camera.set_reply_timeout_ms((kPullSeconds + 5) * 1000);
  bool subscribed = false, motion = false;
  std::string address;
  onvif::SubscriptionTimes times;
  while (!MotionStopping()) {
    if (!subscribed) {
      const onvif::Outcome connected = camera.Connect(client_->host.profile_number);
      if (connected == onvif::Outcome::kOk && !camera.has_events()) {
        LogClient(LogLevel::kInfo, client_, "motion", "the camera offers no events service: no motion events");
        return;
      }
      if (connected != onvif::Outcome::kOk || camera.Subscribe(&address, &times) != onvif::Outcome::kOk) {
        if (!MotionWait(5000)) break;
        continue;
      }
      subscribed = true;
    }
    const auto began = std::chrono::steady_clock::now();
    // now_motion starts from the known state, so a pull that tells nothing leaves it unchanged.
    bool seen = false, now_motion = motion;
    if (camera.Pull(address, kPullSeconds, &seen, &now_motion, &times) != onvif::Outcome::kOk) {
      // A stop aborts the pull as well; leaving here keeps it from being logged as a lost
      // subscription.
      if (MotionStopping()) break;
      LogClient(LogLevel::kWarning, client_, "motion", "the event subscription is lost; subscribing again");
      subscribed = false;
      // No message can tell the end of motion any more, so it is reported now; otherwise the host
      // would be left with motion on.
      if (motion) {
        motion = false;
        client_->alarm_region_bits = 0;
        Notify(client_, KVNET_EVENT_MOTION, 0);
      }
      if (!MotionWait(1000)) break;
      continue;
    }
    if (seen && now_motion != motion) {
      motion = now_motion;
      if (!motion) {
        client_->alarm_region_bits = 0;
        Notify(client_, KVNET_EVENT_MOTION, 0);
      }
    }
    // Also runs after a pull without messages, which repeats the event about every two seconds
    // while the state holds.
    if (motion) {
      client_->alarm_region_bits = 1;
      Notify(client_, KVNET_EVENT_MOTION, 1);
    }
    // Both times come from the camera, so an offset between its clock and ours does not matter.
    // With current 100 and termination 115, 15 seconds are left and the subscription is renewed; a
    // time left out is 0 and skips this.
    if (times.current && times.termination && times.termination - times.current < kRenewBeforeS &&
        !camera.Renew(address, &times)) {
      LogClient(LogLevel::kWarning, client_, "motion", "the subscription could not be renewed; subscribing again");
      subscribed = false;
      continue;
    }
    // A camera that answers at once instead of holding the pull is not polled in a tight loop.
    const auto spent = std::chrono::steady_clock::now() - began;
    // A pull that returned nothing after 120 ms waits another 380 ms.
    if (!seen && spent < std::chrono::milliseconds(500) &&
        !MotionWait(int(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::milliseconds(500) - spent).count())))
      break;
  }
  // The stop has already called Abort on this camera, under the same lock hold that set the flag,
  // so Reset comes before the last call. The short reply bound limits how long the destructor's
  // join can take.
  if (subscribed) {
    camera.Reset();
    camera.set_reply_timeout_ms(1000);
    camera.Unsubscribe(address);
  }
}

void OnvifSession::keep_alive() {
  if (stream_) stream_->keep_alive();
}

int32_t OnvifSession::teardown() {
  std::lock_guard<std::mutex> g(lock_);
  return stream_ ? stream_->teardown() : 0;
}

// Does not wait for the motion thread: it sets the flags, aborts calls in progress and wakes
// MotionWait, and the join is left to the destructor.
void OnvifSession::close_sockets() {
  {
    std::lock_guard<std::mutex> g(lock_);
    closed_ = true;
    motion_stop_ = true;
    if (camera_) camera_->Abort();
    if (events_camera_) events_camera_->Abort();
    if (stream_) stream_->close_sockets();
  }
  motion_wake_.notify_all();
}

int32_t OnvifSession::receive_socket() const { return stream_ ? stream_->receive_socket() : -1; }

void OnvifSession::on_packet(int32_t channel, uint8_t* packet, int32_t length, uint32_t now, const PacketSink& sink) {
  if (stream_) stream_->on_packet(channel, packet, length, now, sink);
}
