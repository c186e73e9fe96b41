// Asks the kernel for 2 MiB pages over a large buffer that is not yet touched,
// so that filling it costs a few hundred page faults instead of one per 4 KiB.
// Buffers under 4 MiB, and systems without the advice, are left as they are.
// Call it after reserving and before writing.
#pragma once

#include <cstddef>
#include <vector>

namespace zent {

void preferLargePages(void* data, size_t bytes);

// The whole capacity of a vector.
template <typename T>
void preferLargePages(std::vector<T>& buffer) {
  preferLargePages(buffer.data(), buffer.capacity() * sizeof(T));
}

// A whole-recording buffer of `size` copies of `value`, asked onto large
// pages before it is first filled.
template <typename T>
std::vector<T> wholeBuffer(size_t size, T value) {
  std::vector<T> buffer;
  buffer.reserve(size);
  preferLargePages(buffer);
  buffer.assign(size, value);
  return buffer;
}

// The same holding a copy of [first, last), converted to T.
template <typename T, typename Iterator>
std::vector<T> wholeBuffer(Iterator first, Iterator last) {
  std::vector<T> buffer;
  buffer.reserve(static_cast<size_t>(last - first));
  preferLargePages(buffer);
  buffer.assign(first, last);
  return buffer;
}

}  // namespace zent
