// tovexplay without a window: what a headless run writes (read back by ffprobe, libjpeg and the alarm
// file reader), the built-in camera, a clean stop on every stop signal, a full disk, and one clear
// line for bad input.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "camsim/camsim_process.h"
#include "sdk/record/alarm_file.h"
#include "tovexplay/temp_dir.h"
#include "tovexplay/tovexplay_process.h"
#include "support/shell.h"

namespace {

using namespace tovex::testing;
namespace fs = std::filesystem;

std::string Shell(const std::string& command) { return ShellOutput(command); }

// The files a run lists under "files written:", by kind ("recording", "alarm recording", "snapshot").
std::vector<std::pair<std::string, std::string>> ListedFiles(const std::string& out) {
  std::vector<std::pair<std::string, std::string>> files;
  const std::regex row(R"(^  (recording|alarm recording|snapshot): +(\S+) \((\d+) bytes\)$)");
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, row)) files.emplace_back(m[1], m[2]);
  }
  return files;
}

std::string FileOf(const std::vector<std::pair<std::string, std::string>>& files, const std::string& kind) {
  for (const auto& [k, path] : files)
    if (k == kind) return path;
  return {};
}

// Decodes a JPEG with libjpeg-turbo: its size and the spread of its luma (a picture, not a flat field).
void DecodeJpeg(const std::string& path, int* width, int* height, double* spread) {
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, subsampling = 0, colorspace = 0;
  ASSERT_EQ(tjDecompressHeader3(tj, data.data(), data.size(), &w, &h, &subsampling, &colorspace), 0) << path;
  std::vector<unsigned char> gray(size_t(w) * size_t(h));
  ASSERT_EQ(tjDecompress2(tj, data.data(), data.size(), gray.data(), w, 0, h, TJPF_GRAY, 0), 0) << tjGetErrorStr2(tj);
  tjDestroy(tj);
  double sum = 0, sum2 = 0;
  for (unsigned char v : gray) {
    sum += v;
    sum2 += double(v) * v;
  }
  const double mean = sum / double(gray.size());
  *width = w;
  *height = h;
  *spread = std::sqrt(std::max(0.0, sum2 / double(gray.size()) - mean * mean));
}

std::vector<std::string> CameraArgs(const CamsimProcess& camsim) {
  return {"127.0.0.1:" + std::to_string(camsim.camera(0).address), "--http-port",
          std::to_string(camsim.camera(0).http)};
}

struct VideoRow {
  const char* codec;
  uint8_t payload;
};
void PrintTo(const VideoRow& row, std::ostream* os) { *os << row.codec; }

class TovexplayHeadlessRun : public ::testing::TestWithParam<VideoRow> {};

TEST_P(TovexplayHeadlessRun, WritesARecordingAnAlarmRecordingAndASnapshotThatReadBack) {
  const VideoRow row = GetParam();
  std::string error;
  auto camsim = CamsimProcess::Start({"--video", row.codec, "--size", "320x240", "--gop", "10"}, &error);
  ASSERT_TRUE(camsim) << error;
  TempDir dir;
  std::vector<std::string> args = CameraArgs(*camsim);
  args.insert(args.end(), {"--headless", "--seconds", "4", "--record", "--alarm-record", "--snapshot",
                           "--output-dir", (dir.path / "out").string()});
  auto p = TovexplayProcess::Start(args);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->Wait(30000), 0) << p->Out() << p->Err();
  EXPECT_NE(p->Out().find("stream received"), std::string::npos) << p->Out();

  const auto files = ListedFiles(p->Out());
  const std::string avi = FileOf(files, "recording"), alarm = FileOf(files, "alarm recording"),
                    jpeg = FileOf(files, "snapshot");
  ASSERT_FALSE(avi.empty()) << p->Out();
  ASSERT_FALSE(alarm.empty()) << p->Out();
  ASSERT_FALSE(jpeg.empty()) << p->Out();
  for (const std::string& f : {avi, alarm, jpeg}) EXPECT_EQ(fs::path(f).parent_path(), dir.path / "out");

  const std::string probe = Shell("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                  "stream=width,height,nb_read_frames -of csv=p=0 '" + avi + "'");
  int w = 0, h = 0, frames = 0;
  ASSERT_EQ(std::sscanf(probe.c_str(), "%d,%d,%d", &w, &h, &frames), 3) << probe;
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 240);
  EXPECT_GE(frames, 25);  // about 3 s of a 25 pictures/s stream

  FILE* f = std::fopen(alarm.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  AlarmFileInfo info;
  EXPECT_TRUE(LoadAlarmFile(f, alarm.c_str(), &info));
  std::fclose(f);
  EXPECT_EQ(info.params.video_payload, row.payload);
  EXPECT_GE(info.index.entries.size(), 3u);

  double spread = 0;
  DecodeJpeg(jpeg, &w, &h, &spread);
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 240);
  EXPECT_GT(spread, 20) << "the snapshot is a flat picture";
}

