/*
 * Tests the complex and real transforms and the periodic Hann window in two ways: bit for bit
 * against plain reference code written out here, and within a rounding bound against a direct sum
 * in long double. The plain code takes its cosines and sines from MPFR, and its real transforms
 * pack N samples into a complex transform of N/2 points. The direct sum shares no code with the
 * plain transforms, so it also guards against a mistake common to them and the plans. Energy and
 * round-trip checks cover the bins that the direct sum skips at large sizes.
 */
#include "engine/foundations/fft/fft.h"

#include <gtest/gtest.h>
#include <mpfr.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

using zent::dsp::Fft;
using zent::dsp::RealFft;
using zent::dsp::periodicHann;
using Cl = std::complex<long double>;

// The upper end of sizes(), itself included, so it must stay a power of two to be reached.
constexpr int kLargestTested = 16384;
// The gap between 1 and the next double, 2^-52; the error bounds below are small multiples of it
// times log2 of the size.
constexpr double kEps = std::numeric_limits<double>::epsilon();

// cos and sin of a double angle, correctly rounded to double by MPFR.
struct Rounded {
  double cos;
  double sin;
};

// The working precision is 53 bits, that of a double, so the angle goes in exactly and the only
// rounding is that of the cosine or sine itself. The result belongs to the double angle, not to
// the ideal fraction of a turn: a quarter turn gives a cosine near 6e-17, not 0.
Rounded rounded(double angle) {
  mpfr_t x, c, s;
  // The list of variables is variadic and ends at a null pointer, which the cast gives the pointer
  // type that MPFR reads; mpfr_clears below needs the same ending.
  mpfr_inits2(53, x, c, s, static_cast<mpfr_ptr>(nullptr));
  mpfr_set_d(x, angle, MPFR_RNDN);
  mpfr_cos(c, x, MPFR_RNDN);
  mpfr_sin(s, x, MPFR_RNDN);
  const Rounded r{mpfr_get_d(c, MPFR_RNDN), mpfr_get_d(s, MPFR_RNDN)};
  mpfr_clears(x, c, s, static_cast<mpfr_ptr>(nullptr));
  return r;
}

// The product is rounded before the division. Another order of the two operations can round
// differently and so change the last bit of a table entry, which the bitwise tests would report.
double angleOf(int i, int size) { return static_cast<double>(i) * 6.283185307179586 / size; }

// Stricter than ==: 0.0 and -0.0 differ here, and a NaN equals another only with the same payload.
bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The same seed gives the same values on each run, so a failure can be repeated; callers use
// different seeds for the real and imaginary parts.
std::vector<double> noise(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> x(n);
  for (double& v : x) v = u(rng);
  return x;
}

// The transform written out plainly, one butterfly at a time, with tables
// from MPFR: every optimised path must give exactly these bits.
void plainForward(int n, double* re, double* im) {
  // Half a turn of roots is enough, as a butterfly gets the other half by subtraction. With n = 1
  // the table is empty, the loops below do nothing and the value stays as it is.
  std::vector<Rounded> table(n / 2);
  for (int i = 0; i < n / 2; ++i) table[i] = rounded(angleOf(i, n));
  // Counts up to log2 of n, which must be a power of two.
  int bits = 0;
  while ((1 << bits) < n) ++bits;
  for (int i = 0; i < n; ++i) {
    // The index with its bits reversed: for n = 8, i = 3 (011) gives r = 6 (110).
    int r = 0;
    for (int b = 0; b < bits; ++b) r |= ((i >> b) & 1) << (bits - 1 - b);
    // Swaps each pair once, from its lower index; without the test the second visit would undo the
    // first.
    if (i < r) {
      std::swap(re[i], re[r]);
      std::swap(im[i], im[r]);
    }
  }
  for (int b = 2; b <= n; b *= 2) {
    // Stride through the table for blocks of b points: with n = 8 and b = 4 it is 2, so i = 1
    // reads entry 2, a quarter turn.
    const int s = n / b;
    for (int g = 0; g < n; g += b) {
      for (int i = 0; i < b / 2; ++i) {
        const double c = table[i * s].cos, d = table[i * s].sin;
        const int p = g + i, q = g + i + b / 2;
        // Multiplies element q by cos - i sin, the conjugate of the table's root, which gives the
        // forward transform its negative exponent.
        const double tr = c * re[q] + d * im[q];
        const double ti = c * im[q] - d * re[q];
        // Element q is written first because it needs the old value of p, which the last two lines
        // overwrite.
        re[q] = re[p] - tr;
        im[q] = im[p] - ti;
        re[p] = re[p] + tr;
        im[p] = im[p] + ti;
      }
    }
  }
}

