// tovexplay --play on files that hold no picture to play: a recording of only its header and a
// tagged AVI whose rate is 0 end with kExitNoMedia and one line saying so; a file with pictures
// still plays to its end with status 0.
#include <gtest/gtest.h>

#include <string>

#include "record/file_source_fixture.h"
#include "tovexplay/temp_dir.h"
#include "tovexplay/tovexplay_process.h"

namespace {

using namespace tovex::testing;
using namespace playtest;

struct FileRow {
  const char* name;
  void (*make)(const std::string& path);
  int status;
  const char* says;  // the last stderr line; "" for none
};

TEST(TovexplayNoMedia, FilesWithoutPicturesFailSayingSoAndOthersPlay) {
  const FileRow rows[] = {
      {"alarm recording of only its header", [](const std::string& p) { AlarmBuilder(KVNET_VIDEO_H264).Write(p); }, 5,
       "holds no picture to play"},
      {"tagged AVI of only its header", [](const std::string& p) { WriteAvi(p, {}, 25); }, 5, "holds no picture to play"},
      {"tagged AVI of rate 0",
       [](const std::string& p) {
         WriteAvi(p, AviPictures(2), 25);
         PatchLe32(p, 132, 0);
       },
       5, "holds no picture to play"},
      {"alarm recording of two seconds", [](const std::string& p) { RecordAlarm(p, KVNET_VIDEO_H264, H264Frames(50, 10, 40)); },
       0, ""},
  };
  for (const FileRow& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const std::string path = (dir.path / "file.rec").string();
    row.make(path);
    auto p = TovexplayProcess::Start({"--play", path, "--headless", "--seconds", "10", "--mute", "--output-dir",
                                      dir.path.string()});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Wait(30000), row.status) << p->Out() << p->Err();
    const auto err = p->ErrLines();
    if (row.status == 0) {
      EXPECT_TRUE(err.empty()) << p->Err();
      continue;
    }
    ASSERT_EQ(err.size(), 1u) << p->Err();
    EXPECT_EQ(err[0], "tovexplay: " + path + " " + row.says);
  }
}

}  // namespace
