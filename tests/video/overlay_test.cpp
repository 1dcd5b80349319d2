// The default overlay: region frames and "Rec", drawn through the renderer into real X11 windows, and
// at exact moments on a surface of the display layer.
#include "video/renderer_fixture.h"

#include "platform/display/ddraw.h"
#include "platform/tick/tick.h"
#include "sdk/core/sdk_state.h"
#include "sdk/stream/source.h"
#include "tests/support/fake_source.h"
#include "sdk/video/overlay.h"

namespace renderer_test {
namespace {

using IdleSource = FakeSource;

enum class Px { kBlack, kWhite, kRed, kOther };

Px Classify(const uint8_t* p) {
  if (p[0] > 240 && p[1] > 240 && p[2] > 240) return Px::kWhite;
  if (p[0] > 240 && p[1] < 16 && p[2] < 16) return Px::kRed;
  if (p[0] < 16 && p[1] < 16 && p[2] < 16) return Px::kBlack;
  return Px::kOther;
}

struct Box {
  int32_t left, top, right, bottom;  // window pixels, right and bottom excluded
};

// Checks the three-pixel border growing inwards from the box along its middle row and column.
void ExpectFrame(const RgbImage& img, const Box& b, Px colour) {
  const int32_t my = (b.top + b.bottom) / 2, mx = (b.left + b.right) / 2;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Classify(img.At(b.left + i, my)), colour) << "left edge +" << i;
    EXPECT_EQ(Classify(img.At(b.right - 1 - i, my)), colour) << "right edge -" << i;
    EXPECT_EQ(Classify(img.At(mx, b.top + i)), colour) << "top edge +" << i;
    EXPECT_EQ(Classify(img.At(mx, b.bottom - 1 - i)), colour) << "bottom edge -" << i;
  }
  EXPECT_EQ(Classify(img.At(b.left + 3, my)), Px::kBlack) << "inside";
  EXPECT_EQ(Classify(img.At(b.right - 4, my)), Px::kBlack) << "inside";
  if (b.left > 0) {
    EXPECT_EQ(Classify(img.At(b.left - 1, my)), Px::kBlack) << "outside";
  }
}

void ExpectNoFrame(const RgbImage& img, const Box& b) {
  const int32_t my = (b.top + b.bottom) / 2;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Classify(img.At(b.left + i, my)), Px::kBlack) << "left edge +" << i;
}

int Count(const RgbImage& img, Px colour, const Box& area) {
  int n = 0;
  for (int32_t y = area.top; y < area.bottom; ++y)
    for (int32_t x = area.left; x < area.right; ++x) n += Classify(img.At(x, y)) == colour;
  return n;
}

class OverlayTest : public RendererTest {
 protected:
  void SetUp() override {
    RendererTest::SetUp();
    auto source = std::make_unique<IdleSource>();
    recorder_ = AttachRecorder(client_, source.get(), /*with_buffers=*/false);
    client_.source = std::move(source);
  }
  void SetRegion(int i, int32_t l, int32_t t, int32_t r, int32_t b) {
    client_.md_regions[i].left = l;
    client_.md_regions[i].top = t;
    client_.md_regions[i].right = r;
    client_.md_regions[i].bottom = b;
  }
  // Region i reported motion age_ms before now.
  void Alarm(int i, uint32_t now, uint32_t age_ms) {
    client_.alarm_region_bits = client_.alarm_region_bits | (1u << i);
    client_.md_region_ticks[i] = now - age_ms;
  }

  const YuvPicture black_ = YuvPicture::Flat(320, 240, 16, 128, 128);
  CRecorder* recorder_ = nullptr;  // owned by the client
};

struct ModeCase {
  uint32_t mode;
  Px configured;  // region 0, never alarmed
  Px active;      // region 1, motion 100 ms ago
  Px stale;       // region 3, motion 10 s ago
};

