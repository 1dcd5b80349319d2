// Conduit throughput: one frame written and read back, against the floor of two memcpy of the same
// bytes (one copy in, one copy out is all the conduit may cost).
//
// The peer copies between the same addresses the conduit does, as far as memcpy can tell them
// apart. glibc copies large blocks with `rep movsb`, and on this machine that runs some twenty times
// slower when the destination lies 1 to 31 bytes past the source modulo 4 KiB (64 KiB at ~1 GB/s
// instead of ~20 GB/s; its vector loop, forced with GLIBC_TUNABLES=
// glibc.cpu.x86_rep_movsb_threshold=1000000000, does not care). So both benchmarks take their frame
// from, and read it into, the same two blocks, which begin where the conduit's ring begins within a
// page, as the SDK's own large buffers do; and the peer's ring begins there too. Its frames lie where
// the conduit puts them: the conduit's ring starts again at its beginning once a read has emptied it
// and the write position has passed 64 KiB, so frames of 64 KiB or more always go to its start and
// smaller ones cycle through its first 64 KiB.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "sdk/core/conduit.h"

namespace {

constexpr int32_t kRingBytes = 4 * 1024 * 1024;
constexpr size_t kConduitRewind = 64 * 1024;  // where the empty conduit's ring starts again
constexpr size_t kPage = 4096;

// The offset within its page of the conduit's ring: a frame's header names the ring position of the
// frame's first byte, and the first frame begins at the ring's start.
size_t ConduitRingPageOffset() {
  static const size_t offset = [] {
    CBufferConduit c;
    c.Create(kRingBytes, kNoFlowControl, 8192, kFramedConduit);
    uint8_t byte = 0;
    MediaFrameHeader h{};
    int32_t left = 0;
    c.Write(&byte, 1, kFrameEnds, 0, kFirstStream);
    c.ReadFrame(&byte, 1, &left, &h, 60);
    return size_t(reinterpret_cast<uintptr_t>(h.start) % kPage);
  }();
  return offset;
}

// size bytes that begin at the conduit ring's offset within a page.
class Block {
 public:
  explicit Block(size_t size)
      : base_(static_cast<uint8_t*>(std::aligned_alloc(kPage, (size + 2 * kPage - 1) / kPage * kPage))) {
    memset(data(), 0x5a, size);
  }
  uint8_t* data() { return base_.get() + ConduitRingPageOffset(); }

 private:
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t, Free> base_;
};

// The frame to write and the block to read it into, shared by the conduit and its peer.
struct Frame {
  explicit Frame(size_t size) : in(size), out(size) {}
  Block in, out;
};
Frame& FrameOf(size_t size) {
  static std::map<size_t, std::unique_ptr<Frame>> frames;
  auto& f = frames[size];
  if (!f) f = std::make_unique<Frame>(size);
  return *f;
}

}  // namespace

static void BM_ConduitWriteReadFrame(benchmark::State& state) {
  const int32_t size = int32_t(state.range(0));
  CBufferConduit c;
  c.Create(kRingBytes, kNoFlowControl, 8192, kFramedConduit);
  Frame& f = FrameOf(size_t(size));
  MediaFrameHeader h;
  int32_t left;
  for (auto _ : state) {
    c.Write(f.in.data(), size, kFrameEnds, 0, kFirstStream);
    benchmark::DoNotOptimize(c.ReadFrame(f.out.data(), size, &left, &h, 60));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * size);
}

static void BM_TwoMemcpy(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  Block ring{size_t(kRingBytes)};
  Frame& f = FrameOf(size);
  size_t offset = 0;
  for (auto _ : state) {
    if (offset >= kConduitRewind || offset + size > size_t(kRingBytes)) offset = 0;
    memcpy(ring.data() + offset, f.in.data(), size);
    memcpy(f.out.data(), ring.data() + offset, size);
    offset += size;
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

BENCHMARK(BM_ConduitWriteReadFrame)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_TwoMemcpy)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK_MAIN();
