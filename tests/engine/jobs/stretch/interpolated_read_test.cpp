/*
 * Checks the interpolated read against independent references: known kernel values, a direct
 * per-tap evaluation, a mirrored signal and the levels of filtered sines. Most tests go through
 * read(), which fills its output with a marker before calling readInterpolated, and compare the
 * result with exact or near values. The cases cover both the sample-exact copy at step 1 and the
 * windowed-sinc path, including positions outside the channel, where samples count as silence. The
 * kernel table is shared and built on first use, which matters to the allocation test.
 */
#include "engine/jobs/stretch/interpolated_read.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "tests/support/allocation_counter.h"

namespace zent::engine::jobs {
namespace {

std::vector<float> sine(double cyclesPerSample, size_t frames) {
  std::vector<float> x(frames);
  for (size_t i = 0; i < frames; ++i) x[i] = static_cast<float>(std::sin(2 * M_PI * cyclesPerSample * i));
  return x;
}

// Averages over the half-open range [from, to), which must not be empty. A full-scale sine has
// mean square 0.5, hence the -3.0103 dB expected below.
double rmsDb(const std::vector<float>& x, size_t from, size_t to) {
  double sum = 0;
  for (size_t i = from; i < to; ++i) sum += double(x[i]) * x[i];
  return 10 * std::log10(sum / double(to - from));
}

std::vector<float> read(const std::vector<float>& values, size_t count, double step, double start) {
  // No test expects -7, so a sample left unwritten shows up as a failure.
  std::vector<float> out(count, -7.0f);
  readInterpolated(values.data(), values.size(), count, out.data(), step, start);
  return out;
}

// The windowed sinc evaluated directly at each tap, with the cutoff at
// 1/|step| above one sample per sample.
double directRead(const std::vector<float>& values, double p, double step) {
  // At step 2, c is 0.5 and the kernel widens to 32 source samples on either side; at -2.5 it is
  // 0.4 and 40.
  const double c = std::fabs(step) > 1 ? 1 / std::fabs(step) : 1;
  double sum = 0, acc = 0;
  for (double q = std::ceil(p - 16 / c); q <= std::floor(p + 16 / c); ++q) {
    const double x = std::fabs(p - q) * c;
    const double sinc = x == 0 ? 1 : std::sin(M_PI * x) / (M_PI * x);
    // The window spans x from 0 to 16, so x * x / 256 is (x / 16) squared. The clamp keeps
    // rounding at the outermost tap from putting a negative number under the root.
    const double w = sinc * std::cyl_bessel_i(0.0, 10 * std::sqrt(std::max(0.0, 1 - x * x / 256))) /
                     std::cyl_bessel_i(0.0, 10.0);
    // Taps outside the channel still count in the weight sum, so missing samples act as zeros and
    // the level is not scaled back up near the edges.
    sum += w;
    if (q >= 0 && q < double(values.size())) acc += values[size_t(q)] * w;
  }
  return acc / sum;
}

TEST(InterpolationKernel, TellingEntries) {
  const std::vector<double>& T = interpolationKernel();
  // Sixteen zero crossings at 512 entries per sample of distance give 8192 steps, plus the end
  // point and one closing zero.
  ASSERT_EQ(T.size(), 8194u);
  // Kaiser-windowed sinc values from scipy.special.i0 and numpy.sinc.
  EXPECT_EQ(T[0], 1.0);
  // Entry 256 is distance 0.5 and entry 768 is distance 1.5, inside the first negative lobe.
  EXPECT_NEAR(T[256], 0.6336771961567493, 1e-15);
  EXPECT_NEAR(T[768], -0.20352460822341295, 1e-15);
  EXPECT_NEAR(T[8192], -1.3844332888862985e-20, 1e-23);
  EXPECT_EQ(T[8193], 0.0);
  // Whole distances are the sinc's zeros, so just rounding residue may remain.
  for (size_t i = 512; i <= 8192; i += 512) EXPECT_LT(std::fabs(T[i]), 1e-16) << i;
  EXPECT_EQ(&interpolationKernel(), &T);
}

TEST(InterpolatedRead, ExactPathCopiesAndPadsWithSilence) {
  const std::vector<float> values = {0.1f, -0.2f, 0.3f, 0.7f, 1e-30f};
  EXPECT_EQ(read(values, 3, 1, 10), std::vector<float>(3, 0.0f));
  // Starting at -2 gives two zeros, the five samples bit for bit, then one zero past the end.
  EXPECT_EQ(read(values, 8, 1, -2), (std::vector<float>{0, 0, 0.1f, -0.2f, 0.3f, 0.7f, 1e-30f, 0}));
  EXPECT_EQ(read(values, 2, 1, 3), (std::vector<float>{0.7f, 1e-30f}));
  // Starts this large fit no integer index, yet must still read as silence.
  EXPECT_EQ(read(values, 2, 1, -1e300), std::vector<float>(2, 0.0f));
  EXPECT_EQ(read(values, 2, 1, 1e300), std::vector<float>(2, 0.0f));
}

TEST(InterpolatedRead, ConstantChannelRipplesAtTheEdgeAndHalvesMidway) {
  // Output 0 sits at 0.5 and lacks the taps from distance 1.5 outwards on its left, whose sum is
  // negative (0.5 - 0.6337), so the level rises to about 1.1337. Output 99 sits at 99.5 and lacks
  // exactly the right half of a symmetric kernel, leaving 0.5.
  const std::vector<float> out = read(std::vector<float>(100, 1.0f), 100, 1, 0.5);
  // Reference: the same read with scipy's i0 evaluated per tap.
  EXPECT_NEAR(out[0], 1.1336790245572692, 1e-6);
  for (size_t i = 40; i < 60; ++i) EXPECT_NEAR(out[i], 1.0, 1e-6) << i;
  EXPECT_FLOAT_EQ(out[99], 0.5f);
}

TEST(InterpolatedRead, CountZeroWritesNothing) {
  float sentinel = 3.0f;
  const float value = 1.0f;
  readInterpolated(&value, 1, 0, &sentinel, 1.5, 0.25);
  EXPECT_EQ(sentinel, 3.0f);
}

// The near misses sit just beyond the reach. At step 2 from 96.5 the lowest tap is above 64, past
// the last sample 63; at step 0.25 from -17.5 even the fourth read, at -16.75, ends at -0.75. From
// -15.5 the reach extends to 0.5 and touches sample 0.
TEST(InterpolatedRead, ReachOutsideTheChannelOrNonFiniteIsSilence) {
  const std::vector<float> values(64, 1.0f);
  struct Case {
    double step, start;
  } cases[] = {{1.5, 1e300}, {1.5, -1e300}, {0.5, NAN}, {NAN, 3.0}, {1e300, 0.0}, {-1e300, 5.0},
               {2.0, 64 + 32.5}, {0.25, -17.5}, {1.5, INFINITY}};
  for (const Case& c : cases) EXPECT_EQ(read(values, 4, c.step, c.start), std::vector<float>(4, 0.0f)) << c.step << " " << c.start;
  // Just inside the reach: a tiny, non-zero tail of the channel.
  EXPECT_NE(read(values, 1, 0.5, -15.5)[0], 0.0f);
}

TEST(InterpolatedRead, MatchesTheKernelEvaluatedPerTap) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-1, 1);
  std::vector<float> values(400);
  for (float& v : values) v = dist(rng);
  for (double step : {0.7, 1.0, 1.37, 2.0, -1.0, -2.5}) {
    // Backward reads start near the end so that 120 outputs fit: at -2.5 they finish at 82.8. The
    // fractional start also sends step 1 through interpolation instead of the copy.
    const double start = step < 0 ? 380.3 : 3.3;
    const std::vector<float> out = read(values, 120, step, start);
    for (size_t i = 0; i < out.size(); ++i)
      ASSERT_NEAR(out[i], directRead(values, start + double(i) * step, step), 2e-5) << step << " " << i;
  }
}

