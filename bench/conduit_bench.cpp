// Conduit throughput: one frame written and read back, against the floor of two memcpy of the same
// bytes (one copy in, one copy out is all the conduit may cost).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "sdk/conduit/conduit.h"

static void BM_ConduitWriteReadFrame(benchmark::State& state) {
  const int32_t size = int32_t(state.range(0));
  CBufferConduit c;
  c.Create(4 * 1024 * 1024, 0, 8192, 1);
  std::vector<uint8_t> in(size, 0x5a), out(size);
  MediaFrameHeader h;
  int32_t left;
  for (auto _ : state) {
    c.Write(in.data(), size, 1, 0, 0);
    benchmark::DoNotOptimize(c.ReadFrame(out.data(), size, &left, &h, 60));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * size);
}

static void BM_TwoMemcpy(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  // A ring of the conduit's size, so that the copies touch memory the same way.
  std::vector<uint8_t> in(size, 0x5a), ring(4 * 1024 * 1024), out(size);
  size_t offset = 0;
  for (auto _ : state) {
    if (offset + size > ring.size()) offset = 0;
    memcpy(ring.data() + offset, in.data(), size);
    memcpy(out.data(), ring.data() + offset, size);
    offset += size;
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

BENCHMARK(BM_ConduitWriteReadFrame)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_TwoMemcpy)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK_MAIN();
