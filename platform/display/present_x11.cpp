// Presenting into an X11 window. A surface presented unstretched, wholly inside the window and in the
// window's own pixel layout (the renderer's back buffer, the size of its window) is put with
// XShmPutImage straight from its own memory, which moves into a shared-memory segment the first time.
// Anything else is composed into a window-sized image in the window's layout and put with XShmPutImage
// (one segment per window size), or with XPutImage where the server cannot attach a segment (a remote
// display). Every put ends with XSync: the server has read the pixels before the next picture is
// written into them, and a Blt that returned has reached the window.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdlib>
#include <memory>

#include "platform/display/internal.h"
#include "platform/display/surface_impl.h"

namespace display_internal {
namespace {

AVPixelFormat ImageFormat(const XImage* image) {
  const bool lsb = image->byte_order == LSBFirst;
  const unsigned long r = image->red_mask, g = image->green_mask, b = image->blue_mask;
  switch (image->bits_per_pixel) {
    case 32:
      if (r == 0xFF0000 && g == 0xFF00 && b == 0xFF) return lsb ? AV_PIX_FMT_BGR0 : AV_PIX_FMT_0RGB;
      if (r == 0xFF && g == 0xFF00 && b == 0xFF0000) return lsb ? AV_PIX_FMT_RGB0 : AV_PIX_FMT_0BGR;
      break;
    case 24:
      if (r == 0xFF0000 && g == 0xFF00 && b == 0xFF) return lsb ? AV_PIX_FMT_BGR24 : AV_PIX_FMT_RGB24;
      break;
    case 16:
      if (r == 0xF800 && g == 0x07E0 && b == 0x001F) return lsb ? AV_PIX_FMT_RGB565LE : AV_PIX_FMT_RGB565BE;
      if (r == 0x7C00 && g == 0x03E0 && b == 0x001F) return lsb ? AV_PIX_FMT_RGB555LE : AV_PIX_FMT_RGB555BE;
      break;
    default:
      break;
  }
  return AV_PIX_FMT_NONE;
}

class X11Presenter : public Presenter {
 public:
  explicit X11Presenter(HWND window) : window_(window), display_(SharedXDisplay()) {}

  ~X11Presenter() override {
    if (!display_) return;
    XLockDisplay(display_);
    DestroyImage();
    if (gc_) XFreeGC(display_, gc_);
    XUnlockDisplay(display_);
  }

  X11Presenter(const X11Presenter&) = delete;
  X11Presenter& operator=(const X11Presenter&) = delete;

  HRESULT Present(const ImageView& src, const RECT& src_rect, const RECT& dst,
                  DirectDrawSurface::Impl* source) override {
    if (!display_) return DDERR_GENERIC;
    XLockDisplay(display_);
    XWindowAttributes a{};
    const bool known = XGetWindowAttributes(display_, window_, &a) != 0;
    const bool in_place = known && source && PutInPlace(a, src, src_rect, dst, *source);
    const bool ready = known && !in_place && EnsureImage(a);
    XUnlockDisplay(display_);
    if (!known) return DDERR_GENERIC;
    if (in_place) {
      CountPresent(PresentKind::kXShmInPlace);
      return DD_OK;
    }
    if (!ready) return DDERR_OUTOFMEMORY;

    ImageView view;
    view.format = ImageFormat(image_.get());
    view.width = image_->width;
    view.height = image_->height;
    view.data[0] = reinterpret_cast<uint8_t*>(image_->data);
    view.linesize[0] = image_->bytes_per_line;
    if (view.format == AV_PIX_FMT_NONE) return DDERR_UNSUPPORTED;
    RECT changed{};
    const HRESULT hr = compositor_.Compose(src, src_rect, view, dst, &changed);
    if (hr != DD_OK || IsEmpty(changed)) return hr;

    XLockDisplay(display_);
    const unsigned w = unsigned(changed.right - changed.left), h = unsigned(changed.bottom - changed.top);
    if (shm_attached_)
      XShmPutImage(display_, window_, gc_, image_.get(), changed.left, changed.top, changed.left, changed.top, w, h,
                   False);
    else
      XPutImage(display_, window_, gc_, image_.get(), changed.left, changed.top, changed.left, changed.top, w, h);
    XSync(display_, False);
    XUnlockDisplay(display_);
    CountPresent(shm_attached_ ? PresentKind::kXShm : PresentKind::kPlain);
    return DD_OK;
  }

