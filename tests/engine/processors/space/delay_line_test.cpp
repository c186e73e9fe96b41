// The space processors' delay ring and splice search against hand-worked
// values and a brute-force reference search.
#include "engine/processors/space/delay_line.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include "engine/processors/space/splice_offset.h"
#include "tests/support/allocation_counter.h"

namespace zent::dsp {
namespace {

TEST(DelayLine, SizesAreTheSmallestPowerOfTwo) {
  struct Case {
    int64_t minimum;
    int32_t size;
  };
  // 14404 = ceil(0.3 x 48000) + 4; 16324 = ceil(0.34 x 48000) + 4.
  const Case cases[] = {
      {0, 1},         {1, 1},         {2, 2},         {3, 4},
      {14404, 16384}, {16384, 16384}, {16385, 32768}, {int64_t{1} << 30, int32_t{1} << 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.minimum);
    EXPECT_EQ(DelayLine::sizeFor(c.minimum), c.size);
  }
  EXPECT_THROW(DelayLine::sizeFor((int64_t{1} << 30) + 1), std::length_error);

  DelayLine line;
  line.resize(14404);
  EXPECT_EQ(line.size, 16384);
  EXPECT_EQ(line.mask, 16383);
  EXPECT_EQ(line.writeIndex, 0);
  EXPECT_EQ(line.samples.size(), 16384u);
}

TEST(DelayLine, DistancesCountFromTheNextWrite) {
  DelayLine line;
  line.resize(8);
  for (int k = 1; k <= 11; ++k) line.write(k);  // wraps once
  EXPECT_EQ(line.writeIndex, 3);
  EXPECT_EQ(line.tap(1), 11.0);  // the newest
  EXPECT_EQ(line.tap(5), 7.0);
  EXPECT_EQ(line.tap(8), 4.0);   // the oldest still held
  EXPECT_EQ(line.tap(9), 11.0);  // one lap further is the newest again
  line.write(0.1);
  EXPECT_EQ(line.tap(1), static_cast<double>(0.1f));  // stored in single precision
  line.clear();
  EXPECT_EQ(line.tap(2), 0.0);
  EXPECT_EQ(line.writeIndex, 4);
}

TEST(DelayLine, CubicReadingIsExactOnQuadratics) {
  // Samples k^2 for k = 0..9; before the next write tap(d) = (10 - d)^2, and
  // the four-point Catmull-Rom reading reproduces a quadratic exactly.
  DelayLine line;
  line.resize(64);
  for (int k = 0; k < 10; ++k) line.write(k * k);
  const double distances[] = {3.0, 3.25, 3.5, 4.75, 6.0};
  for (double d : distances) {
    SCOPED_TRACE(d);
    EXPECT_NEAR(line.readCubic(d), (10 - d) * (10 - d), 1e-12);
  }
  test::CountAllocations allocations;
  volatile double sink = line.readCubic(2.5) + line.tap(3);
  (void)sink;
  EXPECT_EQ(allocations.count(), 0);
}

// Every offset scored over the whole window; the first best wins.
int bruteForce(const DelayLine& line, int64_t reference, int64_t candidate, int radius,
               int window) {
  int best = 0;
  double bestScore = -1e300;
  for (int o = -radius; o <= radius; ++o) {
    double sxy = 0;
    double syy = 0;
    for (int j = 0; j < window; ++j) {
      sxy += line.at(reference - j) * line.at(candidate - o - j);
      syy += line.at(candidate - o - j) * line.at(candidate - o - j);
    }
    const double s = sxy / std::sqrt(syy);
    if (s > bestScore) {
      bestScore = s;
      best = o;
    }
  }
  return best;
}

TEST(SpliceOffset, FindsTheShiftOfASmoothSignal) {
  // Low-passed noise, so the correlation peak is broad enough for the coarse
  // grid to land next to it.
  DelayLine line;
  line.resize(4096);
  std::mt19937 random(7);
  std::normal_distribution<double> noise;
  double a = 0;
  double b = 0;
  for (int k = 0; k < 4096; ++k) {
    a += 0.2 * (noise(random) - a);
    b += 0.2 * (a - b);
    line.write(b);
  }
  const int64_t reference = 3000;
  const int radius = 20;
  const int window = 300;
  test::CountAllocations allocations;
  for (int shift : {-20, -11, -1, 0, 4, 5, 13, 20}) {
    SCOPED_TRACE(shift);
    // The window at reference reappears `shift` samples later in a copy.
    DelayLine copy = line;
    const int64_t candidate = 1500;
    for (int j = 0; j < window + 2 * radius + 4; ++j) {
      copy.samples[static_cast<size_t>((candidate - shift - j + radius) & copy.mask)] =
          line.samples[static_cast<size_t>((reference - j + radius) & line.mask)];
    }
    EXPECT_EQ(findSpliceOffset(copy, reference, candidate, radius, window), shift);
    EXPECT_EQ(findSpliceOffset(copy, reference, candidate, radius, window),
              bruteForce(copy, reference, candidate, radius, window));
  }
}

TEST(SpliceOffset, EdgeCases) {
  DelayLine line;
  line.resize(256);
  EXPECT_EQ(findSpliceOffset(line, 100, 50, 12, 32), 0);  // silent line
  // Period 6: offsets -6, 0 and 6 score the same and the first one wins;
  // the refinement cannot leave the range below -6.
  for (int k = 0; k < 256; ++k) line.write(std::sin(2 * M_PI * k / 6.0) + 0.25);
  EXPECT_EQ(findSpliceOffset(line, 200, 200, 6, 36), -6);
  EXPECT_EQ(findSpliceOffset(line, 200, 200, 0, 36), 0);   // only offset 0 examined
  EXPECT_EQ(findSpliceOffset(line, 200, 203, -1, 36), 0);  // no range
  EXPECT_EQ(findSpliceOffset(line, 200, 203, 6, 0), 0);    // no window
}

}  // namespace
}  // namespace zent::dsp
