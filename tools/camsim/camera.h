// One simulated camera: its ports, the settings its control pages keep between calls, its faults,
// and the streams it sends to whoever plays it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/camsim/config.h"
#include "tools/camsim/event_loop.h"
#include "tools/camsim/faults.h"
#include "tools/camsim/onvif_config.h"

namespace camsim {

class MediaStream;
class RtspSession;

struct ImageSetting {
  const char* name;  // element name in the image page's reply
  int value, min, max;
};

struct MdRegion {
  int left = 0, top = 0, right = 0, bottom = 0;
};

struct Camera {
  explicit Camera(int i) : index(i) {}

  const int index;
  uint16_t http_port = 0;
  uint16_t address_port = 0;
  uint16_t rtsp_port = 0;
  uint16_t discovery_port = 0;  // UDP, with --onvif

  std::array<ImageSetting, 4> image{{{"Brightness", 128, 0, 255},
                                     {"Contrast", 128, 0, 255},
                                     {"ColorSaturation", 128, 0, 255},
                                     {"Sharpness", 128, 0, 255}}};
  std::array<MdRegion, 16> md_regions{};
  int md_sensitivity = 50;
  struct Ptz {
    int action = 0, address = 0, speed = 0, preset = 0;
    int commands = 0;
  } ptz;

  std::vector<std::string> onvif_presets;
  OnvifEvents onvif_events;  // ONVIF SetPreset's names, token "preset_N" is entry N-1

  FaultSet faults;
  std::vector<RtspSession*> sessions;  // every RTSP conversation of this camera; not owned

  MediaStream* video = nullptr;         // not owned (the server's stream registry)
  MediaStream* second_video = nullptr;  // not owned: channel 6 for profile 2, or null
  MediaStream* audio = nullptr;         // not owned; null without sound
  EventLoop::TimerId motion_timer{0, 0};
};

// The camera message with the given regions active ("VideoMotion", sixteen Region elements whose
// value is active(left,top)(right,bottom)).
std::string MotionMessage(const std::vector<MotionRegion>& active);

}  // namespace camsim
