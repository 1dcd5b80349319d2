// Every way a live attempt fails, against tovex-camsim's faults and against no listener at all: the
// SDK's link events, the one log line that says why, and tovexplay's exit status for the same camera.
// Also: a password never reaches a line or a file, and a machine without a sound card gets no raw
// library text on stderr.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "camsim/camsim_process.h"
#include "integration/live_client_fixture.h"
#include "sdk/exports.h"
#include "tovexplay/temp_dir.h"
#include "tovexplay/tovexplay_process.h"

namespace {

using namespace tovex::testing;
namespace fs = std::filesystem;

// The log lines of the in-process SDK.
class LogLines {
 public:
  // A single object serves the whole process. The callback is registered with a null user pointer,
  // so this accessor is how Take finds the place to store its lines, and the tests read the same
  // object.
  static LogLines& Get() {
    static LogLines l;
    return l;
  }
  // Lines can come from SDK threads while a test reads, hence the lock. Storing the pointer's text
  // in a std::string copies it, so the line need not outlive the call.
  static void Take(int32_t level, KVNET_HANDLE, const char* line, void*) {
    LogLines& l = Get();
    std::lock_guard<std::mutex> g(l.mutex_);
    l.lines_.push_back({level, line});
  }
  // The object outlives each test, so a step that counts lines has to clear what earlier steps
  // left.
  void Clear() {
    std::lock_guard<std::mutex> g(mutex_);
    lines_.clear();
  }
  // Returns a copy taken under the lock, so a caller can loop over it at leisure while the SDK
  // goes on adding lines.
  std::vector<std::pair<int32_t, std::string>> Lines() {
    std::lock_guard<std::mutex> g(mutex_);
    return lines_;
  }

 private:
  // Guards lines_, in the callback as in the readers.
  std::mutex mutex_;
  std::vector<std::pair<int32_t, std::string>> lines_;
};

// A loopback port that nothing listens on.
uint16_t ClosedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 from the zeroed address, which makes the kernel choose a free one.
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  // Reads back the port the kernel chose. listen() is not called on the socket and it is closed
  // next, so a connect to that port is refused.
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

// One way for a camera to fail, with what is expected of both the SDK in this process and
// tovexplay. The "silence after PLAY" row, for example, expects events 1/1, 1/0 and 1/3, one
// "stream: lost" warning, and exit status 5.
struct Row {
  const char* name;
  std::vector<std::string> faults;  // --fault of the simulator; none with no_listener: nothing listens
  bool no_listener;
  const char* links;   // the link events, from the first on, up to the one that ends the attempt
  int32_t end_event;   // the detail of event 1 that ends the in-process run: 5 given up, 3 lost
  const char* reason;  // the one warning line per failed attempt, after "camera HOST:PORT: "
  int status;          // tovexplay's exit status
  int seconds;         // tovexplay's --seconds
};

// The SDK's state is process-wide, so it is started once for the suite and shared by the tests.
// Each test starts its own simulator and has to clear EventLog and LogLines before it relies on
// them.
class FailureTable : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Installed before KVNET_Startup so that start-up lines are taken too, and at debug level
    // because the password test has to see the most detailed lines.
    KVNET_SetLogCallback(KVNET_LOG_DEBUG, &LogLines::Take, nullptr);
    ASSERT_EQ(KVNET_Startup(0, 0, &EventLog::Callback, 0), 1);
    KVNET_SetWaitTime(2, 0, 0);  // one attempt, 2 s to connect
  }
  static void TearDownTestSuite() {
    // The callback is removed only after the cleanup, so Take still receives lines written while
    // the SDK shuts down.
    KVNET_Cleanup();
    KVNET_SetLogCallback(KVNET_LOG_ERROR, nullptr, nullptr);
  }
};

