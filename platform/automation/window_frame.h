// Windows of a control framework: X11 windows with a window procedure, driven by the thread's message
// loop.
//
// Contract:
// - The message loop is the default GLib main context of the thread that makes the windows (the
//   container's thread): the first window attaches an event source for this layer's X connection
//   (SharedXDisplay) to it. Whoever iterates that context — a container's main loop, a GTK dialog's
//   modal loop, PumpMessages, RunModalLoop — delivers the windows' messages. Every window is made and
//   used on that one thread.
// - X events become messages, each a call of WindowProc: button 1 presses, releases and pointer motion
//   become WM_LBUTTONDOWN, WM_LBUTTONUP and WM_MOUSEMOVE with the position in client coordinates in
//   lParam (x in the low 16 bits, y in the high 16 bits, both signed); a second press within the
//   double-click time and 2 pixels of the first becomes WM_LBUTTONDBLCLK; runs of motion are merged
//   into the latest. A ClientMessage of type "_TOVEX_WINDOW_MESSAGE" (window.h's PostMessage) is the
//   message it carries. Exposure and InvalidateRect make the window invalid; an invalid window gets one
//   WM_PAINT once the loop is idle (or at UpdateWindow). Escape and Return keys give WM_KEYDOWN with
//   VK_ESCAPE and VK_RETURN; a frame window's close button gives WM_CLOSE; size changes WM_SIZE.
// - Painting: BeginPaint gives a device context of the drawing layer (gdi.h) over a copy of the
//   window's current pixels, so that what is drawn goes over what the window shows (for instance a
//   picture that another connection drew into it); EndPaint puts the pixels back.
// - Capture: while a window holds the capture (SetCapture, an active pointer grab), pointer events
//   outside it still reach it, in its coordinates.
// - Modality: while RunModalLoop runs for a window, or a ModalScope lives, input messages (mouse and
//   keys) reach only that window (with a ModalScope: none of this layer's windows); painting and posted
//   messages go on.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/gdi/gdi.h"
#include "platform/window/window.h"

using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;
using UINT = uint32_t;

constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_SIZE = 0x0005;
constexpr UINT WM_PAINT = 0x000F;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_KEYDOWN = 0x0100;
constexpr UINT WM_MOUSEMOVE = 0x0200;
constexpr UINT WM_LBUTTONDOWN = 0x0201;
constexpr UINT WM_LBUTTONUP = 0x0202;
constexpr UINT WM_LBUTTONDBLCLK = 0x0203;

constexpr WPARAM MK_LBUTTON = 0x0001;
constexpr WPARAM VK_RETURN = 0x0D;
constexpr WPARAM VK_ESCAPE = 0x1B;

constexpr LPARAM MAKELPARAM(int x, int y) { return LPARAM(uint32_t(uint16_t(x)) | (uint32_t(uint16_t(y)) << 16)); }
constexpr int GET_X_LPARAM(LPARAM l) { return int16_t(uint16_t(uint32_t(l) & 0xFFFF)); }
constexpr int GET_Y_LPARAM(LPARAM l) { return int16_t(uint16_t(uint32_t(l) >> 16)); }

struct PAINTSTRUCT {
  HDC hdc;
  bool fErase;  // the invalidation asked for the background to be erased
  RECT rcPaint;
  void* image;  // this layer's copy of the pixels
};

class CWnd {
 public:
  CWnd();
  virtual ~CWnd();  // destroys the window
  CWnd(const CWnd&) = delete;
  CWnd& operator=(const CWnd&) = delete;

  // A visible child window of parent (any X11 window of the display) at rect in parent coordinates.
  bool CreateChild(HWND parent, const RECT& rect);
  // A top-level window with a title and a close button, shown.
  bool CreateFrame(const char* title, const RECT& rect);
  // A top-level pop-up without caption, kept above other windows, shown and given the keyboard focus.
  bool CreatePopup(const RECT& rect);
  void DestroyWindow();

  HWND GetSafeHwnd() const { return hwnd_; }
  bool GetClientRect(RECT* rect) const;
  bool MoveWindow(const RECT& rect);
  void ShowWindow(bool show);
  void InvalidateRect(bool erase);
  void UpdateWindow();
  void SetCapture();

  virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);

 protected:
  // The default handling: WM_PAINT validates the window; WM_CLOSE destroys it.
  LRESULT Default(UINT message, WPARAM wParam, LPARAM lParam);
  HDC BeginPaint(PAINTSTRUCT* ps);
  void EndPaint(PAINTSTRUCT* ps);

 private:
  friend struct WindowFrameAccess;
  bool Register(HWND window);
  HWND hwnd_ = 0;
  bool invalid_ = false;
  bool erase_ = false;
  bool has_press_ = false;
  unsigned long last_press_time_ = 0;
  int last_press_x_ = 0, last_press_y_ = 0;
};

void ReleaseCapture();
CWnd* GetCapture();
// The window of this layer with that handle, or null.
CWnd* FromHandle(HWND window);
// Calls the window's procedure now (windows of this layer only; 0 for others).
LRESULT SendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

constexpr uint32_t GetDoubleClickTime() { return 500; }
constexpr int SM_CXSCREEN = 0;
constexpr int SM_CYSCREEN = 1;
int GetSystemMetrics(int index);

// Runs the message loop until EndModalLoop(window, result); returns the result.
int RunModalLoop(CWnd* window);
void EndModalLoop(CWnd* window, int result);

class ModalScope {
 public:
  ModalScope();
  ~ModalScope();
  ModalScope(const ModalScope&) = delete;
  ModalScope& operator=(const ModalScope&) = delete;
};

// Delivers messages until done() (checked between messages) or timeout_ms; whether done() held.
// Without done it delivers for timeout_ms.
bool PumpMessages(uint32_t timeout_ms, const std::function<bool()>& done = {});
// Runs the message loop until PostQuitMessage; returns its code.
int RunMessageLoop();
void PostQuitMessage(int code);
