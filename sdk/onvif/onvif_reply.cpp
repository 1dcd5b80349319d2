/*
 * Turns the bytes of a camera's SOAP reply into plain values. SoapReply::Parse builds the XML
 * tree, finds the Body and its first element, and gathers the fault if there is one; the Read
 * functions then pull one operation's data out of the parsed reply. They search through Is, Child,
 * Path and Descendant, which give a null node on a miss, so a missing element passes through a
 * chain of lookups and ends as an empty string or a failed number. A Read function returns false
 * when the element it starts from is missing, as after a failed Parse.
 */
#include "sdk/onvif/onvif_reply.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <pugixml.hpp>

namespace onvif {

// body and response are handles into document's tree, not copies, so they must be replaced
// together with it; Parse does so by making a new Impl.
struct SoapReply::Impl {
  pugi::xml_document document;
  pugi::xml_node body;      // the Body element
  pugi::xml_node response;  // its first element child
};

namespace {

// pugixml does not resolve namespaces, so name() still carries the prefix: "tt:Name" gives "Name".
// The view points into the document.
std::string_view LocalName(const pugi::xml_node& node) {
  const std::string_view name = node.name();
  const size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The namespace URI a prefix stands for at `node` (Namespaces in XML 1.0 section 6): the nearest
// declaration on the node or an ancestor; "" when none is in scope.
std::string_view NamespaceOfPrefix(pugi::xml_node node, std::string_view prefix) {
  // Prefix "tt" looks for the attribute "xmlns:tt", an empty prefix for the default "xmlns". The
  // string is built because a string_view need not end in a null, which pugixml's lookup needs.
  std::string attribute = prefix.empty() ? std::string("xmlns") : "xmlns:" + std::string(prefix);
  for (; node; node = node.parent()) {
    if (node.type() != pugi::node_element) continue;
    if (const pugi::xml_attribute a = node.attribute(attribute.c_str())) return a.value();
  }
  return {};
}

std::string_view NamespaceOf(const pugi::xml_node& node) {
  const std::string_view name = node.name();
  const size_t colon = name.find(':');
  return NamespaceOfPrefix(node, colon == std::string_view::npos ? std::string_view() : name.substr(0, colon));
}

bool Is(const pugi::xml_node& node, const char* ns, std::string_view local) {
  // The local name is compared first, so the walk up the ancestors is made just for likely nodes.
  // A null node fails the type test, which lets callers pass one unchecked.
  return node.type() == pugi::node_element && LocalName(node) == local && NamespaceOf(node) == ns;
}

pugi::xml_node Child(const pugi::xml_node& parent, const char* ns, std::string_view local) {
  // A null parent has no first child, so the loop does not run and the result is null again; this
  // is what makes nested Child calls work without checks between them.
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling())
    if (Is(c, ns, local)) return c;
  return {};
}

// A path of children, each in the same namespace.
pugi::xml_node Path(pugi::xml_node node, const char* ns, std::initializer_list<std::string_view> locals) {
  for (std::string_view local : locals) {
    if (!node) break;
    node = Child(node, ns, local);
  }
  return node;
}

// The first element below `root` (depth first, in document order) with that name; iterative, so
// that no reply steers the stack.
pugi::xml_node Descendant(const pugi::xml_node& root, const char* ns, std::string_view local) {
  // Goes down first, then sideways, and climbs with parent() until a node has a next sibling.
  // Reaching root again means that the whole subtree has been seen.
  pugi::xml_node n = root.first_child();
  while (n) {
    if (Is(n, ns, local)) return n;
    if (n.first_child()) {
      n = n.first_child();
      continue;
    }
    while (n && n != root && !n.next_sibling()) n = n.parent();
    if (!n || n == root) break;
    n = n.next_sibling();
  }
  return {};
}

std::string Text(const pugi::xml_node& node) {
  // child_value() is the first text or CDATA child, and "" for a null or empty element. The
  // trimming moves the view's ends; the copy is made last, so the result outlives the document.
  std::string_view t = node.child_value();
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\r' || t.front() == '\n')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r' || t.back() == '\n')) t.remove_suffix(1);
  return std::string(t);
}

