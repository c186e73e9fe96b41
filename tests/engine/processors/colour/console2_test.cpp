// "zent-console-2" and its channel model: latency, the model-1 harmonics,
// units by seed and "matched", the crosstalk differentiator (also at rates
// where 10 kHz lies beyond half the rate), the 16x clipper's gating and its
// fallbacks, the noise generator, the parameter limits, block-size
// independence, careless input and the silence path.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/processors/colour/console2_channel.h"
#include "engine/registry/registry.h"
#include "tests/engine/processors/colour/block_sizes.h"
#include "tests/engine/processors/harness.h"

namespace zent::test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double db(double ratio) { return 20 * std::log10(ratio); }

std::unique_ptr<dsp::Processor> console2(std::initializer_list<Param> params, double rate = 48000) {
  return makePrepared("zent-console-2", params, 512, rate);
}

TEST(Console2, LatencyIs87AtEveryRateAndSetting) {
  for (double rate : {8000.0, 22050.0, 44100.0, 48000.0, 96000.0, 192000.0}) {
    EXPECT_EQ(console2({{"model", 2}, {"drive", 1}, {"matched", 1}}, rate)->latency(), 87) << rate;
  }
  EXPECT_EQ(dsp::createProcessor("zent-console-2", 14)->latency(), 87);
}

// Model 1 (no cores, 4 Hz high-pass) at unity drive: a 1 kHz sine at the
// reference level comes out 87 samples late at its own level, with the
// second and third harmonics the model sets (-96 and -80 dBc), within the
// unit's variation (k2 +-12.5 %, k3 +-10 %).
TEST(Console2, ModelOneKeepsTheLevelAndSetsTheHarmonics) {
  const int frames = 48000 + 9600, from = 9600;
  const std::vector<double> x = sine(1000, std::pow(10.0, -2.0 / 20), frames);
  auto p = console2({{"model", 1}});
  const Blocks run = runBlocks(*p, {{x, x}}, frames, 128);
  for (int c = 0; c < 2; ++c) {
    const std::vector<double>& y = run.out[c];
    const double fundamental = toneMagnitude(y, 1000, from, frames);
    EXPECT_NEAR(db(fundamental), -2, 0.05) << c;
    EXPECT_NEAR(db(toneMagnitude(y, 2000, from, frames) / fundamental), -96, 1.5) << c;
    EXPECT_NEAR(db(toneMagnitude(y, 3000, from, frames) / fundamental), -80, 1.5) << c;
    double gap[3] = {};
    for (int i = from; i < frames; ++i) {
      for (int s = 0; s < 3; ++s) gap[s] = std::fmax(gap[s], std::fabs(y[i] - x[i - 86 - s]));
    }
    EXPECT_LT(gap[1], 0.01) << c;
    EXPECT_GT(gap[0], 0.05) << c;
    EXPECT_GT(gap[2], 0.05) << c;
  }
}

TEST(Console2, SeedsGiveSlightlyDifferentUnitsAndMatchedGivesOne) {
  const dsp::ConsoleModelRow& row = dsp::consoleModelTable()[0];
  dsp::Console2Channel a(48000), b(48000), c(48000);
  a.configure(row, 22);
  b.configure(row, 23);
  c.configure(row, 22);
  for (auto value : {&dsp::Console2Channel::trim, &dsp::Console2Channel::noiseLevel, &dsp::Console2Channel::clipLevel}) {
    EXPECT_NE((a.*value)(), (b.*value)());
    EXPECT_NEAR((a.*value)() / (b.*value)(), 1, 0.25);
    EXPECT_EQ((a.*value)(), (c.*value)());
  }
  // Identical inputs: "matched" (above 0.5) gives identical outputs, noise
  // included; two units differ slightly.
  const std::vector<double> x = sine(700, 0.6, 6000);
  for (double matched : {0.5, 0.51}) {
    auto p = console2({{"matched", matched}, {"noise", 1}, {"drive", 0.9}});
    const Blocks run = runBlocks(*p, {{x, x}}, 6000, 128);
    if (matched > 0.5) {
      EXPECT_EQ(run.out[0], run.out[1]);
    } else {
      EXPECT_NE(run.out[0], run.out[1]);
      EXPECT_LT(rms(run.out[0], 1000, 6000) / rms(run.out[1], 1000, 6000), 1.01);
    }
  }
}

