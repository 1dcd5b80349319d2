// The window mode: the SDK draws into a window of our own; keys drive the player; once a second the
// terminal shows the link state and the rates.
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>

#include "tools/tovexplay/event_queue.h"
#include "tools/tovexplay/output.h"
#include "tools/tovexplay/picture_text.h"
#include "tools/tovexplay/player.h"
#include "tools/tovexplay/player_window.h"
#include "tools/tovexplay/exit_status.h"
#include "tools/tovexplay/run.h"
#include "tools/tovexplay/sdk_log.h"

namespace tovexplay {

namespace {

using Clock = std::chrono::steady_clock;

// Snapshots and the title are looked at this often between the status lines.
constexpr auto kPollInterval = std::chrono::milliseconds(100);
// A camera that could not be reached is tried again this long after, while the window says why.
constexpr auto kRetryAfter = std::chrono::seconds(3);

// Returns true when the key ends the player. open_another runs the file chooser of "o" (false: the
// player is to end).
bool OnKey(unsigned long keysym, Player& player, PlayerWindow& window, const std::function<bool()>& open_another) {
  const auto action = ActionForKey(keysym, player.source());
  if (!action) {
    if (const std::string why = WhyKeyDoesNothing(keysym, player.source()); !why.empty()) Say(why);
    return false;
  }
  switch (*action) {
    case Action::kQuit:
      return true;
    case Action::kOpen:
      return !open_another();
    case Action::kHelp:
      std::fputs(KeyHelp().c_str(), stdout);
      std::fflush(stdout);
      return false;
    case Action::kFullScreen:
      window.ToggleFullScreen();
      Say(window.full_screen() ? "full screen on" : "full screen off");
      return false;
    default:
      player.Do(*action);
      return false;
  }
}

}  // namespace

int RunWindow(const Options& options, const Target& given) {
  std::string error;
  // The media player's title never changes: the viewer control finds the running player by it.
  auto title = [&](const Player& player) { return options.media_player ? kMediaPlayerTitle : player.Title(); };
  auto window = PlayerWindow::Open(options.width, options.height,
                                   options.media_player ? kMediaPlayerTitle : "tovexplay", &error);
  if (!window) {
    Complain(error);
    return kExitFailure;
  }
  char id[16];
  std::snprintf(id, sizeof id, "0x%lx", static_cast<unsigned long>(window->id()));
  Player player(options);
  Target target = given;
  if (options.media_player && target.file.empty()) {
    Say(std::string("window ") + id + " is the media player; choose a recording");
    int status = 0;
    if (!OpenChosenRecording(options, *window, player, &target, &status)) return status;
  } else {
    const bool started = target.file.empty()
                             ? player.StartLive(target.address, target.http_port, target.label, window->picture(), &error)
                             : player.OpenFile(target.file, window->picture(), &error);
    if (!started) {
      Complain(error);
      return target.file.empty() ? kExitFailure : kExitFileError;
    }
  }
  Say(std::string("window ") + id + " shows " + target.label + "; h prints the keys");
  window->SetTitle(title(player));
  if (options.full_screen) {
    window->ToggleFullScreen();
    Say("full screen on");
  }

  // What the picture waits for, or why there is none; a live camera only.
  std::unique_ptr<PictureText> notice;
  if (target.file.empty())
    notice = std::make_unique<PictureText>(window->display(), window->picture(), PictureText::Place::kCentre);
  // A camera never reached: the window stays open with the reason (a refused login for good, else
  // trying again after kRetryAfter) until the user quits or the camera answers.
  std::string unreachable;
  bool announced = false;   // this round's give-up was said
  bool never_reached = false;  // some round gave up, and the camera never answered
  Clock::time_point retry_at{};
  const bool stay_open = !options.media_player && target.file.empty();

  int status = 0;
  bool fitted = false;
  auto open_another = [&] {
    if (!OpenAnotherRecording(options, *window, player, &target)) return false;
    fitted = false;  // the new recording's size
    Say(std::string("window ") + id + " shows " + target.label + "; h prints the keys");
    return true;
  };
  auto next_tick = Clock::now() + std::chrono::seconds(1);
  while (true) {
    const PlayerWindow::Input input = window->Pump();
    if (stay_open) {
      player.HandleEvents();
      if (EventQueue::Get().stop_requested()) break;
      if (player.gave_up() && !player.ever_connected() && !announced) {
        const std::string cause = SdkLog::Get().LastFailure();
        const bool refused = SdkLog::Get().LoginRefused();
        announced = never_reached = true;
        unreachable = (refused ? "login refused by " + target.label
                               : "cannot reach " + target.label + " (HTTP port " + std::to_string(target.http_port) + ")") +
                      (cause.empty() ? "" : ":\n" + cause);
        std::string line = unreachable;
        if (const size_t eol = line.find('\n'); eol != std::string::npos) line.replace(eol, 1, " ");
        Say(line + (refused ? "; q quits" : "; trying again in " + std::to_string(kRetryAfter.count()) + " s, q quits"));
        unreachable += refused ? "\nq quits" : "\ntrying again every " + std::to_string(kRetryAfter.count()) + " s; q quits";
        if (!refused) retry_at = Clock::now() + kRetryAfter;
      }
      if (retry_at != Clock::time_point{} && Clock::now() >= retry_at) {
        retry_at = {};
        announced = false;  // a new round: its own give-up says why again
        if (!player.Restart(&error)) {
          Complain(error);
          status = kExitFailure;
          break;
        }
      }
      if (player.ever_connected()) unreachable.clear();
    } else if (!KeepPlaying(player, target, &status)) {
      break;
    }
    if (options.media_player && !input.opened.empty()) {
      if (!PlayHandedRecording(options, *window, player, &target, input.opened.back())) break;
      fitted = false;
      Say(std::string("window ") + id + " shows " + target.label + "; h prints the keys");
    }
    bool quit = input.close;
    // Presses and releases in the order they came: a release follows the presses counted before it.
    size_t released = 0;
    auto release_until = [&](size_t pressed) {
      for (; released < input.released.size() && input.released[released].first <= pressed; ++released) {
        if (const auto action = ActionForKey(input.released[released].second, player.source())) player.Release(*action);
      }
    };
    for (size_t i = 0; i < input.keys.size() && !quit; ++i) {
      release_until(i);
      quit = OnKey(input.keys[i], player, *window, open_another);
    }
    if (!quit) release_until(input.keys.size());
    if (input.unfocused) player.ReleaseAll();
    if (quit) break;
    if (input.double_clicked) {
      window->ToggleFullScreen();
      Say(window->full_screen() ? "full screen on" : "full screen off");
    }
    if (input.exposed) {
      KVNET_ClientRefreshWnd(player.handle());
      if (notice) notice->Draw();
    }
    if (notice) {
      notice->Fit(window->picture_width(), window->picture_height());
      notice->Set(unreachable.empty() ? player.PictureNotice() : unreachable);
    }
    int width = 0, height = 0;
    if (!fitted && player.VideoSize(&width, &height)) {
      fitted = true;
      window->SetPictureSize(width, height);
      window->FitTo(width, height);
      Say("stream: " + player.StreamDescription());
    }
    player.CheckSnapshots();
    const auto now = Clock::now();
    if (now >= next_tick) {
      player.Tick();
      next_tick = std::max(next_tick + std::chrono::seconds(1), now);
    }
    window->SetTitle(title(player));

    const auto wait = std::min<Clock::duration>(kPollInterval, next_tick - Clock::now());
    pollfd fds[2] = {{window->fd(), POLLIN, 0}, {EventQueue::Get().wake_fd(), POLLIN, 0}};
    poll(fds, 2, int(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(wait).count())));
  }
  player.SampleMedia();
  if (status == kExitOk && !player.ever_connected() && never_reached) {
    player.Stop();
    status = NotReached(target);
  }
  // A camera that connected (or a file that played to its end) without a single picture is a
  // failure, whoever ended the run.
  const bool empty = !player.media() && (player.source() == Source::kFile ? player.at_end() : player.ever_connected());
  player.Stop();
  PrintFiles(player);
  if (status == kExitOk && empty) return NoMedia(player, target);
  if (status != kExitOk) return status;
  return RecordingStatus(player);
}

}  // namespace tovexplay
