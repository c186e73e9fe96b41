// FNV-1a over the bytes of sample arrays: pins an output bit for bit to a
// hash taken once, so faster code must give exactly the same numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zent::test {

constexpr uint64_t kFnvStart = 14695981039346656037ull;

inline uint64_t fnv1a(const void* data, size_t bytes, uint64_t hash = kFnvStart) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < bytes; ++i) hash = (hash ^ p[i]) * 1099511628211ull;
  return hash;
}

template <typename T>
uint64_t fnv1a(const std::vector<T>& values, uint64_t hash = kFnvStart) {
  return fnv1a(values.data(), values.size() * sizeof(T), hash);
}

}  // namespace zent::test
