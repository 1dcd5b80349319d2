// The replies of ONVIF cameras (SOAP 1.2 envelopes, SOAP 1.1 faults too), read with pugixml. Elements
// are matched by local name and namespace URI, never by prefix: each camera picks its own prefixes and
// declares them where it likes. Pure parsers over a reply's bytes, tested against a table of real
// cameras' reply shapes and fuzzed apart from the network.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace onvif {

// Namespace URIs of the services and the schema.
inline constexpr char kSoap12[] = "http://www.w3.org/2003/05/soap-envelope";
inline constexpr char kSoap11[] = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr char kDevice[] = "http://www.onvif.org/ver10/device/wsdl";
inline constexpr char kMedia[] = "http://www.onvif.org/ver10/media/wsdl";
inline constexpr char kSchema[] = "http://www.onvif.org/ver10/schema";
inline constexpr char kPtz[] = "http://www.onvif.org/ver20/ptz/wsdl";
inline constexpr char kImaging[] = "http://www.onvif.org/ver20/imaging/wsdl";
inline constexpr char kEvents[] = "http://www.onvif.org/ver10/events/wsdl";

// One parsed reply: its Body's first element (the response), or the fault it carries.
class SoapReply {
 public:
  SoapReply();
  ~SoapReply();
  // false with error set when the bytes are no SOAP envelope with a Body (malformed XML, nested
  // deeper than kMaxDepth, no Envelope or Body in a SOAP namespace).
  bool Parse(const char* data, size_t size, std::string* error);

  bool is_fault() const { return is_fault_; }
  // The fault's reason text (SOAP 1.2 Reason/Text, SOAP 1.1 faultstring), at most 200 characters.
  const std::string& fault_reason() const { return fault_reason_; }
  // The local names of the fault's Code/Subcode values ("Sender", "NotAuthorized").
  const std::vector<std::string>& fault_codes() const { return fault_codes_; }
  // Whether the fault says the login was refused (ter:NotAuthorized, or a 1.1 "not authorized").
  bool fault_is_login() const;

  struct Impl;
  const Impl& impl() const { return *impl_; }

  static constexpr int kMaxDepth = 64;

 private:
  std::unique_ptr<Impl> impl_;
  bool is_fault_ = false;
  std::string fault_reason_;
  std::vector<std::string> fault_codes_;
};

// GetSystemDateAndTime: the camera's UTC clock as seconds since 1970; false when the reply gives no
// whole UTCDateTime (some cameras send only their local time).
bool ReadSystemClock(const SoapReply& reply, time_t* utc);

// The service addresses of GetCapabilities (Capabilities/Media/XAddr, ...) or GetServices
// (Service{Namespace, XAddr}); "" for a service the camera does not offer.
struct ServiceAddresses {
  std::string media, ptz, imaging, events;
};
bool ReadCapabilities(const SoapReply& reply, ServiceAddresses* out);
bool ReadServices(const SoapReply& reply, ServiceAddresses* out);

struct MediaProfile {
  std::string token, name;
  std::string video_source_token;  // "" when the profile has no video source configuration
  std::string ptz_configuration;   // "" when the profile has no PTZ configuration
};
// GetProfiles: every Profiles element with a token, in the reply's order.
bool ReadProfiles(const SoapReply& reply, std::vector<MediaProfile>* out);

// GetStreamUri: MediaUri/Uri.
bool ReadStreamUri(const SoapReply& reply, std::string* uri);

// The four picture settings the SDK's image exports carry, in their order.
enum ImageSettingIndex { kBrightness, kContrast, kSaturation, kSharpness, kImageSettingCount };
struct ImagingRange {
  bool offered = false;
  float min = 0, max = 0;
};
struct ImagingValue {
  bool present = false;
  float value = 0;
};
// Imaging GetOptions: ImagingOptions/{Brightness,Contrast,ColorSaturation,Sharpness}/{Min,Max}.
bool ReadImagingOptions(const SoapReply& reply, ImagingRange (&out)[kImageSettingCount]);
// Imaging GetImagingSettings: ImagingSettings/{Brightness,...}.
bool ReadImagingSettings(const SoapReply& reply, ImagingValue (&out)[kImageSettingCount]);

// PTZ GetPresets: the presets' tokens and names.
struct PtzPreset {
  std::string token, name;
};
bool ReadPresets(const SoapReply& reply, std::vector<PtzPreset>* out);
// SetPreset: PresetToken.
bool ReadPresetToken(const SoapReply& reply, std::string* token);

// Events (pull-point subscription). CreatePullPointSubscription: the subscription's address and the
// camera's current and termination times (0 when left out); Renew: the new termination time.
struct SubscriptionTimes {
  time_t current = 0, termination = 0;
};
bool ReadSubscription(const SoapReply& reply, std::string* address, SubscriptionTimes* times);
bool ReadRenew(const SoapReply& reply, SubscriptionTimes* times);
// PullMessages: the motion state of its messages, the last one winning, from tns1:VideoSource/
// MotionAlarm (State) and tns1:RuleEngine/CellMotionDetector/Motion (IsMotion) (topics matched by
// the namespace their prefix stands for). *seen false when no message tells of motion.
bool ReadMotionMessages(const SoapReply& reply, bool* seen, bool* motion, SubscriptionTimes* times);

}  // namespace onvif
