// A std::vector allocator that starts every buffer on a 64-byte boundary, so
// that full-width vector loads of the transforms' arrays never straddle two
// cache lines. Callers make the arrays they hand to the transforms this way.
#pragma once

#include <cstddef>
#include <new>
#include <vector>

namespace zent::dsp {

template <typename T>
struct CacheLineAllocator {
  using value_type = T;
  static constexpr std::align_val_t kAlignment{64};

  CacheLineAllocator() = default;
  template <typename U>
  CacheLineAllocator(const CacheLineAllocator<U>&) noexcept {}

  T* allocate(std::size_t count) { return static_cast<T*>(::operator new(count * sizeof(T), kAlignment)); }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, kAlignment); }

  template <typename U>
  bool operator==(const CacheLineAllocator<U>&) const noexcept {
    return true;
  }
};

using AlignedDoubles = std::vector<double, CacheLineAllocator<double>>;

// The stride, in doubles, of a table of arrays of `count` values each whose
// rows all start on a cache line: count rounded up to a multiple of 8.
constexpr std::size_t cacheLineRow(std::size_t count) { return (count + 7) / 8 * 8; }

}  // namespace zent::dsp
