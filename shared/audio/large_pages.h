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

}  // namespace zent
