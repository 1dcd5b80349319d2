// tovexplay in a window on Xvfb, driven as a user drives it: the window shows the camera's own moving
// picture (screenshots matched against the simulator's test picture), every key does what --help
// says (X key events sent to the window; effects checked in files, in the simulator's log, in the
// window and on the terminal), the title and terminal follow the link, and the window resizes.
#include <gtest/gtest.h>
// After gtest: Xlib's macros clash with its names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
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

constexpr int kWidth = 320, kHeight = 240, kFps = 25;

// A camera simulator, tovexplay playing it in a window, and the window found.
class TovexplayWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr) << "needs DISPLAY";
    std::string error;
    camsim = CamsimProcess::Start({"--size", "320x240", "--fps", "25", "--gop", "10", "--noise", "0"}, &error);
    ASSERT_TRUE(camsim) << error;
    camsim_start = Clock::now();
    address = "127.0.0.1:" + std::to_string(camsim->camera(0).address);
    player = TovexplayProcess::Start(
        {address, "--http-port", std::to_string(camsim->camera(0).http), "--output-dir", dir.path.string()});
    ASSERT_TRUE(player);
    auto line = player->WaitForLine("window 0x");
    ASSERT_TRUE(line) << player->Out() << player->Err();
    window = WindowOfLine(*line);
    ASSERT_TRUE(player->WaitForLine("connected to " + address)) << player->Out() << player->Err();
    // The window takes the stream's size once the stream is described.
    ASSERT_TRUE(WaitFor([&] {
      int w = 0, h = 0;
      Size(display, window, &w, &h);
      return w == kWidth && h == kHeight;
    })) << player->Out();
    ASSERT_TRUE(WaitFor([&] { return Spread(Grab(display, window)) > 20; })) << "no picture in the window";
  }
  void TearDown() override {
    player.reset();
    if (display != nullptr) XCloseDisplay(display);
  }

  // Frames the simulator can have made so far, with a margin.
  uint64_t MaxIndex() const {
    return uint64_t(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - camsim_start).count() + 3) * kFps;
  }

  // Presses the key and waits for a new terminal line that contains text.
  std::optional<std::string> Press(KeySym sym, const std::string& text) {
    const size_t from = player->LineCount();
    PressKey(display, window, sym);
    return player->WaitForLine(text, 10000, from);
  }

  TempDir dir;
  Display* display = nullptr;
  std::unique_ptr<CamsimProcess> camsim;
  Clock::time_point camsim_start;
  std::string address;
  std::unique_ptr<TovexplayProcess> player;
  Window window = 0;
};

TEST_F(TovexplayWindow, ShowsTheCamerasMovingPicture) {
  // The decoded rate shows within the first status lines after the picture, not four seconds in.
  const auto picture_at = Clock::now();
  const std::regex rate(R"(decoded ([1-9]\d*\.\d\d|0\.[1-9]\d|0\.0[1-9]) pictures/s)");
  EXPECT_TRUE(WaitFor([&] { return std::regex_search(player->Out(), rate); }, 2500))
      << "no decoded rate " << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - picture_at).count()
      << " ms after the first picture:\n"
      << player->Out();
  const Luma first = Grab(display, window);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  const Luma second = Grab(display, window);
  EXPECT_GT(Spread(first), 20) << "a flat window";
  EXPECT_GT(MeanDifference(first, second), 1.0) << "the picture does not move";
  EXPECT_GT(BestMatch(first, MaxIndex(), false), 0.97) << "the window does not show the camera's picture";
  EXPECT_GT(BestMatch(second, MaxIndex(), false), 0.97) << "the window does not show the camera's picture";
  const std::string title = Title(display, window);
  EXPECT_NE(title.find(address), std::string::npos) << title;
  EXPECT_NE(title.find("connected"), std::string::npos) << title;
  // Once a second: the link state, the receive rate and the decoded rate.
  EXPECT_TRUE(player->WaitForLine("link connected, received ", 5000)) << player->Out();
  EXPECT_TRUE(player->WaitForLine(" kbit/s, decoded ", 5000)) << player->Out();
}

// The user makes the window larger: the picture fills it.
TEST_F(TovexplayWindow, ThePictureFillsAResizedWindow) {
  XResizeWindow(display, window, 480, 360);
  XSync(display, False);
  ASSERT_TRUE(WaitFor([&] {
    const Luma l = Grab(display, window);
    return l.width == 480 && BestMatch(l, MaxIndex(), false) > 0.95;
  })) << "the picture does not fill the resized window";
}

