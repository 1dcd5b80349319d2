// What both ways of playing share: the end of a run on a stop signal or an unreachable camera,
// and the list of the files written.
#include <cstdio>
#include <filesystem>

#include "tools/tovexplay/event_queue.h"
#include "tools/tovexplay/exit_status.h"
#include "tools/tovexplay/output.h"
#include "tools/tovexplay/player.h"
#include "tools/tovexplay/run.h"

namespace tovexplay {

bool KeepPlaying(Player& player, const Target& target, int* status) {
  player.HandleEvents();
  if (EventQueue::Get().stop_requested()) return false;
  if (player.gave_up() && !player.ever_connected()) {
    Complain("cannot reach " + target.label + " (HTTP port " + std::to_string(target.http_port) + ")");
    *status = 1;
    return false;
  }
  return true;
}

void PrintFiles(const Player& player) {
  if (player.files().empty() && player.missing().empty() && player.cut_short().empty()) return;
  Say("files written:" + std::string(player.files().empty() && player.cut_short().empty() ? " none" : ""));
  for (const WrittenFile& f : player.files()) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(f.path, ec);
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
