/*
 * Checks the dynamic bands of the equaliser: how a detector level becomes a gain change, how fast
 * it follows, and how it is metered. Most tests feed DC through a low shelf, because the ratio of
 * output to input then is the band's gain at that moment. Expected values come from the static
 * laws worked out here, with a very short attack where timing does not matter. The meter tests
 * count frames exactly, since records appear after a fixed number of them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <limits>
#include <set>

#include "tests/engine/processors/channel/eq/eq_support.h"

namespace zent::test {
namespace {

constexpr int kFrames = 9600;

std::vector<double> dc(double levelDb, int frames = kFrames) {
  return std::vector<double>(static_cast<size_t>(frames), std::pow(10.0, levelDb / 20.0));
}

// The last meter triple reported for band 0.
struct Meter {
  // NaN stands for no report seen; it fails a near comparison, so a missing meter cannot pass
  // unnoticed.
  double gainDb = std::numeric_limits<double>::quiet_NaN();
  double levelDb = std::numeric_limits<double>::quiet_NaN();
};

// A record is a flat list of triples: band, gain change, detector level. Later triples replace
// earlier ones, so the result is the settled state at the end of the run.
Meter lastMeter(const Blocks& run, int band = 0) {
  Meter m;
  for (const auto& record : run.meters) {
    for (size_t t = 0; t + 2 < record.size(); t += 3) {
      if (record[t] == band) m = {record[t + 1], record[t + 2]};
    }
  }
  return m;
}

// Field order matters, as the table fills it by position. Mode 0 acts above the threshold and mode
// 1 below it; dlaw 0 is the smooth step and 1 the ratio law.
struct LawCase {
  const char* what;
  double levelDb;
  double range, threshold, mode, ratio, knee, dlaw;
  double wantDb;
};

// A steady detector level through a wide-band detector: the gain change of
// each law, and the band (a low shelf, so its DC gain is the change) applies
// it.
TEST(EqDynamic, StaticLaws) {
  // The step law spans 10 dB: 5 dB over is halfway and gives half of -6. The ratio law gives 8 *
  // (1 - 1/4) = 6 dB at 8 dB over, unless the range is smaller. In a 6 dB knee, 1 dB over gives (1
  // + 3)^2 / 12 * 0.75 = 1 dB. A ratio of 19.5 counts as infinite and takes the full 8 dB, not
  // 7.59.
  const LawCase cases[] = {
      {"step: 5 dB over", -25, -6, -30, 0, 4, 6, 0, -3},
      {"step: 10 dB over", -20, -6, -30, 0, 4, 6, 0, -6},
      {"step: far over", -5, -6, -30, 0, 4, 6, 0, -6},
      {"step: at threshold", -30, -6, -30, 0, 4, 6, 0, 0},
      {"step: under", -36, -6, -30, 0, 4, 6, 0, 0},
      {"ratio: 8 over, hard knee", -22, -12, -30, 0, 4, 0, 1, -6},
      {"ratio: held by range", -22, -4, -30, 0, 4, 0, 1, -4},
      {"ratio: soft knee 1 over", -29, -12, -30, 0, 4, 6, 1, -1},
      {"ratio: soft knee 8 over", -22, -12, -30, 0, 4, 6, 1, -6},
      {"ratio: infinite", -22, -12, -30, 0, 19.5, 0, 1, -8},
      {"ratio: below 1 is 1", -22, -12, -30, 0, 0.5, 0, 1, 0},
      {"below: quiet raised", -40, 6, -30, 1, 4, 6, 0, 6},
      {"below: loud untouched", -20, 6, -30, 1, 4, 6, 0, 0},
  };
  for (const LawCase& c : cases) {
    auto p = makeEq(EqForm::Minimum, {{"b0on", 1}, {"b0s", 1}, {"b0f", 1000}, {"b0d", 1}, {"b0dk", 1},
                                      {"b0da", 0.05}, {"b0dr", c.range}, {"b0dt", c.threshold},
                                      {"b0dm", c.mode}, {"b0dra", c.ratio}, {"b0dkn", c.knee}, {"dlaw", c.dlaw}});
    const std::vector<double> x = dc(c.levelDb);
    const Blocks run = runBlocks(*p, {{x, x}}, kFrames, 128);
    const Meter m = lastMeter(run);
    EXPECT_NEAR(m.gainDb, c.wantDb, 1e-6) << c.what;
    EXPECT_NEAR(m.levelDb, c.levelDb, 1e-6) << c.what;
    EXPECT_NEAR(db(run.out[0].back() / x.back()), c.wantDb, 0.02) << c.what;
  }
}

// The smooth step applied to the envelope of a DC step: the expected change
// at time t from the attack or release law.
double stepLaw(double levelDb) {
  // The threshold of -30 dB, the span of 10 dB and the range of -6 dB are written in, so it fits
  // bands that leave these at their defaults. At -26 dB, p is 0.4 and the change -2.11 dB.
  const double p = std::clamp((levelDb + 30.0) / 10.0, 0.0, 1.0);
  return -6.0 * p * p * (3 - 2 * p);
}

TEST(EqDynamic, AttackAndReleaseTimes) {
  const int frames = 48000;
  // Both levels lie inside the 10 dB span of the step, at -5.38 and -2.11 dB of change, so the
  // gain keeps following the envelope instead of resting at an end.
  const double loud = std::pow(10.0, -22.0 / 20.0);
  const double quiet = std::pow(10.0, -26.0 / 20.0);
  std::vector<double> x(static_cast<size_t>(frames), quiet);
  for (int i = 9600; i < 24000; ++i) x[static_cast<size_t>(i)] = loud;
  auto p = makeEq(EqForm::Minimum, {{"b0on", 1}, {"b0s", 1}, {"b0d", 1}, {"b0dk", 1}, {"b0da", 20}, {"b0dl", 120}});
  const Channels out = runEq(*p, x, 128);
  const auto measured = [&](int i) { return db(out[0][static_cast<size_t>(i)] / x[static_cast<size_t>(i)]); };
  for (double tau : {0.5, 1.0, 2.0}) {
    const int at = 9600 + static_cast<int>(tau * 0.020 * 48000);
    // The envelope moves exponentially in amplitude, not in decibels. After one attack time, 960
    // samples, it is 0.0501 + 0.0293 * 0.632 = 0.0686, or -23.3 dB.
    const double env = quiet + (loud - quiet) * (1 - std::exp(-tau));
    EXPECT_NEAR(measured(at), stepLaw(20 * std::log10(env)), 0.25) << "attack " << tau;
  }
  for (double tau : {0.5, 1.0, 2.0}) {
    const int at = 24000 + static_cast<int>(tau * 0.120 * 48000);
    const double env = quiet + (loud - quiet) * std::exp(-tau);
    EXPECT_NEAR(measured(at), stepLaw(20 * std::log10(env)), 0.1) << "release " << tau;
  }
}

TEST(EqDynamic, UnlinkedStereoActsPerChannel) {
  const std::vector<double> left = dc(-20);
  const std::vector<double> right = dc(-40);
  auto p = makeEq(EqForm::Minimum, {{"b0on", 1}, {"b0s", 1}, {"b0d", 1}, {"b0dk", 1}, {"b0da", 0.05}, {"b0dlink", 0}});
  const Blocks run = runBlocks(*p, {{left, right}}, kFrames, 128);
  EXPECT_NEAR(db(run.out[0].back() / left.back()), -6, 0.02);
  EXPECT_NEAR(db(run.out[1].back() / right.back()), 0, 0.02);
  // The meter shows one gain for the band, here that of the left channel, which is the one being
  // reduced.
  EXPECT_NEAR(lastMeter(run).gainDb, -6, 1e-6);
  // Fully linked, both follow the mono detector.
  auto linked = makeEq(EqForm::Minimum, {{"b0on", 1}, {"b0s", 1}, {"b0d", 1}, {"b0dk", 1}, {"b0da", 0.05}});
  const Blocks both = runBlocks(*linked, {{left, right}}, kFrames, 128);
  // The detector hears the mean of 0.1 and 0.01, which is 0.055 or -25.2 dB, so both channels move
  // by about -2.83 dB although the right one alone is below the threshold.
  const double monoDb = 20 * std::log10((left.back() + right.back()) / 2);
  EXPECT_NEAR(db(both.out[0].back() / left.back()), stepLaw(monoDb), 0.02);
  EXPECT_NEAR(db(both.out[1].back() / right.back()), stepLaw(monoDb), 0.02);
}

TEST(EqDynamic, KeyInputDrivesTheBandOnlyWhenEnabled) {
  const std::vector<double> x = dc(-40);
  const std::vector<double> silentKey(kFrames, 0.0);
  const std::vector<double> loudKey = dc(-10);
  // The main signal at -40 dB is under the threshold by itself, so a gain change can come only
  // from the key.
  const auto gain = [&](double keyOn, const std::vector<double>& key) {
    auto p = makeEq(EqForm::Minimum, {{"b0on", 1}, {"b0s", 1}, {"b0d", 1}, {"b0dk", 2}, {"b0da", 0.05}, {"key", keyOn}});
    const Blocks run = runBlocks(*p, {{x, x}, {key, key}}, kFrames, 128);
    return db(run.out[0].back() / x.back());
  };
  EXPECT_NEAR(gain(1, loudKey), -6, 0.02);
  EXPECT_NEAR(gain(1, silentKey), 0, 1e-9);
  EXPECT_NEAR(gain(0, loudKey), 0, 1e-9);  // key off: its own quiet input
  // A silent detector sits at -180 dB: a "below" band is at its full range.
  auto below = makeEq(EqForm::Minimum, {{"b0on", 1}, {"b0s", 1}, {"b0d", 1}, {"b0dk", 2}, {"b0dm", 1}, {"b0dr", 6}, {"key", 1}});
  const Blocks run = runBlocks(*below, {{x, x}, {silentKey, silentKey}}, kFrames, 128);
  EXPECT_NEAR(db(run.out[0].back() / x.back()), 6, 0.02);
  EXPECT_NEAR(lastMeter(run).levelDb, -180, 1e-9);
}

TEST(EqDynamic, SwitchingDynamicsOffGlidesToTheStaticBand) {
  const int frames = 19200;
  const std::vector<double> x = dc(-20, frames);
  auto p = makeEq(EqForm::Minimum, {{"b0on", 1}, {"b0s", 1}, {"b0g", 3}, {"b0d", 1}, {"b0dk", 1}, {"b0da", 0.05}});
  Channels out(2, std::vector<double>(frames));
  const double* in[2] = {x.data(), x.data()};
  const dsp::InputBus bus{in, 2};
  for (int start = 0; start < frames; start += 128) {
    // 9600 is 75 blocks of 128, so the loop hits it exactly; with a start that is no multiple of
    // the block size the switch would not happen.
    if (start == 9600) setParam(*p, "b0d", 0);
    const double* pieces[2] = {in[0] + start, in[1] + start};
    const dsp::InputBus piece{pieces, 2};
    double* o[2] = {out[0].data() + start, out[1].data() + start};
    p->process(&piece, 1, o, 2, 128);
  }
  (void)bus;
  EXPECT_NEAR(db(out[0][9599] / x[0]), 3 - 6, 0.02);
  EXPECT_NEAR(db(out[0].back() / x[0]), 3, 0.02);
  // Jumping from -3 to 3 dB on this 0.1 signal would be a step of about 0.07 between two samples,
  // far above the limit.
  double maxStep = 0;
  for (int i = 9600; i < frames; ++i) maxStep = std::max(maxStep, std::fabs(out[0][static_cast<size_t>(i)] - out[0][static_cast<size_t>(i - 1)]));
  EXPECT_LT(maxStep, 0.002);  // a glide, not a jump
}

TEST(EqDynamic, MetersRotateBeyondEightyBands) {
  std::vector<Param> params;
  auto p = makeEq(EqForm::Minimum, {{"b0on", 0}});
  for (int b = 0; b < 85; ++b) {
    const std::string n = "b" + std::to_string(b);
    setParam(*p, n + "on", 1);
    setParam(*p, n + "d", 1);
    setParam(*p, n + "f", 100 + 50 * b);
  }
  p->prepare(512, 48000);
  // Meters are published after 2432 frames, or 19 blocks, so this length holds two publishes and
  // one block more. One publish covers 80 bands, so the second must start where the first stopped
  // to reach the last five.
  const std::vector<double> x = noise(11, 0.5, 2 * 2432 + 128);
  const Blocks run = runBlocks(*p, {{x, x}}, static_cast<int>(x.size()), 128);
  std::vector<std::set<int>> publishes;
  std::set<int> seen;
  for (const auto& record : run.meters) {
    ASSERT_EQ(record.size(), 30u);
    for (size_t t = 0; t < 30; t += 3) {
      // An unfilled slot has NaN as its band, and converting NaN to int is undefined.
      if (!std::isnan(record[t])) seen.insert(static_cast<int>(record[t]));
    }
  }
  EXPECT_EQ(run.meters.size(), 16u);  // two publishes of 80 bands in records of 10
  EXPECT_EQ(seen.size(), 85u);
}

TEST(EqDynamic, ReadMetersHandsOverOneRecordPerCall) {
  auto p = makeEq(EqForm::Minimum, {{"b5on", 1}, {"b5d", 1}});
  const std::vector<double> x = noise(12, 0.5, 2432);
  runBlocks(*p, {{x, x}}, 2304, 128);  // not yet published
  double out[32];
  EXPECT_EQ(p->readMeters(out, 32), 0);
  const std::vector<double> more(128, 0.25);
  const double* in[2] = {more.data(), more.data()};
  const dsp::InputBus bus{in, 2};
  std::vector<double> l(128), r(128);
  double* o[2] = {l.data(), r.data()};
  // Completes the 2432 frames. The call is made directly because runBlocks would collect the
  // record that the reads below need.
  p->process(&bus, 1, o, 2, 128);
  EXPECT_EQ(p->readMeters(out, 0), 0);
  // A read with no room leaves the record waiting, while a short read takes what fits and drops
  // the rest, so the next call finds nothing.
  EXPECT_EQ(p->readMeters(out, 2), 2);
  EXPECT_EQ(out[0], 5.0);
  EXPECT_EQ(p->readMeters(out, 32), 0);
}

}  // namespace
}  // namespace zent::test