TEST_F(FailureTable, EachFailureGivesItsEventsOneLineWithItsReasonAndItsExitStatus) {
  // The reason column is a regular expression, not plain text: literal parentheses are escaped, as
  // in the stall row, and "closed at once" lists three wordings because the close may show up
  // while sending or while receiving.
  const Row rows[] = {
      {"no listener", {}, true, "1/1 1/5", 5, "tunnel GET: connect: Connection refused", 3, 5},
      {"tunnel 403", {"refuse-tunnel"}, false, "1/1 1/5", 5, "tunnel GET: the camera answered 403 Forbidden", 3, 5},
      {"tunnel 404", {"tunnel-not-found"}, false, "1/1 1/5", 5, "tunnel GET: the camera answered 404 Not Found", 3, 5},
      {"closed at once", {"accept-close"}, false, "1/1 1/5", 5,
       "tunnel GET: (the camera closed the connection|send: Connection reset by peer|receive: Connection reset by "
       "peer)",
       3, 5},
      {"login refused", {"describe-unauthorized"}, false, "1/1 1/5", 5, "DESCRIBE: the camera answered 401 Unauthorized",
       4, 5},
      {"describe 503", {"describe-fail"}, false, "1/1 1/5", 5,
       "DESCRIBE: the camera answered 503 Service Unavailable", 3, 5},
      {"malformed description", {"sdp-malformed"}, false, "1/1 1/5", 5,
       "DESCRIBE: malformed session description: it begins \"<html><body>camera busy\", not \"v=\"", 3, 5},
      {"drops right after PLAY", {"drop-after=0"}, false, "1/1 1/0 1/3", 3,
       "stream: lost: the camera closed the connection; reconnecting", 5, 4},
      {"silence after PLAY", {"stall-after=0"}, false, "1/1 1/0 1/3", 3,
       "stream: lost: nothing arrived for 5000 ms \\(the camera stalled\\); reconnecting", 5, 7},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = {"--size", "320x240"};
    // Each fault gets an option of its own: {"drop-after=0"} makes the arguments --size 320x240
    // --fault drop-after=0.
    for (const std::string& f : row.faults) args.insert(args.end(), {"--fault", f});
    std::string error;
    // Declared outside the branch because the same camera has to serve both the in-process run and
    // the tovexplay run.
    std::unique_ptr<CamsimProcess> camsim;
    uint16_t address = 0, http = 0;
    if (row.no_listener) {
      // Both ports are the closed one, so the client is refused whichever of them it tries.
      address = http = ClosedPort();
    } else {
      camsim = CamsimProcess::Start(args, &error);
      ASSERT_TRUE(camsim) << error;
      address = camsim->camera(0).address;
      http = camsim->camera(0).http;
    }
    const std::string name = "camera 127.0.0.1:" + std::to_string(address) + ": ";

    // The SDK in this process.
    EventLog::Get().Clear();
    // Both collectors still hold the previous row's output, which would satisfy the wait or upset
    // the count of reasons below.
    LogLines::Get().Clear();
    KVNET_HOST_PARAM p;
    // Fields not set below, such as view_enabled, user_name and password, have to be zero rather
    // than stack contents.
    memset(&p, 0, sizeof p);
    p.source_kind = 1;
    p.profile_number = 1;
    snprintf(p.server_address, sizeof p.server_address, "127.0.0.1:%u", unsigned(address));
    p.http_port_param = http;
    KVNET_HANDLE client = KVNET_ClientStart(&p);
    ASSERT_NE(client, nullptr);
    // The limit has to outlast the slowest row, where the stall is reported only after 5000 ms of
    // silence.
    EXPECT_TRUE(EventLog::Get().WaitFor(1, row.end_event, 1, 15000)) << EventLog::Get().LinkSequence();
    KVNET_ClientStop(client);
    // rfind with position 0 tests for a prefix. Events after the expected ones are allowed, since
    // a client that lost its stream starts to reconnect before it is stopped.
    EXPECT_EQ(EventLog::Get().LinkSequence().rfind(row.links, 0), 0u) << EventLog::Get().LinkSequence();
    // regex_match below has to cover the whole line, so a reason with extra text before or after
    // it does not count. The dots of the address match any character, themselves included.
    const std::regex reason(name + row.reason);
    int reasons = 0;
    std::string all;
    for (const auto& [level, line] : LogLines::Get().Lines()) {
      all += line + "\n";
      if (std::regex_match(line, reason)) {
        ++reasons;
        EXPECT_EQ(level, KVNET_LOG_WARNING) << line;
      }
      // The link changes are said too, never a failure line without its cause.
      if (level <= KVNET_LOG_WARNING) {
        // Lower level values are more severe, so this checks warnings and errors: each has to
        // begin with the camera's name.
        EXPECT_EQ(line.rfind(name, 0), 0u) << line;
      }
    }
    // None would mean a silent failure, and two would mean that one attempt was reported twice.
    EXPECT_EQ(reasons, 1) << all;
    // Only an attempt that never connected is given up. The rows that end with 3 lose a running
    // stream and reconnect, so they have no such line. The "1" in the text follows from the single
    // attempt set in SetUpTestSuite.
    if (row.end_event == 5) {
      EXPECT_NE(all.find(name + "connect: given up after 1 failed attempt\n"), std::string::npos) << all;
    }

    // tovexplay against the same camera.
    TempDir dir;
    // The limits repeat those of the in-process run: 2 s to connect and no retry. The run time
    // differs by row, as the stall needs 7 s to leave room for the 5000 ms of silence.
    auto player = TovexplayProcess::Start({"127.0.0.1:" + std::to_string(address), "--http-port",
                                           std::to_string(http), "--headless", "--seconds",
                                           std::to_string(row.seconds), "--timeout", "2", "--retries", "0",
                                           "--retry-wait", "0", "--output-dir", dir.path.string()});
    ASSERT_TRUE(player);
    EXPECT_EQ(player->Wait(30000), row.status) << player->Out() << player->Err();
    const auto err = player->ErrLines();
    ASSERT_FALSE(err.empty());
    bool shown = false;
    for (const std::string& line : err) {
      EXPECT_EQ(line.rfind("tovexplay: ", 0), 0u) << line;
      // The player prints the SDK's own line behind its prefix, so the row's pattern serves for
      // both runs.
      if (std::regex_match(line, std::regex("tovexplay: warning: " + name + row.reason))) shown = true;
    }
    EXPECT_TRUE(shown) << player->Err();
    // The last line says what failed.
    const char* last = row.status == 4 ? "tovexplay: login refused by " : row.status == 3 ? "tovexplay: cannot reach "
                                                                                         : "tovexplay: connected to ";
    // The expected opening follows from the exit status: 4 is a refused login, 3 an unreachable
    // camera, and the remaining rows have 5, where the connection was made but no picture came.
    EXPECT_EQ(err.back().rfind(last, 0), 0u) << err.back();
    if (row.status == 5) {
      EXPECT_NE(err.back().find("no picture arrived"), std::string::npos) << err.back();
    }
  }
}

