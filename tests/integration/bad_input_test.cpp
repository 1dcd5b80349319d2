// Bad input from the host at every export: a null handle (each export yields its failure value and
// does nothing; KVNET_ClientSetWnd answers 1 and KVNET_GetClientState 0xFFFF), null pointers beside a
// valid handle, null, empty, over-long and unusable paths (refused, never cut short into the name of
// another file, nothing created), and odd camera addresses in the host record (no crash, a client
// that stops at once).
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "integration/live_client_fixture.h"

namespace {

using namespace tovex::testing;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Every answer is widened to int64_t so that one table can hold exports with different return
// types. The name is used only to label a failed comparison.
struct Call {
  const char* name;
  std::function<int64_t()> call;
  int64_t expected;
};

// Reduces a returned pointer to 1 or 0, so a table row can expect 0 for "returned null" and sit
// beside the numeric answers.
int64_t P(const void* p) { return p ? 1 : 0; }

// Builds the rows without calling anything; the exports run later, when the test walks the table.
// Most lambdas capture the null handle by value. The buffers are static because the lambdas run
// after this function has returned, and statics are used without being captured, which is why the
// rows with an empty capture list can still name a and b.
std::vector<Call> NullHandleCalls() {
  KVNET_HANDLE h = nullptr;
  static KVNET_CLIENT_PARAM param;
  static KVNET_MD_INFO md;
  static int32_t a, b;
  static uint8_t v[4][3];
  // Three forms of row appear here: numeric answers are cast, pointer answers go through P, and
  // exports without a result use a comma expression that yields 0. A row of the last kind can only
  // show that the call returns.
  return {
      {"GetClientState", [=] { return int64_t(KVNET_GetClientState(h)); }, KVNET_LINK_NO_CLIENT},
      {"GetClientParam", [=] { return int64_t(KVNET_GetClientParam(h, &param)); }, 0},
      {"GetBitStreamInfo", [=] { return int64_t(KVNET_GetBitStreamInfo(h, &a, &b)); }, 0},
      {"ClientStartView", [=] { return int64_t(KVNET_ClientStartView(h)); }, 0},
      {"ClientStopView", [=] { return int64_t(KVNET_ClientStopView(h)); }, 0},
      {"SetRestoreFrame", [=] { return P(KVNET_SetRestoreFrame(h, 1)); }, 0},
      {"SetVertBlank", [=] { return P(KVNET_SetVertBlank(h, 1)); }, 0},
      {"ClientStop", [=] { return int64_t(KVNET_ClientStop(h)); }, 0},
      {"CloseFile", [=] { return int64_t(KVNET_CloseFile(h)); }, 0},
      {"ReplaySeek", [=] { return int64_t(KVNET_ReplaySeek(h, 10)); }, 0},
      {"ReplayCurTime", [=] { return int64_t(KVNET_ReplayCurTime(h)); }, 0},
      {"ReplayTotalTime", [=] { return int64_t(KVNET_ReplayTotalTime(h)); }, 0},
      {"ReplayPause", [=] { return int64_t(KVNET_ReplayPause(h)); }, 0},
      {"ReplayContinue", [=] { return int64_t(KVNET_ReplayContinue(h)); }, 0},
      {"ReplayStepByStep", [=] { return int64_t(KVNET_ReplayStepByStep(h)); }, 0},
      {"SpeedFast", [=] { return int64_t(KVNET_SpeedFast(h)); }, 0},
      {"SpeedSlow", [=] { return int64_t(KVNET_SpeedSlow(h)); }, 0},
      {"SpeedNormal", [=] { return int64_t(KVNET_SpeedNormal(h)); }, 0},
      {"ClientRotate180", [=] { return P(KVNET_ClientRotate180(h, 1)); }, 0},
      {"ClientVerticalFlip", [=] { return P(KVNET_ClientVerticalFlip(h, 1)); }, 0},
      {"ClientShowMDRegion", [=] { return int64_t(KVNET_ClientShowMDRegion(h, 1)); }, 0},
      {"ClientSetStreamPlayMode", [=] { return P(KVNET_ClientSetStreamPlayMode(h, 1)); }, 0},
      {"VideoEnhanceMode", [=] { return KVNET_VideoEnhanceMode(h, 1), int64_t(0); }, 0},
      {"ClientSetWnd", [=] { return int64_t(KVNET_ClientSetWnd(h, 0)); }, 1},
      {"ClientRefreshWnd", [=] { return int64_t(KVNET_ClientRefreshWnd(h)); }, 0},
      {"ClientCapturePicture", [=] { return int64_t(KVNET_ClientCapturePicture(h, "/tmp/x/never.jpg")); }, 0},
      {"ClientStartRecord", [=] { return int64_t(KVNET_ClientStartRecord(h, "/tmp/x/never.avi", 0)); }, 0},
      {"ClientStopRecord", [=] { return int64_t(KVNET_ClientStopRecord(h)); }, 0},
      {"ClientStartAlarmRecord", [=] { return int64_t(KVNET_ClientStartAlarmRecord(h, "/tmp/x/never.264", 5)); }, 0},
      {"ClientStopAlarmRecord", [=] { return int64_t(KVNET_ClientStopAlarmRecord(h)); }, 0},
      {"GetRecordError", [=] { return int64_t(KVNET_GetRecordError(h, 0, &a)); }, 0},
      {"SetPreRecord", [=] { return int64_t(KVNET_SetPreRecord(h, 5)); }, 0},
      {"ClientStartSegmentedRecord", [=] { return int64_t(KVNET_ClientStartSegmentedRecord(h, "/tmp/x", "p", 3)); }, 0},
      {"ClientGetRecordPath", [=] { return int64_t(KVNET_ClientGetRecordPath(h, nullptr, 0)); }, 0},
      {"ClientPlayAudio", [=] { return int64_t(KVNET_ClientPlayAudio(h)); }, 0},
      {"ClientStopAudio", [=] { return int64_t(KVNET_ClientStopAudio(h)); }, 0},
      {"ClientStartTalk", [=] { return int64_t(KVNET_ClientStartTalk(h)); }, 0},
      {"ClientStopTalk", [=] { return KVNET_ClientStopTalk(h), int64_t(0); }, 0},
      {"ClientStartTalkFromHost", [=] { return int64_t(KVNET_ClientStartTalkFromHost(h)); }, 0},
      {"ClientTalkSamples", [=] { static const int16_t s[4] = {}; return int64_t(KVNET_ClientTalkSamples(h, s, 4)); }, -1},
      {"SetPictureCallback", [=] { return int64_t(KVNET_SetPictureCallback(h, nullptr, nullptr)); }, 0},
      {"GetPictureFaults", [=] { return int64_t(KVNET_GetPictureFaults(h)); }, 0},
      {"RequestPicture", [=] { return int64_t(KVNET_RequestPicture(h, 0, 0, nullptr, nullptr)); }, 0},
      {"PollPicture", [=] { return int64_t(KVNET_PollPicture(h, nullptr, 0, &a, &b)); }, KVNET_PICTURE_NONE},
      {"ClientPTZCtrl", [=] { return int64_t(KVNET_ClientPTZCtrl(h, 1, 0, 0, 5)); }, 0},
      {"ClientGetVideoParam", [=] { return int64_t(KVNET_ClientGetVideoParam(h, v[0], v[1], v[2], v[3])); }, 0},
      {"ClientSetVideoParam", [=] { return int64_t(KVNET_ClientSetVideoParam(h, 1, 2, 3, 4, 0)); }, 0},
      {"ClientGetMDInfo", [=] { return int64_t(KVNET_ClientGetMDInfo(h, &md)); }, 0},
      {"ClientSaveMDInfo", [=] { return int64_t(KVNET_ClientSaveMDInfo(h, &md)); }, 0},
      {"ClientSaveMDSensitive", [=] { return int64_t(KVNET_ClientSaveMDSensitive(h, 3)); }, 0},
      {"ClientStopAlarm", [=] { return int64_t(KVNET_ClientStopAlarm(h, 1)); }, 0},
      {"ClientStart(null record)", [] { return P(KVNET_ClientStart(nullptr)); }, 0},
      {"OpenFile(null path)", [] { return P(KVNET_OpenFile(nullptr, 0, 0)); }, 0},
      {"DcFrameRect", [] { return int64_t(KVNET_DcFrameRect(nullptr, 0, 0, 10, 10, 0)); }, 0},
      {"DcFillRect", [] { return int64_t(KVNET_DcFillRect(nullptr, 0, 0, 10, 10, 0)); }, 0},
      {"DcTextOut", [] { return int64_t(KVNET_DcTextOut(nullptr, 0, 0, "x", 0)); }, 0},
      {"DcLine", [] { return int64_t(KVNET_DcLine(nullptr, 0, 0, 10, 10, 1, 0)); }, 0},
      {"DcGetSize", [] { return int64_t(KVNET_DcGetSize(nullptr, &a, &b)); }, 0},
      {"DcGetCairo", [] { return P(KVNET_DcGetCairo(nullptr)); }, 0},
      {"Log(null format)", [] { return KVNET_Log(nullptr), int64_t(0); }, 0},
  };
}

// Each test gets a freshly started SDK and a temporary folder of its own, so the tests share no
// files and no recorded events.
struct BadInput : ::testing::Test {
  void SetUp() override {
    // Cleared before the SDK starts, so that events left by an earlier test cannot satisfy or
    // spoil a wait in this one.
    EventLog::Get().Clear();
    ASSERT_EQ(KVNET_Startup(0, 0, EventLog::Callback, 0), 1);
    // A writable array, not a pointer to a literal, because mkdtemp replaces the six X characters
    // in place.
    char tmpl[] = "/tmp/badinputXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    // The SDK goes down before the folder is deleted, so that files are not removed from under a
    // running client.
    KVNET_Cleanup();
    // With an error_code, remove_all reports a failed deletion here instead of throwing, and a
    // folder left behind does not fail the test.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // A client whose camera is never there: its objects exist, it waits between attempts.
  KVNET_HANDLE StartUnreachable(const char* address = "127.0.0.1") {
    // Has to precede KVNET_ClientStart. The odd-address test sets 1, 0, 0 instead, and there it
    // waits for the client to give up.
    KVNET_SetWaitTime(1, -1, 30);
    KVNET_HOST_PARAM p{};
    p.source_kind = 1;
    p.view_enabled = 1;
    snprintf(p.server_address, sizeof p.server_address, "%s", address);
    p.http_port_param = 1;  // refused at once
    return KVNET_ClientStart(&p);
  }
  // Lists paths only, at every depth. Comparing two listings shows an entry that was added or
  // removed, but not one whose content changed.
  std::vector<std::string> Listing() {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir)) names.push_back(e.path().string());
    return names;
  }
  fs::path dir;
};

