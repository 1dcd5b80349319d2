// The camera CGI channel against a scripted loopback camera: exact request bytes, reply judgement and
// parsing, the reply's 2048-byte cap, connection failures, and the exports' copies.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "control/camera_fixture.h"
#include "control/scripted_server.h"
#include "sdk/core/client_record.h"
#include "sdk/exports.h"
#include "sdk/control/cgi_reply.h"
#include "sdk/control/http_socket.h"

namespace {

using Clock = std::chrono::steady_clock;
using Call = std::function<int32_t(KVNET_HANDLE)>;

const std::string kOk = HttpReply("200 OK", "OK!");
// What follows the query in every request. The leading space separates the target from the
// version, and the empty line ends the head, as these requests have no body.
constexpr char kHeader[] = " HTTP/1.1\r\nUser-Agent: Tovex/1.0\r\n\r\n";

// request stays empty when the camera received none.
struct Exchange {
  int32_t result;
  std::string request;
};

// Runs one call against a fresh camera and client record, so no row sees state from another. The
// call has returned before the requests are collected.
Exchange ExchangeWith(const std::string& reply, const Call& call) {
  ScriptedServer camera({reply});
  ClientRecord c;
  PointAt(c, camera.port());
  Exchange e{call(&c), {}};
  auto requests = camera.Requests();
  if (!requests.empty()) e.request = requests[0];
  return e;
}

// The values include both ends of the int32 range, to show that coordinates are sent without
// clamping or cutting. The minimum is written as a subtraction because 2147483648 does not fit in
// an int.
KVNET_MD_INFO SampleRegions() {
  KVNET_MD_INFO info{};
  info.regions[0] = {10, 20, 200, 150};
  info.regions[3] = {-1, 0, 640, 480};
  info.regions[15] = {2147483647, -2147483647 - 1, 7, 8};
  info.sensitivity = 99;  // not sent with the regions
  return info;
}

struct RequestCase {
  const char* what;
  Call call;
  std::string expected;
};

TEST(CgiRequest, EveryOperationSendsItsExactText) {
  const KVNET_MD_INFO sample = SampleRegions();
  // All sixteen regions are sent in every request, the empty ones as (0,0)(0,0). The expected text
  // has no Sensitive parameter, although the sample sets that field.
  std::string all_empty = "GET /goform/mdregion.cgi?action=set";
  for (int i = 0; i < 16; ++i) all_empty += "&Region" + std::to_string(i) + "=(0,0)(0,0)";
  std::string sample_text = "GET /goform/mdregion.cgi?action=set";
  for (int i = 0; i < 16; ++i) {
    const auto& r = sample.regions[i];
    sample_text += "&Region" + std::to_string(i) + "=(" + std::to_string(r.left) + "," + std::to_string(r.top) +
                   ")(" + std::to_string(r.right) + "," + std::to_string(r.bottom) + ")";
  }
  uint8_t b[3], k[3], s[3], h[3];
  KVNET_MD_INFO info{};
  // The four image settings are cut to their low 8 bits before they are sent: 300 becomes 44, 256
  // becomes 0 and 511 becomes 255. Default and the PTZ numbers keep their full signed value.
  const RequestCase cases[] = {
      {"ptz: speed before preset", [](KVNET_HANDLE c) { return KVNET_ClientPTZCtrl(c, 5, 1, 3, 7); },
       "GET /goform/ptz.cgi?action=5&AddrID=1&Speed=7&PresetName=3"},
      {"ptz: negative numbers", [](KVNET_HANDLE c) { return KVNET_ClientPTZCtrl(c, -1, 0, -2147483647 - 1, 64); },
       "GET /goform/ptz.cgi?action=-1&AddrID=0&Speed=64&PresetName=-2147483648"},
      {"image set: low 8 bits", [](KVNET_HANDLE c) { return KVNET_ClientSetVideoParam(c, 300, -1, 128, 0, 1); },
       "GET /goform/image.cgi?action=set&Brightness=44&Contrast=255&ColorSaturation=128&Sharpness=0&Default=1"},
      {"image set: signed default", [](KVNET_HANDLE c) { return KVNET_ClientSetVideoParam(c, 0, 256, 511, 7, -3); },
       "GET /goform/image.cgi?action=set&Brightness=0&Contrast=0&ColorSaturation=255&Sharpness=7&Default=-3"},
      {"image get", [&](KVNET_HANDLE c) { return KVNET_ClientGetVideoParam(c, b, k, s, h); },
       "GET /goform/image.cgi?action=get"},
      {"sensitivity", [](KVNET_HANDLE c) { return KVNET_ClientSaveMDSensitive(c, 4); },
       "GET /goform/mdregion.cgi?action=set&Sensitive=4"},
      {"regions: all empty", [](KVNET_HANDLE c) {
         const KVNET_MD_INFO none{};
         return KVNET_ClientSaveMDInfo(c, &none);
       }, all_empty},
      {"regions: values unchanged", [&](KVNET_HANDLE c) { return KVNET_ClientSaveMDInfo(c, &sample); }, sample_text},
      {"md get", [&](KVNET_HANDLE c) { return KVNET_ClientGetMDInfo(c, &info); },
       "GET /goform/mdregion.cgi?action=get"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    // kOk holds none of the settings that the two read operations look for, and they still return
    // 1: for a read it is enough that a reply came.
    const Exchange e = ExchangeWith(kOk, row.call);
    EXPECT_EQ(e.request, row.expected + kHeader);
    EXPECT_EQ(e.result, 1);
  }
}

// A set operation searches the whole reply for "OK!" and ignores the HTTP status. A 404 page with
// that text therefore passes, and a 200 page with "OK" but no exclamation mark fails.
TEST(CgiReply, SetOperationsPassOnlyWithOkAnywhereInTheReply) {
  const KVNET_MD_INFO none{};
  const Call sets[] = {
      [](KVNET_HANDLE c) { return KVNET_ClientPTZCtrl(c, 1, 1, 1, 1); },
      [](KVNET_HANDLE c) { return KVNET_ClientSetVideoParam(c, 1, 2, 3, 4, 0); },
      [](KVNET_HANDLE c) { return KVNET_ClientSaveMDSensitive(c, 3); },
      [&](KVNET_HANDLE c) { return KVNET_ClientSaveMDInfo(c, &none); },
  };
  const struct {
    std::string reply;
    int32_t expected;
  } replies[] = {
      {kOk, 1},
      {HttpReply("404 Not Found", "<html><body>OK!</body></html>"), 1},
      {"HTTP/1.1 500 OK!\r\n\r\n", 1},  // in the status line counts too
      {HttpReply("200 OK", "<html><body>Saved</body></html>"), 0},
      {HttpReply("200 OK", "OK"), 0},
      {HttpReply("200 OK", "O K!"), 0},
      {"", 0},  // the camera closed without a word
  };
  for (size_t i = 0; i < std::size(sets); ++i)
    for (const auto& row : replies) {
      SCOPED_TRACE("operation " + std::to_string(i) + ", reply: " + row.reply);
      EXPECT_EQ(ExchangeWith(row.reply, sets[i]).result, row.expected);
    }
}

// Each group is a value followed by the two numbers of its range. Once a reply has come, all four
// groups are written, with zeros for those that are missing or malformed. Without a reply none is
// touched.
TEST(CgiReply, GetVideoParamDeliversMatchingGroupsAndZerosForTheRest) {
  const struct {
    const char* what;
    std::string reply;
    int32_t result;
    uint8_t groups[4][3];  // 0xEE: untouched
  } cases[] = {
      {"only contrast matches",
       HttpReply("200 OK",
                 "<Brightness>x</Brightness><Contrast>66[1,200]</Contrast><ColorSaturation>5,6</ColorSaturation>"),
       1, {{0, 0, 0}, {66, 1, 200}, {0, 0, 0}, {0, 0, 0}}},
      {"all four, low 8 bits",
       HttpReply("200 OK", "<Brightness>300[-1,128]</Brightness>\r\n<Contrast>7[0,255]</Contrast>\r\n"
                           "<ColorSaturation>128[0,255]</ColorSaturation>\r\n<Sharpness>9[1,15]</Sharpness>"),
       1, {{44, 255, 128}, {7, 0, 255}, {128, 0, 255}, {9, 1, 15}}},
      {"no setting at all", HttpReply("200 OK", "nothing here"), 1, {}},
      {"no reply: nothing written", "", 0,
       {{0xEE, 0xEE, 0xEE}, {0xEE, 0xEE, 0xEE}, {0xEE, 0xEE, 0xEE}, {0xEE, 0xEE, 0xEE}}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    uint8_t g[4][3];
    // 0xEE appears in no expected result except the untouched one, so a group set to zero can be
    // told from a group that was never written.
    memset(g, 0xEE, sizeof g);
    const Call get = [&](KVNET_HANDLE c) { return KVNET_ClientGetVideoParam(c, g[0], g[1], g[2], g[3]); };
    EXPECT_EQ(ExchangeWith(row.reply, get).result, row.result);
    EXPECT_EQ(0, memcmp(g, row.groups, sizeof g));
  }
}

// A caller may ask for some of the settings and pass null for the others; the remaining group is
// still delivered.
TEST(CgiReply, GetVideoParamSkipsNullPointers) {
  uint8_t contrast[3] = {};
  EXPECT_EQ(ExchangeWith(HttpReply("200 OK", "<Contrast>1[2,3]</Contrast>"),
                [&](KVNET_HANDLE c) { return KVNET_ClientGetVideoParam(c, nullptr, contrast, nullptr, nullptr); })
                .result,
            1);
  EXPECT_EQ(contrast[0], 1);
  EXPECT_EQ(contrast[2], 3);
}

struct ImageCase {
  const char* reply;
  uint8_t brightness[3];
};

TEST(CgiReply, ImageValueForms) {
  // 0xAA in a row means that the group was rejected as a whole: one bad number and none of the
  // three is stored. Accepted numbers must fit in int32 and are then cut to 8 bits, so -256 gives
  // 0 and 2147483647 gives 255.
  const ImageCase cases[] = {
      {"<Brightness>128[0,255]</Brightness>", {128, 0, 255}},
      {"<Brightness>128[0,255</Brightness>", {128, 0, 255}},  // the closing ']' is not needed
      {"<Brightness> 12[ 3, 4]</Brightness>", {12, 3, 4}},     // numbers may follow white space
      {"<Brightness>-1[+2,-256]</Brightness>", {255, 2, 0}},
      {"<Brightness>12 [3,4]</Brightness>", {0xAA, 0xAA, 0xAA}},  // the '[' must follow the number
      {"<Brightness>128[0]</Brightness>", {0xAA, 0xAA, 0xAA}},
      {"<Brightness>128</Brightness>", {0xAA, 0xAA, 0xAA}},
      {"Brightness 128[0,255]", {0xAA, 0xAA, 0xAA}},  // no brackets around the value
      {"<Brightness>99999999999[0,255]</Brightness>", {0xAA, 0xAA, 0xAA}},  // beyond int32
      {"<Brightness>2147483647[-2147483648,0]</Brightness>", {255, 0, 0}},
      {"<Brightness>1[2,2147483648]</Brightness>", {0xAA, 0xAA, 0xAA}},
      // The value is cut to 31 characters before it is read.
      {"<Brightness>0000000000000000000000000001[2,3]</Brightness>", {0xAA, 0xAA, 0xAA}},
      {"<Brightness>00000000000000000000001[2,3]</Brightness>", {1, 2, 3}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.reply);
    uint8_t p[kImageParamsSize];
    // The parser writes only what it matches and leaves the other bytes alone. The zeros that
    // KVNET_ClientGetVideoParam delivers for missing groups therefore do not come from the parser.
    memset(p, 0xAA, sizeof p);
    ParseImageParams(row.reply, p);
    // Brightness has the first three bytes of the block. In the longer zero-padded row the cut at
    // 31 characters takes away the last number, so the group fails; the shorter row fits and gives
    // 1, 2, 3.
    EXPECT_EQ(0, memcmp(p, row.brightness, 3));
    for (int i = 3; i < kImageParamsSize; ++i) EXPECT_EQ(p[i], 0xAA);
  }
}

// The reply holds regions 0, 2 and 15, a malformed region 5 and no sensitivity. The rest of the
// caller's structure must come through unchanged.
TEST(CgiReply, GetMdInfoCopiesRegionsAndKeepsWhatTheReplyLacks) {
  ScriptedServer camera({HttpReply("200 OK",
                                   "<Region0>(1,2)(3,4)</Region0><Region2>(10,20)(200,150)</Region2>"
                                   "<Region5>(5,5)(5)</Region5><Region15>(-7,0)(640,480)</Region15>")});
  ClientRecord c;
  PointAt(c, camera.port());
  // This old value must not survive. After a successful read the record takes over all sixteen of
  // the caller's regions, so it ends up with the caller's 105 here, although the reply's Region5
  // was unusable.
  c.md_regions[5].left = 77;
  KVNET_MD_INFO info;
  // Each region gets a different left value, so a region stored under the wrong index would be
  // noticed.
  for (int i = 0; i < 16; ++i) info.regions[i] = {100 + i, 200, 300, 400};
  info.sensitivity = 42;

  ASSERT_EQ(KVNET_ClientGetMDInfo(&c, &info), 1);
  EXPECT_EQ(info.sensitivity, 42);
  const int32_t expect0[4] = {1, 2, 3, 4}, expect2[4] = {10, 20, 200, 150}, expect15[4] = {-7, 0, 640, 480};
  // 16 bytes are the four int32 coordinates in the order left, top, right, bottom.
  EXPECT_EQ(0, memcmp(&info.regions[0], expect0, 16));
  EXPECT_EQ(0, memcmp(&info.regions[2], expect2, 16));
  EXPECT_EQ(0, memcmp(&info.regions[15], expect15, 16));
  EXPECT_EQ(info.regions[5].left, 105);  // malformed: unchanged
  EXPECT_EQ(info.regions[1].left, 101);  // missing: unchanged
  // The client record now holds the caller's sixteen regions as they came out of the parse.
  for (int i = 0; i < 16; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(c.md_regions[i].left, info.regions[i].left);
    EXPECT_EQ(c.md_regions[i].top, info.regions[i].top);
    EXPECT_EQ(c.md_regions[i].right, info.regions[i].right);
    EXPECT_EQ(c.md_regions[i].bottom, info.regions[i].bottom);
  }
}

// The caller's structure and the record start with different values, 9 and 5, so a copy in either
// direction after the failed read would show.
TEST(CgiReply, GetMdInfoFailureLeavesEverything) {
  ScriptedServer camera({""});
  ClientRecord c;
  PointAt(c, camera.port());
  c.md_regions[0].left = 5;
  KVNET_MD_INFO info{};
  info.regions[0].left = 9;
  EXPECT_EQ(KVNET_ClientGetMDInfo(&c, &info), 0);
  EXPECT_EQ(info.regions[0].left, 9);
  EXPECT_EQ(c.md_regions[0].left, 5);
}

TEST(CgiReply, MdValueFormsAndNames) {
  const struct {
    const char* reply;
    int32_t region1[4];
    int32_t sensitivity;
  } cases[] = {
      {"<Region1>(1,2)(3,4)</Region1><Sensitive>5</Sensitive>", {1, 2, 3, 4}, 5},
      // Region10 first in the reply does not stand in for Region1.
      {"<Region10>(9,9)(9,9)</Region10><Region1>(1,2)(3,4)</Region1>", {1, 2, 3, 4}, -1},
      {"<Region10>(9,9)(9,9)</Region10>", {-1, -1, -1, -1}, -1},
      {"<Region1>(1,2)(3,4</Region1>", {1, 2, 3, 4}, -1},  // the last ')' is not needed
      {"<Region1>(1,2)(3)</Region1><Sensitive>x</Sensitive>", {-1, -1, -1, -1}, -1},
      {"<Region1>(1,2) (3,4)</Region1>", {-1, -1, -1, -1}, -1},
      {"<Region1>(1,2)(3,4294967296)</Region1><Sensitive>-2147483649</Sensitive>", {-1, -1, -1, -1}, -1},
      {"<Sensitive>-2147483648</Sensitive>", {-1, -1, -1, -1}, -2147483647 - 1},
      {"Region1 (1,2)(3,4) Sensitive 3", {-1, -1, -1, -1}, -1},  // no brackets
      {"<Region1>(1,2)(3,4)", {-1, -1, -1, -1}, -1},             // no closing '<'
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.reply);
    KVNET_MD_INFO info;
    // Filling with 0xFF bytes makes every int32 read as -1, which marks the fields that the parser
    // did not write.
    memset(&info, 0xFF, sizeof info);
    ParseMdInfo(row.reply, &info);
    EXPECT_EQ(0, memcmp(&info.regions[1], row.region1, 16));
    EXPECT_EQ(info.sensitivity, row.sensitivity);
    for (int i = 0; i < 16; ++i) {
      // Regions 1 and 10 are the two that the rows may fill in; all others must still hold the
      // marker.
      if (i == 1 || i == 10) continue;
      EXPECT_EQ(info.regions[i].left, -1) << i;
    }
  }
}

TEST(CgiReply, OnlyTheFirst2048BytesOfAReplyCount) {
  // Pads the header up to offset at, places the text there and fills up to 5000 bytes, so the
  // reply always goes on well beyond the cap.
  const auto padded = [](size_t at, const std::string& text) {
    std::string r = HttpReply("200 OK", "");
    r.resize(at, 'x');
    r += text;
    r.resize(5000, 'y');
    return r;
  };
  const Call ptz = [](KVNET_HANDLE c) { return KVNET_ClientPTZCtrl(c, 1, 1, 1, 1); };
  // 2045 + 3 = 2048, so the last character just fits. One byte later the '!' falls outside, and
  // the reply counts as a refusal.
  EXPECT_EQ(ExchangeWith(padded(2045, "OK!"), ptz).result, 1);  // ends at byte 2048
  EXPECT_EQ(ExchangeWith(padded(2046, "OK!"), ptz).result, 0);  // cut by the cap
  EXPECT_EQ(ExchangeWith(padded(2100, "OK!"), ptz).result, 0);

  uint8_t g[4][3] = {};
  const Call get = [&](KVNET_HANDLE c) { return KVNET_ClientGetVideoParam(c, g[0], g[1], g[2], g[3]); };
  // The Brightness element is 31 bytes long and ends at 2041, inside the cap. The opening Contrast
  // tag takes the next 10 bytes and is cut at 2048, so its group stays zero while the call still
  // succeeds.
  EXPECT_EQ(ExchangeWith(padded(2010, "<Brightness>1[2,3]</Brightness><Contrast>4[5,6]</Contrast>"), get).result, 1);
  EXPECT_EQ(g[0][0], 1);
  EXPECT_EQ(g[1][0], 0);  // its element lies across byte 2048
}

TEST(CgiReply, AReplyThatFillsTheBufferEndsAtItsLastByte) {
  // The 2048 bytes have no NUL of their own; the element must close inside them to count.
  const struct {
    std::string tail;    // ends at byte 2048
    std::string beyond;  // sent after it, never read
    uint8_t brightness;
  } cases[] = {
      {"<Brightness>1[2,3]<", "", 1},
      {"<Brightness>1[2,3]", "<", 0},
      {"<Brightness>1[2,3]", "", 0},
  };
  // The filler puts the last byte of tail exactly at byte 2048. In the second row the '<' that
  // would close the value is byte 2049, so it must not be seen. All rows return 1, because a reply
  // came, even if it held no usable setting.
  for (const auto& row : cases) {
    SCOPED_TRACE(row.tail + " | " + row.beyond);
    std::string reply(2048 - row.tail.size(), 'A');
    reply += row.tail + row.beyond;
    uint8_t g[4][3] = {};
    EXPECT_EQ(ExchangeWith(reply, [&](KVNET_HANDLE c) { return KVNET_ClientGetVideoParam(c, g[0], g[1], g[2], g[3]); })
                  .result,
              1);
    EXPECT_EQ(g[0][0], row.brightness);
  }
}

// A camera that closes after its reply is read exactly as it sent it, however TCP splits the reply and
// whatever its header says of its length; a Content-Length ends the reply without waiting for the
// close.
TEST(CgiReply, RepliesAreReadWholeInBlocksToTheirEnd) {
  const std::string body = "<Region1>(1,2)(3,4)</Region1><Sensitive>7</Sensitive>";
  const std::string length = "Content-Length: " + std::to_string(body.size());
  const struct {
    // The rows vary what may mark the end of the reply (a usable length, a wrong one, an
    // unreadable one, the close) and how many segments carry it. The result must be the same each
    // time.
    const char* what;
    std::string reply, read;  // read: the buffer's text after the exchange ("" = the reply)
    int pieces;
    bool keep_open;
  } cases[] = {
      {"no length, one segment", HttpReply("200 OK", body), "", 1, false},
      {"no length, a segment per byte", HttpReply("200 OK", body), "", int(HttpReply("200 OK", body).size()), false},
      {"a length, split", "HTTP/1.1 200 OK\r\n" + length + "\r\n\r\n" + body, "", 7, false},
      {"a length in lower case, bare LFs", "HTTP/1.0 200 OK\ncontent-length: " + std::to_string(body.size()) + "\n\n" + body,
       "", 3, false},
      {"a length, the connection held", "HTTP/1.1 200 OK\r\n" + length + "\r\n\r\n" + body, "", 2, true},
      {"a length longer than what comes before the close", "HTTP/1.1 200 OK\r\nContent-Length: 900\r\n\r\n" + body,
       "", 2, false},
      {"a length that cannot be read: the close ends it", "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n" + body, "",
       2, false},
      {"no header at all", body, "", 4, false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    ScriptedServer::Script script{row.reply};
    script.pieces = row.pieces;
    script.gap_ms = 5;
    // With the connection held open no close will come to end the reply, so the reader has to stop
    // at the Content-Length.
    script.keep_open = row.keep_open;
    ScriptedServer camera(script);
    // The socket class is used directly, not through an export, because its buffer has to be
    // compared with the reply byte by byte.
    CHttpSocket http(camera.port(), "127.0.0.1");
    KVNET_MD_INFO info{};
    const auto t0 = Clock::now();
    EXPECT_EQ(http.GetMdInfo(&info), 1);
    // The bound catches a reader that waits for more after the reply is complete. It leaves room
    // for the row with one segment per byte, about a hundred pieces 5 ms apart.
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(std::string(http.buffer()), row.read.empty() ? row.reply : row.read);
    EXPECT_EQ(info.regions[1].right, 3);
    EXPECT_EQ(info.sensitivity, 7);
  }
}

TEST(CgiReply, BinaryNoiseIsHarmless) {
  std::string noise;
  // A fixed seed gives the same noise in every run, so a failure can be repeated. The unsigned
  // arithmetic wraps by definition.
  uint32_t x = 12345;
  for (int i = 0; i < 4000; ++i) {
    x = x * 1103515245 + 12345;
    noise += char(x >> 23);
  }
  // Noise without NULs up to the element, then a NUL that ends the text before the rest.
  for (size_t i = 0; i < 300; ++i)
    if (noise[i] == '\0') noise[i] = '\1';
  // The order matters: bytes 0 to 299 are free of NULs, and this insertion shifts them by 20, so
  // the NUL written at 300 is the first one. Region3 lies before it and Region4, inserted at 400,
  // behind it.
  noise.insert(100, "<Region3>(1,2)(3,4)<");
  noise[300] = '\0';
  noise.insert(400, "<Region4>(1,2)(3,4)<");
  ScriptedServer camera({noise});
  ClientRecord c;
  PointAt(c, camera.port());
  KVNET_MD_INFO info{};
  EXPECT_EQ(KVNET_ClientGetMDInfo(&c, &info), 1);
  // Region3 is found amid the noise. Region4 stays zero because the text ends at the NUL, although
  // its bytes were sent.
  EXPECT_EQ(info.regions[3].bottom, 4);
  EXPECT_EQ(info.regions[4].bottom, 0);
}

TEST(CgiConnect, NullHandleOrRecordFailsWithoutEffect) {
  KVNET_MD_INFO info{};
  uint8_t g[3];
  EXPECT_EQ(KVNET_ClientPTZCtrl(nullptr, 1, 1, 1, 1), 0);
  EXPECT_EQ(KVNET_ClientSetVideoParam(nullptr, 1, 1, 1, 1, 1), 0);
  EXPECT_EQ(KVNET_ClientGetVideoParam(nullptr, g, g, g, g), 0);
  EXPECT_EQ(KVNET_ClientSaveMDSensitive(nullptr, 1), 0);
  EXPECT_EQ(KVNET_ClientSaveMDInfo(nullptr, &info), 0);
  EXPECT_EQ(KVNET_ClientGetMDInfo(nullptr, &info), 0);

  // A null structure is refused before a connection is opened, which the count of 0 shows; the
  // camera here would have answered with success.
  ScriptedServer camera({kOk});
  ClientRecord c;
  PointAt(c, camera.port());
  EXPECT_EQ(KVNET_ClientSaveMDInfo(&c, nullptr), 0);
  EXPECT_EQ(KVNET_ClientGetMDInfo(&c, nullptr), 0);
  EXPECT_EQ(camera.Connections(), 0);
}

// On many systems localhost also names ::1, but the camera is reached at its IPv4 loopback
// address, so the lookup must yield that one.
TEST(CgiConnect, HostNamesResolveToIPv4) {
  ScriptedServer camera({kOk});
  ClientRecord c;
  PointAt(c, camera.port(), "localhost");
  EXPECT_EQ(KVNET_ClientPTZCtrl(&c, 1, 2, 3, 4), 1);
  EXPECT_EQ(camera.Connections(), 1);
}

TEST(CgiConnect, RefusedCameraFailsAtOnce) {
  ClientRecord c;
  PointAt(c, UnusedPort());
  const auto t0 = Clock::now();
  EXPECT_EQ(KVNET_ClientPTZCtrl(&c, 1, 1, 1, 1), 0);
  // One array serves for all four groups: a write to any of them would replace the 7.
  uint8_t g[3] = {7, 7, 7};
  EXPECT_EQ(KVNET_ClientGetVideoParam(&c, g, g, g, g), 0);
  EXPECT_EQ(g[0], 7);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(1));
}

// A listener whose accept queue is full: the kernel drops further connection requests, so a
// connect stays pending as it would towards a camera that does not answer.
struct SilentCamera {
  SilentCamera() {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port is left at 0, so the kernel chooses a free one at bind. getsockname then writes it
    // into a, which the connect below uses, so it must come first.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener, 0);
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
    // Fill the queue (backlog 0 holds one connection).
    filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // This connect returns although nobody accepts, because the kernel completes the handshake on
    // its own. The connection then occupies the queue until it is accepted or closed.
    connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~SilentCamera() {
    close(filler);
    close(listener);
  }
  int listener, filler;
  uint16_t port;
};

TEST(CgiConnect, CameraThatDoesNotAnswerFailsAfterTheShortWait) {
  // A value inherited from the environment could stretch the wait beyond the bound checked below.
  unsetenv("TOVEXLINK_CGI_CONNECT_WAIT_MS");
  SilentCamera camera;
  ClientRecord c;
  PointAt(c, camera.port);
  const auto t0 = Clock::now();
  EXPECT_EQ(KVNET_ClientPTZCtrl(&c, 1, 1, 1, 1), 0);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(1));
}

TEST(CgiConnect, ConnectWaitComesFromTheEnvironment) {
  const struct {
    const char* value;
    int32_t ms;
  } cases[] = {{nullptr, 10}, {"", 10}, {"250", 250}, {"1", 1},      {"60000", 60000},
               {"0", 10},     {"-5", 10}, {"60001", 10}, {"12ms", 10}, {"99999999999999999999", 10}};
  for (const auto& row : cases) {
    SCOPED_TRACE(row.value ? row.value : "(unset)");
    if (row.value)
      setenv("TOVEXLINK_CGI_CONNECT_WAIT_MS", row.value, 1);
    else
      unsetenv("TOVEXLINK_CGI_CONNECT_WAIT_MS");
    EXPECT_EQ(CgiConnectWaitMs(), row.ms);
  }
  // The environment belongs to the whole process, so it is reset for the tests that follow.
  unsetenv("TOVEXLINK_CGI_CONNECT_WAIT_MS");
}

TEST(CgiConnect, ALongerConnectWaitReachesASlowCamera) {
  // The camera's queue frees up 100 ms in; the client's retried connection request (after about a
  // second) then gets through, which only a wait longer than the default can see.
  SilentCamera camera;
  std::atomic<bool> served{false};
  // The thread plays the slow camera: it frees the queue, waits for the client's repeated request
  // to connect and answers it once.
  std::thread server([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    close(accept(camera.listener, nullptr, nullptr));  // the filler
    pollfd p{camera.listener, POLLIN, 0};
    // With the limit of 5 seconds the thread ends even if the client never gets through. A plain
    // accept would block for ever, and so would the join below.
    if (poll(&p, 1, 5000) != 1) return;
    const int fd = accept(camera.listener, nullptr, nullptr);
    char buf[512];
    std::string request;
    // The request is read to its blank line before the socket is closed. Closing with unread data
    // can reset the connection and lose the reply on its way.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, size_t(n));
    }
    // MSG_NOSIGNAL turns a client that has already gone into an error return; otherwise SIGPIPE
    // would end the whole test program.
    send(fd, kOk.data(), kOk.size(), MSG_NOSIGNAL);
    close(fd);
    served = true;
  });
  // 4000 ms covers the kernel's first retry after about a second. With the default of 10 ms the
  // call would give up before the queue is even free.
  setenv("TOVEXLINK_CGI_CONNECT_WAIT_MS", "4000", 1);
  ClientRecord c;
  PointAt(c, camera.port);
  EXPECT_EQ(KVNET_ClientPTZCtrl(&c, 1, 1, 1, 1), 1);
  unsetenv("TOVEXLINK_CGI_CONNECT_WAIT_MS");
  // The thread uses camera and served by reference, so it must have ended before served is checked
  // and before either goes out of scope.
  server.join();
  EXPECT_TRUE(served);
}

}  // namespace
