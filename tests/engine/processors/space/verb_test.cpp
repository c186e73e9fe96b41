// The reverb as a whole: parameter readings, decay times measured from its
// impulse responses, freeze, crossfades, shimmer, ducking and gate timing,
// the mix law, silence and idling, block independence and stability.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "engine/foundations/filters/biquad.h"
#include "tests/engine/processors/harness.h"
#include "tests/engine/processors/space/space_support.h"

namespace zent::test {
namespace {

constexpr double kRate = 48000;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Channels stereoNoise(unsigned seed, int frames, double amplitude = 0.5) {
  return {noise(seed, amplitude, frames), noise(seed + 1, amplitude, frames)};
}

Channels run(std::initializer_list<Param> params, const Channels& in, int block = 128,
             double rate = kRate, int outputs = 2) {
  auto p = makePrepared("zent-verb", params, 512, rate);
  return runBlocks(*p, {in}, static_cast<int>(in[0].size()), block, outputs).out;
}

// Values that read the same as another value, shown by identical output.
TEST(Verb, ParameterReadingsMatchTheirEquivalents) {
  struct Case {
    const char* name;
    double value;
    double same;
    double rate;
  };
  const Case cases[] = {
      {"engine", 1.4, 1, kRate},     {"engine", 1.5, 2, kRate},   {"engine", 3.6, 4, kRate},
      {"engine", 6, 1, kRate},       {"engine", 0, 1, kRate},     {"engine", kNaN, 1, kRate},
      {"mode", -3, 0, kRate},        {"mode", 9, 6, kRate},       {"mode", 2.5, 3, kRate},
      {"shift", -13, -24, kRate},    {"shift", 30, 24, kRate},    {"shift", 6.5, 7, kRate},
      {"gateThr", -61, -200, kRate}, {"gateThr", 6, 0, kRate},    {"gateHold", 5, 10, kRate},
      {"xhigh", 20000, 14400, 32000}, {"xhigh", 100, 1500, kRate}, {"damp", -1, -5, kRate},
      {"damp", 3, 1, kRate},         {"decay", kNaN, 2.2, kRate}, {"size", 9, 2.5, kRate},
  };
  const Channels in = stereoNoise(3, 9600);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.value));
    // Engine 5 and the gate make xhigh and the gate settings audible.
    const double engine = std::string(c.name) == "engine" ? c.value : 5;
    const double same = std::string(c.name) == "engine" ? c.same : 5;
    const Channels a = run({{"engine", engine}, {"gate", 1}, {"shimmer", 0.5}, {c.name, c.value}}, in, 128, c.rate);
    const Channels b = run({{"engine", same}, {"gate", 1}, {"shimmer", 0.5}, {c.name, c.same}}, in, 128, c.rate);
    EXPECT_EQ(a, b);
  }
  // A different value does change the sound (the comparison is not empty).
  EXPECT_NE(run({{"mode", 1}}, in), run({{"mode", 2}}, in));
  EXPECT_NE(run({{"engine", 1}}, in), run({{"engine", 2}}, in));
}

// Decay time of the impulse response against the decay parameter, for the
// three network classes, without damping.
TEST(Verb, DecayTimeMatchesTheSetting) {
  for (int engine : {1, 2, 3}) {
    for (double decay : {0.5, 2.2, 8.0}) {
      SCOPED_TRACE("engine " + std::to_string(engine) + " decay " + std::to_string(decay));
      const int frames = static_cast<int>(kRate * (decay * 0.9 + 0.3));
      const Channels out = run({{"engine", static_cast<double>(engine)}, {"decay", decay}, {"damp", 0}, {"mix", 1},
                                {"er", 0}, {"lowcut", 20}, {"highcut", 20000}, {"predelay", 0}},
                               {impulse(frames), impulse(frames)}, 512);
      EXPECT_NEAR(reverberationTime(out[0], kRate), decay, 0.1 * decay);
      EXPECT_NEAR(reverberationTime(out[1], kRate), decay, 0.1 * decay);
    }
  }
}

