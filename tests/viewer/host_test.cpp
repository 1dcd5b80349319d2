// Page scripts run by tovexview-host on Xvfb: the control as a script object with properties,
// methods and on<Event> handlers, against tovex-camsim; the host's exit statuses.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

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
      {"a bad argument", "control.StartRecord('', 1, 300);", "", 2, "0x8002000A (an argument out of range)"},
      {"the time-out", "setTimeout(function () {}, 100000);", "--timeout 0.5", 3, "time-out"},
      {"a ProgID that is not registered", "", "--progid KVVIEWERX.Nothing.1", 1, "cannot make"},
      {"a size that is no size", "", "--size 10", 2, "--size"},
      {"an option the host lacks", "", "--frobnicate", 2, "--frobnicate"},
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

// Every file under folder whose name ends in extension.
std::vector<fs::path> FilesUnder(const fs::path& folder, const std::string& extension) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(folder, ec))
    if (e.is_regular_file() && e.path().extension() == extension) found.push_back(e.path());
  return found;
}

TEST_F(ViewerHostTest, HelpSaysWhatAPageSeesAndWhereItsFilesGo) {
  const std::string out = temp_ / "help.txt";
  const int status = std::system((std::string(TOVEXVIEW_HOST_PATH) + " --help > '" + out + "' 2>&1").c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string help = ReadFile(out);
  for (const char* text : {"Usage: tovexview-host [OPTIONS]", "--register MODULE", "--script FILE", "--set NAME=VALUE",
                           "--trusted", "control.onLinkState", "host.exit(code)", "url is HOST:PORT",
                           "tovexplay's ADDRESS differs", "RecordFiles/DATE/", "Picture/DATE/",
                           "PREFIX/lib/libTovexview.so.6", "$TOVEXVIEW_PASSWORD", "Exit status:"})
    EXPECT_NE(help.find(text), std::string::npos) << text << "\n" << help;
  // The man page is made from this text at build time: it names no folder of the build.
  EXPECT_EQ(help.find(fs::path(TOVEXVIEW_HOST_PATH).parent_path().string()), std::string::npos) << help;
}

// A code from the registry or the module says what it means and what to do, with the module's path.
TEST_F(ViewerHostTest, ComErrorsSayWhatTheyMeanAndWhatToDo) {
  const std::string exit_page = "host.exit(0);";
  // A fresh registry: nothing is registered.
  fs::remove_all(temp_ / "hklm");
  HostRun r = RunPage(exit_page);
  EXPECT_EQ(r.status, 1);
  const std::string hint = "0x800401F3 (the ProgID is not registered: run with --register ";
  const size_t at = r.err.find(hint);
  ASSERT_NE(at, std::string::npos) << r.err;
  const std::string module = r.err.substr(at + hint.size(), r.err.find(')', at) - at - hint.size());
  EXPECT_TRUE(fs::exists(module)) << module;
  // The hinted module registers the control, and the page runs.
  r = RunPage(exit_page, "--register '" + module + "'");
  EXPECT_EQ(r.status, 0) << r.err;

  // A registration whose module went away.
  const fs::path moved = temp_ / "moved" / fs::path(module).filename();
  fs::create_directories(moved.parent_path());
  fs::copy_file(module, moved);
  r = RunPage(exit_page, "--register '" + moved.string() + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  fs::remove(moved);
  r = RunPage(exit_page);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("0x8004015F (the registered module cannot be loaded (moved or removed?): run with --register " +
                       module + "): " + moved.string()),
            std::string::npos)
      << r.err;

  // A library that is no control module.
  r = RunPage(exit_page, "--register '" + (fs::path(module).parent_path() / "libTovexlink.so.0").string() + "'");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("is no control module (it lacks DllRegisterServer)"), std::string::npos) << r.err;
}

// The page of the README, run as the README says against the simulator.
TEST_F(ViewerHostTest, TheReadmePageShowsTheCameraAndWritesItsFiles) {
  const std::string readme = ReadFile(TOVEX_README_PATH);
  const std::string begin = "<!-- camera.js begins", end = "<!-- camera.js ends -->";
  const size_t from = readme.find("```js\n", readme.find(begin));
  const size_t to = readme.rfind("```", readme.find(end));
  ASSERT_NE(readme.find(begin), std::string::npos);
  ASSERT_TRUE(from != std::string::npos && to != std::string::npos && from < to);
  const std::string page = readme.substr(from + 6, to - from - 6);
  StartCamsim();
  const HostRun r = RunPage(page, "--set url=" + Url() + " --set channel=1");
  EXPECT_EQ(r.status, 0) << r.err;
  for (const char* line : {"view true\n", "link state 1\n", "link state 0\n", "snapshot true\n", "record true\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
  // The automatic names: under the home folder, which is both folders while the settings are unset.
  const std::vector<fs::path> pictures = FilesUnder(fs::path(home_) / "Picture", ".jpg");
  const std::vector<fs::path> recordings = FilesUnder(fs::path(home_) / "RecordFiles", ".avi");
  ASSERT_EQ(pictures.size(), 1u) << r.out;
  ASSERT_EQ(recordings.size(), 1u) << r.out;
  const std::string jpeg = ReadFile(pictures[0]);
  ASSERT_GT(jpeg.size(), 4u);
  EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
  EXPECT_EQ(jpeg.substr(jpeg.size() - 2), "\xFF\xD9");
  EXPECT_EQ(ReadFile(recordings[0]).substr(0, 4), "RIFF");
  EXPECT_NE(pictures[0].filename().string().find("(127.0.0.1_" + std::to_string(camsim_->camera(0).http) + ")_2_"),
            std::string::npos)
      << pictures[0];
}

}  // namespace