// The crosstalk's differentiator: unity at 10 kHz (at 0.45 x rate below
// 22.2 kHz), a positive slope (the bleed keeps its polarity), and twice the
// 10 kHz gain at 20 kHz at 48 kHz.
TEST(Console2, CrosstalkDifferentiatorIsNormalisedWithinTheBand) {
  for (double rate : {8000.0, 10000.0, 16000.0, 22050.0, 48000.0, 96000.0}) {
    SCOPED_TRACE(rate);
    const dsp::CrosstalkDesign d = dsp::designCrosstalk(rate);
    ASSERT_TRUE(std::isfinite(d.b0));
    EXPECT_GT(d.b0, 0);
    EXPECT_GE(d.a1, 0);
    EXPECT_LE(d.a1, 0.95);
    auto response = [&](double f) {
      const std::complex<double> z = std::polar(1.0, -2 * M_PI * f / rate);
      return d.b0 * (1.0 - z) / (1.0 + d.a1 * z);
    };
    EXPECT_NEAR(std::abs(response(std::fmin(10000, 0.45 * rate))), 1, 1e-9);
    EXPECT_GT(response(10).imag(), 0);
    if (rate == 48000) {
      EXPECT_NEAR(std::abs(response(20000)), 2, 1e-6);
    }
  }
  // Through the processor at those rates the output stays finite and the
  // bleed small.
  for (double rate : {8000.0, 10000.0, 16000.0}) {
    auto p = console2({{"crosstalk", 1}}, rate);
    const std::vector<double> x = sine(rate / 7, 0.5, 4000, rate), zero(4000, 0.0);
    const Blocks run = runBlocks(*p, {{x, zero}}, 4000, 128);
    for (double v : run.out[1]) ASSERT_TRUE(std::isfinite(v));
    EXPECT_LT(rms(run.out[1], 1000, 4000), 0.01 * rms(run.out[0], 1000, 4000)) << rate;
  }
}

TEST(Console2, ModelZeroBleedsMinus66DbAt10kHz) {
  const int frames = 48000 + 4800, from = 4800;
  const std::vector<double> x = sine(10000, 0.3, frames), zero(frames, 0.0);
  auto p = console2({});
  const Blocks run = runBlocks(*p, {{x, zero}}, frames, 128);
  EXPECT_NEAR(db(toneMagnitude(run.out[1], 10000, from, frames) / toneMagnitude(run.out[0], 10000, from, frames)), -66,
              0.05);
  auto off = console2({{"crosstalk", 0}});
  const Blocks none = runBlocks(*off, {{x, zero}}, frames, 128);
  EXPECT_LT(toneMagnitude(none.out[1], 10000, from, frames), 1e-12);
}

