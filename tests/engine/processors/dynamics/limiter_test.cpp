// "zent-limiter": exact latency, the ceiling guarantee at every style,
// engine and rate, and its monitoring, linking, idle and meter rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "engine/processors/dynamics/peak_core.h"
#include "engine/registry/registry.h"
#include "tests/engine/processors/harness.h"
#include "tests/support/allocation_counter.h"

namespace zent::test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kCeiling = std::pow(10.0, -1.0 / 20.0);  // the default -1 dB

std::vector<double> impulse(int frames, int at, double value) {
  std::vector<double> x(static_cast<size_t>(frames), 0.0);
  x[static_cast<size_t>(at)] = value;
  return x;
}

std::vector<double> delayed(const std::vector<double>& x, int by) {
  std::vector<double> y(x.size(), 0.0);
  for (size_t i = static_cast<size_t>(by); i < x.size(); ++i) y[i] = x[i - static_cast<size_t>(by)];
  return y;
}

std::vector<double> asFloat(std::vector<double> x, double gain = 1.0) {
  for (double& v : x) v = static_cast<float>(v * gain);
  return x;
}

double peakOf(const Channels& out) {
  double p = 0.0;
  for (const auto& channel : out) {
    for (double v : channel) p = std::max(p, std::fabs(v));
  }
  return p;
}

TEST(Limiter, LatencyIsTheDelayOfAnImpulse) {
  struct Case {
    const char* label;
    std::initializer_list<Param> params;
    double rate;
    int latency;
  };
  const Case cases[] = {
      {"defaults", {}, 48000, 120},
      {"engine 2", {{"engine", 2}}, 48000, 213},
      {"engine 3", {{"engine", 3}}, 48000, 213},
      {"engine 3 soft", {{"engine", 3}, {"soft", 1}}, 48000, 213},
      {"render pass",
       {{"gain", 0}, {"release", 60}, {"look", 3}, {"auto", 1}, {"isp", 1}, {"soft", 0}, {"engine", 3}, {"ceiling", -1}},
       48000, 261},
      {"96 kHz engine 3", {{"engine", 3}}, 96000, 305},
      {"look 0", {{"look", 0}}, 48000, 32},
      {"look 100", {{"look", 100}}, 48000, 1224},
      {"soft at the base rate", {{"soft", 1}}, 44100, 112},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto p = makePrepared("zent-limiter", c.params, 128, c.rate);
    EXPECT_EQ(p->latency(), c.latency);
    const std::vector<double> x = impulse(4096, 1000, 0.5);
    const Blocks run = runBlocks(*p, {{x, x}}, 4096, 128);
    EXPECT_EQ(run.out[0], delayed(x, c.latency));
    EXPECT_EQ(run.out[1], delayed(x, c.latency));
  }
}

TEST(Limiter, BypassDelaysTheInputAtFloatPrecision) {
  for (double engine : {1.0, 3.0}) {
    auto p = makePrepared("zent-limiter", {{"bp", 1}, {"gain", 12}, {"engine", engine}, {"soft", 1}, {"delta", 1}}, 100);
    const std::vector<double> x = noise(3, 4.0, 3000);
    const Blocks run = runBlocks(*p, {{x, x}}, 3000, 100);
    EXPECT_EQ(run.out[0], delayed(asFloat(x), p->latency())) << engine;
  }
}

// Hot signals that a limiter meets: noise, a high sine with strong
// inter-sample peaks, isolated full-scale samples in silence.
std::vector<std::vector<double>> hotSignals(double rate) {
  std::vector<std::vector<double>> signals;
  signals.push_back(noise(21, 4.0, 6000));
  signals.push_back(sine(rate / 4.1, 3.0, 6000, rate));
  std::vector<double> clicks(6000, 0.0);
  for (size_t i = 500; i < clicks.size(); i += 997) clicks[i] = i % 2 ? 1.0 : -1.0;
  signals.push_back(clicks);
  return signals;
}

TEST(Limiter, NoSampleExceedsTheCeilingAtAnyStyleEngineOrRate) {
  for (double rate : {44100.0, 48000.0, 96000.0, 192000.0, 384000.0, 768000.0}) {
    const auto signals = hotSignals(rate);
    for (int style = 0; style <= 5; ++style) {
      for (double engine : {1.0, 2.0, 3.0}) {
        for (double soft : {0.0, 1.0}) {
          auto p = makePrepared("zent-limiter", {{"style", static_cast<double>(style)}, {"engine", engine}, {"soft", soft}, {"gain", 6}},
                                128, rate);
          for (const auto& x : signals) {
            const Blocks run = runBlocks(*p, {{x, noise(2, 1.0, 6000)}}, 6000, 128);
            EXPECT_LE(peakOf(run.out), kCeiling) << rate << " style " << style << " engine " << engine;
          }
        }
      }
    }
  }
}

