// The GDI-like layer on memory device contexts: exact pixels for frames, fills and lines; text in the
// right colour, place and font.
#include <cairo-ft.h>
#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/gdi/gdi.h"

namespace {

// A device context over pixel memory that the test owns, so results can be read straight from the
// bytes. mem_ must not be resized once the context exists, because the context draws into that
// address.
class Bitmap {
 public:
  // Rows are padded to a multiple of 4 bytes: 5 pixels of 5-6-5 take 10 bytes and get a stride of
  // 12. stride_ is computed from bpp_, so bpp_ must stay declared before it.
  Bitmap(int32_t w, int32_t h, DcPixelFormat format, uint32_t fill = 0)
      : w_(w), h_(h), bpp_(format == DcPixelFormat::kXrgb32 ? 4 : 2), stride_((w * bpp_ + 3) / 4 * 4) {
    mem_.assign(size_t(stride_) * size_t(h), 0);
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) Set(x, y, fill);
    dc_ = CreateBitmapDC(mem_.data(), w, h, stride_, format);
  }
  // Runs before mem_ is freed, so the context does not outlive its pixels. Copying is deleted
  // because two owners would delete the same context.
  ~Bitmap() { DeleteDC(dc_); }
  Bitmap(const Bitmap&) = delete;
  Bitmap& operator=(const Bitmap&) = delete;

  HDC dc() const { return dc_; }
  // 0x00RRGGBB (5-6-5 expanded by shifting).
  uint32_t At(int32_t x, int32_t y) {
    // cairo may hold drawing back, so it is flushed before the bytes are read directly.
    cairo_surface_flush(cairo_get_target(GetDcCairo(dc_)));
    const uint8_t* p = &mem_[size_t(y) * size_t(stride_) + size_t(x) * size_t(bpp_)];
    if (bpp_ == 4) return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
    const uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8;
    // The low bits stay zero, so white, 0xFFFF, reads back as 0xF8FCF8 and not 0xFFFFFF.
    return ((v >> 11) << 3) << 16 | (((v >> 5) & 63) << 2) << 8 | ((v & 31) << 3);
  }
  void Set(int32_t x, int32_t y, uint32_t rgb) {
    uint8_t* p = &mem_[size_t(y) * size_t(stride_) + size_t(x) * size_t(bpp_)];
    if (bpp_ == 4) {
      p[0] = uint8_t(rgb), p[1] = uint8_t(rgb >> 8), p[2] = uint8_t(rgb >> 16);
    } else {
      // Drops the low 3, 2 and 3 bits of red, green and blue: 0x204060 gives 4, 16 and 12, packed
      // as 0x220C.
      const uint32_t v = ((rgb >> 19) & 31) << 11 | ((rgb >> 10) & 63) << 5 | ((rgb >> 3) & 31);
      p[0] = uint8_t(v), p[1] = uint8_t(v >> 8);
    }
  }
  int32_t width() const { return w_; }
  int32_t height() const { return h_; }

 private:
  int32_t w_, h_, bpp_, stride_;
  std::vector<uint8_t> mem_;
  HDC dc_ = nullptr;
};

// The overlay's font.
HFONT ArialBold15() {
  LOGFONTA lf{};
  // A positive height asks for the height of the whole cell, ascent plus descent; a negative one
  // would mean the character height.
  lf.height = 15;
  lf.weight = FW_BOLD;
  strcpy(lf.face_name, "Arial");
  return CreateFontIndirectA(&lf);
}

// Each TEST_P below runs once per pixel format, so expected colours must be given as Bitmap::At
// returns them for that format.
class GdiTest : public ::testing::TestWithParam<DcPixelFormat> {
 protected:
  // White as Bitmap::At reads it back.
  static uint32_t White() { return GetParam() == DcPixelFormat::kXrgb32 ? 0xFFFFFFu : 0xF8FCF8u; }
};

