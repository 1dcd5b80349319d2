/*
 * Registers the ONVIF switches on the caller's CLI11 app, bound by reference to the fields of an
 * OnvifConfig, which must therefore still exist when the app parses. Values reach the fields
 * during that parse, and the range checks refuse bad numbers there.
 */
#include "tools/camsim/onvif_options.h"

#include <CLI/CLI.hpp>

#include "tools/camsim/onvif_config.h"

namespace camsim {

void AddOnvifOptions(CLI::App& app, OnvifConfig& c) {
  app.add_flag("--onvif", c.enabled,
               "Serve ONVIF device, media, PTZ and imaging services (SOAP 1.2, POST /onvif/..., UsernameToken "
               "PasswordDigest checked against --user/--password)");
  app.add_option("--onvif-stream-uri", c.stream_uri, "The RTSP URL GetStreamUri answers (default: the camera's own standard RTSP stream, "
                 "--rtsp-path or else /onvif-stream with --auth digest-md5; profile 2: PATH/second with --second-video)");
  // The leading ! makes a negative flag: giving it stores false, so ptz and capabilities stay true
  // unless switched off.
  app.add_flag("!--onvif-no-ptz", c.ptz, "Offer no PTZ service");
  app.add_flag("!--onvif-no-capabilities", c.capabilities, "Answer GetCapabilities with ActionNotSupported (GetServices only)");
  app.add_flag("--onvif-chunked", c.chunked, "Send ONVIF replies in chunked transfer coding");
  // The offset may be negative, for a clock that runs behind, and reaches 365 days (31536000
  // seconds) either way.
  app.add_option("--onvif-clock-offset", c.clock_offset_s, "Seconds the camera's clock is ahead of the host's")
      ->check(CLI::Range(-86400 * 365, 86400 * 365));
  app.add_option("--onvif-profiles", c.profiles, "Number of media profiles")->check(CLI::Range(1, 8));
  app.add_option("--onvif-discovery-port", c.discovery_port,
                 "UDP port of camera 0 answering WS-Discovery Probes (camera i: + i; 0 = any free)")
      ->check(CLI::Range(0, 65535));
  app.add_option("--onvif-forget-after", c.forget_after_pulls,
                 "Forget each event subscription at its N-th PullMessages (0: never), as a rebooted camera does")
      ->check(CLI::Range(0, 1000000));
}

}  // namespace camsim
