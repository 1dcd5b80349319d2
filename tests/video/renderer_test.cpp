// The renderer against real X11 windows on Xvfb (depth 24): what reaches the window is read back and
// compared with the source picture stretched the same way.
#include "video/renderer_fixture.h"

#include <cairo.h>

#include <optional>
#include <stdexcept>

#include "platform/display/ddraw.h"
#include "sdk/video/overlay.h"

namespace renderer_test {
namespace {

using display_test::Crop;
using display_test::Psnr;

// The window is 5/4 of the picture in both directions, so a draw into it has to stretch, and the
// read-back compares against a reference stretched to the same size.
constexpr int32_t kPicW = 320, kPicH = 240, kWinW = 400, kWinH = 300;

// One way through the renderer: what the display is made to offer, and the surface format that
// must result. Empty caps or a null screen pass a null pointer to the matching override, so an
// earlier case's setting does not carry over into the next one.
struct PathCase {
  const char* name;
  std::optional<DisplayCapsOverride> caps;
  const DDPIXELFORMAT* screen;
  int32_t enhance_mode;
  int32_t format;
};

TEST_F(RendererTest, EveryPathShowsThePictureUprightFlippedAndTurned) {
  XWindow win(0, 0, kWinW, kWinH);
  ASSERT_TRUE(win.ok()) << "needs DISPLAY";
  ASSERT_EQ(win.depth(), 24);
  const YuvPicture pic = YuvPicture::Make(kPicW, kPicH);
  const PathCase cases[] = {
      {"YV12, the display converts and stretches", std::nullopt, nullptr, 0, CRenderer::kYV12},
      {"enhance mode 1: 32-bit RGB by XviD", std::nullopt, nullptr, 1, CRenderer::kRgb32},
      {"no YUV blit: 32-bit RGB by XviD", DisplayCapsOverride{true, false, true}, nullptr, 0, CRenderer::kRgb32},
      {"24-bit screen", std::nullopt, &kPixelFormatRgb24, 1, CRenderer::kRgb24},
      {"5-6-5 screen", std::nullopt, &kPixelFormatRgb565, 1, CRenderer::kRgb565},
      {"5-5-5 screen", std::nullopt, &kPixelFormatRgb555, 1, CRenderer::kRgb555},
      {"YV12 onto a 5-5-5 screen", std::nullopt, &kPixelFormatRgb555, 0, CRenderer::kYV12},
      {"no stretch, no YUV blit: system memory", DisplayCapsOverride{false, false, true}, nullptr, 0,
       CRenderer::kRgb32},
  };
  // Eight cases times two turns times two flips give 32 draws. ExpectPathShowsThePicture builds a
  // fresh client and renderer for each, so the caps and screen format must be forced before it
  // runs: its first Draw picks the format from them.
  for (const PathCase& c : cases) {
    for (const int32_t turn : {0, 1})
      for (const int32_t flip : {0, 1}) {
        SCOPED_TRACE(testing::Message() << c.name << (flip ? ", flipped" : "") << (turn ? ", turned" : ""));
        ForceDisplayCapsForTesting(c.caps ? &*c.caps : nullptr);
        ForceScreenFormatForTesting(c.screen);
        // Blue wipes the previous picture. Without it a draw that did nothing could pass on what
        // the run before had left in the window.
        win.Fill(0, 0, 255);
        ExpectPathShowsThePicture(win, pic, c.enhance_mode, flip, c.format, turn);
      }
  }
}

// Enhance mode 1 asks for RGB although this display can still convert YUV; without stretching, the
// surface must move to system memory. Its width is the picture's 320 and not the window's 400,
// because stretching is a later step.
TEST_F(RendererTest, NoStretchingHardwarePutsTheVideoSurfaceInSystemMemory) {
  const DisplayCapsOverride caps{false, true, true};
  ForceDisplayCapsForTesting(&caps);
  client_.host.enhance_mode = 1;
  XWindow win(0, 0, kWinW, kWinH);
  Bind();
  Draw(win.id(), YuvPicture::Make(kPicW, kPicH));
  const auto video = TakeVideoSurfaceRequests();
  ASSERT_EQ(video.size(), 1u);
  EXPECT_EQ(video[0].caps.caps & DDSCAPS_SYSTEMMEMORY, DDSCAPS_SYSTEMMEMORY);
  EXPECT_EQ(video[0].width, uint32_t(kPicW));
  EXPECT_EQ(renderer_.video_format(), CRenderer::kRgb32);
}

TEST_F(RendererTest, PlainXPutImageShowsThePictureToo) {
  DisableXShmForTesting(true);
  XWindow win(0, 0, kWinW, kWinH);
  const YuvPicture pic = YuvPicture::Make(kPicW, kPicH);
  Bind();
  // The counters are compared as a difference, so presents made before this draw do not matter.
  // Exactly one plain put also shows that the picture did not go out by another route.
  const PresentCounts before = PresentCountsForTesting();
  Draw(win.id(), pic);
  EXPECT_EQ(PresentCountsForTesting().plain_puts - before.plain_puts, 1u);
  EXPECT_GE(Psnr(win.Read(), pic.Reference(kWinW, kWinH)), 30);
}

TEST_F(RendererTest, AnOffscreenWindowReceivesThePictureInMemory) {
  const HWND w = CreateOffscreenWindow(kWinW, kWinH);
  const YuvPicture pic = YuvPicture::Make(kPicW, kPicH);
  Bind();
  Draw(w, pic);
  std::vector<uint32_t> pixels;
  int32_t pw = 0, ph = 0;
  ASSERT_TRUE(ReadOffscreenWindowPixels(w, &pixels, &pw, &ph));
  // The pixels arrive as 32-bit words but DecodePacked reads bytes, hence a stride of pw * 4, four
  // bytes per pixel and the three masks that pick red, green and blue out of a word.
  const RgbImage shown = display_test::DecodePacked(reinterpret_cast<const uint8_t*>(pixels.data()), pw * 4, pw, ph,
                                                    4, 0xFF0000, 0xFF00, 0xFF);
  EXPECT_GE(Psnr(shown, pic.Reference(kWinW, kWinH)), 30);
  DestroyOffscreenWindow(w);
}

TEST_F(RendererTest, AResizeDropsOnePictureAndTheNextFillsTheNewSize) {
  XWindow win(0, 0, kPicW, kPicH);
  const YuvPicture a = YuvPicture::Make(kPicW, kPicH, 0.0), b = YuvPicture::Make(kPicW, kPicH, 0.5);
  Bind();
  Draw(win.id(), a);
  EXPECT_GE(Psnr(win.Read(), a.Reference(kPicW, kPicH)), 30);

  win.Resize(kWinW, kWinH);
  Draw(win.id(), b);
  EXPECT_FALSE(renderer_.ready());
  // Picture a covered just the top left 320x240 of the enlarged window, so the comparison is cut
  // to that corner.
  const RgbImage after_first = Crop(win.Read(), 0, 0, kPicW, kPicH);
  EXPECT_GE(Psnr(after_first, a.Reference(kPicW, kPicH)), 30) << "the picture that found the resize is not shown";
  EXPECT_LT(Psnr(after_first, b.Reference(kPicW, kPicH)), 20);

  Draw(win.id(), b);
  EXPECT_TRUE(renderer_.ready());
  EXPECT_GE(Psnr(win.Read(), b.Reference(kWinW, kWinH)), 30);
  EXPECT_EQ(client_.window_width, kWinW);
  EXPECT_EQ(client_.window_height, kWinH);
}

TEST_F(RendererTest, EnhanceModeRecreatesTheSurfacesWithTheNextPicture) {
  XWindow win(0, 0, kWinW, kWinH);
  const YuvPicture pic = YuvPicture::Make(kPicW, kPicH);
  Bind();
  Draw(win.id(), pic);
  ASSERT_EQ(renderer_.video_format(), CRenderer::kYV12);
  // Discards the requests of the first picture, so that the count further down covers what the
  // mode change alone brought about.
  TakeVideoSurfaceRequests();

  renderer_.SetEnhanceMode(1);
  EXPECT_EQ(client_.host.enhance_mode, 1);
  // The mode is stored at once, but surfaces are replaced lazily: the renderer reports not ready
  // until the next Draw has made new ones.
  EXPECT_FALSE(renderer_.ready());
  win.Fill(0, 0, 255);
  Draw(win.id(), pic);
  EXPECT_EQ(renderer_.video_format(), CRenderer::kRgb32);
  const auto video = TakeVideoSurfaceRequests();
  ASSERT_EQ(video.size(), 1u);
  EXPECT_TRUE(IsRgbVideoRequest(video[0]));
  EXPECT_GE(Psnr(win.Read(), pic.Reference(kWinW, kWinH)), 30);

  // The same mode again changes nothing: no surface is made for the next picture.
  renderer_.SetEnhanceMode(1);
  EXPECT_TRUE(renderer_.ready());
  Draw(win.id(), pic);
  // TakeVideoSurfaceRequests emptied the list above, so an empty list here means that no surface
  // of any kind was requested, not just no video surface.
  EXPECT_TRUE(created_.empty());

  renderer_.SetEnhanceMode(0);
  Draw(win.id(), pic);
  EXPECT_EQ(renderer_.video_format(), CRenderer::kYV12);
}

TEST_F(RendererTest, SetWindowMovesDrawingToTheNewWindow) {
  XWindow a(0, 0, kWinW, kWinH), b(500, 0, 200, 150);
  const YuvPicture pic = YuvPicture::Make(kPicW, kPicH);
  Bind();
  Draw(a.id(), pic);

  // SetWindow itself updates the record's window and its size, 200x150, before anything is drawn
  // there. The old surfaces no longer fit, so ready() turns false.
  renderer_.SetWindow(b.id());
  EXPECT_EQ(client_.host.video_window, b.id());
  EXPECT_EQ(client_.window_width, 200);
  EXPECT_EQ(client_.window_height, 150);
  EXPECT_FALSE(renderer_.ready());
  // Repeating the enhance mode must not declare the old window's surfaces ready for the new one.
  renderer_.SetEnhanceMode(client_.host.enhance_mode);
  EXPECT_FALSE(renderer_.ready());

  a.Fill(0, 0, 255);
  // Calls the renderer directly because the fixture's Draw would write host.video_window itself
  // and hide whether SetWindow had done so.
  renderer_.Draw(b.id(), pic.y.data(), pic.u.data(), pic.v.data(), pic.luma_stride, pic.chroma_stride, kPicW, kPicH);
  EXPECT_GE(Psnr(b.Read(), pic.Reference(200, 150)), 30);
  const RgbImage a_shown = a.Read();
  // The middle of the first window must still be the blue fill, with blue 255 and red 0; a picture
  // drawn to the wrong window would cover it.
  const uint8_t* untouched = a_shown.At(kWinW / 2, kWinH / 2);
  EXPECT_EQ(untouched[2], 255);
  EXPECT_EQ(untouched[0], 0);

  // The same window again keeps the surfaces; a null one only stops the display thread's drawing.
  renderer_.SetWindow(b.id());
  EXPECT_TRUE(renderer_.ready());
  renderer_.SetWindow(0);
  EXPECT_EQ(client_.host.video_window, 0u);
  EXPECT_TRUE(renderer_.ready());
  // Without a window a redraw draws nothing: what the host paints there stays.
  b.Fill(0, 0, 255);
  EXPECT_EQ(renderer_.Refresh(), 0);
  const RgbImage b_shown = b.Read();
  EXPECT_EQ(b_shown.At(100, 75)[2], 255);
  EXPECT_EQ(b_shown.At(100, 75)[0], 0);
  // Given back, the window shows the kept picture again at the next redraw.
  renderer_.SetWindow(b.id());
  EXPECT_EQ(renderer_.Refresh(), 1);
  EXPECT_GE(Psnr(b.Read(), pic.Reference(200, 150)), 30);
}

TEST_F(RendererTest, HiddenOrNullWindowsGetNothing) {
  XWindow win(0, 0, kWinW, kWinH);
  win.Unmap();
  int calls = 0;
  // The callback lambda captures nothing, and a static can be used without a capture, so the local
  // count is reached through this pointer.
  static int* counter;
  counter = &calls;
  Bind([](KVNET_HANDLE, void*, void*) -> int32_t {
    ++*counter;
    return 0;
  });
  const YuvPicture pic = YuvPicture::Make(kPicW, kPicH);
  Draw(win.id(), pic);
  Draw(0, pic);
  EXPECT_TRUE(created_.empty());
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(renderer_.Refresh(), 0);
  // Planes that cannot hold the picture are refused too.
  renderer_.Draw(win.id(), pic.y.data(), pic.u.data(), pic.v.data(), kPicW - 1, pic.chroma_stride, kPicW, kPicH);
  renderer_.Draw(win.id(), nullptr, pic.u.data(), pic.v.data(), pic.luma_stride, pic.chroma_stride, kPicW, kPicH);
  EXPECT_TRUE(created_.empty());
}

struct LossCase {
  const char* name;
  std::optional<DisplayCapsOverride> caps;
  bool lose_in_callback;  // between the stretch and the copy to the window
};

// Each case shows a, loses the surfaces, then draws b twice. The first b meets the loss and is
// dropped, so the window still holds a; the second one finds restored surfaces and appears. The
// cases differ in which step of the draw notices the loss first.
TEST_F(RendererTest, ALostSurfaceLosesThePictureAndTheNextOneShows) {
  XWindow win(0, 0, kWinW, kWinH);
  const YuvPicture a = YuvPicture::Make(kPicW, kPicH, 0.0), b = YuvPicture::Make(kPicW, kPicH, 0.5);
  static bool lose_now;
  const LossCase cases[] = {
      {"video surface lost: found by the lock", std::nullopt, false},
      {"back buffer lost: found by the stretch (video surface in system memory)", DisplayCapsOverride{false, false, true},
       false},
      {"primary lost: found by the copy to the window", std::nullopt, true},
  };
  for (const LossCase& c : cases) {
    SCOPED_TRACE(c.name);
    ForceDisplayCapsForTesting(c.caps ? &*c.caps : nullptr);
    ClientRecord client;
    client.host.video_window = win.id();
    CRenderer renderer;
    lose_now = false;
    // The callback runs after the stretch into the back buffer and before the copy to the window.
    // Losing the surfaces here lets the lock and the stretch succeed, so the copy is the step that
    // fails.
    renderer.Bind(&client, [](KVNET_HANDLE, void*, void*) -> int32_t {
      if (lose_now) {
        // Cleared before the loss so that it happens once. Otherwise the second draw of b would
        // lose its surfaces as well and the recovery could not be seen.
        lose_now = false;
        LoseSurfacesForTesting();
      }
      return 0;
    });
    const auto draw = [&](const YuvPicture& p) {
      renderer.Draw(win.id(), p.y.data(), p.u.data(), p.v.data(), p.luma_stride, p.chroma_stride, kPicW, kPicH);
    };
    draw(a);
    ASSERT_GE(Psnr(win.Read(), a.Reference(kWinW, kWinH)), 30);
    if (c.lose_in_callback)
      lose_now = true;
    else
      LoseSurfacesForTesting();
    draw(b);
    EXPECT_GE(Psnr(win.Read(), a.Reference(kWinW, kWinH)), 30) << "the picture that met the loss is not shown";
    draw(b);
    EXPECT_GE(Psnr(win.Read(), b.Reference(kWinW, kWinH)), 30);
  }
}

TEST_F(RendererTest, ADisplayModeChangeRecreatesEverySurface) {
  // Enhance mode 1 makes the video surface follow the screen format, so a change from 32-bit to
  // 5-6-5 is visible in video_format().
  ForceScreenFormatForTesting(&kPixelFormatRgb32);
  client_.host.enhance_mode = 1;
  XWindow win(0, 0, kWinW, kWinH);
  const YuvPicture a = YuvPicture::Make(kPicW, kPicH, 0.0), b = YuvPicture::Make(kPicW, kPicH, 0.5);
  Bind();
  Draw(win.id(), a);
  ASSERT_EQ(renderer_.video_format(), CRenderer::kRgb32);

  ChangeDisplayModeForTesting(&kPixelFormatRgb565);
  // Cleared after the mode change, so what is recorded from here on was requested by the next
  // Draw.
  created_.clear();
  // This one Draw already leaves surfaces in the new format, yet its own picture is lost and a
  // stays on screen. Format and window contents are therefore checked separately.
  Draw(win.id(), b);
  EXPECT_EQ(renderer_.video_format(), CRenderer::kRgb565) << "made anew in the new mode";
  EXPECT_FALSE(created_.empty());
  EXPECT_GE(Psnr(win.Read(), a.Reference(kWinW, kWinH)), 30) << "the picture that met the change is lost";
  Draw(win.id(), b);
  EXPECT_GE(Psnr(win.Read(), b.Reference(kWinW, kWinH)), 30);
}

struct FailureCase {
  const char* name;
  int32_t enhance_mode;
  std::function<bool(const DDSURFACEDESC2&)> fail;
  int32_t format;  // after the first picture; -1: nothing made
};

TEST_F(RendererTest, SurfaceCreationFallsBackOrRetriesWithTheNextPicture) {
  XWindow win(0, 0, kWinW, kWinH);
  const YuvPicture pic = YuvPicture::Make(kPicW, kPicH);
  // The predicates choose which creation requests are refused: a primary surface by its caps bit,
  // a clipper by its empty flags, and video surfaces by the two fixture helpers. Refusing one kind
  // of video surface leads to the other kind; refusing both, the primary or the clipper leaves
  // nothing to draw with.
  const FailureCase cases[] = {
      {"no YV12 surface: RGB", 0, IsYv12Request, CRenderer::kRgb32},
      {"enhance mode 1 without an RGB surface: YV12 after all", 1, IsRgbVideoRequest, CRenderer::kYV12},
      {"no primary: nothing", 0, [](const DDSURFACEDESC2& d) { return (d.caps.caps & DDSCAPS_PRIMARYSURFACE) != 0; },
       -1},
      {"no clipper: nothing", 0, [](const DDSURFACEDESC2& d) { return d.flags == 0; }, -1},
      {"no video surface at all: nothing", 0,
       [](const DDSURFACEDESC2& d) { return IsYv12Request(d) || IsRgbVideoRequest(d); }, -1},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    ClientRecord client;
    client.host.enhance_mode = uint8_t(c.enhance_mode);
    client.host.video_window = win.id();
    CRenderer renderer;
    renderer.Bind(&client, DrawNothing);
    // The fixture's hook reads fail_ at each creation, so it must be set before the first Draw,
    // which is when this renderer makes its surfaces.
    fail_ = c.fail;
    win.Fill(0, 0, 255);
    renderer.Draw(win.id(), pic.y.data(), pic.u.data(), pic.v.data(), pic.luma_stride, pic.chroma_stride, kPicW,
                  kPicH);
    if (c.format < 0) {
      // A failed creation leaves the renderer not ready, Refresh reports 0 and the blue fill
      // stays. Once fail_ is cleared, the next Draw succeeds without another Bind.
      EXPECT_FALSE(renderer.ready());
      EXPECT_EQ(renderer.Refresh(), 0);
      EXPECT_EQ(win.Read().At(10, 10)[2], 255) << "nothing shown";
      fail_ = nullptr;  // the next picture tries again
      renderer.Draw(win.id(), pic.y.data(), pic.u.data(), pic.v.data(), pic.luma_stride, pic.chroma_stride, kPicW,
                    kPicH);
      EXPECT_TRUE(renderer.ready());
    } else {
      EXPECT_EQ(renderer.video_format(), c.format);
    }
    EXPECT_GE(Psnr(win.Read(), pic.Reference(kWinW, kWinH)), 30);
    fail_ = nullptr;
  }
}

// A new picture size replaces the video surface alone among the recorded video requests: one
// request, now 160x120. The same window then shows that picture enlarged 2.5 times.
TEST_F(RendererTest, APictureSizeChangeRecreatesTheVideoSurface) {
  XWindow win(0, 0, kWinW, kWinH);
  Bind();
  Draw(win.id(), YuvPicture::Make(kPicW, kPicH));
  TakeVideoSurfaceRequests();
  const YuvPicture small = YuvPicture::Make(160, 120, 0.3);
  Draw(win.id(), small);
  const auto video = TakeVideoSurfaceRequests();
  ASSERT_EQ(video.size(), 1u);
  EXPECT_EQ(video[0].width, 160u);
  EXPECT_EQ(video[0].height, 120u);
  EXPECT_GE(Psnr(win.Read(), small.Reference(kWinW, kWinH)), 30);
}

// The surface is created but no converter fills it, so it reaches the window black. The blue fill
// beforehand tells this apart from no copy at all: untouched pixels would add up to 255, not 0.
TEST_F(RendererTest, ALayoutTheConvertersCannotWriteDrawsNothing) {
  ForceScreenFormatForTesting(&kPixelFormatBgr565);
  client_.host.enhance_mode = 1;
  XWindow win(0, 0, kWinW, kWinH);
  win.Fill(0, 0, 255);
  Bind();
  Draw(win.id(), YuvPicture::Make(kPicW, kPicH));
  EXPECT_EQ(renderer_.video_format(), CRenderer::kNotDrawable);
  const RgbImage shown = win.Read();
  const uint8_t* p = shown.At(kWinW / 2, kWinH / 2);
  EXPECT_EQ(p[0] + p[1] + p[2], 0) << "the empty (black) video surface";
}

struct BlankCase {
  int32_t vert_blank;
  int64_t line;  // scan line when the copy is due; -1: inside the blank
  bool waits;
};

TEST_F(RendererTest, TheVerticalBlankWaitFollowsTheScanLine) {
  // A 400-line window whose top is at screen line 100: with vert_blank 4 the copy waits only while the
  // line lies strictly between 200 and 400.
  XWindow win(0, 100, 200, 400);
  FakeDisplayClock clock;
  SetDisplayClockForTesting(&clock);
  const uint64_t period = DisplayRefreshPeriodMicros(), total = DisplayTotalLines();
  const YuvPicture pic = YuvPicture::Make(kPicW, kPicH);
  Bind();
  // Draws once before the measurements, so that making surfaces does not fall into the first case.
  Draw(win.id(), pic);  // surfaces made
  const BlankCase cases[] = {
      {0, 300, false},  {1, 150, true},   {1, -1, true},    {4, 150, false}, {4, 200, false}, {4, 201, true},
      {4, 300, true},   {4, 399, true},   {4, 400, false},  {4, -1, false},  {2, 201, false}, {2, 299, false},
  };
  DDSURFACEDESC2 mode{};
  std::unique_ptr<DirectDraw> dd;
  ASSERT_EQ(DirectDrawCreateEx(&dd), DD_OK);
  dd->GetDisplayMode(&mode);
  for (const BlankCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "vert_blank " << c.vert_blank << ", line " << c.line);
    client_.vert_blank = c.vert_blank;
    // The blank has no visible line number, so -1 becomes a position two lines below the last
    // visible one.
    const uint64_t line = c.line < 0 ? mode.height + 2 : uint64_t(c.line);
    clock.now = period * 100 + (line * period + total - 1) / total;
    clock.slept = 0;
    Draw(win.id(), pic);
    EXPECT_EQ(clock.slept > 0, c.waits);
    if (c.waits) {
      uint32_t now_line = 0;
      // The clock stands where the wait ended, so a separate DirectDraw object asking for the line
      // now must find the blank in progress.
      EXPECT_EQ(dd->GetScanLine(&now_line), DDERR_VERTICALBLANKINPROGRESS) << "copied at the blank";
    }
  }
  EXPECT_GE(Psnr(win.Read(), pic.Reference(200, 400)), 30);
}

TEST_F(RendererTest, RefreshShowsTheLastPictureAgainAndFollowsAResize) {
  XWindow win(0, 0, kPicW, kPicH);
  const YuvPicture pic = YuvPicture::Make(kPicW, kPicH);
  static int calls;
  // Assigned here and not just initialised, since a static keeps its count when the test is
  // repeated in one process.
  calls = 0;
  Bind([](KVNET_HANDLE, void*, void*) -> int32_t {
    ++calls;
    return 0;
  });
  EXPECT_EQ(renderer_.Refresh(), 0) << "no surfaces yet";
  Draw(win.id(), pic);
  EXPECT_EQ(calls, 1);

  win.Fill(0, 0, 255);
  EXPECT_EQ(renderer_.Refresh(), 1);
  // Refresh runs the host callback again, so host drawing is repeated on top of the kept picture.
  EXPECT_EQ(calls, 2);
  EXPECT_GE(Psnr(win.Read(), pic.Reference(kPicW, kPicH)), 30);

  // After a resize one Refresh makes the surfaces for the new size and shows the kept picture.
  win.Resize(kWinW, kWinH);
  EXPECT_EQ(renderer_.Refresh(), 1);
  EXPECT_TRUE(renderer_.ready());
  EXPECT_GE(Psnr(win.Read(), pic.Reference(kWinW, kWinH)), 30);
  EXPECT_EQ(client_.window_width, kWinW);
}

// The host's drawing through the exported device-context calls and cairo.
int32_t HostDrawing(KVNET_HANDLE handle, void* dc, void* user_data) {
  auto* c = static_cast<ClientRecord*>(user_data);
  // Drawing is skipped for a foreign handle, which would make the pixel checks of the test fail.
  if (handle != c->handle_value) return 0;
  int32_t w = 0, h = 0;
  KVNET_DcGetSize(dc, &w, &h);
  // Right and bottom are exclusive: the fill covers x 10 to 29 and y 10 to 19, so the test finds
  // green at (29, 19) and black at (30, 19).
  KVNET_DcFillRect(dc, 10, 10, 30, 20, 0x00FF00);
  KVNET_DcFrameRect(dc, 0, 0, w, h, 0xFFFFFF);
  // The end point is not drawn: x 40 is red and x 80 stays black.
  KVNET_DcLine(dc, 40, 50, 80, 50, 1, 0xFF0000);
  KVNET_DcTextOut(dc, 100, 100, "Host", 0xFFFF00);
  auto* cr = static_cast<cairo_t*>(KVNET_DcGetCairo(dc));
  // Save and restore keep the source colour set here from leaking into later drawing on the same
  // cairo context.
  cairo_save(cr);
  cairo_set_source_rgb(cr, 0, 0, 1);
  cairo_rectangle(cr, 200, 200, 20, 20);
  cairo_fill(cr);
  cairo_restore(cr);
  return 0;
}

TEST_F(RendererTest, AHostCallbackDrawsOnTheBackBufferThroughTheDeviceContextCalls) {
  XWindow win(0, 0, kWinW, kWinH);
  // Luma 16 with neutral chroma is video black, so a pixel the callback did not touch reads 0.
  const YuvPicture black = YuvPicture::Flat(kPicW, kPicH, 16, 128, 128);
  Bind(HostDrawing);
  Draw(win.id(), black);
  const RgbImage shown = win.Read();
  const auto rgb = [&](int32_t x, int32_t y) {
    const uint8_t* p = shown.At(x, y);
    return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
  };
  EXPECT_EQ(rgb(10, 10), 0x00FF00u);
  EXPECT_EQ(rgb(29, 19), 0x00FF00u);
  EXPECT_EQ(rgb(30, 19), 0u);
  EXPECT_EQ(rgb(0, 150), 0xFFFFFFu);
  EXPECT_EQ(rgb(kWinW - 1, 150), 0xFFFFFFu);
  EXPECT_EQ(rgb(1, 150), 0u);
  EXPECT_EQ(rgb(40, 50), 0xFF0000u);
  EXPECT_EQ(rgb(80, 50), 0u);
  EXPECT_EQ(rgb(210, 210), 0x0000FFu);
  int yellow = 0;
  for (int32_t y = 100; y < 115; ++y)
    for (int32_t x = 100; x < 140; ++x) yellow += rgb(x, y) == 0xFFFF00u;
  // Glyph shapes depend on the font, so the check counts pure yellow pixels in a 40x15 box instead
  // of testing single positions; blended edge pixels do not count.
  EXPECT_GT(yellow, 20);
  EXPECT_EQ(KVNET_DcFillRect(nullptr, 0, 0, 1, 1, 0), 0);
  // A pointer to something that is no device context must be refused like a null one, with 0 as
  // the result.
  int not_a_dc = 0;
  EXPECT_EQ(KVNET_DcTextOut(&not_a_dc, 0, 0, "x", 0), 0);
  EXPECT_EQ(KVNET_DcGetCairo(nullptr), nullptr);
}

TEST_F(RendererTest, AThrowingHostCallbackDoesNotStopThePicture) {
  XWindow win(0, 0, kWinW, kWinH);
  const YuvPicture pic = YuvPicture::Make(kPicW, kPicH);
  // The exception has to be stopped inside Draw: if it escaped, GoogleTest would fail the test
  // before the window is read.
  Bind([](KVNET_HANDLE, void*, void*) -> int32_t { throw std::runtime_error("host"); });
  Draw(win.id(), pic);
  EXPECT_GE(Psnr(win.Read(), pic.Reference(kWinW, kWinH)), 30);
}

}  // namespace
}  // namespace renderer_test
