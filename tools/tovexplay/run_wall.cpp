// The wall: every camera in a tile of one window, one SDK client each. A click or Enter enlarges
// the selected tile (again: back to the grid); the arrows and Tab select a tile; the camera keys act
// on the selected tile. Tiles show a camera's smaller second stream where it has one (profile 2 of
// the native dialect), the enlarged tile its main stream.
#include <poll.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "tools/tovexplay/event_queue.h"
#include "tools/tovexplay/exit_status.h"
#include "tools/tovexplay/output.h"
#include "tools/tovexplay/picture_text.h"
#include "tools/tovexplay/player.h"
#include "tools/tovexplay/player_window.h"
#include "tools/tovexplay/run.h"
#include "tools/tovexplay/sdk_log.h"

namespace tovexplay {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPollInterval = std::chrono::milliseconds(100);
// A camera that gave up is tried again this long after, while its tile says why.
constexpr auto kRetryAfter = std::chrono::seconds(3);
// Connected this long with the second stream chosen and no picture: the camera has none.
constexpr auto kSecondStreamWait = std::chrono::seconds(3);
constexpr int kBorder = 1;

struct Tile {
  Target target;
  std::unique_ptr<Player> player;
  Window window = 0;
  std::unique_ptr<PictureText> name;    // top left: number, name, link state
  std::unique_ptr<PictureText> notice;  // centre: what the picture waits for, or why it is missing
  bool second = false;                  // the second stream is shown
  bool no_second = false;               // the camera sent no picture on it
  Clock::time_point connected_since{};  // while connected; the epoch otherwise
  Clock::time_point retry_at{};         // after a give-up: when the camera is tried again
  std::string unreachable;              // after a give-up: why
};

// Columns and rows of a grid for n tiles: as square as it gets, wider than tall.
void Grid(int n, int* columns, int* rows) {
  *columns = std::max(1, int(std::ceil(std::sqrt(double(n)))));
  *rows = (n + *columns - 1) / *columns;
}

class Wall {
 public:
  Wall(const Options& options, PlayerWindow& window) : options_(options), window_(window) {}

  bool Start(const std::vector<Target>& targets) {
    Display* d = window_.display();
    const int screen = DefaultScreen(d);
    for (const Target& target : targets) {
      auto tile = std::make_unique<Tile>();
      tile->target = target;
      XSetWindowAttributes a{};
      a.background_pixel = BlackPixel(d, screen);
      a.border_pixel = BlackPixel(d, screen);
      a.event_mask = ExposureMask;
      tile->window = XCreateWindow(d, Window(window_.picture()), 0, 0, 1, 1, kBorder, CopyFromParent, InputOutput,
                                   CopyFromParent, CWBackPixel | CWBorderPixel | CWEventMask, &a);
      XMapWindow(d, tile->window);
      tile->name = std::make_unique<PictureText>(d, tile->window, PictureText::Place::kTopLeft);
      tile->notice = std::make_unique<PictureText>(d, tile->window, PictureText::Place::kCentre);
      tiles_.push_back(std::move(tile));
    }
    Layout();
    XSync(d, False);  // the tiles exist before a client draws into one
    bool any = false;
    for (size_t i = 0; i < tiles_.size(); ++i) any = StartTile(*tiles_[i], i == 0) || any;
    Select(0);
    return any;
  }

  void Stop() {
    for (auto& tile : tiles_) tile->player->Stop();
    for (auto& tile : tiles_) PrintFiles(*tile->player);
  }

  bool ever_connected() const {
    return std::any_of(tiles_.begin(), tiles_.end(), [](const auto& t) { return t->player->ever_connected(); });
  }

