// The viewer's settings on their own: automatic record and picture names, the registry key and its
// reading limits, the confinement of page-given names, the trace record.
#include "viewer/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "platform/automation/oleauto.h"
#include "viewer/viewer_test_support.h"

namespace {

using tovex::testing::ReadFile;
using tovex::testing::ScopedEnv;
using tovex::testing::TempFolder;

constexpr SYSTEMTIME k7March2009{2009, 3, 6, 7, 14, 5, 9, 0};

CaptureSettings Disk(std::u16string disk, std::optional<std::u16string> capture = std::nullopt) {
  return CaptureSettings{std::move(disk), std::move(capture)};
}

struct NameCase {
  const char* what;
  CaptureSettings settings;
  std::u16string url;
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
  TempFolder temp;
  ScopedEnv reg("TOVEX_REGISTRY", temp / "hklm");
  ScopedEnv home("HOME", temp / "home");
  CaptureSettings none = ReadCaptureSettings();
  EXPECT_FALSE(none.record_disk);
  EXPECT_FALSE(none.capture_path);
  EXPECT_EQ(EffectiveRecordDisk(none), temp / "home/");

  CRegistry reg_key;
  ASSERT_TRUE(reg_key.CreateKey());
  EXPECT_EQ(reg_key.WriteString(u"RecordDisk", u"/mnt/e/"), ERROR_SUCCESS);
  EXPECT_EQ(reg_key.WriteString(u"CapturePath", std::u16string(255, u'p')), ERROR_SUCCESS);  // too long to read
  reg_key.CloseKey();
  CaptureSettings s = ReadCaptureSettings();
  EXPECT_EQ(s.record_disk, std::optional<std::u16string>(u"/mnt/e/"));
  EXPECT_FALSE(s.capture_path);  // over 254 characters counts as absent

  ASSERT_TRUE(reg_key.OpenKey());
  EXPECT_EQ(reg_key.WriteString(u"CapturePath", std::u16string(254, u'\u5f55')), ERROR_SUCCESS);
  std::u16string read;
  EXPECT_TRUE(reg_key.ReadString(u"capturepath", &read));
  EXPECT_EQ(read.size(), 254u);
  EXPECT_FALSE(reg_key.ReadString(u"Missing", &read));
  EXPECT_EQ(reg_key.result(), ERROR_FILE_NOT_FOUND);
}

TEST(ViewerFileNames, PageGivenNamesAreKeptInsideTheChosenFolders) {
  const std::vector<std::string> folders = {"/home/u/", "/media/pics"};
  struct Case {
    const char* name;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"/home/u/RecordFiles/a.avi", "/home/u/RecordFiles/a.avi"},
      {"/media/pics/x.jpg", "/media/pics/x.jpg"},
      {"/media/pics/../../etc/passwd", std::nullopt},
      {"/media/picsother/x.jpg", std::nullopt},  // a sibling that shares the prefix
      {"/etc/passwd", std::nullopt},
      {"/home/u", std::nullopt},  // the folder itself is no file in it
      {"sub/clip.avi", "/home/u/sub/clip.avi"},
      {"..", std::nullopt},
      {"a/../b.avi", std::nullopt},
      {"a/..", std::nullopt},
      {"..hidden.avi", "/home/u/..hidden.avi"},  // a name that starts with dots is a name
      {"/home/u//x.avi", "/home/u//x.avi"},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ConfinedPath(c.name, folders), c.path) << c.name;
  EXPECT_EQ(ConfinedPath("/anything", {"/"}), std::optional<std::string>("/anything"));  // the user chose the root
  EXPECT_EQ(ConfinedPath("x.avi", {}), std::nullopt);
}

TEST(ViewerTrace, RecordsGoToTheStateFolderWithTimeMessageAndANul) {
  TempFolder temp;
  ScopedEnv state("XDG_STATE_HOME", temp / "state");
  EXPECT_EQ(TraceFilePath(), temp / "state/tovex/RegMsg.txt");
  AppendTraceRecord("Write::path:/mnt/e/,return : 0");
  AppendTraceRecord(std::string(2048, 'x'));  // too long: an empty message, still a record
  const std::string text = ReadFile(TraceFilePath());
  size_t records = 0;
  for (size_t pos = 0; (pos = text.find("Time:", pos)) != std::string::npos; ++pos) ++records;
  EXPECT_EQ(records, 2u);
  EXPECT_NE(text.find("\nMessage:Write::path:/mnt/e/,return : 0\n"), std::string::npos);
  EXPECT_NE(text.find(std::string("\nMessage:\n\0", 11)), std::string::npos);
  EXPECT_EQ(text.back(), '\0');
  EXPECT_EQ(std::count(text.begin(), text.end(), '\0'), 2);
  EXPECT_EQ(text.find("xxxx"), std::string::npos);
}

}  // namespace
