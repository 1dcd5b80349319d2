// tovexplay: a command-line player on the public SDK API (sdk/exports.h, libTovexlink.so).
// See --help.
#include <X11/Xlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sdk/exports.h"
#include "tools/tovexplay/discover.h"
#include "tools/tovexplay/embedded_camera.h"
#include "tools/tovexplay/event_queue.h"
#include "tools/tovexplay/exit_status.h"
#include "tools/tovexplay/file_names.h"
#include "tools/tovexplay/options.h"
#include "tools/tovexplay/output.h"
#include "tools/tovexplay/player.h"
#include "tools/tovexplay/exit_status.h"
#include "tools/tovexplay/player_window.h"
#include "tools/tovexplay/run.h"
#include "tools/tovexplay/sdk_log.h"

namespace {

// --repair FILE: the SDK rebuilds the recording's index and header; one line says what was kept.
int RepairRecording(const std::string& path) {
  using namespace tovexplay;
  if (std::filesystem::is_directory(path)) {
    Complain("cannot repair " + path + ": it is a folder");
    return kExitFileError;
  }
  if (KVNET_Startup(0, 0, nullptr, 0) != 1) {
    Complain("the SDK did not start");
    return kExitFailure;
  }
  int32_t pictures = 0;
  const bool repaired = KVNET_RepairRecording(path.c_str(), &pictures) == 1;
  KVNET_Cleanup();
  if (!repaired) {
    // The SDK's log line says why; the common causes are told here too.
    std::FILE* f = std::fopen(path.c_str(), "r+b");
    Complain("cannot repair " + path + ": " +
             (f == nullptr ? std::string(std::strerror(errno)) : "no AVI recording of this SDK with a whole picture, or it cannot be written (TOVEXLINK_LOG=FILE logs why)"));
    if (f != nullptr) std::fclose(f);
    return kExitFileError;
  }
  Say("repaired " + path + ": " + std::to_string(pictures) + " picture(s) kept, index and header written");
  return kExitOk;
}

// The wall: the cameras given, or --cameras N built-in ones.
int PlayWall(const tovexplay::Options& options) {
  using namespace tovexplay;
  std::unique_ptr<EmbeddedCamera> cameras;
  std::vector<Target> targets;
  if (options.cameras > 0) {
    std::string error;
    cameras = EmbeddedCamera::Start(&error, options.cameras);
    if (!cameras) {
      Complain(error);
      return kExitFailure;
    }
    Say("built-in cameras: " + cameras->program() + " (pid " + std::to_string(cameras->pid()) + ") with " +
        std::to_string(cameras->cameras().size()) + " cameras from " + cameras->address());
    int n = 0;
    for (const EmbeddedCamera::Camera& c : cameras->cameras())
      targets.push_back({c.address, c.http_port, "camera " + std::to_string(++n) + " " + c.address, {}});
  } else {
    for (const WallCamera& c : options.wall) targets.push_back({c.address, c.http_port, PublicAddress(c.address), {}});
  }
  SdkLog::Get().Install(options.log_level);
  XInitThreads();
  if (KVNET_Startup(0, 0, &EventQueue::Callback, 0) != 1) {
    Complain("the SDK did not start");
    return kExitFailure;
  }
  const int status = RunWall(options, targets);
  KVNET_Cleanup();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tovexplay;
  Options options;
  int exit_code = kExitOk;
  if (!ParseCommandLine(argc, argv, &options, &exit_code)) return exit_code;
  if (!options.repair_file.empty()) return RepairRecording(options.repair_file);
  if (options.discover || !options.discover_at.empty()) return RunDiscovery(options.discover_at);
  const char* display = std::getenv("DISPLAY");
  const bool headless = options.headless || display == nullptr || *display == '\0';
  if (options.media_player && headless) {
    Complain("--media-player needs a display, and DISPLAY is not set");
    return kExitFailure;
  }

  if (std::string why = PrepareOutputFolder(options.output_dir); !why.empty()) {
    Complain(why);
    return kExitFailure;
  }
  if (!options.dump_dir.empty()) {
    if (std::string why = PrepareOutputFolder(options.dump_dir); !why.empty()) {
      Complain("--dump-frames: " + why);
      return kExitFailure;
    }
  }
  Target target;
  target.file = options.play_file;
  if (!target.file.empty()) {
    std::FILE* f = std::fopen(target.file.c_str(), "rb");
    if (f == nullptr || std::filesystem::is_directory(target.file)) {
      Complain("cannot read " + target.file + ": " + (f == nullptr ? std::strerror(errno) : "it is a folder"));
      if (f != nullptr) std::fclose(f);
      return kExitFileError;
    }
    std::fclose(f);
    target.label = target.file;
  }
  if (!FileNamer(options.output_dir, target.file.empty() ? options.address : target.file).Fits()) {
    Complain("output folder path too long: the SDK keeps file paths of at most " + std::to_string(kSdkPathLimit) +
             " bytes");
    return kExitFailure;
  }

  // Stop signals first, then the simulator: it is forked, before any thread of the SDK exists.
  InstallStopSignals();
  if (options.cameras > 0 || !options.wall.empty()) {
    if (headless) {
      Complain("a wall of cameras needs a display, and DISPLAY is not set");
      return kExitFailure;
    }
    return PlayWall(options);
  }
  std::unique_ptr<EmbeddedCamera> camera;
  // The media player without FILE asks for a recording later: it plays no camera.
  if (target.file.empty() && !options.media_player) {
    if (options.address.empty()) {
      std::string error;
      camera = EmbeddedCamera::Start(&error);
      if (!camera) {
        Complain(error);
        return kExitFailure;
      }
      target.address = camera->address();
      target.http_port = camera->http_port();
      target.label = "built-in camera " + camera->address();
      Say("built-in camera: " + camera->program() + " (pid " + std::to_string(camera->pid()) + ") on " +
          camera->address() + ", HTTP port " +
          std::to_string(camera->http_port()));
    } else {
      target.address = options.address;
      target.http_port = options.http_port;
      target.label = PublicAddress(options.address);
    }
  }

  // The SDK's lines, and libavcodec's and ALSA's messages through them, instead of raw stderr.
  SdkLog::Get().Install(options.log_level);
  // Before any other Xlib call: the SDK draws from its own threads on its own connection.
  if (!headless) XInitThreads();
  // One media player plays each recording it is given: a second start with a FILE hands it over.
  if (options.media_player && !target.file.empty()) {
    const std::string path = std::filesystem::absolute(target.file).string();
    if (const unsigned long running = PlayerWindow::HandOver(kMediaPlayerTitle, path)) {
      char id[24];
      std::snprintf(id, sizeof id, "0x%lx", running);
      Say("handed " + path + " to the media player already running (window " + id + ")");
      return 0;
    }
  }
  if (KVNET_Startup(0, 0, &EventQueue::Callback, 0) != 1) {
    Complain("the SDK did not start");
    return kExitFailure;
  }
  // --play and the media player play tovexplay's own --record files too.
  KVNET_SetFileOptions(KVNET_FILE_PLAY_OWN_RECORDINGS);
  const int status = headless ? RunHeadless(options, target) : RunWindow(options, target);
  KVNET_Cleanup();
  return status;
}
