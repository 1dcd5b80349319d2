// The drawing calls a host's draw callback makes on the device context it receives (exports.h).
#include <cairo.h>

#include "platform/gdi/gdi.h"
#include "sdk/exports.h"
#include "sdk/core/guard.h"
#include "sdk/video/overlay.h"

namespace {

// A pointer the platform does not recognise as a device context becomes null, which the exported
// calls below turn into 0 or null before they draw.
HDC Dc(void* p) { return IsDeviceContext(p) ? static_cast<HDC>(p) : nullptr; }

// The host gives 0xRRGGBB while a COLORREF keeps red in its low byte: 0xFF8000 becomes red 255,
// green 128, blue 0. The top byte of rgb is ignored.
COLORREF FromRgb(uint32_t rgb) { return RGB(uint8_t(rgb >> 16), uint8_t(rgb >> 8), uint8_t(rgb)); }

// Runs draw with a solid brush of the colour.
template <typename F>
int32_t WithBrush(uint32_t rgb, F&& draw) {
  HBRUSH brush = CreateSolidBrush(FromRgb(rgb));
  const int32_t ok = draw(brush);
  DeleteObject(brush);
  return ok;
}

}  // namespace

extern "C" {

int32_t KVNET_DcFrameRect(void* dc, int32_t left, int32_t top, int32_t right, int32_t bottom, uint32_t rgb) {
  return Guard(0, [&] {
    HDC d = Dc(dc);
    if (!d) return 0;
    const RECT r{left, top, right, bottom};
    // The host gets FrameRect's own result, passed through the brush helper unchanged.
    return WithBrush(rgb, [&](HBRUSH b) { return int32_t(FrameRect(d, &r, b)); });
  });
}

int32_t KVNET_DcFillRect(void* dc, int32_t left, int32_t top, int32_t right, int32_t bottom, uint32_t rgb) {
  return Guard(0, [&] {
    HDC d = Dc(dc);
    if (!d) return 0;
    const RECT r{left, top, right, bottom};
    return WithBrush(rgb, [&](HBRUSH b) { return int32_t(FillRect(d, &r, b)); });
  });
}

int32_t KVNET_DcTextOut(void* dc, int32_t x, int32_t y, const char* text, uint32_t rgb) {
  return Guard(0, [&] {
    HDC d = Dc(dc);
    HFONT font = OverlayFont();
    // Checked before any state changes, so a refused call leaves the context as it was.
    if (!d || !text || !font) return 0;
    const int previous_mode = SetBkMode(d, TRANSPARENT);
    const COLORREF previous_color = SetTextColor(d, FromRgb(rgb));
    HGDIOBJ previous_font = SelectObject(d, font);
    const bool ok = TextOutA(d, x, y, text, -1);
    // Font, colour and mode go back so that the host's own settings outlast the call. The font is
    // shared with the overlay and is not deleted here.
    if (previous_font) SelectObject(d, previous_font);
    SetTextColor(d, previous_color);
    SetBkMode(d, previous_mode);
    return ok ? 1 : 0;
  });
}

int32_t KVNET_DcLine(void* dc, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t width, uint32_t rgb) {
  return Guard(0, [&] {
    HDC d = Dc(dc);
    if (!d) return 0;
    HPEN pen = CreatePen(PS_SOLID, width, FromRgb(rgb));
    HGDIOBJ previous = SelectObject(d, pen);
    const bool ok = MoveToEx(d, x0, y0, nullptr) && LineTo(d, x1, y1);
    // The pen is taken out of the context first: GDI objects must not be deleted while selected.
    SelectObject(d, previous);
    DeleteObject(pen);
    return ok ? 1 : 0;
  });
}

int32_t KVNET_DcGetSize(void* dc, int32_t* width, int32_t* height) {
  return Guard(0, [&] {
    HDC d = Dc(dc);
    if (!d) return 0;
    // cairo_get_target lends the surface without adding a reference, so nothing is released here.
    // Either output pointer may be null.
    cairo_surface_t* target = cairo_get_target(GetDcCairo(d));
    if (width) *width = cairo_image_surface_get_width(target);
    if (height) *height = cairo_image_surface_get_height(target);
    return 1;
  });
}

void* KVNET_DcGetCairo(void* dc) {
  HDC d = Dc(dc);
  return d ? GetDcCairo(d) : nullptr;
}

}  // extern "C"
