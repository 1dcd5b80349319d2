// The ONVIF services' settings (--onvif and its options, onvif_options.cpp).
#pragma once

#include <ctime>
#include <map>
#include <string>

namespace camsim {

// The standard RTSP path of an ONVIF camera given neither --onvif-stream-uri nor --rtsp-path.
inline constexpr const char* kOnvifRtspPath = "/onvif-stream";

struct OnvifConfig {
  bool enabled = false;
  std::string stream_uri;  // what GetStreamUri answers; "" = the camera's own standard RTSP stream
  bool ptz = true;         // false: no PTZ service and no PTZ configuration in the profiles
  bool chunked = false;    // replies in chunked transfer coding
  bool capabilities = true;  // false: GetCapabilities is not offered (GetServices is)
  int clock_offset_s = 0;  // the camera's clock ahead of the host's by this much
  int profiles = 2;
  int forget_after_pulls = 0;
  int discovery_port = 0;  // base of the UDP ports answering directed Probes; 0 = any free  // > 0: a subscription is forgotten at that pull (as a rebooted camera)
};

// A camera's ONVIF motion state and its pull-point subscriptions. The control command "motion"
// (with regions: motion on; "none": off) changes it, as it sends the stream's motion message.
struct OnvifEvents {
  bool motion = false;
  int changes = 0;  // counts the changes of motion
  struct Subscription {
    time_t terminates = 0;  // the camera's clock
    int seen = -1;          // changes told to it; -1: not even the initial state
    int pulls = 0;
  };
  std::map<int, Subscription> subscriptions;  // by the N of /onvif/subscription_N
  int next_id = 1;
};

}  // namespace camsim