// Writes *out on success alone, so a caller's default survives a bad or missing element.
// from_chars does not depend on the locale: the decimal separator is a point whatever the host
// program has set.
bool Number(const pugi::xml_node& node, float* out) {
  if (!node) return false;
  const std::string t = Text(node);
  const char* begin = t.c_str();
  // from_chars takes no leading plus sign, so "+0.5" is read from the "0".
  if (*begin == '+') ++begin;
  float v = 0;
  const auto [end, ec] = std::from_chars(begin, t.c_str() + t.size(), v);
  // The text must be used up, so "50%" fails. from_chars also accepts "nan"; v != v is true for
  // that value alone and keeps it out of the range comparisons.
  if (ec != std::errc() || end != t.c_str() + t.size() || begin == end || v != v) return false;
  *out = v;
  return true;
}

// Same contract as Number: *out is untouched on failure. Leading zeros are fine ("07" gives 7),
// while "7.0" fails because the parse stops at the point.
bool Integer(const pugi::xml_node& node, int* out) {
  if (!node) return false;
  const std::string t = Text(node);
  int v = 0;
  const auto [end, ec] = std::from_chars(t.c_str(), t.c_str() + t.size(), v);
  if (ec != std::errc() || end != t.c_str() + t.size() || t.empty()) return false;
  *out = v;
  return true;
}

// Counts levels of nodes below root, text included: a document holding one element with text in it
// gives 2. It keeps its count in a variable instead of recursing, so it can measure a tree of
// whatever depth.
int Depth(const pugi::xml_node& root) {
  int depth = 0, deepest = 0;
  pugi::xml_node n = root.first_child();
  if (n) depth = 1;
  while (n) {
    if (depth > deepest) deepest = depth;
    if (n.first_child()) {
      n = n.first_child();
      ++depth;
      continue;
    }
    // depth drops by one for each parent taken, so it matches n again when the walk goes on to the
    // next sibling.
    while (n && n != root && !n.next_sibling()) {
      n = n.parent();
      --depth;
    }
    if (!n || n == root) break;
    n = n.next_sibling();
  }
  return deepest;
}

// The local part of a QName value ("ter:NotAuthorized" -> "NotAuthorized").
std::string QNameLocal(const std::string& value) {
  const size_t colon = value.find(':');
  return colon == std::string::npos ? value : value.substr(colon + 1);
}

constexpr size_t kMaxReason = 200;

}  // namespace

SoapReply::SoapReply() : impl_(new Impl) {}
SoapReply::~SoapReply() = default;

// Can be called again on the same object; the former reply's tree and fault are dropped first. On
// failure *error is set, and body and response are null, so the Read functions find nothing. A
// SOAP fault is a successful parse: it returns true and sets is_fault_.
bool SoapReply::Parse(const char* data, size_t size, std::string* error) {
  impl_.reset(new Impl);
  is_fault_ = false;
  fault_reason_.clear();
  fault_codes_.clear();
  // load_buffer works on its own copy, so data may be freed once Parse returns. Document type
  // declarations and processing instructions are left out of the tree.
  const pugi::xml_parse_result parsed =
      impl_->document.load_buffer(data, size, pugi::parse_default & ~pugi::parse_doctype & ~pugi::parse_pi);
  if (!parsed) {
    *error = std::string("the reply is not XML (") + parsed.description() + ")";
    return false;
  }
  if (Depth(impl_->document) > kMaxDepth) {
    *error = "the reply is nested too deeply";
    return false;
  }
  const pugi::xml_node envelope = impl_->document.document_element();
  const char* ns = nullptr;
  // ns ends up pointing at the matching constant itself, and Body and Fault are then looked up in
  // that same SOAP version's namespace.
  for (const char* candidate : {kSoap12, kSoap11})
    if (Is(envelope, candidate, "Envelope")) ns = candidate;
  if (!ns) {
    *error = "the reply is not a SOAP envelope";
    return false;
  }
  impl_->body = Child(envelope, ns, "Body");
  if (!impl_->body) {
    *error = "the SOAP envelope has no Body";
    return false;
  }
  // Any text before the first element is stepped over. When the Body is empty response stays null,
  // and when it holds just a fault response is the Fault element, which matches no Read function's
  // expected name.
  impl_->response = impl_->body.find_child([](const pugi::xml_node& n) { return n.type() == pugi::node_element; });
  const pugi::xml_node fault = Child(impl_->body, ns, "Fault");
  if (!fault) return true;
  is_fault_ = true;
  // Comparing pointers is enough here because ns was assigned from kSoap12 or kSoap11 above.
  if (ns == kSoap12) {
    // Code/Value, Code/Subcode/Value, ... (SOAP 1.2 part 1 section 5.4.6); Reason/Text, one per language.
    pugi::xml_node code = Child(fault, ns, "Code");
    // Codes are stored from the outermost inwards: Code/Value "s:Sender" with Subcode/Value
    // "ter:NotAuthorized" gives {"Sender", "NotAuthorized"}. Eight levels at most are read.
    for (int i = 0; code && i < 8; ++i, code = Child(code, ns, "Subcode"))
      if (const pugi::xml_node value = Child(code, ns, "Value")) fault_codes_.push_back(QNameLocal(Text(value)));
    fault_reason_ = Text(Path(fault, ns, {"Reason", "Text"}));
  } else {
    // SOAP 1.1: unqualified faultcode and faultstring.
    fault_codes_.push_back(QNameLocal(Text(fault.child("faultcode"))));
    fault_reason_ = Text(fault.child("faultstring"));
  }
  // The last code is the innermost and so the most specific one; it stands in when the camera sent
  // no reason text.
  if (fault_reason_.empty() && !fault_codes_.empty()) fault_reason_ = fault_codes_.back();
  if (fault_reason_.size() > kMaxReason) fault_reason_.resize(kMaxReason);
  // The reason is the camera's text and goes into log lines: no control characters.
  for (char& c : fault_reason_)
    if (static_cast<unsigned char>(c) < ' ') c = ' ';
  return true;
}

