// tovexplay: a command-line player on the public SDK API (sdk/exports.h, libTovexlink.so).
// See --help.
#include <X11/Xlib.h>
#include <alsa/asoundlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "sdk/exports.h"
#include "tools/tovexplay/embedded_camera.h"
#include "tools/tovexplay/event_queue.h"
#include "tools/tovexplay/file_names.h"
#include "tools/tovexplay/options.h"
#include "tools/tovexplay/output.h"
#include "tools/tovexplay/player.h"
#include "tools/tovexplay/run.h"

namespace {

// ALSA writes its own diagnostics to stderr when the SDK's audio thread finds no sound device; the
// player plays on without sound, so they would only bury the player's lines.
void QuietAlsa(const char*, int, const char*, int, const char*, ...) {}

}  // namespace

int main(int argc, char** argv) {
  using namespace tovexplay;
  Options options;
  int exit_code = 0;
  if (!ParseCommandLine(argc, argv, &options, &exit_code)) return exit_code;
  const char* display = std::getenv("DISPLAY");
  const bool headless = options.headless || display == nullptr || *display == '\0';
  if (options.media_player && headless) {
    Complain("--media-player needs a display, and DISPLAY is not set");
    return 1;
  }

  if (std::string why = PrepareOutputFolder(options.output_dir); !why.empty()) {
    Complain(why);
    return 1;
  }
  Target target;
  target.file = options.play_file;
  if (!target.file.empty()) {
    std::FILE* f = std::fopen(target.file.c_str(), "rb");
    if (f == nullptr || std::filesystem::is_directory(target.file)) {
      Complain("cannot read " + target.file + ": " + (f == nullptr ? std::strerror(errno) : "it is a folder"));
      if (f != nullptr) std::fclose(f);
      return 1;
    }
    std::fclose(f);
    target.label = target.file;
  }
  if (!FileNamer(options.output_dir, target.file.empty() ? options.address : target.file).Fits()) {
    Complain("output folder path too long: the SDK keeps file paths of at most " + std::to_string(kSdkPathLimit) +
             " bytes");
    return 1;
  }

  // Stop signals first, then the simulator: it is forked, before any thread of the SDK exists.
  InstallStopSignals();
  std::unique_ptr<EmbeddedCamera> camera;
  // The media player without FILE asks for a recording later: it plays no camera.
  if (target.file.empty() && !options.media_player) {
    if (options.address.empty()) {
      std::string error;
      camera = EmbeddedCamera::Start(&error);
      if (!camera) {
        Complain(error);
        return 1;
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

  snd_lib_error_set_handler(QuietAlsa);
  // Before any other Xlib call: the SDK draws from its own threads on its own connection.
  if (!headless) XInitThreads();
  if (KVNET_Startup(0, 0, &EventQueue::Callback, 0) != 1) {
    Complain("the SDK did not start");
    return 1;
  }
  const int status = headless ? RunHeadless(options, target) : RunWindow(options, target);
  KVNET_Cleanup();
  return status;
}
