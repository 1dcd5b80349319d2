/*
 * Checks that a BigBuffer owns one zeroed memory block, costs no physical pages until it is
 * written, turns into an empty buffer when a size cannot be had, and unmaps its block on reset,
 * destruction or replacement. Mapped asks the kernel about the address range itself, so a block
 * that was merely forgotten still counts as mapped. The tests therefore save the raw address
 * before the buffer lets go of it.
 */
#include "sdk/core/big_buffer.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace {

size_t PageSize() { return size_t(sysconf(_SC_PAGESIZE)); }

// Whether every page of [p, p + size) is mapped in this process: mincore fails with ENOMEM on a
// range that is not (wholly) mapped. Residency is reported per page.
bool Mapped(const uint8_t* p, size_t size, std::vector<unsigned char>* resident = nullptr) {
  // mincore fills one byte per page, so a partly used last page needs its own entry: 4097 bytes on
  // 4096-byte pages take 2.
  const size_t pages = (size + PageSize() - 1) / PageSize();
  std::vector<unsigned char> v(pages);
  const bool ok = mincore(const_cast<uint8_t*>(p), size, v.data()) == 0;
  if (resident) *resident = v;
  return ok;
}

TEST(BigBuffer, HoldsAZeroFilledWritableBlockOfExactlyItsSizeThatCostsOnlyTheWrittenPages) {
  for (const size_t size : {size_t(3), size_t(4097), size_t(512 * 1024), size_t(4 * 1024 * 1024 + 12)}) {
    SCOPED_TRACE(size);
    BigBuffer b(size);
    ASSERT_TRUE(b);
    ASSERT_NE(b.get(), nullptr);
    EXPECT_EQ(b.size(), size);
    std::vector<unsigned char> resident;
    // Has to come before the first access below, as even a read can bring a page in.
    ASSERT_TRUE(Mapped(b.get(), size, &resident));
    size_t pages_in = 0;
    // Only the lowest bit of each byte tells residency; mincore leaves the others undefined.
    for (unsigned char r : resident) pages_in += r & 1;
    EXPECT_EQ(pages_in, 0u) << "a fresh block must not be written ahead of its user";
    EXPECT_EQ(b.get()[0], 0);
    EXPECT_EQ(b.get()[size - 1], 0);
    b.get()[0] = 0xA5;
    b.get()[size - 1] = 0x5A;
    EXPECT_EQ(b.get()[0], 0xA5);
    EXPECT_EQ(b.get()[size - 1], 0x5A);
  }
}

TEST(BigBuffer, AnEmptyOrImpossibleSizeGivesAnEmptyBufferNotACrash) {
  for (const size_t size : {size_t(0), std::numeric_limits<size_t>::max(), std::numeric_limits<size_t>::max() / 2}) {
    SCOPED_TRACE(size);
    BigBuffer b(size);
    EXPECT_FALSE(b);
    EXPECT_EQ(b.get(), nullptr);
    EXPECT_EQ(b.size(), 0u);
    b.reset();  // harmless on an empty buffer
    EXPECT_FALSE(b);
  }
  BigBuffer defaulted;
  EXPECT_FALSE(defaulted);
}

TEST(BigBuffer, ResetAndDestructionGiveTheMappingBack) {
  constexpr size_t kSize = 1 << 20;
  const uint8_t* seen = nullptr;
  {
    BigBuffer b(kSize);
    ASSERT_TRUE(b);
    seen = b.get();
    b.get()[100] = 1;
    b.reset();
    EXPECT_FALSE(b);
    EXPECT_EQ(b.size(), 0u);
    // The old address is only looked up here, not dereferenced.
    EXPECT_FALSE(Mapped(seen, kSize));
    b = BigBuffer(kSize);
    ASSERT_TRUE(b);
    seen = b.get();
  }
  EXPECT_FALSE(Mapped(seen, kSize));
}

TEST(BigBuffer, MovingHandsTheBlockOverAndAssigningFreesTheOldOne) {
  constexpr size_t kSize = 256 * 1024;
  BigBuffer a(kSize);
  ASSERT_TRUE(a);
  a.get()[7] = 42;
  uint8_t* const block = a.get();

  BigBuffer b(std::move(a));
  EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move): the moved-from state is part of the contract
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(b.get(), block);
  EXPECT_EQ(b.size(), kSize);
  EXPECT_EQ(b.get()[7], 42);

  // Twice the size, so that size() shows which block c holds after the assignment.
  BigBuffer c(2 * kSize);
  ASSERT_TRUE(c);
  uint8_t* const replaced = c.get();
  c = std::move(b);
  EXPECT_FALSE(Mapped(replaced, 2 * kSize)) << "the block c held before the assignment must be unmapped";
  EXPECT_FALSE(b);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(c.get(), block);
  EXPECT_EQ(c.size(), kSize);
  EXPECT_TRUE(Mapped(block, kSize));

  // Going through a reference avoids the compiler's warning about an explicit self-move.
  BigBuffer& self = c;
  c = std::move(self);
  EXPECT_EQ(c.get(), block) << "assigning a buffer to itself keeps its block";
  EXPECT_TRUE(Mapped(block, kSize));
  EXPECT_EQ(c.get()[7], 42);
}

}  // namespace
