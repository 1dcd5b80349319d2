// The viewer's settings on their own: automatic record and picture names, the registry key and its
// reading limits, the folders of a page's files and the walk beneath them, the trace record.
#include "viewer/settings.h"
#include "viewer/confined_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/automation/oleauto.h"
#include "viewer/viewer_test_support.h"

namespace {

using tovex::testing::ReadFile;
using tovex::testing::ScopedEnv;
using tovex::testing::TempFolder;

// SYSTEMTIME holds the weekday between month and day, so the 6 is Saturday and the 7 is the day.
// The rest reads 14:05:09 with 9 milliseconds, which do not show in the names.
constexpr SYSTEMTIME k7March2009{2009, 3, 6, 7, 14, 5, 9, 0};

// Leaving out capture gives an absent value, not an empty path, so the picture folder falls back
// as it does when the registry has no CapturePath.
CaptureSettings Disk(std::u16string disk, std::optional<std::u16string> capture = std::nullopt) {
  return CaptureSettings{std::move(disk), std::move(capture)};
}

// One set of inputs with both names expected from it. An empty record or picture means that no
// name can be made.
struct NameCase {
  const char* what;
  CaptureSettings settings;
  std::u16string url;
  // Counted from zero, while the names count from one: 4 gives _5_ and 99 gives _100_, but 100
  // also stays _100_.
  uint32_t channel;
  std::string record, picture;
};

TEST(ViewerFileNames, RecordAndPictureNamesFromTheSettingsTheAddressAndTheTime) {
  ScopedEnv home("HOME", "/home/viewer");
  const NameCase cases[] = {
      {"the example of 7 March 2009", Disk(u"/mnt/d/"), u"camera:80", 0,
       "/mnt/d//RecordFiles/2009-03-07/(camera_80)_1_2009_03_07_14_05_09.avi",
       "/home/viewer/Picture/2009-03-07/(camera_80)_1_2009_03_07_14_05_09.jpg"},
      {"no port: _554 for recordings only", Disk(u"/mnt/d/", u"/pics"), u"10.0.0.5", 4,
       "/mnt/d//RecordFiles/2009-03-07/(10.0.0.5_554)_5_2009_03_07_14_05_09.avi",
       "/pics/Picture/2009-03-07/(10.0.0.5)_5_2009_03_07_14_05_09.jpg"},
      {"channel 99 is number 100", Disk(u"/r/"), u"cam:1", 99, "/r//RecordFiles/2009-03-07/(cam_1)_100_2009_03_07_14_05_09.avi",
       "/home/viewer/Picture/2009-03-07/(cam_1)_100_2009_03_07_14_05_09.jpg"},
      {"channel 100 stays 100", Disk(u"/r/"), u"cam:1", 100,
       "/r//RecordFiles/2009-03-07/(cam_1)_100_2009_03_07_14_05_09.avi",
       "/home/viewer/Picture/2009-03-07/(cam_1)_100_2009_03_07_14_05_09.jpg"},
      {"only the first colon", Disk(u"/r/"), u"a:1:2", 1, "/r//RecordFiles/2009-03-07/(a_1:2)_2_2009_03_07_14_05_09.avi",
       "/home/viewer/Picture/2009-03-07/(a_1:2)_2_2009_03_07_14_05_09.jpg"},
      {"no key: the home folder", CaptureSettings{}, u"cam:8080", 0,
       "/home/viewer//RecordFiles/2009-03-07/(cam_8080)_1_2009_03_07_14_05_09.avi",
       "/home/viewer/Picture/2009-03-07/(cam_8080)_1_2009_03_07_14_05_09.jpg"},
      {"an address cannot add folders", Disk(u"/r/"), u"../../etc:80", 0,
       "/r//RecordFiles/2009-03-07/(.._.._etc_80)_1_2009_03_07_14_05_09.avi",
       "/home/viewer/Picture/2009-03-07/(.._.._etc_80)_1_2009_03_07_14_05_09.jpg"},
      {"a camera URL loses its login", Disk(u"/r/"), u"rtsp://admin:pw@cam:8554/live", 0,
       "/r//RecordFiles/2009-03-07/(rtsp___cam:8554_live)_1_2009_03_07_14_05_09.avi",
       "/home/viewer/Picture/2009-03-07/(rtsp___cam:8554_live)_1_2009_03_07_14_05_09.jpg"},
      {"a name past 260 bytes is no name", Disk(u"/r/"), std::u16string(250, u'x'), 0, "", ""},
      {"an empty address", Disk(u"/r/"), u"", 0, "/r//RecordFiles/2009-03-07/(_554)_1_2009_03_07_14_05_09.avi",
       "/home/viewer/Picture/2009-03-07/()_1_2009_03_07_14_05_09.jpg"},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(AutomaticRecordName(c.settings, c.url, c.channel, k7March2009), c.record);
    EXPECT_EQ(AutomaticPictureName(c.settings, c.url, c.channel, k7March2009), c.picture);
  }
}

TEST(ViewerFileNames, SettingsComeFromTheRegistryKey) {
  // Declared before the variables that point into it, so it is destroyed after them: the
  // environment is restored first, then the folder is removed.
  TempFolder temp;
  ScopedEnv reg("TOVEX_REGISTRY", temp / "hklm");
  ScopedEnv home("HOME", temp / "home");
  // Read before the key exists. Both values must come back absent, and the record disk then falls
  // back to the home folder with a slash at its end.
  CaptureSettings none = ReadCaptureSettings();
  EXPECT_FALSE(none.record_disk);
  EXPECT_FALSE(none.capture_path);
  EXPECT_EQ(EffectiveRecordDisk(none), temp / "home/");

  CRegistry reg_key;
  ASSERT_TRUE(reg_key.CreateKey());
  EXPECT_EQ(reg_key.WriteString(u"RecordDisk", u"/mnt/e/"), ERROR_SUCCESS);
  // The write itself succeeds: the length limit applies when the value is read, so the settings
  // must cope with a stored value they cannot take.
  EXPECT_EQ(reg_key.WriteString(u"CapturePath", std::u16string(255, u'p')), ERROR_SUCCESS);  // too long to read
  reg_key.CloseKey();
  CaptureSettings s = ReadCaptureSettings();
  // One value that is too long does not spoil the other: the disk is still read.
  EXPECT_EQ(s.record_disk, std::optional<std::u16string>(u"/mnt/e/"));
  EXPECT_FALSE(s.capture_path);  // over 254 characters counts as absent

  ASSERT_TRUE(reg_key.OpenKey());
  // The longest value that can be read. Each of these characters takes three bytes in UTF-8, 762
  // in all, so getting all 254 back shows that the limit counts UTF-16 units, not bytes.
  EXPECT_EQ(reg_key.WriteString(u"CapturePath", std::u16string(254, u'\u5f55')), ERROR_SUCCESS);
  std::u16string read;
  // Value names are matched without regard to case: this was written as CapturePath.
  EXPECT_TRUE(reg_key.ReadString(u"capturepath", &read));
  EXPECT_EQ(read.size(), 254u);
  EXPECT_FALSE(reg_key.ReadString(u"Missing", &read));
  // result() holds the error of the latest call, so it is checked straight after the failed read.
  EXPECT_EQ(reg_key.result(), ERROR_FILE_NOT_FOUND);
}

TEST(ViewerPageFolders, RegistryFoldersElseFoldersMadeForTheControlNeverTheHome) {
  TempFolder temp;
  ScopedEnv home("HOME", temp / "home");
  ScopedEnv config("XDG_CONFIG_HOME", temp / "config");  // no user-dirs.dirs: ~/Videos, ~/Pictures
  // With no settings a page gets subfolders of the videos and pictures folders, where the
  // automatic names above fall back to the home folder itself.
  const PageFolders none = PageFoldersFor(CaptureSettings{});
  EXPECT_EQ(none.recordings, temp / "home/Videos/Tovexview/RecordFiles");
  EXPECT_EQ(none.pictures, temp / "home/Pictures/Tovexview/Picture");
  // The slash that ends a chosen folder is not doubled here: "/" gives /RecordFiles, unlike the
  // "//" in the automatic record names.
  const PageFolders chosen = PageFoldersFor(Disk(u"/", u"/media/pics/"));
  EXPECT_EQ(chosen.recordings, "/RecordFiles");  // the disk's recording folder, never the whole disk
  EXPECT_EQ(chosen.pictures, "/media/pics/Picture");
  // A chosen folder that cannot be used gives an empty one instead of falling back to the default.
  // PlacePageName refuses an empty folder, so a bad setting stops the page's files rather than
  // moving them elsewhere.
  EXPECT_TRUE(PageFoldersFor(Disk(u"relative/", std::u16string(260, u'p'))).recordings.empty());
  EXPECT_TRUE(PageFoldersFor(Disk(u"relative/", std::u16string(260, u'p'))).pictures.empty());
}

TEST(ViewerPageFolders, PageGivenNamesArePlacedInTheFoldersOfTheirKind) {
  const PageFolders folders{"/home/u/Videos/Tovexview/RecordFiles", "/media/pics/Picture"};
  struct Case {
    const char* name;
    PageFileKind kind;
    const char* folder;  // null: refused
    // The levels below the folder, the file last, with empty and "." parts dropped. This is the
    // form that OpenConfined takes.
    std::vector<std::string> components;
  };
  const PageFileKind rec = PageFileKind::kRecording, pic = PageFileKind::kPicture, play = PageFileKind::kPlayback;
  const char* const kRec = "/home/u/Videos/Tovexview/RecordFiles";
  const char* const kPic = "/media/pics/Picture";
  // A relative name goes to the folder of its kind, and a playback name to the recordings; an
  // absolute playback name may lie in either folder. Extensions match in any case. A ".." part is
  // refused even where it would stay inside, as in a/../b.avi, because it is not resolved first.
  const Case cases[] = {
      {"clip.avi", rec, kRec, {"clip.avi"}},
      {"sub/clip.AVI", rec, kRec, {"sub", "clip.AVI"}},
      {"/home/u/Videos/Tovexview/RecordFiles/a/b.avi", rec, kRec, {"a", "b.avi"}},
      {"/home/u/Videos/Tovexview/RecordFiles//./a.avi", rec, kRec, {"a.avi"}},
      {"snap.jpg", pic, kPic, {"snap.jpg"}},
      {"snap.jpeg", pic, kPic, {"snap.jpeg"}},
      {"/media/pics/Picture/x.jpg", pic, kPic, {"x.jpg"}},
      {"/media/pics/Picture/x.jpg", play, nullptr, {}},  // not a recording
      {"/media/pics/Picture/x.alarm", play, kPic, {"x.alarm"}},
      {"rec.alarm", play, kRec, {"rec.alarm"}},
      {"..hidden.avi", rec, kRec, {"..hidden.avi"}},  // a name that starts with dots is a name
      // Refused: outside, a ".." part, prefix tricks, the folder itself, wrong extensions.
      {"/home/u/.profile.avi", rec, nullptr, {}},
      {"/etc/passwd", play, nullptr, {}},
      {"../escape.avi", rec, nullptr, {}},
      {"a/../b.avi", rec, nullptr, {}},
      {"/home/u/Videos/Tovexview/RecordFiles/../../../.profile.avi", rec, nullptr, {}},
      {"/home/u/Videos/Tovexview/RecordFilesX/a.avi", rec, nullptr, {}},  // shares the text prefix only
      {"/media/pics/Picture/x.jpg", rec, nullptr, {}},                   // a picture folder for a recording
      {"/home/u/Videos/Tovexview/RecordFiles", rec, nullptr, {}},
      {"/home/u/Videos/Tovexview/RecordFiles/", rec, nullptr, {}},
      {".bashrc", pic, nullptr, {}},
      {"clip.avi.sh", rec, nullptr, {}},
      {"snap.png", pic, nullptr, {}},
      {".avi", rec, nullptr, {}},
      {"", rec, nullptr, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    const auto placed = PlacePageName(c.name, c.kind, folders, &why);
    // A refusal must also give its reason. The loop moves on here because there is no placement to
    // look into.
    if (!c.folder) {
      EXPECT_FALSE(placed);
      EXPECT_FALSE(why.empty());
      continue;
    }
    ASSERT_TRUE(placed) << why;
    EXPECT_EQ(placed->folder, c.folder);
    EXPECT_EQ(placed->components, c.components);
  }
  std::string why;
  EXPECT_FALSE(PlacePageName("clip.avi", rec, PageFolders{}, &why));  // no folder at all
  // The automatic placement keeps the date folder and the file as separate levels, so the folder
  // can be made by the same walk as a page's own subfolders.
  const auto automatic = AutomaticRecordPlacement(folders, u"cam:80", 0, k7March2009);
  EXPECT_EQ(automatic.folder, kRec);
  EXPECT_EQ(automatic.components,
            (std::vector<std::string>{"2009-03-07", "(cam_80)_1_2009_03_07_14_05_09.avi"}));
  EXPECT_EQ(AutomaticPicturePlacement(folders, u"cam", 0, k7March2009).components,
            (std::vector<std::string>{"2009-03-07", "(cam)_1_2009_03_07_14_05_09.jpg"}));
}

// The walk beneath a folder, over a folder with links in and out of it, a file in place, and a
// settings store inside it.
TEST(ViewerConfinedFile, OpensBeneathTheFolderWithoutFollowingLinks) {
  TempFolder temp;
  namespace fs = std::filesystem;
  const fs::path root = temp / "root", outside = temp / "outside";
  fs::create_directories(root / "sub");
  fs::create_directories(root / "settings/key");
  fs::create_directories(outside);
  { std::ofstream(root / "old.avi") << "kept"; }
  { std::ofstream(outside / "far.avi") << "far"; }
  fs::create_directory_symlink(outside, root / "lnk");
  fs::create_symlink(outside / "far.avi", root / "file-link.avi");
  fs::create_symlink(outside / "none.avi", root / "dangling.avi");
  // Folders that stay closed even though they lie beneath the root, here the one that stands for
  // the settings store.
  const std::vector<std::string> avoid = {(root / "settings").string()};
  struct Case {
    const char* what;
    std::vector<std::string> components;
    // With create set the call must make a new file and fail if one is there; without it the call
    // opens an existing file for reading.
    bool create, opens;
  };
  // The cases share one folder, so files made by earlier ones stay for the later ones. The
  // dangling link matters because an ordinary create would follow it and make none.avi outside.
  const Case cases[] = {
      {"a new file", {"new.avi"}, true, true},
      {"a new file in new folders", {"a", "b", "new.avi"}, true, true},
      {"an existing file is never replaced", {"old.avi"}, true, false},
      {"an existing file can be read", {"old.avi"}, false, true},
      {"through a folder link", {"lnk", "x.avi"}, true, false},
      {"folders made through a folder link", {"lnk", "made", "x.avi"}, true, false},
      {"reading through a folder link", {"lnk", "far.avi"}, false, false},
      {"over a file link", {"file-link.avi"}, true, false},
      {"reading a file link", {"file-link.avi"}, false, false},
      {"over a dangling link", {"dangling.avi"}, true, false},
      {"a file as a folder", {"old.avi", "x.avi"}, true, false},
      {"a folder as the file", {"sub"}, false, false},
      {"a missing file", {"missing.avi"}, false, false},
      {"into the settings store", {"settings", "key", "x.avi"}, true, false},
      {"a \"..\" level", {"sub", "..", "x.avi"}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh object for each case, so that is_open() tells about this call and not an earlier
    // success.
    ConfinedFile file;
    std::string why;
    EXPECT_EQ(OpenConfined(root.string(), c.components, c.create, avoid, &file, &why), c.opens) << why;
    EXPECT_EQ(file.is_open(), c.opens);
    if (!c.opens) {
      EXPECT_FALSE(why.empty());
    }
  }
  EXPECT_EQ(ReadFile((root / "old.avi").string()), "kept");
  EXPECT_EQ(ReadFile((outside / "far.avi").string()), "far");
  // far.avi is still the one entry: no file or "made" folder came through the links, and none.avi
  // was not created.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(root / "settings/key/x.avi"));
  EXPECT_TRUE(fs::is_regular_file(root / "a/b/new.avi"));

  // A folder inside the settings store is refused as a whole, and one to be made there is not made.
  ConfinedFile file;
  std::string why;
  EXPECT_FALSE(OpenConfined((root / "settings/key").string(), {"x.avi"}, true, avoid, &file, &why));
  // This folder does not exist yet, so the check against the avoided folders has to come before
  // anything is created.
  EXPECT_FALSE(OpenConfined((root / "settings/Picture").string(), {"x.jpg"}, true, avoid, &file, &why));
  EXPECT_FALSE(fs::exists(root / "settings/Picture"));

  // The SDK's name of the file reaches the opened file even after its path was swapped for a link.
  ASSERT_TRUE(OpenConfined(root.string(), {"sub", "swap.avi"}, true, avoid, &file, &why)) << why;
  // The folder is moved while its file is open and a link outside takes its place. Writing by the
  // old path would now land outside, so SdkPath() must lead to the open file itself.
  fs::rename(root / "sub", root / "sub-moved");
  fs::create_directory_symlink(outside, root / "sub");
  { std::ofstream(file.SdkPath(), std::ios::binary) << "written"; }
  EXPECT_EQ(ReadFile((root / "sub-moved/swap.avi").string()), "written");
  EXPECT_FALSE(fs::exists(outside / "swap.avi"));
  file.Close();

  // An empty file that nothing was written to goes; one that was written stays.
  ASSERT_TRUE(OpenConfined(root.string(), {"empty.jpg"}, true, avoid, &file, &why)) << why;
  file.DiscardIfEmpty();
  EXPECT_FALSE(fs::exists(root / "empty.jpg"));
  ASSERT_TRUE(OpenConfined(root.string(), {"full.jpg"}, true, avoid, &file, &why)) << why;
  { std::ofstream(file.SdkPath(), std::ios::binary) << "jpeg"; }
  // The bytes came through a separate stream, closed by the end of its block, so the size must be
  // taken from the file as it is now, not from what this object wrote.
  file.DiscardIfEmpty();
  EXPECT_EQ(ReadFile((root / "full.jpg").string()), "jpeg");
}

TEST(ViewerTrace, RecordsGoToTheStateFolderWithTimeMessageAndANul) {
  TempFolder temp;
  ScopedEnv state("XDG_STATE_HOME", temp / "state");
  EXPECT_EQ(TraceFilePath(), temp / "state/tovex/RegMsg.txt");
  AppendTraceRecord("Write::path:/mnt/e/,return : 0");
  AppendTraceRecord(std::string(2048, 'x'));  // too long: an empty message, still a record
  const std::string text = ReadFile(TraceFilePath());
  size_t records = 0;
  // Stepping one past each match keeps the search from finding the same record again.
  for (size_t pos = 0; (pos = text.find("Time:", pos)) != std::string::npos; ++pos) ++records;
  EXPECT_EQ(records, 2u);
  EXPECT_NE(text.find("\nMessage:Write::path:/mnt/e/,return : 0\n"), std::string::npos);
  // The length is given because the text contains a NUL, where a plain literal would end: 1 + 8 +
  // 1 + 1 = 11 characters.
  EXPECT_NE(text.find(std::string("\nMessage:\n\0", 11)), std::string::npos);
  EXPECT_EQ(text.back(), '\0');
  EXPECT_EQ(std::count(text.begin(), text.end(), '\0'), 2);
  // The long message is dropped whole, not cut to fit.
  EXPECT_EQ(text.find("xxxx"), std::string::npos);
}

}  // namespace

// The control's camera pages and control calls go to the port its url names, else to 80 where the
// stream goes (a url without a port once sent them to port 0); a camera URL carries its own ports.
TEST(ViewerCameraAddress, TheHttpPortIsTheUrlsPortOrEighty) {
  // A camera URL gives 0 even when it names a port such as 8554, which is not an HTTP port. A
  // colon with nothing after it counts as no port, and 65535, the highest port, must come back
  // unchanged.
  const struct {
    const char* url;
    int32_t port;
  } cases[] = {
      {"192.168.1.20", 80}, {"cam.local", 80}, {"cam.local:", 80}, {"127.0.0.1:8080", 8080},
      {"10.0.0.5:65535", 65535}, {"rtsp://cam.local/stream1", 0}, {"rtsp://user@cam.local:8554/s", 0}, {"", 80},
  };
  for (const auto& c : cases) EXPECT_EQ(CameraHttpPort(c.url), c.port) << c.url;
}