// The counterpart to the table: this fault must not make the attempt fail. The run has to end with
// status 0, report the 320x240 that the simulator was given, and leave stderr empty.
TEST_F(FailureTable, DescriptionWithoutContentLengthPlays) {
  std::string error;
  auto camsim = CamsimProcess::Start({"--size", "320x240", "--fault", "sdp-no-length"}, &error);
  ASSERT_TRUE(camsim) << error;
  TempDir dir;
  auto player = TovexplayProcess::Start({"127.0.0.1:" + std::to_string(camsim->camera(0).address), "--http-port",
                                         std::to_string(camsim->camera(0).http), "--headless", "--seconds", "3",
                                         "--timeout", "2", "--retries", "0", "--output-dir", dir.path.string()});
  ASSERT_TRUE(player);
  EXPECT_EQ(player->Wait(30000), 0) << player->Out() << player->Err();
  EXPECT_NE(player->Out().find("stream received, H.264 320x240"), std::string::npos) << player->Out();
  EXPECT_TRUE(player->ErrLines().empty()) << player->Err();
}

// The line that a refused export wrote: exactly one warning naming the client and the step.
void ExpectOneLine(const std::string& expected) {
  // Info and debug lines are not counted, but they go into the message shown when the count is
  // wrong.
  const auto lines = LogLines::Get().Lines();
  int seen = 0;
  std::string all;
  for (const auto& [level, line] : lines) {
    all += line + "\n";
    if (level <= KVNET_LOG_WARNING) {
      ++seen;
      EXPECT_EQ(line, expected);
    }
  }
  EXPECT_EQ(seen, 1) << all;
  // Leaves the log empty for the next step, so calls can follow one another. Before the first of
  // them the caller has to clear the log itself.
  LogLines::Get().Clear();
}

