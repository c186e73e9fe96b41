// A running median of the last 17 values: the values kept sorted, one
// replaced at a time.
#pragma once

#include <array>

namespace zent::engine::jobs {

class MedianWindow {
 public:
  static constexpr int kSize = 17;

  MedianWindow() { values_.fill(0.0); }

  // Sets all 17 values (any order) and sorts them.
  void assign(const double* values);

  // Removes the first value equal to `outgoing` (the last value when none of
  // the first 16 is) and inserts `incoming` in order.
  void replace(double outgoing, double incoming);

  double median() const { return values_[8]; }
  const std::array<double, kSize>& values() const { return values_; }

 private:
  std::array<double, kSize> values_;
};

}  // namespace zent::engine::jobs
