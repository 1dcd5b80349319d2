// tovexplay's wall on Xvfb: four simulated cameras in the tiles of one window, each moving and
// showing its camera's picture; a click and the keys enlarge and select tiles; a camera that dies
// says so in its tile while the others play on. And the single window of a camera that cannot be
// reached: it stays open with the reason on the picture until the user quits or the camera answers.
#include <gtest/gtest.h>
// After gtest: Xlib's macros clash with its names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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
using Clock = std::chrono::steady_clock;

constexpr int kCameras = 4;
constexpr int kWindowWidth = 640, kWindowHeight = 480;
// Rows of a 320x240 camera picture under the tile's name (one line of text) in a tile of about that
// size, left out of the comparison with the camera's picture.
constexpr int kNameRows = 26;

// The part of a screenshot at (x, y) of size w x h.
Luma Crop(const Luma& l, int x, int y, int w, int h) {
  Luma c;
  c.width = w;
  c.height = h;
  for (int row = y; row < y + h; ++row)
    for (int col = x; col < x + w; ++col) c.v.push_back(l.at(col, row));
  return c;
}

// The names of every window below w: the player names each text on the picture after what it says.
void ChildNames(Display* d, Window w, std::vector<std::string>* names) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return;
  for (unsigned int i = 0; i < n; ++i) {
    XWindowAttributes a{};
    XGetWindowAttributes(d, children[i], &a);
    if (a.map_state == IsViewable) {
      const std::string name = Title(d, children[i]);
      if (!name.empty()) names->push_back(name);
    }
    ChildNames(d, children[i], names);
  }
  if (children) XFree(children);
}

bool SomeTextSays(Display* d, Window w, const std::vector<std::string>& parts) {
  std::vector<std::string> names;
  ChildNames(d, w, &names);
  return std::any_of(names.begin(), names.end(), [&](const std::string& name) {
    return std::all_of(parts.begin(), parts.end(),
                       [&](const std::string& part) { return name.find(part) != std::string::npos; });
  });
}

std::string AllTexts(Display* d, Window w) {
  std::vector<std::string> names;
  ChildNames(d, w, &names);
  std::string all;
  for (const auto& n : names) all += "[" + n + "] ";
  return all;
}

// A click of the first button at (x, y) of the window, as the X server delivers it.
void Click(Display* d, Window w, int x, int y) {
  static Time time = 1000;
  XEvent e{};
  e.xbutton.type = ButtonPress;
  e.xbutton.display = d;
  e.xbutton.window = w;
  e.xbutton.root = DefaultRootWindow(d);
  e.xbutton.time = time += 2000;  // never the second click of a double click
  e.xbutton.button = Button1;
  e.xbutton.same_screen = True;
  e.xbutton.x = x;
  e.xbutton.y = y;
  XSendEvent(d, w, True, ButtonPressMask, &e);
  XFlush(d);
}

// A loopback port that was free a moment ago.
uint16_t FreePort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(s);
    return 0;
  }
  close(s);
  return ntohs(a.sin_port);
}

