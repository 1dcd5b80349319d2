/*
 * Builds the SOAP request bodies for one camera as strings, sends them through soap_ and hands the
 * replies to the Read functions, turning the result into an Outcome or a bool. Connect has to
 * succeed first: it fills services_ and profile_, from which the stream, PTZ, imaging and
 * subscription requests take their service address and the first three their token. PTZ and
 * imaging commands check for their service before sending. Events work differently: Subscribe
 * yields an address of its own, which the caller keeps and passes to Pull, Renew and Unsubscribe.
 */
#include "sdk/onvif/onvif_camera.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "sdk/core/log.h"
#include "sdk/onvif/soap_envelope.h"

namespace onvif {

namespace {

// Joins namespace and operation with a slash. The event calls spell their actions out instead,
// because those have a port type between the two.
std::string Action(const char* service_ns, const char* operation) {
  return std::string(service_ns) + "/" + operation;
}

// Tokens come from the camera's replies and may hold characters such as '&' or '<'; unescaped,
// they would break the request's XML. The element name goes in as it is, so pass only literals.
std::string Token(const char* element, const std::string& token) {
  return std::string("<") + element + ">" + XmlEscape(token) + "</" + element + ">";
}

// Keeps four significant digits and drops trailing zeros: 50.196 becomes "50.2" and 0.5 stays
// "0.5".
std::string Number(float v) {
  char text[32];
  snprintf(text, sizeof text, "%.4g", double(v));
  return text;
}

}  // namespace

// Maps min..max linearly onto 0..255, rounded to the nearest step: 50 in a range of 0..100 is
// 127.5 and gives 128. A value outside the camera's own range is clamped, so the result always
// fits a uint8_t. A setting that is not offered gives 0 before its range is used.
int ToExportScale(float value, const ImagingRange& range) {
  if (!range.offered) return 0;
  const float scaled = (value - range.min) * float(kExportMax) / (range.max - range.min);
  return int(std::lround(std::fmin(std::fmax(scaled, 0.0f), float(kExportMax))));
}

// Inverse of ToExportScale up to rounding: 128 in a range of 0..100 gives about 50.2, not 50.
// Input is clamped first, so 300 yields the range's maximum. range.offered is not looked at; the
// caller has to check it.
float FromExportScale(int value, const ImagingRange& range) {
  const int v = value < 0 ? 0 : value > kExportMax ? kExportMax : value;
  return range.min + float(v) * (range.max - range.min) / float(kExportMax);
}

// Sends nothing. services_ and profile_ stay empty until Connect, so has_ptz, has_imaging and
// has_events are false before it.
OnvifCamera::OnvifCamera(const ClientRecord* client, const CameraUrl& device, std::string user, std::string password,
                         const SoapTiming& timing)
    : client_(client), device_url_(DeviceServiceUrl(device)), soap_(client, std::move(user), std::move(password), timing) {}

// Only a refusal keeps its own outcome; whatever else is not kOk counts as kFailed.
Outcome OnvifCamera::ToOutcome(CallResult r) const {
  return r == CallResult::kOk ? Outcome::kOk : r == CallResult::kRefused ? Outcome::kRefused : Outcome::kFailed;
}

// Runs the calls in the order their results are needed: the clock for the login of the later
// calls, the service addresses for the media address, then the profiles from that address. One
// reply object serves all of them, so each result is read out before the next call. On failure,
// members filled by earlier steps keep their new contents.
Outcome OnvifCamera::Connect(int32_t profile_number) {
  SoapReply reply;
  // The clock first, without a login (cameras answer it to anyone, so that clients can compute the
  // token's Created); a camera that does not answer it is taken as being on our clock.
  const std::string clock_action = Action(kDevice, "GetSystemDateAndTime");
  CallResult r = soap_.Call(device_url_, clock_action.c_str(), "<GetSystemDateAndTime xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>",
                            &reply, false);
  // Abort() may come from another thread at any moment; stopping here keeps the remaining requests
  // from being sent.
  if (soap_.aborted()) return Outcome::kFailed;
  time_t camera_utc = 0;
  if (r == CallResult::kOk && ReadSystemClock(reply, &camera_utc)) {
    // Camera time minus ours: a camera five minutes ahead gives +300 seconds.
    soap_.set_clock_offset(camera_utc - time(nullptr));
  } else if (r == CallResult::kFailed) {
    return Outcome::kFailed;  // unreachable: its line said why
  } else {
    // Reached when the camera refused the call or answered without a readable time. It is
    // reachable in both cases, so connecting goes on.
    LogClient(LogLevel::kInfo, client_, "GetSystemDateAndTime", "no UTC time in the reply: our clock is used");
  }

  const std::string caps_action = Action(kDevice, "GetCapabilities");
  r = soap_.Call(device_url_, caps_action.c_str(),
                 "<GetCapabilities xmlns=\"http://www.onvif.org/ver10/device/wsdl\"><Category>All</Category></GetCapabilities>",
                 &reply, true, LogLevel::kInfo);  // GetServices follows
  // A refusal ends the attempt; only a failed call or an unreadable reply goes on to GetServices.
  if (r == CallResult::kRefused) return Outcome::kRefused;
  if (r != CallResult::kOk || !ReadCapabilities(reply, &services_)) {
    // Without this check an aborted GetCapabilities would pass for one the camera does not
    // support, and GetServices would still be sent.
    if (soap_.aborted()) return Outcome::kFailed;
    const std::string services_action = Action(kDevice, "GetServices");
    r = soap_.Call(device_url_, services_action.c_str(),
                   "<GetServices xmlns=\"http://www.onvif.org/ver10/device/wsdl\"><IncludeCapability>false</IncludeCapability></GetServices>",
                   &reply);
    if (r != CallResult::kOk) return ToOutcome(r);
    if (!ReadServices(reply, &services_)) {
      LogClient(LogLevel::kError, client_, "GetServices", "the camera names no media service");
      return Outcome::kFailed;
    }
  }

  const std::string profiles_action = Action(kMedia, "GetProfiles");
  r = soap_.Call(services_.media, profiles_action.c_str(), "<GetProfiles xmlns=\"http://www.onvif.org/ver10/media/wsdl\"/>", &reply);
  if (r != CallResult::kOk) return ToOutcome(r);
  std::vector<MediaProfile> profiles;
  if (!ReadProfiles(reply, &profiles) || profiles.empty()) {
    LogClient(LogLevel::kError, client_, "GetProfiles", "the camera lists no media profile");
    return Outcome::kFailed;
  }
  // Zero and negative numbers mean the first profile. n is therefore at least 1, which keeps the
  // cast to size_t and the index n - 1 valid.
  const int32_t n = profile_number < 1 ? 1 : profile_number;
  if (size_t(n) > profiles.size()) {
    LogClient(LogLevel::kError, client_, "GetProfiles", "profile %d asked for, the camera has %zu", int(n), profiles.size());
    return Outcome::kFailed;
  }
  // Copied, since the list ends with this call, while later requests need the profile's token,
  // video source and PTZ configuration.
  profile_ = profiles[size_t(n - 1)];
  return Outcome::kOk;
}

// Needs the profile chosen by Connect. The address comes from the camera, so it must also pass
// IsCameraUrl before it is accepted; *uri is meaningful only with kOk.
Outcome OnvifCamera::GetStreamUri(std::string* uri) {
  SoapReply reply;
  const std::string action = Action(kMedia, "GetStreamUri");
  const std::string body =
      "<GetStreamUri xmlns=\"http://www.onvif.org/ver10/media/wsdl\"><StreamSetup>"
      "<Stream xmlns=\"http://www.onvif.org/ver10/schema\">RTP-Unicast</Stream>"
      "<Transport xmlns=\"http://www.onvif.org/ver10/schema\"><Protocol>RTSP</Protocol></Transport>"
      "</StreamSetup>" + Token("ProfileToken", profile_.token) + "</GetStreamUri>";
  const CallResult r = soap_.Call(services_.media, action.c_str(), body, &reply);
  if (r != CallResult::kOk) return ToOutcome(r);
  if (!ReadStreamUri(reply, uri) || !IsCameraUrl(uri->c_str())) {
    LogClient(LogLevel::kError, client_, "GetStreamUri", "the reply holds no rtsp:// address");
    return Outcome::kFailed;
  }
  return Outcome::kOk;
}

// step only names the operation in the log line. PTZ needs both a service address and a PTZ
// configuration in the chosen profile, so a camera with PTZ can still fail here on another
// profile.
bool OnvifCamera::NeedPtz(const char* step) const {
  if (has_ptz()) return true;
  LogClient(LogLevel::kError, client_, step, "the camera offers no PTZ on this profile");
  return false;
}

bool OnvifCamera::NeedImaging(const char* step) const {
  if (has_imaging()) return true;
  LogClient(LogLevel::kError, client_, step, "the camera offers no imaging service for this profile");
  return false;
}

// Common path of the PTZ commands. operation serves as log step, SOAP action and element name, so
// it must be spelled exactly as in the PTZ service. inner is inserted unchanged after the profile
// token and has to be finished, escaped XML.
bool OnvifCamera::Ptz(const char* operation, const std::string& inner) {
  if (!NeedPtz(operation)) return false;
  SoapReply reply;
  const std::string action = Action(kPtz, operation);
  const std::string body = std::string("<") + operation + " xmlns=\"http://www.onvif.org/ver20/ptz/wsdl\">" +
                           Token("ProfileToken", profile_.token) + inner + "</" + operation + ">";
  return soap_.Call(services_.ptz, action.c_str(), body, &reply) == CallResult::kOk;
}

bool OnvifCamera::ContinuousMove(float pan, float tilt, float zoom) {
  std::string velocity = "<Velocity>";
  // Pan and tilt share one element, so either being nonzero sends both: pan 0.5 with tilt 0 gives
  // x 0.5 and y 0. Zoom is separate and left out when zero.
  if (pan != 0 || tilt != 0)
    velocity += "<PanTilt xmlns=\"http://www.onvif.org/ver10/schema\" x=\"" + Number(pan) + "\" y=\"" + Number(tilt) + "\"/>";
  if (zoom != 0) velocity += "<Zoom xmlns=\"http://www.onvif.org/ver10/schema\" x=\"" + Number(zoom) + "\"/>";
  velocity += "</Velocity>";
  return Ptz("ContinuousMove", velocity);
}

bool OnvifCamera::Stop() { return Ptz("Stop", "<PanTilt>true</PanTilt><Zoom>true</Zoom>"); }

bool OnvifCamera::GotoHomePosition() { return Ptz("GotoHomePosition", ""); }

// The return value tells whether the list could be read, not whether the preset exists: true with
// an empty *token means there is none. The first entry whose name or token equals the decimal
// number wins, so for 2 an entry with token "2" and another name is taken if it is listed before
// one named "2".
bool OnvifCamera::FindPreset(int32_t number, std::string* token) {
  SoapReply reply;
  const std::string action = Action(kPtz, "GetPresets");
  const std::string body = "<GetPresets xmlns=\"http://www.onvif.org/ver20/ptz/wsdl\">" +
                           Token("ProfileToken", profile_.token) + "</GetPresets>";
  std::vector<PtzPreset> presets;
  if (soap_.Call(services_.ptz, action.c_str(), body, &reply) != CallResult::kOk || !ReadPresets(reply, &presets))
    return false;
  const std::string name = std::to_string(number);
  for (const PtzPreset& p : presets) {
    if (p.name == name || p.token == name) {
      *token = p.token;
      return true;
    }
  }
  token->clear();
  return true;
}

// PTZ is checked here although Ptz checks it again, because FindPreset sends its own request to
// the PTZ address before that.
bool OnvifCamera::GotoPreset(int32_t number) {
  if (!NeedPtz("GotoPreset")) return false;
  std::string token;
  if (!FindPreset(number, &token)) return false;
  if (token.empty()) {
    LogClient(LogLevel::kError, client_, "GotoPreset", "the camera has no preset %d", int(number));
    return false;
  }
  return Ptz("GotoPreset", Token("PresetToken", token));
}

bool OnvifCamera::SetPreset(int32_t number) {
  if (!NeedPtz("SetPreset")) return false;
  // An existing preset of that number is overwritten, else a new one is made under that name.
  std::string token;
  // An unreadable list must stop here: taken as "no such preset", it would lead to a new preset
  // beside the existing one.
  if (!FindPreset(number, &token)) return false;
  // The number becomes the preset's name, which is how FindPreset recognises it later, whatever
  // token the camera assigns.
  const std::string inner =
      Token("PresetName", std::to_string(number)) + (token.empty() ? std::string() : Token("PresetToken", token));
  return Ptz("SetPreset", inner);
}

// Asks by video source token, not by profile token. It does not check for the imaging service
// itself; both callers run NeedImaging first.
bool OnvifCamera::GetImagingOptions(ImagingRange (&ranges)[kImageSettingCount]) {
  SoapReply reply;
  const std::string action = Action(kImaging, "GetOptions");
  const std::string body = "<GetOptions xmlns=\"http://www.onvif.org/ver20/imaging/wsdl\">" +
                           Token("VideoSourceToken", profile_.video_source_token) + "</GetOptions>";
  if (soap_.Call(services_.imaging, action.c_str(), body, &reply) != CallResult::kOk) return false;
  if (!ReadImagingOptions(reply, ranges)) {
    LogClient(LogLevel::kError, client_, "GetOptions", "the reply holds no imaging options");
    return false;
  }
  return true;
}

bool OnvifCamera::GetImageSettings(uint8_t (&values)[kImageSettingCount], bool (&offered)[kImageSettingCount]) {
  if (!NeedImaging("GetImagingSettings")) return false;
  ImagingRange ranges[kImageSettingCount];
  if (!GetImagingOptions(ranges)) return false;
  SoapReply reply;
  const std::string action = Action(kImaging, "GetImagingSettings");
  const std::string body = "<GetImagingSettings xmlns=\"http://www.onvif.org/ver20/imaging/wsdl\">" +
                           Token("VideoSourceToken", profile_.video_source_token) + "</GetImagingSettings>";
  ImagingValue read[kImageSettingCount];
  if (soap_.Call(services_.imaging, action.c_str(), body, &reply) != CallResult::kOk) return false;
  if (!ReadImagingSettings(reply, read)) {
    LogClient(LogLevel::kError, client_, "GetImagingSettings", "the reply holds no imaging settings");
    return false;
  }
  for (int k = 0; k < kImageSettingCount; ++k) {
    // A value without a range cannot be scaled, and a range without a value has nothing to scale;
    // either way the setting is reported as not offered, with value 0.
    offered[k] = read[k].present && ranges[k].offered;
    values[k] = uint8_t(offered[k] ? ToExportScale(read[k].value, ranges[k]) : 0);
  }
  return true;
}

// Reads the ranges afresh on each call and converts every offered setting back to camera units:
// 128 for a brightness range of 0..100 is sent as 50.2. Settings not offered are skipped silently;
// it fails only if that leaves none.
bool OnvifCamera::SetImageSettings(const int (&values)[kImageSettingCount]) {
  if (!NeedImaging("SetImagingSettings")) return false;
  ImagingRange ranges[kImageSettingCount];
  if (!GetImagingOptions(ranges)) return false;
  // The schema's order (tt:ImagingSettings20): Brightness, ColorSaturation, Contrast, ..., Sharpness.
  static constexpr struct {
    // Each entry carries its own index, so the sending order does not depend on the order of the
    // values array.
    ImageSettingIndex index;
    const char* element;
  } kOrder[] = {{kBrightness, "Brightness"}, {kSaturation, "ColorSaturation"}, {kContrast, "Contrast"}, {kSharpness, "Sharpness"}};
  std::string settings;
  for (const auto& o : kOrder)
    if (ranges[o.index].offered)
      settings += std::string("<tt:") + o.element + ">" + Number(FromExportScale(values[o.index], ranges[o.index])) +
                  "</tt:" + o.element + ">";
  if (settings.empty()) {
    LogClient(LogLevel::kError, client_, "SetImagingSettings", "the camera offers none of the four settings");
    return false;
  }
  SoapReply reply;
  const std::string action = Action(kImaging, "SetImagingSettings");
  // The tt prefix used by the setting elements is declared here; without it the request would not
  // be well-formed for a namespace-aware parser. ForcePersistence asks the camera to keep the
  // values across a restart.
  const std::string request = "<SetImagingSettings xmlns=\"http://www.onvif.org/ver20/imaging/wsdl\" "
                              "xmlns:tt=\"http://www.onvif.org/ver10/schema\">" +
                              Token("VideoSourceToken", profile_.video_source_token) + "<ImagingSettings>" +
                              settings + "</ImagingSettings><ForcePersistence>true</ForcePersistence></SetImagingSettings>";
  return soap_.Call(services_.imaging, action.c_str(), request, &reply) == CallResult::kOk;
}

namespace {
// An XML duration of 60 seconds, requested by both Subscribe and Renew. The subscription lapses
// unless it is renewed in time.
constexpr char kSubscriptionTime[] = "PT60S";
}

// Does not check for an events service, so the caller asks has_events() first. The later calls go
// to the address returned here, not to services_.events.
Outcome OnvifCamera::Subscribe(std::string* address, SubscriptionTimes* times) {
  SoapReply reply;
  const std::string body = std::string("<CreatePullPointSubscription xmlns=\"http://www.onvif.org/ver10/events/wsdl\">"
                                       "<InitialTerminationTime>") + kSubscriptionTime +
                           "</InitialTerminationTime></CreatePullPointSubscription>";
  const CallResult r = soap_.Call(services_.events,
                                  "http://www.onvif.org/ver10/events/wsdl/EventPortType/CreatePullPointSubscriptionRequest",
                                  body, &reply);
  if (r != CallResult::kOk) return ToOutcome(r);
  if (!ReadSubscription(reply, address, times)) {
    LogClient(LogLevel::kError, client_, "CreatePullPointSubscription", "the reply names no subscription address");
    return Outcome::kFailed;
  }
  return Outcome::kOk;
}

// The camera may hold its reply for the whole timeout_s (5 is sent as PT5S), so the SOAP client's
// reply time-out, set with set_reply_timeout_ms, has to be longer. One reply brings at most 32
// messages.
Outcome OnvifCamera::Pull(const std::string& address, int timeout_s, bool* seen, bool* motion, SubscriptionTimes* times) {
  SoapReply reply;
  const std::string body = "<PullMessages xmlns=\"http://www.onvif.org/ver10/events/wsdl\"><Timeout>PT" +
                           std::to_string(timeout_s) + "S</Timeout><MessageLimit>32</MessageLimit></PullMessages>";
  const CallResult r = soap_.Call(address, "http://www.onvif.org/ver10/events/wsdl/PullPointSubscription/PullMessagesRequest",
                                  body, &reply);
  if (r != CallResult::kOk) return ToOutcome(r);
  if (!ReadMotionMessages(reply, seen, motion, times)) {
    LogClient(LogLevel::kError, client_, "PullMessages", "the reply is no PullMessagesResponse");
    return Outcome::kFailed;
  }
  return Outcome::kOk;
}

// True only if the call succeeded and its reply could be read; times is meant to be used only
// then.
bool OnvifCamera::Renew(const std::string& address, SubscriptionTimes* times) {
  SoapReply reply;
  const std::string body = std::string("<Renew xmlns=\"http://docs.oasis-open.org/wsn/b-2\"><TerminationTime>") +
                           kSubscriptionTime + "</TerminationTime></Renew>";
  return soap_.Call(address, "http://docs.oasis-open.org/wsn/bw-2/SubscriptionManager/RenewRequest", body, &reply) ==
             CallResult::kOk &&
         ReadRenew(reply, times);
}

// The result is ignored: if the request fails, the subscription ends by itself when its time runs
// out.
void OnvifCamera::Unsubscribe(const std::string& address) {
  SoapReply reply;
  soap_.Call(address, "http://docs.oasis-open.org/wsn/bw-2/SubscriptionManager/UnsubscribeRequest",
             "<Unsubscribe xmlns=\"http://docs.oasis-open.org/wsn/b-2\"/>", &reply);
}

}  // namespace onvif