TEST(Limiter, AFullScaleSampleIsHeldByTheGainFromDetection) {
  // Style 0 averages over L = 96 samples, style 3 over 24: the gain reaches
  // its target that many samples after detection and holds it until the
  // peak has left the delay line, L samples after detection.
  struct Case {
    int style;
    int box;
  };
  for (const Case c : {Case{0, 96}, Case{3, 24}}) {
    auto p = makePrepared("zent-limiter", {{"style", static_cast<double>(c.style)}, {"isp", 0}});
    std::vector<double> x(2048, 0.125);
    x[1000] = 1.0;
    const Blocks run = runBlocks(*p, {{x}}, 2048, 512);
    const std::vector<double>& y = run.out[0];
    const double target = kCeiling / 1.0;
    const int detected = 1000 + 24;       // output index whose gain first sees the peak
    const int leaves = 1000 + 96 + 24;    // output index of the peak itself
    auto gain = [&](int i) { return y[static_cast<size_t>(i)] / 0.125; };
    EXPECT_EQ(gain(detected - 1), 1.0);
    EXPECT_LT(gain(detected), 1.0);
    EXPECT_GT(gain(detected + c.box - 2), target + 1e-9);
    for (int i = detected + c.box - 1; i < leaves; ++i) EXPECT_NEAR(gain(i), target, 1e-12) << i;
    EXPECT_NEAR(y[static_cast<size_t>(leaves)], kCeiling, 1e-12);
    EXPECT_LE(std::fabs(y[static_cast<size_t>(leaves)]), kCeiling);
  }
}

TEST(Limiter, LongWindowsAtHighRatesLimitByTheGainNotTheClamp) {
  // At 768 kHz with the hold of engine 3 the minimum window spans 16562
  // samples: a long falling envelope must stay in the window's memory.
  auto p = makePrepared("zent-limiter", {{"engine", 3}, {"isp", 0}, {"release", 1}, {"auto", 0}}, 128, 768000);
  const int frames = 60000;
  std::vector<double> x(static_cast<size_t>(frames));
  for (int i = 0; i < frames; ++i) x[static_cast<size_t>(i)] = 4.0 * std::exp(-i / 20000.0) * (i % 2 ? 1.0 : -1.0);
  const Blocks run = runBlocks(*p, {{x}}, frames, 128);
  int atCeiling = 0;
  for (double v : run.out[0]) atCeiling += std::fabs(v) >= kCeiling * (1 - 1e-9) ? 1 : 0;
  EXPECT_LE(atCeiling, 2);
}

TEST(Limiter, OnlyPeaksThatReachTheCeilingAreLimited) {
  // 48 samples with the signs of the interpolation row that overshoots most:
  // at 0.6 the samples stay under the ceiling but the point between them
  // does not; at 0.2 nothing comes near it.
  const double* table = dsp::peakInterpolationTable();
  int row = 0;
  double most = 0.0;
  for (int p = 0; p < 7; ++p) {
    double sum = 0.0;
    for (int h = 0; h < 48; ++h) sum += std::fabs(table[p * 48 + h]);
    if (sum > most) most = sum, row = p;
  }
  ASSERT_GT(0.6 * most, kCeiling);
  struct Case {
    double level;
    double isp;
    bool limited;
  };
  for (const Case c : {Case{0.6, 1, true}, Case{0.6, 0, false}, Case{0.2, 1, false}}) {
    std::vector<double> x(4096, 0.0);
    for (int h = 0; h < 48; ++h) x[static_cast<size_t>(1000 + h)] = table[row * 48 + h] < 0 ? -c.level : c.level;
    auto p = makePrepared("zent-limiter", {{"isp", c.isp}});
    const Blocks run = runBlocks(*p, {{x, x}}, 4096, 128);
    const std::vector<double> expected = delayed(asFloat(x), p->latency());
    EXPECT_EQ(run.out[0] != expected, c.limited) << c.level << " isp " << c.isp;
  }
}

// The half-sample point of row 3 of the 48-tap, beta 10 table from its
// definition: a Kaiser-windowed sinc normalised to sum 1.
double halfwayTapPair() {
  const double pi = 3.14159265358979323846;
  const auto i0 = [](double x) {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 100; ++k) {
      term *= (x / (2 * k)) * (x / (2 * k));
      sum += term;
    }
    return sum;
  };
  double taps[48], sum = 0.0;
  for (int h = 0; h < 48; ++h) {
    const double f = h - 23 - 0.5, q = f / 24;
    taps[h] = std::sin(pi * f) / (pi * f) * i0(10 * std::sqrt(1 - q * q)) / i0(10);
    sum += taps[h];
  }
  return (taps[23] + taps[24]) / sum;
}

