// Text over the picture: a small window of the player's own inside the window the SDK draws into.
// The SDK's picture never covers it (X clips a parent's drawing by its children), so it stays
// readable while pictures play, and shows on the black picture while there are none.
#pragma once

#include <string>

struct _XDisplay;
struct _XGC;

namespace tovexplay {

class PictureText {
 public:
  enum class Place {
    kTopLeft,  // a tile's name and link state
    kCentre,   // what the picture is waiting for, or why it is missing
  };
  // Inside parent, on the main thread's connection; hidden until Set gives it text.
  PictureText(_XDisplay* display, unsigned long parent, Place place);
  ~PictureText();
  PictureText(const PictureText&) = delete;
  PictureText& operator=(const PictureText&) = delete;

  // Lines separated by '\n'; "" hides the text. The window's name is the text too, so that tools
  // (and tests) can read what it says.
  void Set(const std::string& text);
  // The parent's size changed.
  void Fit(int parent_width, int parent_height);
  // Draws the text again (after an exposure).
  void Draw();
  const std::string& text() const { return text_; }
  unsigned long id() const { return window_; }

 private:
  void Layout();

  _XDisplay* display_;  // not owned
  unsigned long window_ = 0;
  Place place_;
  _XGC* gc_ = nullptr;
  void* font_ = nullptr;  // XFontStruct*
  std::string text_;
  bool mapped_ = false;
  int parent_width_ = 0, parent_height_ = 0;
};

}  // namespace tovexplay
