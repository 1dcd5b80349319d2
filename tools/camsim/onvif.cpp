/*
 * Answers ONVIF SOAP requests on a camera's HTTP connections. OnInput cuts complete requests out
 * of the input, parses the envelope, checks the login and picks an operation, which reads or
 * changes the camera's state and returns a Reply; HttpReply wraps that in the envelope and HTTP
 * headers. The head position, presets, image settings and event subscriptions live in the Camera,
 * so they outlast the request that changed them. A PullMessages with nothing to tell is held:
 * CheckPull polls from a loop timer until the motion state changes, the subscription goes or the
 * deadline passes.
 */
#include "tools/camsim/onvif.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include <openssl/evp.h>
#include <pugixml.hpp>

#include "tools/camsim/base64.h"
#include "tools/camsim/camera.h"
#include "tools/camsim/log.h"
#include "tools/camsim/server.h"
#include "tools/camsim/text.h"

namespace camsim {

namespace {

// Upper bound for Content-Length, 262144 bytes inclusive. A larger value is refused with 411 just
// like a missing one, before the body is waited for.
constexpr size_t kMaxBody = 256 * 1024;
constexpr char kSoap[] = "http://www.w3.org/2003/05/soap-envelope";
constexpr char kWsse[] = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
constexpr char kWsu[] = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";
constexpr char kSchema[] = "http://www.onvif.org/ver10/schema";
constexpr char kPtz[] = "http://www.onvif.org/ver20/ptz/wsdl";
constexpr char kImaging[] = "http://www.onvif.org/ver20/imaging/wsdl";

// --- XML by local name and namespace URI ---------------------------------------------------------

std::string_view LocalName(const pugi::xml_node& n) {
  // "soap:Body" and "Body" both give "Body", so the prefixes a client picks do not matter. The
  // view points into the document and must not outlive it.
  std::string_view name = n.name();
  const size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Resolves the prefix the XML way: for "wsse:Password" it looks for xmlns:wsse on the element,
// then on its ancestors, and the nearest declaration wins. A name without a prefix looks for xmlns
// instead. An undeclared prefix gives an empty view, which matches none of the namespaces compared
// here.
std::string_view NamespaceOf(pugi::xml_node n) {
  const std::string_view name = n.name();
  const size_t colon = name.find(':');
  const std::string attribute = colon == std::string_view::npos ? "xmlns" : "xmlns:" + std::string(name.substr(0, colon));
  for (; n; n = n.parent())
    if (n.type() == pugi::node_element)
      if (const pugi::xml_attribute a = n.attribute(attribute.c_str())) return a.value();
  return {};
}

// Finds the first child element with this local name; a null ns accepts whichever namespace it
// has. pugixml's null node has no children, so lookups can be nested without checks, and a gap in
// the path ends as a null node.
pugi::xml_node Child(const pugi::xml_node& parent, const char* ns, std::string_view local) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && LocalName(c) == local && (!ns || NamespaceOf(c) == ns)) return c;
  return {};
}

// Any namespace: the request's own elements are in the namespace of the service the client meant.
pugi::xml_node Any(const pugi::xml_node& parent, std::string_view local) { return Child(parent, nullptr, local); }

// Gives an empty string for a missing element as well as for an empty one, so callers cannot tell
// the two apart.
std::string Text(const pugi::xml_node& n) { return std::string(Trim(n.child_value())); }

// --- the reply ------------------------------------------------------------------------------------

const char* const kEnvelopeOpen =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\" "
    "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\" "
    "xmlns:tt=\"http://www.onvif.org/ver10/schema\" xmlns:tptz=\"http://www.onvif.org/ver20/ptz/wsdl\" "
    "xmlns:timg=\"http://www.onvif.org/ver20/imaging/wsdl\" xmlns:ter=\"http://www.onvif.org/ver10/error\" "
    "xmlns:tev=\"http://www.onvif.org/ver10/events/wsdl\" xmlns:wsnt=\"http://docs.oasis-open.org/wsn/b-2\" "
    "xmlns:wsa5=\"http://www.w3.org/2005/08/addressing\" xmlns:tns1=\"http://www.onvif.org/ver10/topics\">"
    "<env:Body>";
const char* const kEnvelopeClose = "</env:Body></env:Envelope>\n";

struct Reply {
  int status = 200;
  std::string body;  // the Body's content
};

// The SOAP fault code and the ONVIF subcode get their env: and ter: prefixes here. reason goes
// into the XML as it is, so it must hold no markup characters.
Reply Fault(int status, const char* code, const char* subcode, const std::string& reason) {
  return {status, std::string("<env:Fault><env:Code><env:Value>env:") + code + "</env:Value><env:Subcode><env:Value>ter:" +
                      subcode + "</env:Value></env:Subcode></env:Code><env:Reason><env:Text xml:lang=\"en\">" + reason +
                      "</env:Text></env:Reason></env:Fault>"};
}

Reply NotSupported(const std::string& operation) {
  return Fault(500, "Receiver", "ActionNotSupported", "The camera does not offer " + operation);
}

// value is inserted as it is, which lets it be nested markup; plain text that may hold markup
// characters has to pass through Escape first.
std::string Element(const char* name, const std::string& value) {
  return std::string("<") + name + ">" + value + "</" + name + ">";
}

std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '"') out += "&quot;";
    else out += c;
  }
  return out;
}

// --- the login ------------------------------------------------------------------------------------

bool DecodeBase64(const std::string& text, std::string* out) {
  Base64Decoder d;
  out->clear();
  return d.Feed(text, out);
}

