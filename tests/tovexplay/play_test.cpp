// tovexplay --play: recordings made by tovexplay itself (alarm recording and AVI) are played back
// headless to their end, and in a window on Xvfb with the replay keys --help lists (X key events; effects on the terminal, in the
// status lines and in the window).
#include <gtest/gtest.h>
// After gtest: Xlib's macros clash with its names.
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>

#include "camsim/camsim_process.h"
#include "tovexplay/temp_dir.h"
#include "tovexplay/tovexplay_process.h"
#include "tovexplay/x11_keys.h"

namespace {

// The window's UTF-8 title (the speeds are written with ¼ and ×).
std::string NetTitle(Display* d, Window w) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, 1024, False,
                         XInternAtom(d, "UTF8_STRING", False), &type, &format, &count, &after, &data) == Success &&
      data != nullptr) {
    title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  return title;
}

// Waits up to 8 s for the condition.
bool WaitFor(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

using namespace tovex::testing;
namespace fs = std::filesystem;

// An alarm recording and an AVI of a few seconds of the simulator, made by tovexplay.
class TovexplayPlay : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    auto camsim = CamsimProcess::Start({"--size", "320x240", "--gop", "10", "--noise", "0"}, &error);
    ASSERT_TRUE(camsim) << error;
    auto p = TovexplayProcess::Start({"127.0.0.1:" + std::to_string(camsim->camera(0).address), "--http-port",
                                      std::to_string(camsim->camera(0).http), "--headless", "--seconds", "7",
                                      "--alarm-record", "--record", "--output-dir", dir.path.string()});
    ASSERT_TRUE(p);
    ASSERT_EQ(p->Wait(30000), 0) << p->Out() << p->Err();
    std::smatch m;
    const std::string out = p->Out();
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(alarm recording: +(\S+) )"))) << out;
    alarm = m[1];
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(  recording: +(\S+) )"))) << out;
    avi = m[1];
  }

  TempDir dir;
  std::string alarm, avi;
};

TEST_F(TovexplayPlay, HeadlessPlaysAnAlarmRecordingToItsEnd) {
  auto p = TovexplayProcess::Start({"--play", alarm, "--headless", "--seconds", "60", "--snapshot", "--output-dir",
                                    (dir.path / "snaps").string()});
  ASSERT_TRUE(p);
  // The run ends at the end of the file, long before its 60 s.
  ASSERT_EQ(p->Wait(30000), 0) << p->Out() << p->Err();
  const std::string out = p->Out();
  EXPECT_NE(out.find("end of file"), std::string::npos) << out;
  EXPECT_NE(out.find("H.264 320x240"), std::string::npos) << out;
  EXPECT_NE(out.find("snapshot saved: " + (dir.path / "snaps").string()), std::string::npos) << out;
}

// tovexplay asks the SDK for its own AVI recordings: they play to their end like an alarm recording.
TEST_F(TovexplayPlay, HeadlessPlaysItsOwnAviRecordingToItsEnd) {
  auto p = TovexplayProcess::Start({"--play", avi, "--headless", "--seconds", "60", "--snapshot", "--output-dir",
                                    (dir.path / "snaps").string()});
  ASSERT_TRUE(p);
  ASSERT_EQ(p->Wait(30000), 0) << p->Out() << p->Err();
  const std::string out = p->Out();
  EXPECT_NE(out.find("end of file"), std::string::npos) << out;
  EXPECT_NE(out.find("H.264 320x240 at 25 pictures/s"), std::string::npos) << out;
  EXPECT_NE(out.find("snapshot saved: " + (dir.path / "snaps").string()), std::string::npos) << out;
}

TEST_F(TovexplayPlay, AnAviRecordingWithoutItsIndexIsRefusedWithTheSdksReasonAndOneLine) {
  // The first half of the recording, as a killed player leaves it: no index.
  const std::string cut = (dir.path / "cut.avi").string();
  fs::copy_file(avi, cut);
  fs::resize_file(cut, fs::file_size(cut) / 2);
  auto p = TovexplayProcess::Start({"--play", cut, "--headless"});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Wait(15000), 7) << p->Out() << p->Err();  // kExitFileError
  // The SDK's warning says why it refused the file; the player's one line says what to do.
  const auto err = p->ErrLines();
  ASSERT_EQ(err.size(), 2u) << p->Err();
  EXPECT_NE(err[0].find("warning: file " + cut + ": open: "), std::string::npos) << err[0];
  EXPECT_NE(err[1].find("is not a recording tovexplay can play"), std::string::npos) << err[1];
  EXPECT_NE(err[1].find("--repair"), std::string::npos) << err[1];
}

