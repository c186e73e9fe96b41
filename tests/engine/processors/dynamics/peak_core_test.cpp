// The true-peak tables against a Kaiser-windowed sinc worked in long double,
// the ADAA integrals against quadrature of the excess curve, and the
// limiter's oversampled clip.
#include "engine/processors/dynamics/peak_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

namespace zent::dsp {
namespace {

// -1 dB as a linear gain, 10^(-1/20). Only the bound test uses it, to count the samples whose
// bound comes near that ceiling.
constexpr double kCeilingOfMinusOneDb = 0.8912509381337456;

long double besselI0(long double x) {
  long double sum = 1.0L, term = 1.0L;
  // Power series of I0: each term is the one before it times (x / 2k)^2, so no factorial is formed
  // that could overflow. For x = 10 the first terms are 25 and 156.25; they grow until k passes x
  // / 2 and shrink from there.
  for (int k = 1; k < 200; ++k) {
    const long double q = x / (2 * k);
    term *= q * q;
    sum += term;
    // Stops once a term is too small to change the sum. For x = 0 the first term is already 0, so
    // the loop ends at once and returns 1.
    if (term < sum * 1e-21L) break;
  }
  return sum;
}

// Row p of a taps-long, Kaiser beta interpolation table, worked in long double.
std::vector<long double> referenceRow(int taps, double beta, int p) {
  const long double pi = std::numbers::pi_v<long double>;
  const long double half = taps / 2;
  std::vector<long double> row(static_cast<size_t>(taps));
  long double sum = 0.0L;
  for (int h = 0; h < taps; ++h) {
    // Distance from tap h to the interpolated point, which lies (p + 1) / 8 of a sample past tap
    // half - 1. With 48 taps and p = 0, tap 23 is at -1/8 and tap 24 at 7/8. For p from 0 to 6 the
    // distance is never a whole number, so the sinc below never divides by zero.
    const long double c = (h - half + 1) - (p + 1) / 8.0L;
    const long double q = c / half;
    const long double w = std::fabs(q) < 1 ? besselI0(beta * std::sqrt(1 - q * q)) / besselI0(beta) : 0.0L;
    row[static_cast<size_t>(h)] = std::sin(pi * c) / (pi * c) * w;
    sum += row[static_cast<size_t>(h)];
  }
  // Scaling the row to sum to one makes a constant signal interpolate to itself; a table
  // normalised in any other way would not match.
  for (long double& v : row) v /= sum;
  return row;
}

TEST(PeakTables, AgreeWithAnIndependentKaiserSinc) {
  struct Case {
    int taps;
    double beta;
  };
  for (const Case& k : {Case{48, 10.0}, Case{64, 8.0}}) {
    std::vector<double> table(static_cast<size_t>(7 * k.taps));
    designTruePeakPhases(k.taps, k.beta, table.data());
    for (int p = 0; p < 7; ++p) {
      const std::vector<long double> ref = referenceRow(k.taps, k.beta, p);
      for (int h = 0; h < k.taps; ++h) {
        EXPECT_NEAR(table[static_cast<size_t>(p * k.taps + h)], static_cast<double>(ref[static_cast<size_t>(h)]),
                    2e-15)
            << k.taps << " row " << p << " tap " << h;
      }
    }
  }
}

TEST(PeakTables, RowsSumToOneAndMirror) {
  const double* t = peakInterpolationTable();
  std::vector<double> again(7 * 48);
  designTruePeakPhases(48, 10.0, again.data());
  for (int i = 0; i < 7 * 48; ++i) EXPECT_EQ(t[i], again[static_cast<size_t>(i)]) << "one construction, same bits";
  for (int p = 0; p < 7; ++p) {
    double sum = 0.0;
    for (int h = 0; h < 48; ++h) sum += t[p * 48 + h];
    EXPECT_NEAR(sum, 1.0, 1e-15) << p;
    // The point (p + 1) / 8 after one sample is (7 - p) / 8 before the next, so row p read
    // backwards is row 6 - p. Tap 23 of row 0 (distance -1/8) pairs with tap 24 of row 6 (distance
    // 1/8).
    for (int h = 0; h < 48; ++h) EXPECT_NEAR(t[p * 48 + h], t[(6 - p) * 48 + 47 - h], 2e-15) << p << " " << h;
  }
  // Row 3 is the midpoint and so its own mirror image; here the symmetry has to hold bit for bit,
  // not just within a tolerance.
  for (int h = 0; h < 48; ++h) EXPECT_EQ(t[3 * 48 + h], t[3 * 48 + 47 - h]) << h;
}

TEST(PeakTables, InterpolateASineBetweenItsSamples) {
  // A band-limited sine is interpolated to well within 1e-4 at every phase.
  const double w = 2.0 * std::numbers::pi * 3000.0 / 48000.0;
  // Output i reads history[i] to history[i + taps - 1], so 128 outputs of 48 taps need 47 samples
  // more than the block.
  std::vector<double> history(128 + 47);
  for (size_t i = 0; i < history.size(); ++i) history[i] = std::sin(w * i);
  std::vector<double> phases(7 * 128);
  interpolatePeakPhases(history.data(), peakInterpolationTable(), 48, 128, phases.data());
  for (int p = 0; p < 7; ++p) {
    for (int i = 0; i < 128; ++i) {
      // Output i sits between history[i + 23] and history[i + 24]. Row 3 at i = 0, for example, is
      // the sine at time 23.5.
      EXPECT_NEAR(phases[static_cast<size_t>(p * 128 + i)], std::sin(w * (i + 23 + (p + 1) / 8.0)), 1e-4);
    }
  }
}

// 128 + 63 samples of uniform noise in +-1: a history for 64 taps.
std::vector<double> noiseHistory(unsigned seed) {
  // A fixed seed repeats the same noise on each run, so a failure can be reproduced.
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  std::vector<double> history(128 + 63);
  for (double& v : history) v = dist(gen);
  return history;
}

// A 64-tap, beta 8 table beside the shared 48-tap one.
std::vector<double> wideTable() {
  std::vector<double> wide(7 * 64);
  designTruePeakPhases(64, 8.0, wide.data());
  return wide;
}

// The comparison is exact, so a kernel that adds the products in another order than ascending
// taps, or rounds them differently, can fail here. Lengths 1 and 37 leave remainders that a vector
// loop has to finish by other means.
TEST(PeakTables, BlockInterpolationIsThePlainSumForAnyBlockLength) {
  const std::vector<double> history = noiseHistory(9), wide = wideTable();
  struct Case {
    const double* table;
    int taps;
  };
  for (const Case c : {Case{peakInterpolationTable(), 48}, Case{wide.data(), 64}}) {
    for (int n : {1, 37, 128}) {
      std::vector<double> phases(7 * 128, 0.0);
      interpolatePeakPhases(history.data(), c.table, c.taps, n, phases.data());
      for (int p = 0; p < 7; ++p) {
        for (int i = 0; i < n; ++i) {
          double sum = 0.0;
          for (int h = 0; h < c.taps; ++h) sum += history[static_cast<size_t>(i + h)] * c.table[p * c.taps + h];
          // Rows stay 128 apart even when n is shorter, so row p starts at p * 128 and not at p *
          // n.
          ASSERT_EQ(phases[static_cast<size_t>(p * 128 + i)], sum) << c.taps << " n " << n << " row " << p;
        }
      }
    }
  }
}

TEST(PeakTables, GroupInterpolationIsTheBlockOneInItsPlaces) {
  const std::vector<double> history = noiseHistory(13), wide = wideTable();
  struct Case {
    const double* table;
    int taps;
    std::vector<int> groups;
  };
  for (const Case& c : {Case{peakInterpolationTable(), 48, {0}}, Case{peakInterpolationTable(), 48, {4, 8, 60, 124}},
                        Case{wide.data(), 64, {0, 36, 120}}}) {
    // The 7.0 is a marker: places outside the listed groups must still hold it afterwards, which
    // shows that the group version writes nothing there.
    std::vector<double> all(7 * 128), some(7 * 128, 7.0);
    interpolatePeakPhases(history.data(), c.table, c.taps, 128, all.data());
    interpolatePeakGroups(history.data(), c.table, c.taps, c.groups.data(), static_cast<int>(c.groups.size()),
                          some.data());
    for (int p = 0; p < 7; ++p) {
      for (int i = 0; i < 128; ++i) {
        // A group is named by its first index, a multiple of 4, and covers four outputs. i & ~3
        // finds the group of i: 62 gives 60, which is listed in the second case, while 64 gives
        // 64, which is not.
        const bool listed = std::find(c.groups.begin(), c.groups.end(), i & ~3) != c.groups.end();
        const double want = listed ? all[static_cast<size_t>(p * 128 + i)] : 7.0;
        ASSERT_EQ(some[static_cast<size_t>(p * 128 + i)], want) << c.taps << " row " << p << " i " << i;
      }
    }
  }
}

TEST(PeakBounds, HoldEveryPointOfEverySampleAndMostlyStayLow) {
  // Noise, a sine and the worst case of a row (the signs of its taps), at
  // every block length class: no sample's centre or phase exceeds its
  // bound (with the stated slack); on uniform noise in +-0.5 the bound keeps
  // all but a few percent of the samples well under -1 dBFS.
  const double* table = peakInterpolationTable();
  const PeakBoundTable bound = makePeakBoundTable(table, 48);
  std::mt19937 gen(17);
  std::uniform_real_distribution<double> dist(-0.5, 0.5);
  std::vector<double> worst(128 + 47, 0.0);
  // Placed at offset 40, these signs line up with the taps of row 2 for output 40, where every
  // product is positive and the sum is the row's largest possible value. Only the block of 128
  // gets as far as that output.
  for (int h = 0; h < 48; ++h) worst[static_cast<size_t>(h + 40)] = table[2 * 48 + h] < 0 ? -1.0 : 1.0;
  std::vector<double> noise(128 + 47), tone(128 + 47);
  for (double& v : noise) v = dist(gen);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.9 * std::sin(0.37 * static_cast<double>(i) + 0.2);
  for (const std::vector<double>* history : {&noise, &tone, &worst}) {
    double largest = 0.0;
    for (double v : *history) largest = std::max(largest, std::fabs(v));
    for (int n : {1, 5, 37, 128}) {
      // Bounds start at -1, below any magnitude, so an entry that truePeakBounds fails to write
      // cannot pass the check.
      std::vector<double> phases(7 * 128), bounds(128, -1.0);
      interpolatePeakPhases(history->data(), table, 48, n, phases.data());
      truePeakBounds(history->data(), bound, largest, n, bounds.data());
      int high = 0;
      for (int i = 0; i < n; ++i) {
        // The slack grows with the loudest sample of the history, because rounding errors in the
        // bound and in the phases scale with the signal.
        const double b = bounds[static_cast<size_t>(i)] + 1e-12 * largest;
        ASSERT_GE(b, std::fabs((*history)[static_cast<size_t>(i + 23)])) << n << " i " << i;
        for (int p = 0; p < 7; ++p)
          ASSERT_GE(b, std::fabs(phases[static_cast<size_t>(p * 128 + i)])) << n << " i " << i;
        // Counts samples whose bound exceeds about 0.713, the ceiling divided by 1.25. A bound
        // that is valid but too loose to be of use shows up here, not in the assertions above.
        high += b * 1.25 > kCeilingOfMinusOneDb;
      }
      if (history == &noise && n == 128) {
        EXPECT_LT(high, 10);
      }
    }
  }
}

TEST(PeakTables, LargestTapSumIsTheMostAnInterpolatedValueReaches) {
  const double* t = peakInterpolationTable();
  long double largest = 0.0L;
  int row = 0;
  for (int p = 0; p < 7; ++p) {
    long double sum = 0.0L;
    for (const long double v : referenceRow(48, 10.0, p)) sum += std::fabs(v);
    if (sum > largest) largest = sum, row = p;
  }
  EXPECT_NEAR(largestTapSum(t, 48), static_cast<double>(largest), 1e-14);
  // A history of +-1 with the signs of that row's taps reaches it.
  std::vector<double> history(128 + 47, 0.0), phases(7 * 128);
  // Matching signs make every product positive, so the first output equals the sum of the tap
  // magnitudes. One frame is enough, since only output 0 sees this alignment.
  for (int h = 0; h < 48; ++h) history[static_cast<size_t>(h)] = t[row * 48 + h] < 0 ? -1.0 : 1.0;
  interpolatePeakPhases(history.data(), t, 48, 1, phases.data());
  EXPECT_NEAR(phases[static_cast<size_t>(row * 128)], static_cast<double>(largest), 1e-13);
}

// The detector's walk, sample by sample: eight points in time order, each
// raising the peak to its magnitude and to the vertex around the point
// before it.
std::vector<double> walkPeaks(const std::vector<double>& centre, const std::vector<double>& phases, int n,
                              double points[2]) {
  std::vector<double> peaks(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    double peak = 0.0;
    for (int k = 0; k < 8; ++k) {
      // Point 0 is the sample itself and points 1 to 7 are the phase rows that follow it in time,
      // row k - 1 for point k.
      const double x = k == 0 ? centre[static_cast<size_t>(i)] : phases[static_cast<size_t>((k - 1) * 128 + i)];
      // The vertex belongs to the middle point, points[1], so it is known one point late. At k = 0
      // it lies around the last phase of the previous sample but counts towards this sample's
      // peak.
      for (const double v : {std::fabs(x), parabolicPeak(points[0], points[1], x)}) {
        // Written as v > peak because that is false for a NaN: NaN points pass through the walk
        // without ever becoming the result.
        if (v > peak) peak = v;
      }
      points[0] = points[1];
      points[1] = x;
    }
    peaks[static_cast<size_t>(i)] = peak;
  }
  return peaks;
}

TEST(TruePeakBlock, EveryKernelWalksThePointsOfEachSample) {
  // Random points with ties, signed zeros, infinities and NaNs, in chained
  // blocks of every length class; the carried points join the blocks.
  std::mt19937 gen(11);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  std::uniform_int_distribution<int> pick(0, 39);
  const double specials[] = {0.0, -0.0, 0.5, -0.5, INFINITY, -INFINITY, NAN};
  auto value = [&] {
    const int k = pick(gen);
    // Of 40 equally likely picks, 7 give a special value and 5 a multiple of 1/4, which makes
    // exact ties between neighbours common; the rest are plain uniform values.
    return k < 7 ? specials[k] : k < 12 ? std::round(dist(gen) * 4) / 4 : dist(gen);
  };
  using Kernel = void (*)(const double*, const double*, int, double*, double*);
  std::vector<Kernel> kernels = {truePeakBlockGeneric, truePeakBlock};
  // Calling the AVX2 kernel on a processor without those instructions would crash the test, so it
  // joins the list only where it can run.
  if (__builtin_cpu_supports("avx2")) kernels.push_back(truePeakBlockAvx2);
  for (const Kernel kernel : kernels) {
    // Both pairs of carried points start equal and are never reset between rounds, so an error in
    // the carry of one block also upsets the blocks after it.
    double walked[2] = {0.0, 0.0}, carried[2] = {0.0, 0.0};
    for (int round = 0; round < 200; ++round) {
      const int n = std::array{1, 2, 3, 4, 5, 37, 128}[static_cast<size_t>(round % 7)];
      std::vector<double> centre(128), phases(7 * 128), peaks(128, -1.0);
      for (double& v : centre) v = std::isnan(v = value()) ? 0.25 : v;  // samples are never NaN
      for (double& v : phases) v = value();
      const std::vector<double> expected = walkPeaks(centre, phases, n, walked);
      kernel(centre.data(), phases.data(), n, carried, peaks.data());
      for (int i = 0; i < n; ++i) {
        ASSERT_EQ(peaks[static_cast<size_t>(i)], expected[static_cast<size_t>(i)]) << "round " << round << " i " << i;
      }
      for (int k = 0; k < 2; ++k) {
        // Compared as bytes, since == would reject two identical NaNs and would take -0.0 for 0.0.
        ASSERT_TRUE(std::memcmp(&carried[k], &walked[k], sizeof(double)) == 0) << "round " << round;
      }
    }
  }
}

// The excess curve, written from its definition.
long double excess(long double x, long double T, long double K) {
  const long double a = std::fabs(x);
  long double f;
  if (a <= T) {
    f = 0;
  } else if (K > 0 && a < T + 2 * K) {
    const long double t = (a - T) / K;
    // With t running from 0 to 2 across the knee, value and slope are 0 at the start, and at the
    // end they are K and 1, which joins the straight line below. For T = 0.8 and K = 0.2 the
    // excess at 1.2 is 0.2 by either formula.
    f = K * (t * t * t / 4 - t * t * t * t / 16);
  } else {
    f = a - (T + K);
  }
  return x < 0 ? -f : f;
}

// Both integrals by 5-point Gauss-Legendre over 64 pieces between the
// breakpoints the segment crosses.
void quadrature(double a, double b, double T, double K, long double& mean, long double& moment) {
  std::vector<long double> cuts{0.0L, 1.0L};
  for (long double x : {-(T + 2 * K), -T, T, T + 2 * K}) {
    const long double u = (x - a) / (static_cast<long double>(b) - a);
    // Cutting at the breakpoints leaves a polynomial of degree 5 at most in each piece, which the
    // 5-point rule integrates exactly but for rounding; a kink inside a piece would spoil that. If
    // a equals b the division gives an infinity or a NaN, both fail this test, and no cut is
    // added.
    if (u > 0 && u < 1) cuts.push_back(u);
  }
  std::sort(cuts.begin(), cuts.end());
  const long double nodes[5] = {0.0L, -0.5384693101056830910363144L, 0.5384693101056830910363144L,
                                -0.9061798459386639927976269L, 0.9061798459386639927976269L};
  const long double weights[5] = {0.5688888888888888888888889L, 0.4786286704993664680412915L,
                                  0.4786286704993664680412915L, 0.2369268850561890875142640L,
                                  0.2369268850561890875142640L};
  mean = moment = 0;
  for (size_t c = 0; c + 1 < cuts.size(); ++c) {
    const long double step = (cuts[c + 1] - cuts[c]) / 64;
    for (int k = 0; k < 64; ++k) {
      const long double lo = cuts[c] + k * step;
      for (int j = 0; j < 5; ++j) {
        const long double u = lo + step / 2 * (1 + nodes[j]);
        const long double f = excess(a + u * (static_cast<long double>(b) - a), T, K);
        mean += step / 2 * weights[j] * f;
        // The moment weights the excess by the position u along the segment, 0 at a and 1 at b, so
        // unlike the mean it depends on the direction of travel.
        moment += step / 2 * weights[j] * u * f;
      }
    }
  }
}

TEST(ClipAdaa, AgreesWithQuadratureOverRandomSegments) {
  std::mt19937 gen(5);
  std::uniform_real_distribution<double> value(-3.0, 3.0);
  std::uniform_real_distribution<double> threshold(0.2, 1.0);
  for (int n = 0; n < 3000; ++n) {
    ClipSegment s;
    s.previous = value(gen);
    // Every seventh segment is at most 0.003 long, where a closed form that divides by the
    // difference of its ends is prone to cancellation.
    s.current = n % 7 == 0 ? s.previous + 1e-3 * value(gen) : value(gen);
    s.threshold = threshold(gen);
    s.knee = n % 5 == 0 ? 0.0 : 0.5 * threshold(gen);
    clipSegmentAdaa(s);
    long double mean, moment;
    quadrature(s.previous, s.current, s.threshold, s.knee, mean, moment);
    EXPECT_NEAR(s.mean, static_cast<double>(mean), 1e-12) << s.previous << " " << s.current << " K " << s.knee;
    EXPECT_NEAR(s.moment, static_cast<double>(moment), 1e-12) << s.previous << " " << s.current << " K " << s.knee;
  }
}

TEST(ClipAdaa, SegmentsAcrossEveryBreakpoint) {
  // From beyond one end to beyond the other, in both directions, with and
  // without a knee, plus segments ending exactly on a breakpoint.
  struct Case {
    double a, b, T, K;
  };
  // With T = 0.8 and K = 0.2 the breakpoints are 0.8 and 1.2 and their negatives. The segment 0.9
  // to 1.0 stays inside the knee, and -3.0 to -1.3 stays beyond it.
  const Case cases[] = {{-2.0, 2.0, 0.8, 0.2}, {2.0, -2.0, 0.8, 0.2}, {-1.5, 1.1, 0.5, 0.3}, {1.3, -0.9, 0.6, 0.0},
                        {-2.0, 2.0, 0.8, 0.0}, {0.8, 1.2, 0.8, 0.2},  {1.2, 0.8, 0.8, 0.2},  {-0.8, -1.2, 0.8, 0.2},
                        {0.9, 1.0, 0.8, 0.2},  {-3.0, -1.3, 0.8, 0.2}};
  for (const Case& c : cases) {
    ClipSegment s{c.a, c.b, c.T, c.K};
    clipSegmentAdaa(s);
    long double mean, moment;
    quadrature(c.a, c.b, c.T, c.K, mean, moment);
    EXPECT_NEAR(s.mean, static_cast<double>(mean), 1e-13) << c.a << " " << c.b << " " << c.K;
    EXPECT_NEAR(s.moment, static_cast<double>(moment), 1e-13) << c.a << " " << c.b << " " << c.K;
  }
  // The excess is odd, so over a segment centred on zero the two halves cancel in the mean.
  ClipSegment symmetric{-2.0, 2.0, 0.8, 0.2};
  clipSegmentAdaa(symmetric);
  EXPECT_NEAR(symmetric.mean, 0.0, 1e-15);
}

TEST(ClipAdaa, HandWorkedValues) {
  ClipSegment inside{-0.8, 0.8, 0.8, 0.2};  // ends exactly on the threshold
  clipSegmentAdaa(inside);
  EXPECT_EQ(inside.mean, 0.0);
  EXPECT_EQ(inside.moment, 0.0);

  // The excess is 1.5 - (0.8 + 0.2) = 0.5 all along, so the moment is 0.5 times the integral of u,
  // 0.25. With equal ends this also covers a segment of zero length.
  ClipSegment flat{1.5, 1.5, 0.8, 0.2};  // constant beyond T + 2K
  clipSegmentAdaa(flat);
  EXPECT_DOUBLE_EQ(flat.mean, 0.5);
  EXPECT_DOUBLE_EQ(flat.moment, 0.25);

  ClipSegment hard{0.0, 2.0, 1.0, 0.0};  // hard clip at 1: the excess is max(0, x - 1)
  clipSegmentAdaa(hard);
  EXPECT_DOUBLE_EQ(hard.mean, 0.25);               // integral of (2u - 1) over [0.5, 1]
  EXPECT_DOUBLE_EQ(hard.moment, 5.0 / 24.0);       // integral of u (2u - 1) over [0.5, 1]

  // A NaN input has to come out as NaN and must not be taken for a segment below the threshold,
  // which would return 0.
  ClipSegment nan{std::nan(""), 2.0, 1.0, 0.2};
  clipSegmentAdaa(nan);
  EXPECT_TRUE(std::isnan(nan.mean));
}

TEST(ParabolicPeak, VertexOfThreePoints) {
  // y = 1 - (t - 0.25)^2 sampled at -1, 0, 1 peaks at 1.
  EXPECT_DOUBLE_EQ(parabolicPeak(1 - 1.5625, 1 - 0.0625, 1 - 0.5625), 1.0);
  // A trough counts by its magnitude, so the negated points give the same positive peak.
  EXPECT_DOUBLE_EQ(parabolicPeak(-(1 - 1.5625), -(1 - 0.0625), -(1 - 0.5625)), 1.0);  // mirrored
  // Zero means there is no vertex to report; in walkPeaks it can then never raise a peak.
  EXPECT_EQ(parabolicPeak(0.2, 0.5, 0.7), 0.0);  // not a local peak
  // Three equal points have no curvature to divide by, and the result must still be their level,
  // not a NaN.
  EXPECT_EQ(parabolicPeak(0.5, 0.5, 0.5), 0.5);  // flat
}

struct ClipRun {
  std::vector<double> out;
};

// Runs a signal through a prepared clip in blocks of n.
std::vector<double> runClip(OversampledClip& clip, const std::vector<double>& x, double ceiling, int n) {
  std::vector<double> out(x.size()), other(static_cast<size_t>(n));
  const std::vector<double> zero(static_cast<size_t>(n), 0.0);
  // Only whole blocks are run; if n does not divide the length, the samples left over stay 0 in
  // the result. Channel 1 gets silence for the same number of frames, and its output is dropped.
  for (size_t at = 0; at + static_cast<size_t>(n) <= x.size(); at += static_cast<size_t>(n)) {
    clip.excess(0, x.data() + at, out.data() + at, n, ceiling);
    clip.excess(1, zero.data(), other.data(), n, ceiling);
  }
  return out;
}

TEST(OversampledClip, ExcessLinesUpWithTheDelayedSignal) {
  struct Case {
    double rate;
    int delay;
  };
  for (const Case c : {Case{48000, 93}, Case{96000, 89}}) {
    OversampledClip clip;
    clip.prepare(c.rate);
    EXPECT_EQ(clip.latency(), c.delay);
    std::vector<double> x(1024, 0.0);
    x[300] = 3.0;
    // Only the spike at 300 exceeds the ceiling, so the largest excess must fall at 300 + 93 = 393
    // at 48 kHz and at 389 at 96 kHz. Subtracting the excess from a signal delayed by another
    // amount would miss the peak.
    const std::vector<double> out = runClip(clip, x, 1.0, 128);
    const auto peak = std::max_element(out.begin(), out.end());
    EXPECT_EQ(peak - out.begin(), 300 + c.delay) << c.rate;
    EXPECT_GT(*peak, 1.0);
  }
}

TEST(OversampledClip, QuietSignalsAndPrimingGiveExactZeros) {
  OversampledClip clip;
  clip.prepare(48000);
  std::vector<double> x(2048);
  // The peaks reach 0.45 under a ceiling of 0.9, and the output must be exactly 0, not merely
  // small.
  for (size_t i = 0; i < x.size(); ++i) x[i] = 0.5 * 0.9 * std::sin(0.07 * i);  // half the ceiling
  for (double v : runClip(clip, x, 0.9, 1)) EXPECT_EQ(v, 0.0);                  // blocks of one frame

  std::vector<double> loud(1024);
  for (size_t i = 0; i < loud.size(); ++i) loud[i] = 3.0 * std::sin(0.05 * i);
  // An inactive clip must give no excess even for peaks at three times the ceiling. The same clip
  // goes on from the quiet run without a new prepare, and the first two blocks of 128 are left
  // unchecked.
  clip.active = false;
  const std::vector<double> out = runClip(clip, loud, 1.0, 128);
  for (size_t i = 256; i < out.size(); ++i) EXPECT_EQ(out[i], 0.0) << i;
}

}  // namespace
}  // namespace zent::dsp
