// The ONVIF road's pure parts: the onvif:// address, the replies real cameras send (their prefixes,
// faults and missing optional fields), the UsernameToken digest and the picture-setting scale.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <string>
#include <vector>

#include "sdk/net/camera_url.h"
#include "sdk/onvif/onvif_camera.h"
#include "sdk/onvif/onvif_reply.h"
#include "sdk/onvif/soap_envelope.h"

namespace {

using namespace onvif;

// Each row is parsed on its own and rebuilt through DeviceServiceUrl, which shows the defaults: no
// port gives 80 and no path gives /onvif/device_service, while an explicit port or path is kept.
// The scheme matches in any case. Escapes in the login are decoded after it is split, so
// "ad%40min:p%3Ass@" yields the user "ad@min" and the password "p:ss", and the brackets of an IPv6
// host stay in the service address. An empty host and the port 99999, beyond 65535, are refused.
TEST(OnvifUrl, ParsesItsFormsAndStaysApartFromTheRtspSchemes) {
  struct Case {
    const char* text;
    // The result expected of ParseOnvifUrl; when false, the strings after it are only fillers and
    // are not compared.
    bool ok;
    const char* service;  // DeviceServiceUrl
    const char* user;
    const char* password;
  } cases[] = {
      {"onvif://10.0.0.5", true, "http://10.0.0.5:80/onvif/device_service", "", ""},
      {"ONVIF://cam:8080/onvif/other", true, "http://cam:8080/onvif/other", "", ""},
      {"onvif://ad%40min:p%3Ass@[::1]:81", true, "http://[::1]:81/onvif/device_service", "ad@min", "p:ss"},
      {"onvif://", false, "", "", ""},
      {"onvif://host:99999", false, "", "", ""},
      {"rtsp://host/stream", false, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    CameraUrl url;
    const char* error = nullptr;
    // The message falls back to "" because error starts as null and a row that parses need not set
    // it.
    ASSERT_EQ(ParseOnvifUrl(c.text, &url, &error), c.ok) << (error ? error : "");
    if (!c.ok) continue;
    EXPECT_EQ(DeviceServiceUrl(url), c.service);
    EXPECT_EQ(url.user, c.user);
    EXPECT_EQ(url.password, c.password);
    // The RTSP client never takes an onvif:// address as its own.
    EXPECT_FALSE(IsCameraUrl(c.text));
    // This call is handed the same url object, so it has to stay after the expectations that read
    // the parsed fields.
    EXPECT_FALSE(ParseCameraUrl(c.text, &url, &error));
  }
}

// Wraps body in a SOAP 1.2 envelope whose root carries the given namespace declarations, so
// prefixes used in body are in scope. Nothing is escaped: body must already be markup, and a
// prefix on its elements must be declared there or in declarations. SOAP-ENV is bound here, which
// lets the fault rows use it freely.
std::string Envelope12(const std::string& body, const std::string& declarations = "") {
  return "<?xml version=\"1.0\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\" " +
         declarations + "><SOAP-ENV:Header/><SOAP-ENV:Body>" + body + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// Binds trt and tt for rows that use these prefixes without declaring them; rows that test other
// spellings leave it out and declare their own.
constexpr char kOnvifNs[] =
    "xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\" xmlns:tt=\"http://www.onvif.org/ver10/schema\"";

// One reply and what ReadProfiles should make of it. The tokens are listed in document order; an
// empty list means no profile is expected, and the two fields after it are then not looked at.
struct ProfilesCase {
  const char* name;
  std::string reply;
  std::vector<std::string> tokens;
  std::string video_source, ptz;  // of the first profile
};

// The same kind of reply is written with root prefixes, redeclared default namespaces and prefixes
// bound deep inside, and has to read alike. The "urn:other" row is the counterpart: its prefix and
// element names look right, yet it must yield nothing because the namespace behind them differs.
// Optional parts that are missing come back as empty strings, not as a failure.
TEST(OnvifReply, ProfilesAreMatchedByNamespaceWhateverThePrefix) {
  const ProfilesCase cases[] = {
      {"prefixes on the envelope",
       Envelope12("<trt:GetProfilesResponse><trt:Profiles token=\"main\" fixed=\"true\"><tt:Name>Main</tt:Name>"
                  "<tt:VideoSourceConfiguration token=\"vsc\"><tt:SourceToken>src0</tt:SourceToken></tt:VideoSourceConfiguration>"
                  "<tt:PTZConfiguration token=\"ptz0\"><tt:NodeToken>n</tt:NodeToken></tt:PTZConfiguration></trt:Profiles>"
                  "<trt:Profiles token=\"sub\"><tt:Name>Sub</tt:Name></trt:Profiles></trt:GetProfilesResponse>",
                  kOnvifNs),
       {"main", "sub"}, "src0", "ptz0"},
      {"default namespaces redeclared element by element",
       Envelope12("<GetProfilesResponse xmlns=\"http://www.onvif.org/ver10/media/wsdl\"><Profiles token=\"p1\">"
                  "<VideoSourceConfiguration xmlns=\"http://www.onvif.org/ver10/schema\" token=\"v\">"
                  "<SourceToken>VideoSource_1</SourceToken></VideoSourceConfiguration></Profiles></GetProfilesResponse>"),
       {"p1"}, "VideoSource_1", ""},
      {"numbered prefixes declared deep inside",
       Envelope12("<ns5:GetProfilesResponse xmlns:ns5=\"http://www.onvif.org/ver10/media/wsdl\"><ns5:Profiles token=\"A\">"
                  "<ns2:PTZConfiguration xmlns:ns2=\"http://www.onvif.org/ver10/schema\" token=\"PTZ_A\"/>"
                  "</ns5:Profiles></ns5:GetProfilesResponse>"),
       {"A"}, "", "PTZ_A"},
      {"a familiar prefix bound to another namespace is not the media service",
       Envelope12("<trt:GetProfilesResponse xmlns:trt=\"urn:other\"><trt:Profiles token=\"x\"/></trt:GetProfilesResponse>"),
       {}, "", ""},
      {"a profile without a token is left out",
       Envelope12("<trt:GetProfilesResponse><trt:Profiles><tt:Name>n</tt:Name></trt:Profiles><trt:Profiles token=\"t\"/>"
                  "</trt:GetProfilesResponse>",
                  kOnvifNs),
       {"t"}, "", ""},
  };
  for (const ProfilesCase& c : cases) {
    SCOPED_TRACE(c.name);
    SoapReply reply;
    std::string error;
    ASSERT_TRUE(reply.Parse(c.reply.data(), c.reply.size(), &error)) << error;
    EXPECT_FALSE(reply.is_fault());
    std::vector<MediaProfile> profiles;
    // The result is held back until the tokens are compared, since it is only required to be true
    // for rows that expect at least one profile.
    const bool read = ReadProfiles(reply, &profiles);
    std::vector<std::string> tokens;
    for (const auto& p : profiles) tokens.push_back(p.token);
    EXPECT_EQ(tokens, c.tokens);
    // Without an expected profile there is no profiles[0] to inspect.
    if (c.tokens.empty()) continue;
    EXPECT_TRUE(read);
    EXPECT_EQ(profiles[0].video_source_token, c.video_source);
    EXPECT_EQ(profiles[0].ptz_configuration, c.ptz);
  }
}

// The reason comes from the SOAP 1.2 Text or the 1.1 faultstring, with a line break turned into a
// space; without either, the subcode stands in, stripped of its prefix. Whether the login was
// refused is decided by the code and not by the wording: "Invalid username or password" under
// s:Client counts as no login fault. The wsse prefix is not declared in its row, so
// FailedAuthentication must be recognised without resolving the prefix.
TEST(OnvifReply, FaultsGiveTheirReasonAndTellARefusedLogin) {
  struct Case {
    const char* name;
    std::string reply;
    std::string reason;
    // Expected fault_is_login(), which is independent of the reason text.
    bool login;
  } cases[] = {
      {"SOAP 1.2 NotAuthorized",
       Envelope12("<SOAP-ENV:Fault><SOAP-ENV:Code><SOAP-ENV:Value>SOAP-ENV:Sender</SOAP-ENV:Value><SOAP-ENV:Subcode>"
                  "<SOAP-ENV:Value>ter:NotAuthorized</SOAP-ENV:Value></SOAP-ENV:Subcode></SOAP-ENV:Code><SOAP-ENV:Reason>"
                  "<SOAP-ENV:Text xml:lang=\"en\">Sender not Authorized</SOAP-ENV:Text></SOAP-ENV:Reason></SOAP-ENV:Fault>",
                  "xmlns:ter=\"http://www.onvif.org/ver10/error\""),
       "Sender not Authorized", true},
      {"SOAP 1.2 ActionNotSupported with a reason over two lines",
       Envelope12("<SOAP-ENV:Fault><SOAP-ENV:Code><SOAP-ENV:Value>SOAP-ENV:Receiver</SOAP-ENV:Value><SOAP-ENV:Subcode>"
                  "<SOAP-ENV:Value>ter:ActionNotSupported</SOAP-ENV:Value></SOAP-ENV:Subcode></SOAP-ENV:Code>"
                  "<SOAP-ENV:Reason><SOAP-ENV:Text>Optional Action\nNot Implemented</SOAP-ENV:Text></SOAP-ENV:Reason>"
                  "</SOAP-ENV:Fault>"),
       "Optional Action Not Implemented", false},
      {"SOAP 1.2 fault with no reason: its subcode",
       Envelope12("<SOAP-ENV:Fault><SOAP-ENV:Code><SOAP-ENV:Value>SOAP-ENV:Sender</SOAP-ENV:Value><SOAP-ENV:Subcode>"
                  "<SOAP-ENV:Value>ter:InvalidArgVal</SOAP-ENV:Value></SOAP-ENV:Subcode></SOAP-ENV:Code></SOAP-ENV:Fault>"),
       "InvalidArgVal", false},
      {"SOAP 1.1 fault of an older firmware",
       "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault><faultcode>s:Client</faultcode>"
       "<faultstring>Invalid username or password</faultstring></s:Fault></s:Body></s:Envelope>",
       "Invalid username or password", false},
      {"WS-Security's own code",
       Envelope12("<SOAP-ENV:Fault><SOAP-ENV:Code><SOAP-ENV:Value>SOAP-ENV:Sender</SOAP-ENV:Value><SOAP-ENV:Subcode>"
                  "<SOAP-ENV:Value>wsse:FailedAuthentication</SOAP-ENV:Value></SOAP-ENV:Subcode></SOAP-ENV:Code>"
                  "<SOAP-ENV:Reason><SOAP-ENV:Text>The security token could not be authenticated</SOAP-ENV:Text>"
                  "</SOAP-ENV:Reason></SOAP-ENV:Fault>"),
       "The security token could not be authenticated", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SoapReply reply;
    std::string error;
    // A fault is still a valid envelope, so Parse succeeds and is_fault() is what tells it from an
    // ordinary answer.
    ASSERT_TRUE(reply.Parse(c.reply.data(), c.reply.size(), &error)) << error;
    EXPECT_TRUE(reply.is_fault());
    EXPECT_EQ(reply.fault_reason(), c.reason);
    EXPECT_EQ(reply.fault_is_login(), c.login);
  }
}

// Parse has to fail with a cause that fits the first thing wrong: unreadable XML, a root that is
// no SOAP envelope (the name alone does not do without its namespace), a missing Body, or too much
// nesting.
TEST(OnvifReply, WhatIsNoEnvelopeIsRefusedWithItsCause) {
  std::string deep = "<a/>";
  // Two hundred wrappers around <a/> make 201 levels, and 203 once Envelope and Body surround
  // them. The same text serves twice: left unclosed it must be reported as "not XML", and properly
  // closed in Envelope12 it must trip the depth limit.
  for (int i = 0; i < 200; ++i) deep = "<d>" + deep + "</d>";
  const struct {
    std::string text;
    const char* cause;
  } cases[] = {
      {"", "not XML"},
      {"<html><body>404</body></html>", "not a SOAP envelope"},
      {"<Envelope><Body/></Envelope>", "not a SOAP envelope"},  // no namespace
      {"<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\"><e:Header/></e:Envelope>", "no Body"},
      {"<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\"><e:Body>" + deep, "not XML"},
      {Envelope12(deep), "nested too deeply"},
  };
  for (const auto& c : cases) {
    SoapReply reply;
    std::string error;
    // The text is cut to 80 characters in the failure message because the nested rows are far
    // longer.
    EXPECT_FALSE(reply.Parse(c.text.data(), c.text.size(), &error)) << c.text.substr(0, 80);
    // Only a part of the message is matched, so it may carry further detail around the cause.
    EXPECT_NE(error.find(c.cause), std::string::npos) << error;
  }
}

// One SoapReply parses five documents in turn, so each Parse must fully replace the document
// before it; the readers would otherwise find elements of an earlier reply.
TEST(OnvifReply, ClockServicesAndStreamAddress) {
  const std::string clock = Envelope12(
      "<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime><tt:DateTimeType>NTP</tt:DateTimeType><tt:UTCDateTime>"
      "<tt:Time><tt:Hour>7</tt:Hour><tt:Minute>50</tt:Minute><tt:Second>45</tt:Second></tt:Time><tt:Date><tt:Year>2010"
      "</tt:Year><tt:Month>9</tt:Month><tt:Day>16</tt:Day></tt:Date></tt:UTCDateTime></tds:SystemDateAndTime>"
      "</tds:GetSystemDateAndTimeResponse>",
      "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" xmlns:tt=\"http://www.onvif.org/ver10/schema\"");
  SoapReply reply;
  std::string error;
  ASSERT_TRUE(reply.Parse(clock.data(), clock.size(), &error)) << error;
  time_t utc = 0;
  ASSERT_TRUE(ReadSystemClock(reply, &utc));
  // Going through XmlUtcTime checks the value and the format together: the hour 7 and the month 9
  // arrive as single digits and must come out padded, as 07 and 09.
  EXPECT_EQ(XmlUtcTime(utc), "2010-09-16T07:50:45Z");

  // Only the local time (an optional field left out): no clock, not a wrong one.
  const std::string local = Envelope12(
      "<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime><tt:LocalDateTime><tt:Time><tt:Hour>7</tt:Hour>"
      "</tt:Time></tt:LocalDateTime></tds:SystemDateAndTime></tds:GetSystemDateAndTimeResponse>",
      "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" xmlns:tt=\"http://www.onvif.org/ver10/schema\"");
  ASSERT_TRUE(reply.Parse(local.data(), local.size(), &error));
  // utc still holds the time of the first reply here, so the return value is the only sign that no
  // clock was read.
  EXPECT_FALSE(ReadSystemClock(reply, &utc));

  // GetCapabilities of a camera without PTZ and imaging.
  const std::string caps = Envelope12(
      "<tds:GetCapabilitiesResponse><tds:Capabilities><tt:Media><tt:XAddr>http://10.0.0.5/onvif/Media</tt:XAddr>"
      "</tt:Media><tt:Events><tt:XAddr> http://10.0.0.5/onvif/Events </tt:XAddr></tt:Events></tds:Capabilities>"
      "</tds:GetCapabilitiesResponse>",
      "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" xmlns:tt=\"http://www.onvif.org/ver10/schema\"");
  ASSERT_TRUE(reply.Parse(caps.data(), caps.size(), &error));
  ServiceAddresses services;
  ASSERT_TRUE(ReadCapabilities(reply, &services));
  EXPECT_EQ(services.media, "http://10.0.0.5/onvif/Media");
  // The address stands between spaces in the reply and is expected without them, as it would not
  // work as a URL otherwise.
  EXPECT_EQ(services.events, "http://10.0.0.5/onvif/Events");
  // A service the camera does not list is an empty address, and ReadCapabilities still returns
  // true.
  EXPECT_EQ(services.ptz, "");
  EXPECT_EQ(services.imaging, "");

  // In this form the elements are all named Service, and the Namespace text alone says which one
  // an address belongs to. PTZ is listed before media, so position cannot be relied on.
  const std::string list = Envelope12(
      "<GetServicesResponse xmlns=\"http://www.onvif.org/ver10/device/wsdl\"><Service><Namespace>"
      "http://www.onvif.org/ver20/ptz/wsdl</Namespace><XAddr>http://c/ptz</XAddr></Service><Service><Namespace>"
      "http://www.onvif.org/ver10/media/wsdl</Namespace><XAddr>http://c/media</XAddr></Service></GetServicesResponse>");
  ASSERT_TRUE(reply.Parse(list.data(), list.size(), &error));
  ASSERT_TRUE(ReadServices(reply, &services));
  // services still held the media address from GetCapabilities, so this also shows that
  // ReadServices overwrites it.
  EXPECT_EQ(services.media, "http://c/media");
  EXPECT_EQ(services.ptz, "http://c/ptz");

  const std::string uri = Envelope12(
      "<m:GetStreamUriResponse xmlns:m=\"http://www.onvif.org/ver10/media/wsdl\"><m:MediaUri><s:Uri "
      "xmlns:s=\"http://www.onvif.org/ver10/schema\">rtsp://10.0.0.5:554/Streaming/Channels/101?transportmode=unicast&amp;"
      "profile=Profile_1</s:Uri></m:MediaUri></m:GetStreamUriResponse>");
  ASSERT_TRUE(reply.Parse(uri.data(), uri.size(), &error));
  std::string stream;
  ASSERT_TRUE(ReadStreamUri(reply, &stream));
  // The &amp; of the XML must arrive as a plain &, or the query sent to the RTSP server would be
  // wrong.
  EXPECT_EQ(stream, "rtsp://10.0.0.5:554/Streaming/Channels/101?transportmode=unicast&profile=Profile_1");
}

// Covers the path of a picture setting in both directions: the range the camera reports, the
// mapping between that range and 0..255, and the current values. A setting that is missing or
// unusable is marked in its own entry while the read as a whole succeeds.
TEST(OnvifReply, ImagingOptionsAndSettingsScaleOntoTheExportRange) {
  const std::string options = Envelope12(
      "<timg:GetOptionsResponse><timg:ImagingOptions><tt:Brightness><tt:Min>-100</tt:Min><tt:Max>100</tt:Max>"
      "</tt:Brightness><tt:ColorSaturation><tt:Min>0</tt:Min><tt:Max>1.0</tt:Max></tt:ColorSaturation><tt:Contrast>"
      "<tt:Min>0</tt:Min><tt:Max>0</tt:Max></tt:Contrast></timg:ImagingOptions></timg:GetOptionsResponse>",
      "xmlns:timg=\"http://www.onvif.org/ver20/imaging/wsdl\" xmlns:tt=\"http://www.onvif.org/ver10/schema\"");
  SoapReply reply;
  std::string error;
  ASSERT_TRUE(reply.Parse(options.data(), options.size(), &error)) << error;
  ImagingRange ranges[kImageSettingCount];
  ASSERT_TRUE(ReadImagingOptions(reply, ranges));
  EXPECT_TRUE(ranges[kBrightness].offered);
  EXPECT_TRUE(ranges[kSaturation].offered);
  EXPECT_FALSE(ranges[kContrast].offered);   // an empty range offers nothing to set
  EXPECT_FALSE(ranges[kSharpness].offered);  // left out

  const struct {
    // A value on the camera's own scale; the range beside it is written as offered, min, max.
    float value;
    ImagingRange range;
    int exported;
  } scale[] = {
      {-100, {true, -100, 100}, 0}, {0, {true, -100, 100}, 128}, {100, {true, -100, 100}, 255},
      {0.5f, {true, 0, 1}, 128},    {150, {true, 0, 100}, 255},  {-1, {true, 0, 100}, 0},
  };
  for (const auto& s : scale) {
    // The position within the range is scaled to 255 and rounded: 0 in -100..100 is 100/200 of the
    // way, 127.5, which becomes 128. Values outside the range are clamped, so 150 in 0..100 gives
    // 255 and -1 gives 0.
    EXPECT_EQ(ToExportScale(s.value, s.range), s.exported) << s.value;
    // Clamped values cannot be recovered, so only those inside the range are taken back.
    if (s.value >= s.range.min && s.value <= s.range.max) {
      // Rounding may shift a value by up to one export step. For -100..100 a step is 200/255,
      // about 0.78, and 128 comes back as about 0.39 instead of 0.
      EXPECT_NEAR(FromExportScale(s.exported, s.range), s.value, (s.range.max - s.range.min) / 255.0f);
    }
  }
  // The way back clamps too: 300 counts as 255 and gives the top of the range.
  EXPECT_EQ(FromExportScale(300, {true, 0, 100}), 100.0f);

  const std::string settings = Envelope12(
      "<i:GetImagingSettingsResponse xmlns:i=\"http://www.onvif.org/ver20/imaging/wsdl\"><i:ImagingSettings>"
      "<Brightness xmlns=\"http://www.onvif.org/ver10/schema\">42.5</Brightness>"
      "<Sharpness xmlns=\"http://www.onvif.org/ver10/schema\">high</Sharpness></i:ImagingSettings>"
      "</i:GetImagingSettingsResponse>");
  ASSERT_TRUE(reply.Parse(settings.data(), settings.size(), &error));
  ImagingValue values[kImageSettingCount];
  // True although one of the two settings is unreadable; the caller has to check present for each
  // value before using it.
  ASSERT_TRUE(ReadImagingSettings(reply, values));
  EXPECT_TRUE(values[kBrightness].present);
  EXPECT_FLOAT_EQ(values[kBrightness].value, 42.5f);
  EXPECT_FALSE(values[kSharpness].present);  // not a number
  EXPECT_FALSE(values[kContrast].present);
}

// Checks the digest on known input first, then reads a whole envelope back with an XML parser, so
// that escaping is judged by what a receiver would see and not by the raw text.
TEST(OnvifEnvelope, UsernameTokenDigestAndEscaping) {
  // The worked example of the Username Token Profile: nonce, created and password to the digest.
  std::string nonce;
  const unsigned char raw[] = {0x2c, 0xaa, 0x88, 0xe8, 0x6f, 0xc0, 0x8a, 0x42, 0x82, 0x42, 0xb3, 0x74, 0xce, 0xa6, 0x45, 0x96};
  // The length is passed explicitly because raw is binary and has no terminating zero.
  nonce.assign(reinterpret_cast<const char*>(raw), sizeof raw);
  // The nonce goes in as its raw bytes here; only the envelope carries it in base64.
  EXPECT_EQ(PasswordDigest(nonce, "2010-09-16T07:50:45Z", "userpassword"), "tuPHnTkVsKCkmge1NLPppEcEAAD=");

  // A user name with markup stays text: the envelope is XML whose Username is exactly the name.
  const std::string e = Envelope("<x:Op xmlns:x=\"urn:x\"/>", "a<b>&\"c'", "pw", 1284623445, nonce);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(e.c_str()));
  // pugixml does not resolve namespaces, so this path and the lookups after it depend on the
  // literal prefixes s, wsse and wsu that Envelope writes.
  const pugi::xml_node token = doc.first_element_by_path("s:Envelope/s:Header/wsse:Security/wsse:UsernameToken");
  EXPECT_STREQ(token.child("wsse:Username").child_value(), "a<b>&\"c'");
  // The base64 form of the sixteen raw bytes, which the receiver must decode before it can
  // recompute the digest.
  EXPECT_STREQ(token.child("wsse:Nonce").child_value(), "LKqI6G/AikKCQrN0zqZFlg==");
  // The 1284623445 passed to Envelope, written as UTC: 14868 days and 28245 seconds, which is
  // 07:50:45.
  EXPECT_STREQ(token.child("wsu:Created").child_value(), "2010-09-16T07:50:45Z");
  // The search includes the "<" that would close an element's text, since the letters "pw" alone
  // could turn up by chance in base64.
  EXPECT_EQ(e.find("pw<"), std::string::npos);  // the password itself never travels
  // Without a user: no security header at all.
  EXPECT_EQ(Envelope("<x/>", "", "pw", 0).find("Security"), std::string::npos);
}

}  // namespace
