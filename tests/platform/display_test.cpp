/*
 * Checks the DirectDraw-style surface layer and the YV12 converter by writing synthetic pictures
 * into surfaces, blitting them, and scoring the result against a reference picture with PSNR. The
 * fixture creates surfaces through one DirectDraw object; pictures go in and come out under Lock
 * and Unlock, and a blit between the two does the colour conversion or scaling under test. Hooks
 * named ForTesting force capabilities, screen format, clock or surface loss, and the fixture's
 * teardown calls the reset. Presenting tests blit to a primary surface whose clipper names a
 * window, then read that window back and compare present counters taken before and after.
 */
#include "platform/display_picture.h"
// Xlib's macros after gtest (display_picture.h); undo the ones that clash with the layer's names.
#undef Status

#include <optional>

#include "platform/display/ddraw.h"
#include "platform/display/display_testing.h"
#include "platform/display/yv12_convert.h"
#include "platform/gdi/gdi.h"
#include "platform/window/window.h"

namespace {

using display_test::FakeDisplayClock;
using display_test::RgbImage;
using display_test::XWindow;
using display_test::YuvPicture;

// Shared by the surface tests. Helpers that return a value use EXPECT, because ASSERT needs a void
// function; callers therefore check the returned pointer themselves before using it.
class DisplayTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the bodies can use dd_ without
  // checking it.
  void SetUp() override { ASSERT_EQ(DirectDrawCreateEx(&dd_), DD_OK); }
  // Runs after the body's local surfaces are destroyed and before dd_ is, even when an ASSERT left
  // the body early. That is why the tests do not undo forced capabilities or formats themselves.
  void TearDown() override { ResetDisplayForTesting(); }

  // Without a format the DDSD_PIXELFORMAT flag stays off and the layer picks the screen's format;
  // a placement of 0 likewise leaves the choice of memory to the layer. A refusal is not a test
  // failure here: the caller gets null, and the code through result if it asked for it.
  std::unique_ptr<DirectDrawSurface> Make(uint32_t w, uint32_t h, const DDPIXELFORMAT* format = nullptr,
                                          uint32_t placement = 0, HRESULT* result = nullptr) {
    DDSURFACEDESC2 d{};
    d.flags = DDSD_CAPS | DDSD_WIDTH | DDSD_HEIGHT | (format ? DDSD_PIXELFORMAT : 0);
    d.width = w;
    d.height = h;
    if (format) d.pixel_format = *format;
    d.caps.caps = DDSCAPS_OFFSCREENPLAIN | placement;
    std::unique_ptr<DirectDrawSurface> s;
    const HRESULT hr = dd_->CreateSurface(d, &s);
    if (result) *result = hr;
    return s;
  }

  // A window of 0 gives a primary that has a clipper but nowhere to show its picture, which the
  // loss and refusal tests use.
  std::unique_ptr<DirectDrawSurface> MakePrimary(HWND window) {
    DDSURFACEDESC2 d{};
    d.flags = DDSD_CAPS;
    d.caps.caps = DDSCAPS_PRIMARYSURFACE;
    std::unique_ptr<DirectDrawSurface> s;
    EXPECT_EQ(dd_->CreateSurface(d, &s), DD_OK);
    std::shared_ptr<DirectDrawClipper> clipper;
    EXPECT_EQ(dd_->CreateClipper(0, &clipper), DD_OK);
    clipper->SetHWnd(0, window);
    if (s) s->SetClipper(clipper);
    return s;
  }

  // Writes the picture into a locked YV12 surface in its documented layout.
  static void Fill(DirectDrawSurface* s, const YuvPicture& p) {
    DDSURFACEDESC2 d{};
    ASSERT_EQ(s->Lock(nullptr, &d, DDLOCK_WAIT | DDLOCK_WRITEONLY), DD_OK);
    auto* mem = static_cast<uint8_t*>(d.surface);
    // The surface's pitch may exceed the picture's width, so rows are copied one at a time and the
    // padding at the end of each row is left alone.
    const size_t pitch = size_t(d.pitch), h = size_t(p.height);
    for (size_t r = 0; r < h; ++r) memcpy(mem + r * pitch, &p.y[r * size_t(p.luma_stride)], size_t(p.width));
    // Chroma rows are half as wide and half as many, so each chroma plane takes a quarter of the
    // luma plane's bytes. With a pitch of 64 and 48 rows, luma fills 3072 bytes, V starts at 3072,
    // U at 3072 * 5 / 4 = 3840, and the surface ends at 4608.
    for (size_t r = 0; r < h / 2; ++r) {
      memcpy(mem + h * pitch + r * pitch / 2, &p.v[r * size_t(p.chroma_stride)], size_t(p.width / 2));
      memcpy(mem + h * pitch * 5 / 4 + r * pitch / 2, &p.u[r * size_t(p.chroma_stride)], size_t(p.width / 2));
    }
    ASSERT_EQ(s->Unlock(nullptr), DD_OK);
  }

