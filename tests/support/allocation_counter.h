// Counts calls of the global operator new and delete on this thread while a
// CountAllocations object lives. The counting replacements are defined in
// allocation_counter.cpp; link the zent_allocation_counter object library.
#pragma once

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

}  // namespace zent::test