TEST_P(GdiTest, FrameRectDrawsAOnePixelBorderInsideTheRectangle) {
  Bitmap bm(20, 16, GetParam());
  ASSERT_NE(bm.dc(), nullptr);
  const RECT r{3, 2, 12, 10};
  ASSERT_EQ(FrameRect(bm.dc(), &r, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH))), 1);
  for (int32_t y = 0; y < 16; ++y)
    for (int32_t x = 0; x < 20; ++x) {
      const bool inside = x >= 3 && x < 12 && y >= 2 && y < 10;
      // Right and bottom are exclusive: for {3, 2, 12, 10} the last column is 11 and the last row
      // 9.
      const bool border = inside && (x == 3 || x == 11 || y == 2 || y == 9);
      EXPECT_EQ(bm.At(x, y), border ? White() : 0u)
          << x << "," << y;
    }
  // Empty rectangles and null brushes draw nothing.
  const RECT empty{5, 5, 5, 9};
  EXPECT_EQ(FrameRect(bm.dc(), &empty, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH))), 1);
  EXPECT_EQ(FillRect(bm.dc(), &r, static_cast<HBRUSH>(GetStockObject(NULL_BRUSH))), 1);
  // (5, 5) is the corner of the empty rectangle and also lies in the interior of r, so this one
  // pixel checks both calls above.
  EXPECT_EQ(bm.At(5, 5), 0u);
  EXPECT_EQ(FrameRect(nullptr, &r, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH))), 0);
}

TEST_P(GdiTest, FillRectCoversExactlyTheRectangle) {
  Bitmap bm(20, 16, GetParam());
  HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
  const RECT r{4, 4, 9, 7};
  ASSERT_EQ(FillRect(bm.dc(), &r, red), 1);
  const uint32_t expected_red = GetParam() == DcPixelFormat::kXrgb32 ? 0xFF0000u : 0xF80000u;
  int count = 0;
  for (int32_t y = 0; y < 16; ++y)
    for (int32_t x = 0; x < 20; ++x) {
      const bool in = x >= 4 && x < 9 && y >= 4 && y < 7;
      EXPECT_EQ(bm.At(x, y), in ? expected_red : 0u) << x << "," << y;
      count += in;
    }
  // 5 columns by 3 rows.
  EXPECT_EQ(count, 15);
  EXPECT_TRUE(DeleteObject(red));
}

TEST_P(GdiTest, LineToStopsBeforeItsEndPoint) {
  Bitmap bm(20, 16, GetParam());
  HPEN pen = CreatePen(PS_SOLID, 1, RGB(255, 255, 255));
  HGDIOBJ old = SelectObject(bm.dc(), pen);
  EXPECT_NE(old, nullptr);  // the default pen
  ASSERT_TRUE(MoveToEx(bm.dc(), 2, 5, nullptr));
  ASSERT_TRUE(LineTo(bm.dc(), 10, 5));
  // The first line covers x 2 to 9 on row 5. This one starts at (10, 5) and stops at y 11, so row
  // 5 ends up inked from 2 to 10 and column 10 down to 11.
  ASSERT_TRUE(LineTo(bm.dc(), 10, 12));  // continues from the end point, which it now draws
  for (int32_t x = 0; x < 20; ++x) EXPECT_EQ(bm.At(x, 5) != 0, x >= 2 && x <= 10) << x;
  for (int32_t y = 6; y < 16; ++y) EXPECT_EQ(bm.At(10, y) != 0, y < 12) << y;
  POINT at{};
  // MoveToEx hands back the former position, which is the end point of the last line although that
  // pixel was not drawn.
  MoveToEx(bm.dc(), 0, 0, &at);
  EXPECT_EQ(at.x, 10);
  EXPECT_EQ(at.y, 12);
  // A selected pen cannot be deleted; it has to be swapped out of the context first, and
  // SelectObject returns it at that point.
  EXPECT_FALSE(DeleteObject(pen)) << "selected";
  EXPECT_EQ(SelectObject(bm.dc(), old), pen);
  EXPECT_TRUE(DeleteObject(pen));
}

