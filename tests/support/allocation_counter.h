// Counts calls of the global operator new and delete on this thread while a
// CountAllocations object lives. The counting replacements are defined in
// allocation_counter.cpp; link the zent_allocation_counter object library.
#pragma once

#include <atomic>

namespace zent::test {

class CountAllocations {
 public:
  CountAllocations();
  ~CountAllocations();
  CountAllocations(const CountAllocations&) = delete;
  CountAllocations& operator=(const CountAllocations&) = delete;

  // Allocations and frees made on this thread since construction.
  long count() const;

 private:
  long start;
  bool wasArmed;
};

// For a thread the test does not own, such as a device's period thread:
// armThread, called on that thread (from inside a callback), adds every
// allocation and free the thread makes from then on to `count`, until
// disarmThread is called on the same thread. Another thread may read
// `count` at any time.
void armThread(std::atomic<long>& count);
void disarmThread();

// While an object lives, every allocation on this thread of more than
// `bytes` bytes throws std::bad_alloc, as an exhausted memory would.
class FailLargeAllocations {
 public:
  explicit FailLargeAllocations(unsigned long bytes);
  ~FailLargeAllocations();
  FailLargeAllocations(const FailLargeAllocations&) = delete;
  FailLargeAllocations& operator=(const FailLargeAllocations&) = delete;

 private:
  unsigned long previous;
};

}  // namespace zent::test
