// Copies between a block and a ring of size places: from place at (in
// [0, size)) on, going on at the ring's start past its end. count is at most
// size. prefetchRing asks the nearest cache for such places and changes
// nothing.
#pragma once

#include <xmmintrin.h>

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

template <typename T, typename Index>
void prefetchRing(const T* ring, Index size, Index at, Index count) {
  const Index first = std::min(count, size - at);
  const auto span = [](const T* from, Index n) {
    const char* bytes = reinterpret_cast<const char*>(from);
    const size_t length = sizeof(T) * static_cast<size_t>(n);
    for (size_t b = 0; b < length; b += 64) _mm_prefetch(bytes + b, _MM_HINT_T0);
    if (length > 0) _mm_prefetch(bytes + length - 1, _MM_HINT_T0);
  };
  span(ring + at, first);
  span(ring, count - first);
}

}  // namespace zent::dsp