void plainInverse(int n, double* re, double* im) {
  // With real and imaginary parts exchanged on the way in and out, the forward transform becomes
  // the unscaled inverse, so no second set of butterflies is needed.
  plainForward(n, im, re);
  // Exact, as n is a power of two.
  const double f = 1.0 / n;
  for (int i = 0; i < n; ++i) {
    re[i] *= f;
    im[i] *= f;
  }
}

void plainRealForward(int N, const double* in, double* outRe, double* outIm) {
  const int M = N / 2;
  std::vector<double> zr(M), zi(M);
  for (int i = 0; i < M; ++i) {
    // Even samples become the real parts and odd samples the imaginary parts of M complex points;
    // the loop after the transform separates their two spectra.
    zr[i] = in[2 * i];
    zi[i] = in[2 * i + 1];
  }
  plainForward(M, zr.data(), zi.data());
  for (int k = 0; k < M; ++k) {
    const Rounded w = rounded(angleOf(k, N));
    // The mirrored bin; the remainder sends k = 0 to itself instead of to M, which is past the
    // end. With M = 8, k = 3 pairs with 5.
    const int kk = (M - k) % M;
    // By conjugate symmetry, er and ei are the spectrum of the even samples, and orr and oi that
    // of the odd ones. The output is the first plus the second turned back by the bin's angle.
    const double er = (zr[k] + zr[kk]) / 2, ei = (zi[k] - zi[kk]) / 2;
    const double orr = (zi[k] + zi[kk]) / 2, oi = (zr[kk] - zr[k]) / 2;
    outRe[k] = er + w.cos * orr + w.sin * oi;
    outIm[k] = ei + w.cos * oi - w.sin * orr;
  }
  // Bin M lies outside the loop: there the odd samples count with a minus sign, so it is the sum
  // of the even samples less the sum of the odd ones, and purely real.
  outRe[M] = zr[0] - zi[0];
  outIm[M] = 0;
}

void plainRealInverse(int N, const double* inRe, const double* inIm, double* out) {
  const int M = N / 2;
  std::vector<double> zr(M), zi(M);
  for (int k = 0; k < M; ++k) {
    const Rounded w = rounded(angleOf(k, N));
    // Half the difference between bin k and the conjugate of bin M - k: the odd samples' spectrum,
    // still turned by the bin's angle. The next two lines turn it forward again and add it, times
    // i, to the even samples' spectrum. At k = 0 the partner is bin M, so M + 1 bins are read.
    const double a = (inRe[k] - inRe[M - k]) / 2, b = (inIm[k] + inIm[M - k]) / 2;
    zr[k] = (inRe[k] + inRe[M - k]) / 2 - (b * w.cos + w.sin * a);
    zi[k] = a * w.cos - b * w.sin + (inIm[k] - inIm[M - k]) / 2;
  }
  // Scales by 1/M, which is the whole scaling of the real inverse; no further factor of 2 is due.
  plainInverse(M, zr.data(), zi.data());
  for (int i = 0; i < M; ++i) {
    out[2 * i] = zr[i];
    out[2 * i + 1] = zi[i];
  }
}

// Bins compared with the direct transform: all of them up to 4096 points,
// a spread of 61 above (the direct sum is quadratic).
std::vector<int> checkedBins(int n) {
  std::vector<int> bins;
  // At 16384 points the step is 268 + 1 = 269, giving 61 bins from 0 to 16140.
  const int step = n <= 4096 ? 1 : n / 61 + 1;
  for (int k = 0; k < n; k += step) bins.push_back(k);
  // The last bin is added when the stride misses it; at step 1 it is already there.
  if (bins.back() != n - 1) bins.push_back(n - 1);
  return bins;
}

