// What both ways of playing share: the end of a run on a stop signal or an unreachable camera,
// and the list of the files written.
#include <cstdio>
#include <filesystem>

#include "tools/tovexplay/event_queue.h"
#include "tools/tovexplay/exit_status.h"
#include "tools/tovexplay/output.h"
#include "tools/tovexplay/player.h"
#include "tools/tovexplay/run.h"
#include "tools/tovexplay/sdk_log.h"

namespace tovexplay {

int NotReached(const Target& target) {
  const std::string cause = SdkLog::Get().LastFailure();
  const std::string why = cause.empty() ? "" : ": " + cause;
  // A refused login is told apart first, because it has its own exit status and the port is then
  // of no interest.
  if (SdkLog::Get().LoginRefused()) {
    Complain("login refused by " + target.label + why);
    return kExitLoginRefused;
  }
  Complain("cannot reach " + target.label + " (HTTP port " + std::to_string(target.http_port) + ")" + why);
  return kExitUnreachable;
}

int NoMedia(const Player& player, const Target& target) {
  // A file has no connection to blame, so the SDK's log is consulted for cameras only.
  if (player.source() == Source::kFile) {
    Complain(target.label + " holds no picture to play");
  } else {
    const std::string cause = SdkLog::Get().LastFailure();
    Complain("connected to " + target.label + ", but no picture arrived" + (cause.empty() ? "" : " (" + cause + ")"));
  }
  return kExitNoMedia;
}

bool KeepPlaying(Player& player, const Target& target, int* status) {
  player.HandleEvents();
  // *status is left as the caller set it on a stop signal. RunHeadless starts it at 0 and so goes
  // on to its own checks of connection, media and files.
  if (EventQueue::Get().stop_requested()) return false;
  // A camera that was connected once does not end the run here, even if the client has given up
  // since.
  if (player.gave_up() && !player.ever_connected()) {
    player.Stop();  // first: the client's own last lines come before the one that ends the run
    *status = NotReached(target);
    return false;
  }
  return true;
}

void PrintFiles(const Player& player) {
  if (player.files().empty() && player.missing().empty() && player.cut_short().empty()) return;
  // "none" appears only when missing() alone has entries, as the return above covers three empty
  // lists.
  Say("files written:" + std::string(player.files().empty() && player.cut_short().empty() ? " none" : ""));
  for (const WrittenFile& f : player.files()) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(f.path, ec);
    // A size that cannot be read is printed as -1, so the file still gets its line.
    std::printf("  %-16s %s (%lld bytes)\n", (f.what + ":").c_str(), f.path.c_str(), ec ? -1LL : (long long)size);
  }
  for (const WrittenFile& f : player.cut_short()) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(f.path, ec);
    std::printf("  %-16s %s (%lld bytes) CUT SHORT: %s\n", (f.what + ":").c_str(), f.path.c_str(),
                ec ? -1LL : (long long)size, f.why.c_str());
  }
  for (const WrittenFile& f : player.missing()) std::printf("  %-16s %s NOT WRITTEN\n", (f.what + ":").c_str(), f.path.c_str());
  std::fflush(stdout);
}

int RecordingStatus(const Player& player) {
  // Cut-short recordings come first: when files are missing as well, only this line goes out, with
  // the same exit status. PrintFiles lists both kinds.
  if (!player.cut_short().empty()) {
    Complain(std::to_string(player.cut_short().size()) + " recording(s) cut short by a failed write");
    return kExitNotWritten;
  }
  if (!player.missing().empty()) {
    Complain(std::to_string(player.missing().size()) + " file(s) asked for were not written");
    return kExitNotWritten;
  }
  return kExitOk;
}

}  // namespace tovexplay