// Returns the 20 raw digest bytes, not hex, because CheckLogin compares them with the
// Base64-decoded password.
std::string Sha1(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha1(), nullptr) != 1) return {};
  return std::string(reinterpret_cast<char*>(digest), n);
}

// Reads the time as UTC. The fields are shifted to what tm counts, years from 1900 and months from
// 0, so month 3 becomes 2. Fractions of a second are cut off, so 05.750 becomes 5.
bool ParseUtc(const std::string& text, time_t* out) {
  tm t{};
  int y, mo, d, h, mi;
  double s;
  if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%lf", &y, &mo, &d, &h, &mi, &s) != 6) return false;
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = static_cast<int>(s);
  *out = timegm(&t);
  return true;
}

// "" when the token is right, else why not.
std::string CheckLogin(const pugi::xml_node& envelope, const Config& config, time_t camera_now) {
  // Follows the WS-Security UsernameToken profile: the digest is SHA-1 over the decoded nonce, the
  // Created text and the password, in that order. The reason returned here goes to the log; the
  // client gets the same NotAuthorized fault whichever check failed.
  const pugi::xml_node token = Child(Child(Child(envelope, kSoap, "Header"), kWsse, "Security"), kWsse, "UsernameToken");
  if (!token) return "no UsernameToken";
  const std::string user = Text(Child(token, kWsse, "Username"));
  const pugi::xml_node password = Child(token, kWsse, "Password");
  const std::string type = password.attribute("Type").value();
  std::string nonce, digest;
  const std::string created = Text(Child(token, kWsu, "Created"));
  // Compares the end of the type URI, where "#PasswordDigest" is 15 characters. The size test has
  // to come first: on a shorter text the subtraction would wrap and compare would throw.
  if (type.size() < 15 || type.compare(type.size() - 15, 15, "#PasswordDigest") != 0) return "not a PasswordDigest";
  if (!DecodeBase64(Text(Child(token, kWsse, "Nonce")), &nonce) || nonce.empty()) return "no nonce";
  if (!DecodeBase64(Text(password), &digest)) return "the digest is not Base64";
  time_t at = 0;
  if (!ParseUtc(created, &at)) return "no Created time";
  // Exactly 300 seconds either way still pass, 301 fail. camera_now carries the configured clock
  // offset, so a client has to stamp its token with the camera's time, which GetSystemDateAndTime
  // gives without a login.
  if (std::llabs(static_cast<long long>(at - camera_now)) > 300) return "Created is off the camera's clock";
  if (user != config.user || digest != Sha1(nonce + created + config.password)) return "wrong user or password";
  return {};
}

// --- the operations -------------------------------------------------------------------------------

struct Call {
  // request points into the document that OnInput holds on its stack, so a Call must not be kept
  // past its request. HoldPull is given the subscription number instead.
  Server& server;
  Camera& camera;
  const Config& config;
  pugi::xml_node request;  // the Body's element
  time_t camera_now;
  std::string base;  // "http://host:port"
};

// Builds the profile for both GetProfiles and GetProfile, which differ in the element name alone.
// i counts from 0 and the tokens from 1, so i = 1 gives profile_2 and video_encoder_2. The
// profiles share video_source_config, hence its UseCount is the number of profiles.
std::string Profile(const Call& call, int i, const char* element) {
  // The second profile describes the second stream where the camera has one (GetStreamUri plays it).
  const bool second = i == 1 && call.config.second_video && call.config.onvif.stream_uri.empty();
  const VideoConfig& v = second ? *call.config.second_video : call.config.video;
  const std::string n = std::to_string(i + 1);
  std::string p = std::string("<trt:") + element + " token=\"profile_" + n + "\" fixed=\"true\">" +
                  Element("tt:Name", "Profile " + n) +
                  "<tt:VideoSourceConfiguration token=\"video_source_config\">" + Element("tt:Name", "Video source") +
                  Element("tt:UseCount", std::to_string(call.config.onvif.profiles)) +
                  Element("tt:SourceToken", "video_source") + "<tt:Bounds x=\"0\" y=\"0\" width=\"" +
                  std::to_string(v.width) + "\" height=\"" + std::to_string(v.height) +
                  "\"/></tt:VideoSourceConfiguration>"
                  "<tt:VideoEncoderConfiguration token=\"video_encoder_" + n + "\">" + Element("tt:Name", "Encoder " + n) +
                  Element("tt:UseCount", "1") + Element("tt:Encoding", v.codec == VideoCodec::kJpeg ? "JPEG" : "H264") +
                  "<tt:Resolution>" + Element("tt:Width", std::to_string(v.width)) +
                  Element("tt:Height", std::to_string(v.height)) + "</tt:Resolution>" + Element("tt:Quality", "5") +
                  "<tt:RateControl>" + Element("tt:FrameRateLimit", std::to_string(v.fps)) +
                  Element("tt:EncodingInterval", "1") + Element("tt:BitrateLimit", std::to_string(v.kbps)) +
                  "</tt:RateControl>" + Element("tt:SessionTimeout", "PT60S") + "</tt:VideoEncoderConfiguration>";
  if (call.config.onvif.ptz)
    p += "<tt:PTZConfiguration token=\"ptz_config\">" + Element("tt:Name", "PTZ") + Element("tt:UseCount", "1") +
         Element("tt:NodeToken", "ptz_node") + "</tt:PTZConfiguration>";
  return p + "</trt:" + element + ">";
}

