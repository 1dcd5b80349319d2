// Page scripts run by tovexview-host on Xvfb: the control as a script object with properties,
// methods and on<Event> handlers, against tovex-camsim; the host's exit statuses.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "camsim/camsim_process.h"
#include "viewer/viewer_fixture.h"

namespace {

using namespace tovex::testing;
namespace fs = std::filesystem;

struct HostRun {
  int status = -1;
  std::string out, err;
};

class ViewerHostTest : public ViewerTest {
 protected:
  // Runs the host with the page script and the arguments; the registry is the test's (the fixture
  // registered the module in it).
  HostRun RunPage(const std::string& script, const std::string& args = "") {
    const std::string page = temp_ / "page.js";
    std::ofstream(page) << script;
    const std::string out = temp_ / "out.txt", err = temp_ / "err.txt";
    const std::string timeout = args.find("--timeout") == std::string::npos ? " --timeout 40" : "";
    const std::string command = std::string(TOVEXVIEW_HOST_PATH) + timeout + " --script '" + page + "' " + args +
                                " > '" + out + "' 2> '" + err + "'";
    HostRun r;
    const int status = std::system(command.c_str());
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = ReadFile(out);
    r.err = ReadFile(err);
    return r;
  }
  void StartCamsim() {
    std::string error;
    camsim_ = CamsimProcess::Start({"--video", "jpeg", "--size", "320x240", "--fps", "15", "--gop", "5"}, &error);
    ASSERT_TRUE(camsim_) << error;
  }
  std::string Url() const { return "127.0.0.1:" + std::to_string(camsim_->camera(0).http); }
  std::unique_ptr<CamsimProcess> camsim_;
};

TEST_F(ViewerHostTest, PageDrivesTheControlAndHearsItsEvents) {
  StartCamsim();
  const std::string script = R"(
    print("url " + control.url + " channel " + control.Channel);
    control.ocxid = 5;
    var done = false;
    control.onLinkState = function (id, state) {
      print("link " + id + " " + state);
      if (state != 0 || done) return;
      done = true;
      print("ptz " + control.ptzctrl(3, 1, 0, 5));
      print("vp " + control.VideoParamGet());
      print("outside " + control.StartRecord("/etc/tovex-page.avi", 0, 0));
      print("inside " + control.StartRecord("page/clip.avi", 0, 0));
      setTimeout(function () {
        control.StopRecord();
        print("snapshot " + control.CaptureBMP(""));
        setTimeout(function () { control.StopView(); host.exit(0); }, 500);
      }, 800);
    };
    control.onVPNotify = function (id, b, c, s, sh) { print("picture " + [id, b, c, s, sh].join(" ")); };
    print("start " + control.StartView());
  )";
  const HostRun r = RunPage(script, "--set url=" + Url() + " --set channel=1 --size 320x240");
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string& out = r.out;
  EXPECT_NE(out.find("url " + Url() + " channel 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("start true\n"), std::string::npos) << out;
  EXPECT_NE(out.find("link 5 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("link 5 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("ptz true\n"), std::string::npos) << out;
  EXPECT_NE(out.find("picture 5 "), std::string::npos) << out;  // fired during VideoParamGet, before it returned
  EXPECT_LT(out.find("picture 5 "), out.find("vp true\n")) << out;
  EXPECT_NE(out.find("outside false\n"), std::string::npos) << out;  // a page names files only in its folders
  EXPECT_NE(out.find("inside true\n"), std::string::npos) << out;
  EXPECT_NE(out.find("snapshot true\n"), std::string::npos) << out;
  EXPECT_TRUE(fs::exists(home_ + "/page/clip.avi"));
  EXPECT_FALSE(fs::exists("/etc/tovex-page.avi"));
}

TEST_F(ViewerHostTest, TrustedHostNamesFilesAnywhereAndRegistersTheModuleItself) {
  StartCamsim();
  const std::string file = temp_ / "anywhere/clip.avi";
  const std::string script = R"(
    control.onLinkState = function (id, state) {
      if (state != 0) return;
      print("record " + control.StartRecord(host.args[0], 0, 0));
      setTimeout(function () { control.StopRecord(); host.exit(7); }, 800);
    };
    control.StartView();
  )";
  fs::remove_all(temp_ / "hklm");  // the host registers the module into an empty registry
  const HostRun r = RunPage(script, "--trusted --register '" + ViewerModulePath() + "' --set url=" + Url() + " '" + file + "'");
  EXPECT_EQ(r.status, 7) << r.err;
  EXPECT_EQ(r.out, "record true\n");
  std::string listing;
  for (const auto& e : fs::recursive_directory_iterator(temp_.path())) listing += e.path().string() + "\n";
  EXPECT_TRUE(fs::exists(file)) << listing << r.err;
}

struct Outcome {
  const char* what;
  std::string script, args;
  int status;
  const char* in_err;
};

TEST_F(ViewerHostTest, ExitStatusesOfTheHost) {
  const Outcome cases[] = {
      {"a syntax error", "print(;", "", 2, "SyntaxError"},
      {"an error in a timer", "setTimeout(function () { nosuch(); }, 10);", "", 2, "ReferenceError"},
      {"a property the control lacks", "control.Nothing = 1;", "", 2, "no property Nothing"},
      {"a bad argument", "control.StartRecord('', 1, 300);", "", 2, "0x8002000A"},
      {"the time-out", "setTimeout(function () {}, 100000);", "--timeout 0.5", 3, "time-out"},
      {"a ProgID that is not registered", "", "--progid KVVIEWERX.Nothing.1", 1, "cannot make"},
      {"a size that is no size", "", "--size 10", 2, "--size"},
  };
  for (const Outcome& c : cases) {
    SCOPED_TRACE(c.what);
    const HostRun r = RunPage(c.script, c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.in_err), std::string::npos) << r.err;
  }
  // A script that ends with host.exit() and nothing else to wait for.
  const HostRun r = RunPage("print(control.IsUpdateOcx(6, 5, 9, 9), control.getMDRegionSensitive()); host.exit();");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "0 -1\n");
}

}  // namespace
