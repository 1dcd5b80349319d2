/*
 * Exercises the SDK's exported C functions and its notification path directly, on ClientRecord
 * objects that live on the test's stack, with no server involved. The settings, the host callback
 * and the log stream are process-wide, so they outlive a test. For that reason the notification
 * and log tests begin with KVNET_Startup, which installs the callback, or the null, that the test
 * depends on. Record then collects the callback's calls in g_calls, while the window tests read
 * the posted message back from the window itself.
 */
#include <gtest/gtest.h>
// After gtest: Xlib's macros clash with its names.
#include <X11/Xlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "platform/window/window.h"
#include "sdk/core/client_record.h"
#include "sdk/core/conduit.h"
#include "sdk/exports.h"
#include "sdk/core/notify.h"
#include "sdk/core/sdk_state.h"

namespace {

// The header's named numbers are what compiled hosts hold: none may change.
static_assert(KVNET_EVENT_LINK == 1 && KVNET_EVENT_MOTION == 2 && KVNET_EVENT_RECORD == 6 && KVNET_EVENT_FILE_END == 7);
// Checked at compile time, so a renumbered constant stops the build before a test runs.
static_assert(KVNET_LINK_CONNECTED == 0 && KVNET_LINK_CONNECTING == 1 && KVNET_LINK_LOST == 3 &&
              KVNET_LINK_RETRYING == 4 && KVNET_LINK_GIVEN_UP == 5 && KVNET_LINK_NO_CLIENT == 0xFFFF);
static_assert(KVNET_RECORD_BEGUN == 0 && KVNET_RECORD_STOPPED == 1 && KVNET_ALARM_RECORD_BEGUN == 2 &&
              KVNET_ALARM_RECORD_STOPPED == 3 && KVNET_RECORD_STOPPED_BY_SDK == 4 &&
              KVNET_ALARM_RECORD_STOPPED_BY_SDK == 5);
static_assert(KVNET_VIDEO_JPEG == 26 && KVNET_VIDEO_H264 == 96);
static_assert(KVNET_AUDIO_PCMA == 1 && KVNET_AUDIO_PCMU == 2 && KVNET_AUDIO_G726_16 == 4 && KVNET_AUDIO_G726_24 == 5 &&
              KVNET_AUDIO_G726_32 == 6 && KVNET_AUDIO_G726_40 == 7);

// Members follow the callback's parameter order, which the brace initialisation in Record relies
// on. The handle is kept for comparing addresses; it dangles once the test's ClientRecord is gone.
struct Call {
  KVNET_HANDLE handle;
  int32_t event, detail;
  uint32_t user_data;
};
// Global because the callback is a plain function pointer that can capture nothing, and its 32-bit
// user data cannot hold a 64-bit pointer. A test that counts calls must clear it first.
std::vector<Call> g_calls;

void Record(KVNET_HANDLE h, int32_t e, int32_t d, uint32_t u) { g_calls.push_back({h, e, d, u}); }
void Throw(KVNET_HANDLE, int32_t, int32_t, uint32_t) { throw std::runtime_error("host fault"); }

TEST(SetWaitTime, CorrectsOutOfRangeValues) {
  struct Row {
    int32_t timeout, attempts, wait;
    int32_t want_timeout, want_attempts, want_wait;
  } rows[] = {
      {0, -2, -1, 5, 1, 10},
      {3, -1, 0, 3, -1, 0},
      {-7, 0, 25, 5, 0, 25},
      {60, 4, -100, 60, 4, 10},
  };
  // A bad value is replaced by a default, not clamped to the nearest limit: a timeout of -7
  // becomes 5 and a wait of -100 becomes 10. Attempts of -1 and 0 are legal and stay, while -2
  // becomes 1. The call returns 1 even when it corrects something.
  for (const Row& r : rows) {
    EXPECT_EQ(KVNET_SetWaitTime(r.timeout, r.attempts, r.wait), 1);
    EXPECT_EQ(Sdk().connect_timeout_s.load(), r.want_timeout) << r.timeout;
    EXPECT_EQ(Sdk().reconnect_attempts.load(), r.want_attempts) << r.attempts;
    EXPECT_EQ(Sdk().retry_wait_s.load(), r.want_wait) << r.wait;
  }
}

TEST(Queries, NullHandlesGiveTheFailureValues) {
  EXPECT_EQ(KVNET_GetClientState(nullptr), KVNET_LINK_NO_CLIENT);
  KVNET_CLIENT_PARAM p{};
  int32_t a = 7, b = 7;
  EXPECT_EQ(KVNET_GetClientParam(nullptr, &p), 0);
  EXPECT_EQ(KVNET_GetBitStreamInfo(nullptr, &a, &b), 0);
  // A failed query leaves the caller's output as it was.
  EXPECT_EQ(a, 7);
  EXPECT_EQ(KVNET_ClientStartView(nullptr), 0);
  EXPECT_EQ(KVNET_ClientStopView(nullptr), 0);
  EXPECT_EQ(KVNET_SetRestoreFrame(nullptr, 1), nullptr);
  EXPECT_EQ(KVNET_SetVertBlank(nullptr, 1), nullptr);
}

TEST(Queries, ReportTheClientRecord) {
  ClientRecord c;
  c.client_state = KVNET_LINK_RETRYING;
  c.video_width = 0x10500;  // only the low 16 bits travel
  c.video_height = 480;
  c.frame_rate = 25;
  c.video_payload = KVNET_VIDEO_H264;
  c.audio_codec = KVNET_AUDIO_G726_32;
  c.stream_bit_rate = 2048 * 1024;
  c.received_kbps = 1900;
  c.decoded_rate = 2500;
  EXPECT_EQ(KVNET_GetClientState(&c), uint32_t(KVNET_LINK_RETRYING));
  KVNET_CLIENT_PARAM p{};
  ASSERT_EQ(KVNET_GetClientParam(&c, &p), 1);
  // 0x10500 is 66816; dropping bit 16 leaves 0x0500, or 1280.
  EXPECT_EQ(p.video_width, 0x0500);
  EXPECT_EQ(p.video_height, 480);
  EXPECT_EQ(p.frame_rate, 25);
  EXPECT_EQ(p.video_payload, KVNET_VIDEO_H264);
  EXPECT_EQ(p.audio_codec, KVNET_AUDIO_G726_32);
  EXPECT_EQ(p.stream_bit_rate, 2048u * 1024u);
  int32_t kbps = 0, rate = 0;
  ASSERT_EQ(KVNET_GetBitStreamInfo(&c, &kbps, &rate), 1);
  EXPECT_EQ(kbps, 1900);
  EXPECT_EQ(rate, 2500);
  // The setters return the handle they were given, so a host tells success from the null returned
  // for a null handle.
  EXPECT_EQ(KVNET_SetVertBlank(&c, 10), &c);
  EXPECT_EQ(c.vert_blank, 10);
  EXPECT_EQ(KVNET_SetRestoreFrame(&c, 1), &c);
  EXPECT_EQ(c.restore_frame, 1);
}

TEST(Queries, StopViewWaitsForTheDisplayToFinishItsPicture) {
  ClientRecord c;
  c.host.view_enabled = 1;
  // Idle display: returns at once.
  EXPECT_EQ(KVNET_ClientStopView(&c), 1);
  EXPECT_EQ(c.host.view_enabled, 0);
  EXPECT_EQ(KVNET_ClientStartView(&c), 1);
  EXPECT_EQ(c.host.view_enabled, 1);
  // Set before the thread starts, so StopView is sure to find the display busy.
  c.display_busy = 1;
  std::thread display([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    c.display_busy = 0;
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(KVNET_ClientStopView(&c), 1);
  // The thread may begin its 80 ms sleep before t0 is taken, so the bound allows 10 ms of slack.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(70));
  EXPECT_EQ(c.display_busy, 0);
  // The checks above are EXPECTs, so a failure still reaches this join; destroying a joinable
  // std::thread would end the process.
  display.join();
}

TEST(Queries, StartViewEndsTheDiscardingOfTheVideoConduitAndWakesItsReader) {
  ClientRecord c;
  CBufferConduit video;
  ASSERT_TRUE(video.Create(4096, kNoFlowControl, 1024, kFramedConduit));
  c.video_conduit_ref = &video;
  ASSERT_EQ(KVNET_ClientStopView(&c), 1);
  video.SetDiscard(true);  // what a sleeping display does
  EXPECT_FALSE(video.WaitForData(0));
  EXPECT_EQ(KVNET_ClientStartView(&c), 1);
  // Nothing has been written yet, so this true comes from the wake-up by StartView and not from
  // data.
  EXPECT_TRUE(video.WaitForData(0));
  const uint8_t frame[3] = {1, 2, 3};
  ASSERT_TRUE(video.Write(frame, 3, kFrameEnds, 0, kFirstStream));
  // The frame is counted, which shows that discarding ended with StartView.
  EXPECT_EQ(video.GetFrameCount(), 1);
  // video is destroyed before c, so the pointer is cleared while its target still exists.
  c.video_conduit_ref = nullptr;
}

TEST(Queries, SetLiveLatencyTakesModeZeroOrOne) {
  ClientRecord c;
  EXPECT_EQ(KVNET_SetLiveLatency(nullptr, 1), 0);
  for (int32_t mode : {1, 0}) {
    EXPECT_EQ(KVNET_SetLiveLatency(&c, mode), 1);
    EXPECT_EQ(c.live_latency, mode);
  }
  EXPECT_EQ(KVNET_SetLiveLatency(&c, 2), 0);
  EXPECT_EQ(KVNET_SetLiveLatency(&c, -1), 0);
  // The rejected modes 2 and -1 left the last accepted value in place.
  EXPECT_EQ(c.live_latency, 0);
}

TEST(ClientRecord, SplitsTheServerAddressAtTheLastColon) {
  struct Row {
    const char* address;
    const char* host;
    uint16_t port;
  } rows[] = {
      {"camera.local", "camera.local", 80},
      {"192.168.1.20:8091", "192.168.1.20", 8091},
      {"fe80::1:5000", "fe80::1", 5000},
      {":554", ":554", 80},  // the first character is never the separator
      {"cam:", "cam", 0},
      {"cam:x12", "cam", 0},
      {"", "", 80},
  };
  // "fe80::1:5000" splits at its third colon, giving "fe80::1" and 5000. Port 80 stands in only
  // when there is no separator: "cam:" has one, so its empty port reads as 0.
  for (const Row& r : rows) {
    ClientRecord c;
    snprintf(c.host.server_address, sizeof c.host.server_address, "%s", r.address);
    c.SplitServerAddress();
    EXPECT_STREQ(c.host_name, r.host) << r.address;
    EXPECT_EQ(c.address_port, r.port) << r.address;
  }
}

TEST(ClientRecord, CopyOfTheHostRecordKeepsEveryFieldAndTerminatesStrings) {
  KVNET_HOST_PARAM p;
  memset(&p, 'x', sizeof p);  // strings without a terminator
  p.source_kind = 1;
  p.view_enabled = 1;
  p.profile_number = 2;
  p.stream_play_mode = 1;
  p.video_window = 0x400001;
  p.notify_window = 0x400002;
  p.notify_message = 0x464;
  p.enhance_mode = 3;
  p.callback_user_data = 99;
  p.http_port_param = 0x12345678;
  ClientRecord c;
  c.host.CopyFrom(p);
  EXPECT_EQ(c.host.source_kind, 1);
  EXPECT_EQ(c.host.profile_number, 2);
  EXPECT_EQ(c.host.stream_play_mode, 1);
  EXPECT_EQ(c.host.video_window, 0x400001u);
  EXPECT_EQ(c.host.notify_window, 0x400002u);
  EXPECT_EQ(c.host.notify_message, 0x464u);
  EXPECT_EQ(c.host.enhance_mode, 3);
  EXPECT_EQ(c.host.callback_user_data, 99u);
  EXPECT_EQ(c.host.http_port_param, 0x12345678);
  // The source has no terminator, so these lengths are the most characters the copy keeps before
  // the one it adds.
  EXPECT_EQ(strlen(c.host.server_address), 160u);
  EXPECT_EQ(strlen(c.host.user_name), 31u);
  EXPECT_EQ(strlen(c.host.password), 63u);
}

TEST(Notify, CallbackWinsOverTheWindowAndEvent7CarriesNoUserData) {
  g_calls.clear();
  ASSERT_EQ(KVNET_Startup(0, 0, Record, 0), 1);
  ClientRecord c;
  // The client gets a working window as well, so an empty queue at the end proves the callback
  // took precedence.
  const HWND w = CreateOffscreenWindow(10, 10);
  c.host.notify_window = w;
  c.host.notify_message = 0x464;
  c.host.callback_user_data = 1234;
  Notify(&c, KVNET_EVENT_LINK, KVNET_LINK_CONNECTING);
  Notify(&c, KVNET_EVENT_FILE_END, 0);
  ASSERT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(g_calls[0].handle, &c);
  EXPECT_EQ(g_calls[0].event, KVNET_EVENT_LINK);
  EXPECT_EQ(g_calls[0].detail, KVNET_LINK_CONNECTING);
  EXPECT_EQ(g_calls[0].user_data, 1234u);
  EXPECT_EQ(g_calls[1].event, KVNET_EVENT_FILE_END);
  EXPECT_EQ(g_calls[1].user_data, 0u);
  MSG m;
  EXPECT_FALSE(GetWindowMessage(w, &m, 20));  // nothing posted
  DestroyOffscreenWindow(w);
}

TEST(Notify, WithoutCallbackTheMessageIsPostedAndEvent7Dropped) {
  ASSERT_EQ(KVNET_Startup(0, 0, nullptr, 0), 1);
  ClientRecord c;
  const HWND w = CreateOffscreenWindow(10, 10);
  c.host.notify_window = w;
  c.host.notify_message = 0x464;
  Notify(&c, KVNET_EVENT_FILE_END, 0);
  Notify(&c, KVNET_EVENT_RECORD, KVNET_RECORD_STOPPED_BY_SDK);
  Notify(&c, KVNET_EVENT_MOTION, 0x8008);
  MSG m;
  // FILE_END was sent first, yet the first message read is RECORD, which shows that event 7 was
  // dropped and that the others keep their order.
  ASSERT_TRUE(GetWindowMessage(w, &m, 100));
  EXPECT_EQ(m.message, 0x464u);
  EXPECT_EQ(m.wParam, uintptr_t(KVNET_EVENT_RECORD));
  EXPECT_EQ(m.lParam, KVNET_RECORD_STOPPED_BY_SDK);
  ASSERT_TRUE(GetWindowMessage(w, &m, 100));
  EXPECT_EQ(m.wParam, uintptr_t(KVNET_EVENT_MOTION));
  EXPECT_EQ(m.lParam, 0x8008);
  EXPECT_FALSE(GetWindowMessage(w, &m, 10));
  // No window: nothing happens.
  c.host.notify_window = 0;
  Notify(&c, KVNET_EVENT_LINK, KVNET_LINK_CONNECTED);
  DestroyOffscreenWindow(w);
}

TEST(Notify, AnExceptionOutOfTheHostCallbackIsSwallowed) {
  ASSERT_EQ(KVNET_Startup(0, 0, Throw, 0), 1);
  ClientRecord c;
  EXPECT_NO_THROW(Notify(&c, KVNET_EVENT_LINK, KVNET_LINK_LOST));
}

TEST(Notify, APostedNotificationArrivesAtARealX11Window) {
  ASSERT_EQ(KVNET_Startup(0, 0, nullptr, 0), 1);
  Display* host = XOpenDisplay(nullptr);
  ASSERT_NE(host, nullptr);
  const Window w = XCreateSimpleWindow(host, DefaultRootWindow(host), 0, 0, 64, 64, 0, 0, 0);
  // Makes the server process the window's creation before Notify runs; requests from different X
  // connections have no guaranteed order between them.
  XSync(host, False);
  // Atoms are shared across the server, so the same name yields the same value on any connection.
  const Atom type = XInternAtom(host, kWindowMessageAtom, False);
  ClientRecord c;
  c.host.notify_window = uint32_t(w);
  c.host.notify_message = 0x464;
  Notify(&c, KVNET_EVENT_LINK, KVNET_LINK_GIVEN_UP);
  bool got = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!got && std::chrono::steady_clock::now() < deadline) {
    XEvent ev;
    // XNextEvent blocks on an empty queue and would overrun the deadline, so the loop polls with
    // XPending first.
    if (!XPending(host)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    XNextEvent(host, &ev);
    if (ev.type == ClientMessage && ev.xclient.message_type == type) {
      EXPECT_EQ(ev.xclient.data.l[0], 0x464);
      // The longs carry message, event and detail: 1 is KVNET_EVENT_LINK and 5 is
      // KVNET_LINK_GIVEN_UP.
      EXPECT_EQ(ev.xclient.data.l[1], 1);
      EXPECT_EQ(ev.xclient.data.l[2], 5);
      got = true;
    }
  }
  EXPECT_TRUE(got);
  XCloseDisplay(host);
}

TEST(Log, WritesOnlyWhenTheEnvironmentNamesAFile) {
  KVNET_Log("nothing open %d\n", 1);  // no stream: no effect, no crash
  // mkdtemp rewrites the X characters in place, so this must be a writable array and not a pointer
  // to a literal.
  char dir[] = "/tmp/tovexlogXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/sdk.log";
  setenv("TOVEXLINK_LOG", path.c_str(), 1);
  ASSERT_EQ(KVNET_Startup(0, 0, nullptr, 0), 1);
  KVNET_Log("camera %s state %d\n", "a", 3);
  // Ends logging before the file is read; the line logged afterwards must not appear in it.
  KVNET_Cleanup();
  KVNET_Log("after cleanup\n");
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "camera a state 3\n");
  // Keeps later KVNET_Startup calls in this process from logging to the deleted path. The file
  // goes before its directory because rmdir needs an empty one.
  unsetenv("TOVEXLINK_LOG");
  remove(path.c_str());
  rmdir(dir);
}

}  // namespace