INSTANTIATE_TEST_SUITE_P(Codecs, TovexplayHeadlessRun,
                         ::testing::Values(VideoRow{"h264", KVNET_VIDEO_H264}, VideoRow{"jpeg", KVNET_VIDEO_JPEG}),
                         [](const auto& info) { return std::string(info.param.codec); });

// No address: tovexplay starts tovex-camsim from its own folder, plays it, and stops it at the end.
// Without DISPLAY it plays headless by itself.
// Headless, nothing is decoded for nobody: recording alone leaves the decoded rate at 0 for a whole
// rate window (4 s, counted from the first picture, about 1 s in), while the stream is received and
// recorded.
TEST(TovexplayHeadless, RecordingAloneDecodesNothing) {
  std::string error;
  auto camsim = CamsimProcess::Start({"--video", "h264", "--size", "320x240", "--gop", "10"}, &error);
  ASSERT_TRUE(camsim) << error;
  TempDir dir;
  std::vector<std::string> args = CameraArgs(*camsim);
  args.insert(args.end(), {"--headless", "--seconds", "7", "--record", "--mute", "--output-dir", dir.path.string()});
  auto p = TovexplayProcess::Start(args);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->Wait(30000), 0) << p->Out() << p->Err();
  EXPECT_FALSE(FileOf(ListedFiles(p->Out()), "recording").empty()) << p->Out();
  const std::string out = p->Out();
  const size_t last = out.rfind("decoded ");
  ASSERT_NE(last, std::string::npos) << out;
  EXPECT_EQ(out.compare(last, 12, "decoded 0.00"), 0) << out;
}

TEST(TovexplayHeadless, WithoutAnAddressPlaysTheBuiltInCameraAndStopsIt) {
  TempDir dir;
  auto p = TovexplayProcess::Start({"--seconds", "3", "--snapshot", "--output-dir", dir.path.string()},
                                   {"DISPLAY", "ALSA_CONFIG_PATH"});
  ASSERT_TRUE(p);
  ASSERT_EQ(p->Wait(30000), 0) << p->Out() << p->Err();
  const std::string out = p->Out();
  EXPECT_NE(out.find("headless: playing built-in camera"), std::string::npos) << out;
  EXPECT_NE(out.find("connected to built-in camera"), std::string::npos) << out;
  EXPECT_FALSE(FileOf(ListedFiles(out), "snapshot").empty()) << out;

  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(tovex-camsim \(pid (\d+)\) on 127\.0\.0\.1:\d+)"))) << out;
  // The simulator has gone with the player (and was reaped by it).
  errno = 0;
  EXPECT_EQ(kill(pid_t(std::stoi(m[1])), 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// Ended (no process, or a zombie left for its new parent to reap).
bool ProcessGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

// Even a player killed outright takes its simulator with it.
TEST(TovexplayHeadless, AKilledPlayerLeavesNoSimulatorBehind) {
  TempDir dir;
  auto p = TovexplayProcess::Start({"--headless", "--seconds", "600", "--output-dir", dir.path.string()});
  ASSERT_TRUE(p);
  auto line = p->WaitForLine("built-in camera: ");
  ASSERT_TRUE(line) << p->Out() << p->Err();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*line, m, std::regex(R"(\(pid (\d+)\))"))) << *line;
  const pid_t camsim = pid_t(std::stoi(m[1]));
  ASSERT_TRUE(p->WaitForLine("connected to built-in camera")) << p->Out();
  EXPECT_FALSE(ProcessGone(camsim));
  p->Signal(SIGKILL);
  EXPECT_EQ(p->Wait(10000), 128 + SIGKILL);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ProcessGone(camsim) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(ProcessGone(camsim)) << "tovex-camsim (pid " << camsim << ") outlived the player";
}

// What ffmpeg warns of while decoding the file: empty for a clean file (PCM's guessed channel layout
// is a note about the format and is left out).
std::string DecodeWarnings(const std::string& path) {
  int status = 0;
  const std::string text =
      ShellOutput("ffmpeg -nostdin -hide_banner -v warning -i '" + path + "' -f null - 2>&1", &status);
  std::istringstream lines(text);
  std::string line, warnings;
  while (std::getline(lines, line))
    if (line.rfind("Guessed Channel Layout", 0) != 0) warnings += line + "\n";
  return status == 0 ? warnings : warnings + "(ffmpeg failed)";
}

// Every stop signal ends a run early as cleanly as its end: the recording is closed with its index
// and reads without a warning. SIGHUP is the terminal closed under the player.
TEST(TovexplayHeadless, EveryStopSignalClosesTheRecordingAndPrintsTheSummary) {
  std::string error;
  auto camsim = CamsimProcess::Start({"--size", "320x240", "--gop", "10"}, &error);
  ASSERT_TRUE(camsim) << error;
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(sig));
    TempDir dir;
    std::vector<std::string> args = CameraArgs(*camsim);
    args.insert(args.end(), {"--headless", "--seconds", "600", "--record", "--output-dir", dir.path.string()});
    auto p = TovexplayProcess::Start(args);
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->WaitForLine("recording started:")) << p->Out() << p->Err();
    ASSERT_TRUE(p->WaitForLine("received 2", 10000)) << p->Out();  // a second of data, at about 2 Mbit/s
    p->Signal(sig);
    ASSERT_EQ(p->Wait(15000), 0) << p->Out() << p->Err();
    const std::string avi = FileOf(ListedFiles(p->Out()), "recording");
    ASSERT_FALSE(avi.empty()) << p->Out();
    const std::string probe =
        Shell("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 '" +
              avi + "'");
    EXPECT_GT(std::atoi(probe.c_str()), 10) << probe;
    EXPECT_EQ(DecodeWarnings(avi), "");
  }
}