TEST_F(TovexplayWindow, EveryKeyDoesWhatHelpSays) {
  struct PtzRow {
    KeySym key;
    const char* name;
    int action;
  };
  // r: a recording, started and stopped; the file is an AVI.
  auto started = Press(XK_r, "recording started: ");
  ASSERT_TRUE(started) << player->Out();
  EXPECT_NE(Title(display, window).find("recording"), std::string::npos);
  const std::string avi = started->substr(started->find(": ") + 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  ASSERT_TRUE(Press(XK_r, "recording stopped: " + avi)) << player->Out();
  EXPECT_GT(fs::file_size(avi), 10000u);
  EXPECT_EQ(fs::path(avi).extension(), ".avi");

  // a: an alarm recording.
  auto alarm = Press(XK_a, "alarm recording started: ");
  ASSERT_TRUE(alarm) << player->Out();
  const std::string alarm_path = alarm->substr(alarm->find(": ") + 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  ASSERT_TRUE(Press(XK_a, "alarm recording stopped: " + alarm_path)) << player->Out();
  EXPECT_GT(fs::file_size(alarm_path), 184u);  // more than the file header

  // s: a snapshot.
  auto snap = Press(XK_s, "snapshot saved: ");
  ASSERT_TRUE(snap) << player->Out();
  const std::string jpeg = snap->substr(snap->find(": ") + 2, snap->find(" (") - snap->find(": ") - 2);
  EXPECT_GT(fs::file_size(jpeg), 1000u);

  // Arrows and + -: one PTZ request each, with the action code --help documents.
  const PtzRow ptz[] = {{XK_Up, "up", 1},      {XK_Down, "down", 2},     {XK_Left, "left", 3},
                        {XK_Right, "right", 4}, {XK_plus, "zoom in", 5}, {XK_minus, "zoom out", 6}};
  for (const PtzRow& row : ptz) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(Press(row.key, std::string("PTZ ") + row.name + " (action " + std::to_string(row.action) + "): done"))
        << player->Out();
    EXPECT_TRUE(camsim->WaitForLog([&](const nlohmann::json& e) {
      return e.value("ev", "") == "cgi" && e.value("page", "") == "/goform/ptz.cgi" &&
             e["params"].value("action", "") == std::to_string(row.action);
    }));
  }

  // m: sound off and on.
  EXPECT_TRUE(Press(XK_m, "sound off")) << player->Out();
  EXPECT_TRUE(Press(XK_m, "sound on")) << player->Out();

  // t: talk-back reaches the camera.
  EXPECT_TRUE(Press(XK_t, "talk on")) << player->Out();
  EXPECT_TRUE(camsim->WaitForLog([](const nlohmann::json& e) { return e.value("ev", "") == "talk_request"; }, 10000));
  EXPECT_TRUE(Press(XK_t, "talk off")) << player->Out();

  // The keys of a recorded file say in one line why they do nothing on a live camera.
  for (KeySym key : {XK_space, XK_period, XK_bracketleft, XK_bracketright}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(Press(key, "is for a recorded file; this is a live camera")) << player->Out();
  }

  // f: the window covers the screen, and comes back.
  EXPECT_TRUE(Press(XK_f, "full screen on")) << player->Out();
  const Screen* screen = DefaultScreenOfDisplay(display);
  EXPECT_TRUE(WaitFor([&] {
    int w = 0, h = 0;
    Size(display, window, &w, &h);
    return w == WidthOfScreen(screen) && h == HeightOfScreen(screen);
  }));
  EXPECT_TRUE(Press(XK_f, "full screen off")) << player->Out();
  EXPECT_TRUE(WaitFor([&] {
    int w = 0, h = 0;
    Size(display, window, &w, &h);
    return w == kWidth && h == kHeight;
  }));

  // v: the picture is shown upside down, then upright again.
  EXPECT_TRUE(Press(XK_v, "vertical flip on")) << player->Out();
  EXPECT_TRUE(WaitFor([&] {
    const Luma l = Grab(display, window);
    return BestMatch(l, MaxIndex(), true) > BestMatch(l, MaxIndex(), false) + 0.05;
  })) << "the picture is not flipped";
  EXPECT_TRUE(Press(XK_v, "vertical flip off")) << player->Out();
  EXPECT_TRUE(WaitFor([&] {
    const Luma l = Grab(display, window);
    return BestMatch(l, MaxIndex(), false) > BestMatch(l, MaxIndex(), true) + 0.05;
  })) << "the picture stays flipped";

  // h: the key list.
  EXPECT_TRUE(Press(XK_h, "Keys in the window")) << player->Out();
  EXPECT_TRUE(player->WaitForLine("start/stop a recording", 2000));

  // q: the player ends cleanly and lists what it wrote.
  PressKey(display, window, XK_q);
  EXPECT_EQ(player->Wait(15000), 0) << player->Out() << player->Err();
  const std::string out = player->Out();
  EXPECT_NE(out.find("recording:       " + avi), std::string::npos) << out;
  EXPECT_NE(out.find("snapshot:        " + jpeg), std::string::npos) << out;
  EXPECT_TRUE(player->ErrLines().empty()) << player->Err();
}

// A lost stream shows in the title and on the terminal, and so does the reconnection.
TEST_F(TovexplayWindow, TitleAndTerminalFollowTheLink) {
  const size_t from = player->LineCount();
  ASSERT_EQ(camsim->Control("fault drop-after=0"), "ok");
  auto lost = player->WaitForLine("stream lost, reconnecting", 10000, from);
  ASSERT_TRUE(lost) << player->Out();
  ASSERT_EQ(camsim->Control("clear all"), "ok");
  size_t lost_at = 0;
  player->WaitForLine("stream lost, reconnecting", 1000, from, &lost_at);
  EXPECT_TRUE(player->WaitForLine("connected to " + address, 15000, lost_at)) << player->Out();
  EXPECT_TRUE(WaitFor([&] { return Title(display, window).find("- connected") != std::string::npos; }));
}

// On an ONVIF camera a PTZ key moves the head while it is held: its press sends ContinuousMove (the
// keyboard's repeats send nothing more), its release Stop; a zoom key the same. The simulator's log
// shows each call in that order.
TEST(TovexplayOnvifPtz, AKeyHeldMovesTheHeadUntilItIsLetGo) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr) << "needs DISPLAY";
  std::string error;
  auto camsim = CamsimProcess::Start({"--onvif", "--password", "pw", "--size", "320x240"}, &error);
  ASSERT_TRUE(camsim) << error;
  TempDir dir;
  const std::string url = "onvif://admin:pw@127.0.0.1:" + std::to_string(camsim->camera(0).http);
  auto player = TovexplayProcess::Start({url, "--output-dir", dir.path.string()});
  ASSERT_TRUE(player);
  auto line = player->WaitForLine("window 0x");
  ASSERT_TRUE(line) << player->Out() << player->Err();
  const Window window = WindowOfLine(*line);
  ASSERT_TRUE(player->WaitForLine("connected to ")) << player->Out() << player->Err();
  auto calls = [&](const char* operation) {
    std::vector<int64_t> times;
    for (const nlohmann::json& e : camsim->ReadLog())
      if (e.value("ev", "") == "onvif" && e.value("operation", "") == operation) times.push_back(e.value("t_us", int64_t{0}));
    return times;
  };
  struct Row {
    KeySym key;
    const char* name;
  };
  for (const Row& row : {Row{XK_Left, "left"}, Row{XK_plus, "zoom in"}}) {
    SCOPED_TRACE(row.name);
    const size_t moves_before = calls("ContinuousMove").size(), stops_before = calls("Stop").size();
    size_t from = player->LineCount();
    KeyDown(display, window, row.key);
    ASSERT_TRUE(player->WaitForLine(std::string("PTZ ") + row.name + " (action ", 10000, from)) << player->Out();
    EXPECT_TRUE(player->WaitForLine("): done", 10000, from)) << player->Out();
    KeyDown(display, window, row.key);  // the repeat of a key held
    from = player->LineCount();
    PressKey(display, window, XK_h);  // handled after the repeat: the player has seen it
    ASSERT_TRUE(player->WaitForLine("Keys in the window", 10000, from)) << player->Out();
    EXPECT_EQ(calls("ContinuousMove").size(), moves_before + 1);
    EXPECT_EQ(calls("Stop").size(), stops_before) << "stopped while the key was held";
    from = player->LineCount();
    KeyUp(display, window, row.key);
    EXPECT_TRUE(player->WaitForLine("PTZ stop (action 0): done", 10000, from)) << player->Out();
    ASSERT_TRUE(WaitFor([&] { return calls("Stop").size() == stops_before + 1; })) << "no Stop on release";
    EXPECT_LT(calls("ContinuousMove").back(), calls("Stop").back());
    EXPECT_EQ(calls("ContinuousMove").size(), moves_before + 1);
  }
  player.reset();
  XCloseDisplay(display);
}

