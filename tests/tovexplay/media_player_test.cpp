// tovexplay --media-player on Xvfb, as the viewer's "playback" starts it: a window titled exactly
// "Tovex Media Player" plays the recording named on the command line (its pixels matched against the
// simulator's test picture) with the replay keys, its snapshots in the home folder; without a FILE a file chooser asks for one in the
// language asked for; closing it (or the player, or a stop signal) opens nothing; a recording chosen
// with the keyboard (key presses from the X server's test extension, as GTK reads a real keyboard)
// plays, after a file the SDK cannot play was refused in a message; the command line's refusals.
#include <gtest/gtest.h>
// After gtest: Xlib's macros clash with its names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "camsim/camsim_process.h"
#include "tovexplay/temp_dir.h"
#include "tovexplay/tovexplay_process.h"
#include "tovexplay/window_picture.h"
#include "tovexplay/x11_keys.h"

namespace {

using namespace tovex::testing;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kPlayerTitle[] = "Tovex Media Player";
constexpr char kEnglishChooser[] = "Open a recording";
constexpr char kChineseChooser[] = "\xe6\x89\x93\xe5\xbc\x80\xe5\xbd\x95\xe5\x83\x8f";  // 打开录像
constexpr char kCannotPlay[] = "Cannot play the file";
constexpr int kRecordSeconds = 2, kFps = 25;

// The media player's dialogs need GTK without the accessibility bridge and settings in memory.
const std::vector<std::string> kGtkEnv = {"NO_AT_BRIDGE=1", "GSETTINGS_BACKEND=memory"};

std::vector<std::string> With(std::vector<std::string> env, const std::vector<std::string>& more) {
  env.insert(env.end(), more.begin(), more.end());
  return env;
}

// An alarm recording of a couple of seconds of the simulator (320x240 H.264, no noise), made by
// tovexplay; "" when it could not be made.
std::string RecordAlarmFile(const fs::path& folder) {
  std::string error;
  auto camsim = CamsimProcess::Start({"--size", "320x240", "--gop", "10", "--noise", "0"}, &error);
  if (!camsim) {
    ADD_FAILURE() << error;
    return {};
  }
  auto p = TovexplayProcess::Start({"127.0.0.1:" + std::to_string(camsim->camera(0).address), "--http-port",
                                    std::to_string(camsim->camera(0).http), "--headless", "--seconds",
                                    std::to_string(kRecordSeconds), "--alarm-record", "--output-dir", folder.string()});
  if (!p || p->Wait(30000) != 0) {
    ADD_FAILURE() << (p ? p->Out() + p->Err() : "tovexplay did not start");
    return {};
  }
  std::smatch m;
  const std::string out = p->Out();
  if (!std::regex_search(out, m, std::regex(R"(alarm recording: +(\S+) )"))) {
    ADD_FAILURE() << out;
    return {};
  }
  return m[1];
}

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
    return title;
  }
  return Title(d, w);
}

// The mapped top-level windows titled title, bottom to top.
std::vector<Window> WindowsTitled(Display* d, const std::string& title) {
  std::vector<Window> found;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) return found;
  for (unsigned int i = 0; i < n; ++i) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable && NetTitle(d, children[i]) == title)
      found.push_back(children[i]);
  }
  if (children) XFree(children);
  return found;
}

Window WaitForWindow(Display* d, const std::string& title, int timeout_ms = 15000) {
  Window w = 0;
  WaitFor(
      [&] {
        const auto windows = WindowsTitled(d, title);
        w = windows.empty() ? 0 : windows.back();
        return w != 0;
      },
      timeout_ms);
  return w;
}

Window TransientFor(Display* d, Window w) {
  Window owner = 0;
  return XGetTransientForHint(d, w, &owner) ? owner : 0;
}

// The window manager's close button: WM_DELETE_WINDOW.
void CloseWindow(Display* d, Window w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &e);
  XFlush(d);
}

// A key pressed and released on the keyboard itself, for the window that has the focus.
void TypeKey(Display* d, KeySym sym) {
  const KeyCode code = XKeysymToKeycode(d, sym);
  ASSERT_NE(code, 0);
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  XFlush(d);
}

