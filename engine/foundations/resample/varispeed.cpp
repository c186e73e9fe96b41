/*
 * Reads a channel at a constant speed from a fractional start, interpolating between the phases of
 * a filter bank whose cutoff falls as the speed rises above 1. resampleAt rounds that cutoff,
 * takes its bank from a small process-wide cache and runs the shared interpolation kernel;
 * interpolatedTap works out a single position with a bank the caller supplies. The cache is the
 * shared state here, and its mutex guards each lookup and change.
 */
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "engine/foundations/resample/resample.h"
#include "engine/foundations/resample/row_sum.h"

namespace zent::engine::src {

namespace {

constexpr int32_t kVarispeedPhases = 4096;
constexpr size_t kVarispeedBanks = 3;

struct VarispeedCache {
  std::mutex mutex;
  std::map<double, std::shared_ptr<const Bank>> banks;
};

VarispeedCache& varispeedCache() {
  static VarispeedCache cache;
  return cache;
}

// min(1, 1 / speed) rounded to the nearest multiple of 1/10000, halves
// upwards, decided exactly on 10000 * c by fused multiply-adds.
double varispeedCutoff(double speed) {
  const double c = speed == 0 ? 1.0 : std::min(1.0, 1 / speed);
  // The product is rounded before floor sees it, so e can be one off; the two loops move it to the
  // exact floor. Speed 1.5 gives e = 6666, the remainder passes one half, and the cutoff is
  // 0.6667.
  double e = std::floor(10000 * c);
  while (std::fma(10000, c, -e) < 0) e -= 1;
  while (std::fma(10000, c, -(e + 1)) >= 0) e += 1;
  return (std::fma(10000, c, -(e + 0.5)) >= 0 ? e + 1 : e) / 10000;
}

// The shared varispeed bank for a cutoff, designed on first use; null when the
// design fails.
std::shared_ptr<const Bank> varispeedBank(double cutoff) {
  VarispeedCache& cache = varispeedCache();
  // Held through the design as well, so two threads asking for the same new cutoff design it once.
  std::lock_guard<std::mutex> lock(cache.mutex);
  if (auto found = cache.banks.find(cutoff); found != cache.banks.end()) return found->second;
  try {
    auto bank = std::make_shared<Bank>();
    if (!designBank(kVarispeedPhases, 1, *bank, cutoff)) return nullptr;
    // A full cache is emptied whole; callers still reading an old bank keep it alive through their
    // shared_ptr.
    if (cache.banks.size() >= kVarispeedBanks) cache.banks.clear();
    cache.banks.emplace(cutoff, bank);
    return bank;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

double interpolatedTap(const Bank& bank, const float* in, uint64_t frames, double x) {
  const double whole = std::floor(x);
  const double first = whole - bank.lead;
  if (rows::outsideChannel(first, bank.taps, frames)) return 0;
  const double f = bank.phases * (x - whole);
  // For a tiny negative x the difference x - whole can round to 1, making f equal to phases; the
  // clamp then keeps the last row with d = 1, and rowA + taps is still the row after it.
  const double row = std::min(static_cast<double>(bank.phases - 1), std::floor(f));
  const double d = f - row;
  const double* rowA = bank.coefficients.data() + static_cast<int64_t>(row) * bank.taps;
  const int64_t at = static_cast<int64_t>(first);
  if (d == 0) return rows::rowSum(rowA, bank.taps, in, frames, at);
  double a = 0, b = 0;
  rows::rowSums(rowA, rowA + bank.taps, bank.taps, in, frames, at, a, b);
  return a + d * (b - a);
}

bool resampleAt(const float* in, uint64_t frames, uint64_t count, float* out, double speed, double start) {
  if (!std::isfinite(speed) || !std::isfinite(start) || speed < 0) return false;
  if (speed == 1 && start == std::floor(start)) {
    // Whole-sample reads; positions outside the channel are silence.
    for (uint64_t i = 0; i < count; ++i) {
      const double at = start + static_cast<double>(i);
      out[i] = at >= 0 && at < static_cast<double>(frames) ? in[static_cast<uint64_t>(at)] : 0.0f;
    }
    return true;
  }
  const double cutoff = varispeedCutoff(speed);
  // Very high speeds round to a cutoff of 0, for instance 30000, and are refused.
  if (!(cutoff > 0)) return false;
  const std::shared_ptr<const Bank> bank = varispeedBank(cutoff);
  if (!bank) return false;
  rows::interpolatedRun(*bank, in, frames, count,
                        [speed, start](uint64_t i) { return static_cast<double>(i) * speed + start; }, out);
  return true;
}

}  // namespace zent::engine::src