std::vector<double> band(const std::vector<double>& x, bool high, double frequency) {
  double c[5];
  (high ? dsp::designHighPass : dsp::designLowPass)(c, kRate, frequency, 0.7071);
  std::vector<double> y(x.size());
  double s1 = 0, s2 = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double v = c[0] * x[i] + s1;
    s1 = c[1] * x[i] - c[3] * v + s2;
    s2 = c[2] * x[i] - c[4] * v;
    y[i] = v;
  }
  return y;
}

TEST(Verb, DampingShortensTheHighBand) {
  const int frames = static_cast<int>(kRate * 2.5);
  for (int engine : {1, 3}) {
    const Channels out = run({{"engine", static_cast<double>(engine)}, {"decay", 2.2}, {"damp", 0.8}, {"mix", 1},
                              {"er", 0}, {"lowcut", 20}, {"highcut", 20000}},
                             {impulse(frames), impulse(frames)});
    const double low = reverberationTime(band(out[0], false, 500), kRate);
    const double high = reverberationTime(band(out[0], true, 6000), kRate);
    EXPECT_NEAR(low, 2.2, 0.25) << engine;
    EXPECT_LT(high, 0.7 * low) << engine;
  }
}

// Three-band decay: the low band follows decay x bass, the middle band
// decay x midDecay.
TEST(Verb, ThreeBandDecayFollowsEachBand) {
  const int frames = static_cast<int>(kRate * 3);
  const Channels out = run({{"engine", 5}, {"decay", 1.5}, {"bass", 2}, {"midDecay", 0.5}, {"damp", 0},
                            {"mix", 1}, {"er", 0}, {"lowcut", 20}, {"highcut", 20000}},
                           {impulse(frames), impulse(frames)});
  EXPECT_NEAR(reverberationTime(band(band(out[0], false, 80), false, 80), kRate), 3.0, 0.45);
  const std::vector<double> mid = band(band(out[0], true, 900), false, 2500);
  EXPECT_NEAR(reverberationTime(mid, kRate), 0.75, 0.15);
}

TEST(Verb, FreezeHoldsTheTailLevel) {
  const int second = static_cast<int>(kRate);
  std::vector<double> x = noise(5, 0.5, 12 * second);
  const Channels in = {x, x};
  for (int engine : {1, 3}) {
    auto p = makePrepared("zent-verb", {{"engine", static_cast<double>(engine)}, {"mix", 1}, {"er", 0}, {"mod", 0}});
    const Channels out = runWithChanges(*p, in, 128, {{second, "freeze", 1}});
    // The input keeps playing but no longer enters; the level stays.
    const double first = rms(out[0], 2 * second, 3 * second);
    for (int s = 3; s < 12; ++s) {
      const double level = rms(out[0], s * second, (s + 1) * second);
      EXPECT_NEAR(20 * std::log10(level / first), 0.0, 0.5) << "engine " << engine << " second " << s;
    }
  }
}

// A change of size or mode while a tone plays: the crossfade keeps every
// step of the output within the steps the tone itself makes.
TEST(Verb, SizeAndModeChangesCrossfade) {
  const int frames = 48000;
  const std::vector<double> tone = sine(150, 0.5, frames);
  for (const char* name : {"size", "mode"}) {
    auto p = makePrepared("zent-verb", {{"mix", 1}, {"mod", 0}});
    const Channels out = runWithChanges(*p, {tone, tone}, 128, {{24064, name, name == std::string("size") ? 2.5 : 4}});
    double before = 0;
    double after = 0;
    for (int i = 12000; i < 24064; ++i) before = std::max(before, std::fabs(out[0][i] - out[0][i - 1]));
    for (int i = 24064; i < 24064 + 2048; ++i) after = std::max(after, std::fabs(out[0][i] - out[0][i - 1]));
    EXPECT_LT(after, 1.5 * before) << name;
    EXPECT_GT(before, 0.0);
  }
}