// Four cameras, each with a second stream of 5 pictures a second beside its main one of 25, and
// tovexplay's wall of them (three native cameras, one standard RTSP camera) in a 640x480 window (2 x 2 tiles).
class TovexplayWall : public ::testing::Test {
 protected:
  void SetUp() override {
    display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr) << "needs DISPLAY";
    std::vector<std::string> args;
    for (int i = 0; i < kCameras; ++i) {
      std::string error;
      cameras.push_back(CamsimProcess::Start(
          {"--size", "320x240", "--fps", "25", "--gop", "10", "--noise", "0", "--second-video", "320x240@5:128"},
          &error));
      ASSERT_TRUE(cameras.back()) << error;
      // The first three in the HOST:PORT/HTTPPORT form (every camera has an HTTP port of its own),
      // the last by its standard RTSP URL, which has one stream only.
      const CamsimPorts& ports = cameras.back()->camera(0);
      if (i + 1 < kCameras) {
        labels.push_back("127.0.0.1:" + std::to_string(ports.address));
        args.push_back(labels.back() + "/" + std::to_string(ports.http));
      } else {
        labels.push_back("rtsp://127.0.0.1:" + std::to_string(ports.rtsp) + "/camera-media/profile1");
        args.push_back(labels.back());
      }
    }
    start = Clock::now();
    args.insert(args.end(), {"--size", "640x480", "--output-dir", dir.path.string()});
    player = TovexplayProcess::Start(args);
    ASSERT_TRUE(player);
    auto line = player->WaitForLine("window 0x");
    ASSERT_TRUE(line) << player->Out() << player->Err();
    EXPECT_NE(line->find("a wall of 4 cameras"), std::string::npos) << *line;
    window = WindowOfLine(*line);
    for (const std::string& label : labels)
      ASSERT_TRUE(player->WaitForLine("connected to " + label)) << player->Out() << player->Err();
  }
  void TearDown() override {
    player.reset();
    if (display != nullptr) XCloseDisplay(display);
  }

  uint64_t MaxIndex() const {
    return uint64_t(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count() + 3) * 25;
  }

  // The tile of camera i (0..3) in a screenshot of the grid.
  static Luma Tile(const Luma& shot, int i) {
    const int w = shot.width / 2, h = shot.height / 2;
    return Crop(shot, (i % 2) * w, (i / 2) * h, w, h);
  }

  // Every tile in `which` shows its camera's moving picture within the wait.
  // Each tile must, in one pair of grabs half a second apart, show its camera's picture and a change;
  // the tiles need not all do so in the same pair (a slow machine may catch one between pictures).
  bool TilesMove(const std::vector<int>& which, std::string* why) {
    std::vector<int> waiting = which;
    const bool ok = WaitFor(
        [&] {
          const Luma first = Grab(display, window);
          std::this_thread::sleep_for(std::chrono::milliseconds(500));
          const Luma second = Grab(display, window);
          why->clear();
          std::vector<int> still;
          for (int i : waiting) {
            const Luma a = Tile(first, i), b = Tile(second, i);
            const double moved = MeanDifference(a, b), match = BestMatch(a, MaxIndex(), false, {}, kNameRows);
            if (Spread(a) < 20 || moved < 1.0 || match < 0.95) {
              still.push_back(i);
              *why += "tile " + std::to_string(i + 1) + ": spread " + std::to_string(Spread(a)) + ", moved " +
                      std::to_string(moved) + ", match " + std::to_string(match) + "\n";
            }
          }
          waiting = still;
          return waiting.empty();
        },
        20000);
    return ok;
  }

  // Presses the key and waits for a new line that contains text.
  std::optional<std::string> Press(KeySym sym, const std::string& text) {
    const size_t from = player->LineCount();
    PressKey(display, window, sym);
    return player->WaitForLine(text, 10000, from);
  }

  // A status line of the selected tile after line `from` whose decoded rate the pattern matches.
  bool RateOfSelected(const std::string& label, const std::string& rate_pattern, size_t from) {
    const std::regex rate(" " + label + ": link connected, received \\d+ kbit/s, decoded " + rate_pattern +
                          " pictures/s");
    return WaitFor(
        [&] {
          const auto lines = player->OutLines();
          for (size_t i = from; i < lines.size(); ++i) {
            if (std::regex_search(lines[i], rate)) return true;
          }
          return false;
        },
        12000);
  }

  TempDir dir;
  Display* display = nullptr;
  std::vector<std::unique_ptr<CamsimProcess>> cameras;
  std::vector<std::string> labels;
  Clock::time_point start;
  std::unique_ptr<TovexplayProcess> player;
  Window window = 0;
};