// camera_now already includes the clock offset, so a client that goes by this reply can make a
// Created time that CheckLogin accepts.
Reply SystemDateAndTime(const Call& call) {
  tm t{};
  gmtime_r(&call.camera_now, &t);
  return {200, "<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime>" + Element("tt:DateTimeType", "Manual") +
                   Element("tt:DaylightSavings", "false") + "<tt:TimeZone>" + Element("tt:TZ", "UTC0") + "</tt:TimeZone>" +
                   "<tt:UTCDateTime><tt:Time>" + Element("tt:Hour", std::to_string(t.tm_hour)) +
                   Element("tt:Minute", std::to_string(t.tm_min)) + Element("tt:Second", std::to_string(t.tm_sec)) +
                   "</tt:Time><tt:Date>" + Element("tt:Year", std::to_string(t.tm_year + 1900)) +
                   Element("tt:Month", std::to_string(t.tm_mon + 1)) + Element("tt:Day", std::to_string(t.tm_mday)) +
                   "</tt:Date></tt:UTCDateTime></tds:SystemDateAndTime></tds:GetSystemDateAndTimeResponse>"};
}

// The addresses start with call.base, which holds this camera's own HTTP port, so that a client of
// one simulated camera stays with that one.
Reply Capabilities(const Call& call) {
  std::string c = "<tds:GetCapabilitiesResponse><tds:Capabilities>";
  c += "<tt:Device>" + Element("tt:XAddr", call.base + "/onvif/device_service") + "</tt:Device>";
  c += "<tt:Events>" + Element("tt:XAddr", call.base + "/onvif/events_service") +
       "<tt:WSSubscriptionPolicySupport>false</tt:WSSubscriptionPolicySupport><tt:WSPullPointSupport>true"
       "</tt:WSPullPointSupport><tt:WSPausableSubscriptionManagerInterfaceSupport>false"
       "</tt:WSPausableSubscriptionManagerInterfaceSupport></tt:Events>";
  c += "<tt:Imaging>" + Element("tt:XAddr", call.base + "/onvif/imaging_service") + "</tt:Imaging>";
  c += "<tt:Media>" + Element("tt:XAddr", call.base + "/onvif/media_service") +
       "<tt:StreamingCapabilities><tt:RTPMulticast>false</tt:RTPMulticast><tt:RTP_TCP>true</tt:RTP_TCP>"
       "<tt:RTP_RTSP_TCP>true</tt:RTP_RTSP_TCP></tt:StreamingCapabilities></tt:Media>";
  if (call.config.onvif.ptz) c += "<tt:PTZ>" + Element("tt:XAddr", call.base + "/onvif/ptz_service") + "</tt:PTZ>";
  return {200, c + "</tds:Capabilities></tds:GetCapabilitiesResponse>"};
}

Reply Services(const Call& call) {
  struct S {
    const char* ns;
    const char* path;
  };
  std::vector<S> services = {{"http://www.onvif.org/ver10/device/wsdl", "device_service"},
                             {"http://www.onvif.org/ver10/media/wsdl", "media_service"},
                             {kImaging, "imaging_service"},
                             {"http://www.onvif.org/ver10/events/wsdl", "events_service"}};
  // Has to agree with the ptz flags in kOperations, which refuse the PTZ operations while the
  // option is off.
  if (call.config.onvif.ptz) services.push_back({kPtz, "ptz_service"});
  std::string r = "<tds:GetServicesResponse>";
  for (const S& s : services)
    r += std::string("<tds:Service>") + Element("tds:Namespace", s.ns) +
         Element("tds:XAddr", call.base + "/onvif/" + s.path) +
         "<tds:Version><tt:Major>2</tt:Major><tt:Minor>0</tt:Minor></tds:Version></tds:Service>";
  return {200, r + "</tds:GetServicesResponse>"};
}

Reply DeviceInformation(const Call&) {
  return {200, "<tds:GetDeviceInformationResponse>" + Element("tds:Manufacturer", "Tovex") +
                   Element("tds:Model", "camsim") + Element("tds:FirmwareVersion", "1.0") +
                   Element("tds:SerialNumber", "0001") + Element("tds:HardwareId", "camsim") +
                   "</tds:GetDeviceInformationResponse>"};
}

// The profile a request names (ProfileToken "profile_N"), or -1.
int ProfileIndex(const Call& call) {
  // Compares the whole token with that of each configured profile, so with two profiles
  // "profile_3", "profile_02" and a missing token give -1.
  const std::string token = Text(Any(call.request, "ProfileToken"));
  for (int i = 0; i < call.config.onvif.profiles; ++i)
    if (token == "profile_" + std::to_string(i + 1)) return i;
  return -1;
}

Reply NoProfile() { return Fault(400, "Sender", "InvalidArgVal", "No such profile"); }

Reply Profiles(const Call& call) {
  std::string r = "<trt:GetProfilesResponse>";
  for (int i = 0; i < call.config.onvif.profiles; ++i) r += Profile(call, i, "Profiles");
  return {200, r + "</trt:GetProfilesResponse>"};
}

Reply OneProfile(const Call& call) {
  const int i = ProfileIndex(call);
  if (i < 0) return NoProfile();
  return {200, "<trt:GetProfileResponse>" + Profile(call, i, "Profile") + "</trt:GetProfileResponse>"};
}

Reply VideoSources(const Call& call) {
  const VideoConfig& v = call.config.video;
  return {200, "<trt:GetVideoSourcesResponse><trt:VideoSources token=\"video_source\">" +
                   Element("tt:Framerate", std::to_string(v.fps)) + "<tt:Resolution>" +
                   Element("tt:Width", std::to_string(v.width)) + Element("tt:Height", std::to_string(v.height)) +
                   "</tt:Resolution></trt:VideoSources></trt:GetVideoSourcesResponse>"};
}