class MediaPlayer : public ::testing::Test {
 protected:
  void SetUp() override {
    display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr) << "needs DISPLAY";
  }
  void TearDown() override {
    if (display != nullptr) XCloseDisplay(display);
  }

  // Waits until the window shows the recorded picture.
  bool ShowsTheRecording(Window w) {
    const CameraPicture camera{320, 240, 0};
    return WaitFor([&] { return BestMatch(Grab(display, w), uint64_t(kRecordSeconds + 3) * kFps, false, camera) > 0.95; },
                   15000);
  }

  TempDir dir;
  Display* display = nullptr;
};

TEST_F(MediaPlayer, PlaysTheFileItIsGivenUnderItsFixedTitle) {
  const std::string alarm = RecordAlarmFile(dir.path);
  ASSERT_FALSE(alarm.empty());
  // No --output-dir: snapshots go to the home folder, not to the working folder.
  const fs::path home = dir.path / "home";
  fs::create_directories(home);
  auto p = TovexplayProcess::Start({"--media-player", alarm, "--size", "320x240"}, With(kGtkEnv, {"HOME=" + home.string()}),
                                   dir.path.string());
  ASSERT_TRUE(p);
  auto line = p->WaitForLine("window 0x");
  ASSERT_TRUE(line) << p->Out() << p->Err();
  const Window w = WindowOfLine(*line);
  ASSERT_TRUE(p->WaitForLine("playing " + alarm + ", ")) << p->Out() << p->Err();
  EXPECT_EQ(NetTitle(display, w), kPlayerTitle);
  EXPECT_EQ(Title(display, w), kPlayerTitle);
  EXPECT_EQ(WindowsTitled(display, kPlayerTitle), std::vector<Window>{w});
  EXPECT_TRUE(ShowsTheRecording(w)) << "the window does not show the recording";

  // The replay keys of a recorded file; the state shows on the terminal, never in the title.
  const size_t mark = p->LineCount();
  PressKey(display, w, XK_space);
  ASSERT_TRUE(p->WaitForLine("paused", 5000, mark)) << p->Out();
  EXPECT_EQ(NetTitle(display, w), kPlayerTitle);
  PressKey(display, w, XK_s);
  auto saved = p->WaitForLine("snapshot saved: ", 10000);
  ASSERT_TRUE(saved) << p->Out();
  EXPECT_NE(saved->find("snapshot saved: " + home.string() + "/"), std::string::npos) << *saved;
  PressKey(display, w, XK_q);
  EXPECT_EQ(p->Wait(15000), 0) << p->Out() << p->Err();
  EXPECT_TRUE(p->ErrLines().empty()) << p->Err();
}

// Each way of ending the question: the chooser's close button, the player's close button, SIGTERM.
enum class End { kCloseChooser, kClosePlayer, kSignal };