// One matching code at whatever level is enough, and the reason text plays no part. {"Sender",
// "NotAuthorized"} is a refused login, {"Sender"} alone is not.
bool SoapReply::fault_is_login() const {
  if (!is_fault_) return false;
  for (const std::string& code : fault_codes_)
    if (code == "NotAuthorized" || code == "FailedAuthentication" || code == "InvalidSecurity") return true;
  return false;
}

bool ReadSystemClock(const SoapReply& reply, time_t* utc) {
  const pugi::xml_node utc_time = Descendant(reply.impl().body, kSchema, "UTCDateTime");
  const pugi::xml_node date = Child(utc_time, kSchema, "Date"), time = Child(utc_time, kSchema, "Time");
  int year, month, day, hour, minute, second;
  // The chain stops at the first field that is missing or no integer, so the six variables are
  // read below just when all of them were set.
  if (!Integer(Child(date, kSchema, "Year"), &year) || !Integer(Child(date, kSchema, "Month"), &month) ||
      !Integer(Child(date, kSchema, "Day"), &day) || !Integer(Child(time, kSchema, "Hour"), &hour) ||
      !Integer(Child(time, kSchema, "Minute"), &minute) || !Integer(Child(time, kSchema, "Second"), &second))
    return false;
  // Second 60 is let through for a leap second.
  if (year < 1970 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || second < 0 || second > 60)
    return false;
  tm t{};
  // tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2. timegm then
  // reads the fields as UTC, whatever the host's time zone.
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  *utc = timegm(&t);
  return true;
}

// The Capabilities element is in the device namespace but what lies below it is in the schema's.
// Without a media address the result is false, though *out then still holds the other addresses
// that were found.
bool ReadCapabilities(const SoapReply& reply, ServiceAddresses* out) {
  const pugi::xml_node capabilities = Descendant(reply.impl().body, kDevice, "Capabilities");
  if (!capabilities) return false;
  *out = {};
  out->media = Text(Path(capabilities, kSchema, {"Media", "XAddr"}));
  out->ptz = Text(Path(capabilities, kSchema, {"PTZ", "XAddr"}));
  out->imaging = Text(Path(capabilities, kSchema, {"Imaging", "XAddr"}));
  out->events = Text(Path(capabilities, kSchema, {"Events", "XAddr"}));
  return !out->media.empty();
}

bool ReadServices(const SoapReply& reply, ServiceAddresses* out) {
  const pugi::xml_node response = reply.impl().response;
  if (!Is(response, kDevice, "GetServicesResponse")) return false;
  *out = {};
  for (pugi::xml_node s = response.first_child(); s; s = s.next_sibling()) {
    if (!Is(s, kDevice, "Service")) continue;
    const std::string ns = Text(Child(s, kDevice, "Namespace")), address = Text(Child(s, kDevice, "XAddr"));
    // Services are told apart by their namespace URI; those with another URI are skipped. If one
    // is listed twice, the later address replaces the earlier.
    if (ns == kMedia) out->media = address;
    else if (ns == kPtz) out->ptz = address;
    else if (ns == kImaging) out->imaging = address;
    else if (ns == kEvents) out->events = address;
  }
  return !out->media.empty();
}

