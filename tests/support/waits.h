// Waits for other threads in tests, polling every millisecond.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace zent::test {

// Whether done() became true within ms milliseconds.
inline bool waitUntil(const std::function<bool()>& done, int ms = 5000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A stress loop's condition: true for the first 0.4 s after begun, then while
// unfinished() holds (the other threads have not yet done their share on a
// loaded machine), for at most 20 s in all.
inline bool stillBusy(std::chrono::steady_clock::time_point begun, const std::function<bool()>& unfinished) {
  const auto elapsed = std::chrono::steady_clock::now() - begun;
  if (elapsed < std::chrono::milliseconds(400)) return true;
  return elapsed < std::chrono::seconds(20) && unfinished();
}

}  // namespace zent::test
