// Page scripts run by tovexview-host on Xvfb: the control as a script object with properties,
// methods and on<Event> handlers, against tovex-camsim; the host's exit statuses.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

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
      print("inside " + control.StartRecord("page/clip.avi", 0, 0));  // in the folder made for recordings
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
  EXPECT_TRUE(fs::exists(home_ + "/Videos/Tovexview/RecordFiles/page/clip.avi"));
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

// What a folder tree holds, links not followed: each entry's path with its content ("dir", the file's
// bytes, or "link to" its target).
std::map<std::string, std::string> TreeOf(const fs::path& root, const std::vector<fs::path>& skip = {}) {
  std::map<std::string, std::string> tree;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    if (std::find(skip.begin(), skip.end(), p) != skip.end()) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink()) {
      tree[p.string()] = "link to " + fs::read_symlink(p).string();
    } else if (it->is_directory()) {
      tree[p.string()] = "dir";
    } else {
      tree[p.string()] = ReadFile(p.string());
    }
  }
  return tree;
}

// An alarm recording that the SDK's file player takes, made by tovexplay against its own camera.
std::string MakeAlarmRecording(const fs::path& folder) {
#ifdef TOVEXPLAY_PATH
  const std::string command = std::string(TOVEXPLAY_PATH) + " --headless --seconds 2 --alarm-record --output-dir '" +
                              folder.string() + "' > /dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return {};
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.path().extension() == ".alarm") return e.path().string();
#endif
  (void)folder;
  return {};
}

