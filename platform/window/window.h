// Windows and posted window messages.
//
// A window is a 32-bit id: an X11 window id of the host's display, or an off-screen window made by
// CreateOffscreenWindow (ids with the top nibble 0xF, which X11 never hands out). 0 is no window.
//
// PostMessage to an X11 window sends it a ClientMessage event of type "_TOVEX_WINDOW_MESSAGE", format 32,
// data.l[0] = message, data.l[1] = wParam, data.l[2] = lParam, on a display connection of our own (DISPLAY);
// the host's event loop receives it like any other event. PostMessage to an off-screen window appends the
// message to that window's in-process queue, read with GetWindowMessage. Posting never waits for the
// receiver.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/message/thread_message.h"

using HWND = uint32_t;

struct RECT {
  int32_t left, top, right, bottom;
};

constexpr const char* kWindowMessageAtom = "_TOVEX_WINDOW_MESSAGE";

bool PostMessage(HWND window, uint32_t message, uintptr_t wParam, intptr_t lParam);

// Client area of the window, origin 0,0. false for an unknown window.
bool GetClientRect(HWND window, RECT* rect);
// Outer rectangle of the window in screen coordinates: an X11 window's position on its root window and
// its size; an off-screen window lies at 0,0. false for an unknown window.
bool GetWindowRect(HWND window, RECT* rect);
bool IsWindowVisible(HWND window);
bool IsWindow(HWND window);

// Off-screen windows, for tests and hosts without a display.
HWND CreateOffscreenWindow(int32_t width, int32_t height);
void DestroyOffscreenWindow(HWND window);
bool IsOffscreenWindow(HWND window);
void SetOffscreenWindowSize(HWND window, int32_t width, int32_t height);
void SetOffscreenWindowVisible(HWND window, bool visible);
// Takes the oldest message posted to an off-screen window, waiting up to timeout_ms.
bool GetWindowMessage(HWND window, MSG* msg, uint32_t timeout_ms);
// The "screen" of an off-screen window: window-sized pixels 0x00RRGGBB, black until something is
// presented; a size change clears it. The display layer writes the rectangle `area` (window
// coordinates; what lies outside the window is skipped) from rows of stride_pixels that begin at the
// area's top-left corner; tests and headless hosts read the whole of it.
bool WriteOffscreenWindowPixels(HWND window, const RECT& area, const uint32_t* pixels, int32_t stride_pixels);
bool ReadOffscreenWindowPixels(HWND window, std::vector<uint32_t>* pixels, int32_t* width, int32_t* height);

// The process's own connection to the X server named by DISPLAY (opened on first use, thread-safe
// through XInitThreads), or null when there is none. Shared by the display layers.
struct _XDisplay;
_XDisplay* SharedXDisplay();
// X protocol errors seen on the shared connection so far (they are counted, never fatal). To learn
// whether a request failed, XSync before and after it and compare the counts.
uint64_t SharedXDisplayErrorCount();