// The playing position of the newest status line from line `from` on ("file playing, 3/6 s, ...").
int Position(TovexplayProcess& p, size_t from, std::string* state = nullptr) {
  const std::regex status(R"(file (\w[\w ]*), (\d+)/(\d+) s, speed)");
  int position = -1;
  const auto lines = p.OutLines();
  for (size_t i = from; i < lines.size(); ++i) {
    std::smatch m;
    if (std::regex_search(lines[i], m, status)) {
      position = std::stoi(m[2]);
      if (state != nullptr) *state = m[1];
    }
  }
  return position;
}

// The keys on both kinds of recording tovexplay makes: its alarm recording and its AVI recording.
void ExpectTheReplayKeysToDoWhatHelpSays(const std::string& file, const fs::path& out_dir) {
  SCOPED_TRACE(file);
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr) << "needs DISPLAY";
  auto p = TovexplayProcess::Start({"--play", file, "--size", "320x240", "--output-dir", out_dir.string()});
  ASSERT_TRUE(p);
  auto line = p->WaitForLine("window 0x");
  ASSERT_TRUE(line) << p->Out() << p->Err();
  const Window w = WindowOfLine(*line);
  std::smatch m;
  auto playing = p->WaitForLine("playing " + file + ", ");
  ASSERT_TRUE(playing);
  ASSERT_TRUE(std::regex_search(*playing, m, std::regex(R"(, (\d+) s$)")));
  const int total = std::stoi(m[1]);
  ASSERT_GE(total, 4);
  auto press = [&](KeySym sym, const std::string& text) {
    const size_t from = p->LineCount();
    PressKey(d, w, sym);
    return p->WaitForLine(text, 10000, from);
  };

  // space: paused; the position stands still over two status lines.
  ASSERT_TRUE(press(XK_space, "paused")) << p->Out();
  size_t mark = p->LineCount();
  ASSERT_TRUE(p->WaitForLine("file paused", 3000, mark));
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  std::string state;
  const int held = Position(*p, mark, &state);
  EXPECT_EQ(state, "paused");
  EXPECT_EQ(Position(*p, p->LineCount() - 1), held);
  EXPECT_TRUE(press(XK_period, "one picture forward")) << p->Out();
  // space again: playing on.
  EXPECT_TRUE(press(XK_space, "playing")) << p->Out();

  // right and left: 10 s forward (to the end of this short file) and back to its start.
  const std::string of_total = " s of " + std::to_string(total);
  EXPECT_TRUE(press(XK_Right, "seek to " + std::to_string(total) + of_total)) << p->Out();
  EXPECT_TRUE(press(XK_Left, "seek to 0" + of_total)) << p->Out();
  mark = p->LineCount();
  ASSERT_TRUE(p->WaitForLine("file playing", 3000, mark));
  EXPECT_LE(Position(*p, mark), 2) << p->Out();

  // ] [ =: faster, slower, normal; the title shows the speed as a factor.
  const struct {
    KeySym key;
    const char* line;
    const char* title_end;
  } speeds[] = {{XK_bracketright, "speed 2×", " - 2×"}, {XK_bracketright, "speed 4×", " - 4×"},
                {XK_equal, "speed 1× (normal)", " - 1×"}, {XK_bracketleft, "speed ½×", " - ½×"},
                {XK_bracketleft, "speed ¼×", " - ¼×"},     {XK_bracketright, "speed ½×", " - ½×"},
                {XK_equal, "speed 1× (normal)", " - 1×"}};
  for (const auto& row : speeds) {
    SCOPED_TRACE(row.line);
    EXPECT_TRUE(press(row.key, row.line)) << p->Out();
    EXPECT_TRUE(WaitFor([&] {
      const std::string title = NetTitle(d, w);
      return title.size() >= std::strlen(row.title_end) &&
             title.compare(title.size() - std::strlen(row.title_end), std::string::npos, row.title_end) == 0;
    })) << NetTitle(d, w);
  }

  // Keys of a camera do nothing to a file: no PTZ request is made.
  PressKey(d, w, XK_plus);
  EXPECT_TRUE(press(XK_s, "snapshot saved: ")) << p->Out();
  PressKey(d, w, XK_q);
  EXPECT_EQ(p->Wait(15000), 0) << p->Out() << p->Err();
  EXPECT_EQ(p->Out().find("PTZ"), std::string::npos) << p->Out();
  XCloseDisplay(d);
}

TEST_F(TovexplayPlay, TheReplayKeysDoWhatHelpSays) {
  for (const std::string& file : {alarm, avi}) ExpectTheReplayKeysToDoWhatHelpSays(file, dir.path);
}

}  // namespace