// A configured stream_uri is returned for whichever profile is asked for. Otherwise the address is
// built from the camera's own RTSP port and path, and the second profile gets "/second" appended
// if a second stream exists.
Reply StreamUri(const Call& call) {
  const int profile = ProfileIndex(call);
  if (profile < 0) return NoProfile();
  std::string uri = call.config.onvif.stream_uri;
  // The camera's own standard stream (the options turn it on); the second profile plays the
  // second stream where there is one.
  if (uri.empty())
    uri = "rtsp://" + call.config.bind + ":" + std::to_string(call.camera.rtsp_port) + call.config.rtsp_path +
          (profile == 1 && call.camera.second_video != nullptr ? "/second" : "");
  // A URI can hold ampersands between query parameters, which would break the XML if left
  // unescaped.
  return {200, "<trt:GetStreamUriResponse><trt:MediaUri>" + Element("tt:Uri", Escape(uri)) +
                   Element("tt:InvalidAfterConnect", "false") + Element("tt:InvalidAfterReboot", "false") +
                   Element("tt:Timeout", "PT0S") + "</trt:MediaUri></trt:GetStreamUriResponse>"};
}

// --- PTZ ------------------------------------------------------------------------------------------

void SetHead(Camera& camera, int action, int speed, int preset) {
  // Replaces the head state as a whole, so a speed or preset left by an earlier command does not
  // linger. commands goes up by one per call, which lets a repeat of the same command be told
  // apart.
  camera.ptz = {action, 1, speed, preset, camera.ptz.commands + 1};
}

// Gives the magnitude in tenths, since the direction is already in the action: -0.5 gives 5, 1
// gives 10 and 0.04 gives 0.
int Tenths(float v) { return static_cast<int>(std::lround(std::fabs(v) * 10)); }

float Attribute(const pugi::xml_node& n, const char* name) { return n.attribute(name).as_float(0); }

Reply ContinuousMove(const Call& call) {
  const pugi::xml_node velocity = Any(call.request, "Velocity");
  const pugi::xml_node pan_tilt = Any(velocity, "PanTilt"), zoom = Any(velocity, "Zoom");
  const float x = Attribute(pan_tilt, "x"), y = Attribute(pan_tilt, "y"), z = Attribute(zoom, "x");
  int action = 0;
  float v = 0;
  // One action is taken per request: tilt wins over pan, and pan over zoom. x = 0.5 with y = -0.3
  // gives action 2 at speed 3, and the pan is dropped. With the three at zero the action stays 0,
  // the same as Stop.
  if (y > 0) action = 1, v = y;
  else if (y < 0) action = 2, v = y;
  else if (x < 0) action = 3, v = x;
  else if (x > 0) action = 4, v = x;
  else if (z > 0) action = 5, v = z;
  else if (z < 0) action = 6, v = z;
  // Checked before SetHead, so a refused move leaves the head state as it was. The limits
  // themselves, -1 and 1, are accepted.
  if (std::fabs(x) > 1 || std::fabs(y) > 1 || std::fabs(z) > 1)
    return Fault(400, "Sender", "InvalidArgVal", "Velocity outside the generic space");
  SetHead(call.camera, action, Tenths(v), 0);
  return {200, "<tptz:ContinuousMoveResponse/>"};
}

Reply Stop(const Call& call) {
  SetHead(call.camera, 0, 0, 0);
  return {200, "<tptz:StopResponse/>"};
}

Reply GetPresets(const Call& call) {
  std::string r = "<tptz:GetPresetsResponse>";
  // Tokens are positions: the preset at index 0 is preset_1. SetPreset appends or renames, so a
  // token it has handed out keeps its place.
  for (size_t i = 0; i < call.camera.onvif_presets.size(); ++i)
    r += "<tptz:Preset token=\"preset_" + std::to_string(i + 1) + "\">" +
         Element("tt:Name", Escape(call.camera.onvif_presets[i])) + "</tptz:Preset>";
  return {200, r + "</tptz:GetPresetsResponse>"};
}

int PresetIndex(const Camera& camera, const std::string& token) {
  for (size_t i = 0; i < camera.onvif_presets.size(); ++i)
    if (token == "preset_" + std::to_string(i + 1)) return static_cast<int>(i);
  return -1;
}

// A name that is a whole number from 0 to 2147483647 gives that number, so "12" gives 12; a name
// such as "Door" gives 0.
int PresetNumber(const std::string& name) {
  const auto n = ParseInt(name, 0, 0x7FFFFFFF);
  return n ? static_cast<int>(*n) : 0;
}

Reply SetPreset(const Call& call) {
  Camera& camera = call.camera;
  const std::string token = Text(Any(call.request, "PresetToken"));
  std::string name = Text(Any(call.request, "PresetName"));
  // There are three cases: without a token a new preset is added, with a known token that preset
  // is set again and keeps its name if none is sent, and an unknown token is a fault rather than a
  // new preset.
  int i = token.empty() ? -1 : PresetIndex(camera, token);
  if (!token.empty() && i < 0) return Fault(400, "Sender", "NoToken", "No such preset");
  if (i < 0) {
    // The limit of 100 applies to new presets, so existing ones can still be set again when the
    // list is full.
    if (camera.onvif_presets.size() >= 100) return Fault(500, "Receiver", "TooManyPresets", "No room for a preset");
    // A nameless preset is named by its position: the fourth becomes "4", from which PresetNumber
    // then gets 4.
    if (name.empty()) name = std::to_string(camera.onvif_presets.size() + 1);
    camera.onvif_presets.push_back(name);
    i = static_cast<int>(camera.onvif_presets.size()) - 1;
  } else if (!name.empty()) {
    camera.onvif_presets[static_cast<size_t>(i)] = name;
  }
  SetHead(camera, 8, 0, PresetNumber(camera.onvif_presets[static_cast<size_t>(i)]));
  return {200, "<tptz:SetPresetResponse>" + Element("tptz:PresetToken", "preset_" + std::to_string(i + 1)) +
                   "</tptz:SetPresetResponse>"};
}