TEST(Verb, ShimmerRaisesTheTailAnOctave) {
  const int frames = 72000;
  std::vector<double> x = sine(440, 0.5, frames);
  std::fill(x.begin() + 24000, x.end(), 0.0);
  const auto tail = [&](double shimmer, double shift, double frequency) {
    const Channels out = run({{"shimmer", shimmer}, {"shift", shift}, {"mix", 1}, {"er", 0}, {"engine", 4}}, {x, x});
    return toneMagnitude(out[0], frequency, 28800, 48000);
  };
  EXPECT_GT(tail(1, 12, 880), 0.5 * tail(1, 12, 440));
  EXPECT_GT(tail(1, 12, 880), 20 * tail(0, 12, 880));
  EXPECT_GT(tail(1, -12, 220), 20 * tail(0, -12, 220));
}

// The wet gain of a run with ducking (or the gate) against the same run
// without: out - dry x dryGain scales by exactly G.
std::vector<double> wetRatio(std::initializer_list<Param> extra, const std::vector<double>& x) {
  const Channels plain = run({{"mix", 0.5}, {"engine", 2}}, {x, x});
  auto p = makePrepared("zent-verb", {{"mix", 0.5}, {"engine", 2}});
  for (const Param& q : extra) setParam(*p, q.name, q.value);
  const Channels shaped = runBlocks(*p, {{x, x}}, static_cast<int>(x.size()), 128).out;
  std::vector<double> ratio(x.size(), kNaN);
  for (size_t i = 0; i < x.size(); ++i) {
    const double wet = plain[0][i] - x[i];
    if (std::fabs(wet) > 1e-4) ratio[i] = (shaped[0][i] - x[i]) / wet;
  }
  return ratio;
}

// Nearest defined ratio at or after sample i.
double ratioNear(const std::vector<double>& r, int i) {
  while (std::isnan(r[static_cast<size_t>(i)])) ++i;
  return r[static_cast<size_t>(i)];
}

TEST(Verb, DuckingFollowsTheInputEnvelope) {
  const int stop = 24000;
  std::vector<double> x = sine(300, 0.5, 96000);
  std::fill(x.begin() + stop, x.end(), 0.0);
  const std::vector<double> r = wetRatio({{"duck", 1}}, x);
  // Envelope of |x| with 4 ms attack and 250 ms release, worked here.
  const double attack = std::exp(-1 / (0.004 * kRate));
  const double release = std::exp(-1 / (0.25 * kRate));
  double env = 0;
  for (int i = 0; i < 96000; ++i) {
    const double a = std::fabs(x[static_cast<size_t>(i)]);
    env = (env - a) * (a <= env ? release : attack) + a;
    const double g = 1 - std::min(4 * env, 1.0);
    if (i % 3000 == 1500 && !std::isnan(r[static_cast<size_t>(i)])) {
      EXPECT_NEAR(r[static_cast<size_t>(i)], g, 1e-9) << i;
    }
  }
  // Fully ducked while the tone plays; about half way back 0.25 ln 4 s
  // after it (the envelope of the tone is a little below its peak).
  EXPECT_NEAR(ratioNear(r, 12000), 0.0, 1e-12);
  EXPECT_NEAR(ratioNear(r, stop + static_cast<int>(0.25 * std::log(4.0) * kRate)), 0.5, 0.03);
}