// The 16x path runs only near the clip level: below half the knee start it
// stays off and contributes exactly 0. Gated, it gives the same output as
// a path kept on all the time, bit for bit, so switching it on is seamless.
TEST(Console2, SixteenTimesPathRunsOnlyNearTheClipLevel) {
  const dsp::ConsoleModelRow& row = dsp::consoleModelTable()[0];
  const std::vector<double> ones(128, 1.0), none(128, 0.0);
  {
    dsp::Console2Channel ch(48000);
    ch.configure(row, 22);
    const std::vector<double> x = sine(1000, 0.9 * ch.threshold(), 9600);
    for (int at = 0; at < 9600; at += 128) {
      std::vector<double> block(x.begin() + at, x.begin() + at + 128);
      ch.process(block.data(), 128, ones.data(), ones.data(), none.data());
      ASSERT_FALSE(ch.highRateActive()) << at;
      for (int i = 0; i < 256; ++i) ASSERT_EQ(ch.highRateResult()[i], 0.0);
    }
  }
  // Quiet passages and bursts into the knee and beyond.
  const int frames = 24000;
  std::vector<double> x(frames, 0.0);
  for (int i = 0; i < frames; ++i) {
    const double envelope = (i / 3000) % 2 ? 0.3 + 1.5 * std::sin(M_PI * (i % 3000) / 3000.0) : 0.1;
    x[i] = envelope * std::sin(0.13 * i) + 0.05 * std::sin(0.9 * i);
  }
  for (int model = 0; model < 3; ++model) {
    dsp::Console2Channel gated(48000), always(48000);
    gated.configure(dsp::consoleModelTable()[model], 22);
    always.configure(dsp::consoleModelTable()[model], 22);
    always.keepHighRateOn(true);
    int switches = 0;
    bool was = false;
    for (int at = 0; at < frames; at += 96) {
      std::vector<double> a(x.begin() + at, x.begin() + at + 96), b = a;
      gated.process(a.data(), 96, ones.data(), ones.data(), none.data());
      always.process(b.data(), 96, ones.data(), ones.data(), none.data());
      ASSERT_EQ(a, b) << model << " " << at;
      switches += gated.highRateActive() != was;
      was = gated.highRateActive();
    }
    EXPECT_GE(switches, 6) << model;
  }
}

// The clipper's excess: the closed form of the test for a held input (both
// fallbacks), and finite values for inputs equal two samples apart.
TEST(Console2, ClipperFallbacksStayFinite) {
  const dsp::ConsoleModelRow& row = dsp::consoleModelTable()[2];
  dsp::Console2Channel ch(48000);
  ch.configure(row, 23);
  const double f = ch.kneeStart(), e = ch.clipLevel(), w = 2 * (e - f), b = 2 * e - f;
  auto excess = [&](double x) {
    const double a = std::fabs(x), s = x < 0 ? -1 : 1;
    if (a <= f) return 0.0;
    if (a >= b) return s * (a - e);
    const double u = (a - f) / w;
    return s * w * std::pow(u, 4) * (u * u - 3 * u + 2.5);
  };
  for (double level : {0.5 * f, 1.01 * f, 0.5 * (f + b), 0.99 * b, 1.5 * b, -0.5 * (f + b), -3 * b}) {
    double out = 0;
    for (int i = 0; i < 3; ++i) out = ch.clipExcess(level);
    EXPECT_NEAR(out, excess(level), 1e-12 * (1 + std::fabs(level))) << level;
  }
  for (double level : {1.2 * f, 2 * b}) {
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(std::isfinite(ch.clipExcess(i % 2 ? level : -level)));
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(std::isfinite(ch.clipExcess(i % 2 ? level : level + 1e-10)));
  }
  // The slope falls to 0: a held input far above the clip level comes out
  // at e.
  for (int i = 0; i < 2; ++i) ch.clipExcess(50);
  EXPECT_NEAR(50 - ch.clipExcess(50), e, 1e-9);
}