  // Decodes by the masks and pitch that Lock reports, so the same code reads whichever RGB format
  // the surface has. The bit count is rounded up to whole bytes: 16 bits give 23 / 8 = 2, 24 bits
  // give 31 / 8 = 3. The copy is made before Unlock, since the pointer belongs to the lock.
  static RgbImage Read(DirectDrawSurface* s) {
    DDSURFACEDESC2 d{};
    EXPECT_EQ(s->Lock(nullptr, &d, DDLOCK_WAIT | DDLOCK_READONLY), DD_OK);
    const DDPIXELFORMAT& f = d.pixel_format;
    RgbImage img = display_test::DecodePacked(static_cast<uint8_t*>(d.surface), d.pitch, int32_t(d.width),
                                              int32_t(d.height), int(f.rgb_bit_count + 7) / 8, f.r_bit_mask,
                                              f.g_bit_mask, f.b_bit_mask);
    s->Unlock(nullptr);
    return img;
  }

  // A screen-format surface showing the picture at its own size.
  std::unique_ptr<DirectDrawSurface> Picture(const YuvPicture& p) {
    // The conversion from YV12 is done here, once, so a later unstretched blit to a window has no
    // colour work left and can be compared exactly with this surface.
    auto yv12 = Make(uint32_t(p.width), uint32_t(p.height), &kPixelFormatYV12);
    auto rgb = Make(uint32_t(p.width), uint32_t(p.height));
    EXPECT_TRUE(yv12 && rgb);
    if (!yv12 || !rgb) return nullptr;
    Fill(yv12.get(), p);
    EXPECT_EQ(rgb->Blt(nullptr, yv12.get(), nullptr, DDBLT_WAIT), DD_OK);
    return rgb;
  }

  std::unique_ptr<DirectDraw> dd_;
};

// One row of the placement table: the forced capabilities and the request on one side, the
// expected answer on the other. When yv12 is false the surface is made without a format.
struct PlacementCase {
  const char* name;
  DisplayCapsOverride caps;
  bool yv12;
  uint32_t placement;
  HRESULT result;
  // The one memory bit the created surface must report. Not looked at in rows where creation is
  // refused.
  uint32_t lies_in;
};

// Looks first at the unforced capabilities, where the FourCC blit belongs to the hardware set and
// is absent from the emulation set, then forces other sets and checks which placements are
// granted.
TEST_F(DisplayTest, CapabilitiesDecideWhereSurfacesMayLie) {
  DDCAPS caps{}, emulation{};
  ASSERT_EQ(dd_->GetCaps(&caps, &emulation), DD_OK);
  EXPECT_EQ(caps.caps & DDCAPS_BLTFOURCC, DDCAPS_BLTFOURCC);
  EXPECT_EQ(caps.fx_caps & (DDFXCAPS_BLTSTRETCHX | DDFXCAPS_BLTSTRETCHY), DDFXCAPS_BLTSTRETCHX | DDFXCAPS_BLTSTRETCHY);
  EXPECT_GT(caps.video_memory_total, 0u);
  EXPECT_EQ(emulation.caps & DDCAPS_BLTFOURCC, 0u);

  // The second flag is the YUV blit, which each row compares with DDCAPS_BLTFOURCC. With the third
  // one off, a request for video memory fails and a request without a placement falls back to
  // system memory.
  constexpr DisplayCapsOverride all{true, true, true}, no_yuv{true, false, true}, no_vram{true, true, false};
  const PlacementCase cases[] = {
      {"yv12 in video memory", all, true, DDSCAPS_VIDEOMEMORY, DD_OK, DDSCAPS_VIDEOMEMORY},
      {"yv12 without the fourcc blit", no_yuv, true, DDSCAPS_VIDEOMEMORY, DDERR_INVALIDPIXELFORMAT, 0},
      {"yv12 in system memory", all, true, DDSCAPS_SYSTEMMEMORY, DDERR_UNSUPPORTED, 0},
      {"rgb in video memory without any", no_vram, false, DDSCAPS_VIDEOMEMORY, DDERR_OUTOFVIDEOMEMORY, 0},
      {"rgb anywhere without video memory", no_vram, false, 0, DD_OK, DDSCAPS_SYSTEMMEMORY},
      {"rgb anywhere", all, false, 0, DD_OK, DDSCAPS_VIDEOMEMORY},
      {"rgb in system memory", all, false, DDSCAPS_SYSTEMMEMORY, DD_OK, DDSCAPS_SYSTEMMEMORY},
  };
  for (const PlacementCase& c : cases) {
    SCOPED_TRACE(c.name);
    ForceDisplayCapsForTesting(&c.caps);
    DDCAPS forced{};
    dd_->GetCaps(&forced, nullptr);
    EXPECT_EQ((forced.caps & DDCAPS_BLTFOURCC) != 0, c.caps.yuv_blit);
    // Starts from a code that no row expects, so it cannot pass for an answer from CreateSurface.
    HRESULT hr = DDERR_GENERIC;
    auto s = Make(64, 48, c.yv12 ? &kPixelFormatYV12 : nullptr, c.placement, &hr);
    EXPECT_EQ(hr, c.result);
    EXPECT_EQ(s != nullptr, c.result == DD_OK);
    if (!s) continue;
    DDSCAPS2 got{};
    s->GetCaps(&got);
    EXPECT_EQ(got.caps & (DDSCAPS_VIDEOMEMORY | DDSCAPS_SYSTEMMEMORY), c.lies_in);
  }
}

