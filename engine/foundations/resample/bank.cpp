/*
 * Designs the windowed-sinc tables that resampling reads, and keeps one for each pair of rates.
 * bankFor looks the pair up under a lock; on a miss, planBank chooses the number of rows and the
 * cutoff, designBank fills the table and the result is cached. Whole-number rates with a small
 * enough ratio get one row per output phase, other rates a fixed fine grid.
 */
#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "engine/foundations/maths/maths.h"
#include "engine/foundations/resample/resample.h"
#include "engine/foundations/maths/bessel.h"

namespace zent::engine::src {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kBeta = 18.877260000000003;  // 0.1102 * (180 - 8.7)
constexpr double kMaxCoefficients = 268435456;  // 2^28
constexpr int32_t kInterpolatingPhases = 4096;

std::atomic<uint64_t> designs{0};

// Whole number nearest to x, halves upwards.
double roundHalfUp(double x) {
  // 2.5 has ceiling 3 and gives 3; 2.4 also has ceiling 3, but 2.5 > 2.4, so it gives 2.
  const double c = std::ceil(x);
  return c - 0.5 <= x ? c : c - 1;
}

// Banks sit behind pointers, so the addresses bankFor hands out stay valid as the map grows.
struct BankCache {
  std::mutex mutex;
  std::map<std::pair<double, double>, std::unique_ptr<RateBank>> banks;
};

BankCache& bankCache() {
  static BankCache cache;
  return cache;
}

// Taps per row for a cutoff scale; 0 when the transition band collapses
// or the table would pass 2^28 coefficients.
double designTaps(int32_t phases, int32_t extraRows, double scale) {
  // The transition band sets the row length, which is always even: at scale 1 it is 0.5 - 0.465 =
  // 0.035 wide and gives 346 taps, at scale 0.5 half as wide and gives 688.
  const double p = 0.93 * scale * 0.5;
  const double q = scale * 0.5;
  const double tapsValue = std::ceil(172.05 / ((q - p) * 6.283185307179586 * 2.285) * 0.5) * 2 + 2;
  // Negated so that NaN fails too; an infinite length is caught by the size limit below.
  if (!(tapsValue >= 2)) return 0;
  const double rows = static_cast<double>(phases) + extraRows;
  if (!(rows >= 1) || rows * tapsValue > kMaxCoefficients) return 0;
  return tapsValue;
}

// The shape of the bank for a pair of usable rates.
struct BankPlan {
  bool exact = false;
  double wholeFrom = 0, g = 0, t = 0;
  int32_t phases = 0, extraRows = 0;
  double scale = 0;
};

BankPlan planBank(double from, double to) {
  BankPlan plan;
  plan.wholeFrom = roundHalfUp(from);
  const double wholeTo = roundHalfUp(to);
  double g = plan.wholeFrom;
  if (wholeTo != 0) {
    double a = plan.wholeFrom, b = wholeTo;
    while (b != 0) {
      const double r = std::fmod(a, b);
      a = b;
      b = r;
    }
    g = a;
  }
  plan.g = g;
  plan.t = wholeTo / g;
  // From 44100 to 48000, g is 300 and t is 160, so 160 rows cover every output position. Rates
  // that both round to 0 make t NaN, but they are not whole, so t goes unused.
  plan.exact = from == std::trunc(from) && to == std::trunc(to) && plan.t <= kInterpolatingPhases;
  plan.phases = plan.exact ? static_cast<int32_t>(plan.t) : kInterpolatingPhases;
  plan.extraRows = plan.exact ? 0 : 1;
  plan.scale = std::min(1.0, to / from);
  return plan;
}

bool usableRates(double from, double to) {
  return std::isfinite(from) && from > 0 && std::isfinite(to) && to > 0;
}

}  // namespace

uint64_t banksDesigned() { return designs.load(); }

bool designBank(int32_t phases, int32_t extraRows, Bank& bank, double scale) {
  const double tapsValue = designTaps(phases, extraRows, scale);
  if (tapsValue == 0) return false;
  const double rows = static_cast<double>(phases) + extraRows;
  const int32_t taps = static_cast<int32_t>(tapsValue);
  const int64_t rowCount = static_cast<int64_t>(rows);

  const double i0Beta = maths::besselI0(kBeta, 499, 1e-21);
  try {
    bank.coefficients.assign(static_cast<size_t>(rowCount) * taps, 0.0);
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }

  const int32_t half = taps / 2;
  const double u = ((scale * 0.5) + (0.93 * scale * 0.5)) * 0.5 * 2;
  for (int64_t j = 0; j < rowCount; ++j) {
    const double phi = static_cast<double>(j) / phases;
    double* row = bank.coefficients.data() + j * taps;
    double sum = 0;
    for (int32_t k = 0; k < taps; ++k) {
      // With 346 taps at phi 0, a runs from -172 to 173 and is 0 at k = 172, which is the lead
      // stored below. The last tap then has t = 1 and gets window 0.
      const double a = static_cast<double>(k - half + 1) - phi;
      const double t = a / half;
      const double w = std::fabs(t) < 1 ? maths::besselI0(kBeta * std::sqrt(1 - t * t), 499, 1e-21) / i0Beta : 0.0;
      const double x = a * u;
      double sinc = 1;
      if (x != 0) {
        const double xPi = x * kPi;
        sinc = zent::maths::sin(xPi) / xPi;
      }
      const double c = w * (sinc * u);
      row[k] = c;
      sum = sum + c;
    }
    // Dividing each row by its own sum gives every phase the same gain of 1 for a constant input.
    for (int32_t k = 0; k < taps; ++k) row[k] = row[k] / sum;
  }
  bank.taps = taps;
  bank.lead = half - 1;
  bank.phases = phases;
  designs.fetch_add(1);
  return true;
}

const RateBank* bankFor(double from, double to) {
  if (!usableRates(from, to)) return nullptr;
  BankCache& cache = bankCache();
  // Held through the design as well, so threads asking for the same pair wait and share one bank.
  std::lock_guard<std::mutex> lock(cache.mutex);
  const auto key = std::make_pair(from, to);
  if (auto found = cache.banks.find(key); found != cache.banks.end()) return found->second.get();

  const BankPlan plan = planBank(from, to);

  std::unique_ptr<RateBank> bank;
  try {
    bank = std::make_unique<RateBank>();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  if (!designBank(plan.phases, plan.extraRows, *bank, plan.scale)) return nullptr;
  bank->step = from / to;
  if (plan.exact) {
    // convolveBank takes the exact path where ratioTo > 0, so the ratio is set for exact plans
    // alone: 160 and 147 from 44100 to 48000.
    bank->ratioTo = plan.t;
    bank->ratioFrom = plan.wholeFrom / plan.g;
  }
  const RateBank* result = bank.get();
  try {
    cache.banks.emplace(key, std::move(bank));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return result;
}

// Repeats only the sizing, without allocating, so that Converter can tell lack of memory from
// rates that have no bank.
bool bankDesignable(double from, double to) {
  if (!usableRates(from, to)) return false;
  const BankPlan plan = planBank(from, to);
  return designTaps(plan.phases, plan.extraRows, plan.scale) > 0;
}

}  // namespace zent::engine::src
