// The weighted least-squares line y = anchor + period * x that the grid
// measurements refit again and again.
#pragma once

#include <cmath>
#include <cstddef>

namespace zent::engine::analysis {

class WeightedLine {
 public:
  // Adds one point of weight u > 0.
  void add(double u, double x, double y) {
    su_ += u;
    sx_ += u * x;
    sxx_ += u * x * x;
    sy_ += u * y;
    sxy_ += u * x * y;
    ++count_;
  }

  // With two points or more and a determinant that is neither 0 nor NaN,
  // sets period and anchor and answers true; otherwise leaves them.
  bool solve(double& period, double& anchor) const {
    const double det = su_ * sxx_ - sx_ * sx_;
    if (count_ < 2 || det == 0 || std::isnan(det)) return false;
    period = (su_ * sxy_ - sx_ * sy_) / det;
    anchor = (sy_ - sx_ * period) / su_;
    return true;
  }

 private:
  double su_ = 0.0, sx_ = 0.0, sxx_ = 0.0, sy_ = 0.0, sxy_ = 0.0;
  size_t count_ = 0;
};

}  // namespace zent::engine::analysis