// A player killed outright mid-recording leaves the provisional header and the chunks that reached
// the disk; --repair makes of it a recording that ffmpeg decodes without a warning, holding all but
// at most the last second of what was recorded.
TEST(TovexplayHeadless, RepairMakesAKilledRecordingWholeAgain) {
  std::string error;
  auto camsim = CamsimProcess::Start({"--size", "320x240", "--fps", "25", "--gop", "10"}, &error);
  ASSERT_TRUE(camsim) << error;
  TempDir dir;
  std::vector<std::string> args = CameraArgs(*camsim);
  args.insert(args.end(), {"--headless", "--seconds", "600", "--record", "--output-dir", dir.path.string()});
  auto p = TovexplayProcess::Start(args);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitForLine("recording started:")) << p->Out() << p->Err();
  const auto begun = std::chrono::steady_clock::now();
  size_t at = 0;
  ASSERT_TRUE(p->WaitForLine("received 2", 10000, 0, &at)) << p->Out();
  ASSERT_TRUE(p->WaitForLine("received 2", 10000, at + 1, &at)) << p->Out();  // two seconds or more
  p->Signal(SIGKILL);
  const double recorded_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  ASSERT_EQ(p->Wait(10000), 128 + SIGKILL);
  std::vector<fs::path> avis;
  for (const auto& e : fs::directory_iterator(dir.path))
    if (e.path().extension() == ".avi") avis.push_back(e.path());
  ASSERT_EQ(avis.size(), 1u);
  const std::string avi = avis[0].string();
  const auto header_frames = [&avi] {
    std::ifstream in(avi, std::ios::binary);
    unsigned char b[52] = {};
    in.read(reinterpret_cast<char*>(b), sizeof b);
    return uint32_t(b[48]) | uint32_t(b[49]) << 8 | uint32_t(b[50]) << 16 | uint32_t(b[51]) << 24;
  };
  EXPECT_EQ(header_frames(), 0u) << "a killed recording keeps its provisional header";

  auto repair = TovexplayProcess::Start({"--repair", avi});
  ASSERT_TRUE(repair);
  ASSERT_EQ(repair->Wait(15000), 0) << repair->Out() << repair->Err();
  std::smatch m;
  const std::string out = repair->Out();
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(repaired .*: (\d+) picture\(s\) kept)"))) << out;
  const int kept = std::stoi(m[1]);
  EXPECT_EQ(DecodeWarnings(avi), "");
  const std::string probe =
      Shell("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 '" +
            avi + "'");
  EXPECT_EQ(std::atoi(probe.c_str()), kept) << probe;
  EXPECT_EQ(header_frames(), uint32_t(kept));
  // The simulator's 25 pictures a second since the first one recorded, less at most one second.
  EXPECT_GE(kept, int(25 * (recorded_s - 1.0))) << recorded_s << " s recorded";
}