TEST_F(TovexplayWall, FourCamerasMoveInTheirTilesAndAClickEnlargesOne) {
  int w = 0, h = 0;
  Size(display, window, &w, &h);
  ASSERT_EQ(w, kWindowWidth);
  ASSERT_EQ(h, kWindowHeight);
  std::string why;
  EXPECT_TRUE(TilesMove({0, 1, 2, 3}, &why)) << why << player->Out();
  // Each tile names its camera and its link; the title the selected one and the count.
  for (const std::string& label : labels)
    EXPECT_TRUE(WaitFor([&] { return SomeTextSays(display, window, {label, "- connected"}); }))
        << label << ": " << AllTexts(display, window);
  EXPECT_TRUE(WaitFor([&] {
    const std::string title = Title(display, window);
    return title.find("wall of 4 - 1 " + labels[0] + " - connected") != std::string::npos &&
           title.find("4 of 4 connected") != std::string::npos;
  })) << Title(display, window);
  // The tiles show the second stream (5 pictures a second), the camera's smaller one.
  EXPECT_TRUE(RateOfSelected(labels[0], "[3-6]\\.\\d\\d", 0)) << player->Out();

  // A click on the top right tile enlarges it to the whole window, now with the main stream.
  size_t from = player->LineCount();
  Click(display, window, kWindowWidth * 3 / 4, kWindowHeight / 4);
  ASSERT_TRUE(player->WaitForLine("tile 2 enlarged: " + labels[1], 10000, from)) << player->Out();
  EXPECT_TRUE(WaitFor([&] { return Title(display, window).find("2 " + labels[1]) != std::string::npos; }))
      << Title(display, window);
  EXPECT_TRUE(WaitFor([&] {
    const Luma l = Grab(display, window);
    return BestMatch(l, MaxIndex(), false, {}, kNameRows) > 0.95;
  })) << "the enlarged tile does not fill the window";
  EXPECT_TRUE(RateOfSelected(labels[1], "(1[8-9]|2\\d)\\.\\d\\d", from)) << player->Out();
  // Another click: the wall again, all four moving.
  from = player->LineCount();
  Click(display, window, 10, 10);
  ASSERT_TRUE(player->WaitForLine("back to the wall", 10000, from)) << player->Out();
  EXPECT_TRUE(TilesMove({0, 1, 2, 3}, &why)) << why;
}

TEST_F(TovexplayWall, KeysSelectTilesAndActOnTheSelectedOne) {
  struct Step {
    KeySym key;
    int selected;  // 1-based, as the title says
  };
  // 1 2
  // 3 4
  const Step steps[] = {{XK_Right, 2}, {XK_Down, 4}, {XK_Left, 3}, {XK_Up, 1}, {XK_Tab, 2}, {XK_ISO_Left_Tab, 1},
                        {XK_Left, 1},  {XK_Down, 3}, {XK_Down, 3}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.key);
    PressKey(display, window, step.key);
    const std::string wanted = "wall of 4 - " + std::to_string(step.selected) + " " + labels[size_t(step.selected - 1)];
    EXPECT_TRUE(WaitFor([&] { return Title(display, window).find(wanted) != std::string::npos; }))
        << Title(display, window) << " wanted " << wanted;
  }
  // s takes a snapshot of the selected camera (3), named after its address.
  auto snap = Press(XK_s, "snapshot saved: ");
  ASSERT_TRUE(snap) << player->Out();
  std::string stem = labels[2];
  std::replace(stem.begin(), stem.end(), ':', '_');
  EXPECT_NE(snap->find("/" + stem + "_"), std::string::npos) << *snap;
  // Enter enlarges it, Enter again goes back.
  EXPECT_TRUE(Press(XK_Return, "tile 3 enlarged: " + labels[2])) << player->Out();
  EXPECT_TRUE(Press(XK_Return, "back to the wall")) << player->Out();
  // A key of a recorded file says why it does nothing here.
  EXPECT_TRUE(Press(XK_space, "is for a recorded file; this is a live camera")) << player->Out();
  PressKey(display, window, XK_q);
  EXPECT_EQ(player->Wait(15000), 0) << player->Out() << player->Err();
}

