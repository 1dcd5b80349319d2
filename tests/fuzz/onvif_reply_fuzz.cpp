// ONVIF replies over any bytes: a reply either fails to parse with a cause, or parses, and every
// reader of it then runs to the end without reading outside it; a fault always has a bounded reason
// free of control characters (it goes into log lines).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "sdk/onvif/onvif_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  onvif::SoapReply reply;
  std::string error;
  if (!reply.Parse(reinterpret_cast<const char*>(data), size, &error)) {
    if (error.empty()) abort();
    return 0;
  }
  if (reply.is_fault()) {
    if (reply.fault_reason().size() > 200) abort();
    for (unsigned char c : reply.fault_reason())
      if (c < ' ') abort();
  }
  time_t utc;
  onvif::ReadSystemClock(reply, &utc);
  onvif::ServiceAddresses services;
  onvif::ReadCapabilities(reply, &services);
  onvif::ReadServices(reply, &services);
  std::vector<onvif::MediaProfile> profiles;
  if (onvif::ReadProfiles(reply, &profiles))
    for (const auto& p : profiles)
      if (p.token.empty()) abort();
  std::string text;
  onvif::ReadStreamUri(reply, &text);
  onvif::ReadPresetToken(reply, &text);
  onvif::ImagingRange ranges[onvif::kImageSettingCount];
  if (onvif::ReadImagingOptions(reply, ranges))
    for (const auto& r : ranges)
      if (r.offered && !(r.max > r.min)) abort();
  onvif::ImagingValue values[onvif::kImageSettingCount];
  onvif::ReadImagingSettings(reply, values);
  std::vector<onvif::PtzPreset> presets;
  onvif::ReadPresets(reply, &presets);
  return 0;
}
