// addGrain against a plain resampler written here: interpolation weights
// evaluated from the window and sinc formulas (not from the tables), a
// cosine window and the window-weighted mean.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/tune/kernel/grain.h"
#include "engine/tune/kernel/tables.h"
#include "tests/support/allocation_counter.h"

namespace {

using zent::tune::addGrain;

// A power of two, so that kMask wraps an index into the ring. The reference reads the same arrays
// without wrapping, so test positions must keep every tap inside 0 to 4095.
constexpr int kRing = 4096;
constexpr unsigned kMask = kRing - 1;

// d is the distance from the centre: 1 at d = 0 and 0 at d = half or -half (0.42 - 0.5 + 0.08).
// Nothing clamps it, and it rises again further out, so callers must keep d within the half-width.
double blackman(double d, double half) {
  return 0.42 + 0.5 * std::cos(M_PI * d / half) + 0.08 * std::cos(2 * M_PI * d / half);
}

// One tap of sub-table k of the bank of half-width h, normalised over its row.
double bankTap(int k, int h, int p, int t) {
  // Sub-tables 0 to 12 lower the cutoff by a sixth of an octave each: k = 6 gives 0.5, k = 12
  // gives 0.25. Number 13 stands outside that series with a fixed 0.9.
  const double cutoff = k < 13 ? std::pow(2.0, -k / 6.0) : 0.9;
  auto raw = [&](int tap) {
    const double d = p / 128.0 - (tap - h + 1);
    // At d = 0 the quotient would be 0/0; its limit is the cutoff. This happens at row 0 for tap h
    // - 1.
    return blackman(d, h) * (d == 0 ? cutoff : std::sin(cutoff * M_PI * d) / (M_PI * d));
  };
  // Dividing by the row's sum makes the taps add up to 1, so a constant signal keeps its level at
  // any cutoff.
  double sum = 0;
  for (int tap = 0; tap < 2 * h; ++tap) sum += raw(tap);
  return raw(t) / sum;
}

// Weight w[j] belongs to the sample at floor(v) + first + j.
struct Weights {
  int first;  // offset of the first weight from floor(v)
  std::vector<double> w;
};

// Covers the samples from floor(v) - 1 to floor(v) + 2. At t = 0 the weights are 0, 1, 0, 0, which
// makes a whole-sample step an exact copy; at t = 0.5 they are -0.0625, 0.5625, 0.5625, -0.0625.
Weights cubic(double t) {
  // Catmull-Rom in its textbook form.
  return {-1,
          {0.5 * (-t + 2 * t * t - t * t * t), 0.5 * (2 - 5 * t * t + 3 * t * t * t),
           0.5 * (t + 4 * t * t - 3 * t * t * t), 0.5 * (-t * t + t * t * t)}};
}

// Sixteen taps from floor(v) - 7 to floor(v) + 8. The formula is evaluated only at multiples of
// 1/128 and joined by straight lines: t = 0.3 gives 38.4, so row 38 with 0.4 of the way to row 39.
// Unlike bankTap, the row is not normalised.
Weights plainSinc(double t) {
  const int p = static_cast<int>(std::floor(128 * t));
  const double s = 128 * t - p;
  Weights out{-7, std::vector<double>(16)};
  for (int j = 0; j < 16; ++j) {
    auto at = [&](int row) {
      const double a = row / 128.0 - (j - 7);
      return a == 0 ? 1.0 : blackman(a, 8) * std::sin(M_PI * a) / (M_PI * a);
    };
    out.w[static_cast<size_t>(j)] = at(p) * (1 - s) + at(p + 1) * s;
  }
  return out;
}

// Picks the sub-table from the reading speed: 0 at exactly 1, 13 below 1, and 6 log2(scale) above
// 1. A scale of 1.37 gives about 2.725, so sub-table 2 blended 0.725 of the way to 3.
Weights banked(int h, double scale, double t) {
  int k = 13;
  double fraction = 0;
  if (scale == 1) {
    k = 0;
  } else if (scale > 1) {
    const double r = 6 * std::log2(scale);
    // Speeds of 4 and more stay on sub-table 12 with no blend. Without the limit, k + 1 would
    // reach 13, whose cutoff of 0.9 does not continue the series.
    k = r >= 12 ? 12 : static_cast<int>(std::floor(r));
    fraction = r >= 12 ? 0 : r - k;
  }
  const int p = static_cast<int>(std::floor(128 * t));
  const double s = 128 * t - p;
  Weights out{-(h - 1), std::vector<double>(static_cast<size_t>(2 * h))};
  for (int j = 0; j < 2 * h; ++j) {
    // Blends the two neighbouring sub-tables within one row first; the line after the lambda then
    // interpolates between rows p and p + 1.
    auto at = [&](int row) {
      const double a = bankTap(k, h, row, j);
      return fraction == 0 ? a : a + (bankTap(k + 1, h, row, j) - a) * fraction;
    };
    out.w[static_cast<size_t>(j)] = at(p) * (1 - s) + at(p + 1) * s;
  }
  return out;
}

// Does not wrap or check the index, so f + w.first and the taps after it must lie inside y.
double apply(const Weights& w, const std::vector<double>& y, long f) {
  double value = 0;
  for (size_t j = 0; j < w.w.size(); ++j) value += w.w[j] * y[static_cast<size_t>(f + w.first + static_cast<long>(j))];
  return value;
}

struct Signals {
  std::vector<double> src0, src1, low0, low1, add0, add1;
};

// The low and add signals are rounded to float before being stored as double, because addGrain
// receives them as float arrays. Both sides then read identical values.
Signals makeSignals() {
  Signals s;
  for (auto* v : {&s.src0, &s.src1, &s.low0, &s.low1, &s.add0, &s.add1}) v->resize(kRing);
  for (int n = 0; n < kRing; ++n) {
    s.src0[n] = 0.6 * std::sin(0.031 * n) + 0.3 * std::sin(0.47 * n + 1) + 0.1;
    s.src1[n] = 0.5 * std::cos(0.013 * n) - 0.2 * std::sin(1.3 * n);
    s.low0[n] = static_cast<float>(0.7 * std::sin(0.021 * n + 0.5));
    s.low1[n] = static_cast<float>(0.4 * std::sin(0.052 * n) + 0.05);
    s.add0[n] = static_cast<float>(0.1 * std::sin(2.1 * n));
    s.add1[n] = static_cast<float>(0.2 * std::cos(1.7 * n));
  }
  return s;
}

// The grain of one channel as the plain resampler reads it.
std::vector<double> referenceGrain(int type, const double* g, const std::vector<double>& src,
                                   const std::vector<double>& low, const std::vector<double>& add, double split) {
  const double at = g[0], source = g[1], scale = g[2];
  // The grain covers the whole output positions from ceil(at - left) to floor(at + right). With at
  // 500.3, left 40.2 and right 37.5 that is 461 to 537, so n = 77.
  const double g0 = std::ceil(at - g[3]);
  const long n = static_cast<long>(std::floor(at + g[4]) - g0) + 1;
  std::vector<double> out(static_cast<size_t>(n));
  const bool readsLow = type == 5 || (type == 4 && scale != 1);
  const std::vector<double>& y = readsLow ? low : src;
  for (long i = 0; i < n; ++i) {
    double v = (g0 + static_cast<double>(i) - at) * scale + source;
    // At unit speed the fraction is taken once from the first position and i is added to the
    // integer index. Recomputing v for each sample could round the fraction differently along the
    // grain.
    if (scale == 1) v = (g0 - at) + source;  // one set of weights, stepping whole samples
    const double f = std::floor(v);
    const double t = v - f;
    const long whole = static_cast<long>(f) + (scale == 1 ? i : 0);
    Weights w;
    if (type == 0 || (type == 1 && scale == 1)) {
      w = cubic(t);
    } else if (type == 1) {
      w = plainSinc(t);
    } else {
      w = banked(type == 3 ? 16 : 8, scale, t);
    }
    out[static_cast<size_t>(i)] = apply(w, y, whole);
  }
  // Away from unit speed, type 4 has read the low signal at the scaled speed; here the add signal
  // goes on top at unit speed, with one set of weights.
  if (type == 4 && scale != 1) {
    const double u = g0 - at + source;
    const Weights w = banked(8, 1, u - std::floor(u));
    // The split is measured from the grain's centre. With split 12.4, at 500.3 and g0 461, 51.7
    // gives m = 52: the first 52 samples step through add and the other 25 repeat the value at
    // index 51. If m is 0, nothing is added.
    const long m = std::clamp(static_cast<long>(std::floor(split + at - g0)) + 1, 0L, n);
    for (long i = 0; i < n; ++i) {
      const long from = std::min(i, m - 1);
      if (m > 0) out[static_cast<size_t>(i)] += apply(w, add, static_cast<long>(std::floor(u)) + from);
    }
  }
  return out;
}

// The length of 1024 matches the mask of 1023 that Fixture::add passes for the output.
struct Accumulators {
  std::vector<double> sum0 = std::vector<double>(1024, 0.0);
  std::vector<double> sum1 = std::vector<double>(1024, 0.0);
  std::vector<double> weight = std::vector<double>(1024, 0.0);
};

// The kernel cache and its keys persist between grains added through one Fixture. A key of -1
// marks a cache as unfilled.
struct Scratch {
  std::vector<double> g0 = std::vector<double>(400), g1 = std::vector<double>(400), w = std::vector<double>(400);
  std::vector<double> kernel = std::vector<double>(zent::tune::kKernelCache16 + 1, 0.0);
  Scratch() { resetKernel(); }
  void resetKernel() {
    kernel[zent::tune::kKernelCache8] = -1;
    kernel[zent::tune::kKernelCache16] = -1;
  }
};

// A test may overwrite s.src0 and s.src1 afterwards, since add passes those vectors directly. The
// float arrays are copies made in the constructor, so later changes to s.low0 and its like have no
// effect on addGrain.
struct Fixture {
  Signals s = makeSignals();
  std::vector<float> low0f, low1f, add0f, add1f;
  Scratch scratch;
  Fixture() {
    for (int n = 0; n < kRing; ++n) {
      low0f.push_back(static_cast<float>(s.low0[n]));
      low1f.push_back(static_cast<float>(s.low1[n]));
      add0f.push_back(static_cast<float>(s.add0[n]));
      add1f.push_back(static_cast<float>(s.add1[n]));
    }
  }
  // block: at, source, scale, left, right, split, dc factor, gain
  void add(const double* block, int type, Accumulators& acc, long scratchLength = 400, int dcIndex = -1,
           int gainIndex = -1) {
    // The literal 5 is the block index of the split. An index of -1 for the DC factor or the gain
    // means the block's value is not used.
    addGrain(block, 0, s.src0.data(), s.src1.data(), kMask, scratch.g0.data(), 0, scratch.g1.data(),
             scratch.w.data(), scratchLength, acc.sum0.data(), acc.sum1.data(), acc.weight.data(), 1023, type,
             scratch.kernel.data(), low0f.data(), low1f.data(), add0f.data(), add1f.data(), 5, dcIndex, gainIndex);
  }
};

// The two sides have separate lengths: 1 at x = 0, 0.5 half way along either side, and 0 from the
// edge outwards.
double cosineWindow(double x, double left, double right) {
  const double w = x < 0 ? -x / left : x / right;
  return w < 1 ? 0.5 + 0.5 * std::cos(M_PI * w) : 0.0;
}

TEST(TuneGrain, EveryTypeMatchesThePlainResampler) {
  for (int type = 0; type <= 5; ++type) {
    // The speeds cover unit speed, the table used below 1, a blend of two sub-tables, an exact hit
    // on sub-table 6, and the limit at 12.
    for (double scale : {1.0, 0.8, 1.37, 2.0, 4.5}) {
      Fixture fx;
      const double block[8] = {500.3, 1700.6, scale, 40.2, 37.5, 12.4, 1, 1};
      Accumulators acc;
      fx.add(block, type, acc);
      const auto ref0 = referenceGrain(type, block, fx.s.src0, fx.s.low0, fx.s.add0, block[5]);
      const auto ref1 = referenceGrain(type, block, fx.s.src1, fx.s.low1, fx.s.add1, block[5]);
      const double g0 = std::ceil(500.3 - 40.2);
      double total = 0, m0 = 0, m1 = 0;
      std::vector<double> window(ref0.size());
      for (size_t i = 0; i < ref0.size(); ++i) {
        window[i] = cosineWindow(g0 + static_cast<double>(i) - 500.3, 40.2, 37.5);
        total += window[i];
        // Gathers the window-weighted mean. Subtracting m0 / total from each sample before
        // windowing makes the finished grain sum to zero.
        m0 += ref0[i] * window[i];
        m1 += ref1[i] * window[i];
      }
      for (size_t i = 0; i < ref0.size(); ++i) {
        const size_t j = static_cast<size_t>(g0) + i;
        const double tol = type >= 2 ? 4e-6 : 2e-6;  // float banks; the window table's linear steps
        EXPECT_NEAR(acc.weight[j], window[i], 1.3e-6) << type << " " << scale << " " << i;
        EXPECT_NEAR(acc.sum0[j], (ref0[i] - m0 / total) * window[i], tol) << type << " " << scale << " " << i;
        EXPECT_NEAR(acc.sum1[j], (ref1[i] - m1 / total) * window[i], tol) << type << " " << scale << " " << i;
      }
      // Nothing outside the grain.
      EXPECT_EQ(acc.weight[static_cast<size_t>(g0) - 1], 0.0);
      EXPECT_EQ(acc.weight[static_cast<size_t>(g0) + ref0.size()], 0.0);
    }
  }
}

TEST(TuneGrain, WholeStepAtUnitSpeedCopiesTheSource) {
  Fixture fx;
  const double block[8] = {300, 1234, 1, 20, 20, 0, 0, 1};  // DC factor 0 keeps the mean
  Accumulators acc;
  fx.add(block, 0, acc, 400, 6, 7);
  // Output x reads source x + 934, because 1234 - 300 = 934. The cubic weights are then exactly 0,
  // 1, 0, 0, which is why equality is demanded rather than closeness.
  for (int x = 281; x <= 319; ++x) {
    EXPECT_EQ(acc.sum0[static_cast<size_t>(x)],
              fx.s.src0[static_cast<size_t>(x + 934)] * acc.weight[static_cast<size_t>(x)]);
  }
  EXPECT_EQ(acc.weight[300], 1.0);  // the centre
  EXPECT_EQ(acc.weight[280], 0.0);  // exactly `left` before it
}

TEST(TuneGrain, MeanRemovalAndGain) {
  Fixture fx;
  // A constant source equals its own weighted mean, so removing the mean must leave nothing at any
  // fraction or speed.
  std::fill(fx.s.src0.begin(), fx.s.src0.end(), 0.75);
  std::fill(fx.s.src1.begin(), fx.s.src1.end(), -0.5);
  const double block[8] = {300.5, 1234.25, 1.3, 20, 25, 0, 1, 1};
  Accumulators acc;
  fx.add(block, 0, acc);  // no DC index: the factor is 1
  double weight = 0;
  for (int x = 270; x < 330; ++x) {
    EXPECT_NEAR(acc.sum0[static_cast<size_t>(x)], 0, 1e-15);
    EXPECT_NEAR(acc.sum1[static_cast<size_t>(x)], 0, 1e-15);
    weight += acc.weight[static_cast<size_t>(x)];
  }
  // The window's area is about (20 + 25) / 2 = 22.5. This shows that a grain was really added and
  // the zero sums are not those of a skipped one.
  EXPECT_GT(weight, 20);

  const double silent[8] = {300.5, 1234.25, 1.3, 20, 25, 0, 1, 0};
  Accumulators zeroGain;
  fx.add(silent, 0, zeroGain, 400, -1, 7);
  for (int x = 270; x < 330; ++x) {
    EXPECT_EQ(zeroGain.sum0[static_cast<size_t>(x)], 0.0);
    // The gain scales the sound but not the window weight, so a silent grain still counts in full
    // in the weight sum.
    EXPECT_EQ(zeroGain.weight[static_cast<size_t>(x)], acc.weight[static_cast<size_t>(x)]);
  }
}

TEST(TuneGrain, EmptyOversizedAndLostGrainsAddNothing) {
  Fixture fx;
  const double blocks[][8] = {
      {300.5, 1000, 1, -0.7, 0.1, 0, 1, 1},    // at + right < ceil(at - left)
      {300, 1000, 1, 250, 250, 0, 1, 1},        // 501 samples, scratch of 400
      {NAN, 1000, 1, 20, 20, 0, 1, 1},
      {300, INFINITY, 1.5, 20, 20, 0, 1, 1},
      {300, 1000, NAN, 20, 20, 0, 1, 1},
      {300, 1e300, 1.5, 20, 20, 0, 1, 1},
  };
  for (const auto& block : blocks) {
    // One type each for the cubic, the bank of half-width 16 and the low signal.
    for (int type : {0, 3, 5}) {
      Accumulators acc;
      fx.add(block, type, acc);
      for (double w : acc.weight) ASSERT_EQ(w, 0.0);
      for (double v : acc.sum0) ASSERT_EQ(v, 0.0);
    }
  }
}

TEST(TuneGrain, KernelCacheFollowsTheBankPosition) {
  struct Case {
    int type;
    double scale;
    double key;
  };
  for (const Case& c : {Case{2, 4, 12}, Case{2, 9, 12}, Case{2, 2, 6}, Case{2, 0.5, 13}, Case{2, 1, 0},
                        Case{3, 2, 6}, Case{5, 0.7, 13}}) {
    Fixture fx;
    // Type 3 keeps its key in a separate slot from the types of half-width 8. The key is the bank
    // position, so speeds 4 and 9 both give 12.
    const int keyIndex = c.type == 3 ? zent::tune::kKernelCache16 : zent::tune::kKernelCache8;
    const double block[8] = {300, 1000, c.scale, 20, 20, 0, 1, 1};
    Accumulators acc;
    fx.add(block, c.type, acc);
    EXPECT_EQ(fx.scratch.kernel[static_cast<size_t>(keyIndex)], c.key) << c.scale;
    // The same speed again leaves the cache alone.
    fx.scratch.kernel[5] = 12345;
    // A refill overwrites slot 5, so the planted 12345 survives only if the cached kernel was
    // reused.
    fx.add(block, c.type, acc);
    EXPECT_EQ(fx.scratch.kernel[5], 12345);
    // A key of -1 always refills.
    fx.scratch.kernel[static_cast<size_t>(keyIndex)] = -1;
    fx.add(block, c.type, acc);
    EXPECT_NE(fx.scratch.kernel[5], 12345);
  }
  // 6 log2(1.5) = 3.5098...: sub-table 3, blended toward 4.
  Fixture fx;
  const double block[8] = {300, 1000, 1.5, 20, 20, 0, 1, 1};
  Accumulators acc;
  fx.add(block, 2, acc);
  EXPECT_NEAR(fx.scratch.kernel[zent::tune::kKernelCache8], 6 * std::log2(1.5), 1e-15);
}

TEST(TuneGrain, AllocatesNothing) {
  Fixture fx;
  // Called before counting starts, so that building the tables on first use cannot be charged to
  // addGrain. The fixture and accumulators allocate too and must also come before the counter.
  zent::tune::tuneTables();
  const double block[8] = {300, 1000, 1.5, 20, 20, 3, 1, 1};
  Accumulators acc;
  const zent::test::CountAllocations count;
  for (int type = 0; type <= 5; ++type) fx.add(block, type, acc);
  EXPECT_EQ(count.count(), 0);
}

}  // namespace