TEST_F(TovexplayWall, AKilledCameraShowsItsStateWhileTheOthersPlay) {
  std::string why;
  ASSERT_TRUE(TilesMove({0, 1, 2, 3}, &why)) << why;
  cameras[2]->Stop();
  EXPECT_TRUE(WaitFor([&] { return SomeTextSays(display, window, {"reconnecting to " + labels[2]}); }, 15000))
      << AllTexts(display, window) << player->Out();
  EXPECT_TRUE(WaitFor([&] {
    return SomeTextSays(display, window, {"3 " + labels[2] + " - "}) &&
           !SomeTextSays(display, window, {"3 " + labels[2] + " - connected"});
  })) << AllTexts(display, window);
  EXPECT_TRUE(TilesMove({0, 1, 3}, &why)) << why;
  EXPECT_TRUE(WaitFor([&] { return Title(display, window).find("3 of 4 connected") != std::string::npos; }))
      << Title(display, window);
  player->Signal(SIGTERM);
  EXPECT_EQ(player->Wait(15000), 0) << player->Out() << player->Err();
}

// --cameras N: one built-in simulator serves N cameras, each in a tile; it ends with the player.
TEST(TovexplayWallBuiltIn, CamerasNPlaysThatManyBuiltInCamerasAndStopsThem) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr) << "needs DISPLAY";
  auto player = TovexplayProcess::Start({"--cameras", "2", "--size", "640x240"});
  ASSERT_TRUE(player);
  auto built_in = player->WaitForLine("built-in cameras: ");
  ASSERT_TRUE(built_in) << player->Out() << player->Err();
  EXPECT_NE(built_in->find("with 2 cameras"), std::string::npos) << *built_in;
  const pid_t camsim = pid_t(std::stol(built_in->substr(built_in->find("(pid ") + 5)));
  auto line = player->WaitForLine("window 0x");
  ASSERT_TRUE(line) << player->Out() << player->Err();
  const Window window = WindowOfLine(*line);
  ASSERT_TRUE(player->WaitForLine("connected to camera 1 ", 15000)) << player->Out();
  ASSERT_TRUE(player->WaitForLine("connected to camera 2 ", 15000)) << player->Out();
  EXPECT_TRUE(WaitFor([&] {
    const Luma a = Grab(display, window);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const Luma b = Grab(display, window);
    for (int x : {0, 320}) {
      if (Spread(Crop(a, x, 0, 320, 240)) < 20 || MeanDifference(Crop(a, x, 0, 320, 240), Crop(b, x, 0, 320, 240)) < 1.0)
        return false;
    }
    return true;
  })) << "the two tiles do not both move";
  player->Signal(SIGINT);
  EXPECT_EQ(player->Wait(15000), 0) << player->Out() << player->Err();
  EXPECT_TRUE(WaitFor([&] { return kill(camsim, 0) != 0; }, 5000)) << "the simulator outlived the player";
  XCloseDisplay(display);
}

// A wall with a camera that cannot be reached: its tile says why (and it is tried again) while the
// other camera, one without a second stream, plays beside it.
TEST(TovexplayWallUnreachable, TheTileSaysWhyWhileTheOtherPlays) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr) << "needs DISPLAY";
  std::string error;
  auto camsim = CamsimProcess::Start({"--size", "320x240", "--noise", "0"}, &error);
  ASSERT_TRUE(camsim) << error;
  const auto start = Clock::now();
  const uint16_t closed = FreePort();
  ASSERT_NE(closed, 0);
  const std::string good = "127.0.0.1:" + std::to_string(camsim->camera(0).address);
  const std::string bad = "127.0.0.1:" + std::to_string(closed);
  auto player = TovexplayProcess::Start({good + "/" + std::to_string(camsim->camera(0).http),
                                         bad + "/" + std::to_string(closed), "--size", "640x240", "--timeout", "1",
                                         "--retries", "0", "--retry-wait", "0"});
  ASSERT_TRUE(player);
  auto line = player->WaitForLine("window 0x");
  ASSERT_TRUE(line) << player->Out() << player->Err();
  const Window window = WindowOfLine(*line);
  ASSERT_TRUE(player->WaitForLine("cannot reach " + bad)) << player->Out() << player->Err();
  EXPECT_TRUE(WaitFor([&] {
    return SomeTextSays(display, window, {"cannot reach " + bad, "Connection refused"}) &&
           SomeTextSays(display, window, {"2 " + bad + " - unreachable"});
  })) << AllTexts(display, window);
  EXPECT_TRUE(WaitFor([&] { return Title(display, window).find("1 of 2 connected") != std::string::npos; }))
      << Title(display, window);
  // The camera that answers has no second stream: after a few seconds without a picture on it, its
  // tile shows the main stream, and it plays in the left tile.
  EXPECT_TRUE(player->WaitForLine(good + " sends no second stream: its tile shows the main stream")) << player->Out();
  EXPECT_TRUE(WaitFor([&] {
    const Luma first = Crop(Grab(display, window), 0, 0, 320, 240);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const Luma second = Crop(Grab(display, window), 0, 0, 320, 240);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
    return MeanDifference(first, second) > 1.0 &&
           BestMatch(second, uint64_t(seconds + 3) * 25, false, {}, kNameRows) > 0.95;
  })) << "the reachable camera does not play";
  // It is tried again: a second round of attempts that ends as the first did.
  EXPECT_TRUE(player->WaitForLine("connecting to " + bad, 10000, player->LineCount())) << player->Out();
  PressKey(display, window, XK_q);
  EXPECT_EQ(player->Wait(15000), 0) << player->Out() << player->Err();
  XCloseDisplay(display);
}

