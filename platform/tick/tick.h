// Millisecond tick counters. Both counters are 32-bit and wrap after about 49.7 days; callers take
// differences as unsigned 32-bit values (now - then), which stay right across the wrap.
#pragma once

#include <cstdint>

// Milliseconds of the monotonic clock, truncated to 32 bits, plus the test offset.
uint32_t GetTickCount();
// The multimedia timer: the same clock as GetTickCount.
uint32_t timeGetTime();

// Shifts both counters, so that tests can run across the 2^32 wrap. Not for production use.
void SetTickOffsetForTesting(uint32_t offset_ms);
