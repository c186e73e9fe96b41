// Copies between a block and a ring of size places: from place at (in
// [0, size)) on, going on at the ring's start past its end. count is at most
// size.
#pragma once

#include <algorithm>

namespace zent::dsp {

template <typename T, typename Index>
void copyIntoRing(const T* from, Index count, T* ring, Index size, Index at) {
  const Index first = std::min(count, size - at);
  std::copy_n(from, first, ring + at);
  std::copy_n(from + first, count - first, ring);
}

template <typename T, typename Index>
void copyOutOfRing(const T* ring, Index size, Index at, T* to, Index count) {
  const Index first = std::min(count, size - at);
  std::copy_n(ring + at, first, to);
  std::copy_n(ring, count - first, to + first);
}

}  // namespace zent::dsp