// A camera that cannot be reached: the window stays open and says why on the picture; q ends the
// run with the unreachable status. Started later on the same ports, the camera is played.
TEST(TovexplayUnreachable, TheWindowSaysWhyUntilTheCameraAnswers) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr) << "needs DISPLAY";
  struct Case {
    const char* name;
    bool camera_comes;
  };
  for (const Case& c : {Case{"the user quits", false}, Case{"the camera comes", true}}) {
    SCOPED_TRACE(c.name);
    const uint16_t http = FreePort(), address = FreePort();
    ASSERT_NE(http, 0);
    ASSERT_NE(address, 0);
    const std::string label = "127.0.0.1:" + std::to_string(address);
    auto player = TovexplayProcess::Start(
        {label, "--http-port", std::to_string(http), "--timeout", "1", "--retries", "0", "--retry-wait", "0"});
    ASSERT_TRUE(player);
    auto line = player->WaitForLine("window 0x");
    ASSERT_TRUE(line) << player->Out() << player->Err();
    const Window window = WindowOfLine(*line);
    ASSERT_TRUE(player->WaitForLine("cannot reach " + label)) << player->Out() << player->Err();
    const std::vector<std::string> says = {"cannot reach " + label + " (HTTP port " + std::to_string(http) + "):",
                                           "connect: Connection refused", "q quits"};
    EXPECT_TRUE(WaitFor([&] { return SomeTextSays(display, window, says); })) << AllTexts(display, window);
    EXPECT_TRUE(WaitFor([&] { return Spread(Grab(display, window)) > 2; })) << "no text on the picture";
    EXPECT_EQ(player->Wait(500), -2) << "the window closed: " << player->Out();
    if (!c.camera_comes) {
      PressKey(display, window, XK_q);
      ExpectRefusal(*player, 3, "cannot reach " + label);
      continue;
    }
    std::string error;
    auto camsim = CamsimProcess::Start({"--size", "320x240", "--noise", "0", "--http-port", std::to_string(http),
                                        "--address-port", std::to_string(address)},
                                       &error);
    ASSERT_TRUE(camsim) << error;
    const auto camera_start = Clock::now();
    EXPECT_TRUE(player->WaitForLine("connected to " + label, 15000)) << player->Out() << player->Err();
    EXPECT_TRUE(WaitFor([&] { return !SomeTextSays(display, window, {"cannot reach"}); })) << AllTexts(display, window);
    EXPECT_TRUE(WaitFor([&] {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - camera_start).count();
      return BestMatch(Grab(display, window), uint64_t(seconds + 3) * 25, false) > 0.95;
    }))
        << "the camera's picture is not shown";
    PressKey(display, window, XK_q);
    EXPECT_EQ(player->Wait(15000), 0) << player->Out() << player->Err();
  }
  XCloseDisplay(display);
}

}  // namespace