// --record --mp4: the fragmented MP4 file reads in ffprobe while the player writes it (every picture
// up to the last whole fragment, from a key frame) and, after the player is killed outright, reads
// without a warning and without any repair, holding all but at most the last second, the camera's
// sound beside the pictures.
TEST(TovexplayHeadless, AnMp4RecordingReadsWhileWrittenAndAfterThePlayerIsKilled) {
  std::string error;
  auto camsim = CamsimProcess::Start({"--size", "320x240", "--fps", "25", "--gop", "10"}, &error);
  ASSERT_TRUE(camsim) << error;
  TempDir dir;
  std::vector<std::string> args = CameraArgs(*camsim);
  args.insert(args.end(), {"--headless", "--seconds", "600", "--mute", "--record", "--format", "mp4", "--output-dir",
                           dir.path.string()});
  auto p = TovexplayProcess::Start(args);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitForLine("recording started:")) << p->Out() << p->Err();
  const auto begun = std::chrono::steady_clock::now();
  size_t at = 0;
  ASSERT_TRUE(p->WaitForLine("received 2", 10000, 0, &at)) << p->Out();
  ASSERT_TRUE(p->WaitForLine("received 2", 10000, at + 1, &at)) << p->Out();
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir.path)) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  const std::string mp4 = files[0].string();
  EXPECT_EQ(files[0].extension(), ".mp4");
  const auto count = [&mp4] {
    return std::atoi(Shell("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
                           "-of csv=p=0 '" + mp4 + "'").c_str());
  };
  const int while_written = count();
  EXPECT_GE(while_written, 25) << "a second and more, read while the player writes";
  EXPECT_EQ(Shell("ffprobe -v error -select_streams v:0 -show_entries frame=pict_type -read_intervals '%+#1' "
                  "-of csv=p=0 '" + mp4 + "'").substr(0, 1),
            "I");

  p->Signal(SIGKILL);
  const double recorded_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  ASSERT_EQ(p->Wait(10000), 128 + SIGKILL);
  EXPECT_EQ(DecodeWarnings(mp4), "");
  const int kept = count();
  EXPECT_GE(kept, while_written);
  EXPECT_GE(kept, int(25 * (recorded_s - 1.0))) << recorded_s << " s recorded";
  const std::string codec = Shell("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 '" + mp4 + "'");
  EXPECT_EQ(codec, "h264,320,240\naac\n") << "the camera's sound as AAC beside the pictures";
}

// A disk that fills during the run: the recording is cut short with its index and header, the player
// warns, lists it as cut short and fails with status 6. The small disk is a 2 MiB tmpfs mounted for
// the player alone (a mount namespace of its own, through unshare); where that is not allowed the
// file size limit stands in for it. The recording is copied out before the tmpfs goes.
TEST(TovexplayHeadless, AFullDiskCutsTheRecordingShortWarnsAndFails) {
  std::string error;
  auto camsim = CamsimProcess::Start({"--video", "h264", "--size", "640x480", "--fps", "25", "--gop", "10",
                                      "--kbps", "4096", "--noise", "40"},
                                     &error);
  ASSERT_TRUE(camsim) << error;
  TempDir dir;
  const fs::path small = dir.path / "small", kept = dir.path / "kept";
  fs::create_directories(small);
  fs::create_directories(kept);
  const bool tmpfs = Shell("unshare -m --propagation private true 2>/dev/null && echo yes") == "yes\n";
  // $0 is the small disk's folder, $1 the copy's; the rest is the player's command line.
  const std::string body = std::string(tmpfs ? "mount -t tmpfs -o size=2097152 tmpfs \"$0\" || exit 99; "
                                             : "trap '' XFSZ; ulimit -f 4096; ") +
                           "dir=$0 kept=$1; shift; \"$@\"; rc=$?; cp \"$dir\"/*.avi \"$kept\"/; exit $rc";
  std::vector<std::string> prefix = {"/bin/sh", "-c", body, small.string(), kept.string()};
  if (tmpfs) prefix.insert(prefix.begin(), {"/usr/bin/unshare", "-m", "--propagation", "private"});
  std::vector<std::string> args = CameraArgs(*camsim);
  args.insert(args.end(), {"--headless", "--seconds", "7", "--mute", "--record", "--output-dir", small.string()});
  auto p = TovexplayProcess::StartUnder(prefix, args);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->Wait(30000), 6) << p->Out() << p->Err();
  const std::string cause = tmpfs ? strerror(ENOSPC) : strerror(EFBIG);
  EXPECT_NE(p->Err().find("warning: the recording "), std::string::npos) << p->Err();
  EXPECT_NE(p->Err().find("ended early: writing it failed (" + cause + ")"), std::string::npos) << p->Err();
  EXPECT_NE(p->Out().find("the SDK ended the recording"), std::string::npos) << p->Out();
  EXPECT_NE(p->Out().find("CUT SHORT: " + cause), std::string::npos) << p->Out();

  std::vector<fs::path> copies;
  for (const auto& e : fs::directory_iterator(kept)) copies.push_back(e.path());
  ASSERT_EQ(copies.size(), 1u);
  const std::string probe = Shell("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                  "stream=nb_read_frames -of csv=p=0 '" + copies[0].string() + "'");
  EXPECT_GT(std::atoi(probe.c_str()), 10) << probe;
  EXPECT_EQ(DecodeWarnings(copies[0].string()), "");
}