TEST(InterpolatedRead, AllocatesNothingOnceTheKernelExists) {
  // Must come before counting starts, because building the table allocates.
  interpolationKernel();
  const std::vector<float> values = sine(0.01, 1000);
  std::vector<float> out(500);
  test::CountAllocations allocations;
  readInterpolated(values.data(), values.size(), out.size(), out.data(), 1.37, 10.5);
  readInterpolated(values.data(), values.size(), out.size(), out.data(), 1.0, 10.0);
  EXPECT_EQ(allocations.count(), 0);
}

TEST(InterpolatedRead, NegativeStepReadsBackwards) {
  const std::vector<float> x = sine(0.013, 300);
  const std::vector<float> reversed(x.rbegin(), x.rend());
  const std::vector<float> back = read(x, 200, -1, 250.25);
  // Position p in x is 299 - p in the reversed copy, so 250.25 becomes 48.75 and stepping forward
  // there retraces the backward read.
  const std::vector<float> forward = read(reversed, 200, 1, 299 - 250.25);
  for (size_t i = 0; i < back.size(); ++i) ASSERT_NEAR(back[i], forward[i], 1e-6) << i;
}

// Reading at twice the speed lowers the cutoff: 0.1 x rate keeps its level, 0.3
// x rate would alias and is filtered away, backwards as forwards.
TEST(InterpolatedRead, FastReadsKeepThePassBandAndStopAliases) {
  const size_t frames = 20000;
  for (double step : {2.0, -2.0}) {
    const double start = step > 0 ? 0.0 : frames - 1.0;
    const std::vector<float> pass = read(sine(0.1, frames), frames / 2, step, start);
    const std::vector<float> stop = read(sine(0.3, frames), frames / 2, step, start);
    // Skipping 100 outputs at either end drops 200 source frames, well beyond the 32-frame reach,
    // so edge effects stay out of the level.
    EXPECT_NEAR(rmsDb(pass, 100, frames / 2 - 100), -3.0103, 0.01) << step;
    EXPECT_LT(rmsDb(stop, 100, frames / 2 - 100), -3.0103 - 100) << step;
  }
}

}  // namespace
}  // namespace zent::engine::jobs