// A single flat colour is enough to tell the chroma planes apart, because exchanging U and V moves
// the result to another primary colour.
TEST_F(DisplayTest, Yv12SurfaceTakesVThenUAfterTheLumaPlane) {
  // Y 81, U 90, V 240 is pure red in BT.601; with the chroma planes swapped it would be blue.
  auto yv12 = Make(64, 48, &kPixelFormatYV12);
  auto rgb = Make(64, 48, &kPixelFormatRgb32);
  ASSERT_TRUE(yv12 && rgb);
  Fill(yv12.get(), YuvPicture::Flat(64, 48, 81, 90, 240));
  ASSERT_EQ(rgb->Blt(nullptr, yv12.get(), nullptr, DDBLT_WAIT), DD_OK);
  const RgbImage img = Read(rgb.get());
  // The three bytes are red, green and blue. BT.601 gives red 1.164 * (81 - 16) + 1.596 * (240 -
  // 128), about 254, while green and blue come out near 0. With the planes swapped red would be
  // about 15 and blue would clamp at 255, so the limits below leave room for rounding and still
  // catch the swap.
  const uint8_t* p = img.At(32, 24);
  EXPECT_GT(p[0], 235);
  EXPECT_LT(p[1], 20);
  EXPECT_LT(p[2], 20);
}

// Each round runs the whole chain in one screen format: YV12 stretched to RGB at an even and an
// odd size, then RGB shrunk into system memory.
TEST_F(DisplayTest, StretchingBlitMatchesTheReferenceInEveryScreenFormat) {
  const YuvPicture pic = YuvPicture::Make(160, 120);
  for (const DDPIXELFORMAT& f : {kPixelFormatRgb32, kPixelFormatRgb24, kPixelFormatRgb565, kPixelFormatRgb555}) {
    SCOPED_TRACE(testing::Message() << f.rgb_bit_count << " bits, red mask " << std::hex << f.r_bit_mask);
    // Must come before the surfaces are made: back, small and odd name no format and take the one
    // in force at that moment.
    ForceScreenFormatForTesting(&f);
    auto yv12 = Make(160, 120, &kPixelFormatYV12);
    auto back = Make(250, 190);
    auto small = Make(100, 70, nullptr, DDSCAPS_SYSTEMMEMORY);
    ASSERT_TRUE(yv12 && back && small);
    DDPIXELFORMAT got{};
    back->GetPixelFormat(&got);
    EXPECT_EQ(got.r_bit_mask, f.r_bit_mask);
    Fill(yv12.get(), pic);
    ASSERT_EQ(back->Blt(nullptr, yv12.get(), nullptr, DDBLT_WAIT), DD_OK);
    // The two axes stretch by different factors, 250 / 160 = 1.5625 and 190 / 120, about 1.583, so
    // mixing them up would show. A threshold is used because scaling filters need not agree to the
    // last bit.
    EXPECT_GE(display_test::Psnr(Read(back.get()), pic.Reference(250, 190)), 30);
    // An odd size: the stretched chroma ends in half a sample, which must still reach the last
    // column and row.
    auto odd = Make(251, 191);
    ASSERT_TRUE(odd);
    ASSERT_EQ(odd->Blt(nullptr, yv12.get(), nullptr, DDBLT_WAIT), DD_OK);
    const RgbImage odd_shown = Read(odd.get());
    const RgbImage odd_reference = pic.Reference(251, 191);
    EXPECT_GE(display_test::Psnr(odd_shown, odd_reference), 30);
    // The last column is 191 of 47941 pixels, too few to pull down the score of the whole picture,
    // so it is scored alone; the last row follows for the same reason.
    EXPECT_GE(display_test::Psnr(display_test::Crop(odd_shown, 250, 0, 1, 191),
                                 display_test::Crop(odd_reference, 250, 0, 1, 191)), 30);
    EXPECT_GE(display_test::Psnr(display_test::Crop(odd_shown, 0, 190, 251, 1),
                                 display_test::Crop(odd_reference, 0, 190, 251, 1)), 30);
    // RGB to RGB, shrinking a part of the picture.
    const RECT half{0, 0, 125, 95};
    // The 125 by 95 source is the top-left quarter of back and shrinks to 100 by 70. The whole of
    // back would shrink to 200 by 140 at that scale, hence the reference of that size cut to its
    // top-left 100 by 70.
    ASSERT_EQ(small->Blt(nullptr, back.get(), &half, DDBLT_WAIT), DD_OK);
    EXPECT_GE(display_test::Psnr(Read(small.get()), display_test::Crop(pic.Reference(200, 140), 0, 0, 100, 70)), 30);
  }
}