// An empty list is still a success: false means that this is no GetProfiles reply, and *out is
// then left as it was.
bool ReadProfiles(const SoapReply& reply, std::vector<MediaProfile>* out) {
  const pugi::xml_node response = reply.impl().response;
  if (!Is(response, kMedia, "GetProfilesResponse")) return false;
  out->clear();
  for (pugi::xml_node p = response.first_child(); p; p = p.next_sibling()) {
    if (!Is(p, kMedia, "Profiles")) continue;
    MediaProfile profile;
    // A missing attribute reads as "" in pugixml, and so does an attribute of a missing element,
    // as for PTZConfiguration below.
    profile.token = p.attribute("token").value();
    if (profile.token.empty()) continue;
    profile.name = Text(Child(p, kSchema, "Name"));
    profile.video_source_token = Text(Path(p, kSchema, {"VideoSourceConfiguration", "SourceToken"}));
    profile.ptz_configuration = Child(p, kSchema, "PTZConfiguration").attribute("token").value();
    out->push_back(std::move(profile));
  }
  return true;
}

bool ReadStreamUri(const SoapReply& reply, std::string* uri) {
  const pugi::xml_node response = reply.impl().response;
  if (!Is(response, kMedia, "GetStreamUriResponse")) return false;
  *uri = Text(Path(Child(response, kMedia, "MediaUri"), kSchema, {"Uri"}));
  return !uri->empty();
}

namespace {
// Indexed by ImageSettingIndex, so both orders must change together: kSaturation is 2 and finds
// "ColorSaturation".
constexpr std::string_view kImageNames[kImageSettingCount] = {"Brightness", "Contrast", "ColorSaturation", "Sharpness"};
}

bool ReadImagingOptions(const SoapReply& reply, ImagingRange (&out)[kImageSettingCount]) {
  const pugi::xml_node response = reply.impl().response;
  if (!Is(response, kImaging, "GetOptionsResponse")) return false;
  const pugi::xml_node options = Child(response, kImaging, "ImagingOptions");
  for (int k = 0; k < kImageSettingCount; ++k) {
    const pugi::xml_node range = Child(options, kSchema, kImageNames[k]);
    ImagingRange r;
    // Both ends must be numbers and leave room to move: 0 to 100 is offered, 50 to 50 is not.
    r.offered = Number(Child(range, kSchema, "Min"), &r.min) && Number(Child(range, kSchema, "Max"), &r.max) &&
                r.max > r.min;
    // A failed range may already have its min filled in, so it is replaced by a blank one.
    out[k] = r.offered ? r : ImagingRange{};
  }
  return true;
}

bool ReadImagingSettings(const SoapReply& reply, ImagingValue (&out)[kImageSettingCount]) {
  const pugi::xml_node response = reply.impl().response;
  if (!Is(response, kImaging, "GetImagingSettingsResponse")) return false;
  const pugi::xml_node settings = Child(response, kImaging, "ImagingSettings");
  for (int k = 0; k < kImageSettingCount; ++k) {
    ImagingValue v;
    // value stays 0 when the setting is missing or no number, so callers must look at present to
    // tell that from a real 0.
    v.present = Number(Child(settings, kSchema, kImageNames[k]), &v.value);
    out[k] = v;
  }
  return true;
}

bool ReadPresets(const SoapReply& reply, std::vector<PtzPreset>* out) {
  const pugi::xml_node response = reply.impl().response;
  if (!Is(response, kPtz, "GetPresetsResponse")) return false;
  out->clear();
  for (pugi::xml_node p = response.first_child(); p; p = p.next_sibling()) {
    if (!Is(p, kPtz, "Preset")) continue;
    // A preset without a token is dropped, one without a name is kept with "".
    PtzPreset preset{p.attribute("token").value(), Text(Child(p, kSchema, "Name"))};
    if (!preset.token.empty()) out->push_back(std::move(preset));
  }
  return true;
}

bool ReadPresetToken(const SoapReply& reply, std::string* token) {
  const pugi::xml_node response = reply.impl().response;
  if (!Is(response, kPtz, "SetPresetResponse")) return false;
  *token = Text(Child(response, kPtz, "PresetToken"));
  return !token->empty();
}

