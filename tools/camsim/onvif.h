// The ONVIF services of a camera (--onvif): SOAP 1.2 over HTTP/1.1 POST on /onvif/device_service,
// /onvif/media_service, /onvif/ptz_service and /onvif/imaging_service, any of them answering any
// operation. Every operation but GetSystemDateAndTime needs a WS-Security UsernameToken whose
// PasswordDigest matches --user/--password and whose Created lies within 5 minutes of the camera's
// clock (the host's plus --onvif-clock-offset); otherwise a Sender/ter:NotAuthorized fault (HTTP 400).
// Without --onvif-stream-uri GetStreamUri names the standard RTSP stream (--rtsp-path, which the
// options set to /onvif-stream when none is given; profile 2: PATH/second with --second-video).
// PTZ moves and image settings act on the same state as the CGI pages: ContinuousMove sets the PTZ
// action of ptz.cgi (1 up, 2 down, 3 left, 4 right, 5 zoom in, 6 zoom out, 0 Stop, 7 GotoPreset,
// 8 SetPreset, 9 GotoHomePosition; speed in tenths of full speed); the imaging values run 0..100
// over the CGI page's 0..255. Connections stay open between requests; every request is logged
// ("onvif": service, operation, status). Events: CreatePullPointSubscription on the events service,
// then PullMessages, Renew and Unsubscribe on /onvif/subscription_N; a pull is answered at once with
// the motion state when it changed (or is still untold), else held up to its Timeout (10 s at most);
// tns1:VideoSource/MotionAlarm (State) and tns1:RuleEngine/CellMotionDetector/Motion (IsMotion).
#pragma once

#include <string>

#include "tools/camsim/connection.h"
#include "tools/camsim/event_loop.h"

namespace camsim {

class OnvifHandler final : public ConnectionHandler {
 public:
  explicit OnvifHandler(Server& server) : server_(server) {}
  ~OnvifHandler() override;
  void OnInput(Connection& connection, std::string& in) override;

 private:
  // A PullMessages held until motion changes or its time-out ends (checked every 100 ms).
  void HoldPull(Connection& connection, int subscription, int64_t deadline_us, bool close);
  void CheckPull();

  Server& server_;
  Connection* held_ = nullptr;  // not owned; the timer is cancelled before the connection goes
  int held_subscription_ = 0;
  int64_t held_deadline_us_ = 0;
  bool held_close_ = false;
  EventLoop::TimerId timer_{0, 0};
};

}  // namespace camsim