TEST_F(MediaPlayer, TheChooserAsksInTheLanguageAskedForAndEndingItOpensNothing) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char* title;
    End end;
  };
  const Row rows[] = {
      {"English by default", {}, {"TOVEXPLAY_LANGUAGE"}, kEnglishChooser, End::kCloseChooser},
      {"Chinese from the environment", {}, {"TOVEXPLAY_LANGUAGE=CHINESE"}, kChineseChooser, End::kCloseChooser},
      {"Chinese by option", {"--language", "chinese"}, {"TOVEXPLAY_LANGUAGE"}, kChineseChooser, End::kClosePlayer},
      {"the option wins", {"--language", "ENGLISH"}, {"TOVEXPLAY_LANGUAGE=CHINESE"}, kEnglishChooser, End::kSignal},
      {"any other value is English", {}, {"TOVEXPLAY_LANGUAGE=FRENCH"}, kEnglishChooser, End::kCloseChooser},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = {"--media-player", "--output-dir", dir.path.string()};
    args.insert(args.end(), row.args.begin(), row.args.end());
    auto p = TovexplayProcess::Start(args, With(kGtkEnv, row.env));
    ASSERT_TRUE(p);
    auto line = p->WaitForLine("window 0x");
    ASSERT_TRUE(line) << p->Out() << p->Err();
    const Window player = WindowOfLine(*line);
    const Window chooser = WaitForWindow(display, row.title);
    ASSERT_NE(chooser, 0u) << p->Out() << p->Err();
    EXPECT_EQ(NetTitle(display, player), kPlayerTitle);
    EXPECT_EQ(TransientFor(display, chooser), player);
    const char* other = std::string(row.title) == kEnglishChooser ? kChineseChooser : kEnglishChooser;
    EXPECT_TRUE(WindowsTitled(display, other).empty());
    // No camera is played meanwhile: the player asks first.
    EXPECT_EQ(p->Out().find("built-in camera"), std::string::npos) << p->Out();

    switch (row.end) {
      case End::kCloseChooser: CloseWindow(display, chooser); break;
      case End::kClosePlayer: CloseWindow(display, player); break;
      case End::kSignal: p->Signal(SIGTERM); break;
    }
    EXPECT_EQ(p->Wait(15000), 0) << p->Out() << p->Err();
    EXPECT_NE(p->Out().find("nothing was opened"), std::string::npos) << p->Out();
    EXPECT_TRUE(p->ErrLines().empty()) << p->Err();
    EXPECT_TRUE(WindowsTitled(display, kPlayerTitle).empty());
  }
}

TEST_F(MediaPlayer, ARecordingChosenWithTheKeyboardPlaysAfterAnUnplayableFileIsRefused) {
  const std::string alarm = RecordAlarmFile(dir.path);
  ASSERT_FALSE(alarm.empty());
  // The chooser opens in the player's working folder, sorted by name. Its first filter hides the
  // notes, so its first row is the broken AVI and its second the recording.
  const fs::path folder = dir.path / "choose";
  fs::create_directories(folder);
  std::ofstream(folder / "a_notes.txt") << "not shown\n";
  std::ofstream(folder / "b_broken.avi") << "RIFF, but no recording\n";
  fs::copy_file(alarm, folder / "c_recording.alarm");
  auto p = TovexplayProcess::Start({"--media-player", "--size", "320x240", "--output-dir", dir.path.string()},
                                   kGtkEnv, folder.string());
  ASSERT_TRUE(p);
  auto line = p->WaitForLine("window 0x");
  ASSERT_TRUE(line) << p->Out() << p->Err();
  const Window player = WindowOfLine(*line);
  ASSERT_NE(WaitForWindow(display, kEnglishChooser), 0u) << p->Err();

  // Return opens the selected first row once the folder is listed (before, it opens nothing).
  Window refusal = 0;
  for (int attempt = 0; attempt < 10 && refusal == 0; ++attempt) {
    TypeKey(display, XK_Return);
    refusal = WaitForWindow(display, kCannotPlay, 1500);
  }
  ASSERT_NE(refusal, 0u) << p->Out() << p->Err();
  EXPECT_EQ(TransientFor(display, refusal), player);
  EXPECT_TRUE(WindowsTitled(display, kEnglishChooser).empty());
  const std::string err = p->Err();
  EXPECT_NE(err.find((folder / "b_broken.avi").string() + " is not a recording tovexplay can play"), std::string::npos)
      << err;
  EXPECT_EQ(err.find("a_notes.txt"), std::string::npos) << err;

  // Return closes the message; the chooser comes back in that folder, where Down selects the
  // recording and Return opens it.
  TypeKey(display, XK_Return);
  ASSERT_TRUE(WaitFor([&] { return WindowsTitled(display, kCannotPlay).empty(); })) << p->Out();
  const std::string playing = "playing " + (folder / "c_recording.alarm").string() + ", ";
  bool played = false;
  for (int attempt = 0; attempt < 10 && !played; ++attempt) {
    ASSERT_NE(WaitForWindow(display, kEnglishChooser), 0u) << p->Out() << p->Err();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    TypeKey(display, XK_Down);
    TypeKey(display, XK_Return);
    played = p->WaitForLine(playing, 1500).has_value();
    // Keys that came before the folder was listed open the first row again: its message is closed.
    if (!played && WaitForWindow(display, kCannotPlay, 500) != 0) TypeKey(display, XK_Return);
  }
  ASSERT_TRUE(played) << p->Out() << p->Err();
  EXPECT_TRUE(WaitFor([&] { return WindowsTitled(display, kEnglishChooser).empty(); }));
  EXPECT_EQ(NetTitle(display, player), kPlayerTitle);
  EXPECT_TRUE(ShowsTheRecording(player)) << "the window does not show the chosen recording";
  PressKey(display, player, XK_q);
  EXPECT_EQ(p->Wait(15000), 0) << p->Out() << p->Err();
}

