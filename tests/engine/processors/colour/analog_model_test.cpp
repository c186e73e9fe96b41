// The oversampled analog-model kit: its latency against the curve's residual
// worked in the test, the stages' DC gain, exact silence, the silence skip,
// reset's keep-or-recompute rule, a bias that changes inside a block, the
// equal-input fallbacks, and no allocation in the real-time calls.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "engine/processors/colour/analog_model.h"
#include "tests/support/allocation_counter.h"

namespace zent::dsp {
namespace {

constexpr double kPi = 3.141592653589793;

// Model 0's curve from its definition: the quintic 15/8 (u - 2u^3/3 + u^5/5)
// in u = 8x/15, held at 1 beyond u = 1; the negative half scaled by 3.
double model0(double x) {
  const double s = x < 0 ? 3.0 : 1.0;
  const double u = std::fmin(1.0, std::fabs(x) / s * 8.0 / 15.0);
  const double p = 15.0 / 8.0 * (u - 2 * u * u * u / 3 + u * u * u * u * u / 5);
  return std::copysign(s * p, x);
}

std::unique_ptr<OversampledModel> makeModel(int base, double rate, int model, double restBias = 0.0) {
  auto m = std::make_unique<OversampledModel>();
  m->prepare(base, rate);
  m->restBias = restBias;
  m->reset(model);
  return m;
}

// Runs a signal through channel `row` in blocks of `block` frames with a
// constant bias.
std::vector<double> run(OversampledModel& m, const std::vector<double>& x, double bias, int block = 64, int row = 0) {
  std::vector<double> out(x.size());
  std::vector<double> b(64, bias);
  for (size_t at = 0; at < x.size(); at += block) {
    const int n = static_cast<int>(std::min<size_t>(block, x.size() - at));
    m.process(row, x.data() + at, b.data(), out.data() + at, n);
  }
  return out;
}

struct LatencyCase {
  int base;
  double rate;
  int exponent, latency;
};

class ModelLatency : public testing::TestWithParam<LatencyCase> {};

TEST_P(ModelLatency, ResidualOfASineArrivesExactlyLate) {
  const LatencyCase c = GetParam();
  auto m = makeModel(c.base, c.rate, 0);
  ASSERT_EQ(m->exponent(), c.exponent);
  EXPECT_EQ(m->latency(), c.latency);
  const int frames = 4096;
  std::vector<double> x(frames);
  const double rate = std::isnan(c.rate) ? 96000.0 : c.rate;
  for (int i = 0; i < frames; ++i) x[i] = 1.5 * std::sin(2 * kPi * 60.0 * i / rate);
  const std::vector<double> y = run(*m, x, 0.0);
  // Residual: curve minus its tangent (slope 1 at 0).
  auto error = [&](int lag) {
    double worst = 0;
    for (int i = 1000; i + lag < frames; ++i) worst = std::fmax(worst, std::fabs(y[i + lag] - (model0(x[i]) - x[i])));
    return worst;
  };
  EXPECT_LT(error(c.latency), 2e-4);
  EXPECT_GT(error(c.latency - 1), 10 * error(c.latency));
  EXPECT_GT(error(c.latency + 1), 10 * error(c.latency));
}

INSTANTIATE_TEST_SUITE_P(Kit, ModelLatency,
                         testing::Values(LatencyCase{0, 96000, 1, 80}, LatencyCase{0, 48000, 2, 89},
                                         LatencyCase{1, 96000, 2, 89}, LatencyCase{1, 48000, 3, 91},
                                         LatencyCase{1, std::nan(""), 2, 89}));

TEST(ModelStage, ConstantKeepsItsLevelThroughUpAndPlainDown) {
  for (const HalfbandDesign* d : {&halfbandDesign40(), &halfbandDesign9(), &halfbandDesign5()}) {
    ModelStage stage(*d);
    std::vector<double> in(200, 0.7), up(400), down(200);
    for (int pass = 0; pass < 2; ++pass) {
      stage.upsample(in.data(), 200, up.data());
      stage.loadSplit(up.data(), 200, nullptr);
      stage.downsample(200, down.data());
    }
    for (double v : down) EXPECT_NEAR(v, 0.7, 1e-12) << "half " << d->n;
    for (double v : up) EXPECT_NEAR(v, 0.7, 1e-12) << "half " << d->n;
  }
}

TEST(ModelStage, KitDesignIsTheHalfFiveKaiserBranch) {
  const HalfbandDesign& d = halfbandDesign5();
  ASSERT_EQ(d.n, 5);
  double sum = 0;
  for (double t : d.taps) sum += t;
  EXPECT_NEAR(sum, 0.5, 1e-15);
  // numpy: sin(pi a / 2) / (pi a) x i0(11 sqrt(1 - (a / 10)^2)) / i0(11), a = 2i - 9,
  // scaled to sum to 0.5: outermost and innermost.
  EXPECT_NEAR(d.taps[0], 0.00011009677905238337, 1e-12);
  EXPECT_NEAR(d.taps[4], 0.30201151940254134, 1e-12);
}

TEST(OversampledModel, ZeroInputGivesExactZeroForEveryRowAndBias) {
  for (int model = 0; model < kAnalogModelRows; ++model) {
    for (double bias : {-0.5, 0.0, 0.05, 0.3, 1.2}) {
      auto m = makeModel(1, 48000, model, bias);
      std::vector<double> in(64, 0.0), out(64, 1.0), b(64, bias);
      m->process(0, in.data(), b.data(), out.data(), 64);
      m->process(1, in.data(), b.data(), out.data(), 64);
      for (double v : out) ASSERT_EQ(v, 0.0) << model << " " << bias;
      // Straight through the shaper, bias changing with the samples.
      std::vector<double> high(512, 0.0), ramp(64);
      for (int i = 0; i < 64; ++i) ramp[i] = bias + 0.01 * i;
      m->shapeChannel(0, ramp.data(), high.data(), 512);
      for (double v : high) ASSERT_EQ(v, 0.0) << model << " " << bias;
    }
  }
}

TEST(OversampledModel, SilenceSkipsFromTheBlockThatCompletes256AndResumesCleanly) {
  auto m = makeModel(1, 48000, 0);
  std::vector<double> tone(128), zeros(64, 0.0), out(64), b(64, 0.0);
  for (int i = 0; i < 128; ++i) tone[i] = 0.9 * std::sin(0.3 * i);
  run(*m, tone, 0.0);
  int firstZeroBlock = -1;
  for (int block = 0; block < 6; ++block) {
    m->process(0, zeros.data(), b.data(), out.data(), 64);
    bool allZero = true;
    for (double v : out) allZero &= v == 0.0;
    if (!allZero) {
      EXPECT_LT(block, 3);
    }
    if (allZero && firstZeroBlock < 0) firstZeroBlock = block;
  }
  EXPECT_LE(firstZeroBlock, 3);
  // After the skip the model carries nothing: it matches a fresh one bit
  // for bit.
  auto fresh = makeModel(1, 48000, 0);
  EXPECT_EQ(run(*m, tone, 0.0), run(*fresh, tone, 0.0));
}

TEST(OversampledModel, ResetKeepsTermsForSameModelAndBiasAndTellsMinusZero) {
  auto m = makeModel(1, 48000, 0, 0.2);
  const double f = m->shaperRow(0).fBias;
  EXPECT_DOUBLE_EQ(f, model0(0.2));
  std::vector<double> tone(64, 0.5);
  run(*m, tone, 0.2);
  EXPECT_NE(m->shaperRow(0).x1, 0.0);
  m->reset(0);
  EXPECT_EQ(m->shaperRow(0).x1, 0.0);
  EXPECT_EQ(m->shaperRow(0).g2Prev, 0.0);
  EXPECT_EQ(m->shaperRow(0).fBias, f);

  m->restBias = 0.0;
  m->reset(0);
  EXPECT_FALSE(std::signbit(m->shaperRow(1).bias));
  m->restBias = -0.0;
  m->reset(0);
  EXPECT_TRUE(std::signbit(m->shaperRow(1).bias));
  // A new model recomputes even with the same bias: the sine row's slope.
  m->restBias = 0.5;
  m->reset(0);
  m->reset(kSineModel);
  EXPECT_DOUBLE_EQ(m->shaperRow(0).slopeBias, std::cos(0.5));
}

TEST(OversampledModel, BiasChangingInsideABlockMatchesTwoCalls) {
  auto whole = makeModel(1, 48000, 3, 0.0);
  auto split = makeModel(1, 48000, 3, 0.0);
  std::vector<double> x(64), out(64), b(64, 0.0);
  for (int i = 0; i < 64; ++i) x[i] = 1.3 * std::sin(0.2 * i);
  for (int i = 20; i < 64; ++i) b[i] = 0.35;
  whole->process(0, x.data(), b.data(), out.data(), 64);
  std::vector<double> parts(64);
  split->process(0, x.data(), b.data(), parts.data(), 20);
  split->process(0, x.data() + 20, b.data() + 20, parts.data() + 20, 44);
  EXPECT_EQ(out, parts);
  EXPECT_EQ(whole->shaperRow(0).bias, 0.35);
}

TEST(OversampledModel, EqualInputsTakeTheFallbackAndGiveTheCurve) {
  struct Case {
    int model;
    double bias, x, residual;
  };
  // Model 0 at u = 0.5: p = (7.5 - 1.25 + 0.09375) / 8 = 0.79296875, slope 1.
  // The sine row: sin 0.5 - 0.5. Model 3 on its negative side with bias
  // 0.9375: f(0) - f(0.9375) - slope (1 - 0.25)^2 x (-0.9375).
  const Case cases[] = {
      {0, 0.0, 0.9375, 0.79296875 - 0.9375},
      {kSineModel, 0.0, 0.5, std::sin(0.5) - 0.5},
      {3, 0.9375, -0.9375, 0.0 - 0.79296875 + 0.5625 * 0.9375},
  };
  for (const Case& c : cases) {
    auto m = makeModel(0, 96000, c.model, c.bias);
    std::vector<double> x(32, c.x), b(16, c.bias);
    m->shapeChannel(0, b.data(), x.data(), 32);
    EXPECT_NEAR(x[31], c.residual, 1e-15) << c.model;
  }
}

TEST(OversampledModel, RealTimeCallsDoNotAllocate) {
  auto m = makeModel(1, 48000, 0);
  std::vector<double> x(64, 0.3), out(64), b(64, 0.1);
  test::CountAllocations count;
  for (int k = 0; k < 8; ++k) {
    m->process(k & 1, x.data(), b.data(), out.data(), 64);
    m->shapeChannel(0, b.data(), x.data(), 64);
  }
  m->reset(2);
  m->clear();
  EXPECT_EQ(count.count(), 0);
}

TEST(OversampledModel, InPlaceMatchesSeparateBuffers) {
  auto a = makeModel(1, 48000, 5, 0.3);
  auto c = makeModel(1, 48000, 5, 0.3);
  std::vector<double> x(64), y(64), b(64, 0.3);
  for (int i = 0; i < 64; ++i) x[i] = std::cos(0.7 * i);
  std::vector<double> inPlace = x;
  a->process(1, x.data(), b.data(), y.data(), 64);
  c->process(1, inPlace.data(), b.data(), inPlace.data(), 64);
  EXPECT_EQ(y, inPlace);
}

}  // namespace
}  // namespace zent::dsp
