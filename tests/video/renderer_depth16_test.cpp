// The renderer on a depth-16 Xvfb server: the screen is 5-6-5, so the RGB path runs XviD's 5-6-5
// converter, and the YV12 path stretches into a 5-6-5 back buffer.
#include "video/renderer_fixture.h"

namespace renderer_test {
namespace {

constexpr int32_t kPicW = 320, kPicH = 240;

TEST_F(RendererTest, OnA565ScreenBothPathsShowThePictureUprightAndFlipped) {
  XWindow win(0, 0, 400, 300);
  ASSERT_TRUE(win.ok()) << "needs DISPLAY";
  ASSERT_EQ(win.depth(), 16) << "run with TOVEX_XVFB_DEPTH=16";
  const YuvPicture pic = YuvPicture::Make(kPicW, kPicH);
  struct {
    int32_t enhance_mode;
    int32_t format;
  } const paths[] = {{0, CRenderer::kYV12}, {1, CRenderer::kRgb565}};
  for (const auto& path : paths) {
    for (const int32_t flip : {0, 1}) {
      SCOPED_TRACE(testing::Message() << "enhance mode " << path.enhance_mode << (flip ? ", flipped" : ""));
      win.Fill(0, 0, 255);
      ExpectPathShowsThePicture(win, pic, path.enhance_mode, flip, path.format);
    }
  }
}

}  // namespace
}  // namespace renderer_test
