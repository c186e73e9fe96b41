// The modified Bessel function of the first kind, order 0, that the Kaiser
// windows of the filter designs use.
#pragma once

namespace zent::maths {

// I0(x) by its power series: term k is term k-1 times (x / 2k)^2. Stops after
// maxTerms terms or once a term falls below tolerance times the sum. Pure and
// allocation-free.
inline double besselI0(double x, int maxTerms = 79, double tolerance = 1e-18) {
  double sum = 1.0;
  double term = 1.0;
  for (int k = 1; k <= maxTerms; ++k) {
    const double q = x / (2 * k);
    term = term * (q * q);
    sum = sum + term;
    if (term < sum * tolerance) break;
  }
  return sum;
}

}  // namespace zent::maths