TEST_F(OverlayTest, RegionsAreFramedInWhiteAndTheActiveOnesInRed) {
  XWindow win(0, 0, 320, 240);
  ASSERT_TRUE(win.ok()) << "needs DISPLAY";
  Bind(nullptr);  // the default overlay
  // The 640 x 480 region space on a 320 x 240 window: every coordinate halves.
  SetRegion(0, 64, 48, 320, 240);
  SetRegion(1, 400, 240, 600, 440);
  SetRegion(3, 360, 0, 480, 100);
  const Box configured{32, 24, 160, 120}, active{200, 120, 300, 220}, stale{180, 0, 240, 50};
  const ModeCase cases[] = {
      {0, Px::kBlack, Px::kBlack, Px::kBlack},
      {1, Px::kWhite, Px::kWhite, Px::kWhite},
      {2, Px::kBlack, Px::kRed, Px::kBlack},
      {3, Px::kWhite, Px::kRed, Px::kWhite},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "md_display_mode " << c.mode);
    client_.md_display_mode = c.mode;
    client_.alarm_region_bits = 0;
    const uint32_t now = GetTickCount();
    Alarm(1, now, 100);
    Alarm(3, now, 10000);
    Draw(win.id(), black_);
    const RgbImage shown = win.Read();
    for (const auto& [box, colour] : {std::pair{configured, c.configured}, {active, c.active}, {stale, c.stale}}) {
      if (colour == Px::kBlack)
        ExpectNoFrame(shown, box);
      else
        ExpectFrame(shown, box, colour);
    }
    // A stale alarm loses its bit when the overlay looks at it; a fresh one keeps it.
    EXPECT_EQ((client_.alarm_region_bits >> 3) & 1u, c.mode & 2u ? 0u : 1u);
    EXPECT_EQ((client_.alarm_region_bits >> 1) & 1u, 1u);
    EXPECT_EQ(Count(shown, Px::kOther, Box{0, 0, 320, 240}), 0);
  }
}

TEST_F(OverlayTest, RecIsWrittenInRedAtTheTopRightWhileRecording) {
  XWindow win(0, 0, 320, 240);
  Bind(nullptr);
  Draw(win.id(), black_);
  EXPECT_EQ(Count(win.Read(), Px::kRed, Box{0, 0, 320, 240}), 0);

  recorder_->recording = 1;
  Draw(win.id(), black_);
  const RgbImage shown = win.Read();
  const Box text{320 - 22, 0, 320, 15};
  EXPECT_GT(Count(shown, Px::kRed, text), 15);
  int ink_outside = 0;
  for (int32_t y = 0; y < 240; ++y)
    for (int32_t x = 0; x < 320; ++x)
      if (!(x >= text.left && y < text.bottom)) ink_outside += Classify(shown.At(x, y)) != Px::kBlack;
  EXPECT_EQ(ink_outside, 0);
}

TEST_F(OverlayTest, AHostCallbackReplacesTheOverlay) {
  XWindow win(0, 0, 320, 240);
  client_.md_display_mode = 3;
  SetRegion(0, 0, 0, 640, 480);
  Alarm(0, GetTickCount(), 0);
  recorder_->recording = 1;
  Bind(DrawNothing);
  Draw(win.id(), black_);
  EXPECT_EQ(Count(win.Read(), Px::kBlack, Box{0, 0, 320, 240}), 320 * 240);
}

// The overlay drawn by itself on a 400 x 300 surface of the display layer, at chosen moments.
class OverlaySurfaceTest : public OverlayTest {
 protected:
  void SetUp() override {
    OverlayTest::SetUp();
    ASSERT_EQ(DirectDrawCreateEx(&dd_), DD_OK);
    DDSURFACEDESC2 d{};
    d.flags = DDSD_CAPS | DDSD_WIDTH | DDSD_HEIGHT | DDSD_PIXELFORMAT;
    d.width = 400;
    d.height = 300;
    d.pixel_format = kPixelFormatRgb32;
    d.caps.caps = DDSCAPS_OFFSCREENPLAIN | DDSCAPS_SYSTEMMEMORY;
    ASSERT_EQ(dd_->CreateSurface(d, &surface_), DD_OK);
    client_.host.video_window = 1;  // any window: the overlay only asks that there is one
    client_.window_width = 400;
    client_.window_height = 300;
  }

  RgbImage DrawAt(uint32_t now, int32_t* result = nullptr) {
    HDC dc = nullptr;
    EXPECT_EQ(surface_->GetDC(&dc), DD_OK);
    const int32_t r = DrawOverlayAt(client_.handle_value, dc, &client_, now);
    if (result) *result = r;
    surface_->ReleaseDC(dc);
    DDSURFACEDESC2 d{};
    surface_->Lock(nullptr, &d, DDLOCK_WAIT);
    RgbImage img = display_test::DecodePacked(static_cast<uint8_t*>(d.surface), d.pitch, 400, 300, 4, 0xFF0000,
                                              0xFF00, 0xFF);
    surface_->Unlock(nullptr);
    return img;
  }

