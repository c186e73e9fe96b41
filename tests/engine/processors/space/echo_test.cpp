// The echo as a whole: the default case against a reference loop, ping-pong
// and cross, delay glides, pitch and reverse voices, freeze, diffuser,
// ducking, tone filter, saturation latency, block independence, stability.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "engine/foundations/filters/biquad.h"
#include "tests/engine/processors/harness.h"
#include "tests/engine/processors/space/echo_reference.h"
#include "tests/engine/processors/space/space_support.h"

namespace zent::test {
namespace {

constexpr double kRate = 48000;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Channels run(std::initializer_list<Param> params, const Channels& in, int block = 128, double rate = kRate,
             int outputs = 2) {
  auto p = makePrepared("zent-echo", params, 512, rate);
  return runBlocks(*p, {in}, static_cast<int>(in[0].size()), block, outputs).out;
}

double maxAbsDifference(const Channels& a, const Channels& b) {
  double d = 0;
  for (size_t c = 0; c < a.size(); ++c) {
    for (size_t i = 0; i < a[c].size(); ++i) d = std::max(d, std::fabs(a[c][i] - b[c][i]));
  }
  return d;
}

int peakIndex(const std::vector<double>& x, int from, int to) {
  int best = from;
  for (int i = from; i < to; ++i) {
    if (std::fabs(x[static_cast<size_t>(i)]) > std::fabs(x[static_cast<size_t>(best)])) best = i;
  }
  return best;
}

double energy(const std::vector<double>& x, int from, int to) {
  double e = 0;
  for (int i = from; i < to; ++i) e += x[static_cast<size_t>(i)] * x[static_cast<size_t>(i)];
  return e;
}

// Defaults at 48 kHz, a unit impulse on the left: 0.7 at once, then
// repeats every 18000 frames, each 0.4 of the last through the 120 Hz and
// 8 kHz cookbook sections, on the left only.
TEST(Echo, DefaultCaseMatchesTheReferenceLoop) {
  const int frames = 4 * 18000 + 1000;
  const Channels out = run({}, {impulse(frames), std::vector<double>(frames, 0.0)});
  const std::vector<double> expected = referenceEcho(impulse(frames), 18000, 0.4, 0.3, 120, 8000, kRate);
  EXPECT_DOUBLE_EQ(out[0][0], 0.7);
  for (int i = 0; i < frames; ++i) {
    ASSERT_NEAR(out[0][static_cast<size_t>(i)], expected[static_cast<size_t>(i)], 1e-15) << i;
    ASSERT_EQ(out[1][static_cast<size_t>(i)], 0.0) << i;
  }
  EXPECT_EQ(peakIndex(out[0], 1, 18000), 1);  // nothing before the first repeat but silence
  EXPECT_EQ(energy(out[0], 1, 18000), 0.0);
  EXPECT_GT(std::fabs(out[0][18000]), 0.01);
}

// Where the repeats of an impulse land: left or right, repeat by repeat.
std::vector<int> sides(const Channels& out, int repeats) {
  std::vector<int> s;
  for (int r = 1; r <= repeats; ++r) {
    const int from = r * 18000 - 100;
    const int to = r * 18000 + 2000;
    const double l = energy(out[0], from, to);
    const double rr = energy(out[1], from, to);
    s.push_back(l > 100 * rr ? 0 : rr > 100 * l ? 1 : -1);
  }
  return s;
}

TEST(Echo, PingPongAndCross) {
  const int frames = 4 * 18000 + 3000;
  const std::vector<double> silence(frames, 0.0);
  // Ping-pong: the right input enters the left line; repeats alternate.
  const Channels pingPong = run({{"mode", 1}, {"mix", 1}}, {silence, impulse(frames)});
  EXPECT_EQ(sides(pingPong, 4), (std::vector<int>{0, 1, 0, 1}));
  EXPECT_NEAR(std::fabs(pingPong[0][peakIndex(pingPong[0], 17900, 20000)]),
              0.5 * std::fabs(run({{"mix", 1}}, {impulse(frames), silence})[0][peakIndex(pingPong[0], 17900, 20000)]),
              1e-12);
  const Channels crossed = run({{"cross", 1}, {"mix", 1}}, {impulse(frames), silence});
  EXPECT_EQ(sides(crossed, 4), (std::vector<int>{0, 1, 0, 1}));
  const Channels straight = run({{"cross", 0}, {"mix", 1}}, {impulse(frames), silence});
  EXPECT_EQ(sides(straight, 4), (std::vector<int>{0, 0, 0, 0}));
}

// A new delay time glides: a linear 128-sample ramp followed by a one-pole
// glide of 0.12 s (0.35 s in mode 2). Impulses sent while the delay moves
// come back when t - d(t) equals their sending time.
TEST(Echo, DelayChangesGlide) {
  for (const auto& [mode, tau] : {std::pair{0, 0.12}, std::pair{2, 0.35}}) {
    SCOPED_TRACE(mode);
    const int change = 25600;
    const int frames = change + 50000;
    std::vector<double> x(frames, 0.0);
    const std::vector<int> sent = {change + 1200, change + 9000, change + 20000, change + 32000};
    for (int t : sent) x[static_cast<size_t>(t)] = 1.0;
    auto p = makePrepared("zent-echo", {{"mode", static_cast<double>(mode)}, {"feedback", 0}, {"mix", 1},
                                        {"lowcut", 20}, {"highcut", 20000}, {"sat", mode == 2 ? -0.25 : 0.0},
                                        {"wow", mode == 2 ? -0.25 : 0.0}, {"flutter", mode == 2 ? -0.2 : 0.0}});
    const Channels out = runWithChanges(*p, {x, x}, 128, {{change, "timeL", 250}, {change, "timeR", 250}});
    // The delay curve worked here, sample by sample.
    std::vector<double> d(frames, 18000.0);
    const double k = 1 - std::exp(-1 / (tau * kRate));
    double ramp = 18000;
    double glided = 18000;
    for (int t = change; t < frames; ++t) {
      const int i = t - change;
      ramp = i < 127 ? 18000 + (i + 1) * (12000.0 - 18000.0) / 128 : 12000;
      glided += (ramp - glided) * k;
      d[static_cast<size_t>(t)] = glided;
    }
    for (int s : sent) {
      int arrival = s;
      while (arrival < frames && arrival - d[static_cast<size_t>(arrival)] < s) ++arrival;
      ASSERT_LT(arrival, frames);
      // The repeat comes before the delay in force at sending has passed.
      const int last = s + static_cast<int>(d[static_cast<size_t>(s)]) + 10;
      EXPECT_NEAR(peakIndex(out[0], s + 11990, std::min(frames, last)), arrival, 2) << s;
    }
  }
}

// Pitch voices shift each repeat of a tone by the set interval.
TEST(Echo, PitchShiftsTheRepeats) {
  const int frames = 36000;
  std::vector<double> x = sine(440, 0.5, frames);
  std::fill(x.begin() + 12000, x.end(), 0.0);
  for (double engine : {1.0, 4.0}) {
    for (const auto& [semitones, heard] : {std::pair{12.0, 880.0}, std::pair{-12.0, 220.0}}) {
      const Channels out = run({{"pitch", semitones}, {"engine", engine}, {"feedback", 0}, {"mix", 1}}, {x, x});
      const double shifted = toneMagnitude(out[0], heard, 20000, 28000);
      const double plain = toneMagnitude(out[0], 440, 20000, 28000);
      EXPECT_GT(shifted, 10 * plain) << engine << " " << semitones;
      EXPECT_GT(shifted, 0.05) << engine << " " << semitones;
    }
  }
  // Values that read as no shift, and a fraction that rounds.
  EXPECT_EQ(run({{"pitch", 0.4}}, {x, x}), run({{"pitch", 0}}, {x, x}));
  EXPECT_EQ(run({{"pitch", -12.5}}, {x, x}), run({{"pitch", -12}}, {x, x}));
  EXPECT_EQ(run({{"pitch", kNaN}}, {x, x}), run({{"pitch", 0}}, {x, x}));
}

// Reverse: while grain A of the second 375 ms grain cycle is at full
// weight, the output is the input read backwards about the grain's start.
TEST(Echo, ReverseRepeatsAreTimeReversed) {
  const int frames = 48000;
  // Noise below about 3 kHz, so the cut filters leave it as it is.
  std::vector<double> x = noise(31, 0.5, frames);
  const double k = 1 - std::exp(-2 * M_PI * 3000 / kRate);
  for (size_t i = 1; i < x.size(); ++i) x[i] = x[i - 1] + (x[i] - x[i - 1]) * k;
  const Channels out = run({{"rev", 1}, {"feedback", 0}, {"mix", 1}, {"lowcut", 20}, {"highcut", 20000}}, {x, x});
  // Normalised correlation of the output with the input read backwards
  // (lag 0: sample 2 x 18000 - 132 - t), or read forwards one delay back.
  const auto correlation = [&](auto source) {
    double sxy = 0, sxx = 0, syy = 0;
    for (int t = 26500; t < 27500; ++t) {
      const double y = out[0][static_cast<size_t>(t)];
      const double v = x[static_cast<size_t>(source(t))];
      sxy += y * v, sxx += v * v, syy += y * y;
    }
    return sxy / std::sqrt(sxx * syy);
  };
  const double reversed = correlation([](int t) { return 2 * 18000 - 132 - t; });
  EXPECT_GT(reversed, 0.9);
  for (int lag : {-2, -1, 1, 2}) {
    EXPECT_LT(correlation([lag](int t) { return 2 * 18000 - 132 - t + lag; }), reversed) << lag;
  }
  EXPECT_LT(std::fabs(correlation([](int t) { return t - 18000; })), 0.1);
}

TEST(Echo, FreezeRepeatsTheHeldContent) {
  const int frames = 4 * 48000;
  const std::vector<double> x = noise(33, 0.5, frames);
  auto p = makePrepared("zent-echo", {{"mix", 1}});
  const Channels out = runWithChanges(*p, {x, x}, 128, {{48000, "freeze", 1}});
  // The input keeps playing but no longer enters: period 18000.
  for (int t = 96000; t < 96000 + 18000; t += 7) {
    ASSERT_NEAR(out[0][static_cast<size_t>(t)], out[0][static_cast<size_t>(t + 18000)], 1e-6) << t;
  }
  EXPECT_GT(rms(out[0], 96000, 114000), 0.05);
}

// The allpass diffuser spreads a repeat but keeps its energy; its latency
// is taken off the read delay.
TEST(Echo, DiffuserSpreadsTheRepeat) {
  const int frames = 30000;
  const std::vector<double> silence(frames, 0.0);
  const Channels plain = run({{"mix", 1}, {"feedback", 0}}, {impulse(frames), silence});
  const Channels diffused = run({{"mix", 1}, {"feedback", 0}, {"diffuse", 1}}, {impulse(frames), silence});
  const int latency = 149 + 257 + 431;
  EXPECT_EQ(energy(diffused[0], 0, 18000 - latency), 0.0);
  EXPECT_GT(std::fabs(diffused[0][18000 - latency]), 0.001);
  EXPECT_NEAR(energy(diffused[0], 0, frames) / energy(plain[0], 0, frames), 1.0, 0.01);
  // Spread: the plain repeat has 99% of its energy within 200 samples.
  EXPECT_LT(energy(diffused[0], 17000, 17200), 0.5 * energy(diffused[0], 0, frames));
}

TEST(Echo, DuckingFollowsTheInputEnvelope) {
  const int frames = 96000;
  std::vector<double> x = sine(300, 0.5, frames);
  std::fill(x.begin() + 30000, x.end(), 0.0);
  const Channels plain = run({{"engine", 2}, {"mix", 0.5}}, {x, x});
  const Channels ducked = run({{"engine", 2}, {"mix", 0.5}, {"duck", 1}}, {x, x});
  const double attack = std::exp(-1 / (0.004 * kRate));
  const double release = std::exp(-1 / (0.3 * kRate));
  double env = 0;
  int checked = 0;
  for (int i = 0; i < frames; ++i) {
    const double e = std::fabs(x[static_cast<size_t>(i)]);
    env = e + (env - e) * (e > env ? attack : release);
    const double wet = plain[0][static_cast<size_t>(i)] - x[static_cast<size_t>(i)];
    if (i % 500 == 0 && std::fabs(wet) > 1e-3) {
      EXPECT_NEAR((ducked[0][static_cast<size_t>(i)] - x[static_cast<size_t>(i)]) / wet, 1 - std::min(5 * env, 1.0), 1e-9) << i;
      ++checked;
    }
  }
  EXPECT_GT(checked, 20);
}

// Style 2 adds a low-pass at 1200 / delay (s) Hz, within 800 .. 8000 Hz:
// the first repeat loses 3 dB there.
TEST(Echo, ToneFilterFollowsTheDelay) {
  for (const auto& [ms, corner] : {std::pair{375.0, 3200.0}, std::pair{100.0, 8000.0}, std::pair{2000.0, 800.0}}) {
    const int delay = static_cast<int>(ms * 48);
    const int frames = delay + 4096;
    const std::vector<double> silence(frames, 0.0);
    const Channels plain = run({{"timeL", ms}, {"timeR", ms}, {"feedback", 0}, {"mix", 1}, {"style", 1}},
                               {impulse(frames), silence});
    const Channels toned = run({{"timeL", ms}, {"timeR", ms}, {"feedback", 0}, {"mix", 1}, {"style", 2}},
                               {impulse(frames), silence});
    const double ratio = toneMagnitude(toned[0], corner, delay, frames) / toneMagnitude(plain[0], corner, delay, frames);
    EXPECT_NEAR(ratio, std::sqrt(0.5), 0.01) << ms;
  }
}

// The oversampled saturators keep the repeat time: their loop latency (88
// for 4x, 94 for 8x at 48 kHz) comes off the read delay. A quiet impulse
// stays in the curves' linear range.
TEST(Echo, SaturationKeepsTheRepeatTime) {
  const int frames = 20000;
  const std::vector<double> silence(frames, 0.0);
  const std::vector<double> quiet = impulse(frames, 0, 1e-4);
  for (double engine : {1.0, 3.0}) {
    const Channels plain = run({{"mix", 1}, {"feedback", 0}, {"engine", engine}}, {quiet, silence});
    const Channels driven = run({{"mix", 1}, {"feedback", 0}, {"sat", 0.5}, {"engine", engine}}, {quiet, silence});
    EXPECT_EQ(peakIndex(driven[0], 1, frames), peakIndex(plain[0], 1, frames)) << engine;
    EXPECT_NEAR(energy(driven[0], 17500, 19000) / energy(plain[0], 17500, 19000), 1.0, 0.02) << engine;
    EXPECT_EQ(energy(driven[0], 1, 17800), 0.0);
  }
  // A 1 ms delay is too short for the latency: the saturator runs at the
  // base rate and the repeat arrives after 48 samples.
  const Channels shortDelay = run({{"timeL", 0.2}, {"mix", 1}, {"feedback", 0}, {"sat", 0.5}, {"lowcut", 20}, {"highcut", 20000}},
                                  {quiet, silence});
  EXPECT_EQ(peakIndex(shortDelay[0], 1, 200), 48);
}

TEST(Echo, FeedbackAtTheTopWithSaturationStaysBounded) {
  const int frames = static_cast<int>(20 * kRate);
  const std::vector<double> x = noise(35, 1.0, frames);
  for (double engine : {1.0, 3.0}) {
    const Channels out = run({{"feedback", 0.98}, {"sat", 1}, {"engine", engine}, {"mode", 2}, {"diffuse", 1}}, {x, x}, 512);
    EXPECT_LT(rms(out[0], frames - 48000, frames), 3.0) << engine;
    for (double v : out[0]) ASSERT_TRUE(std::isfinite(v));
  }
}

TEST(Echo, OutputChannelsAndInputCleaning) {
  const Channels in = {noise(37, 0.5, 20000), noise(38, 0.5, 20000)};
  EXPECT_EQ(run({}, in, 128, kRate, 1)[0], run({}, in)[1]);
  EXPECT_EQ(run({}, in, 128, kRate, 3)[2], std::vector<double>(20000, 0.0));
  EXPECT_EQ(run({}, {in[0]}), run({}, {in[0], in[0]}));
  Channels spoiled = in;
  Channels zeroed = in;
  spoiled[0][10] = kNaN;
  spoiled[1][20] = -std::numeric_limits<double>::infinity();
  zeroed[0][10] = zeroed[1][20] = 0;
  EXPECT_EQ(run({}, spoiled), run({}, zeroed));
  // A 1 ms delay (timeL below 1 reads as 1): the repeat after 48 samples.
  const Channels fast = run({{"timeL", 0.2}, {"timeR", 0.2}, {"mix", 1}, {"feedback", 0}, {"lowcut", 20}, {"highcut", 20000}},
                            {impulse(200), impulse(200)});
  EXPECT_EQ(peakIndex(fast[0], 0, 200), 48);
}

// Prepared again at another rate, the cut filters are designed for the new
// rate: a 6 kHz tone through a 3 kHz high-cut repeats as from an echo
// prepared at that rate from the start.
TEST(Echo, PrepareAtANewRateRedesignsTheFilters) {
  const int frames = 96000;
  const std::vector<double> tone = sine(6000, 0.5, frames, 96000);
  const std::initializer_list<Param> settings = {{"highcut", 3000}, {"mix", 1}, {"feedback", 0}, {"timeL", 10}, {"timeR", 10}};
  auto moved = makePrepared("zent-echo", settings, 512, 48000);
  runBlocks(*moved, {{noise(45, 0.5, 4800), noise(46, 0.5, 4800)}}, 4800, 128);
  moved->prepare(512, 96000);
  auto fresh = makePrepared("zent-echo", settings, 512, 96000);
  const double a = rms(runBlocks(*moved, {{tone, tone}}, frames, 128).out[0], 48000, frames);
  const double b = rms(runBlocks(*fresh, {{tone, tone}}, frames, 128).out[0], 48000, frames);
  EXPECT_NEAR(20 * std::log10(a / b), 0.0, 0.5);
}

TEST(Echo, TailEndsInExactSilence) {
  const int frames = static_cast<int>(30 * kRate);
  std::vector<double> x = noise(39, 0.5, frames);
  std::fill(x.begin() + 4800, x.end(), 0.0);
  const Channels out = run({}, {x, x}, 512);
  int last = 0;
  for (int i = 0; i < frames; ++i) {
    if (out[0][static_cast<size_t>(i)] != 0 || out[1][static_cast<size_t>(i)] != 0) last = i;
  }
  EXPECT_LT(last, frames - static_cast<int>(kRate));
}

TEST(Echo, OutputIsTheSameForEveryBlockSize) {
  const int frames = 4 * 12800;
  const Channels in = {noise(41, 0.5, frames), noise(42, 0.5, frames)};
  const std::vector<std::vector<Change>> scripts = {
      {{0, "timeL", 100}, {0, "timeR", 70}, {12800, "timeL", 30}, {25600, "feedback", 0.8}, {38400, "mode", 1}},
      {{0, "engine", 3}, {0, "sat", 0.6}, {0, "modDepth", 3}, {12800, "wow", 0.5}, {25600, "diffuse", 0.7}},
      {{0, "engine", 4}, {0, "pitch", 7}, {12800, "rev", 1}, {25600, "pitch", -5}, {38400, "freeze", 1}},
      {{0, "style", 2}, {0, "duck", 0.5}, {12800, "timeR", 900}, {25600, "lowcut", 800}, {38400, "engine", 2}},
  };
  for (size_t s = 0; s < scripts.size(); ++s) {
    Channels reference;
    for (int block : {512, 1, 64, 100, 128}) {
      auto p = makePrepared("zent-echo", {});
      const Channels out = runWithChanges(*p, in, block, scripts[s]);
      if (reference.empty()) {
        reference = out;
      } else {
        EXPECT_LE(maxAbsDifference(out, reference), 1e-12) << "script " << s << " block " << block;
      }
    }
  }
}

TEST(Echo, StaysStableUnderRandomSettings) {
  const int frames = static_cast<int>(kRate * 60);
  std::vector<double> x = noise(44, 0.5, frames);
  for (int i = 0; i < frames; i += 7919) x[static_cast<size_t>(i)] = 1.0;
  const std::vector<Range> ranges = {
      {"mode", -1, 3},      {"timeL", -10, 5000}, {"timeR", -10, 5000}, {"feedback", -0.5, 1.5},
      {"cross", -1, 2},     {"lowcut", 0, 3000},  {"highcut", 0, 30000}, {"sat", -1, 2},
      {"wow", -1, 2},       {"flutter", -1, 2},   {"duck", -1, 2},       {"width", -1, 3},
      {"mix", -1, 2},       {"diffuse", -1, 2},   {"style", -1, 3},      {"modRate", 0, 8},
      {"modDepth", -1, 20}, {"engine", -1, 6},    {"freeze", 0, 1},      {"rev", 0, 1},
      {"pitch", -20, 20},
  };
  auto p = makePrepared("zent-echo", {});
  EXPECT_LT(largestMagnitude(runWithChanges(*p, {x, x}, 512, randomChanges(ranges, frames, 43))), 100.0);
}

}  // namespace
}  // namespace zent::test