// The rectangle outside ends at x = 80 on a surface 64 wide, and the empty one has left equal to
// right. Both are refused rather than clipped, which differs from blits to the primary, where the
// window cuts the picture.
TEST_F(DisplayTest, BlitRejectsRectanglesOutsideItsSurfaces) {
  auto a = Make(64, 48);
  auto b = Make(64, 48);
  ASSERT_TRUE(a && b);
  const RECT outside{10, 10, 80, 40}, empty{5, 5, 5, 9};
  EXPECT_EQ(a->Blt(&outside, b.get(), nullptr, 0), DDERR_INVALIDRECT);
  EXPECT_EQ(a->Blt(nullptr, b.get(), &outside, 0), DDERR_INVALIDRECT);
  EXPECT_EQ(a->Blt(&empty, b.get(), nullptr, 0), DDERR_INVALIDRECT);
  EXPECT_EQ(a->Blt(nullptr, nullptr, nullptr, 0), DDERR_INVALIDPARAMS);
  DDSURFACEDESC2 d{};
  // A lock excludes everything else on the surface: it cannot be the source of a blit and cannot
  // be locked a second time. Locks do not nest, so one Unlock releases it and the next finds
  // nothing locked.
  ASSERT_EQ(b->Lock(nullptr, &d, DDLOCK_WAIT), DD_OK);
  EXPECT_EQ(a->Blt(nullptr, b.get(), nullptr, 0), DDERR_SURFACEBUSY);
  EXPECT_EQ(b->Lock(nullptr, &d, DDLOCK_WAIT), DDERR_SURFACEBUSY);
  EXPECT_EQ(b->Unlock(nullptr), DD_OK);
  EXPECT_EQ(b->Unlock(nullptr), DDERR_NOTLOCKED);
}

// Video memory and the primary are lost, system memory is not. Restore brings back the surface but
// not its picture, so whoever restores one has to draw it again.
TEST_F(DisplayTest, LostSurfacesAnswerSurfaceLostUntilRestoredBlack) {
  auto video = Make(32, 16, nullptr, DDSCAPS_VIDEOMEMORY);
  auto system = Make(32, 16, nullptr, DDSCAPS_SYSTEMMEMORY);
  auto primary = MakePrimary(0);
  ASSERT_TRUE(video && system && primary);
  DDSURFACEDESC2 d{};
  ASSERT_EQ(video->Lock(nullptr, &d, DDLOCK_WAIT), DD_OK);
  // A pattern other than zero, so that the check for black after Restore cannot be met by bytes
  // that were never cleared.
  memset(d.surface, 0x5A, size_t(d.pitch) * d.height);
  video->Unlock(nullptr);

  LoseSurfacesForTesting();
  EXPECT_EQ(video->IsLost(), DDERR_SURFACELOST);
  EXPECT_EQ(primary->IsLost(), DDERR_SURFACELOST);
  EXPECT_EQ(system->IsLost(), DD_OK);
  // Every way into the lost surface is refused, also when it is merely the source of a blit into a
  // surface that is still good.
  EXPECT_EQ(video->Lock(nullptr, &d, DDLOCK_WAIT), DDERR_SURFACELOST);
  EXPECT_EQ(system->Blt(nullptr, video.get(), nullptr, 0), DDERR_SURFACELOST);
  HDC dc = nullptr;
  EXPECT_EQ(video->GetDC(&dc), DDERR_SURFACELOST);

  EXPECT_EQ(primary->Restore(), DD_OK);
  EXPECT_EQ(video->Restore(), DD_OK);
  EXPECT_EQ(video->IsLost(), DD_OK);
  ASSERT_EQ(video->Lock(nullptr, &d, DDLOCK_WAIT), DD_OK);
  const auto* bytes = static_cast<const uint8_t*>(d.surface);
  // Covers pitch times height, so the padding behind each row must be zero as well as the pixels.
  EXPECT_TRUE(std::all_of(bytes, bytes + size_t(d.pitch) * d.height, [](uint8_t b) { return b == 0; }));
  video->Unlock(nullptr);
}