// A camera whose clock is two days behind names its segments two days back (once its first sender
// report came); --keep-days 1 ages them
// on that clock, so the segments just recorded are all kept.
TEST(TovexplayHeadless, RetentionAgesSegmentsOnTheCamerasClock) {
  std::string error;
  auto camsim = CamsimProcess::Start({"--rtsp-path", "/stream1", "--video", "h264", "--size", "160x120", "--gop", "5",
                                      "--audio", "none", "--rtcp-interval", "0.2", "--rtcp-clock-offset", "-172800"},
                                     &error);
  ASSERT_TRUE(camsim) << error;
  TempDir dir;
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(camsim->camera(0).rtsp) + "/stream1";
  auto p = TovexplayProcess::Start({url, "--headless", "--seconds", "4", "--mute", "--record", "--segment", "1",
                                    "--keep-days", "1", "--output-dir", dir.path.string()});
  ASSERT_TRUE(p);
  ASSERT_EQ(p->Wait(30000), 0) << p->Out() << p->Err();
  const std::string out = p->Out();
  EXPECT_EQ(out.find("deleted old segment"), std::string::npos) << out;
  const time_t two_days_back = time(nullptr) - 172800;
  char day[16];
  struct tm local {};
  localtime_r(&two_days_back, &local);
  strftime(day, sizeof day, "-%Y%m%d-", &local);
  // The first segment may begin before the first sender report (then the host's clock names it).
  int by_camera = 0;
  for (const auto& e : fs::directory_iterator(dir.path))
    by_camera += e.path().extension() == ".avi" && e.path().filename().string().find(day) != std::string::npos;
  EXPECT_GE(by_camera, 2) << out;
}

// --record --segment 1 on a 3 MiB disk with --keep-days 1 --keep-free 40%: the recording goes on in
// gapless files named TAG-YYYYMMDD-HHMMSS.avi, each readable without a warning; the oldest of them
// go as the disk fills, an old segment of its own goes for its age, and nothing else in the folder
// is ever touched. The disk is a tmpfs of the player's own (unshare), set up and listed by a shell
// around it; without a mount namespace there is no small disk to fill and the test is skipped.
TEST(TovexplayHeadless, SegmentsGoOnAndRetentionDeletesOnlyItsOwnOldestSegments) {
  if (Shell("unshare -m --propagation private true 2>/dev/null && echo yes") != "yes\n")
    GTEST_SKIP() << "no mount namespace here for a small disk";
  std::string error;
  auto camsim = CamsimProcess::Start({"--video", "h264", "--size", "640x480", "--fps", "25", "--gop", "10",
                                      "--kbps", "4096", "--noise", "40"},
                                     &error);
  ASSERT_TRUE(camsim) << error;
  const std::string tag = "127.0.0.1_" + std::to_string(camsim->camera(0).address);
  TempDir dir;
  const fs::path small = dir.path / "small", kept = dir.path / "kept";
  fs::create_directories(small);
  fs::create_directories(kept);
  // $0 the disk, $1 the copy, $2 the tag; then the player's command line.
  const std::string body =
      "d=$0 k=$1 t=$2; shift 2; mount -t tmpfs -o size=3145728 tmpfs \"$d\" || exit 99; "
      "echo x > \"$d/notes.txt\"; echo x > \"$d/other-20200101-000000.avi\"; echo x > \"$d/$t-old.avi\"; "
      "echo x > \"$d/$t-20200101-000000.avi\"; "
      "\"$@\"; rc=$?; ls \"$d\" > \"$k/listing\"; cp \"$d\"/$t-2*.avi \"$k\"/; exit $rc";
  const std::vector<std::string> prefix = {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                                           body, small.string(), kept.string(), tag};
  std::vector<std::string> args = CameraArgs(*camsim);
  args.insert(args.end(), {"--headless", "--seconds", "8", "--mute", "--record", "--segment", "1", "--keep-days", "1",
                           "--keep-free", "40%", "--output-dir", small.string()});
  auto p = TovexplayProcess::StartUnder(prefix, args);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->Wait(30000), 0) << p->Out() << p->Err();
  const std::string out = p->Out();
  EXPECT_EQ(out.find("CUT SHORT"), std::string::npos) << out;
  EXPECT_NE(out.find("deleted old segment " + (small / (tag + "-20200101-000000.avi")).string() + " (older than 1 day"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("% free)"), std::string::npos) << "the disk filled and old segments made room: " << out;
  size_t begun = 0;
  for (size_t at = out.find("recording started: "); at != std::string::npos;
       at = out.find("recording started: ", at + 1)) {
    ++begun;
    const size_t end = out.find('\n', at);
    const std::string name = fs::path(out.substr(at + 19, end - at - 19)).filename().string();
    EXPECT_TRUE(std::regex_match(name, std::regex(std::regex_replace(tag, std::regex("\\."), "\\.") +
                                                  R"(-\d{8}-\d{6}(-\d+)?\.avi)")))
        << name;
  }
  EXPECT_GE(begun, 5u) << out;

  std::ifstream listing(kept / "listing");
  std::set<std::string> left;
  for (std::string line; std::getline(listing, line);) left.insert(line);
  for (const std::string& other : {std::string("notes.txt"), std::string("other-20200101-000000.avi"), tag + "-old.avi"})
    EXPECT_EQ(left.count(other), 1u) << other << " is not a segment of the player's and stays";
  size_t segments = 0;
  for (const auto& e : fs::directory_iterator(kept)) {
    if (e.path().filename() == "listing") continue;
    ++segments;
    EXPECT_EQ(DecodeWarnings(e.path().string()), "") << e.path();
  }
  EXPECT_GE(segments, 2u);
  EXPECT_LT(segments, begun) << "old segments were deleted";
}