// Walks one connected client through refused calls. Each call has to return 0 and write exactly
// one warning, which ExpectOneLine compares in full and then clears.
TEST_F(FailureTable, RecordSnapshotAndControlRefusalsSayWhy) {
  std::string error;
  auto camsim = CamsimProcess::Start({"--size", "320x240"}, &error);
  ASSERT_TRUE(camsim) << error;
  EventLog::Get().Clear();
  KVNET_HOST_PARAM p;
  memset(&p, 0, sizeof p);
  p.source_kind = 1;
  p.view_enabled = 1;
  p.profile_number = 1;
  snprintf(p.server_address, sizeof p.server_address, "127.0.0.1:%u", unsigned(camsim->camera(0).address));
  p.http_port_param = camsim->camera(0).http;
  KVNET_HANDLE client = KVNET_ClientStart(&p);
  ASSERT_NE(client, nullptr);
  // Waits until the stream is connected, so the refusals below are about the paths and not about a
  // missing connection.
  ASSERT_TRUE(EventLog::Get().WaitFor(1, 0));
  const std::string name = "camera 127.0.0.1:" + std::to_string(camsim->camera(0).address) + ": ";
  TempDir dir;
  const std::string afile = (dir.path / "afile").string();
  // The temporary stream closes at the end of this statement, so a regular file exists by the time
  // a path below uses it as a folder and gets "Not a directory".
  std::ofstream(afile) << "x";
  // Drops the lines of the connection itself, which the first ExpectOneLine would otherwise see.
  LogLines::Get().Clear();

  EXPECT_EQ(KVNET_ClientStartRecord(client, "OUT.avi", 0), 0);
  ExpectOneLine(name + "start recording: \"OUT.avi\" is a bare file name, which is refused: the path must name "
                       "its folder (e.g. ./OUT.avi)");
  EXPECT_EQ(KVNET_ClientStartRecord(client, nullptr, 0), 0);
  ExpectOneLine(name + "start recording: no path given");
  EXPECT_EQ(KVNET_ClientStartRecord(client, (afile + "/rec.avi").c_str(), 0), 0);
  ExpectOneLine(name + "start recording: \"" + afile + "/rec.avi\": Not a directory");
  EXPECT_EQ(KVNET_ClientStartAlarmRecord(client, "OUT.alarm", 10), 0);
  ExpectOneLine(name + "start alarm recording: \"OUT.alarm\" is a bare file name, which is refused: the path must "
                       "name its folder (e.g. ./OUT.alarm)");
  EXPECT_EQ(KVNET_ClientCapturePicture(client, "snap.jpg"), 0);
  ExpectOneLine(name + "snapshot: \"snap.jpg\" is a bare file name, which is refused: the path must name its "
                       "folder (e.g. ./snap.jpg)");
  EXPECT_EQ(KVNET_ClientCapturePicture(client, (dir.path.string() + "/").c_str()), 0);
  ExpectOneLine(name + "snapshot: \"" + dir.path.string() + "/\" names a folder, not a file");
  // A path that names its folder is taken, without a line.
  const std::string avi = (dir.path / "rec.avi").string();
  EXPECT_EQ(KVNET_ClientStartRecord(client, avi.c_str(), 0), 1);
  EXPECT_EQ(KVNET_ClientStopRecord(client), 1);
  for (const auto& [level, line] : LogLines::Get().Lines()) EXPECT_GT(level, KVNET_LOG_WARNING) << line;

  // Talk that the camera refuses: the talk thread says so, and tries again later.
  ASSERT_EQ(camsim->Control("fault talk-refuse"), "ok");
  LogLines::Get().Clear();
  // Returns 1 even though the camera will refuse: the refusal is met later on the talk thread and
  // shows only in the log.
  EXPECT_EQ(KVNET_ClientStartTalk(client), 1);
  const std::string refused = name + "talk: the camera refused talk: \"HTTP/1.0 403 Forbidden\"; retrying in 10000 ms";
  bool said = false;
  // Polls at most 100 times 50 ms, about 5 s. That is less than the 10000 ms before the next try,
  // so the line has to come from the first one.
  for (int i = 0; i < 100 && !said; ++i) {
    for (const auto& [level, line] : LogLines::Get().Lines()) said = said || (line == refused && level == KVNET_LOG_WARNING);
    if (!said) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(said) << refused;
  KVNET_ClientStopTalk(client);
  KVNET_ClientStop(client);

  // A camera page that cannot be reached.
  const uint16_t closed = ClosedPort();
  // The parameter block is used again with only the address, HTTP port and view setting changed.
  snprintf(p.server_address, sizeof p.server_address, "127.0.0.1:%u", unsigned(closed));
  p.http_port_param = closed;
  p.view_enabled = 0;
  client = KVNET_ClientStart(&p);
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(EventLog::Get().WaitFor(1, 5));
  // The failed connection wrote warnings of its own. They are cleared after the client has given
  // up, so only the camera page's line is counted next.
  LogLines::Get().Clear();
  // The client remains a valid handle after giving up, until KVNET_ClientStop. The call makes its
  // own connection to the HTTP port and fails there.
  EXPECT_EQ(KVNET_ClientPTZCtrl(client, 1, 1, 0, 5), 0);
  ExpectOneLine("camera 127.0.0.1:" + std::to_string(closed) + ": camera page ptz.cgi: connect to HTTP port " +
                std::to_string(closed) + ": Connection refused");
  KVNET_ClientStop(client);
}

// Every file below folder, read whole.
std::vector<std::pair<std::string, std::string>> FilesBelow(const fs::path& folder) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    // Binary mode and a std::string keep zero bytes, so a search also covers what follows them in
    // a recording or a picture.
    std::ifstream in(entry.path(), std::ios::binary);
    files.push_back({entry.path().string(), std::string(std::istreambuf_iterator<char>(in), {})});
  }
  return files;
}

