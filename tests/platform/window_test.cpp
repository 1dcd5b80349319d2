/*
 * Checks message posting to two kinds of window. One is a real X11 window, where the test plays
 * the receiving client on its own display connection and needs a running X server. The other is an
 * offscreen window, whose messages wait in a queue until GetWindowMessage takes them.
 */
#include <gtest/gtest.h>
// After gtest: Xlib defines macros (None, Status) that clash with its names.
#include <X11/Xlib.h>

#include <chrono>

#include "platform/window/window.h"

namespace {

TEST(Window, PostMessageReachesAnX11WindowAsAClientMessage) {
  Display* host = XOpenDisplay(nullptr);
  ASSERT_NE(host, nullptr) << "needs DISPLAY";
  const Window w = XCreateSimpleWindow(host, DefaultRootWindow(host), 0, 0, 320, 240, 0, 0, 0);
  XMapWindow(host, w);
  // Xlib buffers requests, so the sync makes the server create the window before the calls below,
  // which get only its id, refer to it.
  XSync(host, False);
  const Atom type = XInternAtom(host, kWindowMessageAtom, False);

  RECT r{};
  ASSERT_TRUE(GetClientRect(HWND(w), &r));
  EXPECT_EQ(r.right, 320);
  EXPECT_EQ(r.bottom, 240);
  ASSERT_TRUE(PostMessage(HWND(w), 0x464, 1, 3));

  bool got = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!got && std::chrono::steady_clock::now() < deadline) {
    // XNextEvent blocks on an empty queue. Asking XPending first lets a lost message fail at the
    // deadline instead of hanging.
    while (XPending(host)) {
      XEvent ev;
      XNextEvent(host, &ev);
      if (ev.type != ClientMessage || ev.xclient.message_type != type) continue;
      EXPECT_EQ(ev.xclient.format, 32);
      EXPECT_EQ(ev.xclient.data.l[0], 0x464);
      EXPECT_EQ(ev.xclient.data.l[1], 1);
      EXPECT_EQ(ev.xclient.data.l[2], 3);
      got = true;
    }
  }
  EXPECT_TRUE(got);
  XDestroyWindow(host, w);
  XCloseDisplay(host);
}

TEST(Window, OffscreenWindowQueuesPostedMessagesInOrder) {
  const HWND w = CreateOffscreenWindow(640, 480);
  EXPECT_TRUE(IsOffscreenWindow(w));
  EXPECT_TRUE(IsWindow(w));
  RECT r{};
  ASSERT_TRUE(GetClientRect(w, &r));
  EXPECT_EQ(r.right, 640);
  ASSERT_TRUE(PostMessage(w, 100, 1, 0));
  ASSERT_TRUE(PostMessage(w, 101, 6, 2));
  MSG m{};
  ASSERT_TRUE(GetWindowMessage(w, &m, 100));
  EXPECT_EQ(m.message, 100u);
  ASSERT_TRUE(GetWindowMessage(w, &m, 100));
  EXPECT_EQ(m.wParam, 6u);
  EXPECT_EQ(m.lParam, 2);
  EXPECT_FALSE(GetWindowMessage(w, &m, 10));
  // From here the old handle is refused just like handle 0.
  DestroyOffscreenWindow(w);
  EXPECT_FALSE(PostMessage(w, 100, 0, 0));
  EXPECT_FALSE(IsWindow(w));
  EXPECT_FALSE(PostMessage(0, 100, 0, 0));
}

}  // namespace