TEST(Limiter, InterSamplePeaksBetweenQuietSamplesAreHeldAtTheCeiling) {
  // Pairs of equal samples under the ceiling in silence, their point halfway
  // (a (t23 + t24) of the half-sample row, the top by symmetry) above it:
  // the gain reduction is that peak over the ceiling, wherever the pair
  // falls in a block. Without true peaks nothing is limited.
  const double halfway = halfwayTapPair();
  struct Case {
    double level;
    int at;  // the pair's first sample in each stretch of 1000
    double isp;
  };
  for (const Case c : {Case{0.8, 500, 1}, Case{0.85, 127, 1}, Case{0.75, 255, 1}, Case{0.85, 500, 0}}) {
    ASSERT_LT(c.level, kCeiling);
    std::vector<double> x(9600, 0.0);
    for (int at = c.at; at + 1 < 9600; at += 1000)
      x[static_cast<size_t>(at)] = x[static_cast<size_t>(at + 1)] = c.level;
    auto p = makePrepared("zent-limiter", {{"isp", c.isp}});
    const Blocks run = runBlocks(*p, {{x, x}}, 9600, 128);
    double reduction = 0.0;
    for (const auto& m : run.meters) reduction = std::max(reduction, m[0]);
    const double expected = c.isp > 0.5 ? 20.0 * std::log10(c.level * halfway / kCeiling) : 0.0;
    ASSERT_GT(c.level * halfway, c.isp > 0.5 ? kCeiling : 0.0);
    EXPECT_NEAR(reduction, expected, 1e-6) << c.level << " at " << c.at << " isp " << c.isp;
  }
}

TEST(Limiter, SwitchingLinkOffContinuesChannelOneFromChannelZero) {
  auto p = makePrepared("zent-limiter", {{"isp", 0}});
  const int half = 4096, rest = 96000;
  const Blocks first = runBlocks(*p, {{noise(4, 3.0, half), std::vector<double>(half, 0.125)}}, half, 128);
  setParam(*p, "link", 0);
  const Blocks second = runBlocks(*p, {{noise(5, 3.0, rest), std::vector<double>(rest, 0.125)}}, rest, 128);
  const double before = first.out[1][half - 1] / 0.125;
  const double after = second.out[1][0] / 0.125;
  EXPECT_LT(before, 0.5);  // linked to the loud channel
  EXPECT_NEAR(after, before, 0.02);
  EXPECT_GT(second.out[1][rest - 1] / 0.125, 0.99);  // then released on its own
}

