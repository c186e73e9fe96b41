/*
 * Sorts a full window once, then keeps it sorted by shifting only the values between the outgoing
 * and incoming places, so the median is a plain read of the middle slot.
 */
#include "engine/jobs/stemvane/median_window.h"

#include <algorithm>

namespace zent::engine::jobs {

void MedianWindow::assign(const double* values) {
  std::copy(values, values + kSize, values_.begin());
  std::sort(values_.begin(), values_.end());
}

void MedianWindow::replace(double outgoing, double incoming) {
  int at = kSize - 1;
  for (int i = 0; i < kSize - 1; ++i) {
    if (values_[i] == outgoing) {
      at = i;
      break;
    }
  }
  // Close the gap toward where the incoming value belongs, then drop it in.
  int gap = at;
  // Only one side can be out of order: in 1 3 5, replacing 1 by 4 shifts 3 down.
  if (gap > 0 && incoming < values_[gap - 1]) {
    while (gap > 0 && incoming < values_[gap - 1]) {
      values_[gap] = values_[gap - 1];
      --gap;
    }
  } else {
    while (gap < kSize - 1 && values_[gap + 1] < incoming) {
      values_[gap] = values_[gap + 1];
      ++gap;
    }
  }
  values_[gap] = incoming;
}

}  // namespace zent::engine::jobs
