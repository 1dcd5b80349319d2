// The control's dialogs and shell services on Xvfb, driven from inside their modal loops: the
// settings dialog storing RecordDisk and CapturePath in the registry (with the drive list, the folder
// browser, the trace file and the CreateKey error box), its Chinese texts, the property page, and the
// player launch (a stand-in player, and the real one whose window the next launch finds).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/automation/reg_util.h"
#include "viewer/gtk_driver.h"
#include "viewer/viewer_fixture.h"

namespace {

using namespace tovex::testing;
namespace fs = std::filesystem;
using automation_internal::GetKeyString;
using automation_internal::SetKeyString;

constexpr const char* kSettings = "SOFTWARE\\Tovexview\\OCX";

size_t CountRecords(const std::string& text) {
  size_t n = 0;
  for (size_t pos = 0; (pos = text.find("Time:", pos)) != std::string::npos; ++pos) ++n;
  return n;
}

class ViewerDialogTest : public ViewerTest {
 protected:
  void SetUp() override {
    ViewerTest::SetUp();
    // Fixed disks /mnt/c and /mnt/e, a CD drive /mnt/d, and file systems that are no drives.
    std::ofstream(mounts_) << "proc /proc proc rw 0 0\n"
                              "/dev/tovextest1 /mnt/c ext4 rw 0 0\n"
                              "/dev/sr0 /mnt/d iso9660 ro 0 0\n"
                              "tmpfs /run tmpfs rw 0 0\n"
                              "/dev/tovextest2 /mnt/e ext4 rw 0 0\n"
                              "sysfs /sys sysfs rw 0 0\n";
    Create();
    Activate();
  }
  std::string Trace() { return ReadFile(temp_ / "state/tovex/RegMsg.txt"); }

  std::string mounts_ = temp_ / "mounts";
  ScopedEnv mounts_env_{"TOVEX_MOUNTS", mounts_};
};

struct DialogView {
  std::vector<std::string> disks;
  int disk_selected = -2;
  std::string capture_path;
  bool capture_editable = true;
  int protocol_selected = -2;
  std::vector<std::string> protocols;
  bool hidden_shown = true;
};

DialogView Look(GtkWidget* dialog) {
  DialogView v;
  GtkWidget* disks = FindWidget(dialog, "201");
  v.disks = ComboEntries(disks);
  v.disk_selected = disks ? gtk_combo_box_get_active(GTK_COMBO_BOX(disks)) : -2;
  v.capture_path = WidgetText(FindWidget(dialog, "202"));
  v.capture_editable = gtk_widget_get_sensitive(FindWidget(dialog, "202"));
  GtkWidget* protocols = FindWidget(dialog, "212");
  v.protocols = ComboEntries(protocols);
  v.protocol_selected = protocols ? gtk_combo_box_get_active(GTK_COMBO_BOX(protocols)) : -2;
  v.hidden_shown = gtk_widget_get_visible(FindWidget(dialog, "209")) || gtk_widget_get_visible(protocols);
  return v;
}

TEST_F(ViewerDialogTest, SettingsDialogStoresTheChosenDiskAndFolder) {
  const std::string pictures = temp_ / "pictures";
  fs::create_directories(pictures);
  DialogView first;
  auto browsed = std::make_shared<bool>(false);
  auto answered = AnswerWhenShown("Configuare Dialog", [&](GtkWidget* dialog) {
    first = Look(dialog);
    gtk_combo_box_set_active(GTK_COMBO_BOX(FindWidget(dialog, "201")), 1);
    browsed = AnswerWhenShown("Select path", [&](GtkWidget* chooser) {
      // In the chosen folder with nothing selected in it, the chooser's answer is that folder; the
      // chooser takes a moment to go there.
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), pictures.c_str());
      g_timeout_add(300, [](gpointer c) -> gboolean {
        gtk_dialog_response(GTK_DIALOG(c), GTK_RESPONSE_ACCEPT);
        return G_SOURCE_REMOVE;
      }, chooser);
    });
    Click(dialog, "206");  // "..." runs the folder browser to its end
    Click(dialog, "204");  // OK
  });
  Call(u"PopupConfigDlg");
  ASSERT_TRUE(*answered);
  EXPECT_TRUE(*browsed);
  EXPECT_EQ(first.disks, (std::vector<std::string>{"/mnt/c/", "/mnt/e/"}));  // fixed disks only, in order
  EXPECT_EQ(first.disk_selected, 0);  // nothing stored yet: the first entry
  EXPECT_EQ(first.capture_path, "");
  EXPECT_FALSE(first.capture_editable);  // filled only by the browser
  EXPECT_EQ(first.protocols, (std::vector<std::string>{"RTSP-UDP", "RTSP-TCP"}));
  EXPECT_EQ(first.protocol_selected, 1);
  EXPECT_FALSE(first.hidden_shown);
  EXPECT_EQ(GetKeyString(HKEY_LOCAL_MACHINE, kSettings, "RecordDisk"), "/mnt/e/");
  EXPECT_EQ(GetKeyString(HKEY_LOCAL_MACHINE, kSettings, "CapturePath"), pictures);
  const std::string trace = Trace();
  EXPECT_EQ(CountRecords(trace), 2u);
  EXPECT_NE(trace.find("Message:Write::path:/mnt/e/,return : 0\n"), std::string::npos);
  EXPECT_NE(trace.find("Message:Write::path:" + pictures + ",return : 0\n"), std::string::npos);

  // Opened again: the stored values are shown; Cancel stores nothing.
  DialogView second;
  answered = AnswerWhenShown("Configuare Dialog", [&](GtkWidget* dialog) {
    second = Look(dialog);
    gtk_combo_box_set_active(GTK_COMBO_BOX(FindWidget(dialog, "201")), 0);
    Click(dialog, "205");
  });
  Call(u"PopupConfigDlg");
  ASSERT_TRUE(*answered);
  EXPECT_EQ(second.disk_selected, 1);
  EXPECT_EQ(second.capture_path, pictures);
  EXPECT_EQ(GetKeyString(HKEY_LOCAL_MACHINE, kSettings, "RecordDisk"), "/mnt/e/");
  EXPECT_EQ(CountRecords(Trace()), 2u);

  // OK in a second opening: four records in all; Escape closes like Cancel.
  answered = AnswerWhenShown("Configuare Dialog", [&](GtkWidget* dialog) { Click(dialog, "204"); });
  Call(u"PopupConfigDlg");
  ASSERT_TRUE(*answered);
  EXPECT_EQ(CountRecords(Trace()), 4u);
  answered = AnswerWhenShown("Configuare Dialog", [&](GtkWidget* dialog) {
    gtk_combo_box_set_active(GTK_COMBO_BOX(FindWidget(dialog, "201")), 0);
    gtk_window_close(GTK_WINDOW(dialog));
  });
  Call(u"PopupConfigDlg");
  ASSERT_TRUE(*answered);
  EXPECT_EQ(GetKeyString(HKEY_LOCAL_MACHINE, kSettings, "RecordDisk"), "/mnt/e/");
  EXPECT_EQ(CountRecords(Trace()), 4u);
}

