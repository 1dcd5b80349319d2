// The ONVIF services of a camera (--onvif): SOAP 1.2 over HTTP/1.1 POST on /onvif/device_service,
// /onvif/media_service, /onvif/ptz_service and /onvif/imaging_service, any of them answering any
// operation. Every operation but GetSystemDateAndTime needs a WS-Security UsernameToken whose
// PasswordDigest matches --user/--password and whose Created lies within 5 minutes of the camera's
// clock (the host's plus --onvif-clock-offset); otherwise a Sender/ter:NotAuthorized fault (HTTP 400).
// PTZ moves and image settings act on the same state as the CGI pages: ContinuousMove sets the PTZ
// action of ptz.cgi (1 up, 2 down, 3 left, 4 right, 5 zoom in, 6 zoom out, 0 Stop, 7 GotoPreset,
// 8 SetPreset, 9 GotoHomePosition; speed in tenths of full speed); the imaging values run 0..100
// over the CGI page's 0..255. Connections stay open between requests; every request is logged
// ("onvif": service, operation, status).
#pragma once

#include <string>

#include "tools/camsim/connection.h"

namespace camsim {

class OnvifHandler final : public ConnectionHandler {
 public:
  explicit OnvifHandler(Server& server) : server_(server) {}
  void OnInput(Connection& connection, std::string& in) override;

 private:
  Server& server_;
};

}  // namespace camsim