// A loopback port that nothing listens on.
uint16_t ClosedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

struct BadInputRow {
  std::string name;
  std::vector<std::string> args;
  int status;
  std::string says;  // on its one stderr line
};

TEST(TovexplayHeadless, BadInputGetsOneClearLineAndANonZeroExit) {
  TempDir dir;
  const std::string closed = std::to_string(ClosedPort());
  const std::string plain_file = (dir.path / "plain.txt").string();
  std::ofstream(plain_file) << "not a recording\n";
  const std::string out_dir = (dir.path / "out").string();
  const BadInputRow rows[] = {
      {"unknown option", {"--frobnicate"}, 2, "--frobnicate"},
      {"a wall without a window", {"127.0.0.1", "127.0.0.2"}, 2, "a wall of cameras plays in a window"},
      {"a wall camera's HTTP port not a number", {"127.0.0.1:9/http", "127.0.0.2"}, 2, "HTTP port \"http\""},
      {"a camera's HTTP port out of range", {"127.0.0.1:9/0"}, 2, "HTTP port \"0\" of camera"},
      {"built-in cameras and addresses", {"--cameras", "2", "127.0.0.1"}, 2, "not both"},
      {"too many built-in cameras", {"--cameras", "37"}, 2, "--cameras"},
      {"port out of range", {"127.0.0.1:70000"}, 2, "port \"70000\""},
      {"port not a number", {"127.0.0.1:http"}, 2, "port \"http\""},
      {"address without host", {":8000"}, 2, "has no host"},
      {"HTTP port without address", {"--http-port", "80"}, 2, "--http-port needs an ADDRESS"},
      {"HTTP port out of range", {"127.0.0.1", "--http-port", "0"}, 2, "--http-port"},
      {"no seconds", {"--seconds", "0"}, 2, "--seconds"},
      {"address and file", {"127.0.0.1", "--play", plain_file}, 2, "not both"},
      {"bad size", {"--size", "big"}, 2, "--size"},
      {"bad PTZ codes", {"--ptz-codes", "1,2,3"}, 2, "--ptz-codes"},
      {"unreachable address",
       {"127.0.0.1:" + closed, "--http-port", closed, "--timeout", "1", "--retries", "0"},
       3,
       "cannot reach 127.0.0.1:" + closed + " (HTTP port " + closed + "): tunnel GET: connect: Connection refused"},
      {"output folder under a file", {"--output-dir", plain_file + "/sub"}, 1, "cannot make output folder"},
      {"output path too long", {"--output-dir", dir.path.string() + "/" + std::string(240, 'd')}, 1, "too long"},
      {"unreadable file", {"--play", (dir.path / "missing.alarm").string()}, 7, "missing.alarm"},
      {"not a recording", {"--play", plain_file}, 7, "plain.txt"},
      {"repair of a file that is no recording", {"--repair", plain_file}, 7, "cannot repair " + plain_file},
      {"repair of a missing file", {"--repair", (dir.path / "missing.avi").string()}, 7, "missing.avi"},
      {"repair with a camera", {"127.0.0.1", "--repair", plain_file}, 2, "--repair FILE is done alone"},
      {"segments without --record", {"--segment", "3"}, 2, "--segment needs --record"},
      {"retention without segments", {"--record", "--keep-days", "2"}, 2, "need --segment"},
      {"MP4 without --record", {"--mp4"}, 2, "--mp4 and --format need --record"},
      {"an unknown recording format", {"--record", "--format", "mkv"}, 2, "--format"},
      {"MP4 and AVI at once", {"--record", "--mp4", "--format", "avi"}, 2, "contradict each other"},
      {"a free share that is no percentage", {"--record", "--segment", "3", "--keep-free", "x%"}, 2, "--keep-free"},
      {"full screen without a window", {"--fs"}, 2, "--fs needs a window"},
      {"a volume above 100", {"--volume", "101"}, 2, "--volume"},
      {"frame dump folder under a file", {"--dump-frames", plain_file + "/sub"}, 1,
       "--dump-frames: cannot make output folder " + plain_file + "/sub"},
      {"frame dump of a repair", {"--repair", plain_file, "--dump-frames", out_dir + "/f"}, 2, "--dump-frames needs"},
  };
  for (const BadInputRow& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = row.args;
    args.insert(args.end(), {"--headless"});
    if (std::find(args.begin(), args.end(), "--output-dir") == args.end()) args.insert(args.end(), {"--output-dir", out_dir});
    auto p = TovexplayProcess::Start(args);
    ASSERT_TRUE(p);
    ExpectRefusal(*p, row.status, row.says);
    // Nothing was recorded for a run that could not start.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(out_dir, ec)) ADD_FAILURE() << "left behind: " << entry.path();
  }
}

