/*
 * Maps and unmaps the block, changing data_ and size_ together, so that a zero-size or failed
 * construction, a move and a reset all leave the same empty state.
 */
#include "sdk/core/big_buffer.h"

#include <sys/mman.h>

#include <utility>

BigBuffer::BigBuffer(size_t size) {
  if (size == 0) return;
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return;
  data_ = static_cast<uint8_t*>(p);
  size_ = size;
}

BigBuffer::BigBuffer(BigBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

BigBuffer& BigBuffer::operator=(BigBuffer&& other) noexcept {
  // Without this test a self-move would unmap the block.
  if (this != &other) {
    reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void BigBuffer::reset() {
  if (!data_) return;
  munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}