TEST_P(GdiTest, TextOutDrawsInTheTextColourInsideItsCell) {
  Bitmap bm(80, 30, GetParam(), 0x204060);
  HFONT font = ArialBold15();
  ASSERT_NE(font, nullptr);
  HGDIOBJ old_font = SelectObject(bm.dc(), font);
  // SetBkMode returns the former mode, which shows that a new context starts out opaque.
  EXPECT_EQ(SetBkMode(bm.dc(), TRANSPARENT), OPAQUE);
  SetTextColor(bm.dc(), RGB(255, 0, 0));
  ASSERT_TRUE(TextOutA(bm.dc(), 10, 8, "Rec", 3));
  int red = 0, other = 0;
  for (int32_t y = 0; y < bm.height(); ++y)
    for (int32_t x = 0; x < bm.width(); ++x) {
      const uint32_t p = bm.At(x, y);
      // The corner lies outside the text, so it gives the background as this format reads it back.
      if (p == bm.At(0, 0)) continue;
      const bool in_cell = x >= 10 && x < 10 + 30 && y >= 8 && y < 8 + 15;
      EXPECT_TRUE(in_cell) << "ink outside the text cell at " << x << "," << y;
      // The limits accept full red in both formats, 0xFF or 0xF8.
      if ((p >> 16) >= 0xF0 && ((p >> 8) & 0xFF) < 0x10) ++red;
      // Counts all ink, the solid red included, so `other` exceeds `red` only if some pixels are
      // blended.
      ++other;
    }
  EXPECT_GT(red, 30) << "solid red strokes";
  EXPECT_GT(other, red);  // antialiased edges blend with the background
  // The cell is 15 pixels high: a capital reaches from near its top to the baseline.
  int top = 99, bottom = -1;
  // Columns 10 to 15 hold the start of the "R". Without any ink, top stays 99 and bottom -1, and
  // the height check below fails.
  for (int32_t y = 0; y < bm.height(); ++y)
    for (int32_t x = 10; x < 16; ++x)
      if (bm.At(x, y) != bm.At(0, 0)) top = std::min(top, y), bottom = std::max(bottom, y);
  EXPECT_GE(top, 8);
  EXPECT_LE(bottom, 8 + 14);
  EXPECT_GE(bottom - top, 8);
  SelectObject(bm.dc(), old_font);
  EXPECT_TRUE(DeleteObject(font));
}

TEST_P(GdiTest, OpaqueTextFillsItsCellWithTheBackgroundColour) {
  Bitmap bm(80, 30, GetParam());
  SetBkColor(bm.dc(), RGB(255, 255, 255));
  SetTextColor(bm.dc(), RGB(0, 0, 0));
  // A count of -1 takes the text up to its terminating null.
  ASSERT_TRUE(TextOutA(bm.dc(), 4, 4, "ii", -1));
  // Both the memory and the text are black, so a lit corner can only come from the background
  // fill, which must not spill into column 3.
  EXPECT_NE(bm.At(4, 4), 0u);
  EXPECT_EQ(bm.At(3, 4), 0u);
}

INSTANTIATE_TEST_SUITE_P(Formats, GdiTest, ::testing::Values(DcPixelFormat::kXrgb32, DcPixelFormat::kRgb565));

