#include "engine/jobs/stretch/interpolated_read.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "engine/foundations/maths/maths.h"

namespace zent::engine::jobs {

namespace {

constexpr int kEntriesPerCrossing = 512;
constexpr int kCrossings = 16;
constexpr size_t kEntries = kEntriesPerCrossing * kCrossings + 2;
constexpr double kBeta = 10.0;
constexpr double kPi = 3.141592653589793;
// Beyond this a position cannot become an index.
constexpr double kIndexLimit = 4611686018427387904.0;  // 2^62

// Modified Bessel function of the first kind, order 0, by its power series.
double besselI0(double y) {
  double term = 1.0;
  double sum = 1.0;
  for (int d = 2; d <= 78; d += 2) {
    const double half = y / d;
    term *= half * half;
    sum += term;
    if (term < sum * 1e-12) break;
  }
  return sum;
}

std::vector<double> buildKernel() {
  std::vector<double> table(kEntries, 0.0);
  const double i0Beta = besselI0(kBeta);
  for (size_t i = 0; i + 1 < kEntries; ++i) {
    const double x = static_cast<double>(i) * (1.0 / kEntriesPerCrossing);
    const double sinc = x == 0 ? 1.0 : maths::sin(kPi * x) / (kPi * x);
    const double scaled = x * 0.0625;
    const double under = 1.0 - scaled * scaled;
    const double root = under > 0 ? std::sqrt(under) : 0.0;
    table[i] = sinc * besselI0(kBeta * root) / i0Beta;
  }
  return table;
}

void copyExact(const float* values, size_t length, size_t count, float* out, double start) {
  // Output i copies values[start + i] where that lies inside the channel.
  const double n = static_cast<double>(count);
  const double from = std::clamp(-start, 0.0, n);
  const double to = std::clamp(static_cast<double>(length) - start, from, n);
  const size_t first = static_cast<size_t>(from);
  const size_t last = static_cast<size_t>(to);
  std::fill(out, out + first, 0.0f);
  if (last > first) std::copy_n(values + static_cast<size_t>(start + from), last - first, out + first);
  std::fill(out + last, out + count, 0.0f);
}

}  // namespace

const std::vector<double>& interpolationKernel() {
  static const std::vector<double> table = buildKernel();
  return table;
}

void readInterpolated(const float* values, size_t length, size_t count, float* out, double step, double start) {
  if (step == 1.0 && std::isfinite(start) && start == std::floor(start)) {
    copyExact(values, length, count, out, start);
    return;
  }
  const double* T = interpolationKernel().data();
  const double c = std::fabs(step) > 1.0 ? 1.0 / std::fabs(step) : 1.0;
  const double reach = kCrossings / c;
  const double last = static_cast<double>(length) - 1.0;
  const auto weight = [&](double p, double q) {
    const double r = std::fabs(p - q) * c * kEntriesPerCrossing;
    const size_t j = static_cast<size_t>(r);
    return j + 1 < kEntries ? T[j] + (r - static_cast<double>(j)) * (T[j + 1] - T[j]) : NAN;
  };
  for (size_t i = 0; i < count; ++i) {
    const double p = static_cast<double>(i) * step + start;
    const double lo = std::ceil(p - reach);
    const double hi = std::floor(p + reach);
    if (!(lo <= hi && hi >= 0 && lo <= last && lo > -kIndexLimit && hi < kIndexLimit)) {
      out[i] = 0.0f;
      continue;
    }
    const int64_t qLo = static_cast<int64_t>(lo);
    const int64_t qHi = static_cast<int64_t>(hi);
    const int64_t inLo = std::max<int64_t>(qLo, 0);
    const int64_t inHi = std::min<int64_t>(qHi, static_cast<int64_t>(length) - 1);
    double sum = 0.0;
    double acc = 0.0;
    for (int64_t q = qLo; q < inLo; ++q) sum += weight(p, static_cast<double>(q));
    for (int64_t q = inLo; q <= inHi; ++q) {
      const double w = weight(p, static_cast<double>(q));
      sum += w;
      acc += static_cast<double>(values[q]) * w;
    }
    for (int64_t q = inHi + 1; q <= qHi; ++q) sum += weight(p, static_cast<double>(q));
    out[i] = sum == 0.0 ? 0.0f : static_cast<float>(acc / sum);
  }
}

}  // namespace zent::engine::jobs
