// Single, untorn accesses to words of a shared file mapping that another
// process reads at its own pace. Data words are relaxed; the word that
// guards them (sequence counter, stamp, written count) is stored with
// release and loaded with acquire. A writer that rewrites guarded data calls
// publishFence after marking the data as being written, and a reader calls
// readFence before it loads the guard a second time: together they keep the
// data stores between the two guard stores (the sequence-lock pattern).
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace zent::engine::live::mapped {

template <typename Word>
struct Bits {
  using type = Word;
};
template <>
struct Bits<double> {
  using type = uint64_t;
};
template <>
struct Bits<float> {
  using type = uint32_t;
};
template <>
struct Bits<int64_t> {
  using type = uint64_t;
};
template <>
struct Bits<int32_t> {
  using type = uint32_t;
};

template <typename Word>
inline std::atomic_ref<typename Bits<Word>::type> at(uint8_t* base, size_t offset) {
  return std::atomic_ref<typename Bits<Word>::type>(*reinterpret_cast<typename Bits<Word>::type*>(base + offset));
}

template <typename Word>
inline void put(uint8_t* base, size_t offset, Word value, std::memory_order order = std::memory_order_relaxed) {
  at<Word>(base, offset).store(std::bit_cast<typename Bits<Word>::type>(value), order);
}

template <typename Word>
inline Word get(uint8_t* base, size_t offset, std::memory_order order = std::memory_order_relaxed) {
  return std::bit_cast<Word>(at<Word>(base, offset).load(order));
}

// ThreadSanitizer does not model fences; every access here is atomic, so it
// has nothing to report either way.
#if defined(__SANITIZE_THREAD__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wtsan"
#endif
// Release: a guard stored before it is visible before any data stored after.
inline void publishFence() { __atomic_thread_fence(__ATOMIC_RELEASE); }
// Acquire: data loaded before it is not newer than a guard loaded after.
inline void readFence() { __atomic_thread_fence(__ATOMIC_ACQUIRE); }
#if defined(__SANITIZE_THREAD__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace zent::engine::live::mapped
