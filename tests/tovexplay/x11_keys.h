// Key presses sent to a window as the keyboard would send them, and the window tovexplay names.
// Include after gtest: Xlib's macros clash with its names.
#pragma once

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <initializer_list>
#include <string>

namespace tovex::testing {

// The KeyPress and KeyRelease events given (in that order) of the keycode that carries the keysym,
// with Shift when the keysym sits on the key's shifted level ("+" on the "=" key).
inline void SendKeyEvents(Display* d, Window w, KeySym sym, std::initializer_list<int> types) {
  const KeyCode code = XKeysymToKeycode(d, sym);
  ASSERT_NE(code, 0) << "no keycode for keysym " << sym;
  const unsigned state = XkbKeycodeToKeysym(d, code, 0, 0) == sym ? 0 : ShiftMask;
  for (int type : types) {
    XEvent e{};
    e.xkey.type = type;
    e.xkey.display = d;
    e.xkey.window = w;
    e.xkey.root = DefaultRootWindow(d);
    e.xkey.time = CurrentTime;
    e.xkey.same_screen = True;
    e.xkey.keycode = code;
    e.xkey.state = state;
    XSendEvent(d, w, True, type == KeyPress ? KeyPressMask : KeyReleaseMask, &e);
  }
  XFlush(d);
}

// A key pressed and let go.
inline void PressKey(Display* d, Window w, KeySym sym) { SendKeyEvents(d, w, sym, {KeyPress, KeyRelease}); }
// A key held down (a second press is the keyboard's repeat), and let go.
inline void KeyDown(Display* d, Window w, KeySym sym) { SendKeyEvents(d, w, sym, {KeyPress}); }
inline void KeyUp(Display* d, Window w, KeySym sym) { SendKeyEvents(d, w, sym, {KeyRelease}); }

// The window id of tovexplay's line "window 0x... shows ...".
inline Window WindowOfLine(const std::string& line) {
  return Window(std::stoul(line.substr(line.find("0x")), nullptr, 16));
}

}  // namespace tovex::testing