 private:
  // Called with the display locked.
  bool ShmUsable() {
    if (shm_extension_ < 0) shm_extension_ = XShmQueryExtension(display_) ? 1 : 0;
    return shm_extension_ == 1 && !XShmDisabled() && !shm_refused_;
  }

  // The layout of the window's pixels (called with the display locked).
  AVPixelFormat WindowFormat(const XWindowAttributes& a) {
    if (format_visual_ != a.visual || format_depth_ != a.depth) {
      XImage* probe = XCreateImage(display_, a.visual, unsigned(a.depth), ZPixmap, 0, nullptr, 1, 1, 32, 0);
      window_format_ = probe ? ImageFormat(probe) : AV_PIX_FMT_NONE;
      if (probe) XDestroyImage(probe);
      format_visual_ = a.visual;
      format_depth_ = a.depth;
    }
    return window_format_;
  }

  // Puts src_rect of the source surface at dst without a copy, when it can (called with the display
  // locked); false leaves the present to the composed path.
  bool PutInPlace(const XWindowAttributes& a, const ImageView& src, const RECT& sr, const RECT& dst,
                  DirectDrawSurface::Impl& source) {
    const int32_t w = sr.right - sr.left, h = sr.bottom - sr.top;
    if (IsEmpty(dst) || w != dst.right - dst.left || h != dst.bottom - dst.top) return false;
    if (dst.left < 0 || dst.top < 0 || dst.right > a.width || dst.bottom > a.height) return false;
    if (!ShmUsable() || WindowFormat(a) != src.format) return false;
    const int32_t bytes_per_pixel = BytesPerPixel(src.format);
    if (bytes_per_pixel == 0 || src.linesize[0] % bytes_per_pixel != 0) return false;
    ServerSharedMemory* memory = MoveSurfaceToServerMemory(source);
    if (!memory) return false;
    if (!memory->AttachToServer()) {
      shm_refused_ = true;  // the server cannot reach our memory: composed plain images from now on
      return false;
    }
    XShmSegmentInfo info{};
    info.shmseg = memory->server_segment();
    info.shmid = memory->id();
    info.shmaddr = reinterpret_cast<char*>(memory->data());
    info.readOnly = True;
    // The image spans whole rows of the surface: its width is the surface's pitch in pixels.
    XImage* image = XShmCreateImage(display_, a.visual, unsigned(a.depth), ZPixmap, info.shmaddr, &info,
                                    unsigned(src.linesize[0] / bytes_per_pixel), unsigned(src.height));
    if (!image) return false;
    bool put = false;
    if (image->bytes_per_line == src.linesize[0] && image->bits_per_pixel == bytes_per_pixel * 8) {
      if (!gc_) gc_ = XCreateGC(display_, window_, 0, nullptr);
      const uint64_t errors = SharedXDisplayErrorCount();
      put = gc_ && XShmPutImage(display_, window_, gc_, image, sr.left, sr.top, dst.left, dst.top, unsigned(w),
                                unsigned(h), False);
      XSync(display_, False);
      if (SharedXDisplayErrorCount() != errors) {
        shm_refused_ = true;
        put = false;
      }
    }
    image->data = nullptr;  // the surface's memory
    XDestroyImage(image);
    return put;
  }

  bool EnsureImage(const XWindowAttributes& a) {
    if (image_ && image_->width == a.width && image_->height == a.height && visual_ == a.visual) return true;
    DestroyImage();
    if (!gc_) gc_ = XCreateGC(display_, window_, 0, nullptr);
    if (!gc_ || a.width <= 0 || a.height <= 0) return false;
    visual_ = a.visual;
    return CreateShmImage(a) || CreatePlainImage(a);
  }

  bool CreateShmImage(const XWindowAttributes& a) {
    if (!ShmUsable()) return false;
    XImage* image = XShmCreateImage(display_, a.visual, unsigned(a.depth), ZPixmap, nullptr, &shm_,
                                    unsigned(a.width), unsigned(a.height));
    if (!image) return false;
    shm_.shmid = shmget(IPC_PRIVATE, size_t(image->bytes_per_line) * size_t(image->height) + kTailPadding,
                        IPC_CREAT | 0600);
    if (shm_.shmid < 0) {
      XDestroyImage(image);
      return false;
    }
    shm_.shmaddr = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    if (shm_.shmaddr == reinterpret_cast<char*>(-1)) {
      shmctl(shm_.shmid, IPC_RMID, nullptr);
      XDestroyImage(image);
      return false;
    }
    image->data = shm_.shmaddr;
    shm_.readOnly = False;
    XSync(display_, False);
    const uint64_t errors = SharedXDisplayErrorCount();
    const Status attached = XShmAttach(display_, &shm_);
    XSync(display_, False);
    shmctl(shm_.shmid, IPC_RMID, nullptr);  // the segment goes once both sides have detached
    if (!attached || SharedXDisplayErrorCount() != errors) {
      // A server that cannot reach our memory (a remote display) gets plain images from now on.
      shm_refused_ = true;
      shmdt(shm_.shmaddr);
      image->data = nullptr;
      XDestroyImage(image);
      return false;
    }
    image_.reset(image);
    shm_attached_ = true;
    return true;
  }