// The frames of a --dump-frames folder, in the order of its index: (file name, bytes), and the kinds
// of file seen. Each index line's byte count is checked against its file.
std::vector<std::pair<std::string, std::string>> DumpedFrames(const fs::path& folder) {
  std::vector<std::pair<std::string, std::string>> frames;
  std::ifstream index(folder / "index.txt");
  std::string line;
  std::getline(index, line);
  EXPECT_EQ(line.rfind("# frame\tfile\tcodec", 0), 0u) << line;
  while (std::getline(index, line)) {
    std::istringstream row(line);
    uint64_t n = 0, bytes = 0, rtp = 0, file_ms = 0;
    int codec = 0, key = 0, stream = 0;
    int64_t received = 0, captured = 0;
    std::string name;
    EXPECT_TRUE(row >> n >> name >> codec >> key >> stream >> bytes >> rtp >> file_ms >> received >> captured) << line;
    EXPECT_EQ(n, frames.size()) << line;
    EXPECT_GT(received, 0) << line;
    std::ifstream f(folder / name, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(data.size(), bytes) << name;
    frames.emplace_back(name, std::move(data));
  }
  return frames;
}

// The video packets of a recording as ffmpeg's demuxer reads them.
std::vector<std::string> AviVideoPackets(const std::string& avi) {
  std::istringstream sizes(Shell("ffprobe -v error -select_streams v:0 -show_entries packet=size -of csv=p=0 '" + avi +
                                 "'"));
  const std::string all = Shell("ffmpeg -v error -i '" + avi + "' -map 0:v -c copy -f rawvideo -");
  std::vector<std::string> packets;
  size_t at = 0;
  for (size_t n; sizes >> n && at + n <= all.size(); at += n) packets.push_back(all.substr(at, n));
  return at == all.size() ? packets : std::vector<std::string>{};
}

TEST(TovexplayHeadless, DumpFramesWritesEachFrameAsReceivedLiveAndFromAFile) {
  std::string error;
  auto camsim = CamsimProcess::Start({"--video", "h264", "--size", "160x120", "--fps", "25", "--gop", "10",
                                      "--audio", "pcmu"}, &error);
  ASSERT_TRUE(camsim) << error;
  TempDir dir;
  std::vector<std::string> args = CameraArgs(*camsim);
  args.insert(args.end(), {"--headless", "--seconds", "3", "--mute", "--record", "--output-dir", dir.path.string(),
                           "--dump-frames", (dir.path / "live").string()});
  auto p = TovexplayProcess::Start(args);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->Wait(30000), 0) << p->Out() << p->Err();
  EXPECT_NE(p->Out().find("frame index:"), std::string::npos) << p->Out();
  const std::string avi = FileOf(ListedFiles(p->Out()), "recording");
  ASSERT_FALSE(avi.empty()) << p->Out();

  const auto live = DumpedFrames(dir.path / "live");
  std::vector<std::string> video;
  size_t voice = 0;
  for (const auto& [name, data] : live) {
    if (name.ends_with(".h264")) video.push_back(data);
    voice += name.ends_with(".pcmu") ? 1 : 0;
  }
  EXPECT_GT(voice, 20u);
  // The recording's pictures are a run of the dumped ones, byte for byte.
  const std::vector<std::string> chunks = AviVideoPackets(avi);
  ASSERT_GE(chunks.size(), 25u);
  EXPECT_NE(std::search(video.begin(), video.end(), chunks.begin(), chunks.end()), video.end())
      << chunks.size() << " chunks, " << video.size() << " frames dumped";

  // Played back, the recording's frames are dumped again: every chunk, from the first.
  auto play = TovexplayProcess::Start({"--headless", "--seconds", "3", "--mute", "--play", avi, "--output-dir",
                                       dir.path.string(), "--dump-frames", (dir.path / "played").string()});
  ASSERT_TRUE(play);
  ASSERT_EQ(play->Wait(30000), 0) << play->Out() << play->Err();
  std::vector<std::string> played;
  for (const auto& [name, data] : DumpedFrames(dir.path / "played")) played.push_back(data);
  ASSERT_GE(played.size(), chunks.size());
  EXPECT_TRUE(std::equal(chunks.begin(), chunks.end(), played.begin()));
}