TEST_F(ViewerDialogTest, StoredDiskIsMatchedExactlyAndChineseTextsFollowTheLanguage) {
  ASSERT_EQ(SetKeyString(HKEY_LOCAL_MACHINE, kSettings, "RecordDisk", "/MNT/E/"), ERROR_SUCCESS);
  Put(u"Language", Variant::I4(2));
  DialogView view;
  std::string label, ok, cancel, title;
  auto answered = AnswerWhenShown("\xe8\xae\xbe\xe7\xbd\xae", [&](GtkWidget* dialog) {  // 设置
    view = Look(dialog);
    label = WidgetText(FindWidget(dialog, "207"));
    ok = WidgetText(FindWidget(dialog, "204"));
    cancel = WidgetText(FindWidget(dialog, "205"));
    Click(dialog, "205");
  });
  Call(u"PopupConfigDlg");
  ASSERT_TRUE(*answered);
  EXPECT_EQ(view.disk_selected, 0);  // "/MNT/E/" is not "/mnt/e/"
  EXPECT_EQ(label, "\xe5\xbd\x95\xe8\xb1\xa1\xe7\xa3\x81\xe7\x9b\x98: ");  // 录象磁盘:
  EXPECT_EQ(ok, "\xe7\xa1\xae\xe5\xae\x9a");                              // 确定
  EXPECT_EQ(cancel, "\xe5\x8f\x96\xe6\xb6\x88");                          // 取消
}

TEST_F(ViewerDialogTest, KeyThatCannotBeCreatedIsReportedInAMessageBox) {
  fs::remove_all(temp_ / "hklm");
  { std::ofstream(temp_ / "hklm") << "not a folder"; }
  std::string text, caption;
  auto boxed = std::make_shared<bool>(false);
  auto answered = AnswerWhenShown("Configuare Dialog", [&](GtkWidget* dialog) {
    boxed = AnswerWhenShown("Error", [&](GtkWidget* box) {
      gchar* t = nullptr;
      g_object_get(box, "text", &t, nullptr);
      text = t ? t : "";
      g_free(t);
      gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    });
    Click(dialog, "204");
  });
  Call(u"PopupConfigDlg");
  ASSERT_TRUE(*answered);
  ASSERT_TRUE(*boxed);
  EXPECT_EQ(text, "CreateKey error:1016");
  // Both writes failed, and the trace says with which codes.
  const std::string trace = Trace();
  EXPECT_EQ(CountRecords(trace), 2u);
  EXPECT_EQ(trace.find("return : 0\n"), std::string::npos);
  EXPECT_EQ(ReadFile(temp_ / "hklm"), "not a folder");
}

