// BigBuffer: a large, long-lived block of a client (conduit ring, frame buffers, recording buffers)
// in an anonymous mapping of its own, given back to the system whole when it is freed.
//
// Why not malloc: glibc serves a block this size by mmap only while it is above its mmap threshold,
// and it raises that threshold to the size of every mapped block freed, up to 32 MiB. After the first
// client stops, every later ring and buffer comes from malloc's arenas, where freed blocks stay
// resident and fragment: a host that starts and stops clients for hours grows by megabytes an hour
// with nothing leaked. A mapping of its own costs only the pages that were written, and all of them
// go back at the free. The library must not change the host's allocator (mallopt), so it maps these
// blocks itself.
//
// The block starts zero-filled. Move-only; an empty BigBuffer holds nothing (get() is null).
#pragma once

#include <cstddef>
#include <cstdint>

class BigBuffer {
 public:
  BigBuffer() = default;
  // size bytes; empty when size is 0 or the system refuses the mapping (callers treat that as an
  // allocation failure).
  explicit BigBuffer(size_t size);
  ~BigBuffer() { reset(); }
  BigBuffer(BigBuffer&& other) noexcept;
  BigBuffer& operator=(BigBuffer&& other) noexcept;
  BigBuffer(const BigBuffer&) = delete;
  BigBuffer& operator=(const BigBuffer&) = delete;

  uint8_t* get() const { return data_; }
  size_t size() const { return size_; }
  explicit operator bool() const { return data_ != nullptr; }
  // Unmaps the block; empty afterwards.
  void reset();

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};
