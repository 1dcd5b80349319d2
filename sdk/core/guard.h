// No exception ever crosses an export: each export body runs inside Guard, which turns an escaping
// exception (out of memory, mostly) into the export's failure value.
#pragma once

#include <utility>

template <typename R, typename F>
R Guard(R failure, F&& body) noexcept {
  try {
    return std::forward<F>(body)();
  } catch (...) {
    return failure;
  }
}

template <typename F>
void GuardVoid(F&& body) noexcept {
  try {
    std::forward<F>(body)();
  } catch (...) {
  }
}