Reply GotoPreset(const Call& call) {
  const int i = PresetIndex(call.camera, Text(Any(call.request, "PresetToken")));
  if (i < 0) return Fault(400, "Sender", "NoToken", "No such preset");
  // The head state gets the number in the preset's name, not its position: preset_1 named "7" puts
  // 7 in ptz.preset.
  SetHead(call.camera, 7, 0, PresetNumber(call.camera.onvif_presets[static_cast<size_t>(i)]));
  return {200, "<tptz:GotoPresetResponse/>"};
}

Reply GotoHome(const Call& call) {
  SetHead(call.camera, 9, 0, 0);
  return {200, "<tptz:GotoHomePositionResponse/>"};
}

Reply PtzStatus(const Call& call) {
  // Actions 1 to 6 are the moves ContinuousMove sets. Stop (0), going to a preset (7), setting one
  // (8) and home (9) count as standing still.
  const bool moving = call.camera.ptz.action >= 1 && call.camera.ptz.action <= 6;
  return {200, std::string("<tptz:GetStatusResponse><tptz:PTZStatus><tt:MoveStatus><tt:PanTilt>") +
                   (moving ? "MOVING" : "IDLE") + "</tt:PanTilt><tt:Zoom>IDLE</tt:Zoom></tt:MoveStatus>" +
                   Element("tt:UtcTime", "1970-01-01T00:00:00Z") + "</tptz:PTZStatus></tptz:GetStatusResponse>"};
}

// --- imaging --------------------------------------------------------------------------------------

// The ONVIF names of camera.image's four settings (brightness, contrast, saturation, sharpness).
constexpr const char* kImagingNames[4] = {"Brightness", "Contrast", "ColorSaturation", "Sharpness"};
// Top of the scale clients see: a setting's own min to max is mapped onto 0 to 100 on reading and
// back on writing. It is a double so that the divisions keep their fractions.
constexpr double kImagingMax = 100;

bool KnownSource(const Call& call) { return Text(Any(call.request, "VideoSourceToken")) == "video_source"; }
Reply NoSource() { return Fault(400, "Sender", "NoSource", "No such video source"); }

Reply ImagingSettings(const Call& call) {
  if (!KnownSource(call)) return NoSource();
  std::string r = "<timg:GetImagingSettingsResponse><timg:ImagingSettings>";
  // Schema order: Brightness, ColorSaturation, Contrast, Sharpness.
  for (int k : {0, 2, 1, 3}) {
    const ImageSetting& s = call.camera.image[static_cast<size_t>(k)];
    char value[32];
    // For a setting ranging from 0 to 255, a value of 128 becomes 50.20, which SetImagingSettings
    // rounds back to 128. max must differ from min.
    std::snprintf(value, sizeof value, "%.2f", (s.value - s.min) * kImagingMax / (s.max - s.min));
    r += Element((std::string("tt:") + kImagingNames[k]).c_str(), value);
  }
  return {200, r + "</timg:ImagingSettings></timg:GetImagingSettingsResponse>"};
}

Reply ImagingOptions(const Call& call) {
  if (!KnownSource(call)) return NoSource();
  std::string r = "<timg:GetOptionsResponse><timg:ImagingOptions>";
  for (int k : {0, 2, 1, 3})
    r += std::string("<tt:") + kImagingNames[k] + "><tt:Min>0</tt:Min><tt:Max>100</tt:Max></tt:" + kImagingNames[k] + ">";
  return {200, r + "</timg:ImagingOptions></timg:GetOptionsResponse>"};
}

Reply SetImagingSettings(const Call& call) {
  if (!KnownSource(call)) return NoSource();
  const pugi::xml_node settings = Any(call.request, "ImagingSettings");
  // Every value is checked before any is taken, as image.cgi does.
  auto next = call.camera.image;
  // A setting that the request leaves out keeps its value. The order here is that of camera.image,
  // as the children are looked up by name.
  for (int k = 0; k < 4; ++k) {
    const pugi::xml_node n = Child(settings, kSchema, kImagingNames[k]);
    if (!n) continue;
    const auto v = ParseDouble(Text(n), 0, kImagingMax);
    if (!v) return Fault(400, "Sender", "SettingsInvalid", std::string(kImagingNames[k]) + " outside 0..100");
    ImageSetting& s = next[static_cast<size_t>(k)];
    // Goes back to the camera's own range, to the nearest whole step: with 0 to 255, a request for
    // 50 gives 127.5 and so 128.
    s.value = s.min + static_cast<int>(std::lround(*v * (s.max - s.min) / kImagingMax));
  }
  call.camera.image = next;
  return {200, "<timg:SetImagingSettingsResponse/>"};
}

// --- events ---------------------------------------------------------------------------------------

std::string UtcText(time_t t) {
  tm u{};
  gmtime_r(&t, &u);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &u);
  return text;
}