TEST_F(BadInput, EveryExportTakesANullHandleWithoutEffect) {
  // EXPECT rather than ASSERT, so one wrong answer does not hide the exports after it.
  for (const Call& c : NullHandleCalls()) EXPECT_EQ(c.call(), c.expected) << c.name;
  EXPECT_FALSE(fs::exists("/tmp/x/never.jpg"));
  EXPECT_FALSE(fs::exists("/tmp/x/never.avi"));
}

TEST_F(BadInput, NullPointersBesideAValidHandleAreRefused) {
  KVNET_HANDLE client = StartUnreachable();
  // Must be an ASSERT: a null client would also answer 0 to several calls below, and the checks
  // would then pass without testing the null pointers.
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(KVNET_GetClientParam(client, nullptr), 0);
  EXPECT_EQ(KVNET_GetBitStreamInfo(client, nullptr, nullptr), 1);  // each pointer is optional
  EXPECT_EQ(KVNET_ClientGetMDInfo(client, nullptr), 0);
  EXPECT_EQ(KVNET_ClientSaveMDInfo(client, nullptr), 0);
  EXPECT_EQ(KVNET_ClientGetVideoParam(client, nullptr, nullptr, nullptr, nullptr), 0);  // no camera
  EXPECT_EQ(KVNET_ClientStop(client), 1);
}