  // One round of the loop; false when the user quits.
  bool Round(const PlayerWindow::Input& input) {
    // One take for all, handed to the tiles by client; a stopped client's last notifications belong
    // to no tile.
    for (const SdkEvent& e : EventQueue::Get().Take()) {
      for (auto& tile : tiles_) {
        if (tile->player->handle() == e.handle && e.handle != nullptr) tile->player->HandleEvent(e);
      }
    }
    if (input.close) return false;
    // Presses and releases in the order they came; a release stops the PTZ move of whichever tile's
    // camera its press began (the selection may have moved since).
    size_t released = 0;
    auto release_until = [&](size_t pressed) {
      for (; released < input.released.size() && input.released[released].first <= pressed; ++released) {
        if (const auto action = ActionForKey(input.released[released].second, Source::kLive))
          for (auto& tile : tiles_) tile->player->Release(*action);
      }
    };
    for (size_t i = 0; i < input.keys.size(); ++i) {
      release_until(i);
      if (!OnKey(input.keys[i])) return false;
    }
    release_until(input.keys.size());
    if (input.unfocused)
      for (auto& tile : tiles_) tile->player->ReleaseAll();
    for (const auto& [x, y] : input.clicks) OnClick(x, y);
    if (input.double_clicked) {
      window_.ToggleFullScreen();
      Say(window_.full_screen() ? "full screen on" : "full screen off");
    }
    if (window_.picture_width() != laid_width_ || window_.picture_height() != laid_height_) Layout();
    const auto now = Clock::now();
    for (auto& tile : tiles_) Follow(*tile, now);
    if (input.exposed) {
      for (auto& tile : tiles_) {
        KVNET_ClientRefreshWnd(tile->player->handle());
        tile->name->Draw();
        tile->notice->Draw();
      }
    }
    for (auto& tile : tiles_) tile->player->CheckSnapshots();
    window_.SetTitle(Title());
    return true;
  }

  // Once a second: the rates of every tile, and a line for the selected one.
  void Tick() {
    int connected = 0;
    for (auto& tile : tiles_) {
      tile->player->SampleMedia();
      if (tile->player->LinkText() == "connected") ++connected;
    }
    const Tile& t = *tiles_[selected_];
    Say("wall: " + std::to_string(connected) + " of " + std::to_string(tiles_.size()) + " connected; " +
        std::to_string(selected_ + 1) + " " + t.target.label + ": " + t.player->StatusLine());
  }

 private:
  bool StartTile(Tile& tile, bool sound) {
    Player& p = *(tile.player = std::make_unique<Player>(options_));
    p.set_shared_queue(true);
    // The native dialect's profile 2 carries both streams; a URL names its one stream itself.
    const bool two_streams = !options_.profile_given && !IsUrlAddress(tile.target.address);
    if (two_streams) p.set_profile(2);
    std::string error;
    if (!p.StartLive(tile.target.address, tile.target.http_port, tile.target.label, KVNET_HWND(tile.window), &error)) {
      Complain(error);
      tile.unreachable = error;
      return false;
    }
    tile.second = two_streams && !tile.no_second && enlarged_ < 0;
    p.ShowSecondStream(tile.second);
    if (!sound) p.SetSound(false);
    return true;
  }

  // The link, the stream shown and the text of a tile.
  void Follow(Tile& tile, Clock::time_point now) {
    Player& p = *tile.player;
    const bool connected = p.handle() != nullptr && p.LinkText() == "connected";
    if (connected && tile.connected_since == Clock::time_point{}) tile.connected_since = now;
    if (!connected) tile.connected_since = {};
    if (connected) tile.unreachable.clear();
    if (tile.second && connected && now - tile.connected_since >= kSecondStreamWait &&
        KVNET_GetDecodedPictures(p.handle()) == 0) {
      tile.no_second = true;
      tile.second = false;
      p.ShowSecondStream(false);
      Say(tile.target.label + " sends no second stream: its tile shows the main stream");
    }
    if (p.gave_up() && !p.ever_connected() && tile.retry_at == Clock::time_point{}) {
      const std::string cause = SdkLog::Get().LastFailureOf(p.handle());
      tile.unreachable = "cannot reach " + tile.target.label + (cause.empty() ? "" : ":\n" + cause);
      tile.retry_at = now + kRetryAfter;
      Say("cannot reach " + tile.target.label + (cause.empty() ? "" : ": " + cause) + "; trying again in " +
          std::to_string(kRetryAfter.count()) + " s");
    }
    if (tile.retry_at != Clock::time_point{} && now >= tile.retry_at) {
      tile.retry_at = {};
      std::string error;
      if (p.Restart(&error))
        p.ShowSecondStream(tile.second);
      else
        Complain(error);
    }
    const size_t index = IndexOf(tile);
    std::string name = std::to_string(index + 1) + " " + tile.target.label + " - " +
                       (tile.unreachable.empty() ? p.LinkText() : "unreachable");
    if (index == selected_ && tiles_.size() > 1) name = "> " + name;
    tile.name->Set(name);
    std::string notice = tile.unreachable;
    if (notice.empty()) notice = p.PictureNotice();
    tile.notice->Set(notice);
  }

