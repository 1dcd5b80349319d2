// A renderer bound to a client record, drawing test pictures into real X11 windows of an Xvfb server
// and reading them back; the display layer is returned to its own behaviour after each test.
#pragma once

#include "platform/display_picture.h"
// Xlib's macros came with display_picture.h; undo the ones that clash with names below.
#undef Status
#undef Bool

#include <vector>

#include "platform/display/display_testing.h"
#include "sdk/core/client_record.h"
#include "sdk/video/renderer.h"

namespace renderer_test {

using display_test::FakeDisplayClock;
using display_test::RgbImage;
using display_test::XWindow;
using display_test::YuvPicture;

inline int32_t DrawNothing(KVNET_HANDLE, void*, void*) { return 0; }

// One picture through a fresh client and renderer into win, stretched to the window: the video surface
// has the expected format and what the window shows matches the picture (turned upside down when
// flip), and not the picture turned the other way.
// turn: the picture turned by 180 degrees, on its own or with the flip (then only mirrored).
inline void ExpectPathShowsThePicture(const XWindow& win, const YuvPicture& pic, int32_t enhance_mode, int32_t flip,
                                      int32_t expected_format, int32_t turn = 0) {
  ClientRecord client;
  client.host.enhance_mode = uint8_t(enhance_mode);
  client.vertical_flip = flip;
  client.rotate_180 = turn;
  client.host.video_window = win.id();
  CRenderer renderer;
  renderer.Bind(&client, DrawNothing);
  renderer.Draw(win.id(), pic.y.data(), pic.u.data(), pic.v.data(), pic.luma_stride, pic.chroma_stride, pic.width,
                pic.height);
  EXPECT_EQ(renderer.video_format(), expected_format);
  const RgbImage shown = win.Read();
  const bool upside_down = (flip != 0) != (turn != 0), mirrored = turn != 0;
  EXPECT_GE(display_test::Psnr(shown, pic.Reference(shown.width, shown.height, upside_down, mirrored)), 30);
  EXPECT_LT(display_test::Psnr(shown, pic.Reference(shown.width, shown.height, !upside_down, mirrored)), 20)
      << "the flip must show";
  EXPECT_LT(display_test::Psnr(shown, pic.Reference(shown.width, shown.height, upside_down, !mirrored)), 20)
      << "the turn must show";
  EXPECT_EQ(client.window_width, shown.width);
  EXPECT_EQ(client.window_height, shown.height);
}

class RendererTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_.host.view_enabled = 1;
    SetSurfaceCreationHookForTesting([this](const DDSURFACEDESC2& d) {
      created_.push_back(d);
      return fail_ && fail_(d) ? DDERR_OUTOFVIDEOMEMORY : DD_OK;
    });
  }
  void TearDown() override { ResetDisplayForTesting(); }

  void Bind(KVNET_DRAW_CALLBACK callback = DrawNothing) { renderer_.Bind(&client_, callback); }

  void Draw(HWND window, const YuvPicture& p) {
    client_.host.video_window = window;
    renderer_.Draw(window, p.y.data(), p.u.data(), p.v.data(), p.luma_stride, p.chroma_stride, p.width, p.height);
  }

  // The video surfaces asked for since the last call: off-screen surfaces with a placement flag.
  std::vector<DDSURFACEDESC2> TakeVideoSurfaceRequests() {
    std::vector<DDSURFACEDESC2> video;
    for (const DDSURFACEDESC2& d : created_)
      if (d.caps.caps & (DDSCAPS_VIDEOMEMORY | DDSCAPS_SYSTEMMEMORY)) video.push_back(d);
    created_.clear();
    return video;
  }
  static bool IsYv12Request(const DDSURFACEDESC2& d) {
    return (d.flags & DDSD_PIXELFORMAT) && (d.pixel_format.flags & DDPF_FOURCC);
  }
  static bool IsRgbVideoRequest(const DDSURFACEDESC2& d) {
    return (d.caps.caps & (DDSCAPS_VIDEOMEMORY | DDSCAPS_SYSTEMMEMORY)) && !(d.flags & DDSD_PIXELFORMAT);
  }

  ClientRecord client_;
  CRenderer renderer_;
  std::vector<DDSURFACEDESC2> created_;          // every surface and clipper request, in order
  std::function<bool(const DDSURFACEDESC2&)> fail_;  // requests for which creation fails
};

}  // namespace renderer_test