// Direct DFT in long double, bin by bin, with a table of the n roots.
class DirectDft {
 public:
  // Keeps a reference to the input, which must outlive the object and hold the values from before
  // an in-place transform.
  explicit DirectDft(const std::vector<Cl>& x) : x_(x), roots_(x.size()) {
    const long double twoPi = 6.283185307179586476925286766559L;
    const size_t n = x.size();
    for (size_t j = 0; j < n; ++j) {
      const long double a = -twoPi * static_cast<long double>(j) / static_cast<long double>(n);
      roots_[j] = Cl(std::cos(a), std::sin(a));
    }
  }

  Cl bin(int k) const {
    const size_t n = x_.size();
    Cl sum = 0;
    size_t j = 0;
    for (size_t t = 0; t < n; ++t) {
      sum += x_[t] * roots_[j];
      // Keeps j equal to k * t modulo n without a large product. One subtraction is enough because
      // k is below n: with n = 8 and k = 5, j runs 0, 5, 2, 7, 4.
      j += k;
      if (j >= n) j -= n;
    }
    return sum;
  }

 private:
  const std::vector<Cl>& x_;
  std::vector<Cl> roots_;
};

// Root-mean-square error of a transform relative to the reference bins.
double relativeError(const std::vector<Cl>& got, const std::vector<Cl>& want) {
  long double err = 0, ref = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    // std::norm is the squared magnitude, so the square root is taken once, of the ratio. The
    // reference must not be all zeros, or the ratio is 0/0.
    err += std::norm(got[i] - want[i]);
    ref += std::norm(want[i]);
  }
  return static_cast<double>(std::sqrt(err / ref));
}

// At least 1, since a logarithm of 0 at n = 1 would make the bound 0, which even an exact result
// cannot be strictly below.
double log2Of(int n) { return std::max(1.0, std::log2(static_cast<double>(n))); }

// Doubles from the given start, which must be a positive power of two: 0 would never reach the
// limit.
std::vector<int> sizes(int from) {
  std::vector<int> v;
  for (int n = from; n <= kLargestTested; n *= 2) v.push_back(n);
  return v;
}

TEST(Fft, MatchesThePlainTransformBitForBit) {
  for (int n : sizes(1)) {
    SCOPED_TRACE(n);
    const Fft plan(n);
    ASSERT_EQ(plan.size(), n);
    std::vector<double> re = noise(n, 1), im = noise(n, 2);
    std::vector<double> wantRe = re, wantIm = im;
    plan.forward(re.data(), im.data());
    plainForward(n, wantRe.data(), wantIm.data());
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(sameBits(re[i], wantRe[i]) && sameBits(im[i], wantIm[i])) << "forward element " << i;
    }
    // Runs on the forward output, which the loop above has just shown to match the reference, so
    // both inverses start from the same bits.
    plan.inverse(re.data(), im.data());
    plainInverse(n, wantRe.data(), wantIm.data());
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(sameBits(re[i], wantRe[i]) && sameBits(im[i], wantIm[i])) << "inverse element " << i;
    }
  }
}

// Same bits, where two NaNs count as the same whatever their payload.
bool sameValue(double a, double b) { return (std::isnan(a) && std::isnan(b)) || sameBits(a, b); }

TEST(Fft, SignedZerosAndNonFiniteValuesFollowThePlainTransform) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (int n : {8, 64, 256, 2048}) {
    for (int pattern = 0; pattern < 3; ++pattern) {
      SCOPED_TRACE(testing::Message() << n << " pattern " << pattern);
      // Pattern 0 is negative zero throughout, pattern 1 mixes in positive zeros, and pattern 2
      // adds infinities and a NaN. Since -0.0 + 0.0 is 0.0 but -0.0 + -0.0 is -0.0, a shortcut
      // that drops a zero term can show in the sign.
      std::vector<double> re(n, -0.0), im(n, -0.0);
      if (pattern == 1) {
        for (int i = 0; i < n; i += 2) re[i] = 0.0;
        for (int i = 0; i < n; i += 3) im[i] = 0.0;
      }
      if (pattern == 2) {
        re[n / 2 + 1] = inf;
        im[3] = -inf;
        // At n = 8 this is the same element as n / 2 + 1, so the NaN replaces the infinity there;
        // the larger sizes keep both.
        re[5] = nan;
      }
      std::vector<double> wantRe = re, wantIm = im;
      Fft(n).forward(re.data(), im.data());
      plainForward(n, wantRe.data(), wantIm.data());
      for (int i = 0; i < n; ++i) {
        ASSERT_TRUE(sameValue(re[i], wantRe[i]) && sameValue(im[i], wantIm[i]))
            << i << ": " << re[i] << " " << im[i] << " want " << wantRe[i] << " " << wantIm[i];
      }
    }
  }
}

