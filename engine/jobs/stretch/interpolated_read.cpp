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

// The table as (value, slope to the next entry) pairs, so a weight is one
// load: entry j of the kernel plus the fraction times the same difference
// T[j + 1] - T[j] the linear interpolation forms.
struct KernelEntry {
  double value;
  double slope;
};

// Taps of one output: q from qLo to qHi, weights from |p - q| * c * 512.
struct Reach {
  double p;
  int64_t qLo, qHi;
};

class Reader {
 public:
  Reader(const std::vector<KernelEntry>& kernel, const float* values, size_t length, double step)
      : K_(kernel.data()),
        values_(values),
        length_(length),
        c_(std::fabs(step) > 1.0 ? 1.0 / std::fabs(step) : 1.0),
        reach_(kCrossings / c_) {}

  // False when the output is silence: no taps, or none inside the channel.
  bool reach(double p, Reach& r) const {
    const double lo = std::ceil(p - reach_);
    const double hi = std::floor(p + reach_);
    if (!(lo <= hi && hi >= 0 && lo < static_cast<double>(length_) && lo > -kIndexLimit && hi < kIndexLimit))
      return false;
    r = {p, static_cast<int64_t>(lo), static_cast<int64_t>(hi)};
    return true;
  }

  double weight(double p, int64_t q) const {
    const double r = std::fabs(p - static_cast<double>(q)) * c_ * kEntriesPerCrossing;
    // r is never negative: a signed conversion, which x86-64 makes in one instruction.
    const int64_t j = static_cast<int64_t>(r);
    if (j + 1 >= static_cast<int64_t>(kEntries)) return NAN;
    return K_[j].value + (r - static_cast<double>(j)) * K_[j].slope;
  }

  // Weights summed over every tap, samples only over those in the channel, in rising q.
  float one(const Reach& r) const {
    const int64_t inLo = std::max<int64_t>(r.qLo, 0);
    const int64_t inHi = std::min<int64_t>(r.qHi, static_cast<int64_t>(length_) - 1);
    double sum = 0.0, acc = 0.0;
    for (int64_t q = r.qLo; q < inLo; ++q) sum += weight(r.p, q);
    for (int64_t q = inLo; q <= inHi; ++q) {
      const double w = weight(r.p, q);
      sum += w;
      acc += static_cast<double>(values_[q]) * w;
    }
    for (int64_t q = inHi + 1; q <= r.qHi; ++q) sum += weight(r.p, q);
    return sum == 0.0 ? 0.0f : static_cast<float>(acc / sum);
  }

 private:
  const KernelEntry* K_;
  const float* values_;
  size_t length_;
  double c_;
  double reach_;
};

// The kernel and its pairs are built together, so whoever has the kernel
// also has what the reads use, and no read builds anything.
struct Kernel {
  std::vector<double> table;
  std::vector<KernelEntry> entries;
};

Kernel buildKernelWithEntries() {
  Kernel kernel{buildKernel(), std::vector<KernelEntry>(kEntries - 1)};
  const std::vector<double>& T = kernel.table;
  for (size_t j = 0; j + 1 < kEntries; ++j) kernel.entries[j] = {T[j], T[j + 1] - T[j]};
  return kernel;
}

const Kernel& kernel() {
  static const Kernel built = buildKernelWithEntries();
  return built;
}

}  // namespace

const std::vector<double>& interpolationKernel() { return kernel().table; }

void readInterpolated(const float* values, size_t length, size_t count, float* out, double step, double start) {
  if (step == 1.0 && std::isfinite(start) && start == std::floor(start)) {
    copyExact(values, length, count, out, start);
    return;
  }
  const Reader reader(kernel().entries, values, length, step);
  Reach r;
  for (size_t i = 0; i < count; ++i)
    out[i] = reader.reach(static_cast<double>(i) * step + start, r) ? reader.one(r) : 0.0f;
}

}  // namespace zent::engine::jobs
