#include "viewer/paint.h"

#include <cairo.h>

#include <cmath>

void FillBackground(HDC dc, const RECT& rect) {
  HBRUSH brush = CreateSolidBrush(kBackgroundColour);
  FillRect(dc, &rect, brush);
  DeleteObject(brush);
}

void DrawCentredText(HDC dc, const RECT& rect, const char* text) {
  HFONT font = GetStockObject(DEFAULT_GUI_FONT);
  HGDIOBJ old = SelectObject(dc, font);
  // The layer draws text but does not measure it: the extents come from cairo with the same font.
  cairo_t* cr = GetDcCairo(dc);
  double width = 0, height = 16;
  if (cr) {
    cairo_save(cr);
    if (SetCairoFont(cr, font)) {
      cairo_text_extents_t te;
      cairo_font_extents_t fe;
      cairo_text_extents(cr, text, &te);
      cairo_font_extents(cr, &fe);
      width = te.x_advance;
      height = fe.ascent + fe.descent;
    }
    cairo_restore(cr);
  }
  const int x = rect.left + int(std::lround((rect.right - rect.left - width) / 2));
  const int y = rect.top + int(std::lround((rect.bottom - rect.top - height) / 2));
  TextOutA(dc, x, y, text, -1);
  if (old) SelectObject(dc, old);
}

void DrawOutline(HDC dc, int left, int top, int right, int bottom) {
  MoveToEx(dc, left, top, nullptr);
  LineTo(dc, right, top);
  LineTo(dc, right, bottom);
  LineTo(dc, left, bottom);
  LineTo(dc, left, top);
}