// Unlike plain loss, a change of format takes system memory surfaces too, and Restore cannot help
// because they were made for the old format. The way on is to create new surfaces, which take the
// new one.
TEST_F(DisplayTest, ModeChangeLosesEverySurfaceForGood) {
  // Fixes the starting format, so that the change to 16 bits below is a change whatever the real
  // screen uses.
  ForceScreenFormatForTesting(&kPixelFormatRgb32);
  auto system = Make(32, 16, nullptr, DDSCAPS_SYSTEMMEMORY);
  auto primary = MakePrimary(0);
  ASSERT_TRUE(system && primary);
  ChangeDisplayModeForTesting(&kPixelFormatRgb565);
  EXPECT_EQ(system->IsLost(), DDERR_SURFACELOST);
  EXPECT_EQ(primary->Restore(), DDERR_WRONGMODE);
  EXPECT_EQ(system->Restore(), DDERR_WRONGMODE);
  DDSURFACEDESC2 mode{};
  dd_->GetDisplayMode(&mode);
  EXPECT_EQ(mode.pixel_format.rgb_bit_count, 16u);
  auto fresh = Make(32, 16);
  ASSERT_TRUE(fresh);
  DDPIXELFORMAT f{};
  fresh->GetPixelFormat(&f);
  EXPECT_EQ(f.r_bit_mask, 0xF800u);
  EXPECT_EQ(fresh->IsLost(), DD_OK);
}

// With a fake clock the time is exact to the microsecond, so the lines and the ends of waits are
// compared for equality and not within a tolerance.
TEST_F(DisplayTest, ScanLineAndVerticalBlankFollowTheDisplayClock) {
  FakeDisplayClock clock;
  SetDisplayClockForTesting(&clock);
  DDSURFACEDESC2 mode{};
  dd_->GetDisplayMode(&mode);
  const uint64_t period = DisplayRefreshPeriodMicros(), total = DisplayTotalLines(), height = mode.height;
  ASSERT_GT(total, height);
  const uint64_t base = period * 1000;  // any period
  const auto at_line = [&](uint64_t line) { return base + (line * period + total - 1) / total; };

  // Both edges are covered: the last visible line, the first line of the blank and the last line
  // before the next frame.
  struct {
    uint64_t line;
    HRESULT result;
  } const rows[] = {{0, DD_OK}, {200, DD_OK}, {height - 1, DD_OK}, {height, DDERR_VERTICALBLANKINPROGRESS},
                    {total - 1, DDERR_VERTICALBLANKINPROGRESS}};
  for (const auto& row : rows) {
    clock.now = at_line(row.line);
    uint32_t line = 0;
    EXPECT_EQ(dd_->GetScanLine(&line), row.result) << row.line;
    // The line is written during the blank too, although the call then returns a code other than
    // DD_OK.
    EXPECT_EQ(line, row.line);
  }

  // From the top of the screen the wait ends where the blank begins; from inside the blank, at the
  // beginning of the next one.
  clock.now = at_line(0);
  ASSERT_EQ(dd_->WaitForVerticalBlank(DDWAITVB_BLOCKBEGIN), DD_OK);
  EXPECT_EQ(clock.now, at_line(height));
  // One microsecond into the blank its beginning has passed, so the wait must run on to the next
  // one, exactly one period after the start of this blank.
  clock.now = at_line(height) + 1;
  ASSERT_EQ(dd_->WaitForVerticalBlank(DDWAITVB_BLOCKBEGIN), DD_OK);
  EXPECT_EQ(clock.now, at_line(height) + period);
  uint32_t line = 0;
  EXPECT_EQ(dd_->GetScanLine(&line), DDERR_VERTICALBLANKINPROGRESS);
  EXPECT_EQ(line, height);
}

// The parameter says whether XShm may be used; the same test then expects the matching way of
// presenting.
class PrimaryTest : public DisplayTest, public ::testing::WithParamInterface<bool> {};