// A running player opens another recording: "o" brings the chooser back over the playing window (in
// the current recording's folder); cancelling keeps the current one playing, a recording chosen
// replaces it.
TEST_F(MediaPlayer, OpensAnotherRecordingWhilePlaying) {
  const std::string alarm = RecordAlarmFile(dir.path);
  ASSERT_FALSE(alarm.empty());
  const fs::path folder = dir.path / "recordings";
  fs::create_directories(folder);
  const fs::path first = folder / "a_first.alarm", second = folder / "b_second.alarm";
  fs::copy_file(alarm, first);
  fs::copy_file(alarm, second);
  auto p = TovexplayProcess::Start({"--media-player", first.string(), "--size", "320x240", "--output-dir",
                                    dir.path.string()},
                                   kGtkEnv, dir.path.string());
  ASSERT_TRUE(p);
  auto line = p->WaitForLine("window 0x");
  ASSERT_TRUE(line) << p->Out() << p->Err();
  const Window player = WindowOfLine(*line);
  ASSERT_TRUE(p->WaitForLine("playing " + first.string() + ", ")) << p->Out() << p->Err();

  // Cancelled: the first recording plays on.
  PressKey(display, player, XK_o);
  Window chooser = WaitForWindow(display, kEnglishChooser);
  ASSERT_NE(chooser, 0u) << p->Out() << p->Err();
  EXPECT_EQ(TransientFor(display, chooser), player);
  CloseWindow(display, chooser);
  ASSERT_TRUE(WaitFor([&] { return WindowsTitled(display, kEnglishChooser).empty(); })) << p->Out();
  EXPECT_EQ(p->Out().find("playing " + second.string()), std::string::npos) << p->Out();
  EXPECT_TRUE(ShowsTheRecording(player)) << "the first recording stopped";

  // Chosen: the second row of the folder replaces it.
  PressKey(display, player, XK_o);
  const std::string playing = "playing " + second.string() + ", ";
  bool played = false;
  for (int attempt = 0; attempt < 10 && !played; ++attempt) {
    ASSERT_NE(WaitForWindow(display, kEnglishChooser), 0u) << p->Out() << p->Err();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    TypeKey(display, XK_Down);
    TypeKey(display, XK_Return);
    played = p->WaitForLine(playing, 1500).has_value();
    // Keys before the folder was listed open the first row: the first recording again; ask again.
    if (!played && WindowsTitled(display, kEnglishChooser).empty()) PressKey(display, player, XK_o);
  }
  ASSERT_TRUE(played) << p->Out() << p->Err();
  EXPECT_EQ(NetTitle(display, player), kPlayerTitle);
  EXPECT_EQ(WindowsTitled(display, kPlayerTitle), std::vector<Window>{player});
  EXPECT_TRUE(ShowsTheRecording(player)) << "the window does not show the second recording";
  PressKey(display, player, XK_q);
  EXPECT_EQ(p->Wait(15000), 0) << p->Out() << p->Err();
  EXPECT_TRUE(p->ErrLines().empty()) << p->Err();
}

