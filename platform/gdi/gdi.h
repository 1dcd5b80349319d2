// A GDI-like drawing layer on cairo: device contexts over pixel memory, fonts, brushes, pens, frame
// rectangles, fills, lines and text.
//
// Contract:
// - A device context (HDC) draws into memory it does not own (a display surface, see
//   platform/display/ddraw.h, whose GetDC makes one). It is used by one thread at a time; DeleteDC
//   flushes every drawing into the memory.
// - Objects (fonts, brushes, pens) may be shared by the device contexts of several threads. An object
//   selected into a device context cannot be deleted (DeleteObject returns false); stock objects are
//   never deleted.
// - Coordinates are pixels, origin at the top-left corner; rectangles exclude their right and bottom
//   edges. Drawing is pixel-exact (no antialiasing) except text, which is antialiased.
// - Colours are COLORREF values 0x00BBGGRR, as RGB() makes them.
// - Text is UTF-8; a string that is not valid UTF-8 is taken as Latin-1. TextOutA places the top of the
//   text cell at y (the baseline lies at y + the font's ascent).
// - Font faces are resolved by fontconfig: "Arial" maps to the metric-compatible Liberation Sans. A
//   positive font height is the cell height (ascent + descent) in pixels, a negative one the character
//   (em) height, 0 the default of 16 pixels of cell height; weights from 600 up are bold.
// - Every call brackets its drawing with cairo_save/cairo_restore and resets the transformation and
//   the clip first, so what a caller did on the cairo context (GetDcCairo) never bends a later call.
#pragma once

#include <cstdint>

#include "platform/window/window.h"

typedef struct _cairo cairo_t;

using COLORREF = uint32_t;
constexpr COLORREF RGB(uint8_t r, uint8_t g, uint8_t b) {
  return COLORREF(r) | (COLORREF(g) << 8) | (COLORREF(b) << 16);
}
constexpr uint8_t GetRValue(COLORREF c) { return uint8_t(c); }
constexpr uint8_t GetGValue(COLORREF c) { return uint8_t(c >> 8); }
constexpr uint8_t GetBValue(COLORREF c) { return uint8_t(c >> 16); }

struct POINT {
  int32_t x, y;
};

class GdiObject;
class DeviceContext;
using HGDIOBJ = GdiObject*;
using HFONT = GdiObject*;
using HBRUSH = GdiObject*;
using HPEN = GdiObject*;
using HDC = DeviceContext*;

// Background modes.
constexpr int TRANSPARENT = 1;
constexpr int OPAQUE = 2;

// Stock objects.
enum StockObject : int {
  WHITE_BRUSH,
  LTGRAY_BRUSH,
  GRAY_BRUSH,
  DKGRAY_BRUSH,
  BLACK_BRUSH,
  NULL_BRUSH,
  WHITE_PEN,
  BLACK_PEN,
  NULL_PEN,
  DEFAULT_GUI_FONT,
};

// Pen styles.
constexpr int PS_SOLID = 0;
constexpr int PS_NULL = 5;

constexpr int32_t FW_NORMAL = 400;
constexpr int32_t FW_BOLD = 700;

struct LOGFONTA {
  int32_t height;
  int32_t width;
  int32_t escapement;
  int32_t orientation;
  int32_t weight;
  uint8_t italic;
  uint8_t underline;
  uint8_t strike_out;
  uint8_t char_set;
  uint8_t out_precision;
  uint8_t clip_precision;
  uint8_t quality;
  uint8_t pitch_and_family;
  char face_name[32];
};

// Null on failure (unknown face names fall back to fontconfig's default, so failure means no memory
// or a broken font set-up).
HFONT CreateFontIndirectA(const LOGFONTA* font);
HBRUSH CreateSolidBrush(COLORREF color);
HPEN CreatePen(int style, int width, COLORREF color);
HGDIOBJ GetStockObject(int object);
// false for a null object or one still selected into a device context; true (no effect) for stock ones.
bool DeleteObject(HGDIOBJ object);

// Selects a font or pen (brushes are passed to the calls that use them) and returns the object of the
// same kind that was selected before, or null for a null device context or object.
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object);
int SetBkMode(HDC dc, int mode);                  // previous mode, 0 on error
COLORREF SetTextColor(HDC dc, COLORREF color);    // previous colour
COLORREF SetBkColor(HDC dc, COLORREF color);      // previous colour

// 1 on success, 0 on error (null device context or rectangle). A null brush draws nothing.
int FillRect(HDC dc, const RECT* rect, HBRUSH brush);
// Draws a one-pixel border just inside the rectangle.
int FrameRect(HDC dc, const RECT* rect, HBRUSH brush);
// Draws count bytes of text (count < 0: up to the terminating zero) in the selected font and text
// colour; in OPAQUE mode the text cell is first filled with the background colour.
bool TextOutA(HDC dc, int x, int y, const char* text, int count);
// Lines with the selected pen from the current position; LineTo draws up to, not including, the end
// point (one-pixel pens), and moves the current position there.
bool MoveToEx(HDC dc, int x, int y, POINT* previous);
bool LineTo(HDC dc, int x, int y);

// Device contexts over memory.
enum class DcPixelFormat {
  kXrgb32,  // 32-bit pixels 0x00RRGGBB in native byte order (B, G, R, X in memory)
  kRgb565,  // 16-bit pixels, red in the top five bits
};
// Null for null pixels, a non-positive size or a stride that cannot hold a row (it must be a multiple
// of 4).
HDC CreateBitmapDC(uint8_t* pixels, int32_t width, int32_t height, int32_t stride, DcPixelFormat format);
void DeleteDC(HDC dc);
// The cairo context that draws into the device context's memory, valid until DeleteDC; null for a null
// device context. The caller must not destroy it.
cairo_t* GetDcCairo(HDC dc);
// Sets the font's face and size on a cairo context, so that cairo text matches TextOutA's.
bool SetCairoFont(cairo_t* cr, HFONT font);
// Whether p is a live device context of this layer (a cheap check of a marker, for pointers that cross
// the C interface).
bool IsDeviceContext(const void* p);
