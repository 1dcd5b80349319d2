// The viewer control in a window on Xvfb, driven as a page drives it, against tovex-camsim: SDK
// notifications as events, painting (the live picture, the link-state text, red region outlines),
// region editing with the mouse, full screen, and the methods that talk to the camera.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <set>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "camsim/camsim_process.h"
#include "platform/window/window.h"
#include "viewer/viewer_fixture.h"
#include "viewer/x_input.h"

namespace {

using namespace tovex::testing;
namespace fs = std::filesystem;

constexpr DISPID kClickSel = 1, kMDNotify = 2, kVPNotify = 3, kLinkState = 4, kAlarmNotify = 5;
constexpr Pixel kBackground{10, 10, 10};

bool IsRed(const Pixel& p) { return p.r > 200 && p.g < 60 && p.b < 60; }
bool IsWhite(const Pixel& p) { return p.r > 200 && p.g > 200 && p.b > 200; }

size_t DistinctColours(const Screenshot& s) {
  std::set<uint32_t> colours;
  for (const Pixel& p : s.pixels) colours.insert(uint32_t(p.r) << 16 | uint32_t(p.g) << 8 | p.b);
  return colours.size();
}

std::vector<fs::path> FilesUnder(const fs::path& folder, const std::string& extension) {
  std::vector<fs::path> files;
  std::error_code ec;
  if (!fs::exists(folder, ec)) return files;
  for (const auto& e : fs::recursive_directory_iterator(folder, ec))
    if (e.is_regular_file() && e.path().extension() == extension) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

// The "YYYY-MM-DD" of an automatic name "<prefix>YYYY_MM_DD_hh_mm_ss<extension>", or "" when the file
// is not named so.
std::string DateOfAutomaticName(const std::string& file, const std::string& prefix, const std::string& extension) {
  const std::string stamp = "dddd_dd_dd_dd_dd_dd";
  if (file.size() != prefix.size() + stamp.size() + extension.size() || file.compare(0, prefix.size(), prefix) != 0 ||
      file.compare(file.size() - extension.size(), extension.size(), extension) != 0)
    return {};
  const std::string t = file.substr(prefix.size(), stamp.size());
  for (size_t i = 0; i < stamp.size(); ++i)
    if (stamp[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(t[i])) : t[i] != '_') return {};
  return t.substr(0, 4) + "-" + t.substr(5, 2) + "-" + t.substr(8, 2);
}

// A loopback port on which nothing listens: connections to it are refused.
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~ClosedPort() { close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

class ViewerWindowTest : public ViewerTest {
 protected:
  void StartCamsim(std::vector<std::string> args = {}) {
    std::vector<std::string> all = {"--video", "jpeg", "--size", "320x240", "--fps", "15", "--audio", "pcmu"};
    all.insert(all.end(), args.begin(), args.end());
    std::string error;
    camsim_ = CamsimProcess::Start(all, &error);
    ASSERT_TRUE(camsim_) << error;
  }
  std::u16string CameraUrl() const { return AnsiToWide("127.0.0.1:" + std::to_string(camsim_->camera(0).http)); }
  std::string AddressText() const { return "127.0.0.1_" + std::to_string(camsim_->camera(0).http); }

  // The control in a window, viewing camsim, connected.
  void StartLive(int width = 320, int height = 240) {
    Create();
    Activate(width, height);
    Put(u"url", Variant::Str(CameraUrl()));
    Put(u"channel", Variant::UI4(1));
    Put(u"ocxid", Variant::I4(7));
    ASSERT_TRUE(CallBool(u"StartView"));
    ASSERT_TRUE(WaitForEvent(kLinkState, [](const FiredEvent& e) { return e.args[1].bVal == 0; }));
  }

  nlohmann::json Camera() {
    const std::string reply = camsim_->Control("status");
    return nlohmann::json::parse(reply.substr(3))["cameras"][0];
  }
  size_t CountLog(const std::function<bool(const nlohmann::json&)>& match) {
    size_t n = 0;
    for (const auto& e : camsim_->ReadLog()) n += match(e);
    return n;
  }
  // camsim writes its log a little after it answers: waits until the count of matching lines reaches n.
  bool WaitForCount(const std::function<bool(const nlohmann::json&)>& match, size_t n) {
    return PumpUntil([&] { return CountLog(match) >= n; }, 5000) && CountLog(match) == n;
  }
  static bool IsMdRegionCgi(const nlohmann::json& e, const char* action) {
    if (e.value("ev", "") != "cgi") return false;
    const std::string dump = e.dump();
    return dump.find("mdregion") != std::string::npos && dump.find(action) != std::string::npos;
  }

  // Pumps for a while, so that posted messages and paints are done.
  void Settle(uint32_t ms = 150) { PumpMessages(ms); }

  std::unique_ptr<CamsimProcess> camsim_;
  XInput input_;
};

TEST_F(ViewerWindowTest, NotificationsBecomeEventsAndOthersAreIgnored) {
  Create();
  Activate();
  Put(u"ocxid", Variant::I4(12));
  // Posted as the SDK posts them: (event, detail) in message 0x464.
  const std::pair<int, int> posted[] = {{1, 7}, {1, -1}, {3, 0}, {6, 1}, {7, 0}, {4, 9}, {2, 0x28}, {1, 3}};
  for (const auto& [event, detail] : posted) ASSERT_TRUE(PostMessage(hwnd_, 0x464, uintptr_t(event), detail));
  ASSERT_TRUE(WaitForEvent(kLinkState));
  Settle();
  ASSERT_EQ(events_.events.size(), 3u);
  EXPECT_EQ(events_.events[0].id, kAlarmNotify);
  EXPECT_EQ(events_.events[0].args[0].lVal, 12);
  EXPECT_EQ(events_.events[0].args[1].vt, VT_UI4);
  EXPECT_EQ(events_.events[0].args[1].ulVal, 9u);
  EXPECT_EQ(events_.events[1].id, kMDNotify);
  EXPECT_EQ(events_.events[1].args[1].ulVal, 0x28u);
  EXPECT_EQ(events_.events[2].id, kLinkState);
  EXPECT_EQ(events_.events[2].args[0].lVal, 12);
  EXPECT_EQ(events_.events[2].args[1].vt, VT_UI1);
  EXPECT_EQ(events_.events[2].args[1].bVal, 3);
}

TEST_F(ViewerWindowTest, EveryPressFiresClickSelWithTheAddressAndTheInstance) {
  Create();
  Activate();
  Put(u"url", Variant::Str(u"camera:80"));
  Put(u"ocxid", Variant::I4(3));
  input_.Press(hwnd_, 20, 30);
  input_.Release(hwnd_, 20, 30);
  input_.Press(hwnd_, 40, 50);
  input_.Release(hwnd_, 40, 50);
  ASSERT_TRUE(PumpUntil([&] { return events_.Of(kClickSel).size() == 2; }));
  const FiredEvent e = events_.Of(kClickSel)[0];
  EXPECT_EQ(e.args[0].ToText(), u"camera:80");  // url first, ocxid second
  EXPECT_EQ(e.args[1].lVal, 3);
  // No client: the window shows the dark background.
  Settle();
  const Screenshot shot = input_.Grab(hwnd_);
  ASSERT_FALSE(shot.empty());
  EXPECT_EQ(shot.at(160, 120), kBackground);
  EXPECT_EQ(DistinctColours(shot), 1u);
}

TEST_F(ViewerWindowTest, ConnectingShowsTheLinkStateTextAndCameraMethodsFailWithoutAConnection) {
  ClosedPort closed;
  Create();
  Activate();
  Put(u"url", Variant::Str(AnsiToWide("127.0.0.1:" + std::to_string(closed.port()))));
  ASSERT_TRUE(CallBool(u"StartView"));
  ASSERT_TRUE(WaitForEvent(kLinkState, [](const FiredEvent& e) { return e.args[1].bVal != 0; }));
  Settle(300);
  // The text of state 1 ("Connecting...") or 4 ("Reconnect"), white, in the middle of the dark window.
  const Screenshot shot = input_.Grab(hwnd_);
  ASSERT_FALSE(shot.empty());
  size_t white_middle = 0, white_edges = 0;
  for (int y = 0; y < shot.height; ++y)
    for (int x = 0; x < shot.width; ++x) {
      const bool middle = y > 100 && y < 140 && x > 80 && x < 240;
      if (IsWhite(shot.at(x, y))) (middle ? white_middle : white_edges)++;
    }
  EXPECT_GT(white_middle, 30u);
  EXPECT_EQ(white_edges, 0u);
  EXPECT_EQ(shot.at(5, 5), kBackground);
  EXPECT_EQ(shot.at(314, 234), kBackground);
  // Not connected: the picture settings are not asked for; the camera does not answer the others.
  EXPECT_FALSE(CallBool(u"VideoParamGet"));
  EXPECT_EQ(Call(u"GetMDRegionSensitive").iVal, 0);
  EXPECT_FALSE(CallBool(u"PTZCtrl", {Variant::I4(1), Variant::I4(1), Variant::I4(0), Variant::I4(3)}));
  EXPECT_FALSE(CallBool(u"EditMDRegion"));
  EXPECT_TRUE(events_.Of(kVPNotify).empty());
}

TEST_F(ViewerWindowTest, LinkUpFiresLinkStateReadsTheRegionsAndShowsThePicture) {
  StartCamsim({"--motion-interval", "0.3"});
  StartLive();
  const auto links = events_.Of(kLinkState);
  ASSERT_GE(links.size(), 2u);
  EXPECT_EQ(links.front().args[1].bVal, 1);  // connecting, then connected
  EXPECT_EQ(links.back().args[1].bVal, 0);
  EXPECT_EQ(links.back().args[0].lVal, 7);
  // At link-up the control reads the camera's regions.
  EXPECT_TRUE(camsim_->WaitForLog([](const nlohmann::json& e) { return IsMdRegionCgi(e, "get"); }, 5000));
  // Motion reports become MDNotify with the region mask (camsim's default region 3).
  ASSERT_TRUE(WaitForEvent(kMDNotify));
  EXPECT_EQ(events_.Of(kMDNotify)[0].args[0].lVal, 7);
  EXPECT_EQ(events_.Of(kMDNotify)[0].args[1].ulVal & 0x8u, 0x8u);
  // A channel set while viewing changes nothing for the running client.
  Put(u"channel", Variant::UI4(5));
  // The live picture: many colours, no dark background.
  PumpMessages(700);
  const Screenshot shot = input_.Grab(hwnd_);
  ASSERT_FALSE(shot.empty());
  EXPECT_GT(DistinctColours(shot), 50u);
  EXPECT_FALSE(shot.at(160, 120) == kBackground);
  EXPECT_EQ(CountLog([](const nlohmann::json& e) { return e.dump().find("profile5") != std::string::npos; }), 0u);
  EXPECT_EQ(Camera()["playing"], 1);
}

struct Region {
  int32_t left, top, right, bottom;
};

TEST_F(ViewerWindowTest, RegionEditingWithTheMouseOnThe640By480Grid) {
  StartCamsim();
  StartLive(320, 240);
  const auto is_read = [](const nlohmann::json& e) { return IsMdRegionCgi(e, "get"); };
  ASSERT_TRUE(WaitForCount(is_read, 1));  // at link-up
  // The picture is in the window before editing starts: editing must paint over it.
  ASSERT_TRUE(PumpUntil([&] {
    const Screenshot s = input_.Grab(hwnd_);
    return !s.empty() && !(s.at(60, 45) == kBackground) && !(s.at(250, 200) == kBackground);
  }));
  ASSERT_TRUE(CallBool(u"EditMDRegion"));
  EXPECT_TRUE(WaitForCount(is_read, 2));
  events_.events.clear();

  std::vector<Region> expected(16, Region{0, 0, 0, 0});
  input_.Press(hwnd_, 50, 50);  // a click without movement uses up slot 0 and leaves it empty
  input_.Release(hwnd_, 50, 50);
  input_.Drag(hwnd_, 10, 20, 110, 70);  // the 320 x 240 case
  expected[1] = {20, 40, 220, 140};
  input_.Drag(hwnd_, 100, 100, 400, 150);  // released outside to the right: 5 pixels inside (x 315)
  expected[2] = {200, 200, 630, 300};
  input_.Drag(hwnd_, 200, 200, -30, -40);  // released above and left: (5, 5)
  expected[3] = {10, 10, 400, 400};
  for (int i = 4; i < 16; ++i) {
    input_.Drag(hwnd_, 10 * i, 10, 10 * i + 5, 30);
    expected[size_t(i)] = {20 * i, 20, 20 * i + 10, 60};
  }
  ASSERT_TRUE(PumpUntil([&] { return events_.Of(kClickSel).size() == 16; }));

  // While editing the window shows the dark background and the red outlines of the regions.
  Settle(300);
  const Screenshot shot = input_.Grab(hwnd_);
  ASSERT_FALSE(shot.empty());
  size_t red_on_edge = 0;
  for (int x = 12; x < 108; ++x) red_on_edge += IsRed(shot.at(x, 20));  // top edge of region 1
  EXPECT_GT(red_on_edge, 90u);
  EXPECT_TRUE(IsRed(shot.at(10, 45)));   // its left edge
  EXPECT_TRUE(IsRed(shot.at(315, 125)));  // right edge of region 2, at the clamped x
  EXPECT_EQ(shot.at(60, 45), kBackground);  // inside region 1
  EXPECT_EQ(shot.at(250, 200), kBackground);

  // The 17th drag stores nothing; a double click while editing does not open full screen.
  input_.Drag(hwnd_, 1, 1, 300, 200);
  input_.DoubleClick(hwnd_, 30, 200);
  ASSERT_TRUE(PumpUntil([&] { return events_.Of(kClickSel).size() == 18; }));
  Settle(200);
  EXPECT_EQ(input_.FindFullScreenWindow(), 0u);
  EXPECT_EQ(events_.Of(kClickSel).size(), 18u);  // every press, in editing mode too (a double click's second
                                                 // press is not a press)

  ASSERT_TRUE(CallBool(u"SaveMDInfo"));
  const auto regions = Camera()["md_regions"];
  ASSERT_EQ(regions.size(), 16u);
  for (size_t i = 0; i < 16; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(regions[i][0], expected[i].left);
    EXPECT_EQ(regions[i][1], expected[i].top);
    EXPECT_EQ(regions[i][2], expected[i].right);
    EXPECT_EQ(regions[i][3], expected[i].bottom);
  }
  // After saving, the video is back in the window.
  PumpMessages(500);
  EXPECT_GT(DistinctColours(input_.Grab(hwnd_)), 50u);
}

TEST_F(ViewerWindowTest, EditingTwiceKeepsTheFirstReadingAndSavingNeedsEditing) {
  StartCamsim();
  StartLive(640, 480);
  EXPECT_EQ(Call(u"GetMDRegionSensitive").iVal, 50);  // camsim's sensitivity
  EXPECT_TRUE(CallBool(u"SetMDRegionSensitive", {Variant::I4(70)}));
  EXPECT_EQ(Camera()["md_sensitivity"], 70);
  EXPECT_EQ(Call(u"GetMDRegionSensitive").iVal, 70);

  const auto is_set = [](const nlohmann::json& e) { return IsMdRegionCgi(e, "set"); };
  const auto is_read = [](const nlohmann::json& e) { return IsMdRegionCgi(e, "get"); };
  ASSERT_TRUE(WaitForCount(is_set, 1));   // the sensitivity
  EXPECT_FALSE(CallBool(u"SaveMDInfo"));  // no editing open: nothing is sent
  PumpMessages(200);
  EXPECT_EQ(CountLog(is_set), 1u);

  ASSERT_TRUE(WaitForCount(is_read, 3));  // at link-up and by the two GetMDRegionSensitive
  ASSERT_TRUE(CallBool(u"EditMDRegion"));
  input_.Drag(hwnd_, 10, 10, 100, 100);
  ASSERT_TRUE(PumpUntil([&] { return events_.Of(kClickSel).size() == 1; }));
  ASSERT_TRUE(WaitForCount(is_read, 4));
  ASSERT_TRUE(CallBool(u"EditMDRegion"));  // keeps the camera's first reading, clears the regions again
  PumpMessages(200);
  EXPECT_EQ(CountLog(is_read), 4u);
  input_.Drag(hwnd_, 300, 200, 400, 300);
  ASSERT_TRUE(PumpUntil([&] { return events_.Of(kClickSel).size() == 2; }));
  PumpMessages(200);  // ClickSel comes with the press; the region is stored at the release
  ASSERT_TRUE(CallBool(u"SaveMDInfo"));
  const auto camera = Camera();
  EXPECT_EQ(camera["md_regions"][0], nlohmann::json({300, 200, 400, 300}));
  EXPECT_EQ(camera["md_regions"][1], nlohmann::json({0, 0, 0, 0}));
  EXPECT_EQ(camera["md_sensitivity"], 70);  // the sensitivity went back unchanged
  EXPECT_FALSE(CallBool(u"SaveMDInfo"));
}

TEST_F(ViewerWindowTest, CameraControlMethodsTalkToTheCamera) {
  StartCamsim();
  StartLive();
  EXPECT_TRUE(CallBool(u"PTZCtrl", {Variant::I4(3), Variant::I4(1), Variant::I4(0), Variant::I4(5)}));
  const auto ptz = Camera()["ptz"];
  EXPECT_EQ(ptz["action"], 3);
  EXPECT_EQ(ptz["speed"], 5);

  EXPECT_TRUE(CallBool(u"VideoParamAdjust",
                       {Variant::UI1(11), Variant::UI1(22), Variant::UI1(33), Variant::UI1(44), Variant::UI4(0)}));
  const auto image = Camera()["image"];
  ASSERT_TRUE(CallBool(u"VideoParamGet"));
  const auto vp = events_.Of(kVPNotify);
  ASSERT_EQ(vp.size(), 1u);  // fired during the call
  EXPECT_EQ(vp[0].args[0].lVal, 7);
  std::vector<int> values;
  for (size_t i = 1; i < 5; ++i) {
    EXPECT_EQ(vp[0].args[i].vt, VT_UI1);
    values.push_back(vp[0].args[i].bVal);
  }
  EXPECT_EQ(values, (std::vector<int>{11, 22, 33, 44})) << image.dump();

  EXPECT_TRUE(CallBool(u"StopAlarm", {Variant::UI4(1)}));
  EXPECT_TRUE(camsim_->WaitForLog([](const nlohmann::json& e) { return e.value("ev", "") == "alarm"; }, 3000));
  EXPECT_TRUE(CallBool(u"SoundOn"));
  EXPECT_TRUE(CallBool(u"SoundOff"));
}

TEST_F(ViewerWindowTest, DoubleClickShowsThePictureFullScreenUntilTheNextDoubleClick) {
  StartCamsim();
  StartLive();
  struct Seen {
    XInput* input;
    unsigned long window = 0;
    size_t colours = 0;
    int ticks = 0;
    bool finished = false;
  } seen{&input_};
  // Runs inside the full-screen window's modal loop.
  const guint timer = g_timeout_add(
      100,
      [](gpointer p) -> gboolean {
        auto* s = static_cast<Seen*>(p);
        if (++s->ticks > 100) return s->finished = true, G_SOURCE_REMOVE;
        if (!s->window) s->window = s->input->FindFullScreenWindow();
        if (!s->window) return G_SOURCE_CONTINUE;
        s->colours = DistinctColours(s->input->Grab(s->window));
        if (s->colours <= 50 && s->ticks < 60) return G_SOURCE_CONTINUE;
        s->input->DoubleClick(s->window, 100, 100);
        s->finished = true;
        return G_SOURCE_REMOVE;
      },
      &seen);
  input_.DoubleClick(hwnd_, 50, 50);
  ASSERT_TRUE(PumpUntil([&] { return seen.window != 0 && input_.FindFullScreenWindow() == 0; }, 20000));
  if (!seen.finished) g_source_remove(timer);
  EXPECT_GT(seen.colours, 50u);  // the live picture filled the screen
  // Back in the control's window.
  PumpMessages(600);
  EXPECT_GT(DistinctColours(input_.Grab(hwnd_)), 50u);
}

TEST_F(ViewerWindowTest, RecordingsAndSnapshotsGetAutomaticNames) {
  StartCamsim({"--gop", "5"});
  Create();
  Activate();
  Put(u"url", Variant::Str(CameraUrl()));
  Put(u"channel", Variant::UI4(1));
  // Without a live client: false, but the duration and the loop flag are kept; the link-up does not
  // use them.
  EXPECT_FALSE(CallBool(u"StartRecord", {Variant::Str(u""), Variant::UI4(1), Variant::UI1(1)}));
  ASSERT_TRUE(CallBool(u"StartView"));
  ASSERT_TRUE(WaitForEvent(kLinkState, [](const FiredEvent& e) { return e.args[1].bVal == 0; }));
  PumpMessages(1500);
  const fs::path records = fs::path(home_) / "RecordFiles";
  EXPECT_TRUE(FilesUnder(records, ".avi").empty());

  // No name and a three-character name both record under the automatic name.
  for (const char16_t* name : {u"", u"abc"}) {
    ASSERT_TRUE(CallBool(u"StartRecord", {Variant::Str(name), Variant::UI4(0), Variant::UI1(0)}));
    PumpMessages(1200);
    Call(u"StopRecord");
    PumpMessages(1100);  // names have a resolution of one second
  }
  const auto files = FilesUnder(records, ".avi");
  ASSERT_EQ(files.size(), 2u);
  for (const fs::path& f : files) {
    const std::string date = DateOfAutomaticName(f.filename().string(), "(" + AddressText() + ")_2_", ".avi");
    ASSERT_FALSE(date.empty()) << f;
    EXPECT_EQ(f.parent_path().filename().string(), date);
    EXPECT_GT(fs::file_size(f), 1000u);
  }
  // Snapshots: the picture folder, no default port added.
  ASSERT_TRUE(CallBool(u"CaptureBMP", {Variant::Str(u"")}));
  // The SDK writes the picture it shows next.
  ASSERT_TRUE(PumpUntil([&] { return FilesUnder(fs::path(home_) / "Picture", ".jpg").size() == 1; }, 5000));
  const auto pictures = FilesUnder(fs::path(home_) / "Picture", ".jpg");
  EXPECT_FALSE(DateOfAutomaticName(pictures[0].filename().string(), "(" + AddressText() + ")_2_", ".jpg").empty())
      << pictures[0];
  const std::string named = temp_ / "named/shot.jpg";
  EXPECT_TRUE(CallBool(u"CaptureBMP", {Variant::Str(AnsiToWide(named))}));
  EXPECT_TRUE(PumpUntil([&] { return fs::exists(named); }, 5000));
}

// The SDK keeps one snapshot request: while the control's own waits, CaptureBMP says false rather than
// replace it, and true again once it is taken; every true gives its file.
TEST_F(ViewerWindowTest, CaptureBmpRefusesWhileItsLastSnapshotWaits) {
  const std::string log = temp_ / "sdk.log";
  ScopedEnv log_env("TOVEXLINK_LOG", log);
  StartCamsim();
  StartLive();
  const fs::path shots = temp_ / "shots";
  const char* names[] = {"a.jpg", "b.jpg", "c.jpg", "d.jpg"};
  std::vector<bool> results;
  for (const char* n : names) results.push_back(CallBool(u"CaptureBMP", {Variant::Str(AnsiToWide((shots / n).string()))}));
  EXPECT_EQ(results, (std::vector<bool>{true, false, false, false}));
  size_t said = 0;  // one line for each refusal
  for (size_t at = 0; (at = ReadFile(log).find("CaptureBMP: refused: the last snapshot", at)) != std::string::npos; ++at)
    ++said;
  EXPECT_EQ(said, 3u) << ReadFile(log);
  ASSERT_TRUE(PumpUntil([&] { return fs::exists(shots / "a.jpg") && fs::file_size(shots / "a.jpg") > 0; }, 5000));
  // Once the control has heard that its picture was taken, it asks again.
  ASSERT_TRUE(PumpUntil([&] { return CallBool(u"CaptureBMP", {Variant::Str(AnsiToWide((shots / "e.jpg").string()))}); }, 5000));
  ASSERT_TRUE(PumpUntil([&] { return fs::exists(shots / "e.jpg") && fs::file_size(shots / "e.jpg") > 0; }, 5000));
  for (const char* n : {"b.jpg", "c.jpg", "d.jpg"}) EXPECT_FALSE(fs::exists(shots / n)) << n;
}

TEST_F(ViewerWindowTest, LoopingRecordingStartsTheNextOneUntilStopRecord) {
  StartCamsim({"--gop", "5"});
  StartLive();
  const fs::path records = fs::path(home_) / "RecordFiles";
  ASSERT_TRUE(CallBool(u"StartRecord", {Variant::Str(u""), Variant::UI4(1), Variant::UI1(1)}));
  // Each recording ends at its one-second limit and the next starts at once under a new name.
  ASSERT_TRUE(PumpUntil([&] { return FilesUnder(records, ".avi").size() >= 3; }, 20000));
  Call(u"StopRecord");
  PumpMessages(300);
  const size_t count = FilesUnder(records, ".avi").size();
  PumpMessages(2500);
  EXPECT_EQ(FilesUnder(records, ".avi").size(), count);
}

// A recording that the SDK's file player takes: an alarm recording made by tovexplay.
std::string MakeAlarmRecording(const std::string& folder) {
#ifdef TOVEXPLAY_PATH
  const std::string command = std::string(TOVEXPLAY_PATH) + " --headless --seconds 2 --alarm-record --output-dir '" +
                              folder + "' > /dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return {};
  const auto files = FilesUnder(folder, ".alarm");
  return files.empty() ? std::string() : files[0].string();
#else
  return {};
#endif
}

TEST_F(ViewerWindowTest, RecordedFilePlaysInTheControlBesideTheLiveMethods) {
  const std::string recording = MakeAlarmRecording(temp_ / "rec");
  if (recording.empty()) GTEST_SKIP() << "tovexplay could not make an alarm recording";
  StartCamsim();
  StartLive();
  ASSERT_TRUE(CallBool(u"OpenFile", {Variant::Str(AnsiToWide(recording))}));  // stops the live client
  ASSERT_TRUE(PumpUntil([&] { return Camera()["playing"] == 0; }, 5000));
  EXPECT_TRUE(CallBool(u"ReplayPause", {Variant::UI4(1)}));
  EXPECT_TRUE(CallBool(u"ReplayPause", {Variant::UI4(0)}));
  EXPECT_TRUE(CallBool(u"ReplayFast"));
  EXPECT_TRUE(CallBool(u"ReplaySlow"));
  EXPECT_TRUE(CallBool(u"ReplayNormal"));
  EXPECT_EQ(Call(u"SetVertBlank", {Variant::UI4(1)}).lVal, 0);
  EXPECT_FALSE(CallBool(u"PTZCtrl", {Variant::I4(1), Variant::I4(1), Variant::I4(0), Variant::I4(1)}));  // not live
  EXPECT_FALSE(CallBool(u"StartTalk"));
  EXPECT_TRUE(CallBool(u"StartView"));  // a file client exists: nothing more
  PumpMessages(500);
  EXPECT_EQ(Camera()["playing"], 0);
  Call(u"StopView");  // leaves the file alone
  EXPECT_TRUE(CallBool(u"ReplayNormal"));
  EXPECT_TRUE(CallBool(u"CloseFile"));
  EXPECT_FALSE(CallBool(u"CloseFile"));
  EXPECT_FALSE(CallBool(u"ReplayNormal"));
  // A file that is not a recording makes no client.
  const std::string junk = temp_ / "junk.avi";
  { std::ofstream(junk) << "not a recording"; }
  EXPECT_FALSE(CallBool(u"OpenFile", {Variant::Str(AnsiToWide(junk))}));
  EXPECT_EQ(Call(u"SetVertBlank", {Variant::UI4(1)}).lVal, -1);
}

TEST_F(ViewerWindowTest, PageGivenFileNamesStayInTheChosenFolders) {
  StartCamsim({"--gop", "5"});
  StartLive();
  RunAsPage();
  Put(u"Password", Variant::Str(u"hunter2-secret"));
  // No folders in the registry: the folders made for the control in the user's videos and pictures.
  const std::string records = home_ + "/Videos/Tovexview/RecordFiles";
  const std::string pictures = home_ + "/Pictures/Tovexview/Picture";
  struct Case {
    const char* method;
    std::string name;
    bool allowed;
  };
  const Case cases[] = {
      {"StartRecord", "/etc/tovex-page.avi", false},
      {"StartRecord", temp_ / "outside.avi", false},
      {"StartRecord", "../escape.avi", false},
      {"StartRecord", records + "/../../escape.avi", false},
      {"StartRecord", home_ + "/mine/page.avi", false},  // the home folder is not a page's
      {"StartRecord", records + "/mine/page.avi", true},
      {"StartRecord", "relative/page.avi", true},
      {"CaptureBMP", "/tmp/tovex-page.jpg", false},
      {"CaptureBMP", "../shot.jpg", false},
      {"CaptureBMP", "snap/page.jpg", true},
      {"OpenFile", "/etc/passwd", false},
      {"OpenFile", "../../etc/passwd", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.name);
    std::vector<Variant> args = {Variant::Str(AnsiToWide(c.name))};
    if (std::string(c.method) == "StartRecord") args = {args[0], Variant::UI4(0), Variant::UI1(0)};
    EXPECT_EQ(CallBool(AnsiToWide(c.method), args), c.allowed);
    if (std::string(c.method) == "StartRecord") {
      PumpMessages(c.allowed ? 1200 : 100);
      Call(u"StopRecord");
    } else if (c.allowed) {
      PumpMessages(600);  // the snapshot is taken of the next picture
    }
  }
  // The SDK wrote the recordings and the snapshot through the files the control opened.
  ASSERT_TRUE(fs::exists(records + "/mine/page.avi"));
  EXPECT_GT(fs::file_size(records + "/mine/page.avi"), 1000u);
  EXPECT_GT(fs::file_size(records + "/relative/page.avi"), 1000u);
  ASSERT_TRUE(PumpUntil([&] { return fs::exists(pictures + "/snap/page.jpg") && fs::file_size(pictures + "/snap/page.jpg") > 0; },
                        5000));
  EXPECT_FALSE(fs::exists("/etc/tovex-page.avi"));
  EXPECT_FALSE(fs::exists(temp_ / "outside.avi"));
  EXPECT_FALSE(fs::exists(home_ + "/mine"));
  EXPECT_FALSE(fs::exists("/tmp/tovex-page.jpg"));
  // Automatic names go to the page folders too.
  EXPECT_TRUE(CallBool(u"CaptureBMP", {Variant::Str(u"")}));
  EXPECT_TRUE(PumpUntil([&] { return FilesUnder(pictures, ".jpg").size() == 2; }, 5000));
  // The password went nowhere on disk.
  for (const auto& e : fs::recursive_directory_iterator(temp_.path())) {
    if (e.is_regular_file() && e.path().extension() != ".avi" && e.path().extension() != ".jpg") {
      EXPECT_EQ(ReadFile(e.path().string()).find("hunter2-secret"), std::string::npos) << e.path();
    }
  }
}

}  // namespace