// A second start with a recording hands it to the player already running, which plays it in place
// of its own; a file it cannot play is said so in a message over its window, and its own recording
// starts again.
TEST_F(MediaPlayer, ASecondStartHandsItsRecordingToTheRunningPlayer) {
  const std::string alarm = RecordAlarmFile(dir.path);
  ASSERT_FALSE(alarm.empty());
  const fs::path folder = dir.path / "recordings";
  fs::create_directories(folder);
  const fs::path first = folder / "first.alarm", second = folder / "second.alarm", broken = folder / "broken.alarm";
  fs::copy_file(alarm, first);
  fs::copy_file(alarm, second);
  std::ofstream(broken) << "not a recording\n";
  auto running = TovexplayProcess::Start({"--media-player", first.string(), "--size", "320x240", "--output-dir",
                                          dir.path.string()},
                                         kGtkEnv, dir.path.string());
  ASSERT_TRUE(running);
  auto line = running->WaitForLine("window 0x");
  ASSERT_TRUE(line) << running->Out() << running->Err();
  const Window player = WindowOfLine(*line);
  ASSERT_TRUE(running->WaitForLine("playing " + first.string() + ", ")) << running->Out() << running->Err();
  char id[24];
  std::snprintf(id, sizeof id, "0x%lx", static_cast<unsigned long>(player));

  struct Row {
    fs::path given;
    std::string then_playing;  // the recording the running player plays afterwards
  };
  const Row rows[] = {{second, second.string()}, {broken, second.string()}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.given.string());
    const size_t mark = running->LineCount();
    // Named relative to the second start's own folder: handed over as an absolute path.
    auto again = TovexplayProcess::Start({"--media-player", row.given.filename().string()}, kGtkEnv, folder.string());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Wait(15000), 0) << again->Out() << again->Err();
    EXPECT_NE(again->Out().find("handed " + row.given.string() + " to the media player already running (window " +
                                id + ")"),
              std::string::npos)
        << again->Out();
    if (row.given == broken) {
      const Window refusal = WaitForWindow(display, kCannotPlay);
      ASSERT_NE(refusal, 0u) << running->Out() << running->Err();
      EXPECT_EQ(TransientFor(display, refusal), player);
      CloseWindow(display, refusal);
      EXPECT_TRUE(WaitFor([&] { return running->Err().find(broken.string() + " is not a recording") != std::string::npos; }))
          << running->Err();
    }
    EXPECT_TRUE(running->WaitForLine("playing " + row.then_playing + ", ", 10000, mark)) << running->Out();
    EXPECT_EQ(WindowsTitled(display, kPlayerTitle), std::vector<Window>{player});
    EXPECT_TRUE(ShowsTheRecording(player)) << "the window does not show the recording";
  }
  PressKey(display, player, XK_q);
  EXPECT_EQ(running->Wait(15000), 0) << running->Out() << running->Err();
}

TEST(MediaPlayerCommandLine, RefusalsAreOneClearLine) {
  TempDir dir;
  const std::string plain = (dir.path / "plain.txt").string();
  std::ofstream(plain) << "not a recording\n";
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    const char* says;
  };
  const Row rows[] = {
      {"no display", {"--media-player"}, {"DISPLAY"}, 1, "--media-player needs a display"},
      {"headless", {"--media-player", "--headless"}, {}, 2, "not --headless"},
      {"a recording of a camera", {"--media-player", "--record"}, {}, 2, "need a camera"},
      {"unknown language", {"--media-player", "--language", "klingon"}, {}, 2, "--language \"klingon\""},
      {"FILE and --play", {"--media-player", plain, "--play", plain}, {}, 2, "give the recording once"},
      {"a camera's HTTP port", {"--media-player", "--http-port", "80"}, {}, 2, "--http-port"},
      {"missing FILE", {"--media-player", (dir.path / "missing.alarm").string()}, {}, 7, "missing.alarm"},
      {"FILE not a recording", {"--media-player", plain}, {}, 7, "plain.txt is not a recording"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = row.args;
    args.insert(args.end(), {"--output-dir", dir.path.string()});
    auto p = TovexplayProcess::Start(args, With(kGtkEnv, row.env));
    ASSERT_TRUE(p);
    ExpectRefusal(*p, row.status, row.says);
  }
}

}  // namespace
