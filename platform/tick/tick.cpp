/*
 * Derives both tick counters from one monotonic clock plus one shared offset.
 */
#include "platform/tick/tick.h"

#include <atomic>
#include <ctime>

namespace {
std::atomic<uint32_t> g_offset{0};
}

uint32_t GetTickCount() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t ms = uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
  // Both steps wrap modulo 2^32: with offset 0, 4294967296 ms reads as 0.
  return uint32_t(ms) + g_offset.load(std::memory_order_relaxed);
}

uint32_t timeGetTime() { return GetTickCount(); }

void SetTickOffsetForTesting(uint32_t offset_ms) { g_offset.store(offset_ms, std::memory_order_relaxed); }
