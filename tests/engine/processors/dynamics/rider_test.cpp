// "zent-rider": the ride toward the target within the range at the speed
// limit, the return below the gate, the key's pull on the target, meters.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/engine/processors/harness.h"

namespace zent::test {
namespace {

constexpr double kRate = 48000.0;

// A sine whose mean power is `db` dB (amplitude sqrt(2) x 10^(db / 20)).
std::vector<double> sineAtPower(double db, int frames, double frequency = 997.0) {
  return sine(frequency, std::sqrt(2.0) * std::pow(10.0, db / 20.0), frames);
}

std::vector<double> join(std::vector<double> a, const std::vector<double>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The gain applied around each sample of a sine (dB), read where the input
// is large enough to divide by; NaN elsewhere.
std::vector<double> gainsDb(const std::vector<double>& in, const std::vector<double>& out) {
  std::vector<double> g(in.size(), NAN);
  double peak = 0.0;
  for (double v : in) peak = std::max(peak, std::fabs(v));
  for (size_t i = 0; i < in.size(); ++i) {
    if (std::fabs(in[i]) > 0.5 * peak) g[i] = 20.0 * std::log10(out[i] / in[i]);
  }
  return g;
}

double lastGainDb(const std::vector<double>& g) {
  for (size_t i = g.size(); i-- > 0;) {
    if (!std::isnan(g[i])) return g[i];
  }
  return NAN;
}

// The largest rate of change between gain readings, in dB per second.
double fastestMove(const std::vector<double>& g) {
  double fastest = 0.0;
  size_t previous = 0;
  bool have = false;
  for (size_t i = 0; i < g.size(); ++i) {
    if (std::isnan(g[i])) continue;
    if (have && i > previous) fastest = std::max(fastest, std::fabs(g[i] - g[previous]) / ((i - previous) / kRate));
    previous = i;
    have = true;
  }
  return fastest;
}

TEST(Rider, SettlesAtTheTargetWithinTheRangeAtTheSpeedLimit) {
  struct Case {
    std::initializer_list<Param> params;
    double levelDb, settledDb, speed;
  };
  const Case cases[] = {
      {{}, -12.0, -6.0, 4.0},                           // 6 dB above the target: exactly the range
      {{}, -8.0, -6.0, 4.0},                            // 10 dB above: held at the range
      {{{"range", 12}, {"speed", 8}}, -8.0, -10.0, 8.0},
      {{{"range", 12}}, -24.0, 6.0, 4.0},               // below the target: raised
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "level " << c.levelDb);
    auto p = makePrepared("zent-rider", c.params);
    const std::vector<double> x = sineAtPower(c.levelDb, 8 * 48000);
    const Blocks run = runBlocks(*p, {{x, x}}, 8 * 48000, 128);
    const std::vector<double> g = gainsDb(x, run.out[0]);
    EXPECT_NEAR(lastGainDb(g), c.settledDb, 0.01);
    EXPECT_LE(fastestMove(g), c.speed * 1.01);
  }
}

TEST(Rider, BelowTheGateReturnsToZeroAtTheReturnSpeedWithoutOvershoot) {
  struct Case {
    std::initializer_list<Param> params;
    double perSecond;
  };
  const Case cases[] = {{{}, 1.0}, {{{"ret", 10}, {"speed", 2}}, 2.0}};  // "ret" is limited to "speed"
  for (const Case& c : cases) {
    SCOPED_TRACE(c.perSecond);
    auto p = makePrepared("zent-rider", c.params);
    // 3 dB above the target settles at -3 dB; then -70 dB is below the gate.
    const std::vector<double> loud = sineAtPower(-15.0, 6 * 48000), quiet = sineAtPower(-70.0, 6 * 48000);
    const std::vector<double> x = join(loud, quiet);
    const Blocks run = runBlocks(*p, {{x, x}}, static_cast<int>(x.size()), 128);
    const std::vector<double> outHead(run.out[0].begin(), run.out[0].begin() + 6 * 48000);
    const std::vector<double> outTail(run.out[0].begin() + 6 * 48000, run.out[0].end());
    EXPECT_NEAR(lastGainDb(gainsDb(loud, outHead)), -3.0, 0.01);
    const std::vector<double> tail = gainsDb(quiet, outTail);
    // Once the window has emptied of the loud part the gain rises at the
    // return speed: 0.5 s later by half that.
    const auto at = [&](double seconds) {
      std::vector<double> part(tail.begin(), tail.begin() + static_cast<long>(seconds * kRate));
      return lastGainDb(part);
    };
    EXPECT_NEAR(at(0.8) - at(0.4), 0.4 * c.perSecond, 0.01);
    double highest = -1e9;
    for (double v : tail) {
      if (!std::isnan(v)) highest = std::max(highest, v);
    }
    EXPECT_LE(highest, 0.0);
    EXPECT_EQ(run.out[0].back(), x.back());  // exactly 0 dB at the end
  }
}

TEST(Rider, TheKeyPullsTheTargetTowardItsLevel) {
  struct Case {
    double music, keyDb, settledDb;
  };
  const Case cases[] = {
      {1.0, -10.0, 10.0},  // target -10 for a -20 dB signal
      {0.5, -10.0, 6.0},   // halfway: -14
      {1.0, -60.0, 2.0},   // a key below the gate leaves -18
      {0.0, -10.0, 2.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "music " << c.music << " key " << c.keyDb);
    auto p = makePrepared("zent-rider", {{"key", 1}, {"music", c.music}, {"range", 24}, {"speed", 20}});
    const std::vector<double> x = sineAtPower(-20.0, 6 * 48000), key = sineAtPower(c.keyDb, 6 * 48000, 211.0);
    const Blocks run = runBlocks(*p, {{x, x}, {key, key}}, 6 * 48000, 128);
    EXPECT_NEAR(lastGainDb(gainsDb(x, run.out[1])), c.settledDb, 0.01);
  }
}

TEST(Rider, MetersGiveTheRideAndTheLevels) {
  auto p = makePrepared("zent-rider", {{"out", 2}});
  const std::vector<double> x = join(sineAtPower(-12.0, 5 * 48000), std::vector<double>(48000, 0.0));
  const Blocks run = runBlocks(*p, {{x, x}}, static_cast<int>(x.size()), 128);
  ASSERT_GE(run.meters.size(), 2u);
  // During the tone (the set published near 4.9 s): -6 dB, -12 dB in and
  // -12 - 6 + 2 dB out.
  const std::vector<double>& loud = run.meters[run.meters.size() * 4 / 6];
  EXPECT_NEAR(loud[0], -6.0, 0.01);
  EXPECT_NEAR(loud[1], -12.0, 0.01);
  EXPECT_NEAR(loud[2], -16.0, 0.02);
  // After silence: the levels read -120 and the ride its own value.
  const std::vector<double>& last = run.meters.back();
  EXPECT_EQ(last[1], -120.0);
  EXPECT_EQ(last[2], -120.0);
  EXPECT_LT(last[0], -3.0);  // on its way back at 1 dB/s
  EXPECT_GT(last[0], -6.0);
  EXPECT_EQ(p->latency(), 0);
}

}  // namespace
}  // namespace zent::test
