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

// The heap bytes this thread takes while a CountBytes object lives: each
// block allocated adds its usable size, each block freed takes its size off
// again. held() is the net sum so far, peak() the largest it has been.
class CountBytes {
 public:
  CountBytes();
  ~CountBytes();
  CountBytes(const CountBytes&) = delete;
  CountBytes& operator=(const CountBytes&) = delete;

  long long held() const;
  long long peak() const;

 private:
  long long start;
  long long peakStart;
  bool wasCounting;
};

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
