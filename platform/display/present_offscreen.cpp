// Presenting into an off-screen window: the picture goes into the window's memory
// (WriteOffscreenWindowPixels), where tests and headless hosts read it.
#include <vector>

#include "platform/display/internal.h"

namespace display_internal {
namespace {

// Keeps one window-sized picture from one present to the next. Compose writes into it, and then
// only the changed rectangle goes on to the window.
class OffscreenPresenter : public Presenter {
 public:
  explicit OffscreenPresenter(HWND window) : window_(window) {}

  HRESULT Present(const ImageView& src, const RECT& src_rect, const RECT& dst, DirectDrawSurface::Impl*) override {
    RECT client{};
    if (!GetClientRect(window_, &client) || IsEmpty(client)) return DDERR_GENERIC;
    const int32_t w = client.right, h = client.bottom;
    // The padding is counted in bytes and the vector in 4-byte pixels, so 256 bytes become 64
    // extra elements after the last row.
    pixels_.resize(size_t(w) * size_t(h) + kTailPadding / 4);
    ImageView image;
    image.format = AV_PIX_FMT_BGR0;  // 0x00RRGGBB in native order
    image.width = w;
    image.height = h;
    image.data[0] = reinterpret_cast<uint8_t*>(pixels_.data());
    image.linesize[0] = w * 4;
    RECT changed{};
    const HRESULT hr = compositor_.Compose(src, src_rect, image, dst, &changed);
    // A picture that misses the window is a success: nothing is written and no present is counted.
    if (hr != DD_OK || IsEmpty(changed)) return hr;
    // The source pointer starts at the changed corner but still steps by the full width w: in a
    // window 640 wide, a change at left 10, top 2 starts at element 1290.
    const uint32_t* first = pixels_.data() + size_t(changed.top) * size_t(w) + size_t(changed.left);
    if (!WriteOffscreenWindowPixels(window_, changed, first, w)) return DDERR_GENERIC;
    CountPresent(PresentKind::kMemory);
    return DD_OK;
  }

 private:
  const HWND window_;
  std::vector<uint32_t> pixels_;
  Compositor compositor_;
};

}  // namespace

std::unique_ptr<Presenter> MakeOffscreenPresenter(HWND window) {
  return std::make_unique<OffscreenPresenter>(window);
}

}  // namespace display_internal