TEST_F(FailureTable, APasswordReachesNoLogLineAndNoFile) {
  // A string this unusual does not turn up by chance, so finding it anywhere means that the
  // password got there.
  const std::string marker = "PW-MARKER-7f3a";
  std::string error;
  auto camsim = CamsimProcess::Start({"--size", "320x240", "--fault", "describe-unauthorized"}, &error);
  ASSERT_TRUE(camsim) << error;
  const uint16_t address = camsim->camera(0).address, http = camsim->camera(0).http;

  // In this process, every line at every level: a refused login, and a login written into the address.
  LogLines::Get().Clear();
  for (const std::string& host : {std::string("127.0.0.1"), "admin:" + marker + "@127.0.0.1"}) {
    EventLog::Get().Clear();
    KVNET_HOST_PARAM p;
    memset(&p, 0, sizeof p);
    p.source_kind = 1;
    p.profile_number = 1;
    snprintf(p.server_address, sizeof p.server_address, "%s:%u", host.c_str(), unsigned(address));
    p.http_port_param = http;
    snprintf(p.user_name, sizeof p.user_name, "admin");
    snprintf(p.password, sizeof p.password, "%s", marker.c_str());
    KVNET_HANDLE client = KVNET_ClientStart(&p);
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(EventLog::Get().WaitFor(1, 5, 1, 15000)) << EventLog::Get().LinkSequence();
    uint8_t b[3], c[3], s[3], h[3];
    // These calls are made for the lines they may log with a login at hand, so their results are
    // not checked.
    KVNET_ClientGetVideoParam(client, b, c, s, h);
    KVNET_ClientPTZCtrl(client, 1, 1, 0, 5);
    KVNET_ClientStop(client);
  }
  const auto lines = LogLines::Get().Lines();
  // Without a minimum, the search below would also pass on an empty log.
  EXPECT_GE(lines.size(), 4u);
  for (const auto& [level, line] : lines) EXPECT_EQ(line.find(marker), std::string::npos) << line;

  // tovexplay with its own log file, recordings and a snapshot of a camera that plays.
  auto good = CamsimProcess::Start({"--size", "320x240"}, &error);
  ASSERT_TRUE(good) << error;
  TempDir dir;
  // The output folder lies inside dir, beside sdk.log, so one walk from dir.path covers the SDK's
  // log and what the player writes.
  const fs::path out = dir.path / "out";
  // The password goes in through the environment. -vv and the debug level make the player and the
  // SDK say as much as they can, which makes the search strict.
  auto player = TovexplayProcess::Start(
      {"127.0.0.1:" + std::to_string(good->camera(0).address), "--http-port", std::to_string(good->camera(0).http),
       "--user", "admin", "--headless", "--seconds", "3", "--record", "--alarm-record", "--snapshot", "-vv",
       "--output-dir", out.string()},
      {"TOVEXPLAY_PASSWORD=" + marker, "TOVEXLINK_LOG=" + (dir.path / "sdk.log").string(),
       "TOVEXLINK_LOG_LEVEL=debug"});
  ASSERT_TRUE(player);
  EXPECT_EQ(player->Wait(30000), 0) << player->Out() << player->Err();
  EXPECT_EQ(player->Out().find(marker), std::string::npos);
  EXPECT_EQ(player->Err().find(marker), std::string::npos);
  const auto files = FilesBelow(dir.path);
  EXPECT_GE(files.size(), 3u);  // the recording, the alarm recording, the snapshot (the log file when it has lines)
  for (const auto& [path, bytes] : files) EXPECT_EQ(bytes.find(marker), std::string::npos) << path;
}