// The destination rectangle on a primary is in screen coordinates, so the window's own position is
// read first and passed on.
TEST_P(PrimaryTest, BlitToThePrimaryShowsInTheClipperWindow) {
  const bool xshm = GetParam();
  DisableXShmForTesting(!xshm);
  XWindow win(50, 60, 200, 150);
  ASSERT_TRUE(win.ok()) << "needs DISPLAY";
  auto picture = Picture(YuvPicture::Make(200, 150));
  auto primary = MakePrimary(win.id());
  ASSERT_TRUE(picture && primary);
  RECT screen{};
  ASSERT_TRUE(GetWindowRect(win.id(), &screen));
  EXPECT_EQ(screen.left, 50);
  EXPECT_EQ(screen.top, 60);
  // The counters keep running from one present to the next, so the tests compare differences and
  // not values.
  const PresentCounts before = PresentCountsForTesting();
  ASSERT_EQ(primary->Blt(&screen, picture.get(), nullptr, DDBLT_WAIT), DD_OK);
  const PresentCounts after = PresentCountsForTesting();
  // Unstretched into the whole window in its own layout: with XShm, straight from the surface.
  EXPECT_EQ(after.in_place_puts - before.in_place_puts, xshm ? 1u : 0u);
  // Zero in both runs: a put straight from the surface is counted as in place, and without XShm
  // the plain path is taken.
  EXPECT_EQ(after.xshm_puts - before.xshm_puts, 0u);
  EXPECT_EQ(after.plain_puts - before.plain_puts, xshm ? 0u : 1u);
  // The window has the screen's format, so what arrives is exactly the surface.
  EXPECT_EQ(display_test::Psnr(win.Read(), Read(picture.get())), 99);
}

// Follows one surface through its life after it has been presented from its own memory: blitted to
// again, drawn into by a device context, presented in part, and destroyed.
TEST_F(DisplayTest, ASurfacePutInPlaceKeepsWorkingAsASurface) {
  XWindow win(0, 0, 200, 150);
  ASSERT_TRUE(win.ok()) << "needs DISPLAY";
  // X reports errors asynchronously and not through a call's result, so the count is taken here
  // and must be the same at the end.
  const uint64_t x_errors = SharedXDisplayErrorCount();
  auto primary = MakePrimary(win.id());
  auto yv12 = Make(200, 150, &kPixelFormatYV12);
  auto back = Make(200, 150);
  ASSERT_TRUE(primary && yv12 && back);
  RECT screen{};
  ASSERT_TRUE(GetWindowRect(win.id(), &screen));
  const PresentCounts before = PresentCountsForTesting();
  // Two different pictures one after the other through the same surface: the second present must show
  // what the blit wrote after the surface's memory moved for the first.
  for (const double phase : {0.0, 0.5}) {
    SCOPED_TRACE(phase);
    Fill(yv12.get(), YuvPicture::Make(200, 150, phase));
    ASSERT_EQ(back->Blt(nullptr, yv12.get(), nullptr, DDBLT_WAIT), DD_OK);
    ASSERT_EQ(primary->Blt(&screen, back.get(), nullptr, DDBLT_WAIT), DD_OK);
    EXPECT_EQ(display_test::Psnr(win.Read(), Read(back.get())), 99);
  }
  // A device context draws into the memory the server reads, and a part of the surface put into a
  // part of the window goes in place too.
  HDC dc = nullptr;
  // Drawing starts after the surface has been presented twice, so the device context has to use
  // the memory in its present place.
  ASSERT_EQ(back->GetDC(&dc), DD_OK);
  const RECT box{10, 10, 60, 40};
  const HBRUSH brush = CreateSolidBrush(RGB(255, 0, 0));
  FillRect(dc, &box, brush);
  DeleteObject(brush);
  ASSERT_EQ(back->ReleaseDC(dc), DD_OK);
  const RECT part{0, 0, 100, 75};
  const RECT into{screen.left, screen.top, screen.left + 100, screen.top + 75};
  ASSERT_EQ(primary->Blt(&into, back.get(), &part, DDBLT_WAIT), DD_OK);
  const RgbImage shown = win.Read();
  // The part goes from (0, 0) to the window's corner unscaled, so window and surface coordinates
  // agree here and (30, 20) lies inside the red box.
  const uint8_t* red = shown.At(30, 20);
  EXPECT_GT(red[0], 240);
  EXPECT_LT(red[1], 16);
  // Two whole presents from the loop and the partial one.
  EXPECT_EQ(PresentCountsForTesting().in_place_puts - before.in_place_puts, 3u);
  // The surface goes while the server holds its memory: it lets go first, and later surfaces work.
  back.reset();
  // A new surface of the same size as the one just destroyed, presented to the same window through
  // the same primary.
  auto again = Picture(YuvPicture::Make(200, 150, 0.25));
  ASSERT_TRUE(again);
  ASSERT_EQ(primary->Blt(&screen, again.get(), nullptr, DDBLT_WAIT), DD_OK);
  EXPECT_EQ(display_test::Psnr(win.Read(), Read(again.get())), 99);
  EXPECT_EQ(SharedXDisplayErrorCount(), x_errors);
}

INSTANTIATE_TEST_SUITE_P(XShmAndPlain, PrimaryTest, ::testing::Values(true, false));