  size_t IndexOf(const Tile& tile) const {
    for (size_t i = 0; i < tiles_.size(); ++i) {
      if (tiles_[i].get() == &tile) return i;
    }
    return 0;
  }

  void Layout() {
    Display* d = window_.display();
    laid_width_ = window_.picture_width();
    laid_height_ = window_.picture_height();
    int columns = 1, rows = 1;
    Grid(int(tiles_.size()), &columns, &rows);
    for (size_t i = 0; i < tiles_.size(); ++i) {
      Tile& tile = *tiles_[i];
      int x = 0, y = 0, w = laid_width_, h = laid_height_;
      if (enlarged_ < 0) {
        const int column = int(i) % columns, row = int(i) / columns;
        x = column * laid_width_ / columns;
        y = row * laid_height_ / rows;
        w = (column + 1) * laid_width_ / columns - x;
        h = (row + 1) * laid_height_ / rows - y;
      } else if (int(i) != enlarged_) {
        continue;
      }
      w = std::max(1, w - 2 * kBorder);
      h = std::max(1, h - 2 * kBorder);
      XMoveResizeWindow(d, tile.window, x, y, unsigned(w), unsigned(h));
      tile.name->Fit(w, h);
      tile.notice->Fit(w, h);
    }
    XFlush(d);
  }

  void Select(size_t index) {
    Display* d = window_.display();
    const int screen = DefaultScreen(d);
    const size_t before = selected_;
    selected_ = index;
    XSetWindowBorder(d, tiles_[before]->window, BlackPixel(d, screen));
    if (tiles_.size() > 1) XSetWindowBorder(d, tiles_[index]->window, WhitePixel(d, screen));
    // The selected tile's sound plays, the others' are silent.
    if (!options_.mute && before != index) {
      tiles_[before]->player->SetSound(false);
      tiles_[index]->player->SetSound(true);
    }
    XFlush(d);
  }

  // Enlarges the selected tile, showing its main stream, or goes back to the grid.
  void ToggleEnlarged() {
    Display* d = window_.display();
    const bool enlarge = enlarged_ < 0;
    enlarged_ = enlarge ? int(selected_) : -1;
    for (size_t i = 0; i < tiles_.size(); ++i) {
      Tile& tile = *tiles_[i];
      KVNET_HANDLE h = tile.player->handle();
      if (i == selected_) {
        const bool second = !enlarge && !tile.no_second && !options_.profile_given &&
                            !IsUrlAddress(tile.target.address);
        if (second != tile.second) tile.player->ShowSecondStream(second);
        tile.second = second;
        if (enlarge) XRaiseWindow(d, tile.window);
        continue;
      }
      // The hidden tiles decode nothing meanwhile.
      if (enlarge) {
        XUnmapWindow(d, tile.window);
        if (h != nullptr) KVNET_ClientStopView(h);
      } else {
        XMapWindow(d, tile.window);
        if (h != nullptr) KVNET_ClientStartView(h);
      }
    }
    Layout();
    KVNET_ClientRefreshWnd(tiles_[selected_]->player->handle());
    Say(enlarge ? "tile " + std::to_string(selected_ + 1) + " enlarged: " + tiles_[selected_]->target.label
                : std::string("back to the wall"));
  }

  void OnClick(int x, int y) {
    if (enlarged_ >= 0) {
      ToggleEnlarged();
      return;
    }
    int columns = 1, rows = 1;
    Grid(int(tiles_.size()), &columns, &rows);
    if (laid_width_ <= 0 || laid_height_ <= 0 || x < 0 || y < 0) return;
    const int column = std::min(columns - 1, x * columns / laid_width_);
    const int row = std::min(rows - 1, y * rows / laid_height_);
    const size_t index = size_t(row * columns + column);
    if (index >= tiles_.size()) return;
    Select(index);
    ToggleEnlarged();
  }