// Outside the FailureTable fixture, because only the player's process is examined and the SDK is
// not used in this one.
TEST(NoSoundCard, NothingReachesStderrButTheLogsLines) {
  std::string error;
  auto camsim = CamsimProcess::Start({"--size", "320x240"}, &error);
  ASSERT_TRUE(camsim) << error;
  TempDir dir;
  const fs::path config = dir.path / "empty-alsa.conf";
  // ALSA takes its configuration from the file named by ALSA_CONFIG_PATH, so the player's sound
  // set-up comes from here and not from the machine that runs the test.
  std::ofstream(config.string()) << "";
  for (const char* verbosity : {"-q", "-v", "-vv"}) {
    SCOPED_TRACE(verbosity);
    auto player = TovexplayProcess::Start({"127.0.0.1:" + std::to_string(camsim->camera(0).address), "--http-port",
                                           std::to_string(camsim->camera(0).http), "--headless", "--seconds", "3",
                                           verbosity, "--output-dir", (dir.path / "out").string()},
                                          {"ALSA_CONFIG_PATH=" + config.string()});
    ASSERT_TRUE(player);
    EXPECT_EQ(player->Wait(30000), 0) << player->Out() << player->Err();
    const auto err = player->ErrLines();
    // Two forms of line are allowed: one with a level and the camera's name, or ALSA's own words
    // passed on as an SDK debug line. Text that a library prints straight to stderr fits neither.
    // With -q there may be no line to check.
    for (const std::string& line : err) {
      EXPECT_TRUE(std::regex_search(line, std::regex("^tovexplay: (error|warning|info|debug): camera 127\\.0\\.0\\.1:|"
                                                     "^tovexplay: debug: sdk: ALSA: ")))
          << line;
    }
    const std::string all = player->Err();
    // Expected by option: -q shows neither the sound warning nor ALSA's words, -v the warning
    // alone, and -vv both.
    const bool sound_line = all.find("sound: the sound output cannot be opened: no sound device") != std::string::npos;
    // -q shows only errors; from -v on, the sound device's warning is shown, and with -vv ALSA's own words.
    EXPECT_EQ(sound_line, std::string(verbosity) != "-q") << all;
    // An equality and not an implication: ALSA's words have to be present with -vv and absent with
    // the other two.
    EXPECT_EQ(all.find("sdk: ALSA: ") != std::string::npos, std::string(verbosity) == "-vv") << all;
  }
}

}  // namespace
