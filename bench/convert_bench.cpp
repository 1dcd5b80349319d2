// YV12 -> 32-bit BGRA at 1920 x 1080: XviD's converter (what the renderer runs for an RGB video
// surface) against libswscale (what the display layer runs for a YV12 blit), measured in one run.
//
//   BM_Xvid            pack the decoder's planes (one copy) + XviD's converter
//   BM_XvidPacked      XviD's converter alone, from its packed layout
//   BM_Swscale         libswscale yuv420p -> bgr0, same size
//   BM_XvidOverSwscale both, interleaved in every iteration; the counter `ratio` is XviD's time over
//                      libswscale's (robust against clock changes between separate benchmarks)
//   BM_To720p_*        a 1080p picture into a 1280 x 720 back buffer of the display layer, the two ways
//                      the renderer does it: YV12 path (copy into the surface, libswscale converts and
//                      stretches) and RGB path (XviD converts at 1080p, pixman stretches 32 bits)
extern "C" {
#include <libswscale/swscale.h>
}

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/display/ddraw.h"
#include "platform/display/yv12_convert.h"

namespace {

constexpr int kW = 1920, kH = 1080, kOutW = 1280, kOutH = 720;

struct Picture {
  // Strides as a decoder delivers them (padded rows).
  int luma_stride = kW + 64, chroma_stride = kW / 2 + 32;
  std::vector<uint8_t> y, u, v, packed;
  Picture() : y(size_t(luma_stride) * kH), u(size_t(chroma_stride) * kH / 2), v(u.size()) {
    for (int r = 0; r < kH; ++r)
      for (int c = 0; c < kW; ++c) y[size_t(r) * luma_stride + c] = uint8_t(16 + (r + c) % 220);
    for (int r = 0; r < kH / 2; ++r)
      for (int c = 0; c < kW / 2; ++c) {
        u[size_t(r) * chroma_stride + c] = uint8_t(64 + (c % 128));
        v[size_t(r) * chroma_stride + c] = uint8_t(64 + (r % 128));
      }
    packed.resize(size_t(kW) * kH * 3 / 2);
    for (int r = 0; r < kH; ++r) memcpy(&packed[size_t(r) * kW], &y[size_t(r) * luma_stride], kW);
    uint8_t* out = &packed[size_t(kW) * kH];
    for (const auto* plane : {&v, &u})
      for (int r = 0; r < kH / 2; ++r, out += kW / 2) memcpy(out, &(*plane)[size_t(r) * chroma_stride], kW / 2);
  }
};

const Picture& Source() {
  static const Picture p;
  return p;
}

// Destination with room for what libswscale writes past the last row.
std::vector<uint8_t> Bgra(int w, int h) { return std::vector<uint8_t>(size_t(w) * 4 * h + 4096); }

void SwscaleOnce(SwsContext* ctx, const Picture& p, uint8_t* dst, int dst_stride) {
  const uint8_t* src[4] = {p.y.data(), p.u.data(), p.v.data()};
  const int src_stride[4] = {p.luma_stride, p.chroma_stride, p.chroma_stride};
  uint8_t* d[4] = {dst};
  const int ds[4] = {dst_stride};
  sws_scale(ctx, src, src_stride, 0, kH, d, ds);
}

void BM_Xvid(benchmark::State& state) {
  const Picture& p = Source();
  auto out = Bgra(kW, kH);
  XvidConverter converter;
  for (auto _ : state) {
    converter.Convert(p.y.data(), p.u.data(), p.v.data(), p.luma_stride, p.chroma_stride, kW, kH, out.data(), kW * 4,
                      XvidRgbLayout::kBgra32, false);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_XvidPacked(benchmark::State& state) {
  const Picture& p = Source();
  auto out = Bgra(kW, kH);
  for (auto _ : state) {
    XvidConverter::ConvertPacked(p.packed.data(), kW, kH, out.data(), kW * 4, XvidRgbLayout::kBgra32, false);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Swscale(benchmark::State& state) {
  const Picture& p = Source();
  auto out = Bgra(kW, kH);
  SwsContext* ctx = sws_getContext(kW, kH, AV_PIX_FMT_YUV420P, kW, kH, AV_PIX_FMT_BGR0, SWS_BILINEAR, nullptr,
                                   nullptr, nullptr);
  for (auto _ : state) {
    SwscaleOnce(ctx, p, out.data(), kW * 4);
    benchmark::DoNotOptimize(out.data());
  }
  sws_freeContext(ctx);
  state.SetItemsProcessed(state.iterations());
}

void BM_XvidOverSwscale(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const Picture& p = Source();
  auto a = Bgra(kW, kH), b = Bgra(kW, kH);
  XvidConverter converter;
  SwsContext* ctx = sws_getContext(kW, kH, AV_PIX_FMT_YUV420P, kW, kH, AV_PIX_FMT_BGR0, SWS_BILINEAR, nullptr,
                                   nullptr, nullptr);
  Clock::duration xvid{}, sws{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    converter.Convert(p.y.data(), p.u.data(), p.v.data(), p.luma_stride, p.chroma_stride, kW, kH, a.data(), kW * 4,
                      XvidRgbLayout::kBgra32, false);
    const auto t1 = Clock::now();
    SwscaleOnce(ctx, p, b.data(), kW * 4);
    const auto t2 = Clock::now();
    xvid += t1 - t0;
    sws += t2 - t1;
    benchmark::DoNotOptimize(a.data());
    benchmark::DoNotOptimize(b.data());
  }
  sws_freeContext(ctx);
  const double n = double(state.iterations());
  state.counters["xvid_ms"] = std::chrono::duration<double, std::milli>(xvid).count() / n;
  state.counters["swscale_ms"] = std::chrono::duration<double, std::milli>(sws).count() / n;
  state.counters["ratio"] = double(xvid.count()) / double(sws.count());
}

// The display layer's surfaces, as the renderer makes them for a 1280 x 720 window.
struct Surfaces {
  std::unique_ptr<DirectDraw> dd;
  std::unique_ptr<DirectDrawSurface> video, back;
  explicit Surfaces(bool yv12) {
    DirectDrawCreateEx(&dd);
    DDSURFACEDESC2 d{};
    d.flags = DDSD_CAPS | DDSD_WIDTH | DDSD_HEIGHT | (yv12 ? DDSD_PIXELFORMAT : 0);
    d.width = kW;
    d.height = kH;
    d.pixel_format = kPixelFormatYV12;
    d.caps.caps = DDSCAPS_OFFSCREENPLAIN | DDSCAPS_VIDEOMEMORY;
    dd->CreateSurface(d, &video);
    DDSURFACEDESC2 b{};
    b.flags = DDSD_CAPS | DDSD_WIDTH | DDSD_HEIGHT | DDSD_PIXELFORMAT;
    b.width = kOutW;
    b.height = kOutH;
    b.pixel_format = kPixelFormatRgb32;
    b.caps.caps = DDSCAPS_OFFSCREENPLAIN;
    dd->CreateSurface(b, &back);
  }
};

void BM_To720p_Yv12Path(benchmark::State& state) {
  // The renderer's copy of the planes into the YV12 video surface, then the display's converting stretch.
  const Picture& p = Source();
  Surfaces s(true);
  for (auto _ : state) {
    DDSURFACEDESC2 d{};
    s.video->Lock(nullptr, &d, DDLOCK_WAIT | DDLOCK_WRITEONLY);
    auto* mem = static_cast<uint8_t*>(d.surface);
    const size_t pitch = size_t(d.pitch);
    for (size_t r = 0; r < kH; ++r) memcpy(mem + r * pitch, &p.y[r * size_t(p.luma_stride)], kW);
    for (size_t r = 0; r < kH / 2; ++r) {
      memcpy(mem + kH * pitch + r * pitch / 2, &p.v[r * size_t(p.chroma_stride)], kW / 2);
      memcpy(mem + kH * pitch * 5 / 4 + r * pitch / 2, &p.u[r * size_t(p.chroma_stride)], kW / 2);
    }
    s.video->Unlock(nullptr);
    s.back->Blt(nullptr, s.video.get(), nullptr, DDBLT_WAIT);
  }
}

void BM_To720p_RgbPath(benchmark::State& state) {
  // XviD's converter into the 32-bit video surface, then the display's 32-bit stretch.
  const Picture& p = Source();
  Surfaces s(false);
  XvidConverter converter;
  for (auto _ : state) {
    DDSURFACEDESC2 d{};
    s.video->Lock(nullptr, &d, DDLOCK_WAIT | DDLOCK_WRITEONLY);
    converter.Convert(p.y.data(), p.u.data(), p.v.data(), p.luma_stride, p.chroma_stride, kW, kH,
                      static_cast<uint8_t*>(d.surface), d.pitch, XvidRgbLayout::kBgra32, false);
    s.video->Unlock(nullptr);
    s.back->Blt(nullptr, s.video.get(), nullptr, DDBLT_WAIT);
  }
}

BENCHMARK(BM_Xvid)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XvidPacked)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Swscale)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XvidOverSwscale)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_To720p_Yv12Path)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_To720p_RgbPath)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
