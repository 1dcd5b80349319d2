// The ONVIF services' settings (--onvif and its options, onvif_options.cpp).
#pragma once

#include <string>

namespace camsim {

struct OnvifConfig {
  bool enabled = false;
  std::string stream_uri;  // what GetStreamUri answers; "" = the camera's own RTSP port
  bool ptz = true;         // false: no PTZ service and no PTZ configuration in the profiles
  bool chunked = false;    // replies in chunked transfer coding
  int clock_offset_s = 0;  // the camera's clock ahead of the host's by this much
  int profiles = 2;
};

}  // namespace camsim