TEST(Verb, GateHoldsThenReleases) {
  const int stop = 24000;
  std::vector<double> x = sine(300, 0.5, 96000);
  std::fill(x.begin() + stop, x.end(), 0.0);
  const std::vector<double> r = wetRatio({{"gate", 1}, {"gateThr", -30}, {"gateHold", 250}, {"gateRel", 40}}, x);
  // Peak envelope with a 10 ms decay, 250 ms hold, 1 ms attack and 40 ms
  // release, worked here.
  const double decay = std::exp(-1 / (0.01 * kRate));
  const double attack = std::exp(-1 / (0.001 * kRate));
  const double release = std::exp(-1 / (0.04 * kRate));
  const double threshold = std::pow(10.0, -1.5);
  double env = 0, g = 0;
  int hold = 0, closes = 0;
  for (int i = 0; i < 96000; ++i) {
    double p = std::fabs(x[static_cast<size_t>(i)]);
    if (!(p > env)) p = env * decay;
    env = p;
    double aim = 1;
    if (p > threshold) {
      hold = 12000;
    } else if (hold > 0) {
      --hold;
    } else {
      aim = 0;
      if (closes == 0 && i > stop) closes = i;
    }
    g = (g - aim) * (aim > g ? attack : release) + aim;
    if (i % 1000 == 500 && !std::isnan(r[static_cast<size_t>(i)])) {
      EXPECT_NEAR(r[static_cast<size_t>(i)], g, 1e-9) << i;
    }
  }
  // The peak envelope falls below -30 dB about 10 ms x ln(0.5 / 0.0316)
  // after the stop; the hold then keeps the gate open for 250 ms.
  const double below = 0.01 * std::log(0.5 / threshold);
  EXPECT_NEAR(closes, stop + (below + 0.25) * kRate, 0.002 * kRate);
  EXPECT_NEAR(ratioNear(r, 12000), 1.0, 1e-6);
  EXPECT_NEAR(ratioNear(r, closes - 480), 1.0, 1e-6);
  EXPECT_NEAR(ratioNear(r, closes + static_cast<int>(0.04 * kRate)), std::exp(-1.0), 0.01);
  EXPECT_LT(std::fabs(ratioNear(r, closes + static_cast<int>(0.4 * kRate))), 1e-4);
}

TEST(Verb, MixLawAndOutputChannels) {
  struct Case {
    double engine, mix, dryGain;
  };
  for (const Case& c : {Case{1, 0.5, 0.5}, Case{2, 0.5, 1.0}, Case{3, 0.5, 1.0}, Case{2, 1.0, 0.0},
                        Case{1, 0.3, 0.7}, Case{3, 0.3, 1.0}}) {
    // The first 60 samples are dry only: the earliest reflection is later.
    const Channels out = run({{"engine", c.engine}, {"mix", c.mix}}, {impulse(64), impulse(64, 0, 0.5)});
    EXPECT_DOUBLE_EQ(out[0][0], c.dryGain) << c.engine << " " << c.mix;
    EXPECT_DOUBLE_EQ(out[1][0], 0.5 * c.dryGain) << c.engine << " " << c.mix;
  }
  const Channels in = stereoNoise(7, 4800);
  const Channels two = run({}, in);
  const Channels one = run({}, in, 128, kRate, 1);
  EXPECT_EQ(one[0], two[1]);
  const Channels three = run({}, in, 128, kRate, 3);
  EXPECT_EQ(three[2], std::vector<double>(4800, 0.0));
  // A mono input feeds both sides.
  EXPECT_EQ(run({}, {in[0]}), run({}, {in[0], in[0]}));
}

TEST(Verb, PreDelayOfZeroOrOneSampleAndNanInput) {
  const Channels in = stereoNoise(9, 9600);
  EXPECT_EQ(run({{"predelay", 0}}, in), run({{"predelay", 1000.0 / kRate}}, in));
  Channels spoiled = in;
  Channels zeroed = in;
  spoiled[0][100] = kNaN;
  spoiled[1][200] = std::numeric_limits<double>::infinity();
  zeroed[0][100] = 0;
  zeroed[1][200] = 0;
  EXPECT_EQ(run({}, spoiled), run({}, zeroed));
}

// A change made at sample 64 in 64-frame blocks reaches the network at
// sample 128, as one made at 128 does.
TEST(Verb, ChangesReachTheNetworkOnTheGrid) {
  const Channels in = stereoNoise(11, 4096);
  auto a = makePrepared("zent-verb", {});
  auto b = makePrepared("zent-verb", {});
  EXPECT_EQ(runWithChanges(*a, in, 64, {{64, "decay", 0.3}}), runWithChanges(*b, in, 128, {{128, "decay", 0.3}}));
}