// With silent input the output is the noise alone: xorshift32 from
// (seed ^ 0x5bd1e995) x 0x2545f491, through the 0.004 one-pole, scaled by the
// unit's noise level and the noise power; "noise" 1 is 40 dB above 0.1.
TEST(Console2, NoiseRepeatsFromTheSeedAtTheModelsLevel) {
  const int frames = 4000;
  const std::vector<double> zero(frames, 0.0);
  auto quiet = console2({{"model", 1}, {"noise", 0.1}, {"crosstalk", 0}});
  auto loud = console2({{"model", 1}, {"noise", 1}, {"crosstalk", 0}});
  const Blocks a = runBlocks(*quiet, {{zero, zero}}, frames, 128), b = runBlocks(*loud, {{zero, zero}}, frames, 128);
  dsp::Console2Channel unit(48000);
  const dsp::ConsoleModelRow& row = dsp::consoleModelTable()[1];
  for (int c = 0; c < 2; ++c) {
    unit.configure(row, 22 + c);
    EXPECT_NEAR(db(unit.noiseLevel() / std::sqrt(3.0)), row.noiseLevel - 22, 1.5 * row.variation + 1e-9);
    std::uint32_t s = (static_cast<std::uint32_t>(22 + c) ^ 0x5bd1e995u) * 0x2545f491u;
    double v = 0;
    for (int i = 0; i < frames; ++i) {
      s ^= s << 13;
      s ^= s >> 17;
      s ^= s << 5;
      const double y = s * 0x1p-31 - 1;
      v += (y - v) * 0.004;
      const double expected = (5 * v + 0.94 * y) * unit.noiseLevel();
      ASSERT_NEAR(a.out[c][i], expected, 1e-9 * std::fabs(unit.noiseLevel())) << c << " " << i;
      ASSERT_NEAR(b.out[c][i], 100 * expected, 1e-7 * std::fabs(unit.noiseLevel())) << c << " " << i;
    }
  }
  auto none = console2({{"noise", 0}});
  EXPECT_EQ(runBlocks(*none, {{zero, zero}}, frames, 128).out[0], zero);
}

TEST(Console2, ParameterLimits) {
  const std::vector<double> l = noise(5, 0.4, 6000), r = sine(2500, 0.5, 6000);
  auto same = [&](std::initializer_list<Param> a, std::initializer_list<Param> b) {
    auto p = console2(a), q = console2(b);
    return runBlocks(*p, {{l, r}}, 6000, 128).out == runBlocks(*q, {{l, r}}, 6000, 128).out;
  };
  EXPECT_TRUE(same({{"out", 30}}, {{"out", 24}}));
  EXPECT_TRUE(same({{"out", -30}}, {{"out", -24}}));
  EXPECT_TRUE(same({{"tone", -2}}, {{"tone", -1}}));
  EXPECT_TRUE(same({{"drive", -1}}, {{"drive", -0.2}}));
  EXPECT_TRUE(same({{"drive", 2}}, {{"drive", 1}}));
  EXPECT_TRUE(same({{"crosstalk", -1}}, {{"crosstalk", 0}}));
  EXPECT_FALSE(same({{"out", 23}}, {{"out", 24}}));
  // "tone" 1 tilts by 5 dB each way around 700 Hz.
  const int frames = 48000, from = 9600;
  const std::vector<double> low = sine(40, 0.05, frames), high = sine(20000, 0.05, frames);
  auto flat = console2({{"model", 1}}), tilted = console2({{"model", 1}, {"tone", 1}});
  const Blocks f = runBlocks(*flat, {{low, high}}, frames, 128), t = runBlocks(*tilted, {{low, high}}, frames, 128);
  EXPECT_NEAR(db(toneMagnitude(t.out[0], 40, from, frames) / toneMagnitude(f.out[0], 40, from, frames)), -5, 0.1);
  EXPECT_NEAR(db(toneMagnitude(t.out[1], 20000, from, frames) / toneMagnitude(f.out[1], 20000, from, frames)), 5, 0.3);
}

// The drive is divided out after the models: a quiet signal keeps its level
// from -16 dB to +24 dB of drive; loud, the clipper holds it.
TEST(Console2, DriveIsCompensatedAtTheOutput) {
  const int frames = 24000, from = 4800;
  const std::vector<double> x = sine(1000, 0.01, frames);
  for (double drive : {0.0, 0.4, 1.0}) {
    auto p = console2({{"model", 1}, {"drive", drive}});
    EXPECT_NEAR(db(toneMagnitude(runBlocks(*p, {{x, x}}, frames, 128).out[0], 1000, from, frames) / 0.01), 0, 0.05)
        << drive;
  }
  auto hot = console2({{"model", 1}, {"drive", 1}});
  const Blocks run = runBlocks(*hot, {{sine(1000, 0.5, frames)}}, frames, 128);
  double peak = 0;
  for (int i = from; i < frames; ++i) peak = std::fmax(peak, std::fabs(run.out[0][i]));
  EXPECT_LT(peak, 0.2);  // about the clip level over the +24 dB drive
}

