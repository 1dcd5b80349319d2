// The player's X11 window: the SDK draws the pictures into it; the player reads its keys, sets its
// title and switches it to full screen.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sdk/exports.h"

struct _XDisplay;

namespace tovexplay {

class PlayerWindow {
 public:
  // A mapped, resizable top-level window on the display named by DISPLAY, titled title from the
  // moment it is mapped. Null with *error when the display cannot be opened. XInitThreads must have
  // been called before.
  static std::unique_ptr<PlayerWindow> Open(int width, int height, const std::string& title, std::string* error);
  ~PlayerWindow();
  PlayerWindow(const PlayerWindow&) = delete;
  PlayerWindow& operator=(const PlayerWindow&) = delete;

  // The top-level window (keys, title, size); picture() is its child the SDK draws into.
  KVNET_HWND id() const;
  KVNET_HWND picture() const;
  // The main thread's connection, for windows of the player's own inside picture() (the wall's
  // tiles, the text on the picture).
  _XDisplay* display() const { return display_.get(); }
  // The picture child's size as last laid out.
  int picture_width() const { return laid_width_; }
  int picture_height() const { return laid_height_; }
  // The connection's descriptor, readable when events arrive (poll it after Pump()).
  int fd() const;

  struct Input {
    std::vector<unsigned long> keys;  // keysyms pressed, in order
    // Keys let go: (how many of keys were pressed before it, keysym), in order. A key held down
    // repeats its press (keys) but is let go once.
    std::vector<std::pair<size_t, unsigned long>> released;
    bool unfocused = false;  // the window lost the keyboard focus (a key held may never be let go here)
    bool close = false;               // the window manager asked to close
    bool exposed = false;             // parts of the window need drawing again
    bool focused = false;             // the window received the keyboard focus (raised by someone)
    bool double_clicked = false;      // a double click of the first button
    // Clicks of the first button (window coordinates), in order; the second click of a double
    // click is not among them.
    std::vector<std::pair<int, int>> clicks;
    std::vector<std::string> opened;  // recordings handed over by a second start (HandOver), in order
  };
  // Reads every event that has arrived and flushes what the player has asked for.
  Input Pump();

  void SetTitle(const std::string& title);

  // A second start of the media player: hands path (absolute) to the running window titled title,
  // whose Pump() reports it in Input::opened, and brings that window forward. The window's id, or 0
  // when no window of that title runs (or the display cannot be opened).
  static unsigned long HandOver(const std::string& title, const std::string& path);
  // Sets the size unless the user has already resized the window (or it is full screen).
  void FitTo(int width, int height);
  // The picture's own size: in full screen the picture keeps its aspect (black bars around it).
  void SetPictureSize(int width, int height);
  void ToggleFullScreen();
  bool full_screen() const { return full_screen_; }

 private:
  PlayerWindow() = default;
  bool WindowManagerDoesFullScreen() const;
  // Places the picture child: the whole window, or in full screen the picture's aspect centred.
  void Layout();

  static constexpr unsigned long kDoubleClickMs = 400;

  struct DisplayClose {
    void operator()(_XDisplay* display) const;
  };

  std::unique_ptr<_XDisplay, DisplayClose> display_;
  unsigned long window_ = 0;
  unsigned long picture_ = 0;
  unsigned long wm_delete_ = 0;
  unsigned long last_click_ = 0;  // server time of a first click, 0 when none waits for its second
  unsigned long open_request_ = 0;  // the property HandOver appends to
  std::string title_;
  bool full_screen_ = false;
  bool user_sized_ = false;
  int width_ = 0, height_ = 0;              // last size seen or asked for
  int laid_width_ = 0, laid_height_ = 0;    // the picture child's size
  int picture_width_ = 0, picture_height_ = 0;  // the stream's picture, 0 until known
  int saved_x_ = 0, saved_y_ = 0, saved_width_ = 0, saved_height_ = 0;  // before full screen
};

}  // namespace tovexplay
