// One ONVIF camera as the SDK uses it: Connect() learns its clock (GetSystemDateAndTime, unsigned),
// its services (GetCapabilities, else GetServices) and the client's profile (GetProfiles: the
// profile_number-th, 1 the first); then the stream address (GetStreamUri, RTP-Unicast over RTSP),
// PTZ moves and presets, and the picture settings of the profile's video source. Every call carries
// the UsernameToken; every failure has its log line (the SOAP client's, or one here).
//
// Threads: one at a time, but Abort() on any (it ends the call in progress).
#pragma once

#include <string>
#include <vector>

#include "sdk/net/camera_url.h"
#include "sdk/onvif/onvif_reply.h"
#include "sdk/onvif/soap_client.h"

struct ClientRecord;

namespace onvif {

enum class Outcome { kOk, kFailed, kRefused };

// The picture settings as the image exports carry them: each value scaled onto 0..255 from the range
// the camera's GetOptions gives.
inline constexpr int kExportMax = 255;
int ToExportScale(float value, const ImagingRange& range);
float FromExportScale(int value, const ImagingRange& range);

class OnvifCamera {
 public:
  // client: not owned, for log lines (may be null). device: a parsed onvif:// URL.
  OnvifCamera(const ClientRecord* client, const CameraUrl& device, std::string user, std::string password,
              const SoapTiming& timing = {});

  Outcome Connect(int32_t profile_number);
  Outcome GetStreamUri(std::string* uri);

  bool has_ptz() const { return !services_.ptz.empty() && !profile_.ptz_configuration.empty(); }
  bool has_imaging() const { return !services_.imaging.empty() && !profile_.video_source_token.empty(); }
  const MediaProfile& profile() const { return profile_; }
  const ServiceAddresses& services() const { return services_; }

  // Velocities in -1..1 (ONVIF's generic velocity spaces); all zero is Stop.
  bool ContinuousMove(float pan, float tilt, float zoom);
  bool Stop();
  // Presets by number: the preset named (or whose token is) that decimal number.
  bool GotoPreset(int32_t number);
  bool SetPreset(int32_t number);
  bool GotoHomePosition();

  // Each of the four settings on the export's scale (0..255), and whether the camera offers it.
  bool GetImageSettings(uint8_t (&values)[kImageSettingCount], bool (&offered)[kImageSettingCount]);
  // Values on the export's scale; a setting the camera does not offer is left out.
  bool SetImageSettings(const int (&values)[kImageSettingCount]);

  // Events: a pull-point subscription at *address. Pull waits up to timeout_s for messages (a long
  // poll): kOk with the motion they tell (*seen false when none does), kFailed when the subscription
  // is gone or the camera cannot be reached.
  bool has_events() const { return !services_.events.empty(); }
  Outcome Subscribe(std::string* address, SubscriptionTimes* times);
  Outcome Pull(const std::string& address, int timeout_s, bool* seen, bool* motion, SubscriptionTimes* times);
  bool Renew(const std::string& address, SubscriptionTimes* times);
  void Unsubscribe(const std::string& address);
  void set_reply_timeout_ms(int32_t ms) { soap_.set_reply_timeout_ms(ms); }

  void Abort() { soap_.Abort(); }
  void Reset() { soap_.Reset(); }

 private:
  Outcome ToOutcome(CallResult r) const;
  bool NeedPtz(const char* step) const;
  bool NeedImaging(const char* step) const;
  bool Ptz(const char* action, const std::string& body);
  bool GetImagingOptions(ImagingRange (&ranges)[kImageSettingCount]);
  bool FindPreset(int32_t number, std::string* token);

  const ClientRecord* const client_;  // not owned
  const std::string device_url_;
  SoapClient soap_;
  ServiceAddresses services_;
  MediaProfile profile_;
};

}  // namespace onvif