TEST_F(DisplayTest, BlitToThePrimaryIsCutToTheWindow) {
  XWindow win(300, 40, 160, 120);
  ASSERT_TRUE(win.ok()) << "needs DISPLAY";
  // A known background is needed to tell pixels the blit left alone from pixels it wrote.
  win.Fill(0, 0, 255);
  const YuvPicture pic = YuvPicture::Make(160, 120);
  auto picture = Picture(pic);
  auto primary = MakePrimary(win.id());
  ASSERT_TRUE(picture && primary);
  const RgbImage source = Read(picture.get());

  // Shifted up and left by (40, 30): the window shows the source from (40, 30) on, and keeps its blue
  // where the source does not reach.
  const RECT shifted{300 - 40, 40 - 30, 300 + 120, 40 + 90};
  // The rectangle spans (260, 10) to (420, 130), the picture's own size, so nothing is scaled. It
  // meets the window in 120 by 90 pixels, and (150, 110) lies beyond that in both directions.
  ASSERT_EQ(primary->Blt(&shifted, picture.get(), nullptr, DDBLT_WAIT), DD_OK);
  RgbImage shown = win.Read();
  EXPECT_EQ(display_test::Psnr(display_test::Crop(shown, 0, 0, 120, 90), display_test::Crop(source, 40, 30, 120, 90)), 99);
  const uint8_t* untouched = shown.At(150, 110);
  EXPECT_EQ(untouched[0], 0);
  EXPECT_EQ(untouched[2], 255);

  // Stretched to twice the window: the window shows the top-left quarter, enlarged.
  const RECT doubled{300, 40, 300 + 320, 40 + 240};
  ASSERT_EQ(primary->Blt(&doubled, picture.get(), nullptr, DDBLT_WAIT), DD_OK);
  shown = win.Read();
  // Compared with a reference made at the full 320 by 240 and cut to the window. Stretching
  // resamples, so this is a threshold where the unstretched case above asks for 99.
  EXPECT_GE(display_test::Psnr(shown, display_test::Crop(pic.Reference(320, 240), 0, 0, 160, 120)), 30);
}

// The destination starts at (0, 0) for this window, and the present is counted as a memory write
// instead of an X put.
TEST_F(DisplayTest, BlitToThePrimaryOfAnOffscreenWindowLandsInItsMemory) {
  const HWND w = CreateOffscreenWindow(120, 90);
  auto picture = Picture(YuvPicture::Make(120, 90));
  auto primary = MakePrimary(w);
  ASSERT_TRUE(picture && primary);
  const PresentCounts before = PresentCountsForTesting();
  const RECT screen{0, 0, 120, 90};
  ASSERT_EQ(primary->Blt(&screen, picture.get(), nullptr, DDBLT_WAIT), DD_OK);
  EXPECT_EQ(PresentCountsForTesting().memory_writes - before.memory_writes, 1u);
  std::vector<uint32_t> pixels;
  int32_t pw = 0, ph = 0;
  ASSERT_TRUE(ReadOffscreenWindowPixels(w, &pixels, &pw, &ph));
  ASSERT_EQ(pw, 120);
  // The pixels are 32-bit words in rows without padding, so the pitch is the width times 4.
  const RgbImage shown = display_test::DecodePacked(reinterpret_cast<const uint8_t*>(pixels.data()), pw * 4, pw, ph,
                                                    4, 0xFF0000, 0xFF00, 0xFF);
  EXPECT_EQ(display_test::Psnr(shown, Read(picture.get())), 99);
  DestroyOffscreenWindow(w);
}

// A clipper without a window is answered like a missing clipper. The primary gives out no memory
// and no device context either, so pictures reach it through Blt.
TEST_F(DisplayTest, PrimaryWithoutAClipperWindowShowsNothing) {
  auto picture = Make(16, 16);
  auto primary = MakePrimary(0);
  ASSERT_TRUE(picture && primary);
  EXPECT_EQ(primary->Blt(nullptr, picture.get(), nullptr, 0), DDERR_NOCLIPPERATTACHED);
  DDSURFACEDESC2 d{};
  EXPECT_EQ(primary->Lock(nullptr, &d, 0), DDERR_UNSUPPORTED);
  HDC dc = nullptr;
  EXPECT_EQ(primary->GetDC(&dc), DDERR_CANTCREATEDC);
}