TEST_F(ViewerDialogTest, PropertiesVerbShowsThePropertyPage) {
  auto answered = AnswerWhenShown("\xe5\xb8\xb8\xe8\xa7\x84", [&](GtkWidget* page) { Click(page, "1"); });  // 常规
  auto ole = control_.As<IOleObject>();
  EXPECT_EQ(ole->DoVerb(OLEIVERB_PROPERTIES, 0, nullptr), S_OK);
  EXPECT_TRUE(*answered);
}

// A copy of the module in a folder of its own, with a player beside it that notes how it was
// started: a stand-in that only notes, or (with exec_player) one that then becomes the real player.
class ViewerPlayerTest : public ViewerTest {
 protected:
  void SetUp() override {
    ViewerTest::SetUp();
    fs::create_directories(folder_);
    fs::copy_file(ViewerModulePath(), folder_ / "libTovexview.so");
    InstallPlayer("");
    void* copy = dlopen((folder_ / "libTovexview.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(copy, nullptr) << dlerror();
    auto reg = reinterpret_cast<HRESULT (*)()>(dlsym(copy, "DllRegisterServer"));
    ASSERT_EQ(reg(), S_OK);  // the class now lives in the copy
    Create();
  }
  void TearDown() override {
    // A real player outlives the launch (nobody waits for it): it ends here, by the pid it noted.
    std::istringstream lines(ReadFile(launched_.string()));
    for (std::string line; std::getline(lines, line);) {
      if (const pid_t pid = std::atoi(line.c_str()); pid > 0 && real_player_) kill(pid, SIGTERM);
    }
    ViewerTest::TearDown();
  }

  // Each start appends "<pid> <arguments> <TOVEXPLAY_LANGUAGE>"; a non-empty exec_player then runs.
  void InstallPlayer(const std::string& exec_player) {
    real_player_ = !exec_player.empty();
    std::ofstream script(folder_ / "tovexplay", std::ios::trunc);
    script << "#!/bin/sh\necho \"$$ $* $TOVEXPLAY_LANGUAGE\" >> '" << launched_.string() << "'\n";
    if (real_player_) script << "exec '" << exec_player << "' \"$@\"\n";
    script.close();
    fs::permissions(folder_ / "tovexplay", fs::perms::owner_all);
  }
  // The launches noted, without their pids.
  std::vector<std::string> Launches() {
    std::vector<std::string> launches;
    std::istringstream lines(ReadFile(launched_.string()));
    for (std::string line; std::getline(lines, line);) launches.push_back(line.substr(line.find(' ') + 1));
    return launches;
  }

  fs::path folder_ = fs::path(temp_.path()) / "module";
  fs::path launched_ = fs::path(temp_.path()) / "launched";
  bool real_player_ = false;
};

// The mapped top-level windows of the display, bottom to top, and their titles (_NET_WM_NAME, else
// WM_NAME).
std::vector<std::pair<Window, std::string>> TopLevels(Display* d) {
  std::vector<std::pair<Window, std::string>> windows;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) return windows;
  const Atom net_name = XInternAtom(d, "_NET_WM_NAME", False), utf8 = XInternAtom(d, "UTF8_STRING", False);
  for (unsigned int i = 0; i < n; ++i) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
    std::string title;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, children[i], net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
            Success &&
        data != nullptr) {
      title.assign(reinterpret_cast<char*>(data), count);
      XFree(data);
    } else if (char* name = nullptr; XFetchName(d, children[i], &name) && name != nullptr) {
      title = name;
      XFree(name);
    }
    windows.emplace_back(children[i], title);
  }
  if (children) XFree(children);
  return windows;
}

// The stacking position of the top-level window titled title (bottom = 0), or -1.
int StackPosition(Display* d, const std::string& title) {
  const auto windows = TopLevels(d);
  for (size_t i = 0; i < windows.size(); ++i)
    if (windows[i].second == title) return int(i);
  return -1;
}

TEST_F(ViewerPlayerTest, PlayerIsStartedBesideTheModuleWithItsLanguage) {
  auto lines = [&] {
    const std::string text = ReadFile(launched_.string());
    return std::count(text.begin(), text.end(), '\n');
  };
  Call(u"StartupPlayback", {Variant::I4(2)});
  ASSERT_TRUE(PumpUntil([&] { return lines() == 1; }, 5000));
  Call(u"StartupPlayback", {Variant::I4(1)});
  ASSERT_TRUE(PumpUntil([&] { return lines() == 2; }, 5000));
  EXPECT_EQ(Launches(), (std::vector<std::string>{"--media-player CHINESE", "--media-player ENGLISH"}));
}

