/*
 * Shows lines of text in a child window that is sized to the text and kept within its parent. Set
 * and Fit both go through Layout, which maps, moves or hides the window; Set then calls Draw,
 * which does nothing while the window is unmapped, so Layout has to come first. Fit does not draw:
 * the exposure that follows is answered by the owner calling Draw.
 */
#include "tools/tovexplay/picture_text.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <vector>

namespace tovexplay {

namespace {

constexpr int kMargin = 4;

// An end without a newline counts as one, so the result holds at least one line: "" gives one
// empty line and "a\n" gives "a" and "". The <= in the loop is what adds that last empty line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at <= text.size()) {
    const size_t end = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// A readable size where the server has it; every X server has "fixed".
XFontStruct* LoadFont(Display* d) {
  for (const char* name : {"-misc-fixed-bold-r-normal--15-*-*-*-*-*-iso8859-1", "9x15bold", "9x15", "fixed"}) {
    if (XFontStruct* f = XLoadQueryFont(d, name)) return f;
  }
  return nullptr;
}

}  // namespace

PictureText::PictureText(Display* display, unsigned long parent, Place place) : display_(display), place_(place) {
  const int screen = DefaultScreen(display_);
  XSetWindowAttributes a{};
  a.background_pixel = BlackPixel(display_, screen);
  a.border_pixel = WhitePixel(display_, screen);
  a.event_mask = ExposureMask;
  window_ = XCreateWindow(display_, parent, 0, 0, 1, 1, place_ == Place::kCentre ? 1 : 0, CopyFromParent, InputOutput,
                          CopyFromParent, CWBackPixel | CWBorderPixel | CWEventMask, &a);
  auto* font = LoadFont(display_);
  font_ = font;
  XGCValues v{};
  v.foreground = WhitePixel(display_, screen);
  v.background = BlackPixel(display_, screen);
  // The font joins the mask only when one was loaded; without it the context keeps the server's
  // default font.
  unsigned long mask = GCForeground | GCBackground;
  if (font != nullptr) {
    v.font = font->fid;
    mask |= GCFont;
  }
  gc_ = XCreateGC(display_, window_, mask, &v);
}

PictureText::~PictureText() {
  XFreeGC(display_, gc_);
  if (font_ != nullptr) XFreeFont(display_, static_cast<XFontStruct*>(font_));
  XDestroyWindow(display_, window_);
}

void PictureText::Set(const std::string& text) {
  if (text == text_) return;
  text_ = text;
  XStoreName(display_, window_, text_.c_str());
  Layout();
  Draw();
}

void PictureText::Fit(int parent_width, int parent_height) {
  if (parent_width == parent_width_ && parent_height == parent_height_) return;
  parent_width_ = parent_width;
  parent_height_ = parent_height;
  Layout();
}

void PictureText::Layout() {
  if (text_.empty()) {
    if (mapped_) XUnmapWindow(display_, window_);
    mapped_ = false;
    return;
  }
  auto* font = static_cast<XFontStruct*>(font_);
  // Without font metrics, 13 pixels a line and 6 a character are estimates: "hello" then makes a
  // window of 5 * 6 + 8 = 38 by 13 + 8 = 21.
  const int line_height = font != nullptr ? font->ascent + font->descent : 13;
  int width = 0;
  const auto lines = Lines(text_);
  for (const std::string& line : lines)
    width = std::max(width, font != nullptr ? XTextWidth(font, line.c_str(), int(line.size())) : int(line.size()) * 6);
  width += 2 * kMargin;
  int height = int(lines.size()) * line_height + 2 * kMargin;
  // Never wider than the picture: a long line is cut at the picture's edge.
  if (parent_width_ > 0) width = std::min(width, std::max(1, parent_width_ - (place_ == Place::kCentre ? 2 : 0)));
  if (parent_height_ > 0) height = std::min(height, std::max(1, parent_height_));
  int x = 0, y = 0;
  if (place_ == Place::kCentre) {
    // X places a window by the outer corner of its border, hence the extra pixel: text 200 wide in
    // a parent of 640 goes to (640 - 200) / 2 - 1 = 219, leaving 219 on both sides.
    x = std::max(0, (parent_width_ - width) / 2 - 1);
    y = std::max(0, (parent_height_ - height) / 2 - 1);
  }
  XMoveResizeWindow(display_, window_, x, y, unsigned(width), unsigned(height));
  if (!mapped_) XMapRaised(display_, window_);
  mapped_ = true;
}

void PictureText::Draw() {
  if (!mapped_) return;
  XClearWindow(display_, window_);
  auto* font = static_cast<XFontStruct*>(font_);
  const int ascent = font != nullptr ? font->ascent : 10;
  const int line_height = font != nullptr ? font->ascent + font->descent : 13;
  int y = kMargin + ascent;
  for (const std::string& line : Lines(text_)) {
    XDrawString(display_, window_, gc_, kMargin, y, line.c_str(), int(line.size()));
    y += line_height;
  }
  XFlush(display_);
}

}  // namespace tovexplay