// The real transform's forward and inverse on the same patterns.
TEST(RealFft, SignedZerosAndNonFiniteValuesFollowThePlainTransform) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (int N : {16, 128, 1024, 8192}) {
    const int M = N / 2;
    for (int pattern = 0; pattern < 3; ++pattern) {
      SCOPED_TRACE(testing::Message() << N << " pattern " << pattern);
      std::vector<double> x(N, -0.0);
      if (pattern == 1)
        for (int i = 0; i < N; i += 3) x[i] = 0.0;
      if (pattern == 2) {
        x[M + 1] = inf;
        x[3] = -inf;
        x[5] = nan;
      }
      std::vector<double> re(M + 1), im(M + 1), wantRe(M + 1), wantIm(M + 1);
      RealFft plan(N);
      plan.forward(x.data(), re.data(), im.data());
      plainRealForward(N, x.data(), wantRe.data(), wantIm.data());
      for (int k = 0; k <= M; ++k) {
        ASSERT_TRUE(sameValue(re[k], wantRe[k]) && sameValue(im[k], wantIm[k])) << "bin " << k;
      }
      // The inverse of the pattern taken as bins.
      const std::vector<double> inRe(x.begin(), x.begin() + M + 1), inIm(x.begin() + M - 1, x.end());
      // The two bin arrays overlap in the pattern and have M + 1 values each. In pattern 2 the
      // infinity at M + 1 becomes imaginary bin 2, while the other two special values land in real
      // bins 3 and 5.
      std::vector<double> out(N), want(N);
      plan.inverse(inRe.data(), inIm.data(), out.data());
      plainRealInverse(N, inRe.data(), inIm.data(), want.data());
      for (int i = 0; i < N; ++i) ASSERT_TRUE(sameValue(out[i], want[i])) << "sample " << i;
    }
  }
}

// Sizes past those the hash pins cover, where the passes over the whole
// transform come in longer sequences.
TEST(Fft, LargerSizesMatchThePlainTransformBitForBit) {
  for (int n : {1 << 15, 1 << 16}) {
    SCOPED_TRACE(n);
    std::vector<double> re = noise(n, 3), im = noise(n, 4);
    std::vector<double> wantRe = re, wantIm = im;
    Fft(n).forward(re.data(), im.data());
    plainForward(n, wantRe.data(), wantIm.data());
    for (int i = 0; i < n; ++i) ASSERT_TRUE(sameBits(re[i], wantRe[i]) && sameBits(im[i], wantIm[i])) << i;
    const int M = n / 2;
    const std::vector<double> x = noise(n, 7);
    std::vector<double> binsRe(M + 1), binsIm(M + 1), wantBinsRe(M + 1), wantBinsIm(M + 1);
    RealFft real(n);
    real.forward(x.data(), binsRe.data(), binsIm.data());
    plainRealForward(n, x.data(), wantBinsRe.data(), wantBinsIm.data());
    for (int k = 0; k <= M; ++k) ASSERT_TRUE(sameBits(binsRe[k], wantBinsRe[k]) && sameBits(binsIm[k], wantBinsIm[k])) << k;
    std::vector<double> out(n), want(n);
    real.inverse(binsRe.data(), binsIm.data(), out.data());
    plainRealInverse(n, wantBinsRe.data(), wantBinsIm.data(), want.data());
    for (int i = 0; i < n; ++i) ASSERT_TRUE(sameBits(out[i], want[i])) << "sample " << i;
  }
}