// A page (not trusted) against a fresh home folder that holds the shell's files, the control's
// settings store, and links to a folder outside, from the home folder and from inside the page's own
// folders: every way out is refused and leaves everything outside the page's folders as it was; the
// same calls inside the folders work, and the SDK writes what they name.
TEST_F(ViewerHostTest, PageFilesStayInTheFoldersMadeForTheControl) {
  const std::string recording = MakeAlarmRecording(temp_ / "made");
  if (recording.empty()) GTEST_SKIP() << "tovexplay could not make an alarm recording";
  StartCamsim();
  // The settings store in the home folder, where it is by default.
  ScopedEnv default_registry("TOVEX_REGISTRY", nullptr);
  ScopedEnv default_data("XDG_DATA_HOME", nullptr);
  const fs::path home = home_, elsewhere = temp_ / "elsewhere";
  const fs::path rec = home / "Videos/Tovexview/RecordFiles", pic = home / "Pictures/Tovexview/Picture";
  const fs::path store = home / ".local/share/tovex/registry";
  ASSERT_EQ(RunPage("host.exit(0);", "--register '" + ViewerModulePath() + "'").status, 0);
  ASSERT_TRUE(fs::exists(store / "SOFTWARE"));
  { std::ofstream(home / ".bashrc") << "# bashrc\n"; }
  { std::ofstream(home / ".profile") << "# profile\n"; }
  fs::create_directories(elsewhere);
  fs::create_directories(rec);
  fs::create_directories(pic);
  fs::copy_file(recording, rec / "play.alarm");
  fs::copy_file(recording, elsewhere / "far.alarm");
  { std::ofstream(rec / "old.avi") << "old recording"; }
  { std::ofstream(pic / "old.jpg") << "old picture"; }
  fs::create_directory_symlink(elsewhere, home / "lnk");
  fs::create_directory_symlink(elsewhere, rec / "out");
  fs::create_directory_symlink(elsewhere, pic / "out");
  fs::create_symlink(elsewhere / "far.alarm", rec / "far.alarm");
  fs::create_directories(rec.string() + "X");  // a sibling that shares the folder's text
  const auto outside_before = TreeOf(home, {rec, pic});
  const auto elsewhere_before = TreeOf(elsewhere);

  struct Case {
    const char* method;
    std::string name;
    bool allowed;
  };
  const std::string h = home.string(), r = rec.string(), p = pic.string();
  const Case cases[] = {
      // relative and absolute names outside, ".." parts, prefix tricks
      {"StartRecord", "~/.profile", false},
      {"StartRecord", h + "/.profile", false},
      {"StartRecord", h + "/.profile.avi", false},
      {"StartRecord", "../../../.profile.avi", false},
      {"StartRecord", r + "/../../../.profile.avi", false},
      {"StartRecord", r + "X/prefix.avi", false},
      {"CaptureBMP", ".bashrc", false},
      {"CaptureBMP", h + "/.bashrc", false},
      {"CaptureBMP", h + "/.bashrc.jpg", false},
      {"CaptureBMP", store.string() + "/SOFTWARE/Classes/x.jpg", false},
      // links: out of the home folder, out of the page's folders, a file link, folders made through a link
      {"StartRecord", h + "/lnk/rec.avi", false},
      {"StartRecord", "out/rec.avi", false},
      {"StartRecord", r + "/out/rec.avi", false},
      {"CaptureBMP", "out/sym.jpg", false},
      {"CaptureBMP", "out/made/deeper/sym.jpg", false},
      // replacing a file, wrong extensions
      {"StartRecord", "old.avi", false},
      {"CaptureBMP", "old.jpg", false},
      {"StartRecord", "clip.txt", false},
      {"CaptureBMP", "shot.avi", false},
      // the same calls inside the folders
      {"StartRecord", "ok/clip.avi", true},
      {"StartRecord", r + "/abs.avi", true},
      {"CaptureBMP", "ok/shot.jpg", true},
      {"CaptureBMP", p + "/abs.jpg", true},
      {"CaptureBMP", "", true},  // the automatic name
      // files to play: links and names outside refused (they stop the live view: last)
      {"OpenFile", h + "/lnk/far.alarm", false},
      {"OpenFile", "out/far.alarm", false},
      {"OpenFile", "far.alarm", false},
      {"OpenFile", h + "/.profile", false},
      {"OpenFile", "play.alarm", true},
  };
  nlohmann::json list = nlohmann::json::array();
  for (const Case& c : cases) list.push_back({c.method, c.name});
  const std::string script = "var cases = " + list.dump() + R"(;
    var i = 0, started = false;
    function next() {
      if (i == cases.length) { setTimeout(function () { host.exit(0); }, 300); return; }
      var c = cases[i++], r;
      if (c[0] == "StartRecord") {
        r = control.StartRecord(c[1], 0, 0);
        print((i - 1) + " " + r);
        setTimeout(function () { control.StopRecord(); next(); }, r ? 1200 : 0);
        return;
      }
      r = c[0] == "CaptureBMP" ? control.CaptureBMP(c[1]) : control.OpenFile(c[1]);
      print((i - 1) + " " + r);
      setTimeout(next, r ? 700 : 0);  // a snapshot is of the next picture
    }
    control.onLinkState = function (id, state) {
      if (state == 0 && !started) { started = true; next(); }
    };
    control.StartView();
  )";
  const std::string log = temp_ / "sdk.log";
  ScopedEnv log_env("TOVEXLINK_LOG", log);
  const HostRun run = RunPage(script, "--set url=" + Url());
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  size_t refused = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(std::string(cases[i].method) + " " + cases[i].name);
    EXPECT_NE(run.out.find(std::to_string(i) + (cases[i].allowed ? " true\n" : " false\n")), std::string::npos)
        << run.out;
    refused += !cases[i].allowed;
  }
  // Nothing outside the page's folders changed, nor what was in them.
  EXPECT_EQ(TreeOf(home, {rec, pic}), outside_before);
  EXPECT_EQ(TreeOf(elsewhere), elsewhere_before);
  EXPECT_EQ(ReadFile((rec / "old.avi").string()), "old recording");
  EXPECT_EQ(ReadFile((pic / "old.jpg").string()), "old picture");
  EXPECT_TRUE(fs::is_empty(rec.string() + "X"));
  // What was allowed was written by the SDK through the files the control made.
  EXPECT_GT(fs::file_size(rec / "ok/clip.avi"), 1000u);
  EXPECT_GT(fs::file_size(rec / "abs.avi"), 1000u);
  EXPECT_GT(fs::file_size(pic / "ok/shot.jpg"), 100u);
  EXPECT_GT(fs::file_size(pic / "abs.jpg"), 100u);
  size_t automatic = 0;
  for (const auto& e : fs::recursive_directory_iterator(pic)) automatic += e.path().filename().string().rfind("(127.0.0.1_", 0) == 0;
  EXPECT_EQ(automatic, 1u);
  // One line per refusal says why.
  const std::string lines = ReadFile(log);
  size_t logged = 0;
  for (size_t at = 0; (at = lines.find(" is refused: ", at)) != std::string::npos; ++at) ++logged;
  EXPECT_EQ(logged, refused) << lines;
  // The settings store still makes the control.
  EXPECT_EQ(RunPage("host.exit(control.IsUpdateOcx(6, 5, 9, 9) == 0 ? 4 : 5);").status, 4);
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
  // The automatic names of an untrusted page while the settings are unset: in the folders made for the
  // control in the user's pictures and videos folders.
  const std::vector<fs::path> pictures = FilesUnder(fs::path(home_) / "Pictures/Tovexview/Picture", ".jpg");
  const std::vector<fs::path> recordings = FilesUnder(fs::path(home_) / "Videos/Tovexview/RecordFiles", ".avi");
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