  bool CreatePlainImage(const XWindowAttributes& a) {
    XImage* image = XCreateImage(display_, a.visual, unsigned(a.depth), ZPixmap, 0, nullptr, unsigned(a.width),
                                 unsigned(a.height), 32, 0);
    if (!image) return false;
    image->data = static_cast<char*>(malloc(size_t(image->bytes_per_line) * size_t(image->height) + kTailPadding));
    if (!image->data) {
      XDestroyImage(image);
      return false;
    }
    image_.reset(image);
    return true;
  }

  void DestroyImage() {
    if (!image_) return;
    if (shm_attached_) {
      XShmDetach(display_, &shm_);
      image_->data = nullptr;
      image_.reset();
      shmdt(shm_.shmaddr);
      shm_attached_ = false;
    } else {
      image_.reset();  // frees the malloc'ed data
    }
  }

  const HWND window_;
  Display* const display_;  // the shared connection, not owned
  GC gc_ = nullptr;
  struct ImageDestroy {
    void operator()(XImage* image) const { XDestroyImage(image); }
  };
  // DestroyImage releases it under the display's lock, with its shared memory when attached.
  std::unique_ptr<XImage, ImageDestroy> image_;
  Visual* visual_ = nullptr;  // not owned
  XShmSegmentInfo shm_{};
  bool shm_attached_ = false;
  bool shm_refused_ = false;
  int shm_extension_ = -1;  // unknown until asked
  Visual* format_visual_ = nullptr;  // not owned: the visual and depth window_format_ was found for
  int format_depth_ = 0;
  AVPixelFormat window_format_ = AV_PIX_FMT_NONE;
  Compositor compositor_;
};

}  // namespace

std::unique_ptr<ServerSharedMemory> ServerSharedMemory::Create(size_t bytes) {
  const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (id < 0) return nullptr;
  void* data = shmat(id, nullptr, 0);
  if (data == reinterpret_cast<void*>(-1)) {
    shmctl(id, IPC_RMID, nullptr);
    return nullptr;
  }
  return std::unique_ptr<ServerSharedMemory>(new ServerSharedMemory(id, static_cast<uint8_t*>(data)));
}

bool ServerSharedMemory::AttachToServer() {
  if (attached_) return true;
  if (refused_) return false;
  Display* d = SharedXDisplay();
  XShmSegmentInfo info{};
  info.shmid = id_;
  info.shmaddr = reinterpret_cast<char*>(data_);
  info.readOnly = True;
  bool ok = false;
  if (d) {
    XSync(d, False);
    const uint64_t errors = SharedXDisplayErrorCount();
    ok = XShmAttach(d, &info) != 0;
    XSync(d, False);
    ok = ok && SharedXDisplayErrorCount() == errors;
  }
  // Either way nobody else attaches it from now on: the segment goes once both sides have detached.
  shmctl(id_, IPC_RMID, nullptr);
  removed_ = true;
  if (!ok) {
    refused_ = true;
    return false;
  }
  segment_ = info.shmseg;
  attached_ = true;
  return true;
}

ServerSharedMemory::~ServerSharedMemory() {
  if (attached_) {
    Display* d = SharedXDisplay();
    XLockDisplay(d);
    XShmSegmentInfo info{};
    info.shmseg = segment_;
    info.shmid = id_;
    info.shmaddr = reinterpret_cast<char*>(data_);
    XShmDetach(d, &info);
    XSync(d, False);  // the server has let go before the memory does
    XUnlockDisplay(d);
  }
  if (!removed_) shmctl(id_, IPC_RMID, nullptr);
  shmdt(data_);
}

std::unique_ptr<Presenter> MakeX11Presenter(HWND window) { return std::make_unique<X11Presenter>(window); }

}  // namespace display_internal