// A frame that cannot be written (here: larger than the file size limit, as on a full disk) ends the
// dump: the run says why, lists the index as cut short and exits with 6; no cut frame file is left.
TEST(TovexplayHeadless, AFrameDumpThatCannotBeWrittenFailsTheRun) {
  std::string error;
  auto camsim = CamsimProcess::Start({"--video", "h264", "--size", "640x480", "--audio", "none"}, &error);
  ASSERT_TRUE(camsim) << error;
  TempDir dir;
  std::vector<std::string> args = CameraArgs(*camsim);
  args.insert(args.end(), {"--headless", "--seconds", "2", "--mute", "--output-dir", dir.path.string(),
                           "--dump-frames", (dir.path / "frames").string()});
  // 16 KiB per file: the index and the small pictures fit, a 640x480 key frame does not.
  auto p = TovexplayProcess::StartUnder({"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 32; exec \"$@\"", "sh"}, args);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->Wait(30000), 6) << p->Out() << p->Err();
  EXPECT_NE(p->Out().find("CUT SHORT: cannot write " + (dir.path / "frames").string()), std::string::npos) << p->Out();
  EXPECT_NE(p->Out().find(strerror(EFBIG)), std::string::npos) << p->Out();
  // Every file left is a whole frame of the index.
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir.path / "frames")) files += e.path().filename() != "index.txt";
  EXPECT_EQ(files, DumpedFrames(dir.path / "frames").size());
}

TEST(TovexplayHeadless, HelpListsEveryKeyAndExitsZero) {
  auto p = TovexplayProcess::Start({"--help"});
  ASSERT_TRUE(p);
  ASSERT_EQ(p->Wait(10000), 0);
  const std::string out = p->Out();
  for (const char* text : {"Usage:", "--play", "--media-player", "--language", "Tovex Media Player", "--headless", "--seconds", "--record", "--alarm-record", "--snapshot",
                           "start/stop a recording", "start/stop an alarm recording", "snapshot", "sound on/off",
                           "talk on/off", "pan and tilt", "zoom in/out", "full screen on/off", "vertical flip on/off",
                           "pause/continue", "one picture forward", "seek 10 s back/forward", "slower/faster",
                           "normal speed", "-v,--verbose", "-q,--quiet", "Exit status:",
                           "3  the camera cannot be reached, or refused the set-up",
                           "4  the camera refused the login", "5  connected, but no picture arrived",
                           "6  a recording or snapshot was not written", "7  a file to play or repair cannot be read"}) {
    EXPECT_NE(out.find(text), std::string::npos) << text;
  }
  EXPECT_TRUE(p->ErrLines().empty()) << p->Err();
}

// The version of the player and of the library the loader found for it, with that library's path.
TEST(TovexplayHeadless, VersionNamesTheLibraryItLoaded) {
  auto p = TovexplayProcess::Start({"--version"});
  ASSERT_TRUE(p);
  ASSERT_EQ(p->Wait(10000), 0);
  EXPECT_EQ(p->Out(), "tovexplay " TOVEX_PROJECT_VERSION "\nlibTovexlink " TOVEX_PROJECT_VERSION " (" TOVEXLINK_SONAME_FILE ")\n");
  EXPECT_TRUE(p->ErrLines().empty()) << p->Err();
}

}  // namespace

namespace {

// The largest sample of raw 16-bit little-endian sound.
int Peak(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  int peak = 0;
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    const int16_t s = int16_t(uint16_t(uint8_t(data[i])) | uint16_t(uint8_t(data[i + 1])) << 8);
    peak = std::max(peak, std::abs(int(s)));
  }
  return peak;
}

}  // namespace

// --volume scales the sound the player plays: the camera's tone, played into a file by ALSA, has
// half the amplitude at --volume 50 that it has at --volume 100.
TEST(TovexplayHeadless, VolumeFiftyHalvesTheSoundsAmplitude) {
  TempDir dir;
  std::string error;
  auto camsim = CamsimProcess::Start({"--size", "160x120", "--audio", "pcmu", "--tone", "1000"}, &error);
  ASSERT_TRUE(camsim) << error;
  std::map<int, int> peaks;
  for (int volume : {100, 50}) {
    SCOPED_TRACE(volume);
    const fs::path sound = dir.path / ("sound-" + std::to_string(volume) + ".raw");
    const fs::path conf = dir.path / ("alsa-" + std::to_string(volume) + ".conf");
    std::ofstream(conf) << "pcm.!default { type file slave.pcm { type null } file \"" << sound.string()
                        << "\" format \"raw\" }\n";
    auto p = TovexplayProcess::Start({"127.0.0.1:" + std::to_string(camsim->camera(0).address), "--http-port",
                                      std::to_string(camsim->camera(0).http), "--headless", "--seconds", "2",
                                      "--volume", std::to_string(volume), "--output-dir", dir.path.string()},
                                     {"ALSA_CONFIG_PATH=" + conf.string()});
    ASSERT_TRUE(p);
    ASSERT_EQ(p->Wait(20000), 0) << p->Out() << p->Err();
    ASSERT_TRUE(fs::exists(sound)) << "ALSA wrote no sound";
    EXPECT_GT(fs::file_size(sound), 8000u) << "less than half a second of 8 kHz sound";
    peaks[volume] = Peak(sound.string());
  }
  ASSERT_GT(peaks[100], 1000) << "no tone in the sound";
  // Half the samples, within the rounding of one step and of the tone's own peaks.
  EXPECT_NEAR(double(peaks[50]) / double(peaks[100]), 0.5, 0.01) << peaks[50] << " against " << peaks[100];
}