TEST_F(BadInput, BadPathsAreRefusedAndCreateNothing) {
  KVNET_HANDLE client = StartUnreachable();
  ASSERT_NE(client, nullptr);
  const std::string in = dir.string() + "/";
  // Has to exist, so that the path ending in "sub/" names a real folder and fails for want of a
  // file name.
  fs::create_directories(dir / "sub");
  {
    // This empty file is used twice: as a parent that cannot be a folder in "plain/x.avi", and at
    // the end as a file that is not a recording.
    FILE* f = fopen((dir / "plain").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
  }
  // Taken after "sub" and "plain" are made, so both belong to the expected state and any further
  // entry is the SDK's doing.
  const auto before = Listing();
  // 256 characters and more: the record keeps 255 and a NUL, so a longer path is refused whole.
  const std::string long_name = in + std::string(256 - in.size(), 'a') + ".avi";
  // With the 20-character folder prefix this is 70020 characters. A length kept in 16 bits would
  // wrap to 4484.
  const std::string very_long = in + std::string(70000, 'b');
  // The "256 characters" path is really 260 long: 20 for the folder, 236 letters and ".avi". Cut
  // to 255 it would still be a legal file name of 235 letters, so a truncating export would leave
  // a file that the listing shows.
  const std::vector<std::pair<const char*, std::string>> paths = {
      {"empty", ""},
      {"256 characters", long_name},
      {"70 000 characters", very_long},
      {"folder that is a file", in + "plain/x.avi"},
      {"the folder itself", in + "sub/"},
      {"folder that cannot be made", "/proc/self/none/x.avi"},
  };
  for (const auto& [what, path] : paths) {
    // Traces the short label instead of the path, which keeps 70000 characters out of a failure
    // message.
    SCOPED_TRACE(what);
    EXPECT_EQ(KVNET_ClientStartRecord(client, path.c_str(), 0), 0);
    EXPECT_EQ(KVNET_ClientStartAlarmRecord(client, path.c_str(), 5), 0);
    EXPECT_EQ(KVNET_ClientCapturePicture(client, path.c_str()), 0);
    EXPECT_EQ(KVNET_OpenFile(path.c_str(), 0, 0), nullptr);
  }
  EXPECT_EQ(KVNET_ClientStartRecord(client, nullptr, 0), 0);
  EXPECT_EQ(KVNET_ClientStartAlarmRecord(client, nullptr, 5), 0);
  EXPECT_EQ(KVNET_ClientCapturePicture(client, nullptr), 0);
  // Nothing was begun: stopping is the "no recording" answer.
  EXPECT_EQ(KVNET_ClientStopRecord(client), 1);
  EXPECT_EQ(KVNET_ClientStopAlarmRecord(client), 1);
  // Allows 100 ms for a stop event that must not come; the check passes when the wait runs out.
  EXPECT_FALSE(EventLog::Get().WaitFor(KVNET_EVENT_RECORD, KVNET_RECORD_STOPPED, 1, 100));
  // Compared after the stop calls and the wait, so that a file created late, or only on stopping,
  // is noticed too.
  EXPECT_EQ(Listing(), before);
  EXPECT_EQ(KVNET_ClientStop(client), 1);
  // A file that is not a recording opens no file client.
  EXPECT_EQ(KVNET_OpenFile((dir / "plain").c_str(), 0, 0), nullptr);
  // On Linux a folder can be opened for reading and only the read fails, so a successful open
  // alone must not count as a recording.
  EXPECT_EQ(KVNET_OpenFile(dir.c_str(), 0, 0), nullptr);
}

TEST_F(BadInput, OddCameraAddressesMakeClientsThatStopAtOnce) {
  // Every host part is empty or numeric, so that nothing asks a name server.
  std::string unterminated = "127.0.0.1:" + std::string(151, '9');  // fills all 161 bytes, no NUL
  // The ports probe number parsing: 65536 would wrap to 0 in 16 bits, -1 would become 65535, and
  // the long run of nines does not fit in 64 bits.
  const std::vector<std::string> addresses = {"", ":", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536",
                                              "127.0.0.1:-1", "127.0.0.1:99999999999999999999", ":::",
                                              "127.0.0.1:80:90"};
  // Makes each client give up instead of retrying on and on, which is the event the loop waits
  // for.
  KVNET_SetWaitTime(1, 0, 0);
  // Runs one round past the list: indices 0 to 8 take the nine addresses, and index 9 takes the
  // unterminated one.
  for (size_t i = 0; i <= addresses.size(); ++i) {
    KVNET_HOST_PARAM p{};
    p.source_kind = 1;
    p.view_enabled = 1;
    const std::string& a = i < addresses.size() ? addresses[i] : unterminated;
    SCOPED_TRACE(i < addresses.size() ? a : "161 bytes without a NUL");
    // memcpy, since snprintf would add a NUL and spoil the unterminated case. The minimum bounds
    // the copy to the field, and shorter addresses end in the zeros of the freshly initialised
    // record.
    memcpy(p.server_address, a.data(), std::min(a.size(), sizeof p.server_address));
    memset(p.user_name, 'u', sizeof p.user_name);  // unterminated as well
    memset(p.password, 'p', sizeof p.password);
    p.http_port_param = 1;
    // Without this, the "given up" event of the previous round would end the wait at once.
    EventLog::Get().Clear();
    KVNET_HANDLE client = KVNET_ClientStart(&p);
    // Even an unusable address yields a handle; the failure arrives later as a link event.
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(EventLog::Get().WaitFor(KVNET_EVENT_LINK, KVNET_LINK_GIVEN_UP, 1, 10000))
        << EventLog::Get().LinkSequence();
    // The client has given up but its handle is still valid, so camera commands must answer 0 for
    // lack of a connection.
    EXPECT_EQ(KVNET_ClientPTZCtrl(client, 1, 0, 0, 5), 0);
    EXPECT_EQ(KVNET_ClientStopAlarm(client, 1), 0);
    // Timing starts only now, so the two-second limit covers the stop alone and not the connection
    // attempts.
    const auto t0 = Clock::now();
    EXPECT_EQ(KVNET_ClientStop(client), 1);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
  }
}

}  // namespace