// "PT60S", "PT1M": seconds, or fallback when the text is none of them.
int DurationSeconds(const std::string& text, int fallback) {
  int n = 0;
  char unit = 0;
  // "PT2M" reads as 2 and M and gives 120. The unit has to be there too, so a bare "PT60" gets the
  // fallback, as do a negative count and hours.
  if (std::sscanf(text.c_str(), "PT%d%c", &n, &unit) != 2 || n < 0) return fallback;
  return unit == 'M' ? n * 60 : unit == 'S' ? n : fallback;
}

// The N of "/onvif/subscription_N", or 0.
int SubscriptionOf(const std::string& path) {
  constexpr std::string_view kPrefix = "/onvif/subscription_";
  if (!StartsWith(path, kPrefix)) return 0;
  // Numbers below 1 are refused so that 0 can mean that the path names no subscription.
  const auto n = ParseInt(std::string_view(path).substr(kPrefix.size()), 1, 0x7FFFFFFF);
  return n ? static_cast<int>(*n) : 0;
}

Reply NoSubscription() { return Fault(400, "Sender", "InvalidArgVal", "No such subscription"); }

// The subscription gets its own address ending in its number, and later requests are matched to it
// by that path rather than by their body. seen starts at -1, which PullReply takes as not told
// yet, so the first pull reports the present motion state. Without a readable
// InitialTerminationTime it lasts 60 seconds.
Reply CreatePullPoint(const Call& call) {
  OnvifEvents& events = call.camera.onvif_events;
  const int id = events.next_id++;
  const time_t ends = call.camera_now + DurationSeconds(Text(Any(call.request, "InitialTerminationTime")), 60);
  events.subscriptions[id] = {ends, -1};
  return {200, "<tev:CreatePullPointSubscriptionResponse><tev:SubscriptionReference>" +
                   Element("wsa5:Address", call.base + "/onvif/subscription_" + std::to_string(id)) +
                   "</tev:SubscriptionReference>" + Element("wsnt:CurrentTime", UtcText(call.camera_now)) +
                   Element("wsnt:TerminationTime", UtcText(ends)) + "</tev:CreatePullPointSubscriptionResponse>"};
}

// One state goes out as two notifications, a video source alarm and a cell motion rule, so a
// client that looks for either topic sees it. Initialized marks the first report to a
// subscription, Changed a later one.
std::string MotionMessages(bool motion, bool initial, time_t now) {
  const std::string value = motion ? "true" : "false";
  const std::string op = initial ? "Initialized" : "Changed";
  const std::string head = "<wsnt:NotificationMessage><wsnt:Topic "
                           "Dialect=\"http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet\">";
  const std::string message = "</wsnt:Topic><wsnt:Message><tt:Message UtcTime=\"" + UtcText(now) +
                              "\" PropertyOperation=\"" + op + "\">";
  return head + "tns1:VideoSource/MotionAlarm" + message +
         "<tt:Source><tt:SimpleItem Name=\"Source\" Value=\"video_source\"/></tt:Source><tt:Data>"
         "<tt:SimpleItem Name=\"State\" Value=\"" + value + "\"/></tt:Data></tt:Message></wsnt:Message>"
         "</wsnt:NotificationMessage>" +
         head + "tns1:RuleEngine/CellMotionDetector/Motion" + message +
         "<tt:Source><tt:SimpleItem Name=\"VideoSourceConfigurationToken\" Value=\"video_source_config\"/>"
         "<tt:SimpleItem Name=\"VideoAnalyticsConfigurationToken\" Value=\"analytics\"/>"
         "<tt:SimpleItem Name=\"Rule\" Value=\"MotionRule\"/></tt:Source><tt:Data>"
         "<tt:SimpleItem Name=\"IsMotion\" Value=\"" + value + "\"/></tt:Data></tt:Message></wsnt:Message>"
         "</wsnt:NotificationMessage>";
}

// The PullMessages reply of subscription id now: the motion state when it is untold, else nothing.
Reply PullReply(Camera& camera, int id, time_t now) {
  OnvifEvents& events = camera.onvif_events;
  auto it = events.subscriptions.find(id);
  if (it == events.subscriptions.end()) return NoSubscription();
  std::string messages;
  // seen is the value of events.changes at the last report. If it was 4 and changes is now 6, one
  // report with the present state is sent, the step in between is not listed, and seen becomes 6.
  if (it->second.seen != events.changes) {
    messages = MotionMessages(events.motion, it->second.seen < 0, now);
    it->second.seen = events.changes;
  }
  return {200, "<tev:PullMessagesResponse>" + Element("tev:CurrentTime", UtcText(now)) +
                   Element("tev:TerminationTime", UtcText(it->second.terminates)) + messages +
                   "</tev:PullMessagesResponse>"};
}

// The new end counts from now, not from the old end, so a renewal can also shorten a subscription.
// OnInput has already removed an expired one, so it cannot be revived here.
Reply Renew(const Call& call, int id) {
  auto& subscriptions = call.camera.onvif_events.subscriptions;
  auto it = subscriptions.find(id);
  if (it == subscriptions.end()) return NoSubscription();
  it->second.terminates = call.camera_now + DurationSeconds(Text(Any(call.request, "TerminationTime")), 60);
  return {200, "<wsnt:RenewResponse>" + Element("wsnt:TerminationTime", UtcText(it->second.terminates)) +
                   Element("wsnt:CurrentTime", UtcText(call.camera_now)) + "</wsnt:RenewResponse>"};
}

Reply Unsubscribe(const Call& call, int id) {
  // erase returns the number removed, so a second Unsubscribe for the same subscription is
  // answered with the fault.
  if (call.camera.onvif_events.subscriptions.erase(id) == 0) return NoSubscription();
  return {200, "<wsnt:UnsubscribeResponse/>"};
}

// --- dispatch -------------------------------------------------------------------------------------

