/*
 * Runs the filter, half-band and correlation kernels on seeded random input and compares their
 * output bit for bit with plain loops worked out here. The portable and dispatched variants run on
 * any processor, and the AVX2 ones only where the processor reports AVX2. Output buffers carry
 * guard values past their end, and the combined two-stage kernels must also leave outputs and
 * state alone when they refuse a shape. The last tests change ZENT_ENGINE_KERNELS and check which
 * variant gets selected; their fixture has to reselect after restoring the variable, because the
 * selection outlives a test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/foundations/maths/kernels.h"

namespace zent::dsp {
namespace {

using Kernel = void (*)(const double*, int, const double*, int, double*);

// Asked of the processor here, not of the library under test.
bool avx2Available() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_cpu_supports("avx2");  // main runs after the CPU model is read
#else
  return false;
#endif
}

// The contract's sum, term by term in increasing j, without fused multiply-add
// (the build turns contraction off).
void reference(const double* h, int taps, const double* x, int n, double* out) {
  // Output k reads x[k] to x[k + taps - 1], so x must hold n + taps - 1 samples. With an odd count
  // the centre sample is skipped: 5 taps pair x[k] with x[k + 4] and x[k + 1] with x[k + 3], and
  // x[k + 2] goes unread.
  for (int k = 0; k < n; ++k) {
    double acc = 0.0;
    // The order is part of the result: the pair is added first, then multiplied, then accumulated.
    // Floating-point addition is not associative, so summing in another order could change the
    // last bits and fail the comparisons.
    for (int j = 0; j < taps / 2; ++j) acc = acc + h[j] * (x[k + j] + x[k + taps - 1 - j]);
    out[k] = acc;
  }
}

// Random taps and input, and an output buffer with guard values past n.
class FirCase {
 public:
  // The seed fixes taps and input, so a failing case can be repeated from the taps and n in its
  // message.
  FirCase(int taps, int n, uint64_t seed) : taps_(taps), n_(n) {
    std::mt19937_64 engine(seed);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    // One more than the number of pairs, so data() points at a real element even for 0 taps, and
    // an odd count has a value in its centre slot that a kernel would show up by using.
    h_.resize(static_cast<size_t>(taps / 2 + 1));
    for (double& v : h_) v = value(engine);
    // The tested span plus the filter's reach. Without the check on taps, 0 taps and n 0 would
    // give -1, which turns into a huge size_t.
    x_.resize(static_cast<size_t>(n + (taps > 0 ? taps - 1 : 0)));
    for (double& v : x_) v = value(engine) * 1000.0;
  }

  // Output of kernel, with kGuard after the n outputs checked untouched.
  std::vector<double> run(Kernel kernel) const {
    // Filling the whole buffer, not just its end, also exposes skipped outputs: they keep the
    // guard value and then differ from the wanted sum.
    std::vector<double> out(static_cast<size_t>(n_) + kGuardCount, kGuard);
    kernel(h_.data(), taps_, x_.data(), n_, out.data());
    // EXPECT rather than ASSERT, because GoogleTest's fatal assertions can only be used in
    // functions that return void.
    for (size_t k = static_cast<size_t>(n_); k < out.size(); ++k) EXPECT_EQ(out[k], kGuard) << "wrote past n";
    out.resize(static_cast<size_t>(n_));
    return out;
  }

  const std::vector<double>& h() const { return h_; }
  const std::vector<double>& x() const { return x_; }

 private:
  static constexpr double kGuard = 12345.678;
  static constexpr size_t kGuardCount = 4;
  int taps_;
  int n_;
  std::vector<double> h_;
  std::vector<double> x_;
};

// Stricter than ==: 0.0 and -0.0 differ here, while NaNs of the same bits match. The empty check
// keeps memcmp from being handed the null pointer that an empty vector's data() may return.
bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

TEST(FirSymmetric, VariantsAndReferenceGiveIdenticalBits) {
  const bool avx2 = avx2Available();
  // The run from 0 to 70 covers every remainder that a loop over vectors or blocks of up to 64
  // outputs can leave, and the four longer lengths add long runs with and without a remainder.
  std::vector<int> lengths;
  for (int n = 0; n <= 70; ++n) lengths.push_back(n);
  for (const int n : {127, 256, 1000, 4099}) lengths.push_back(n);
  // Every count up to 80 taps, and longer filters up to past the longest
  // that the interleaved long-filter path takes.
  std::vector<int> tapCounts;
  for (int taps = 0; taps <= 80; ++taps) tapCounts.push_back(taps);
  for (const int taps : {97, 128, 159, 160, 161, 162, 200}) tapCounts.push_back(taps);
  for (const int taps : tapCounts) {
    for (const int n : lengths) {
      // Lengths stay below 10007, so each pair of taps and n has a seed of its own: 2 taps and n 3
      // give 20017.
      const FirCase c(taps, n, static_cast<uint64_t>(taps * 10007 + n));
      const std::vector<double> generic = c.run(firSymmetricGeneric);
      std::vector<double> want(static_cast<size_t>(n));
      // The portable variant is compared with the reference first, so a failure there is reported
      // as such before the other variants are tried.
      reference(c.h().data(), taps, c.x().data(), n, want.data());
      ASSERT_TRUE(sameBits(generic, want)) << "generic, taps " << taps << ", n " << n;
      ASSERT_TRUE(sameBits(c.run(firSymmetric), want)) << "dispatched, taps " << taps << ", n " << n;
      // Calling the AVX2 variant directly bypasses the dispatch, so it needs this check: on a
      // processor without AVX2 it would stop on an illegal instruction.
      if (avx2) {
        ASSERT_TRUE(sameBits(c.run(firSymmetricAvx2), want)) << "avx2, taps " << taps << ", n " << n;
      }
    }
  }
}

TEST(FirSymmetric, EdgeCases) {
  std::vector<Kernel> kernels = {firSymmetricGeneric, firSymmetric};
  if (avx2Available()) kernels.push_back(firSymmetricAvx2);
  for (const Kernel kernel : kernels) {
    const double h[] = {0.25, -0.5, 8.0};
    // Powers of two keep every sum and product below exact, so the expected values can be compared
    // with EXPECT_EQ without a tolerance.
    const double x[] = {1.0, 2.0, 4.0, 8.0, 16.0, 32.0, 64.0, 128.0, 256.0, 512.0, 1024.0, 2048.0};
    // Neither count makes a pair, as taps / 2 is 0, yet the kernel still has to write its outputs:
    // the 7s must become 0.0.
    for (const int taps : {0, 1}) {
      double out[5] = {7, 7, 7, 7, 7};
      kernel(h, taps, x, 5, out);
      for (const double v : out) EXPECT_EQ(v, 0.0) << "taps " << taps;
    }
    double out[8];
    kernel(h, 2, x, 8, out);
    for (int k = 0; k < 8; ++k) EXPECT_EQ(out[k], 0.25 * (x[k] + x[k + 1])) << "taps 2, k " << k;
    kernel(h, 5, x, 8, out);  // h[2], the centre, is not used
    // For k 0 this is 0.25 * (1 + 16) - 0.5 * (2 + 8) = -0.75. Using the centre would add 8 * 4 =
    // 32, far too much to miss. The last output reads x[11], the end of the array.
    for (int k = 0; k < 8; ++k) EXPECT_EQ(out[k], 0.25 * (x[k] + x[k + 4]) + -0.5 * (x[k + 1] + x[k + 3])) << k;
    // With n 0 a kernel may write nothing, whether or not it has taps.
    double untouched[2] = {3.0, 3.0};
    kernel(h, 4, x, 0, untouched);
    kernel(h, 0, x, 0, untouched);
    EXPECT_EQ(untouched[0], 3.0);
    EXPECT_EQ(untouched[1], 3.0);
  }
}

// The half-band ends against the contract's sum and the centre branch worked
// out here, for every variant, with guards past the outputs.
using UpKernel = void (*)(const double*, int, const double*, int, double*, double*);
using DownKernel = void (*)(const double*, int, const double*, int, const double*, int, const double*, double*,
                            double*);

// For the tests that call kernels directly; inside FirCase the member of the same name hides it.
constexpr double kGuard = 12345.678;

// The dispatched entry runs whichever variant is selected at the time, so the portable and AVX2
// ones are also listed by name to be tested whatever the selection is.
std::vector<UpKernel> upKernels() {
  std::vector<UpKernel> kernels = {halfbandUpGeneric, halfbandUp};
  if (avx2Available()) kernels.push_back(halfbandUpAvx2);
  return kernels;
}

std::vector<DownKernel> downKernels() {
  std::vector<DownKernel> kernels = {halfbandDownGeneric, halfbandDown};
  if (avx2Available()) kernels.push_back(halfbandDownAvx2);
  return kernels;
}

// All even, so there is no unused centre tap. Both even and odd numbers of pairs occur: 12 taps
// make 6 pairs, 10 make 5.
const int kHalfbandTaps[] = {0, 2, 6, 10, 12, 18, 20, 80, 160};
// Clusters around 4, 16, 64 and 128 put lengths just below, on and just above those block sizes.
const int kHalfbandLengths[] = {0, 1, 3, 4, 5, 15, 16, 17, 40, 63, 64, 65, 127, 128, 256, 600};

TEST(HalfbandKernels, UpInterleavesTheDoubledFilterWithTheCentre) {
  for (const int taps : kHalfbandTaps) {
    for (const int n : kHalfbandLengths) {
      const FirCase c(taps, n, static_cast<uint64_t>(taps * 7919 + n));
      std::vector<double> f(static_cast<size_t>(n));
      reference(c.h().data(), taps, c.x().data(), n, f.data());
      std::vector<double> want(2 * static_cast<size_t>(n));
      for (int k = 0; k < n; ++k) {
        // Even outputs carry the filter and odd ones the delayed input. With 6 taps the pairs are
        // samples 0 and 5, 1 and 4, 2 and 3, and the centre is sample 3, so want[0] is 2 * f[0]
        // and want[1] is x[3].
        want[2 * k] = f[k] + f[k];
        want[2 * k + 1] = c.x()[k + taps / 2];
      }
      for (const UpKernel kernel : upKernels()) {
        std::vector<double> y(2 * static_cast<size_t>(n) + 4, kGuard);
        // The extra element keeps the pointer on real storage when n is 0. What a kernel leaves in
        // scratch is not compared.
        std::vector<double> scratch(static_cast<size_t>(n) + 1);
        kernel(c.h().data(), taps, c.x().data(), n, y.data(), scratch.data());
        for (size_t k = 2 * static_cast<size_t>(n); k < y.size(); ++k) EXPECT_EQ(y[k], kGuard) << "wrote past 2n";
        y.resize(2 * static_cast<size_t>(n));
        ASSERT_TRUE(sameBits(y, want)) << "taps " << taps << ", n " << n;
      }
    }
  }
}

TEST(HalfbandKernels, DownAddsTheHalvedDelayedPhaseFromHeadThenTail) {
  for (const int taps : kHalfbandTaps) {
    for (const int n : kHalfbandLengths) {
      // The split on vector boundaries, inside a vector, at and past the end.
      for (const int split : {0, 1, 4, 9, 40, n - 1, n, n + 5}) {
        // n - 1 is -1 when n is 0, and a negative split has no meaning as a count of head samples.
        if (split < 0) continue;
        const FirCase c(taps, n, static_cast<uint64_t>(taps * 104729 + n * 31 + split));
        std::mt19937_64 engine(static_cast<uint64_t>(split + 1));
        std::uniform_real_distribution<double> value(-100.0, 100.0);
        // Head holds just the split samples and tail a full n, because a split of 0 takes every
        // delayed sample from tail. The extra element in each keeps the pointers on real storage.
        std::vector<double> head(static_cast<size_t>(split) + 1), tail(static_cast<size_t>(n) + 1);
        for (double& v : head) v = value(engine);
        for (double& v : tail) v = value(engine);
        std::vector<double> f(static_cast<size_t>(n));
        reference(c.h().data(), taps, c.x().data(), n, f.data());
        std::vector<double> want(static_cast<size_t>(n));
        // With split 4, outputs 0 to 3 use head[0] to head[3] and output 4 starts again at
        // tail[0]. A split of n or more never reaches tail.
        for (int k = 0; k < n; ++k) want[k] = (k < split ? head[k] : tail[k - split]) * 0.5 + f[k];
        for (const DownKernel kernel : downKernels()) {
          std::vector<double> y(static_cast<size_t>(n) + 4, kGuard);
          std::vector<double> scratch(static_cast<size_t>(n) + 1);
          kernel(c.h().data(), taps, c.x().data(), n, head.data(), split, tail.data(), y.data(), scratch.data());
          for (size_t k = static_cast<size_t>(n); k < y.size(); ++k) EXPECT_EQ(y[k], kGuard) << "wrote past n";
          y.resize(static_cast<size_t>(n));
          ASSERT_TRUE(sameBits(y, want)) << "taps " << taps << ", n " << n << ", split " << split;
        }
      }
    }
  }
}

// Two up stages worked out here: stage A's 2n outputs for x (its history
// in front) after stage B's history, then stage B over that; want gets the
// 4n outputs and wantHistory B's last tapsB - 1 inputs.
void upTwiceWorkedOut(const double* hA, int tapsA, const double* x, const double* hB, int tapsB,
                      const std::vector<double>& historyB, int n, std::vector<double>& want,
                      std::vector<double>& wantHistory) {
  // z ends up with the tapsB - 1 samples of history and then 2n new ones, which is just the length
  // that reference needs for 2n outputs of stage B.
  std::vector<double> z(historyB);
  std::vector<double> f(static_cast<size_t>(n));
  reference(hA, tapsA, x, n, f.data());
  for (int k = 0; k < n; ++k) {
    // Stage A's outputs go in already interleaved, doubled filter first and centre second, since
    // stage B filters them as one stream at twice the rate.
    z.push_back(f[k] + f[k]);
    z.push_back(x[k + tapsA / 2]);
  }
  std::vector<double> g(2 * static_cast<size_t>(n));
  reference(hB, tapsB, z.data(), 2 * n, g.data());
  want.assign(4 * static_cast<size_t>(n), 0.0);
  for (int k = 0; k < 2 * n; ++k) {
    want[2 * k] = g[k] + g[k];
    want[2 * k + 1] = z[k + tapsB / 2];
  }
  // Taken from the end of the joined line, so a short block keeps part of the old history: with 18
  // taps and n 1, the 17 kept samples are 15 old ones and the 2 new ones.
  wantHistory.assign(z.end() - static_cast<std::ptrdiff_t>(historyB.size()), z.end());
}

// The shapes both one-pass up forms take.
bool upTwiceFitsHere(int tapsA, int tapsB, int n) {
  // Stage B's history must fit in half the block: 18 taps need n / 2 >= 17, so 32 is refused and
  // 48 is the first multiple of 16 that passes. This also refuses n 0, since tapsB - 1 is at least
  // 1 by the other limits.
  return n % 16 == 0 && n <= 256 && tapsB - 1 <= n / 2 && tapsA >= 2 && tapsA <= 160 && tapsB >= 2 && tapsB <= 160;
}

// The pairs {1, 18}, {80, 0} and {162, 18} break a tap limit and are refused at every length. So
// is {18, 160}: its 159 samples of history would need n of at least 318, above the limit of 256.
const int kUpTwiceTaps[][2] = {{80, 18}, {2, 2}, {12, 34}, {160, 18}, {18, 160}, {6, 10}, {1, 18}, {80, 0}, {162, 18}};
// 272 and 320 are multiples of 16 but too long, while 1, 15, 17 and 100 are within the limit but
// not multiples of 16.
const int kUpTwiceLengths[] = {0, 1, 15, 16, 17, 32, 48, 64, 100, 112, 128, 256, 272, 320};

std::vector<double> randomValues(size_t count, double range, uint64_t seed) {
  std::mt19937_64 engine(seed);
  std::uniform_real_distribution<double> value(-range, range);
  std::vector<double> v(count);
  for (double& x : v) x = value(engine);
  return v;
}

// Both up stages in one pass against the two stages worked out here. Shapes
// the pass does not take must be refused with nothing written.
TEST(HalfbandKernels, UpTwiceMatchesTwoStagesOrRefuses) {
  using UpTwice = bool (*)(const double*, int, const double*, const double*, int, double*, int, double*);
  // Asked of the library, because the dispatched entry must refuse whenever AVX2 is not selected,
  // even on a processor that has it. The direct AVX2 entry depends only on the processor.
  const bool avx2 = kernelsAvx2();
  struct Variant {
    UpTwice kernel;
    bool runs;
  };
  std::vector<Variant> variants = {{halfbandUpTwice, avx2}};
  if (avx2Available()) variants.push_back({halfbandUpTwiceAvx2, true});
  for (const auto& taps : kUpTwiceTaps) {
    const int tapsA = taps[0], tapsB = taps[1];
    for (const int n : kUpTwiceLengths) {
      const uint64_t seed = static_cast<uint64_t>(tapsA * 7919 + tapsB * 131 + n);
      const FirCase a(tapsA, n, seed);
      // 0 taps have no history; tapsB - 1 would be -1 and become a huge size.
      const int keptB = tapsB > 0 ? tapsB - 1 : 0;
      const std::vector<double> hB = randomValues(static_cast<size_t>(tapsB / 2 + 1), 1000.0, seed + 1);
      const std::vector<double> historyB = randomValues(static_cast<size_t>(keptB), 1000.0, seed + 2);
      std::vector<double> want, wantHistory;
      upTwiceWorkedOut(a.h().data(), tapsA, a.x().data(), hB.data(), tapsB, historyB, n, want, wantHistory);
      const bool fits = upTwiceFitsHere(tapsA, tapsB, n);
      for (const Variant& variant : variants) {
        std::vector<double> y(4 * static_cast<size_t>(n) + 4, kGuard);
        // The kernel updates the history in place, so each variant starts from its own copy;
        // sharing one would hand the second variant the first one's result.
        std::vector<double> history(historyB);
        const std::vector<double> x(a.x());
        const bool ran = variant.kernel(a.h().data(), tapsA, x.data(), hB.data(), tapsB, history.data(), n, y.data());
        const std::string where = "taps " + std::to_string(tapsA) + "/" + std::to_string(tapsB) + ", n " +
                                  std::to_string(n);
        // The return value is checked before the data, as it decides which of the two outcomes
        // below must hold: the full result with the new history, or nothing touched.
        ASSERT_EQ(ran, variant.runs && fits) << where;
        EXPECT_TRUE(sameBits(x, a.x())) << where << ": input changed";
        for (size_t k = 4 * static_cast<size_t>(n); k < y.size(); ++k) EXPECT_EQ(y[k], kGuard) << "wrote past 4n";
        y.resize(4 * static_cast<size_t>(n));
        if (ran) {
          ASSERT_TRUE(sameBits(y, want)) << where;
          ASSERT_TRUE(sameBits(history, wantHistory)) << where;
        } else {
          for (const double v : y) ASSERT_EQ(v, kGuard) << where << ": wrote when refusing";
          ASSERT_TRUE(sameBits(history, historyB)) << where << ": history changed when refusing";
        }
      }
    }
  }
}

// Two channels through the same stages in one pass: each channel's two
// stages worked out here, interleaved (channel 0 first), times the scale
// pair of 4x sample i's input sample (i + 2) / 4 and then, where given,
// times the second pair. Refused shapes write nothing.
TEST(HalfbandKernels, UpTwiceBothInterleavesAndScalesBothChannels) {
  using UpTwiceBoth = bool (*)(const double*, int, const double* const[2], const double*, int, double* const[2], int,
                               const double*, const double*, double*);
  struct Variant {
    UpTwiceBoth kernel;
    bool runs;
  };
  std::vector<Variant> variants = {{halfbandUpTwiceBoth, kernelsAvx2()}};
  if (avx2Available()) variants.push_back({halfbandUpTwiceBothAvx2, true});
  for (const auto& taps : kUpTwiceTaps) {
    const int tapsA = taps[0], tapsB = taps[1];
    for (const int n : kUpTwiceLengths) {
      const uint64_t seed = static_cast<uint64_t>(tapsA * 104729 + tapsB * 31 + n);
      const FirCase a(tapsA, n, seed);
      // The second channel shares the taps but has input and history of its own, so swapped or
      // mixed channels show up in the result.
      const std::vector<double> x1 = randomValues(a.x().size(), 1000.0, seed + 1);
      const std::vector<double> hB = randomValues(static_cast<size_t>(tapsB / 2 + 1), 1000.0, seed + 2);
      const size_t keptB = tapsB > 0 ? static_cast<size_t>(tapsB - 1) : 0;
      const std::vector<double> historyB[2] = {randomValues(keptB, 1000.0, seed + 3),
                                               randomValues(keptB, 1000.0, seed + 4)};
      // scale and then vary with every input sample and channel
      const std::vector<double> scale = randomValues(2 * static_cast<size_t>(n + 1), 3.0, seed + 5);
      const std::vector<double> then = randomValues(2 * static_cast<size_t>(n + 1), 3.0, seed + 6);
      std::vector<double> want[2], wantHistory[2];
      upTwiceWorkedOut(a.h().data(), tapsA, a.x().data(), hB.data(), tapsB, historyB[0], n, want[0], wantHistory[0]);
      upTwiceWorkedOut(a.h().data(), tapsA, x1.data(), hB.data(), tapsB, historyB[1], n, want[1], wantHistory[1]);
      const bool fits = upTwiceFitsHere(tapsA, tapsB, n);
      for (const bool withThen : {false, true}) {
        std::vector<double> wantBoth(8 * static_cast<size_t>(n));
        for (int i = 0; i < 4 * n; ++i) {
          for (int c = 0; c < 2; ++c) {
            // The step to the next pair falls midway between input samples: outputs 0 and 1 use
            // pair 0, outputs 2 to 5 use pair 1, and output 6 starts pair 2.
            const size_t pair = 2 * static_cast<size_t>((i + 2) / 4) + static_cast<size_t>(c);
            double v = want[c][static_cast<size_t>(i)] * scale[pair];
            // Two multiplications in this order, each rounded. Multiplying the two scales together
            // first could round differently and break the bit comparison.
            if (withThen) v = v * then[pair];
            wantBoth[2 * static_cast<size_t>(i) + static_cast<size_t>(c)] = v;
          }
        }
        for (const Variant& variant : variants) {
          std::vector<double> y(8 * static_cast<size_t>(n) + 4, kGuard);
          std::vector<double> history0(historyB[0]), history1(historyB[1]);
          const std::vector<double> in0(a.x()), in1(x1);
          const double* const x[2] = {in0.data(), in1.data()};
          double* const history[2] = {history0.data(), history1.data()};
          // A null second scale means that only the first is applied; both forms are run on the
          // same input.
          const bool ran = variant.kernel(a.h().data(), tapsA, x, hB.data(), tapsB, history, n, scale.data(),
                                          withThen ? then.data() : nullptr, y.data());
          const std::string where = "taps " + std::to_string(tapsA) + "/" + std::to_string(tapsB) + ", n " +
                                    std::to_string(n) + (withThen ? ", then" : "");
          ASSERT_EQ(ran, variant.runs && fits) << where;
          EXPECT_TRUE(sameBits(in0, a.x()) && sameBits(in1, x1)) << where << ": input changed";
          for (size_t k = 8 * static_cast<size_t>(n); k < y.size(); ++k) EXPECT_EQ(y[k], kGuard) << "wrote past 8n";
          y.resize(8 * static_cast<size_t>(n));
          if (ran) {
            ASSERT_TRUE(sameBits(y, wantBoth)) << where;
            ASSERT_TRUE(sameBits(history0, wantHistory[0]) && sameBits(history1, wantHistory[1])) << where;
          } else {
            for (const double v : y) ASSERT_EQ(v, kGuard) << where << ": wrote when refusing";
            ASSERT_TRUE(sameBits(history0, historyB[0]) && sameBits(history1, historyB[1]))
                << where << ": history changed when refusing";
          }
        }
      }
    }
  }
}

// Both down stages in one pass against the two stages worked out here:
// stage B over its history and filtered phase, its delay and delayed phase;
// stage A over its history, the carry and B's odd outputs, its delay and
// B's even outputs. The phases go in as runs (lane q of vector i: sample
// i + n / 2 q). Shapes the pass does not take are refused untouched.
TEST(HalfbandKernels, DownTwiceMatchesTwoStagesOrRefuses) {
  using DownTwice = bool (*)(const HalfbandDownState&, const HalfbandDownState&, double&, double*, double*, int,
                             double*);
  struct Variant {
    DownTwice kernel;
    bool runs;
  };
  std::vector<Variant> variants = {{halfbandDownTwice, kernelsAvx2()}};
  if (avx2Available()) variants.push_back({halfbandDownTwiceAvx2, true});
  // Stage B comes first in each pair, as it runs first at the higher rate. The last three pairs
  // must be refused: an odd count, 0 taps and 162 taps.
  const int tapPairs[][2] = {{18, 80}, {2, 2}, {160, 12}, {12, 160}, {6, 10}, {17, 80}, {18, 0}, {18, 162}};
  for (const auto& taps : tapPairs) {
    const int tapsB = taps[0], tapsA = taps[1];
    const int keptB = std::max(tapsB - 1, 0), halfB = tapsB / 2, keptA = std::max(tapsA - 1, 0), halfA = tapsA / 2;
    for (const int n : {0, 8, 16, 32, 48, 64, 100, 128, 256, 272}) {
      const uint64_t seed = static_cast<uint64_t>(tapsA * 7919 + tapsB * 131 + n);
      std::mt19937_64 engine(seed);
      std::uniform_real_distribution<double> value(-1000.0, 1000.0);
      // All vectors draw from one engine, so their contents depend on the order of the calls
      // below; reordering those changes the test data.
      const auto random = [&](int count) {
        std::vector<double> v(static_cast<size_t>(std::max(count, 0)));
        for (double& x : v) x = value(engine);
        return v;
      };
      const std::vector<double> hB = random(halfB + 1), hA = random(halfA + 1);
      const std::vector<double> historyB = random(keptB), delayB = random(halfB), historyA = random(keptA),
                                delayA = random(halfA), filtered = random(2 * n), delayed = random(2 * n);
      const double carry = value(engine);

      // The two stages, each line its history or delay then its phase.
      std::vector<double> lineB(historyB), dB(delayB);
      lineB.insert(lineB.end(), filtered.begin(), filtered.end());
      dB.insert(dB.end(), delayed.begin(), delayed.end());
      std::vector<double> u(2 * static_cast<size_t>(n));
      reference(hB.data(), tapsB, lineB.data(), 2 * n, u.data());
      // In place: u[k] holds the filtered sum until the halved delayed sample is added, so no
      // output depends on one already replaced.
      for (int k = 0; k < 2 * n; ++k) u[k] = dB[k] * 0.5 + u[k];
      std::vector<double> lineA(historyA), dA(delayA);
      lineA.push_back(carry);
      for (int k = 0; k < n; ++k) {
        // Stage A's filtered phase runs one odd output late. With n 16 it takes the carry and then
        // u[1] to u[29], 16 samples in all, and u[31] is left over as the next carry.
        if (k + 1 < n) lineA.push_back(u[2 * k + 1]);
        dA.push_back(u[2 * k]);
      }
      std::vector<double> want(static_cast<size_t>(n));
      reference(hA.data(), tapsA, lineA.data(), n, want.data());
      for (int k = 0; k < n; ++k) want[k] = dA[k] * 0.5 + want[k];
      const auto lastOf = [](const std::vector<double>& v, int count) {
        return std::vector<double>(v.end() - count, v.end());
      };

      // Unlike the up pass there is no limit tying the taps to n, so 160 taps with n 16 must run.
      // Here n > 0 has to be spelled out, because 0 % 16 is 0.
      const bool fits = n % 16 == 0 && n > 0 && n <= 256 && tapsA % 2 == 0 && tapsB % 2 == 0 && tapsA >= 2 &&
                        tapsB >= 2 && tapsA <= 160 && tapsB <= 160;
      for (const Variant& variant : variants) {
        // Runs after room for the kernel's vectors, 32-byte aligned.
        const int s = n / 2;
        // In doubles: 4 * 160 ahead of the filtered runs, 4 * 80 between the two runs, at least 4
        // * 80 after the delayed ones, and 8 to spare for the alignment.
        std::vector<double> space(static_cast<size_t>(8 * (s + 160) + 8));
        const auto address = reinterpret_cast<std::uintptr_t>(space.data());
        // An address 16 bytes past a boundary moves on by 16 bytes, or 2 doubles. The outer % 32
        // keeps an aligned address where it is. Both run pointers lie a multiple of 4 doubles
        // further on, so they are aligned too.
        double* runs = space.data() + (32 - address % 32) % 32 / sizeof(double);
        double* filteredRuns = runs + 4 * 160;
        double* delayedRuns = filteredRuns + 4 * s + 4 * 80;
        for (int i = 0; i < s; ++i) {
          for (int q = 0; q < 4; ++q) {
            // Each vector holds four samples a quarter of the phase apart: with n 16, s is 8 and
            // vector 0 holds samples 0, 8, 16 and 24.
            filteredRuns[4 * i + q] = filtered[i + s * q];
            delayedRuns[4 * i + q] = delayed[i + s * q];
          }
        }
        std::vector<double> hisB(historyB), delB(delayB), hisA(historyA), delA(delayA);
        double carried = carry;
        // The states only point into the copies made above, so those must outlive the call, and
        // the kernel's updates are read back from them.
        const HalfbandDownState b{hB.data(), tapsB, hisB.data(), delB.data()};
        const HalfbandDownState a{hA.data(), tapsA, hisA.data(), delA.data()};
        std::vector<double> y(static_cast<size_t>(n) + 4, kGuard);
        const bool ran = variant.kernel(b, a, carried, filteredRuns, delayedRuns, n, y.data());
        const std::string where = "taps " + std::to_string(tapsB) + "/" + std::to_string(tapsA) + ", n " +
                                  std::to_string(n);
        ASSERT_EQ(ran, variant.runs && fits) << where;
        // The query has to agree with the dispatched kernel, so it follows the library's selection
        // even while the direct AVX2 variant is being tested.
        ASSERT_EQ(halfbandDownTwiceTakes(tapsB, tapsA, n), kernelsAvx2() && fits) << where;
        for (size_t k = static_cast<size_t>(n); k < y.size(); ++k) EXPECT_EQ(y[k], kGuard) << "wrote past n";
        y.resize(static_cast<size_t>(n));
        if (ran) {
          ASSERT_TRUE(sameBits(y, want)) << where;
          // Each line starts with its old history or delay, so its last samples are the state that
          // the next block has to begin with.
          EXPECT_TRUE(sameBits(hisB, lastOf(lineB, keptB))) << where;
          EXPECT_TRUE(sameBits(delB, lastOf(dB, halfB))) << where;
          EXPECT_TRUE(sameBits(hisA, lastOf(lineA, keptA))) << where;
          EXPECT_TRUE(sameBits(delA, lastOf(dA, halfA))) << where;
          EXPECT_EQ(carried, u[2 * n - 1]) << where;
        } else {
          for (const double v : y) ASSERT_EQ(v, kGuard) << where << ": wrote when refusing";
          EXPECT_TRUE(sameBits(hisB, historyB) && sameBits(delB, delayB) && sameBits(hisA, historyA) &&
                      sameBits(delA, delayA) && carried == carry)
              << where << ": state changed when refusing";
        }
      }
    }
  }
}

TEST(Correlate, VariantsAndReferenceGiveIdenticalBits) {
  using Correlator = void (*)(const float*, const float*, int, int, double*);
  std::vector<Correlator> kernels = {correlateGeneric, correlate};
  if (avx2Available()) kernels.push_back(correlateAvx2);
  std::mt19937_64 engine(11);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  for (const int taps : {0, 1, 3, 256}) {
    for (const int n : {0, 1, 7, 8, 15, 16, 17, 33, 1000}) {
      std::vector<float> h(static_cast<size_t>(taps) + 1);
      std::vector<float> x(static_cast<size_t>(n + taps));
      for (float& v : h) v = value(engine);
      for (float& v : x) v = value(engine);
      std::vector<double> want(static_cast<size_t>(n));
      for (int k = 0; k < n; ++k) {
        double acc = 0.0;
        // The taps are neither paired nor reversed here. The product of two floats is exact in
        // double, 24 + 24 bits fitting in 53, so only the additions round and their order decides
        // the bits.
        for (int j = 0; j < taps; ++j) acc = acc + static_cast<double>(x[k + j]) * static_cast<double>(h[j]);
        want[k] = acc;
      }
      for (const Correlator kernel : kernels) {
        std::vector<double> out(static_cast<size_t>(n) + 2, 12345.678);
        kernel(x.data(), h.data(), taps, n, out.data());
        EXPECT_EQ(out[n], 12345.678) << "wrote past n";
        out.resize(static_cast<size_t>(n));
        ASSERT_TRUE(sameBits(out, want)) << "taps " << taps << ", n " << n;
      }
    }
  }
}

// Sets ZENT_ENGINE_KERNELS for one test and restores the variable and the
// selection afterwards.
class KernelsVariable : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("ZENT_ENGINE_KERNELS");
    // Kept apart from the text, because an unset variable and one set to an empty string must be
    // restored differently.
    hadOld_ = old != nullptr;
    // Copied at once, since a later setenv or unsetenv may invalidate the pointer that getenv
    // returned.
    if (hadOld_) old_ = old;
  }
  void TearDown() override {
    if (hadOld_)
      setenv("ZENT_ENGINE_KERNELS", old_.c_str(), 1);
    else
      unsetenv("ZENT_ENGINE_KERNELS");
    // Needed after the variable is restored: the kernels keep the last selection, and later tests
    // would otherwise run with the one forced here.
    selectKernels();
  }

 private:
  bool hadOld_ = false;
  std::string old_;
};

TEST_F(KernelsVariable, OnlyGenericForcesAChoice) {
  const std::string detected = avx2Available() ? "avx2" : "generic";
  unsetenv("ZENT_ENGINE_KERNELS");
  selectKernels();
  EXPECT_EQ(std::string(kernelsName()), detected);
  setenv("ZENT_ENGINE_KERNELS", "generic", 1);
  selectKernels();
  EXPECT_STREQ(kernelsName(), "generic");
  // The forced choice is what firSymmetric runs.
  const FirCase c(32, 37, 5);
  std::vector<double> want(37);
  reference(c.h().data(), 32, c.x().data(), 37, want.data());
  EXPECT_TRUE(sameBits(c.run(firSymmetric), want));
  // None of these may force anything: the match is exact in case and spacing, and asking for avx2
  // on a processor without it still has to give the portable kernels.
  for (const char* value : {"avx2", "AVX2", "", "Generic", "generic "}) {
    setenv("ZENT_ENGINE_KERNELS", value, 1);
    selectKernels();
    EXPECT_EQ(std::string(kernelsName()), detected) << "\"" << value << "\"";
  }
}

// The variable turns the choice's features off, never on, and never changes
// what the processor is said to have.
TEST_F(KernelsVariable, TurnsFeaturesOffForEveryKernel) {
  ASSERT_EQ(processorHas(kFeatureAvx2), avx2Available());
  // Collects what the processor reports, before any case changes the variable, as the fixed value
  // that processorHas must keep returning.
  unsigned here = 0;
  for (const unsigned feature : {kFeatureAvx2, kFeatureFma, kFeatureAvx512f})
    if (processorHas(feature)) here |= feature;
  // AVX-512 kernels are used only above AVX2 ones.
  const unsigned usable = here & kFeatureAvx2 ? here : here & ~unsigned{kFeatureAvx512f};
  // Each case gives the features left in use. "avx2" removes only AVX-512 and keeps FMA, "generic"
  // removes all three, and the other values leave everything usable.
  const struct {
    const char* value;  // null: unset
    unsigned used;
  } cases[] = {
      {nullptr, usable},
      {"", usable},
      {"avx512", usable},
      {"AVX2", usable},
      {"avx2", usable & ~unsigned{kFeatureAvx512f}},
      {"generic", 0},
  };
  for (const auto& c : cases) {
    if (c.value != nullptr) {
      setenv("ZENT_ENGINE_KERNELS", c.value, 1);
    } else {
      unsetenv("ZENT_ENGINE_KERNELS");
    }
    // Changing the variable has no effect on the kernels until the selection is made again.
    selectKernels();
    const std::string where = c.value != nullptr ? "\"" + std::string(c.value) + "\"" : "unset";
    for (const unsigned feature : {kFeatureAvx2, kFeatureFma, kFeatureAvx512f}) {
      EXPECT_EQ(kernelsUse(feature), (c.used & feature) != 0) << where << ", feature " << feature;
      // Still compared with the full set under "generic", where kernelsUse must be false for all
      // three features.
      EXPECT_EQ(processorHas(feature), (here & feature) != 0) << where << ", feature " << feature;
    }
    EXPECT_EQ(kernelsAvx2(), (c.used & kFeatureAvx2) != 0) << where;
    EXPECT_STREQ(kernelsName(), (c.used & kFeatureAvx2) != 0 ? "avx2" : "generic") << where;
  }
}

}  // namespace
}  // namespace zent::dsp
