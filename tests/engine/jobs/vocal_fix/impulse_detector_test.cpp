// The impulse detector on signals worked by hand: single and paired samples
// in silence, the onset rule, and the same events at any thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "engine/jobs/jobs.h"
#include "engine/jobs/vocal_fix/impulse_detector.h"

namespace zent::engine::jobs::vocal_fix {
namespace {

constexpr double kRate = 48000;

std::vector<std::pair<int64_t, int64_t>> spans(const std::vector<double>& x) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (const ImpulseEvent& e : detectImpulses(x, x, ImpulseSettings{}, kRate)) out.emplace_back(e.start, e.end);
  return out;
}

using Spans = std::vector<std::pair<int64_t, int64_t>>;

TEST(ImpulseDetector, SamplesInSilence) {
  EXPECT_TRUE(spans({}).empty());
  EXPECT_TRUE(spans(std::vector<double>(5000, 0.0)).empty());
  // A sample of d triggers when d^2 / (16 * 0.00003^2) >= 24, d >= 5.88e-4.
  std::vector<double> x(5000, 0.0);
  x[2000] = 6e-4;
  EXPECT_EQ(spans(x), (Spans{{2000, 2001}}));
  x[2000] = 5.8e-4;
  EXPECT_TRUE(spans(x).empty());
  x[2000] = 0.01;
  x[2001] = -0.01;
  // One event covering both (the pair's predictor leaves a short tail).
  const Spans pair = spans(x);
  ASSERT_EQ(pair.size(), 1u);
  EXPECT_EQ(pair[0].first, 2000);
  EXPECT_GE(pair[0].second, 2002);
  // 30 apart: beyond the predictor's order and the merge distance, closer
  // than the shortest pitch lag (48).
  x[2001] = 0;
  x[2030] = 0.01;
  EXPECT_EQ(spans(x), (Spans{{2000, 2001}, {2030, 2031}}));
}

TEST(ImpulseDetector, OnsetsAreDropped) {
  // maxLength 144 and onsetWindow 960 at 48 kHz.
  std::mt19937 random(4);
  std::normal_distribution<double> noise(0, 0.001);
  std::vector<double> x(8000, 0.0);
  x[3000] = 1;
  for (size_t i = 3001 + 144; i < x.size(); ++i) x[i] = noise(random);
  EXPECT_TRUE(spans(x).empty());
  // The same sound before the burst as after it: no onset.
  for (size_t i = 0; i + 144 < 3000; ++i) x[i] = noise(random);
  EXPECT_EQ(spans(x), (Spans{{3000, 3001}}));
  // Near the end there is no post-window.
  std::vector<double> end(4000, 0.0);
  end[3950] = 1;
  EXPECT_EQ(spans(end), (Spans{{3950, 3951}}));
}

TEST(ImpulseDetector, SameEventsAtAnyThreadCount) {
  std::mt19937 random(9);
  std::normal_distribution<double> noise(0, 0.01);
  std::vector<double> x(200000);
  for (size_t i = 0; i < x.size(); ++i) {
    x[i] = 0.3 * std::sin(2 * M_PI * 180 * double(i) / kRate) + 0.1 * std::sin(2 * M_PI * 540 * double(i) / kRate) +
           noise(random);
  }
  for (size_t i = 7000; i < x.size(); i += 13337) x[i] += 0.8;
  setJobThreadOverride(1);
  const std::vector<ImpulseEvent> one = detectImpulses(x, x, ImpulseSettings{}, kRate);
  EXPECT_GE(one.size(), 10u);
  for (int threads : {2, 3, 8}) {
    setJobThreadOverride(threads);
    const std::vector<ImpulseEvent> many = detectImpulses(x, x, ImpulseSettings{}, kRate);
    ASSERT_EQ(many.size(), one.size()) << threads;
    for (size_t i = 0; i < one.size(); ++i) {
      EXPECT_EQ(many[i].start, one[i].start);
      EXPECT_EQ(many[i].end, one[i].end);
    }
  }
  setJobThreadOverride(0);
}

}  // namespace
}  // namespace zent::engine::jobs::vocal_fix
