// The control's drawing constants and helpers on the drawing layer.
#pragma once

#include "platform/gdi/gdi.h"

constexpr COLORREF kBackgroundColour = RGB(10, 10, 10);
constexpr COLORREF kStateTextColour = RGB(255, 255, 255);
constexpr COLORREF kRegionColour = RGB(255, 0, 0);
constexpr int kRegionPenWidth = 3;

void FillBackground(HDC dc, const RECT& rect);
// One line of text centred horizontally and vertically in rect, in the device context's font and
// text colour.
void DrawCentredText(HDC dc, const RECT& rect, const char* text);
// The outline top-left, top-right, bottom-right, bottom-left, top-left in the selected pen.
void DrawOutline(HDC dc, int left, int top, int right, int bottom);
