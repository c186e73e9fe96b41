// "zent-air": exact latency and pure delay at zero settings for each engine
// and rate, where the two bands put their harmonics, the engine-3 chain
// lined up with the dry path, the fitted high-pass, the hold, block
// independence, careless input and memory exhaustion.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include "engine/mix/make_processor.h"
#include "engine/processors/enhancers/air_highpass_fit.h"
#include "engine/foundations/filters/matched.h"
#include "engine/registry/registry.h"
#include "tests/engine/processors/enhancers/delayed_copy.h"
#include "tests/engine/processors/enhancers/enhancer_checks.h"
#include "tests/engine/processors/harness.h"
#include "tests/support/allocation_counter.h"

namespace zent::test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPi = 3.141592653589793;
using Complex = std::complex<double>;

double db(double x) { return 20 * std::log10(x); }

// Runs x (both channels) in blocks of blockSize, splitting at changeAt where
// name takes value.
std::vector<double> runWithChange(dsp::Processor& p, const std::vector<double>& x, int blockSize, int changeAt,
                                  const char* name, double value) {
  std::vector<double> out(x.size());
  std::vector<double> l(x.size()), r(x.size());
  const int total = static_cast<int>(x.size());
  for (int start = 0; start < total;) {
    int n = std::min(blockSize, total - start);
    if (start < changeAt && start + n > changeAt) n = changeAt - start;
    if (start == changeAt) setParam(p, name, value);
    const double* in[2] = {x.data() + start, x.data() + start};
    double* outs[2] = {l.data() + start, r.data() + start};
    dsp::InputBus bus{in, 2};
    CountAllocations count;
    p.process(&bus, 1, outs, 2, n);
    EXPECT_EQ(count.count(), 0);
    start += n;
  }
  return l;
}

// Index of the first sample where a and b differ, -1 when equal.
long firstDifference(const std::vector<double>& a, const std::vector<double>& b) {
  for (size_t n = 0; n < std::min(a.size(), b.size()); ++n) {
    if (a[n] != b[n]) return static_cast<long>(n);
  }
  return a.size() == b.size() ? -1 : static_cast<long>(std::min(a.size(), b.size()));
}

Complex dftAt(const std::vector<double>& h, double f, double rate) {
  Complex s = 0;
  for (size_t n = 0; n < h.size(); ++n) s += h[n] * std::polar(1.0, -2 * kPi * f * static_cast<double>(n) / rate);
  return s;
}

TEST(Air, ZeroSettingsGiveTheInputDelayedByTheLatency) {
  const std::vector<double> x = noise(3, 0.5, 6000);
  for (double rate : {44100.0, 48000.0, 96000.0}) {
    for (double engine : {1.0, 2.0, 3.0}) {
      SCOPED_TRACE(testing::Message() << rate << " Hz engine " << engine);
      auto p = makePrepared("zent-air", {{"air", 0}, {"depth", 0}, {"sheen", 0}, {"engine", engine}}, 512, rate);
      const int lag = engine == 1 ? 79 : (rate < 60000 ? 91 : 89);
      EXPECT_EQ(p->latency(), lag);
      const Blocks run = runBlocks(*p, {{x, x}}, 6000, 512);
      EXPECT_EQ(run.out[0], delayedFloat(x, lag));
      EXPECT_EQ(run.out[1], delayedFloat(x, lag));
    }
  }
}

TEST(Air, MixZeroGivesTheDelayedDryTimesTheGain) {
  const std::vector<double> x = noise(4, 0.5, 4000);
  for (double engine : {1.0, 2.0, 3.0}) {
    auto p = makePrepared("zent-air", {{"air", 1}, {"depth", 1}, {"sheen", 1}, {"mix", 0}, {"out", -6},
                                       {"engine", engine}});
    const Blocks run = runBlocks(*p, {{x, x}}, 4000, 256);
    EXPECT_EQ(run.out[0], delayedFloat(x, p->latency(), std::pow(10.0, -6.0 / 20))) << engine;
  }
}

