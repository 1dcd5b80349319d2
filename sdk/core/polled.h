// A field that one thread writes and others poll. The SDK's workers read settings and flags that the
// host's thread writes with plain stores, and the host reads state that the workers write; each such
// field is a relaxed atomic of the same size, read and written like a plain integer.
#pragma once

#include <atomic>

template <typename T>
class Polled {
 public:
  constexpr Polled(T v = T()) noexcept : v_(v) {}
  Polled(const Polled&) = delete;
  Polled& operator=(const Polled&) = delete;

  operator T() const noexcept { return v_.load(std::memory_order_relaxed); }
  Polled& operator=(T v) noexcept {
    v_.store(v, std::memory_order_relaxed);
    return *this;
  }
  T load() const noexcept { return v_.load(std::memory_order_relaxed); }
  // Sequentially consistent forms, for the few handshakes where one thread stores a field and then
  // reads another that the other thread stores before reading the first (store, then load, on both
  // sides): at least one of the two then sees the other's store.
  void store_ordered(T v) noexcept { v_.store(v, std::memory_order_seq_cst); }
  T load_ordered() const noexcept { return v_.load(std::memory_order_seq_cst); }
  T exchange(T v) noexcept { return v_.exchange(v, std::memory_order_relaxed); }
  T fetch_add(T v) noexcept { return v_.fetch_add(v, std::memory_order_relaxed); }
  T fetch_or(T v) noexcept { return v_.fetch_or(v, std::memory_order_relaxed); }
  T fetch_and(T v) noexcept { return v_.fetch_and(v, std::memory_order_relaxed); }

 private:
  std::atomic<T> v_;
  static_assert(std::atomic<T>::is_always_lock_free);
};