struct Operation {
  // name is the request's local element name, and ptz marks operations refused while the PTZ
  // option is off. GetSystemDateAndTime and the event operations are absent because OnInput
  // handles them before it searches the table.
  const char* name;
  Reply (*run)(const Call&);
  bool ptz;
};
constexpr Operation kOperations[] = {
    {"GetCapabilities", Capabilities, false},     {"GetServices", Services, false},
    {"GetDeviceInformation", DeviceInformation, false}, {"GetProfiles", Profiles, false},
    {"GetProfile", OneProfile, false},            {"GetVideoSources", VideoSources, false},
    {"GetStreamUri", StreamUri, false},           {"ContinuousMove", ContinuousMove, true},
    {"Stop", Stop, true},                         {"GetPresets", GetPresets, true},
    {"SetPreset", SetPreset, true},               {"GotoPreset", GotoPreset, true},
    {"GotoHomePosition", GotoHome, true},         {"GetStatus", PtzStatus, true},
    {"GetImagingSettings", ImagingSettings, false}, {"SetImagingSettings", SetImagingSettings, false},
    {"GetOptions", ImagingOptions, false},
};

// close adds the header and nothing more; the caller has to close the connection itself once the
// reply is handed over.
std::string HttpReply(const Reply& r, bool chunked, bool close) {
  const std::string body = kEnvelopeOpen + r.body + kEnvelopeClose;
  const char* reason = r.status == 200 ? "OK" : r.status == 400 ? "Bad Request" : r.status == 404 ? "Not Found" : "Internal Server Error";
  std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + reason +
                     "\r\nServer: tovex-camsim\r\nContent-Type: application/soap+xml; charset=utf-8\r\n";
  if (close) head += "Connection: close\r\n";
  if (!chunked) return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  // Chunks of at most 512 bytes, as cameras with small buffers send them.
  std::string out = head + "Transfer-Encoding: chunked\r\n\r\n";
  for (size_t at = 0; at < body.size(); at += 512) {
    const std::string piece = body.substr(at, 512);
    char size[16];
    // The chunk size is hexadecimal: a full piece of 512 bytes is announced as 200. A body of 1300
    // bytes goes out as chunks of 200, 200 and 114, then the zero chunk that ends it.
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

}  // namespace

// The timer's callback uses this handler, so it must not outlive it.
OnvifHandler::~OnvifHandler() { server_.loop().CancelTimer(timer_); }

// Parks a pull. While held_ is set OnInput's loop stands still, so one pull at most is held per
// handler and later requests stay in the input. The deadline is on NowUs's monotonic clock, so the
// camera's clock offset has no bearing on it.
void OnvifHandler::HoldPull(Connection& c, int subscription, int64_t deadline_us, bool close) {
  held_ = &c;
  held_subscription_ = subscription;
  held_deadline_us_ = deadline_us;
  held_close_ = close;
  timer_ = server_.loop().AddTimerAfter(100000, [this] { CheckPull(); });
}

void OnvifHandler::CheckPull() {
  // The timer has fired, so its handle is dropped; otherwise the destructor would cancel a timer
  // that is already done.
  timer_ = {0, 0};
  Connection& c = *held_;
  if (c.closed()) return;
  Camera& camera = server_.camera(c.camera());
  const auto& subscriptions = camera.onvif_events.subscriptions;
  const auto it = subscriptions.find(held_subscription_);
  const bool changed = it != subscriptions.end() && it->second.seen != camera.onvif_events.changes;
  // Waiting goes on while nothing has changed, time is left and the subscription exists. Running
  // out of time is answered with a response without messages, a vanished subscription with
  // PullReply's fault.
  if (!changed && NowUs() < held_deadline_us_ && it != subscriptions.end()) {
    timer_ = server_.loop().AddTimerAfter(100000, [this] { CheckPull(); });
    return;
  }
  held_ = nullptr;
  // The time is taken afresh, since the pull may have been held for seconds.
  const Reply reply = PullReply(camera, held_subscription_, time(nullptr) + server_.config().onvif.clock_offset_s);
  Log("onvif", {{"cam", c.camera()}, {"conn", c.id()}, {"operation", "PullMessages"}, {"status", reply.status},
                {"motion", camera.onvif_events.motion}, {"messages", changed}});
  server_.SendReply(c, HttpReply(reply, server_.config().onvif.chunked, held_close_));
  if (held_close_) c.CloseAfterFlush();
}

void OnvifHandler::OnInput(Connection& c, std::string& in) {
  // The input may hold part of a request or several. The loop runs until a head or body is
  // incomplete, the connection closes or a pull is held, and the rest stays in the buffer for a
  // later call.
  while (!c.closed() && !held_) {
    RequestHead head;
    const HeadResult result = ParseHead(in, &head);
    if (result == HeadResult::kIncomplete) return;
    Camera& camera = server_.camera(c.camera());
    const Config& config = server_.config();
    if (result == HeadResult::kMalformed) {
      // After a malformed head there is no telling where the next request starts, so the buffer is
      // dropped and the connection closed. The same goes for an unusable length below.
      server_.SendReply(c, HttpReply(Fault(400, "Sender", "WellFormed", "Malformed request"), false, true));
      in.clear();
      c.CloseAfterFlush();
      return;
    }
    const std::string* length_text = head.Find("Content-Length");
    const auto length = length_text ? ParseInt(*length_text, 0, kMaxBody) : std::nullopt;
    if (!length) {
      Log("onvif", {{"cam", c.camera()}, {"conn", c.id()}, {"status", 411}, {"error", "no usable Content-Length"}});
      server_.SendReply(c, "HTTP/1.1 411 Length Required\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      in.clear();
      c.CloseAfterFlush();
      return;
    }
    // Nothing has been taken from the buffer yet, so the head is parsed again from the start when
    // more bytes arrive.
    if (in.size() < head.size + static_cast<size_t>(*length)) return;
    const std::string body = in.substr(head.size, static_cast<size_t>(*length));
    // Erased before the request is handled, so that returning early for a held pull does not leave
    // it to be handled twice.
    in.erase(0, head.size + static_cast<size_t>(*length));
    const std::string* connection = head.Find("Connection");
    const bool close = (connection && EqualsNoCase(*connection, "close")) || head.version == "HTTP/1.0";

    const time_t camera_now = time(nullptr) + config.onvif.clock_offset_s;
    pugi::xml_document document;
    Reply reply;
    std::string operation, login = "none";
    // A body that does not parse gives a null node, in which the lookup below finds no request, so
    // broken XML and a missing Body end in the same fault.
    const pugi::xml_node envelope =
        document.load_buffer(body.data(), body.size()) ? document.document_element() : pugi::xml_node();
    const pugi::xml_node request =
        Child(envelope, kSoap, "Body").find_child([](const pugi::xml_node& n) { return n.type() == pugi::node_element; });
    if (!request || LocalName(envelope) != "Envelope") {
      reply = Fault(400, "Sender", "WellFormed", "Not a SOAP 1.2 envelope");
    } else {
      operation = std::string(LocalName(request));
      // GetSystemDateAndTime needs no login, because a client must learn the camera's time before
      // it can make a token that passes.
      const std::string why = operation == "GetSystemDateAndTime" ? std::string() : CheckLogin(envelope, config, camera_now);
      login = operation == "GetSystemDateAndTime" ? "none" : why.empty() ? "ok" : why;
      const Call call{server_, camera, config, request, camera_now,
                      "http://" + config.bind + ":" + std::to_string(camera.http_port)};
      if (operation == "GetSystemDateAndTime") {
        reply = SystemDateAndTime(call);
      } else if (!why.empty()) {
        reply = Fault(400, "Sender", "NotAuthorized", "Sender not Authorized");
      } else if (const int id = SubscriptionOf(std::string(UrlPath(head.target))); id > 0 || operation == "PullMessages") {
        // The subscription's own operations; an expired one is gone.
        auto& subscriptions = camera.onvif_events.subscriptions;
        // Expiry is noticed when a request for the subscription arrives. One whose end equals
        // camera_now still counts.
        if (auto it = subscriptions.find(id); it != subscriptions.end() && it->second.terminates < camera_now)
          subscriptions.erase(it);
        // Plays a camera that loses subscriptions: with forget_after_pulls at 3, two pulls are
        // served, and the third finds the subscription gone and gets the fault. Zero turns this
        // off.
        if (auto it = subscriptions.find(id); it != subscriptions.end() && operation == "PullMessages" &&
            config.onvif.forget_after_pulls > 0 && ++it->second.pulls >= config.onvif.forget_after_pulls) {
          Log("fault", {{"cam", c.camera()}, {"conn", c.id()}, {"name", "onvif-forget"}, {"subscription", id}});
          subscriptions.erase(it);
        }
        // The order keeps subscriptions[id] behind the count test; without it operator[] would add
        // an empty subscription for an unknown number.
        if (operation == "Renew") reply = Renew(call, id);
        else if (operation == "Unsubscribe") reply = Unsubscribe(call, id);
        else if (operation != "PullMessages") reply = NotSupported(operation);
        else if (!subscriptions.count(id)) reply = NoSubscription();
        else if (subscriptions[id].seen != camera.onvif_events.changes) reply = PullReply(camera, id, camera_now);
        else {
          // Waits 5 seconds if the client sends no readable Timeout, and at most 10 whatever it
          // asks: "PT1M" is 60 and becomes 10.
          const int seconds = std::min(DurationSeconds(Text(Any(request, "Timeout")), 5), 10);
          // Logged with status 0 since no reply has gone out yet; CheckPull logs the outcome.
          Log("onvif", {{"cam", c.camera()}, {"conn", c.id()}, {"service", std::string(UrlPath(head.target))},
                        {"operation", operation}, {"login", login}, {"status", 0}, {"held_s", seconds}});
          HoldPull(c, id, NowUs() + seconds * int64_t(1000000), close);
          return;
        }
      } else if (operation == "CreatePullPointSubscription") {
        reply = CreatePullPoint(call);
      } else {
        // This stays the answer when the table has no such name. Turning GetCapabilities off
        // leaves GetServices working, so a client can still find the service addresses.
        reply = NotSupported(operation);
        for (const Operation& o : kOperations)
          if (operation == o.name)
            reply = (o.ptz && !config.onvif.ptz) || (o.run == Capabilities && !config.onvif.capabilities)
                        ? NotSupported(operation)
                        : o.run(call);
      }
    }
    Log("onvif", {{"cam", c.camera()},
                  {"conn", c.id()},
                  {"service", std::string(UrlPath(head.target))},
                  {"operation", operation},
                  {"login", login},
                  {"status", reply.status},
                  {"ptz", {{"action", camera.ptz.action}, {"speed", camera.ptz.speed}, {"preset", camera.ptz.preset}}}});
    server_.SendReply(c, HttpReply(reply, config.onvif.chunked, close));
    // Input behind this request is dropped, because the reply has announced the close.
    if (close) {
      in.clear();
      c.CloseAfterFlush();
      return;
    }
  }
}

}  // namespace camsim