TEST(Air, LatencyBeforePrepareAndEngineReading) {
  struct Case {
    double engine;
    int latency;
  };
  for (const Case& c : {Case{1, 79}, Case{2, 91}, Case{3, 91}, Case{2.5, 91}, Case{1.4, 79}, Case{4, 79},
                        Case{kNaN, 79}, Case{-3, 79}}) {
    auto p = dsp::createProcessor("zent-air", 8);
    setParam(*p, "engine", c.engine);
    EXPECT_EQ(p->latency(), c.latency) << c.engine;
  }
  auto p = makePrepared("zent-air", {{"engine", 2.5}}, 512, 96000);
  EXPECT_EQ(p->latency(), 89);
  setParam(*p, "engine", 1);  // read at prepare only
  EXPECT_EQ(p->latency(), 89);
}

// The air band adds harmonics only to what lies above freq; the depth band
// only to what lies below depthFreq.
TEST(Air, EachBandDrivesOnlyItsOwnRange) {
  for (double engine : {1.0, 2.0, 3.0}) {
    SCOPED_TRACE(testing::Message() << "engine " << engine);
    const auto harmonic = [&](std::initializer_list<Param> params, double tone, double at) {
      auto p = makePrepared("zent-air", params);
      const std::vector<double> x = sine(tone, 0.5, 48000);
      const Blocks run = runBlocks(*p, {{x, x}}, 48000, 512);
      return db(toneMagnitude(run.out[0], at, 12000, 48000) / toneMagnitude(run.out[0], tone, 12000, 48000));
    };
    const double e = engine;
    // 7 kHz lies above freq (6000): its second harmonic shows.
    EXPECT_GT(harmonic({{"air", 1}, {"sheen", 0}, {"engine", e}}, 7000, 14000), -45.0);
    EXPECT_LT(harmonic({{"air", 1}, {"sheen", 0}, {"engine", e}}, 1000, 2000), -90.0);
    EXPECT_LT(harmonic({{"air", 1}, {"sheen", 0}, {"engine", e}}, 1000, 3000), -90.0);
    EXPECT_GT(harmonic({{"air", 0}, {"sheen", 0}, {"depth", 1}, {"engine", e}}, 60, 120), -40.0);
    EXPECT_LT(harmonic({{"air", 0}, {"sheen", 0}, {"depth", 1}, {"engine", e}}, 1000, 2000), -90.0);
  }
}

// Engine 3 runs the air band and the sheen at the kit's rate and brings them
// back through the kit's chain: they must land on the dry path's frame. A
// quiet impulse (the shaper is then linear) must come out as the dry impulse
// plus the analogue air band 0.35 air drive Z T(s)^4 (two Butterworth pairs),
// or plus the shelf difference of the oversampled shelf, each L samples
// late. One sample of misalignment would turn the phase by 22 degrees at
// 3 kHz at 96 kHz.
TEST(Air, EngineThreeChainLinesUpWithTheDryPath) {
  const double slope = std::pow(1 - std::pow(0.25 * 8 / 15, 2), 2);
  for (double rate : {48000.0, 96000.0}) {
    const double fast = rate < 60000 ? 8 * rate : 4 * rate;
    for (double air : {0.0, 0.7}) {
      SCOPED_TRACE(testing::Message() << rate << " Hz air " << air);
      std::vector<double> x(8192, 0.0);
      x[100] = 1e-4;
      const double sheen = air > 0 ? 0.0 : 1.0;
      auto p = makePrepared("zent-air", {{"air", air}, {"sheen", sheen}, {"freq", 3000}, {"engine", 3}}, 512, rate);
      const int lag = p->latency();
      std::vector<double> h = runBlocks(*p, {{x, x}}, 8192, 512).out[0];
      h[static_cast<size_t>(100 + lag)] -= static_cast<double>(static_cast<float>(1e-4));
      double shelf[5];
      dsp::designMatchedShelf(true, shelf, fast, 2500, 4 * sheen, 0.6);  // max(0.8 freq, 2500)
      for (double f : {2000.0, 3000.0, 6000.0, 10000.0, 15000.0}) {
        const double w = 2 * kPi * f, wc = 2 * kPi * 3000;
        Complex expect;
        if (air > 0) {
          const Complex t = -w * w / Complex(wc * wc - w * w, w * wc * std::sqrt(2.0));
          expect = 0.35 * air * (3 + 9 * air) * slope * t * t * t * t;
        } else {
          const Complex z = std::polar(1.0, -w / fast);
          expect = (shelf[0] + shelf[1] * z + shelf[2] * z * z) / (1.0 + shelf[3] * z + shelf[4] * z * z) - 1.0;
        }
        expect *= 1e-4 * std::polar(1.0, -w * (100 + lag) / rate);
        const Complex got = dftAt(h, f, rate);
        EXPECT_NEAR(db(std::abs(got / expect)), 0.0, 0.05) << f;
        EXPECT_NEAR(std::arg(got / expect) * 180 / kPi, 0.0, 1.0) << f;
      }
    }
  }
}

