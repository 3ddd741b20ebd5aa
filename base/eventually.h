// Waits in real time for a condition that other threads bring about, for tests. The bound is
// reached only when the code under test is broken, never by a slow machine.
#pragma once

#include <chrono>
#include <thread>

namespace base {

inline constexpr std::chrono::seconds kEventuallyBound{30};

template <class F>
bool Eventually(F f, std::chrono::nanoseconds bound = kEventuallyBound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return f();
}

}  // namespace base