std::vector<std::vector<Param>> busySettings() {
  return {{{"model", 0}, {"noise", 0.5}, {"tone", 0.7}, {"drive", 0.9}},
          {{"model", 1}, {"noise", 0.2}, {"tone", -0.4}, {"width", 1.6}, {"drive", 1}, {"out", -3}},
          {{"model", 2}, {"noise", 1}, {"crosstalk", 1}, {"matched", 1}, {"drive", 0.7}}};
}

TEST(Console2, OutputDoesNotDependOnTheBlockSize) {
  for (const auto& settings : busySettings()) expectSameForEveryBlockSize("zent-console-2", settings);
}

std::unique_ptr<dsp::Processor> prepared(const std::vector<Param>& params) {
  auto p = console2({});
  for (const Param& q : params) setParam(*p, q.name, q.value);
  return p;
}

TEST(Console2, CarelessInputAndParameters) {
  std::vector<double> x = sine(1000, 0.5, 3000), clean = x;
  x[100] = kNaN;
  x[700] = -std::numeric_limits<double>::infinity();
  x[701] = std::numeric_limits<double>::infinity();
  clean[100] = clean[700] = clean[701] = 0.0;
  const std::vector<double> r = noise(9, 0.5, 3000);
  for (const auto& settings : busySettings()) {
    SCOPED_TRACE("model " + std::to_string(settings[0].value));
    auto a = prepared(settings), b = prepared(settings);
    EXPECT_EQ(runBlocks(*a, {{x, r}}, 3000, 64).out, runBlocks(*b, {{clean, r}}, 3000, 64).out);
    auto one = prepared(settings), two = prepared(settings), mono = prepared(settings), pair = prepared(settings);
    EXPECT_EQ(runBlocks(*one, {{clean, r}}, 3000, 1, 1).out[0], runBlocks(*two, {{clean, r}}, 3000, 1).out[0]);
    EXPECT_EQ(runBlocks(*mono, {{clean}}, 3000, 64).out, runBlocks(*pair, {{clean, clean}}, 3000, 64).out);
  }
  // Huge samples are clamped and stay finite.
  std::vector<double> huge(3000, 1e300);
  for (int i = 0; i < 3000; i += 2) huge[i] = -1e300;
  auto h = console2({{"drive", 1}});
  for (const auto& channel : runBlocks(*h, {{huge, huge}}, 3000, 128).out) {
    for (double v : channel) ASSERT_TRUE(std::isfinite(v));
  }
  for (double bad : {kNaN, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    auto fallback = console2({}), defaults = console2({});
    for (const std::string& name : fallback->parameters().names) setParam(*fallback, name, bad);
    EXPECT_EQ(runBlocks(*fallback, {{clean, r}}, 3000, 64).out, runBlocks(*defaults, {{clean, r}}, 3000, 64).out);
  }
}

TEST(Console2, SilenceAfterSoundSettlesToZerosAndSoundResumes) {
  for (int model = 0; model < 3; ++model) {
    SCOPED_TRACE(model);
    auto p = console2({{"model", double(model)}, {"drive", 1}});
    const int frames = 4 * 48000;
    std::vector<double> x(frames, 0.0);
    for (int i = 0; i < 2000; ++i) x[i] = 0.8 * std::sin(0.05 * i);
    const Blocks run = runBlocks(*p, {{x, x}}, frames, 512);
    for (int i = frames - 4096; i < frames; ++i) ASSERT_EQ(run.out[0][i], 0.0) << i;
    EXPECT_GT(rms(runBlocks(*p, {{x, x}}, 4000, 512).out[0], 200, 2000), 0.05);
  }
  auto p = console2({});
  const std::vector<double> zero(3000, 0.0);
  EXPECT_EQ(runBlocks(*p, {{zero, zero}}, 3000, 37).out[0], zero);
}

}  // namespace
}  // namespace zent::test