// The fit follows the analogue Butterworth high-pass closely where the
// plain matched design has to compromise.
TEST(AirHighPassFit, FollowsTheAnaloguePrototype) {
  for (double rate : {352800.0, 384000.0, 768000.0}) {
    for (double corner : {1500.0, 6000.0, 16000.0}) {
      dsp::HighPassFitPoint grid[dsp::kHighPassFitPoints];
      dsp::fillHighPassFitGrid(rate, grid);
      dsp::BiquadCoeffs c;
      ASSERT_TRUE(dsp::designAirHighPass(rate, corner, grid, c)) << rate << " " << corner;
      EXPECT_DOUBLE_EQ(c.b1, -2 * c.b0);
      EXPECT_DOUBLE_EQ(c.b2, c.b0);
      for (double f = 300; f <= 20000; f *= 1.1) {
        const Complex z = std::polar(1.0, -2 * kPi * f / rate);
        const Complex hd = (c.b0 + c.b1 * z + c.b2 * z * z) / (1.0 + c.a1 * z + c.a2 * z * z);
        const double w = 2 * kPi * f, wc = 2 * kPi * corner;
        const Complex ha = -w * w / Complex(wc * wc - w * w, w * wc * std::sqrt(2.0));
        EXPECT_NEAR(db(std::abs(hd) / std::abs(ha)), 0.0, 0.1) << rate << " " << corner << " " << f;
      }
    }
  }
}

TEST(AirHighPassFit, AcceptanceTest) {
  struct Case {
    double g, a1, a2;
    bool taken;
  };
  for (const Case& c : {Case{0.9, -1.8, 0.81, true}, Case{0, -1.8, 0.81, false}, Case{-0.1, -1.8, 0.81, false},
                        Case{0.9, -1.8, 1.0, false}, Case{0.9, -2.1, 1.05, false}, Case{0.9, 2.0, 0.99, false},
                        Case{0.9, -2.0, 0.99, false}, Case{kNaN, -1.8, 0.81, false}, Case{0.9, -1.98, 0.99, true}})
    EXPECT_EQ(dsp::acceptableHighPass(c.g, c.a1, c.a2), c.taken) << c.g << " " << c.a1 << " " << c.a2;
}

// After air returns to 0 in engine 3 the band runs on for its hold, then
// the output is exactly the delayed dry signal.
TEST(Air, EngineThreeHoldsTheBandAfterAirReturnsToZero) {
  const std::vector<double> x = noise(5, 0.3, 8192);
  auto p = makePrepared("zent-air", {{"air", 0.6}, {"sheen", 0}, {"engine", 3}});
  const std::vector<double> y = runWithChange(*p, x, 64, 4096, "air", 0.0);
  const std::vector<double> dry = delayedFloat(x, 91);
  // The ramp ends at frame 4223; the hold keeps the band until 4416.
  bool tail = false;
  for (size_t n = 4224; n < 4300; ++n) tail |= y[n] != dry[n];
  EXPECT_TRUE(tail);
  for (size_t n = 4416; n < y.size(); ++n) ASSERT_EQ(y[n], dry[n]) << n;
}

