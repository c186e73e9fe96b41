// A stable sort that never allocates (std::stable_sort may ask for a
// buffer): insertion sort, for the short, nearly ordered event lists of one
// block on the device thread.
#pragma once

#include <utility>

namespace zent::engine::live {

template <typename It, typename Less>
void sortInPlace(It first, It last, Less less) {
  if (first == last) return;
  for (It i = first + 1; i != last; ++i) {
    auto value = std::move(*i);
    It j = i;
    while (j != first && less(value, *(j - 1))) {
      *j = std::move(*(j - 1));
      --j;
    }
    *j = std::move(value);
  }
}

}  // namespace zent::engine::live