#ifdef TOVEXPLAY_PATH
// The real player: the first launch opens the window the viewer looks for (asking for a recording in
// the launch's language); the second finds it, brings it and its file chooser forward above another
// window, and starts nothing.
TEST_F(ViewerPlayerTest, TheLaunchedPlayerIsFoundAndBroughtForwardByTheNextLaunch) {
  InstallPlayer(TOVEXPLAY_PATH);
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const std::string chooser = "\xe6\x89\x93\xe5\xbc\x80\xe5\xbd\x95\xe5\x83\x8f";  // 打开录像, the Chinese caption
  Call(u"StartupPlayback", {Variant::I4(2)});
  ASSERT_TRUE(PumpUntil([&] { return StackPosition(d, "Tovex Media Player") >= 0 && StackPosition(d, chooser) >= 0; },
                        15000))
      << ReadFile(launched_.string());
  CWnd other;
  ASSERT_TRUE(other.CreateFrame("something else", RECT{50, 50, 250, 150}));
  ASSERT_TRUE(PumpUntil([&] { return StackPosition(d, "something else") > StackPosition(d, chooser); }, 5000));
  ASSERT_GT(StackPosition(d, "something else"), StackPosition(d, "Tovex Media Player"));

  Call(u"StartupPlayback", {Variant::I4(1)});
  // The player comes above the other window and its chooser above the player.
  EXPECT_TRUE(PumpUntil(
      [&] {
        const int player = StackPosition(d, "Tovex Media Player");
        return player > StackPosition(d, "something else") && StackPosition(d, chooser) > player;
      },
      5000));
  PumpMessages(300);
  EXPECT_EQ(Launches(), std::vector<std::string>{"--media-player CHINESE"});
  int players = 0;
  for (const auto& [window, title] : TopLevels(d)) players += title == "Tovex Media Player";
  EXPECT_EQ(players, 1);
  XCloseDisplay(d);
}
// The player outlives the page: it starts without the passwords of the host or its own, and without
// the other settings of either; what it needs (its language, the display, the home folder) it keeps.
TEST_F(ViewerPlayerTest, TheStartedPlayerHoldsNoPassword) {
  InstallPlayer(TOVEXPLAY_PATH);
  ScopedEnv host_password("TOVEXVIEW_PASSWORD", "viewer-secret-1");
  ScopedEnv player_password("TOVEXPLAY_PASSWORD", "player-secret-2");
  ScopedEnv other("TOVEXVIEW_SOMETHING", "of-the-host");
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  Call(u"StartupPlayback", {Variant::I4(1)});
  ASSERT_TRUE(PumpUntil([&] { return StackPosition(d, "Tovex Media Player") >= 0; }, 15000))
      << ReadFile(launched_.string());
  XCloseDisplay(d);
  const pid_t pid = std::atoi(ReadFile(launched_.string()).c_str());
  ASSERT_GT(pid, 0);
  const std::string environ_text = ReadFile("/proc/" + std::to_string(pid) + "/environ");
  ASSERT_FALSE(environ_text.empty());
  std::vector<std::string> names;
  for (size_t at = 0; at < environ_text.size();) {
    const size_t end = std::min(environ_text.find('\0', at), environ_text.size());
    const std::string entry = environ_text.substr(at, end - at);
    names.push_back(entry.substr(0, entry.find('=')));
    at = end + 1;
  }
  EXPECT_EQ(environ_text.find("secret"), std::string::npos);
  EXPECT_EQ(std::count(names.begin(), names.end(), "TOVEXVIEW_SOMETHING"), 0);
  EXPECT_NE(environ_text.find("TOVEXPLAY_LANGUAGE=ENGLISH"), std::string::npos);
  EXPECT_EQ(std::count(names.begin(), names.end(), "DISPLAY"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "HOME"), 1);
  // The control itself still has the password it was given.
  EXPECT_STREQ(std::getenv("TOVEXVIEW_PASSWORD"), "viewer-secret-1");
}
#endif

TEST_F(ViewerPlayerTest, RunningPlayerIsOnlyBroughtForward) {
  CWnd player, other;
  ASSERT_TRUE(player.CreateFrame("Tovex Media Player", RECT{0, 0, 200, 100}));
  ASSERT_TRUE(other.CreateFrame("something else", RECT{50, 50, 250, 150}));  // above the player
  Call(u"StartupPlayback", {Variant::I4(2)});
  PumpMessages(500);
  EXPECT_FALSE(fs::exists(launched_));
  // The player is now the top-most window.
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  ASSERT_TRUE(XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n));
  ASSERT_GT(n, 0u);
  EXPECT_EQ(children[n - 1], Window(player.GetSafeHwnd()));
  XFree(children);
  XCloseDisplay(d);
}

}  // namespace
