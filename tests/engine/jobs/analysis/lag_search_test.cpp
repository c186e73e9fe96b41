/*
 * Checks findLag on noise, a periodic tone and silence, where the right lag is known beforehand. A
 * noise case copies the master into the codec buffer shifted by its delay, then holds findLag to
 * that delay and to a plain double loop over lags -4096 to 4096. The tie cases pin which lag wins
 * when sums are equal.
 */
#include "engine/jobs/analysis/lag_search.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace zent::engine::jobs {
namespace {

std::vector<float> noise(size_t frames, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
  std::vector<float> x(frames);
  for (float& v : x) v = dist(rng);
  return x;
}

// S(L) summed in the plain order, as the reference.
int64_t plainLag(const std::vector<float>& master, const std::vector<float>& codec, int64_t start, int64_t length) {
  // Starts below any sum, so the first lag tried is taken even when its sum is 0, as in silence.
  double best = -HUGE_VAL;
  int64_t bestLag = 0;
  for (int64_t L = -4096; L <= 4096; ++L) {
    double S = 0;
    for (int64_t j = 0; j < length; ++j) {
      const int64_t c = start + j + L;
      const int64_t m = start + j;
      if (c >= 0 && c < int64_t(codec.size()) && m >= 0 && m < int64_t(master.size()))
        S += double(codec[c]) * double(master[m]);
    }
    // Strictly greater keeps the more negative lag on a tie, the rule findLag is held to below.
    if (S > best) {
      best = S;
      bestLag = L;
    }
  }
  return bestLag;
}

struct DelayCase {
  int64_t delay;
  int64_t start;
  int64_t length;
};

TEST(FindLag, FindsDelaysLikeThePlainSum) {
  const std::vector<float> master = noise(40000, 7);
  const DelayCase cases[] = {{312, 24000, 16384}, {-1000, 4096, 2000}, {4096, 24000, 4000}, {-4096, 10000, 3001},
                             {0, 4096, 1025}};
  for (const DelayCase& c : cases) {
    std::vector<float> codec(master.size(), 0.0f);
    for (int64_t i = 0; i < int64_t(codec.size()); ++i)
      if (i - c.delay >= 0 && i - c.delay < int64_t(master.size())) codec[i] = master[i - c.delay];
    std::vector<double> calls;
    const int64_t lag = findLag(master, codec, c.start, c.length, [&](double p) { calls.push_back(p); });
    EXPECT_EQ(lag, c.delay);
    EXPECT_EQ(lag, plainLag(master, codec, c.start, c.length));
    // 8193 lags reported at 0, 256, 512 and so on to 8192 make 33 calls.
    ASSERT_EQ(calls.size(), 33u);
    EXPECT_EQ(calls.front(), 0.0);
    EXPECT_EQ(calls.back(), 8192.0 / 8193);
  }
}

TEST(FindLag, TiesGoToTheMostNegativeLag) {
  // Period 100: equal sums at every multiple of 100; silence everywhere
  // gives S = 0 at every lag.
  std::vector<float> tone(30000);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = (i % 100) < 50 ? 0.5f : -0.5f;
  // The lowest multiple of 100 not below -4096 is -4000.
  EXPECT_EQ(findLag(tone, tone, 12000, 16384, [](double) {}), -4000);
  const std::vector<float> silence(30000, 0.0f);
  EXPECT_EQ(findLag(silence, silence, 12000, 16384, [](double) {}), -4096);
  EXPECT_EQ(findLag({}, {}, 0, 0, [](double) {}), -4096);
}

}  // namespace
}  // namespace zent::engine::jobs
