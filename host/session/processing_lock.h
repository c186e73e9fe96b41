// Keeps the audio side (the reader and lane threads) and the main side apart
// around the plug-in. Audio-side callers enter and leave; several may be
// inside together. The main side takes the lock exclusively when it must
// change the plug-in's activation or call it outside processing.
//
// Waiting is polite: 64 sched_yield calls, then sleeps of 100 us. enter and
// tryEnter never allocate; they make system calls only while they wait.
#pragma once

#include <atomic>
#include <cstdint>

namespace zent::host {

class ProcessingLock {
 public:
  // Audio side: waits until the main side does not hold the lock.
  void enter();
  // Audio side: one attempt; false when the main side holds the lock.
  bool tryEnter();
  void leave();
  // Main side: true once no audio-side caller is inside. limitNs < 0 waits
  // without end; 0 tries once; otherwise gives up after limitNs, leaving the
  // lock free again.
  bool lockExclusive(int64_t limitNs);
  void unlockExclusive();

 private:
  std::atomic<int32_t> users{0};
  std::atomic<bool> exclusive{false};
};

}  // namespace zent::host
