/*
 * Draws fills, frames, lines and text with cairo straight into pixel memory that the caller owns.
 * CreateBitmapDC wraps that memory and starts with a stock font and pen, which SelectObject can
 * replace. The drawing calls open a DrawScope, set a source colour and fill or stroke a path, so
 * no cairo state carries over from one to the next. Objects count the device contexts that hold
 * them, which is how DeleteObject knows when to refuse. DeleteDC drops those holds and flushes, so
 * it has to run while the pixel memory still exists.
 */
#include "platform/gdi/gdi.h"

#include <cairo.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr uint32_t kDcMarker = 0x47444943u;  // "GDIC"
constexpr double kDefaultCellHeight = 16;

void SetSource(cairo_t* cr, COLORREF c) {
  cairo_set_source_rgb(cr, GetRValue(c) / 255.0, GetGValue(c) / 255.0, GetBValue(c) / 255.0);
}

// Strict UTF-8 as cairo accepts it: no overlong forms, no surrogates, nothing above U+10FFFF. (A string
// cairo rejects would put the context into an error state for good.)
bool IsValidUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = uint8_t(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      // n is the number of continuation bytes that must follow, and cp starts with the payload
      // bits of the lead byte.
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // i is below the size here, so the subtraction cannot wrap; a sequence cut off by the end of
    // the string is rejected before it is read.
    if (s.size() - i - 1 < n) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto cc = uint8_t(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // kMin holds the smallest code point that needs n continuation bytes: C0 80 decodes to 0,
    // below 0x80, and is refused as overlong. The mask maps D800 to DFFF onto D800, which catches
    // every surrogate in one test.
    if (cp < kMin[n] || cp > 0x10FFFF || (cp & 0xFFFFF800u) == 0xD800) return false;
    i += n + 1;
  }
  return true;
}