TEST(Verb, OutputIsTheSameForEveryBlockSize) {
  const int frames = 5 * 12800;
  const Channels in = stereoNoise(13, frames);
  const std::vector<std::vector<Change>> scripts = {
      {{12800, "size", 2}, {25600, "mode", 4}, {38400, "decay", 0.4}, {51200, "mix", 0.9}},
      {{0, "engine", 2}, {12800, "freeze", 1}, {25600, "freeze", 0}, {38400, "lowcut", 600}, {51200, "midDecay", 2}},
      {{0, "engine", 5}, {0, "shimmer", 0.7}, {12800, "shift", -12}, {25600, "xlow", 600}, {38400, "era", 1}},
      {{0, "engine", 4}, {0, "gate", 1}, {0, "duck", 0.5}, {12800, "predelay", 100}, {25600, "width", 2}},
  };
  for (size_t s = 0; s < scripts.size(); ++s) {
    Channels reference;
    for (int block : {512, 1, 64, 100, 128}) {
      auto p = makePrepared("zent-verb", {});
      const Channels out = runWithChanges(*p, in, block, scripts[s]);
      if (reference.empty()) {
        reference = out;
      } else {
        EXPECT_EQ(out, reference) << "script " << s << " block " << block;
      }
    }
  }
}

TEST(Verb, TailEndsInExactSilence) {
  const int frames = static_cast<int>(kRate * 8);
  std::vector<double> x = noise(15, 0.5, frames);
  std::fill(x.begin() + 9600, x.end(), 0.0);
  for (double engine : {1.0, 3.0, 5.0}) {
    const Channels out = run({{"engine", engine}, {"decay", 0.4}, {"shimmer", 0.5}}, {x, x}, 512);
    int last = 0;
    for (int i = 0; i < frames; ++i) {
      if (out[0][i] != 0 || out[1][i] != 0) last = i;
    }
    EXPECT_LT(last, frames - static_cast<int>(kRate)) << engine;
  }
}

// Random settings every block, values beyond the ranges and not finite,
// on noise and impulses: the output stays finite and bounded.
TEST(Verb, StaysStableUnderRandomSettings) {
  const int frames = static_cast<int>(kRate * 60);
  std::vector<double> x = noise(19, 0.5, frames);
  for (int i = 0; i < frames; i += 7919) x[static_cast<size_t>(i)] = 1.0;
  const std::vector<Range> ranges = {
      {"mode", -2, 8},       {"era", -1, 3},       {"size", 0, 3},          {"decay", 0, 40},
      {"predelay", -10, 300}, {"damp", -1, 2},     {"bass", 0, 4},          {"midDecay", 0, 4},
      {"diffusion", -1, 2},  {"mod", -1, 2},       {"er", -1, 2},           {"lowcut", 0, 3000},
      {"highcut", 0, 30000}, {"width", -1, 3},     {"mix", -1, 2},          {"duck", -1, 2},
      {"freeze", 0, 0.6},    {"engine", -1, 7},    {"shimmer", -1, 2},      {"shift", -30, 40},
      {"gate", 0, 1},        {"gateThr", -90, 10}, {"gateHold", 0, 3000},   {"gateRel", 0, 800},
      {"xlow", 0, 2000},     {"xhigh", 0, 30000},
  };
  auto p = makePrepared("zent-verb", {});
  EXPECT_LT(largestMagnitude(runWithChanges(*p, {x, x}, 512, randomChanges(ranges, frames, 17))), 100.0);
}

// Prepared again at another rate, the cut filters are designed for the new
// rate: a 6 kHz tone through a 3 kHz high-cut comes out as from a reverb
// prepared at that rate from the start.
TEST(Verb, PrepareAtANewRateRedesignsTheFilters) {
  const int frames = 96000;
  const std::vector<double> tone = sine(6000, 0.5, frames, 96000);
  auto moved = makePrepared("zent-verb", {{"highcut", 3000}, {"mix", 1}}, 512, 48000);
  runBlocks(*moved, {stereoNoise(21, 4800)}, 4800, 128);
  moved->prepare(512, 96000);
  auto fresh = makePrepared("zent-verb", {{"highcut", 3000}, {"mix", 1}}, 512, 96000);
  const double a = rms(runBlocks(*moved, {{tone, tone}}, frames, 128).out[0], 48000, frames);
  const double b = rms(runBlocks(*fresh, {{tone, tone}}, frames, 128).out[0], 48000, frames);
  EXPECT_NEAR(20 * std::log10(a / b), 0.0, 2.0);
}

}  // namespace
}  // namespace zent::test