TEST(Fft, AgreesWithTheDirectTransform) {
  for (int n : sizes(1)) {
    SCOPED_TRACE(n);
    const Fft plan(n);
    std::vector<double> re = noise(n, 3), im = noise(n, 4);
    std::vector<Cl> x(n);
    long double energy = 0;
    for (int i = 0; i < n; ++i) {
      // Copied before the transform, which overwrites re and im; the copy serves both the direct
      // sum and the round trip.
      x[i] = Cl(re[i], im[i]);
      energy += std::norm(x[i]);
    }
    plan.forward(re.data(), im.data());

    const DirectDft dft(x);
    std::vector<Cl> got, want;
    for (int k : checkedBins(n)) {
      got.emplace_back(re[k], im[k]);
      want.push_back(dft.bin(k));
    }
    // The bound grows with the number of passes: at 1024 points it is 20 times kEps, about
    // 4.4e-15.
    EXPECT_LT(relativeError(got, want), 2 * kEps * log2Of(n));

    long double spectrum = 0;
    // The forward transform is unscaled, so the spectrum holds n times the input's energy. The sum
    // takes in each bin, including those that checkedBins leaves out.
    for (int k = 0; k < n; ++k) spectrum += std::norm(Cl(re[k], im[k]));
    EXPECT_LT(std::fabs(static_cast<double>(spectrum / (n * energy) - 1)), 4 * kEps * log2Of(n)) << "Parseval";

    plan.inverse(re.data(), im.data());
    std::vector<Cl> back(n);
    for (int i = 0; i < n; ++i) back[i] = Cl(re[i], im[i]);
    EXPECT_LT(relativeError(back, x), 2 * kEps * log2Of(n)) << "round trip";
  }
}

TEST(Fft, SmallSizesAndImpulse) {
  std::vector<double> re{0.75}, im{-2.5};
  Fft(1).forward(re.data(), im.data());
  EXPECT_EQ(re[0], 0.75);
  EXPECT_EQ(im[0], -2.5);

  re = {3, 5};
  im = {1, -4};
  // One butterfly on small integers, hence exact: 3 + 5 and 3 - 5 in the real parts, 1 - 4 and 1 +
  // 4 in the imaginary parts.
  Fft(2).forward(re.data(), im.data());
  EXPECT_EQ(re, (std::vector<double>{8, -2}));
  EXPECT_EQ(im, (std::vector<double>{-3, 5}));

  for (int n : {4, 64, 1024}) {
    std::vector<double> r(n, 0.0), i(n, 0.0);
    // A lone 1 at the start has a flat spectrum of ones, reached without rounding; the comparison
    // is by value, so a zero of either sign passes.
    r[0] = 1;
    Fft(n).forward(r.data(), i.data());
    for (int k = 0; k < n; ++k) {
      ASSERT_EQ(r[k], 1.0) << n << " " << k;
      ASSERT_EQ(i[k], 0.0) << n << " " << k;
    }
  }
}