// Latin-1 bytes equal the first 256 code points, so each becomes at most two UTF-8 bytes, and the
// result is always valid for cairo.
std::string Latin1ToUtf8(const std::string& s) {
  std::string out;
  out.reserve(s.size() * 2);
  for (char ch : s) {
    const auto c = uint8_t(ch);
    if (c < 0x80) {
      out.push_back(char(c));
    } else {
      // E9 becomes C3 A9: its top two bits go into the lead byte and the low six into the
      // continuation byte.
      out.push_back(char(0xC0 | (c >> 6)));
      out.push_back(char(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

}  // namespace

// One class serves all three kinds, and kind_ tells which fields have a meaning. Callers holding a
// handle must check it before using them, as the handle types are all the same pointer.
class GdiObject {
 public:
  enum class Kind { kFont, kBrush, kPen };

  GdiObject(Kind kind, bool stock) : kind_(kind), stock_(stock) {}
  GdiObject(const GdiObject&) = delete;
  GdiObject& operator=(const GdiObject&) = delete;

  const Kind kind_;
  const bool stock_;
  // Atomic because device contexts on different threads may select the same object. It stays 0 for
  // stock objects.
  std::atomic<int> selected_{0};  // device contexts that have it selected

  // Brush and pen.
  bool null_ = false;
  COLORREF color_ = 0;
  // Pen.
  int width_ = 1;
  // Font.
  struct FaceDestroy {
    void operator()(cairo_font_face_t* face) const { cairo_font_face_destroy(face); }
  };
  std::unique_ptr<cairo_font_face_t, FaceDestroy> face_;
  double size_ = 0;  // cairo font size (em height in pixels)
};

class DeviceContext {
 public:
  uint32_t marker = kDcMarker;
  struct SurfaceDestroy {
    void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
  };
  struct ContextDestroy {
    void operator()(cairo_t* cr) const { cairo_destroy(cr); }
  };
  // Destroyed in reverse order: the drawing context before the surface it draws on.
  std::unique_ptr<cairo_surface_t, SurfaceDestroy> surface;
  std::unique_ptr<cairo_t, ContextDestroy> cr;
  GdiObject* font = nullptr;  // not owned: the selected font
  GdiObject* pen = nullptr;   // not owned: the selected pen
  int bk_mode = OPAQUE;
  COLORREF text_color = RGB(0, 0, 0);
  COLORREF bk_color = RGB(255, 255, 255);
  POINT position{0, 0};
};

namespace {

// Brackets one drawing call: a clean transformation and clip, pixel-exact rendering.
class DrawScope {
 public:
  explicit DrawScope(cairo_t* cr) : cr_(cr) {
    cairo_save(cr_);
    cairo_identity_matrix(cr_);
    cairo_reset_clip(cr_);
    // The current path is not part of what cairo_save keeps, so one left behind on the context
    // would be filled along with the next shape.
    cairo_new_path(cr_);
    cairo_set_operator(cr_, CAIRO_OPERATOR_OVER);
    cairo_set_antialias(cr_, CAIRO_ANTIALIAS_NONE);
  }
  ~DrawScope() { cairo_restore(cr_); }
  DrawScope(const DrawScope&) = delete;
  DrawScope& operator=(const DrawScope&) = delete;

 private:
  cairo_t* cr_;
};

GdiObject* MakeStockBrush(bool null, COLORREF c) {
  auto* o = new GdiObject(GdiObject::Kind::kBrush, true);
  o->null_ = null;
  o->color_ = c;
  return o;
}

GdiObject* MakeStockPen(bool null, COLORREF c) {
  auto* o = new GdiObject(GdiObject::Kind::kPen, true);
  o->null_ = null;
  o->color_ = c;
  return o;
}

// Size at which the face's ascent + descent equals cell_height pixels.
double SizeForCellHeight(cairo_font_face_t* face, double cell_height) {
  cairo_matrix_t font_matrix, ctm;
  // The face is measured at size 100 and the result scaled, which works because unhinted metrics
  // grow in proportion to the size.
  cairo_matrix_init_scale(&font_matrix, 100, 100);
  cairo_matrix_init_identity(&ctm);
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  cairo_scaled_font_t* scaled = cairo_scaled_font_create(face, &font_matrix, &ctm, options);
  cairo_font_options_destroy(options);
  cairo_font_extents_t e{};
  cairo_scaled_font_extents(scaled, &e);
  const bool ok = cairo_scaled_font_status(scaled) == CAIRO_STATUS_SUCCESS && e.ascent + e.descent > 0;
  cairo_scaled_font_destroy(scaled);
  // If ascent and descent add up to 115 at size 100, a 16 pixel cell needs 16 * 100 / 115, about
  // 13.9. A result of 0 tells MakeFont that the face could not be measured.
  return ok ? cell_height * 100 / (e.ascent + e.descent) : 0;
}

GdiObject* MakeFont(const char* face_name, int32_t height, int32_t weight, bool italic, bool stock) {
  cairo_font_face_t* face =
      cairo_toy_font_face_create(face_name, italic ? CAIRO_FONT_SLANT_ITALIC : CAIRO_FONT_SLANT_NORMAL,
                                 weight >= 600 ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  // Cairo reports failure through an error object rather than null, so the status has to be asked,
  // and the object is still released.
  if (cairo_font_face_status(face) != CAIRO_STATUS_SUCCESS) {
    cairo_font_face_destroy(face);
    return nullptr;
  }
  // A height of -12 gives an em size of 12 directly, 20 is fitted to a 20 pixel cell, and 0 to the
  // default cell of 16.
  const double size = height < 0 ? -double(height) : SizeForCellHeight(face, height > 0 ? height : kDefaultCellHeight);
  if (size <= 0) {
    cairo_font_face_destroy(face);
    return nullptr;
  }
  auto* o = new GdiObject(GdiObject::Kind::kFont, stock);
  o->face_.reset(face);
  o->size_ = size;
  return o;
}

// Made on first use and kept for the life of the process. A failure is kept too, so the result can
// be null each time.
GdiObject* StockFont() {
  static GdiObject* font = MakeFont("Sans", 0, FW_NORMAL, false, true);
  return font;
}

// Moves one hold from the old object to the new. Either may be null, and stock objects are not
// counted. Selecting the same object again leaves its count as it was.
void Select(GdiObject*& slot, GdiObject* o) {
  if (slot && !slot->stock_) slot->selected_.fetch_sub(1, std::memory_order_acq_rel);
  slot = o;
  if (o && !o->stock_) o->selected_.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace

HFONT CreateFontIndirectA(const LOGFONTA* font) {
  if (!font) return nullptr;
  // A name that fills all 32 characters has no terminating zero, so it is copied into a buffer one
  // byte longer and ended there.
  char face[sizeof font->face_name + 1];
  memcpy(face, font->face_name, sizeof font->face_name);
  face[sizeof font->face_name] = '\0';
  return MakeFont(face, font->height, font->weight, font->italic != 0, false);
}

HBRUSH CreateSolidBrush(COLORREF color) {
  auto* o = new GdiObject(GdiObject::Kind::kBrush, false);
  o->color_ = color & 0x00FFFFFFu;
  return o;
}

HPEN CreatePen(int style, int width, COLORREF color) {
  auto* o = new GdiObject(GdiObject::Kind::kPen, false);
  o->null_ = style == PS_NULL;
  // A width of zero or less still gives a one-pixel line. Of the styles only PS_NULL makes a
  // difference; the rest draw solid.
  o->width_ = std::max(width, 1);
  o->color_ = color & 0x00FFFFFFu;
  return o;
}

HGDIOBJ GetStockObject(int object) {
  // The order must follow the StockObject enum, whose values index this table: BLACK_PEN is 7 and
  // finds the eighth entry.
  static GdiObject* const stock[] = {
      MakeStockBrush(false, RGB(255, 255, 255)), MakeStockBrush(false, RGB(192, 192, 192)),
      MakeStockBrush(false, RGB(128, 128, 128)), MakeStockBrush(false, RGB(64, 64, 64)),
      MakeStockBrush(false, RGB(0, 0, 0)),       MakeStockBrush(true, 0),
      MakeStockPen(false, RGB(255, 255, 255)),   MakeStockPen(false, RGB(0, 0, 0)),
      MakeStockPen(true, 0),
  };
  // DEFAULT_GUI_FONT comes right after the last table entry, so it has to be handled before the
  // range check would turn it away.
  if (object == DEFAULT_GUI_FONT) return StockFont();
  if (object < 0 || object >= int(sizeof stock / sizeof stock[0])) return nullptr;
  return stock[object];
}

bool DeleteObject(HGDIOBJ object) {
  if (!object) return false;
  if (object->stock_) return true;
  // The caller keeps ownership after a refusal and has to call again once the object is no longer
  // selected, usually after selecting the previous one back.
  if (object->selected_.load(std::memory_order_acquire) > 0) return false;
  delete object;
  return true;
}

HGDIOBJ SelectObject(HDC dc, HGDIOBJ object) {
  if (!dc || !object) return nullptr;
  GdiObject* previous = nullptr;
  switch (object->kind_) {
    case GdiObject::Kind::kFont:
      previous = dc->font;
      Select(dc->font, object);
      break;
    case GdiObject::Kind::kPen:
      previous = dc->pen;
      Select(dc->pen, object);
      break;
    case GdiObject::Kind::kBrush:
      // Brushes have no slot in a device context. They go straight to FillRect and FrameRect, so
      // selecting one changes nothing.
      return nullptr;
  }
  return previous;
}

int SetBkMode(HDC dc, int mode) {
  // Valid modes are 1 and 2, which leaves 0 free to report an error.
  if (!dc || (mode != TRANSPARENT && mode != OPAQUE)) return 0;
  const int previous = dc->bk_mode;
  dc->bk_mode = mode;
  return previous;
}

COLORREF SetTextColor(HDC dc, COLORREF color) {
  if (!dc) return 0;
  const COLORREF previous = dc->text_color;
  dc->text_color = color & 0x00FFFFFFu;
  return previous;
}

COLORREF SetBkColor(HDC dc, COLORREF color) {
  if (!dc) return 0;
  const COLORREF previous = dc->bk_color;
  dc->bk_color = color & 0x00FFFFFFu;
  return previous;
}

int FillRect(HDC dc, const RECT* rect, HBRUSH brush) {
  if (!dc || !rect || !brush || brush->kind_ != GdiObject::Kind::kBrush) return 0;
  // An empty or inverted rectangle counts as success with nothing to draw; only bad arguments give
  // 0.
  if (brush->null_ || rect->right <= rect->left || rect->bottom <= rect->top) return 1;
  DrawScope scope(dc->cr.get());
  SetSource(dc->cr.get(), brush->color_);
  // Width and height are computed in double, so rectangles with extreme coordinates do not
  // overflow.
  cairo_rectangle(dc->cr.get(), rect->left, rect->top, double(rect->right) - rect->left,
                  double(rect->bottom) - rect->top);
  cairo_fill(dc->cr.get());
  return 1;
}

int FrameRect(HDC dc, const RECT* rect, HBRUSH brush) {
  if (!dc || !rect || !brush || brush->kind_ != GdiObject::Kind::kBrush) return 0;
  if (brush->null_ || rect->right <= rect->left || rect->bottom <= rect->top) return 1;
  DrawScope scope(dc->cr.get());
  // For (10, 10, 14, 13) the bottom edge is row 12 and the right edge column 13, as right and
  // bottom are exclusive. In a rectangle one pixel wide the edges simply coincide.
  const double l = rect->left, t = rect->top, r = rect->right, b = rect->bottom;
  // Four edges of the same orientation: the nonzero fill rule fills their union.
  cairo_rectangle(dc->cr.get(), l, t, r - l, 1);
  cairo_rectangle(dc->cr.get(), l, b - 1, r - l, 1);
  cairo_rectangle(dc->cr.get(), l, t, 1, b - t);
  cairo_rectangle(dc->cr.get(), r - 1, t, 1, b - t);
  SetSource(dc->cr.get(), brush->color_);
  cairo_fill(dc->cr.get());
  return 1;
}

bool TextOutA(HDC dc, int x, int y, const char* text, int count) {
  if (!dc || !text) return false;
  std::string s = count < 0 ? std::string(text) : std::string(text, size_t(count));
  s.resize(strnlen(s.c_str(), s.size()));  // cairo stops at a zero byte anyway
  if (!IsValidUtf8(s)) s = Latin1ToUtf8(s);
  GdiObject* font = dc->font;
  if (!font) return false;
  DrawScope scope(dc->cr.get());
  // The font is set inside the scope, so the context gets its earlier font back when the scope
  // ends.
  SetCairoFont(dc->cr.get(), font);
  cairo_font_extents_t fe{};
  cairo_font_extents(dc->cr.get(), &fe);
  if (dc->bk_mode == OPAQUE) {
    cairo_text_extents_t te{};
    cairo_text_extents(dc->cr.get(), s.c_str(), &te);
    SetSource(dc->cr.get(), dc->bk_color);
    // The width comes from the advance, not the ink, so trailing spaces get a background too.
    // Rounding up makes an advance of 41.3 cover 42 pixels.
    cairo_rectangle(dc->cr.get(), x, y, std::ceil(te.x_advance), std::ceil(fe.ascent + fe.descent));
    cairo_fill(dc->cr.get());
  }
  cairo_set_antialias(dc->cr.get(), CAIRO_ANTIALIAS_DEFAULT);
  SetSource(dc->cr.get(), dc->text_color);
  // Cairo places text by its baseline, so the ascent is added to turn the top of the cell into
  // one.
  cairo_move_to(dc->cr.get(), x, y + fe.ascent);
  cairo_show_text(dc->cr.get(), s.c_str());
  return cairo_status(dc->cr.get()) == CAIRO_STATUS_SUCCESS;
}

bool MoveToEx(HDC dc, int x, int y, POINT* previous) {
  if (!dc) return false;
  if (previous) *previous = dc->position;
  dc->position = POINT{x, y};
  return true;
}

bool LineTo(HDC dc, int x, int y) {
  if (!dc) return false;
  const POINT from = dc->position;
  // The position moves before the pen is looked at, so a null pen draws nothing but still advances
  // it.
  dc->position = POINT{x, y};
  GdiObject* pen = dc->pen;
  if (!pen || pen->null_) return true;
  DrawScope scope(dc->cr.get());
  SetSource(dc->cr.get(), pen->color_);
  if (pen->width_ <= 1) {
    // Bresenham, end point excluded: consecutive LineTo calls meet without drawing a pixel twice.
    int x0 = from.x, y0 = from.y;
    const int dx = std::abs(x - x0), dy = -std::abs(y - y0);
    const int sx = x0 < x ? 1 : -1, sy = y0 < y ? 1 : -1;
    // From (0, 0) to (3, 1), dx is 3, dy is -1 and err starts at 2. The loop adds (0, 0), (1, 0)
    // and (2, 1), then stops on reaching the end point. A line to its own start draws nothing.
    int err = dx + dy;
    while (x0 != x || y0 != y) {
      // Each pixel is a unit square added to one path, which the single fill after the loop
      // paints.
      cairo_rectangle(dc->cr.get(), x0, y0, 1, 1);
      const int e2 = 2 * err;
      if (e2 >= dy) {
        err += dy;
        x0 += sx;
      }
      if (e2 <= dx) {
        err += dx;
        y0 += sy;
      }
    }
    cairo_fill(dc->cr.get());
  } else {
    cairo_set_line_width(dc->cr.get(), pen->width_);
    cairo_set_line_cap(dc->cr.get(), CAIRO_LINE_CAP_ROUND);
    // The half pixel puts the line through pixel centres. Unlike the thin line, this one covers
    // its end point, and the round cap reaches beyond it.
    cairo_move_to(dc->cr.get(), from.x + 0.5, from.y + 0.5);
    cairo_line_to(dc->cr.get(), x + 0.5, y + 0.5);
    cairo_stroke(dc->cr.get());
  }
  return true;
}

HDC CreateBitmapDC(uint8_t* pixels, int32_t width, int32_t height, int32_t stride, DcPixelFormat format) {
  if (!pixels || width <= 0 || height <= 0) return nullptr;
  const cairo_format_t cf = format == DcPixelFormat::kXrgb32 ? CAIRO_FORMAT_RGB24 : CAIRO_FORMAT_RGB16_565;
  // Cairo wants rows padded to 4 bytes: five RGB565 pixels take 10 bytes but need a stride of 12.
  const int min_stride = cairo_format_stride_for_width(cf, width);
  if (min_stride < 0 || stride < min_stride || stride % 4 != 0) return nullptr;
  cairo_surface_t* surface = cairo_image_surface_create_for_data(pixels, cf, width, height, stride);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return nullptr;
  }
  cairo_t* cr = cairo_create(surface);
  if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) {
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    return nullptr;
  }
  auto* dc = new DeviceContext();
  dc->surface.reset(surface);
  dc->cr.reset(cr);
  // Stock objects need no counting, so they are stored without Select. The font may be null, in
  // which case TextOutA returns false.
  dc->font = StockFont();
  dc->pen = GetStockObject(BLACK_PEN);
  return dc;
}

void DeleteDC(HDC dc) {
  if (!dc) return;
  // Emptying the slots lowers the counts, so the font and pen can be deleted after the device
  // context that used them.
  Select(dc->font, nullptr);
  Select(dc->pen, nullptr);
  // Pending drawing has to reach the pixel memory before the surface goes, as the caller reads it
  // next.
  cairo_surface_flush(dc->surface.get());
  dc->cr.reset();
  dc->surface.reset();
  dc->marker = 0;
  delete dc;
}

cairo_t* GetDcCairo(HDC dc) { return dc ? dc->cr.get() : nullptr; }

bool SetCairoFont(cairo_t* cr, HFONT font) {
  if (!cr || !font || font->kind_ != GdiObject::Kind::kFont) return false;
  cairo_set_font_face(cr, font->face_.get());
  cairo_set_font_size(cr, font->size_);
  // Unhinted metrics keep the cell at exactly the height asked for.
  cairo_font_options_t* options = cairo_font_options_create();
  // Starting from the context's own options changes only the metrics hinting and keeps its other
  // font settings.
  cairo_get_font_options(cr, options);
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  cairo_set_font_options(cr, options);
  cairo_font_options_destroy(options);
  return true;
}

bool IsDeviceContext(const void* p) {
  return p && static_cast<const DeviceContext*>(p)->marker == kDcMarker;
}