TEST(Air, OutputDoesNotDependOnTheBlockSize) {
  std::vector<double> x = noise(6, 0.4, 12000);
  std::fill(x.begin() + 7000, x.begin() + 9000, 0.0);
  for (double engine : {1.0, 2.0, 3.0}) {
    SCOPED_TRACE(testing::Message() << "engine " << engine);
    std::vector<double> reference;
    for (int block : {512, 1, 37, 64, 100}) {
      auto p = makePrepared("zent-air", {{"depth", 0.5}, {"engine", engine}}, 512);
      std::vector<double> y = runWithChange(*p, x, block, 3001, "freq", 9000);
      if (reference.empty()) {
        reference = y;
      } else {
        EXPECT_EQ(firstDifference(y, reference), -1) << "block " << block;
      }
    }
    for (const char* name : {"air", "sheen", "out", "mix"}) {
      std::vector<double> first;
      for (int block : {512, 37, 100}) {
        auto p = makePrepared("zent-air", {{"depth", 0.5}, {"engine", engine}}, 512);
        std::vector<double> y = runWithChange(*p, x, block, 3001, name, 0.0);
        if (first.empty()) {
          first = y;
        } else {
          EXPECT_EQ(firstDifference(y, first), -1) << name << " block " << block;
        }
      }
    }
  }
}

TEST(Air, SilenceEndsInExactZerosAndResumes) {
  for (double engine : {1.0, 2.0, 3.0}) {
    // The wet sum's DC blocker (pole 0.9993) takes about 63000 samples to
    // fall from signal level to 1e-20.
    std::vector<double> x = sine(7000, 0.5, 110000);
    std::fill(x.begin() + 2000, x.begin() + 100000, 0.0);
    auto p = makePrepared("zent-air", {{"depth", 0.5}, {"engine", engine}});
    const Blocks run = runBlocks(*p, {{x, x}}, 110000, 128);
    for (size_t n = 80000; n < 100000; ++n) ASSERT_EQ(run.out[0][n], 0.0) << engine << " " << n;
    EXPECT_GT(toneMagnitude(run.out[0], 7000, 104000, 110000), 0.3) << engine;
  }
}

TEST(Air, CarelessInputAndOutputs) {
  std::vector<double> x = noise(7, 0.5, 2048);
  x[10] = kNaN;
  x[11] = std::numeric_limits<double>::infinity();
  for (double engine : {1.0, 2.0, 3.0}) {
    auto p = makePrepared("zent-air", {{"engine", engine}});
    const Blocks run = runBlocks(*p, {{x, x}}, 2048, 512, 4);
    for (double v : run.out[0]) ASSERT_TRUE(std::isfinite(v));
    EXPECT_EQ(run.out[2], std::vector<double>(2048, 0.0));
    EXPECT_EQ(run.out[3], std::vector<double>(2048, 0.0));
    // One output channel holds the second channel's path.
    std::vector<double> right = noise(8, 0.5, 2048);
    auto two = makePrepared("zent-air", {{"engine", engine}});
    auto one = makePrepared("zent-air", {{"engine", engine}});
    const Blocks a = runBlocks(*two, {{x, right}}, 2048, 512);
    EXPECT_EQ(runBlocks(*one, {{x, right}}, 2048, 512, 1).out[0], a.out[1]);
    // A mono input feeds both sides.
    auto mono = makePrepared("zent-air", {{"engine", engine}});
    const Blocks m = runBlocks(*mono, {{right}}, 2048, 512);
    EXPECT_EQ(m.out[0], m.out[1]);
  }
}

TEST(Air, MemoryExhaustionInPrepareIsASentence) {
  engine::Stage stage;
  stage.processor = "zent-air";
  for (const char* engine : {"1", "3"}) {
    stage.params = {{"engine", std::stod(engine)}};
    expectShortageOfMemoryIsASentence(stage);
  }
}

}  // namespace
}  // namespace zent::test
