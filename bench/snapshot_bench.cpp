// Snapshot encoding of a 1080p picture: ours (4:2:0 planes in, 4:4:4 JPEG out) against libjpeg-turbo
// given the same picture as 4:4:4 planes (its fastest input for a 4:4:4 JPEG) and as packed RGB.
// BM_SnapshotVsTurbojpeg alternates the two encoders and reports our time over theirs as "ratio".
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "sdk/video/snapshot_encoder.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080;
// For qualities of 50 and up libjpeg scales its tables by 200 - 2 * quality percent, here 200 -
// 170 = 30. Only the libjpeg-turbo calls take this value; EncodeOurs passes no quality.
constexpr int kQuality = 85;  // libjpeg's scaling of the example tables to 30 %

// A camera-like picture: smooth shading with fine texture, so that the entropy coder has work.
struct Picture {
  std::vector<uint8_t> y, u, v;          // 4:2:0
  std::vector<uint8_t> u444, v444, rgb;  // the same picture for libjpeg-turbo
};

// Built once, on the first call, and shared by every benchmark through the returned reference. The
// noise starts from a fixed seed, so each run encodes the same picture.
const Picture& TestPicture() {
  static const Picture picture = [] {
    Picture p;
    p.y.resize(size_t(kWidth) * kHeight);
    p.u.resize(size_t(kWidth / 2) * (kHeight / 2));
    p.v.resize(p.u.size());
    uint32_t noise = 12345;
    for (int r = 0; r < kHeight; ++r)
      for (int c = 0; c < kWidth; ++c) {
        // The unsigned product wraps, as this generator needs. The top four bits give 0 to 15, so
        // less 8 they move the shade (48 to 208) by -8 to 7.
        noise = noise * 1103515245u + 12345u;
        const double shade = 128 + 80 * std::sin(c / 57.0) * std::cos(r / 43.0);
        p.y[size_t(r) * kWidth + c] = uint8_t(std::clamp(shade + int(noise >> 28) - 8, 0.0, 255.0));
      }
    for (int r = 0; r < kHeight / 2; ++r)
      for (int c = 0; c < kWidth / 2; ++c) {
        p.u[size_t(r) * (kWidth / 2) + c] = uint8_t(128 + 50 * std::sin(c / 31.0));
        p.v[size_t(r) * (kWidth / 2) + c] = uint8_t(128 + 50 * std::cos(r / 23.0));
      }
    p.u444.resize(p.y.size());
    p.v444.resize(p.y.size());
    p.rgb.resize(p.y.size() * 3);
    for (int r = 0; r < kHeight; ++r)
      for (int c = 0; c < kWidth; ++c) {
        // Each chroma sample is repeated over a 2 x 2 block: row 5, column 7 reads chroma row 2,
        // column 3, so ci = 2 * 960 + 3 = 1923.
        const size_t i = size_t(r) * kWidth + c, ci = size_t(r / 2) * (kWidth / 2) + c / 2;
        p.u444[i] = p.u[ci];
        p.v444[i] = p.v[ci];
        const double yy = p.y[i], cb = p.u[ci] - 128.0, cr = p.v[ci] - 128.0;
        // The clamp matters here: luma 215 with cr 50 gives about 285, which would not fit a byte.
        p.rgb[i * 3 + 0] = uint8_t(std::clamp(yy + 1.402 * cr, 0.0, 255.0));
        p.rgb[i * 3 + 1] = uint8_t(std::clamp(yy - 0.344136 * cb - 0.714136 * cr, 0.0, 255.0));
        p.rgb[i * 3 + 2] = uint8_t(std::clamp(yy + 1.772 * cb, 0.0, 255.0));
      }
    return p;
  }();
  return picture;
}

size_t EncodeOurs(std::vector<uint8_t>& out) {
  const Picture& p = TestPicture();
  return EncodeJpeg(p.y.data(), p.u.data(), p.v.data(), kWidth, kWidth / 2, kWidth, kHeight, &out);
}

struct Turbo {
  tjhandle tj = tjInitCompress();
  // Sized for the largest JPEG these dimensions can give, because TJFLAG_NOREALLOC forbids the
  // library to grow the buffer. Allocating it once also keeps allocation out of the timed loops.
  unsigned char* buffer = tjAlloc(int(tjBufSize(kWidth, kHeight, TJSAMP_444)));
  ~Turbo() {
    tjFree(buffer);
    tjDestroy(tj);
  }
  unsigned long FromPlanes() {
    const Picture& p = TestPicture();
    const unsigned char* planes[3] = {p.y.data(), p.u444.data(), p.v444.data()};
    // Goes in as the buffer's capacity and comes back as the length of the JPEG.
    unsigned long size = tjBufSize(kWidth, kHeight, TJSAMP_444);
    // The null strides mean that rows are as wide as their plane, kWidth for all three at 4:4:4.
    tjCompressFromYUVPlanes(tj, planes, kWidth, nullptr, kHeight, TJSAMP_444, &buffer, &size, kQuality,
                            TJFLAG_NOREALLOC);
    return size;
  }
  unsigned long FromRgb() {
    unsigned long size = tjBufSize(kWidth, kHeight, TJSAMP_444);
    // A pitch of 0 means tightly packed rows, kWidth * 3 bytes each.
    tjCompress2(tj, TestPicture().rgb.data(), kWidth, 0, kHeight, TJPF_RGB, &buffer, &size, TJSAMP_444, kQuality,
                TJFLAG_NOREALLOC);
    return size;
  }
};

void BM_SnapshotEncoder(benchmark::State& state) {
  std::vector<uint8_t> out;
  size_t size = 0;
  for (auto _ : state) benchmark::DoNotOptimize(size = EncodeOurs(out));
  state.counters["bytes"] = double(size);
}

void BM_TurbojpegFromYuv444(benchmark::State& state) {
  Turbo turbo;
  unsigned long size = 0;
  for (auto _ : state) benchmark::DoNotOptimize(size = turbo.FromPlanes());
  state.counters["bytes"] = double(size);
}

void BM_TurbojpegFromRgb444(benchmark::State& state) {
  Turbo turbo;
  unsigned long size = 0;
  for (auto _ : state) benchmark::DoNotOptimize(size = turbo.FromRgb());
  state.counters["bytes"] = double(size);
}

// Our time over libjpeg-turbo's (4:4:4 planes), the two interleaved so that both see the same machine.
void BM_SnapshotVsTurbojpeg(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Turbo turbo;
  std::vector<uint8_t> out;
  Clock::duration ours{}, theirs{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(EncodeOurs(out));
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(turbo.FromPlanes());
    const auto t2 = Clock::now();
    // t1 closes our interval and opens theirs, so nothing falls between the two.
    ours += t1 - t0;
    theirs += t2 - t1;
  }
  // A ratio of the summed times, not a mean of per-iteration ratios; below 1 our encoder is the
  // faster.
  state.counters["ratio"] = double(ours.count()) / double(theirs.count());
}

BENCHMARK(BM_SnapshotEncoder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TurbojpegFromYuv444)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TurbojpegFromRgb444)->Unit(benchmark::kMillisecond);
// The time reported for this one covers both encoders, so read its "ratio" counter instead.
BENCHMARK(BM_SnapshotVsTurbojpeg)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