// What make demo shows: with no address, the built-in camera (the simulator's defaults: 640x480
// H.264 with a noise band) moves in the window.
TEST(TovexplayDemo, TheBuiltInCameraMovesInTheWindow) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr) << "needs DISPLAY";
  TempDir dir;
  const auto start = Clock::now();
  auto player = TovexplayProcess::Start({"--output-dir", dir.path.string()});
  ASSERT_TRUE(player);
  auto line = player->WaitForLine("window 0x");
  ASSERT_TRUE(line) << player->Out() << player->Err();
  const Window window = WindowOfLine(*line);
  ASSERT_TRUE(player->WaitForLine("connected to built-in camera")) << player->Out() << player->Err();
  const CameraPicture camera{640, 480, 10};
  ASSERT_TRUE(WaitFor([&] {
    int w = 0, h = 0;
    Size(display, window, &w, &h);
    return w == camera.width && h == camera.height && Spread(Grab(display, window)) > 20;
  })) << player->Out();
  const Luma first = Grab(display, window);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  const Luma second = Grab(display, window);
  EXPECT_GT(MeanDifference(first, second), 1.0) << "the picture does not move";
  const uint64_t max_index =
      uint64_t(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count() + 3) * kFps;
  EXPECT_GT(BestMatch(second, max_index, false, camera), 0.97) << "the window does not show the camera's picture";
  EXPECT_NE(Title(display, window).find("built-in camera"), std::string::npos) << Title(display, window);
  player->Signal(SIGINT);
  EXPECT_EQ(player->Wait(15000), 0) << player->Out() << player->Err();
  XCloseDisplay(display);
}

