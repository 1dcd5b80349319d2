// The media player's file chooser: its first step when no FILE was named, and "o" while a recording
// plays. A file the SDK cannot play is said so in a message, and the chooser comes back in that
// file's folder.
#include <filesystem>

#include "tools/tovexplay/event_queue.h"
#include "tools/tovexplay/media_dialogs.h"
#include "tools/tovexplay/output.h"
#include "tools/tovexplay/player.h"
#include "tools/tovexplay/player_window.h"
#include "tools/tovexplay/run.h"

namespace tovexplay {

bool OpenChosenRecording(const Options& options, PlayerWindow& window, Player& player, Target* target, int* status) {
  std::string error;
  if (!StartDialogs(&error)) {
    Complain(error);
    *status = 1;
    return false;
  }
  // While a dialog waits: a stop signal or the window's close button ends the player, and the
  // window brought forward (a second launch from the viewer) brings the dialog with it.
  Owner owner;
  owner.window = window.id();
  owner.fds = {window.fd(), EventQueue::Get().wake_fd()};
  bool gone = false;
  owner.news = [&window, &gone] {
    EventQueue::Get().Take();  // no client runs yet: only the stop signal's wake-up is there
    const PlayerWindow::Input input = window.Pump();
    gone = gone || EventQueue::Get().stop_requested() || input.close;
    if (gone) return OwnerNews::kGone;
    return input.focused ? OwnerNews::kRaised : OwnerNews::kNothing;
  };

  std::string folder;
  while (true) {
    const std::optional<std::string> path = ChooseRecording(options.language, folder, owner);
    if (!path) {
      Say("nothing was opened");
      *status = 0;
      return false;
    }
    if (player.OpenFile(*path, window.id(), &error)) {
      target->file = *path;
      target->label = *path;
      return true;
    }
    Complain(error);
    ShowCannotPlay(options.language, *path, owner);
    if (gone) {
      Say("nothing was opened");
      *status = 0;
      return false;
    }
    folder = std::filesystem::path(*path).parent_path().string();
  }
}

bool OpenAnotherRecording(const Options& options, PlayerWindow& window, Player& player, Target* target) {
  std::string error;
  if (!StartDialogs(&error)) {
    Complain(error);
    return true;  // the current recording plays on
  }
  Owner owner;
  owner.window = window.id();
  owner.fds = {window.fd(), EventQueue::Get().wake_fd()};
  bool gone = false;
  owner.news = [&window, &player, &gone] {
    player.HandleEvents();  // the current recording's notifications, printed as while playing
    const PlayerWindow::Input input = window.Pump();
    gone = gone || EventQueue::Get().stop_requested() || input.close;
    if (gone) return OwnerNews::kGone;
    return input.focused ? OwnerNews::kRaised : OwnerNews::kNothing;
  };

  const std::string current = target->file;
  std::string folder = std::filesystem::path(current).parent_path().string();
  bool stopped = false;
  while (true) {
    const std::optional<std::string> path = ChooseRecording(options.language, folder, owner);
    if (gone) return false;
    if (!path) {
      if (!stopped) return true;
      if (player.OpenFile(current, window.id(), &error)) return true;
      Complain(error);
      return false;
    }
    player.Stop();
    stopped = true;
    if (player.OpenFile(*path, window.id(), &error)) {
      target->file = *path;
      target->label = *path;
      return true;
    }
    Complain(error);
    ShowCannotPlay(options.language, *path, owner);
    if (gone) return false;
    folder = std::filesystem::path(*path).parent_path().string();
  }
}

}  // namespace tovexplay