TEST(Limiter, UnityUndoesTheInputGainWhereNothingIsLimited) {
  auto p = makePrepared("zent-limiter", {{"gain", 6}, {"unity", 1}});
  const std::vector<double> x = sine(440, 0.25, 4000);
  const Blocks run = runBlocks(*p, {{x, x}}, 4000, 128);
  const std::vector<double> expected = delayed(x, p->latency());
  for (size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(run.out[0][i], expected[i], 1e-7) << i;
}

TEST(Limiter, DeltaOfAQuietSignalIsSilence) {
  for (double engine : {1.0, 3.0}) {
    auto p = makePrepared("zent-limiter", {{"delta", 1}, {"engine", engine}, {"soft", 1}});
    const std::vector<double> x = noise(6, 0.3, 4000);
    const Blocks run = runBlocks(*p, {{x, x}}, 4000, 128);
    EXPECT_EQ(run.out[0], std::vector<double>(4000, 0.0)) << engine;
  }
}

TEST(Limiter, ANaNSampleIsProcessedAsZero) {
  std::vector<double> x = noise(7, 2.0, 2048);
  std::vector<double> withNaN = x;
  x[700] = 0.0;
  withNaN[700] = kNaN;
  auto a = makePrepared("zent-limiter", {});
  auto b = makePrepared("zent-limiter", {});
  EXPECT_EQ(runBlocks(*a, {{x, x}}, 2048, 128).out, runBlocks(*b, {{withNaN, withNaN}}, 2048, 128).out);
}

TEST(Limiter, SilenceAfterLimitingTakesTheIdlePathAndResumes) {
  auto p = makePrepared("zent-limiter", {});
  const int loud = 4800, quiet = 48000 * 10;
  std::vector<double> x = noise(8, 3.0, loud);
  x.resize(loud + quiet, 0.0);
  const Blocks run = runBlocks(*p, {{x, x}}, loud + quiet, 128);
  for (size_t i = loud + 200; i < x.size(); ++i) ASSERT_EQ(run.out[0][i], 0.0) << i;
  // After the recovery a quiet tone passes at unity gain.
  const std::vector<double> tone = sine(1000, 0.2, 2048);
  const Blocks after = runBlocks(*p, {{tone, tone}}, 2048, 128);
  const std::vector<double> expected = delayed(asFloat(tone), p->latency());
  for (size_t i = 0; i < tone.size(); ++i) EXPECT_NEAR(after.out[0][i], expected[i], 1e-9) << i;
}

TEST(Limiter, ASampleBeyondSinglePrecisionSilencesItsBlockAndTheNextRunsOn) {
  // 1e300 is an infinity in the float delay line: its target gain is 0,
  // and 0 times the infinity leaving the line is not a number. The block
  // where it leaves is silenced and the limiter starts afresh.
  std::vector<double> x = noise(14, 0.5, 1024);
  x[300] = 1e300;
  auto p = makePrepared("zent-limiter", {{"isp", 0}});
  const Blocks run = runBlocks(*p, {{x, x}}, 1024, 128);
  const int leaves = 300 + p->latency();
  for (const auto& channel : run.out) {
    for (int i = 0; i < 1024; ++i) {
      ASSERT_TRUE(std::isfinite(channel[static_cast<size_t>(i)])) << i;
      if (i / 128 == leaves / 128) {
        ASSERT_EQ(channel[static_cast<size_t>(i)], 0.0) << i;
      }
    }
  }
  // The cleared line gives the input back one latency after the block.
  EXPECT_NE(run.out[0][static_cast<size_t>((leaves / 128 + 1) * 128 + p->latency() + 10)], 0.0);
}

TEST(Limiter, MetersFollowTheirSchedule) {
  // With 128-frame blocks the first set comes after the 19th block.
  auto q = makePrepared("zent-limiter", {});
  const std::vector<double> x = noise(9, 3.0, 128 * 19);
  EXPECT_TRUE(runBlocks(*q, {{x, x}}, 128 * 18, 128).meters.empty());
  const double* channels[2] = {x.data(), x.data()};
  const dsp::InputBus bus{channels, 2};
  std::vector<double> o0(128), o1(128);
  double* outs[2] = {o0.data(), o1.data()};
  q->process(&bus, 1, outs, 2, 128);
  double meters[3] = {};
  ASSERT_EQ(q->readMeters(meters, 1), 1);  // only the gain reduction
  EXPECT_GT(meters[0], 3.0);
  EXPECT_EQ(q->readMeters(meters, 3), 0);

  // Silence publishes 0 dB reduction and -180 dBFS once, then nothing new.
  auto s = makePrepared("zent-limiter", {});
  const Blocks silent = runBlocks(*s, {{std::vector<double>(48000, 0.0)}}, 48000, 128);
  ASSERT_EQ(silent.meters.size(), 1u);
  EXPECT_EQ(silent.meters[0][0], 0.0);
  EXPECT_NEAR(silent.meters[0][1], -180.0, 1e-9);
  EXPECT_NEAR(silent.meters[0][2], -180.0, 1e-9);

  // Blocks off the 128 grid publish at the next parameter change.
  auto r = makePrepared("zent-limiter", {});
  const Blocks off = runBlocks(*r, {{x, x}}, 2400, 100);
  EXPECT_TRUE(off.meters.empty());
  setParam(*r, "gain", 0);
  EXPECT_EQ(r->readMeters(meters, 3), 3);
}

TEST(Limiter, MonoOutputsCarryTheLimitedSignal) {
  const std::vector<double> x = noise(10, 2.0, 2048);
  const std::vector<double> y = noise(11, 0.1, 2048);
  auto stereo = makePrepared("zent-limiter", {});
  const Blocks both = runBlocks(*stereo, {{x, y}}, 2048, 128);
  auto mono = makePrepared("zent-limiter", {});
  const Blocks one = runBlocks(*mono, {{x, y}}, 2048, 128, 1);
  EXPECT_EQ(one.out[0], both.out[1]);
  auto monoIn = makePrepared("zent-limiter", {});
  const Blocks single = runBlocks(*monoIn, {{x}}, 2048, 128, 1);
  EXPECT_LE(peakOf(single.out), kCeiling);
  EXPECT_GT(peakOf(single.out), 0.5);
}

TEST(Limiter, MemoryExhaustionInPrepareReachesTheCaller) {
  auto p = dsp::createProcessor("zent-limiter", 12);
  bool thrown = false;
  {
    FailLargeAllocations fail(1000);
    try {
      p->prepare(128, 48000);
    } catch (const std::bad_alloc&) {
      thrown = true;
    }
  }
  EXPECT_TRUE(thrown);
  const std::vector<double> x = noise(12, 1.0, 256);
  EXPECT_EQ(runBlocks(*p, {{x, x}}, 256, 128).out[0], std::vector<double>(256, 0.0));
}

}  // namespace
}  // namespace zent::test