// The same red box is drawn in each layout; the one with blue in the high bits would show a
// different colour if the channel order were ignored.
TEST_F(DisplayTest, DeviceContextDrawsIntoEveryRgbLayout) {
  for (const DDPIXELFORMAT& f :
       {kPixelFormatRgb32, kPixelFormatRgb24, kPixelFormatRgb565, kPixelFormatRgb555, kPixelFormatBgr565}) {
    SCOPED_TRACE(testing::Message() << f.rgb_bit_count << " bits, red mask " << std::hex << f.r_bit_mask);
    auto s = Make(40, 30, &f);
    ASSERT_TRUE(s);
    HDC dc = nullptr;
    ASSERT_EQ(s->GetDC(&dc), DD_OK);
    DDSURFACEDESC2 d{};
    // A device context holds the surface just as a lock does, so it must be released before Read
    // can lock it.
    EXPECT_EQ(s->Lock(nullptr, &d, 0), DDERR_SURFACEBUSY);
    HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
    const RECT r{5, 5, 15, 12};
    EXPECT_EQ(FillRect(dc, &r, red), 1);
    DeleteObject(red);
    ASSERT_EQ(s->ReleaseDC(dc), DD_OK);
    const RgbImage img = Read(s.get());
    // The right and bottom edges are exclusive: (14, 11) is the last pixel filled and (15, 12) the
    // first beyond the corner. The second check also relies on a new surface starting out black.
    const uint8_t* in = img.At(14, 11);
    EXPECT_EQ(in[0], 255);
    EXPECT_EQ(in[1], 0);
    EXPECT_EQ(in[2], 0);
    const uint8_t* out = img.At(15, 12);
    EXPECT_EQ(out[0] + out[1] + out[2], 0);
  }
  auto yv12 = Make(40, 30, &kPixelFormatYV12);
  HDC dc = nullptr;
  EXPECT_EQ(yv12->GetDC(&dc), DDERR_CANTCREATEDC);
}

// The masks and byte count describe the layout to the decoder, so the check does not depend on the
// converter's own idea of it.
struct LayoutCase {
  XvidRgbLayout layout;
  int bytes;
  uint32_t r, g, b;
};

// One converter serves all the layouts and both directions in turn, so state left from one
// conversion must not spoil the next.
TEST(XvidConverter, MatchesTheReferenceInEachLayoutUprightAndFlipped) {
  const YuvPicture pic = YuvPicture::Make(96, 64);
  const LayoutCase cases[] = {
      {XvidRgbLayout::kBgra32, 4, 0xFF0000, 0xFF00, 0xFF},
      {XvidRgbLayout::kBgr24, 3, 0xFF0000, 0xFF00, 0xFF},
      {XvidRgbLayout::kRgb565, 2, 0xF800, 0x07E0, 0x001F},
      {XvidRgbLayout::kRgb555, 2, 0x7C00, 0x03E0, 0x001F},
  };
  XvidConverter converter;
  for (const LayoutCase& c : cases) {
    for (const bool flip : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.bytes << " bytes, red mask " << std::hex << c.r << (flip ? " flipped" : ""));
      // Eight bytes of padding per row, for example 296 instead of 288 at 3 bytes a pixel. A
      // converter that ignored the pitch would shift each row against the one before.
      const int32_t pitch = 96 * c.bytes + 8;
      std::vector<uint8_t> out(size_t(pitch) * 64);
      ASSERT_TRUE(converter.Convert(pic.y.data(), pic.u.data(), pic.v.data(), pic.luma_stride, pic.chroma_stride, 96,
                                    64, out.data(), pitch, c.layout, flip));
      const RgbImage img = display_test::DecodePacked(out.data(), pitch, 96, 64, c.bytes, c.r, c.g, c.b);
      EXPECT_GE(display_test::Psnr(img, pic.Reference(96, 64, flip)), 30);
      // The picture must also score badly against the reference turned the other way, which proves
      // that flip has an effect.
      EXPECT_LT(display_test::Psnr(img, pic.Reference(96, 64, !flip)), 20);
    }
  }
  // Each call below breaks one rule and must be refused: a luma stride of 95 for a width of 96, a
  // missing luma plane, and an output pitch of 383 where a row needs 384.
  std::vector<uint8_t> out(96 * 4 * 64);
  EXPECT_FALSE(converter.Convert(pic.y.data(), pic.u.data(), pic.v.data(), 95, pic.chroma_stride, 96, 64, out.data(),
                                 96 * 4, XvidRgbLayout::kBgra32, false));
  EXPECT_FALSE(converter.Convert(nullptr, pic.u.data(), pic.v.data(), pic.luma_stride, pic.chroma_stride, 96, 64,
                                 out.data(), 96 * 4, XvidRgbLayout::kBgra32, false));
  EXPECT_FALSE(converter.Convert(pic.y.data(), pic.u.data(), pic.v.data(), pic.luma_stride, pic.chroma_stride, 96, 64,
                                 out.data(), 96 * 4 - 1, XvidRgbLayout::kBgra32, false));
}

}  // namespace