// A double click of the first button at the window, as the X server delivers it.
void DoubleClick(Display* d, Window w) {
  static Time time = 1000;
  for (int i = 0; i < 2; ++i) {
    XEvent e{};
    e.xbutton.type = ButtonPress;
    e.xbutton.display = d;
    e.xbutton.window = w;
    e.xbutton.root = DefaultRootWindow(d);
    e.xbutton.time = time += 100;
    e.xbutton.button = Button1;
    e.xbutton.same_screen = True;
    e.xbutton.x = e.xbutton.y = 10;
    XSendEvent(d, w, True, ButtonPressMask, &e);
  }
  time += 2000;  // the next pair is no triple click
  XFlush(d);
}

// Mean luma of the band of columns [x0, x1).
double ColumnsMean(const Luma& l, int x0, int x1) {
  double sum = 0;
  for (int y = 0; y < l.height; ++y)
    for (int x = x0; x < x1; ++x) sum += l.at(x, y);
  return sum / double((x1 - x0) * l.height);
}

// --fs starts covering the screen with the picture's aspect kept (the 4:3 camera between black bars
// on the 16:9 screen); a double click leaves full screen and another enters it again.
TEST(TovexplayFullScreen, FsAndDoubleClickKeepTheAspect) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr) << "needs DISPLAY";
  TempDir dir;
  auto player = TovexplayProcess::Start({"--fs", "--output-dir", dir.path.string()});
  ASSERT_TRUE(player);
  auto line = player->WaitForLine("window 0x");
  ASSERT_TRUE(line) << player->Out() << player->Err();
  const Window window = WindowOfLine(*line);
  ASSERT_TRUE(player->WaitForLine("full screen on")) << player->Out() << player->Err();
  const Screen* screen = DefaultScreenOfDisplay(display);
  const int sw = WidthOfScreen(screen), sh = HeightOfScreen(screen);
  ASSERT_GT(sw * 3, sh * 4) << "the test needs a screen wider than 4:3";
  const int picture_w = sh * 4 / 3, bar = (sw - picture_w) / 2;
  auto bars_around_the_picture = [&] {
    const Luma l = Grab(display, window);
    if (l.width != sw || l.height != sh) return false;
    return ColumnsMean(l, 0, bar - 2) < 2 && ColumnsMean(l, sw - bar + 2, sw) < 2 &&
           ColumnsMean(l, bar + 4, bar + picture_w / 4) > 20;
  };
  EXPECT_TRUE(WaitFor(bars_around_the_picture, 15000)) << "no black bars beside a 4:3 picture in full screen";

  size_t from = player->LineCount();
  DoubleClick(display, window);
  EXPECT_TRUE(player->WaitForLine("full screen off", 10000, from)) << player->Out();
  EXPECT_TRUE(WaitFor([&] {
    const Luma l = Grab(display, window);
    return l.width == 640 && l.height == 480 && ColumnsMean(l, 0, 40) > 20;  // the picture fills the window
  })) << "the window did not come back to the picture's size";

  from = player->LineCount();
  DoubleClick(display, window);
  EXPECT_TRUE(player->WaitForLine("full screen on", 10000, from)) << player->Out();
  EXPECT_TRUE(WaitFor(bars_around_the_picture)) << "a double click did not bring full screen back";
  player->Signal(SIGINT);
  EXPECT_EQ(player->Wait(15000), 0) << player->Out() << player->Err();
  XCloseDisplay(display);
}

}  // namespace
