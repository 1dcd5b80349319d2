// The media player's recordings after the first: its file chooser (the first step when no FILE was
// named, and "o" while a recording plays) and the recordings a second start hands over. A file the
// SDK cannot play is said so in a message; the chooser then comes back in that file's folder.
#include <filesystem>
#include <optional>

#include "tools/tovexplay/event_queue.h"
#include "tools/tovexplay/media_dialogs.h"
#include "tools/tovexplay/output.h"
#include "tools/tovexplay/player.h"
#include "tools/tovexplay/player_window.h"
#include "tools/tovexplay/run.h"

namespace tovexplay {

namespace {

// What the dialogs hear from the player's window while they wait: a stop signal or the window's
// close button ends the player, the window brought forward (a launch from the viewer) brings the
// dialog with it, and a recording handed over ends the dialog and becomes its answer.
class DialogOwner {
 public:
  // playing: the player whose notifications are printed meanwhile (null before the first recording).
  DialogOwner(PlayerWindow& window, Player* playing) {
    owner.window = window.id();
    owner.fds = {window.fd(), EventQueue::Get().wake_fd()};
    owner.news = [this, &window, playing] {
      if (playing)
        playing->HandleEvents();
      else
        EventQueue::Get().Take();  // no client runs: only the stop signal's wake-up is there
      const PlayerWindow::Input input = window.Pump();
      gone = gone || EventQueue::Get().stop_requested() || input.close;
      if (!input.opened.empty()) handed = input.opened.back();
      if (gone || handed) return OwnerNews::kGone;
      return input.focused ? OwnerNews::kRaised : OwnerNews::kNothing;
    };
  }
  DialogOwner(const DialogOwner&) = delete;
  DialogOwner& operator=(const DialogOwner&) = delete;

  // The recording chosen, or the one handed over meanwhile; nothing when cancelled or gone.
  std::optional<std::string> Choose(Language language, const std::string& folder) {
    if (!handed) {
      std::optional<std::string> chosen = ChooseRecording(language, folder, owner);
      if (!handed) return chosen;
    }
    std::optional<std::string> taken = std::move(handed);
    handed.reset();
    return taken;
  }

  Owner owner;
  bool gone = false;
  std::optional<std::string> handed;
};

std::string FolderOf(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

}  // namespace

bool OpenChosenRecording(const Options& options, PlayerWindow& window, Player& player, Target* target, int* status) {
  std::string error;
  if (!StartDialogs(&error)) {
    Complain(error);
    *status = 1;
    return false;
  }
  DialogOwner asker(window, nullptr);
  std::string folder;
  while (true) {
    const std::optional<std::string> path = asker.Choose(options.language, folder);
    if (!path) {
      Say("nothing was opened");
      *status = 0;
      return false;
    }
    if (player.OpenFile(*path, window.picture(), &error)) {
      target->file = *path;
      target->label = *path;
      return true;
    }
    Complain(error);
    ShowCannotPlay(options.language, *path, asker.owner);
    if (asker.gone) {
      Say("nothing was opened");
      *status = 0;
      return false;
    }
    folder = FolderOf(*path);
  }
}

bool OpenAnotherRecording(const Options& options, PlayerWindow& window, Player& player, Target* target) {
  std::string error;
  if (!StartDialogs(&error)) {
    Complain(error);
    return true;  // the current recording plays on
  }
  DialogOwner asker(window, &player);
  const std::string current = target->file;
  std::string folder = FolderOf(current);
  bool stopped = false;
  while (true) {
    const std::optional<std::string> path = asker.Choose(options.language, folder);
    if (asker.gone) return false;
    if (!path) {
      if (!stopped) return true;
      if (player.OpenFile(current, window.picture(), &error)) return true;
      Complain(error);
      return false;
    }
    player.Stop();
    stopped = true;
    if (player.OpenFile(*path, window.picture(), &error)) {
      target->file = *path;
      target->label = *path;
      return true;
    }
    Complain(error);
    ShowCannotPlay(options.language, *path, asker.owner);
    if (asker.gone) return false;
    folder = FolderOf(*path);
  }
}

bool PlayHandedRecording(const Options& options, PlayerWindow& window, Player& player, Target* target,
                         const std::string& path) {
  std::string error;
  const std::string current = target->file;
  player.Stop();
  if (player.OpenFile(path, window.picture(), &error)) {
    target->file = path;
    target->label = path;
    return true;
  }
  Complain(error);
  std::string dialog_error;
  if (StartDialogs(&dialog_error)) {
    DialogOwner asker(window, nullptr);
    ShowCannotPlay(options.language, path, asker.owner);
    if (asker.gone) return false;
    if (asker.handed) return PlayHandedRecording(options, window, player, target, *asker.handed);
  }
  if (player.OpenFile(current, window.picture(), &error)) return true;
  Complain(error);
  return false;
}

}  // namespace tovexplay