TEST(Fft, RefusedSizesGiveEmptyPlansThatTouchNothing) {
  // Zero, negative sizes and sizes that are not powers of two, one of them above 2^30. The arrays
  // have six elements whatever the size, so the test relies on an empty plan returning before it
  // reads or writes.
  for (int n : {0, -1, -8, 3, 6, 1000, (1 << 30) + 1}) {
    SCOPED_TRACE(n);
    const Fft plan(n);
    EXPECT_EQ(plan.size(), 0);
    std::vector<double> re{1, 2, 3, 4, 5, 6}, im{6, 5, 4, 3, 2, 1};
    plan.forward(re.data(), im.data());
    plan.inverse(re.data(), im.data());
    EXPECT_EQ(re, (std::vector<double>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(im, (std::vector<double>{6, 5, 4, 3, 2, 1}));
  }
  // Size 1 is refused here though the complex transform takes it: the real one needs at least a
  // pair of samples.
  for (int n : {0, 1, -2, 6, 1000}) {
    SCOPED_TRACE(n);
    RealFft plan(n);
    EXPECT_EQ(plan.size(), 0);
    std::vector<double> x{1, 2, 3, 4, 5, 6}, re(4, 9.0), im(4, 9.0);
    plan.forward(x.data(), re.data(), im.data());
    plan.inverse(re.data(), im.data(), x.data());
    EXPECT_EQ(re, std::vector<double>(4, 9.0));
    EXPECT_EQ(x, (std::vector<double>{1, 2, 3, 4, 5, 6}));
  }
}

TEST(RealFft, MatchesThePlainTransformBitForBit) {
  for (int N : sizes(2)) {
    SCOPED_TRACE(N);
    RealFft plan(N);
    ASSERT_EQ(plan.size(), N);
    const std::vector<double> x = noise(N, 5);
    // The real transform works out of place, so its input is compared with this copy afterwards;
    // the bins get the same check around the inverse.
    const std::vector<double> input = x;
    const int M = N / 2;
    std::vector<double> re(M + 1), im(M + 1), wantRe(M + 1), wantIm(M + 1);
    plan.forward(x.data(), re.data(), im.data());
    ASSERT_EQ(x, input) << "input modified";
    plainRealForward(N, x.data(), wantRe.data(), wantIm.data());
    for (int k = 0; k <= M; ++k) {
      ASSERT_TRUE(sameBits(re[k], wantRe[k]) && sameBits(im[k], wantIm[k])) << "bin " << k;
    }
    const std::vector<double> binsRe = re, binsIm = im;
    std::vector<double> out(N), want(N);
    plan.inverse(re.data(), im.data(), out.data());
    ASSERT_EQ(re, binsRe) << "bins modified";
    ASSERT_EQ(im, binsIm) << "bins modified";
    plainRealInverse(N, wantRe.data(), wantIm.data(), want.data());
    for (int i = 0; i < N; ++i) ASSERT_TRUE(sameBits(out[i], want[i])) << "sample " << i;
  }
}

// A real transform places its work arrays by where the caller's arrays lie
// modulo 4 KiB, at one of 32 cache lines: the caller's arrays carved from
// one block, moving one line at a time together (which walks every such
// line) and then the input one line, the bins three and five and the
// inverse's output seven (which walks the widest gap between them), each
// placement giving the plain bits and writing nothing outside the outputs.
TEST(RealFft, EveryPlaceOfTheCallersArraysGivesThePlainTransform) {
  for (int N : {16, 128, 2048}) {
    SCOPED_TRACE(N);
    const int M = N / 2;
    const std::vector<double> x = noise(N, 7);
    std::vector<double> wantRe(M + 1), wantIm(M + 1), want(N);
    plainRealForward(N, x.data(), wantRe.data(), wantIm.data());
    plainRealInverse(N, wantRe.data(), wantIm.data(), want.data());
    RealFft plan(N);
    const size_t page = 512;  // doubles in 4 KiB
    // Whole pages, so that equal shifts give equal addresses modulo 4 KiB, with room for the
    // largest shift of 63 lines, or 504 doubles: at N = 2048 a span is 3072 and at most 2552 are
    // needed.
    const size_t span = (static_cast<size_t>(N) / page + 2) * page;
    constexpr double kUntouched = 12345.0;
    for (int step = 0; step < 128; ++step) {
      SCOPED_TRACE(step);
      const int line = step % 64, spread = step < 64 ? 0 : 1;
      // Filled anew at each step, as results left from the last placement would look like stray
      // writes in the gaps.
      zent::dsp::AlignedDoubles block(4 * span, kUntouched);
      const auto at = [&](int array, int lines) { return block.data() + array * span + (lines % 64) * 8; };
      double* in = at(0, line);
      double* re = at(1, (1 + 2 * spread) * line);
      double* im = at(2, (1 + 4 * spread) * line);
      double* out = at(3, (1 + 6 * spread) * line);
      std::copy(x.begin(), x.end(), in);
      plan.forward(in, re, im);
      for (int k = 0; k <= M; ++k) {
        ASSERT_TRUE(sameBits(re[k], wantRe[k]) && sameBits(im[k], wantIm[k])) << "bin " << k;
      }
      plan.inverse(re, im, out);
      for (int i = 0; i < N; ++i) ASSERT_TRUE(sameBits(out[i], want[i])) << "sample " << i;
      const auto untouched = [&](double* from, double* to) {
        return std::all_of(from, to, [](double v) { return v == kUntouched; });
      };
      // The five gaps before, between and after the arrays, in the order they lie in the block;
      // checked once both transforms have run, so either one's stray write is found.
      ASSERT_TRUE(untouched(block.data(), in) && untouched(in + N, re) && untouched(re + M + 1, im) &&
                  untouched(im + M + 1, out) && untouched(out + N, block.data() + block.size()))
          << "wrote outside its outputs";
    }
  }
}

TEST(RealFft, AgreesWithTheDirectTransform) {
  for (int N : sizes(2)) {
    SCOPED_TRACE(N);
    RealFft plan(N);
    const std::vector<double> x = noise(N, 6);
    const int M = N / 2;
    std::vector<double> re(M + 1), im(M + 1);
    plan.forward(x.data(), re.data(), im.data());
    EXPECT_EQ(im[0], 0.0);
    EXPECT_EQ(im[M], 0.0);

    const std::vector<Cl> xl(x.begin(), x.end());
    const DirectDft dft(xl);
    std::vector<Cl> got, want;
    std::vector<int> bins = checkedBins(N);
    // The stride may step over M, so it is added by hand; where it is already present it merely
    // counts twice in the error.
    bins.push_back(M);
    for (int k : bins) {
      // The real transform gives only bins 0 to M; those above are conjugates of these.
      if (k > M) continue;
      got.emplace_back(re[k], im[k]);
      want.push_back(dft.bin(k));
    }
    EXPECT_LT(relativeError(got, want), 2 * kEps * log2Of(N));

    long double energy = 0, spectrum = 0;
    for (double v : x) energy += static_cast<long double>(v) * v;
    // An inner bin also stands for its conjugate above M and so counts twice; bins 0 and M have no
    // such partner.
    for (int k = 0; k <= M; ++k) spectrum += (k == 0 || k == M ? 1 : 2) * std::norm(Cl(re[k], im[k]));
    EXPECT_LT(std::fabs(static_cast<double>(spectrum / (N * energy) - 1)), 4 * kEps * log2Of(N)) << "Parseval";

    std::vector<double> out(N);
    plan.inverse(re.data(), im.data(), out.data());
    std::vector<Cl> back(out.begin(), out.end());
    EXPECT_LT(relativeError(back, xl), 2 * kEps * log2Of(N)) << "round trip";
  }
}

TEST(RealFft, SizeTwoAndPureCosine) {
  RealFft two(2);
  const double ab[2] = {1.25, -3.5};
  double re[2], im[2];
  two.forward(ab, re, im);
  EXPECT_EQ(re[0], -2.25);
  EXPECT_EQ(re[1], 4.75);
  EXPECT_EQ(im[0], 0.0);
  EXPECT_EQ(im[1], 0.0);

  const int N = 256, M = N / 2;
  for (int k0 : {1, 5, 64, M - 1}) {
    SCOPED_TRACE(k0);
    std::vector<double> x(N), r(M + 1), i(M + 1);
    // A whole number of periods falls on one bin: half the amplitude times N, here 128, with the
    // other half in the conjugate bin that the real transform leaves out. The bounds are absolute
    // because the other bins should be 0.
    for (int t = 0; t < N; ++t) x[t] = std::cos(2 * M_PI * k0 * t / N);
    RealFft plan(N);
    plan.forward(x.data(), r.data(), i.data());
    EXPECT_NEAR(r[k0], N / 2.0, 1e-11);
    EXPECT_NEAR(i[k0], 0.0, 1e-11);
    for (int k = 0; k <= M; ++k) {
      if (k == k0) continue;
      ASSERT_LT(std::hypot(r[k], i[k]), 1e-11) << "bin " << k;
    }
  }
}

TEST(PeriodicHann, IsExactlyTheCorrectlyRoundedFormula) {
  // The middle values miss 0.5 because the double angles miss the exact quarter turns: the cosine
  // at the first is about 6e-17, and half of it is enough to move 0.5 to the next double below.
  EXPECT_EQ(periodicHann(4), (std::vector<double>{0, 0.49999999999999994, 1, 0.5000000000000001}));
  EXPECT_EQ(periodicHann(1), std::vector<double>{0.0});
  EXPECT_TRUE(periodicHann(0).empty());
  EXPECT_TRUE(periodicHann(-3).empty());
  // The window has no power-of-two rule, so odd and other composite lengths are tested too.
  for (int N : {2, 3, 5, 7, 100, 441, 1024, 4095}) {
    SCOPED_TRACE(N);
    const std::vector<double> w = periodicHann(N);
    ASSERT_EQ(static_cast<int>(w.size()), N);
    for (int i = 0; i < N; ++i) {
      const double want = 0.5 - rounded(angleOf(i, N)).cos * 0.5;
      ASSERT_TRUE(sameBits(w[i], want)) << "sample " << i;
    }
    // An odd length has no sample at the half turn, where the cosine is -1, so the peak value of 1
    // must not appear.
    if (N % 2 == 1) {
      for (double v : w) EXPECT_LT(v, 1.0);
    }
  }
}

}  // namespace
