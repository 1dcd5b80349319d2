// Private contract of the display layer: the process-wide device state, the pictures the blits work
// on, the scaler, and the presenters that show a primary blit in a window (one per window kind).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "platform/display/display_testing.h"
#include "platform/display/ddraw.h"

struct SwsContext;

namespace display_internal {

// A picture in memory: packed RGB uses plane 0, planar 4:2:0 planes 0 (Y), 1 (U) and 2 (V).
struct ImageView {
  AVPixelFormat format = AV_PIX_FMT_NONE;
  int32_t width = 0, height = 0;
  uint8_t* data[3] = {};
  int32_t linesize[3] = {};
};

// AV_PIX_FMT_NONE for a layout this layer does not know. YV12 maps to planar 4:2:0.
AVPixelFormat AvFormatOf(const DDPIXELFORMAT& format);
bool IsPlanar(AVPixelFormat format);
int32_t BytesPerPixel(AVPixelFormat format);  // packed formats

inline bool IsEmpty(const RECT& r) { return r.right <= r.left || r.bottom <= r.top; }
RECT Intersect(const RECT& a, const RECT& b);

// libswscale writes up to a few dozen bytes past the end of a row. A Scaler therefore writes straight
// into its destination only where the destination rectangle spans whole rows; and every picture a
// Scaler writes into has kTailPadding bytes of memory after its last row.
constexpr size_t kTailPadding = 256;

// Surface memory: 64-byte aligned, so that the converters run their vector forms.
struct AlignedFree {
  void operator()(uint8_t* p) const;
};
using AlignedBuffer = std::unique_ptr<uint8_t[], AlignedFree>;
AlignedBuffer AllocateAligned(size_t bytes);

// A picture with memory of its own (tail padding included; planar 4:2:0 too), reused while its size
// allows.
class OwnedImage {
 public:
  const ImageView& Reshape(AVPixelFormat format, int32_t width, int32_t height);
  const ImageView& view() const { return view_; }

 private:
  AlignedBuffer memory_;
  size_t capacity_ = 0;
  ImageView view_;
};

struct SwsFree {
  void operator()(SwsContext* context) const;
};

// Converts and stretches rectangles between pictures. A YUV source goes through libswscale (which
// converts and stretches in one pass). Between RGB layouts colours are kept exactly: pixman's bilinear
// filter stretches 32-bit pictures (libswscale's packed-RGB scaling is many times slower), the other
// layouts are converted to and from 32 bits pixel by pixel.
class Scaler {
 public:
  Scaler() = default;
  ~Scaler() = default;
  Scaler(const Scaler&) = delete;
  Scaler& operator=(const Scaler&) = delete;

  // Both rectangles lie inside their pictures. A planar 4:2:0 source rectangle starts at even
  // coordinates (odd ones are taken one lower).
  HRESULT Scale(const ImageView& src, RECT src_rect, const ImageView& dst, const RECT& dst_rect);

 private:
  HRESULT Swscale(const ImageView& src, const RECT& src_rect, const ImageView& dst, const RECT& dst_rect);
  HRESULT Stretch32(const ImageView& src, const RECT& src_rect, const ImageView& dst, const RECT& dst_rect);

  std::unique_ptr<SwsContext, SwsFree> context_;
  std::unique_ptr<SwsContext, SwsFree> convert_context_;  // the second pass of a stretched YUV picture
  OwnedImage in_, out_, cut_, stretched_;
};

// Puts src_rect of src, stretched to dst (window coordinates, possibly reaching outside the window),
// into the window-sized picture `window`, and reports the part of it that changed (empty when dst
// misses the window).
class Compositor {
 public:
  HRESULT Compose(const ImageView& src, const RECT& src_rect, const ImageView& window, const RECT& dst,
                  RECT* changed);

 private:
  Scaler scaler_;
  OwnedImage staging_;  // dst-sized picture when the stretched source must be cut
};

// Surface memory that the X server reads in place: a System V shared-memory segment, attached to the
// shared display connection the first time a presenter puts from it, and marked for removal right
// after that attach (it then goes once both sides have detached). The destructor detaches it from the
// server (waiting until the server has) and from the process.
class ServerSharedMemory {
 public:
  static std::unique_ptr<ServerSharedMemory> Create(size_t bytes);  // null when the system refuses one
  ~ServerSharedMemory();
  ServerSharedMemory(const ServerSharedMemory&) = delete;
  ServerSharedMemory& operator=(const ServerSharedMemory&) = delete;

  uint8_t* data() const { return data_; }
  // Attaches the segment to the server once; false when the server cannot reach it (a remote display).
  // Called with the shared display locked.
  bool AttachToServer();
  int id() const { return id_; }
  unsigned long server_segment() const { return segment_; }

 private:
  ServerSharedMemory(int id, uint8_t* data) : id_(id), data_(data) {}
  int id_;
  uint8_t* data_;
  unsigned long segment_ = 0;  // the server's id of the segment, once attached
  bool attached_ = false;
  bool refused_ = false;
  bool removed_ = false;  // marked for removal
};

// Shows primary blits in one window. source, when given, is the surface the picture comes from: a
// presenter may move its pixels into memory the server reads in place (MoveSurfaceToServerMemory) and
// put from there without a copy.
class Presenter {
 public:
  virtual ~Presenter() = default;
  virtual HRESULT Present(const ImageView& src, const RECT& src_rect, const RECT& dst,
                          DirectDrawSurface::Impl* source) = 0;
};
std::unique_ptr<Presenter> MakeX11Presenter(HWND window);
std::unique_ptr<Presenter> MakeOffscreenPresenter(HWND window);

// The display device, process-wide.
struct Screen {
  DDPIXELFORMAT format;
  int32_t width, height;
};
Screen CurrentScreen();
DDCAPS DeviceCaps();
uint64_t ModeId();
uint64_t LoseEpoch();
DisplayClock& Clock();
HRESULT RunCreationHook(const DDSURFACEDESC2& requested);
bool XShmDisabled();
enum class PresentKind { kXShm, kPlain, kMemory, kXShmInPlace };
void CountPresent(PresentKind kind);

}  // namespace display_internal