  std::unique_ptr<DirectDraw> dd_;
  std::unique_ptr<DirectDrawSurface> surface_;
};

struct AgeCase {
  uint32_t now;
  uint32_t age_ms;  // now - md_region_ticks, modulo 2^32
  bool red;
};

TEST_F(OverlaySurfaceTest, MotionIsShownForLessThanThreeSeconds) {
  client_.md_display_mode = 2;
  SetRegion(5, 64, 48, 320, 240);
  const Box box{40, 30, 200, 150};
  const AgeCase cases[] = {
      {100000, 2999, true},
      {100000, 3000, false},
      {100000, 0, true},
      {0x00000100u, 0x00000100u + 0x100u, true},  // the tick counter wrapped meanwhile
      {100000, uint32_t(-2999), true},             // ticks a little ahead of the clock: the distance counts
      {100000, uint32_t(-3000), false},
  };
  for (const AgeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "age " << int32_t(c.age_ms) << " ms");
    client_.alarm_region_bits = 0;
    Alarm(5, c.now, c.age_ms);
    const RgbImage img = DrawAt(c.now);
    if (c.red)
      ExpectFrame(img, box, Px::kRed);
    else
      ExpectNoFrame(img, box);
    EXPECT_EQ((client_.alarm_region_bits >> 5) & 1u, c.red ? 1u : 0u);
    // Clear the surface for the next row.
    HDC dc = nullptr;
    surface_->GetDC(&dc);
    const RECT all{0, 0, 400, 300};
    FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
    surface_->ReleaseDC(dc);
  }
}

TEST_F(OverlaySurfaceTest, RegionsScaleToTheWindowTruncatingTowardZero) {
  client_.md_display_mode = 1;
  SetRegion(0, 0, 0, 640, 480);       // the whole window border
  SetRegion(1, 100, 100, 300, 300);   // 62.5 .. 187.5 across, 62.5 .. 187.5 down: truncated
  const RgbImage img = DrawAt(0);
  ExpectFrame(img, Box{0, 0, 400, 300}, Px::kWhite);
  EXPECT_EQ(Classify(img.At(0, 0)), Px::kWhite);
  EXPECT_EQ(Classify(img.At(399, 299)), Px::kWhite);
  ExpectFrame(img, Box{62, 62, 187, 187}, Px::kWhite);
  EXPECT_EQ(Classify(img.At(61, 120)), Px::kBlack);
  EXPECT_EQ(Classify(img.At(187, 120)), Px::kBlack);
}

TEST_F(OverlaySurfaceTest, DrawsNothingWithoutItsArgumentsAndSurvivesCleanup) {
  client_.md_display_mode = 1;
  SetRegion(0, 0, 0, 640, 480);
  HDC dc = nullptr;
  ASSERT_EQ(surface_->GetDC(&dc), DD_OK);
  EXPECT_EQ(DrawOverlay(client_.handle_value, nullptr, &client_), 1);
  EXPECT_EQ(DrawOverlay(client_.handle_value, dc, nullptr), 1);
  client_.host.video_window = 0;
  EXPECT_EQ(DrawOverlay(client_.handle_value, dc, &client_), 1);
  client_.host.video_window = 1;
  client_.handle_value = nullptr;
  EXPECT_EQ(DrawOverlay(nullptr, dc, &client_), 1);
  client_.handle_value = &client_;
  surface_->ReleaseDC(dc);
  EXPECT_EQ(Count(DrawAt(0), Px::kWhite, Box{0, 0, 400, 300}) > 0, true);

  // KVNET_Cleanup deletes the font and the brush; the next picture makes them again.
  RunCleanupHooks();
  int32_t result = -1;
  recorder_->recording = 1;
  const RgbImage img = DrawAt(0, &result);
  EXPECT_EQ(result, 0);
  EXPECT_GT(Count(img, Px::kRed, Box{400 - 22, 0, 400, 15}), 15);
}

}  // namespace
}  // namespace renderer_test