// Font matching has to resolve "Arial" to Liberation Sans, so this test needs that font on the
// machine.
TEST(Gdi, ArialBold15IsLiberationSansBoldWithA15PixelCell) {
  HFONT font = ArialBold15();
  ASSERT_NE(font, nullptr);
  std::vector<uint8_t> mem(64 * 32 * 4);
  HDC dc = CreateBitmapDC(mem.data(), 64, 32, 64 * 4, DcPixelFormat::kXrgb32);
  SelectObject(dc, font);
  cairo_t* cr = GetDcCairo(dc);
  ASSERT_TRUE(SetCairoFont(cr, font));
  cairo_font_extents_t e{};
  cairo_font_extents(cr, &e);
  EXPECT_NEAR(e.ascent + e.descent, 15, 0.01);
  cairo_scaled_font_t* scaled = cairo_get_scaled_font(cr);
  // Locking the FreeType face is valid only for a scaled font of this type. The names are read
  // while the lock is held, and each lock needs its unlock.
  ASSERT_EQ(cairo_scaled_font_get_type(scaled), CAIRO_FONT_TYPE_FT);
  FT_Face ft = cairo_ft_scaled_font_lock_face(scaled);
  ASSERT_NE(ft, nullptr);
  EXPECT_EQ(std::string(ft->family_name), "Liberation Sans");
  EXPECT_EQ(std::string(ft->style_name), "Bold");
  cairo_ft_scaled_font_unlock_face(scaled);
  EXPECT_FALSE(DeleteObject(font)) << "selected";
  DeleteDC(dc);
  EXPECT_TRUE(DeleteObject(font)) << "DeleteDC deselects";
}

TEST(Gdi, CairoStateLeftByACallerDoesNotBendLaterCalls) {
  std::vector<uint8_t> mem(32 * 32 * 4);
  HDC dc = CreateBitmapDC(mem.data(), 32, 32, 32 * 4, DcPixelFormat::kXrgb32);
  cairo_t* cr = GetDcCairo(dc);
  // With this state still in force, the fill below would move to (30, 30) and the clip around (10,
  // 10) would remove it altogether.
  cairo_translate(cr, 10, 10);
  cairo_rectangle(cr, 0, 0, 2, 2);
  cairo_clip(cr);
  const RECT r{20, 20, 22, 22};
  ASSERT_EQ(FillRect(dc, &r, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH))), 1);
  // Latin-1 text (not UTF-8) neither fails nor breaks the context.
  EXPECT_TRUE(TextOutA(dc, 0, 0, "caf\xE9", 4));
  // A cairo context that meets invalid UTF-8 keeps the error and ignores later drawing; a lone
  // 0xE9 is such text, so it has to be converted before cairo sees it.
  EXPECT_EQ(cairo_status(cr), CAIRO_STATUS_SUCCESS);
  cairo_surface_flush(cairo_get_target(cr));
  EXPECT_EQ(mem[(21 * 32 + 21) * 4], 0xFF);
  // (31, 31) would be white if the translation had still applied.
  EXPECT_EQ(mem[(31 * 32 + 31) * 4], 0);
  DeleteDC(dc);
}

// The refused cases are null memory, a stride of 31 where 8 pixels need 32, a stride of 30 that
// holds 16 bytes of 5-6-5 but is no multiple of 4, and a width of 0.
TEST(Gdi, DeviceContextsRefuseMemoryTheyCannotDrawInto) {
  std::vector<uint8_t> mem(64 * 64 * 4);
  EXPECT_EQ(CreateBitmapDC(nullptr, 8, 8, 32, DcPixelFormat::kXrgb32), nullptr);
  EXPECT_EQ(CreateBitmapDC(mem.data(), 8, 8, 31, DcPixelFormat::kXrgb32), nullptr);
  EXPECT_EQ(CreateBitmapDC(mem.data(), 8, 8, 30, DcPixelFormat::kRgb565), nullptr);
  EXPECT_EQ(CreateBitmapDC(mem.data(), 0, 8, 32, DcPixelFormat::kXrgb32), nullptr);
  HDC dc = CreateBitmapDC(mem.data(), 8, 8, 32, DcPixelFormat::kXrgb32);
  EXPECT_TRUE(IsDeviceContext(dc));
  int not_a_dc = 0;
  EXPECT_FALSE(IsDeviceContext(&not_a_dc));
  EXPECT_FALSE(IsDeviceContext(nullptr));
  DeleteDC(dc);
  // Deleting a stock object reports success but leaves it usable, so callers need not tell stock
  // objects from their own.
  EXPECT_TRUE(DeleteObject(GetStockObject(WHITE_BRUSH)));
  EXPECT_NE(GetStockObject(WHITE_BRUSH), nullptr) << "stock objects stay";
}

}  // namespace