  // false when the key ends the player.
  bool OnKey(unsigned long keysym) {
    const size_t n = tiles_.size();
    int columns = 1, rows = 1;
    Grid(int(n), &columns, &rows);
    // In the grid the arrows select; on an enlarged tile they steer its camera.
    if (enlarged_ < 0) {
      switch (keysym) {
        case XK_Tab: Select((selected_ + 1) % n); return true;
        case XK_ISO_Left_Tab: Select((selected_ + n - 1) % n); return true;
        case XK_Left: Select(selected_ % size_t(columns) == 0 ? selected_ : selected_ - 1); return true;
        case XK_Right: Select(selected_ % size_t(columns) + 1 < size_t(columns) && selected_ + 1 < n ? selected_ + 1 : selected_); return true;
        case XK_Up: Select(selected_ >= size_t(columns) ? selected_ - size_t(columns) : selected_); return true;
        case XK_Down: Select(selected_ + size_t(columns) < n ? selected_ + size_t(columns) : selected_); return true;
        default: break;
      }
    }
    if (keysym == XK_Return || keysym == XK_KP_Enter) {
      ToggleEnlarged();
      return true;
    }
    const auto action = ActionForKey(keysym, Source::kLive);
    if (!action) {
      if (const std::string why = WhyKeyDoesNothing(keysym, Source::kLive); !why.empty()) Say(why);
      return true;
    }
    switch (*action) {
      case Action::kQuit: return false;
      case Action::kHelp:
        std::fputs(KeyHelp().c_str(), stdout);
        std::fputs("  wall:\n    arrows Tab   select a tile (on an enlarged tile the arrows steer its camera)\n"
                   "    Enter click  enlarge the selected tile / back to the wall\n",
                   stdout);
        std::fflush(stdout);
        return true;
      case Action::kFullScreen:
        window_.ToggleFullScreen();
        Say(window_.full_screen() ? "full screen on" : "full screen off");
        return true;
      default:
        tiles_[selected_]->player->Do(*action);
        return true;
    }
  }

  std::string Title() const {
    int connected = 0;
    for (const auto& tile : tiles_) {
      if (tile->player->LinkText() == "connected") ++connected;
    }
    const Tile& t = *tiles_[selected_];
    std::string title = "tovexplay - wall of " + std::to_string(tiles_.size()) + " - " +
                        std::to_string(selected_ + 1) + " " + t.target.label + " - " +
                        (t.unreachable.empty() ? t.player->LinkText() : "unreachable");
    if (enlarged_ >= 0) title += " (enlarged)";
    return title + " - " + std::to_string(connected) + " of " + std::to_string(tiles_.size()) + " connected";
  }

  const Options& options_;
  PlayerWindow& window_;
  std::vector<std::unique_ptr<Tile>> tiles_;
  size_t selected_ = 0;
  int enlarged_ = -1;  // the enlarged tile, -1 in the grid
  int laid_width_ = 0, laid_height_ = 0;
};

}  // namespace

int RunWall(const Options& options, const std::vector<Target>& targets) {
  std::string error;
  auto window = PlayerWindow::Open(options.width, options.height, "tovexplay - wall", &error);
  if (!window) {
    Complain(error);
    return kExitFailure;
  }
  char id[16];
  std::snprintf(id, sizeof id, "0x%lx", static_cast<unsigned long>(window->id()));
  Wall wall(options, *window);
  if (!wall.Start(targets)) {
    wall.Stop();
    return kExitFailure;
  }
  Say(std::string("window ") + id + " shows a wall of " + std::to_string(targets.size()) +
      " cameras; h prints the keys");
  if (options.full_screen) {
    window->ToggleFullScreen();
    Say("full screen on");
  }
  auto next_tick = Clock::now() + std::chrono::seconds(1);
  while (!EventQueue::Get().stop_requested()) {
    if (!wall.Round(window->Pump())) break;
    const auto now = Clock::now();
    if (now >= next_tick) {
      wall.Tick();
      next_tick = std::max(next_tick + std::chrono::seconds(1), now);
    }
    const auto wait = std::min<Clock::duration>(kPollInterval, next_tick - Clock::now());
    pollfd fds[2] = {{window->fd(), POLLIN, 0}, {EventQueue::Get().wake_fd(), POLLIN, 0}};
    poll(fds, 2, int(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(wait).count())));
  }
  const bool reached = wall.ever_connected();
  wall.Stop();
  if (!reached) {
    Complain("none of the " + std::to_string(targets.size()) + " cameras was reached");
    return kExitUnreachable;
  }
  return kExitOk;
}

}  // namespace tovexplay