namespace {

constexpr char kNotification[] = "http://docs.oasis-open.org/wsn/b-2";
constexpr char kAddressing[] = "http://www.w3.org/2005/08/addressing";
constexpr char kTopics[] = "http://www.onvif.org/ver10/topics";

// Leaves *out alone on failure, so the 0 set by ReadTimes goes on meaning "not given". All six
// fields are required; "2024-05-06T07:08" is refused.
bool ReadTime(const pugi::xml_node& node, time_t* out) {
  const std::string text = Text(node);
  tm t{};
  int y, mo, d, h, mi;
  double s;
  if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%lf", &y, &mo, &d, &h, &mi, &s) != 6) return false;
  // The test on s is written as a negation so that a NaN, which %lf can read, is refused too.
  if (y < 1970 || y > 9999 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || !(s >= 0 && s < 61))
    return false;
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  // The fraction is cut off, not rounded: 9.5 becomes 9.
  t.tm_sec = int(s);
  *out = timegm(&t);
  return true;
}

// CurrentTime and TerminationTime are children of the response, in the events or the notification
// namespace depending on the operation and the camera.
void ReadTimes(const pugi::xml_node& response, SubscriptionTimes* times) {
  *times = {};
  // A time found in the first namespace is nonzero and is not looked up again in the second.
  for (const char* ns : {kEvents, kNotification}) {
    if (!times->current) ReadTime(Child(response, ns, "CurrentTime"), &times->current);
    if (!times->termination) ReadTime(Child(response, ns, "TerminationTime"), &times->termination);
  }
}

// Which motion topic a Topic element names: 1 VideoSource/MotionAlarm, 2 the cell motion rule, 0 none.
int MotionTopic(const pugi::xml_node& topic) {
  const std::string text = Text(topic);
  const size_t colon = text.find(':');
  // The prefix stands inside the element's text, not in its name, so it is resolved by hand from
  // the Topic element upwards. "tns1:VideoSource/MotionAlarm" splits into "tns1" and
  // "VideoSource/MotionAlarm"; a topic without a prefix is no match.
  if (colon == std::string::npos || NamespaceOfPrefix(topic, std::string_view(text).substr(0, colon)) != kTopics) return 0;
  const std::string path = text.substr(colon + 1);
  if (path == "VideoSource/MotionAlarm") return 1;
  if (path == "RuleEngine/CellMotionDetector/Motion") return 2;
  return 0;
}

}  // namespace

bool ReadSubscription(const SoapReply& reply, std::string* address, SubscriptionTimes* times) {
  const pugi::xml_node response = reply.impl().response;
  if (!Is(response, kEvents, "CreatePullPointSubscriptionResponse")) return false;
  *address = Text(Child(Child(response, kEvents, "SubscriptionReference"), kAddressing, "Address"));
  ReadTimes(response, times);
  return !address->empty();
}

bool ReadRenew(const SoapReply& reply, SubscriptionTimes* times) {
  const pugi::xml_node response = reply.impl().response;
  if (!Is(response, kNotification, "RenewResponse")) return false;
  ReadTimes(response, times);
  return true;
}

// *motion is written just when a usable item is found, so the caller's earlier state holds
// otherwise. With State "true" in one message and "false" in a later one, the result is seen and
// no motion.
bool ReadMotionMessages(const SoapReply& reply, bool* seen, bool* motion, SubscriptionTimes* times) {
  const pugi::xml_node response = reply.impl().response;
  if (!Is(response, kEvents, "PullMessagesResponse")) return false;
  ReadTimes(response, times);
  *seen = false;
  for (pugi::xml_node n = response.first_child(); n; n = n.next_sibling()) {
    if (!Is(n, kNotification, "NotificationMessage")) continue;
    const int topic = MotionTopic(Child(n, kNotification, "Topic"));
    if (!topic) continue;
    // Two nested elements are both called Message: the notification's wrapper and, inside it, the
    // schema's message that holds Data.
    const pugi::xml_node data = Child(Child(Child(n, kNotification, "Message"), kSchema, "Message"), kSchema, "Data");
    const char* item = topic == 1 ? "State" : "IsMotion";
    for (pugi::xml_node s = data.first_child(); s; s = s.next_sibling()) {
      if (!Is(s, kSchema, "SimpleItem") || std::strcmp(s.attribute("Name").value(), item) != 0) continue;
      const std::string_view value = s.attribute("Value").value();
      // These are the four spellings of an XML Schema boolean; an item with another value is
      // passed over and does not count as seen.
      if (value != "true" && value != "false" && value != "1" && value != "0") continue;
      *seen = true;
      *motion = value == "true" || value == "1";
    }
  }
  return true;
}

}  // namespace onvif
