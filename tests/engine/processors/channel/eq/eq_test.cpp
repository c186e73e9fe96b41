/*
 * Checks the minimum-phase equaliser by running known signals through process and comparing the
 * output with an independent design, a closed formula or a second run. Parameter changes go
 * through a helper that splits blocks at the change, so each takes effect at an exact sample.
 * Where two runs must be the same, the tests compare them bit for bit with a fresh processor per
 * run, so no filter state carries over. Tone levels are read over windows placed before, inside or
 * after a transition.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>

#include "tests/engine/processors/channel/eq/eq_support.h"

namespace zent::test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kRate = 48000.0;

struct BandCase {
  const char* what;
  double shape, f, g, q, slope;
};

// Every shape at a few settings: the impulse response through process is the
// designed cascade.
TEST(Eq, BandResponsesAreTheDesigns) {
  // The last number is a slope index, not dB: the labels pair 0 with 6, 3 with 24, 7 with 48 and 8
  // with 96. The rows with shape 9 and slope 9 cover values beyond the other rows' ranges.
  const BandCase cases[] = {
      {"peak", 0, 1000, 6, 1, 3},          {"narrow cut", 0, 120, -12, 4, 3},
      {"wide peak", 0, 8000, 9, 0.5, 3},   {"shape 9 is a peak", 9, 2500, -5, 2, 3},
      {"low shelf", 1, 200, 6, 0.7, 3},    {"high shelf", 2, 5000, -8, 0.7, 3},
      {"high-pass 6", 3, 200, 0, 1, 0},    {"high-pass 24", 3, 80, 0, 0.707, 3},
      {"low-pass 48", 4, 5000, 0, 1, 7},   {"low-pass 96", 4, 12000, 0, 1, 8},
      {"notch", 5, 1000, 0, 4, 3},         {"band-pass", 6, 2000, 0, 2, 3},
      {"tilt", 7, 1000, 6, 1, 3},          {"slope 9 passes", 3, 1000, 0, 1, 9},
  };
  const double probes[] = {40, 150, 700, 1000, 2300, 6000, 11000, 19000};
  for (const BandCase& c : cases) {
    auto p = makeEq(EqForm::Minimum, {{"b0on", 1}, {"b0s", c.shape}, {"b0f", c.f}, {"b0g", c.g}, {"b0q", c.q},
                                      {"b0sl", c.slope}});
    // The response is long so that whatever is cut off at its end stays within the tolerance
    // below.
    const Channels out = runEq(*p, impulse(32768), 512);
    // The reference bypasses the processor: the same six fields are set on a default record and
    // designed directly, while the other fields keep their defaults.
    dsp::EqBandRecord band = dsp::defaultEqBand();
    band.fields[dsp::kEqBandOn] = 1;
    band.fields[dsp::kEqBandShape] = c.shape;
    band.fields[dsp::kEqBandFrequency] = c.f;
    band.fields[dsp::kEqBandGain] = c.g;
    band.fields[dsp::kEqBandQ] = c.q;
    band.fields[dsp::kEqBandSlope] = c.slope;
    double sections[dsp::kEqBandScratchDoubles];
    const int count = dsp::designEqBand(band, sections, kRate);
    for (double f : probes) {
      const double want = sectionsMagnitude(sections, count, f, kRate);
      for (int ch = 0; ch < 2; ++ch) {
        const double got = dftMagnitude(out[static_cast<size_t>(ch)], f, kRate);
        // The comparison is linear because the notch reaches about 0 at 1000 Hz, where dB is
        // useless. The tolerance is relative above unity and absolute below it: 2e-6 for a gain of
        // 2, about 1e-6 at the notch.
        EXPECT_NEAR(got, want, 1e-6 * std::max(want, 1.0) + 1e-9) << c.what << " at " << f << " Hz";
      }
    }
  }
}

struct PlacementCase {
  double placement;
  bool antiPhase;  // right = -left
  double leftDb, rightDb;
};

TEST(Eq, PlacementsActWhereTheySay) {
  // Equal channels hold only mid and opposite channels only side, so placement 3 acts on the first
  // and 4 on the second. Placement 7 behaves like 0 and acts on both channels.
  const PlacementCase cases[] = {
      {0, false, 12, 12}, {1, false, 12, 0}, {2, false, 0, 12}, {3, false, 12, 12},
      {4, false, 0, 0},   {3, true, 0, 0},   {4, true, 12, 12}, {7, false, 12, 12},
  };
  const int frames = 9600;
  for (const PlacementCase& c : cases) {
    auto p = makeEq(EqForm::Minimum, {{"b0on", 1}, {"b0g", 12}, {"b0q", 0.7}, {"b0p", c.placement}});
    const std::vector<double> left = sine(1000, 0.1, frames);
    std::vector<double> right = left;
    if (c.antiPhase) {
      for (double& v : right) v = -v;
    }
    const Blocks run = runBlocks(*p, {{left, right}}, frames, 128);
    // Measuring from 4800, 100 periods in, leaves the filter's onset out of the level.
    EXPECT_NEAR(db(toneMagnitude(run.out[0], 1000, 4800, frames) / 0.1), c.leftDb, 0.01) << c.placement;
    EXPECT_NEAR(db(toneMagnitude(run.out[1], 1000, 4800, frames) / 0.1), c.rightDb, 0.01) << c.placement;
  }
}

// Runs x (both channels) in blocks of blockSize, split at each change.
struct Change {
  int at;
  const char* name;
  double value;
};

// Changes must be sorted by position and lie before the end of x. The loop compares only the next
// one with the block start, so an entry out of order would break the splitting. With blocks of 512
// and a change at 1000, the calls cover 0-511, 512-999 and then 1000-1511.
Channels runWithChanges(dsp::Processor& p, const std::vector<double>& x, int blockSize,
                        const std::vector<Change>& changes) {
  const int frames = static_cast<int>(x.size());
  Channels out(2, std::vector<double>(x.size(), 0.0));
  size_t next = 0;
  for (int start = 0; start < frames;) {
    // A loop, since several changes may share one position; they are applied in list order before
    // the next process call.
    while (next < changes.size() && changes[next].at == start) {
      setParam(p, changes[next].name, changes[next].value);
      ++next;
    }
    int end = std::min(frames, start + blockSize);
    if (next < changes.size()) end = std::min(end, changes[next].at);
    const double* in[2] = {x.data() + start, x.data() + start};
    const dsp::InputBus bus{in, 2};
    double* o[2] = {out[0].data() + start, out[1].data() + start};
    p.process(&bus, 1, o, 2, end - start);
    start = end;
  }
  return out;
}

TEST(Eq, SmoothingRunsOnTheSixteenFrameGridWhateverTheBlocks) {
  const std::vector<double> x = noise(5, 0.3, 8000);
  // None of these positions is a multiple of 16 (1000 is 62 x 16 + 8), so each change lands inside
  // a grid step. Blocks of 7 and 100 also end off the grid, so progress within a step has to
  // survive from one call to the next.
  const std::vector<Change> changes = {{1000, "b0f", 3000}, {1000, "b0g", -9}, {2500, "b0q", 6},
                                       {3333, "b1on", 1},   {3333, "b1s", 4},  {5001, "b0f", 90}};
  Channels reference;
  for (int block : {512, 1, 7, 16, 100}) {
    auto p = makeEq(EqForm::Minimum, {{"b0on", 1}, {"b0g", 6}, {"b1f", 4000}});
    const Channels out = runWithChanges(*p, x, block, changes);
    if (reference.empty()) {
      reference = out;
    } else {
      EXPECT_EQ(out, reference) << "blocks of " << block;
    }
  }
}

TEST(Eq, GainChangeRampsThenSmooths) {
  const int frames = 24000;
  const std::vector<double> x = sine(1000, 0.1, frames);
  auto p = makeEq(EqForm::Minimum, {{"b0on", 1}, {"b0q", 0.5}});
  const Channels out = runWithChanges(*p, x, 128, {{4800, "b0g", 12}});
  // Over the 128-sample ramp the filter only starts to move (the one-pole
  // stage lags); after ramp and ~10 time constants of 6 ms it has arrived.
  const double early = db(toneMagnitude(out[0], 1000, 4800 + 96, 4800 + 96 + 96) / 0.1);
  EXPECT_GT(early, 0.1);
  EXPECT_LT(early, 6.0);
  EXPECT_NEAR(db(toneMagnitude(out[0], 1000, 14400, frames) / 0.1), 12.0, 0.005);
}

// Full-range automation of frequency, gain and Q keeps the output finite,
// bounded and free of jumps.
TEST(Eq, AutomationAcrossTheRangesStaysSmooth) {
  const int frames = 96000;
  const double amplitude = 0.1;
  const std::vector<double> x = sine(1000, amplitude, frames);
  std::vector<Change> changes;
  // Frequency sweeps 20 Hz to 20 kHz, gain -24 to 24 dB and Q 0.1 to 20, in 3, 5 and 7 cycles over
  // the run, so the combinations keep shifting. New values come every 64 samples, before a
  // 128-sample ramp can finish.
  for (int at = 0; at < frames; at += 64) {
    const double t = static_cast<double>(at) / frames;
    changes.push_back({at, "b0f", 20.0 * std::pow(1000.0, 0.5 - 0.5 * std::cos(6 * std::numbers::pi * t))});
    changes.push_back({at, "b0g", 24.0 * std::sin(10 * std::numbers::pi * t)});
    changes.push_back({at, "b0q", 0.1 * std::pow(200.0, 0.5 - 0.5 * std::cos(14 * std::numbers::pi * t))});
  }
  auto p = makeEq(EqForm::Minimum, {{"b0on", 1}});
  const Channels out = runWithChanges(*p, x, 128, changes);
  // About 0.1 x 15.85 x 1.25 = 1.98; the step limit below then comes to roughly 0.26 per sample.
  const double limit = amplitude * std::pow(10.0, 24.0 / 20.0) * 1.25;
  double maxStep = 0.0;
  for (int i = 1; i < frames; ++i) {
    ASSERT_TRUE(std::isfinite(out[0][static_cast<size_t>(i)])) << i;
    ASSERT_LT(std::fabs(out[0][static_cast<size_t>(i)]), limit) << i;
    maxStep = std::max(maxStep, std::fabs(out[0][static_cast<size_t>(i)] - out[0][static_cast<size_t>(i - 1)]));
  }
  // A sine's largest step is amplitude x omega; allow the band's peak gain.
  EXPECT_LT(maxStep, limit * 2 * std::numbers::pi * 1000 / kRate);
}

// Every shape under fast automation over the whole ranges of frequency
// (5 Hz to the top), gain and Q stays stable: finite, bounded, and never
// silenced by the output guard.
TEST(Eq, EveryShapeStaysStableUnderAutomation) {
  const int frames = 48000;
  const std::vector<double> x = noise(14, 0.1, frames);
  for (double shape : {0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0}) {
    std::vector<Change> changes;
    for (int at = 0; at < frames; at += 32) {
      const double t = static_cast<double>(at) / frames;
      // The top is 5 x 4790 = 23950 Hz, just under half the 48 kHz rate.
      changes.push_back({at, "b0f", 5.0 * std::pow(4790.0, 0.5 - 0.5 * std::cos(8 * std::numbers::pi * t))});
      changes.push_back({at, "b0g", 30.0 * std::sin(14 * std::numbers::pi * t)});
      changes.push_back({at, "b0q", 0.05 * std::pow(400.0, 0.5 - 0.5 * std::cos(18 * std::numbers::pi * t))});
    }
    auto p = makeEq(EqForm::Minimum, {{"b0on", 1}, {"b0s", shape}, {"b0sl", 8}});
    const Channels out = runWithChanges(*p, x, 128, changes);
    int zeros = 0;
    for (int i = 0; i < frames; ++i) {
      const double v = out[0][static_cast<size_t>(i)];
      ASSERT_TRUE(std::isfinite(v)) << shape << " at " << i;
      ASSERT_LT(std::fabs(v), 0.1 * 1000) << shape << " at " << i;
      // Counts exact zeros in a row. Noise through a running filter hardly gives a long run of
      // them, whereas a silenced block of 128 samples passes the limit of 64.
      zeros = v == 0.0 ? zeros + 1 : 0;
      ASSERT_LT(zeros, 64) << shape << " silenced at " << i;
    }
  }
}

TEST(Eq, OutputGainRampsOverExactly128Samples) {
  const std::vector<double> dc(1024, 1.0);
  auto p = makeEq(EqForm::Minimum, {});
  // Blocks of 100 make the ramp from 256 cross a block end at 356, so it has to continue between
  // calls.
  const Channels out = runWithChanges(*p, dc, 100, {{256, "gain", 6}});
  const double g = std::pow(10.0, 6.0 / 20.0);
  EXPECT_EQ(out[0][255], 1.0);
  // The first ramped sample has already moved by one step, (g - 1) / 128 or about 0.0078, and the
  // last one, at k = 127, reaches g.
  for (int k = 0; k < 128; ++k) EXPECT_NEAR(out[0][static_cast<size_t>(256 + k)], 1 + (g - 1) * (k + 1) / 128, 1e-12) << k;
  // Exact equality: once the ramp ends the gain must be the target itself, not a sum with rounding
  // left in it.
  EXPECT_EQ(out[1][256 + 128], g);
}

TEST(Eq, FadedPolarityFlipFollowsTheRaisedCosine) {
  const std::vector<double> dc(4096, 1.0);
  auto p = makeEq(EqForm::Minimum, {{"fade", 1}});
  const Channels out = runWithChanges(*p, dc, 128, {{512, "inv", 1}});
  for (int k = 0; k < 960; ++k) {
    // Mixing the old output 1 and the new output -1 with weights 1 - w and w gives 1 - 2w. The
    // fade takes 960 samples, 20 ms; at k = 479 w is 0.5 and the output passes through zero.
    const double w = 0.5 - 0.5 * std::cos(std::numbers::pi * (k + 1) / 960);
    EXPECT_NEAR(out[0][static_cast<size_t>(512 + k)], 1 - 2 * w, 1e-12) << k;
  }
  EXPECT_EQ(out[0][512 + 960], -1.0);
}

TEST(Eq, FadedBandSwitchBlendsOverTwentyMilliseconds) {
  const int frames = 9600;
  const std::vector<double> x = sine(1000, 0.1, frames);
  auto p = makeEq(EqForm::Minimum, {{"fade", 1}, {"b0on", 1}, {"b0g", 12}});
  const Channels out = runWithChanges(*p, x, 128, {{4800, "b0on", 0}});
  const double wet = db(toneMagnitude(out[0], 1000, 2400, 4800) / 0.1);
  // Centred on sample 480 of the 960-sample fade. An equal mix of dry and +12 dB is (1 + 3.98) / 2
  // = 2.49, about 7.9 dB, well inside the limits below.
  const double middle = db(toneMagnitude(out[0], 1000, 4800 + 432, 4800 + 528) / 0.1);
  const double dry = db(toneMagnitude(out[0], 1000, 4800 + 960, frames) / 0.1);
  EXPECT_NEAR(wet, 12, 0.01);
  EXPECT_GT(middle, 3);
  EXPECT_LT(middle, 10);
  EXPECT_NEAR(dry, 0, 0.01);
}

// A second switch while the band still fades waits for the fade to end and
// then fades in its turn.
TEST(Eq, SwitchDuringAFadeIsHeldBack) {
  const int frames = 14400;
  const std::vector<double> x = sine(1000, 0.1, frames);
  auto p = makeEq(EqForm::Minimum, {{"fade", 1}, {"b0on", 1}, {"b0g", 12}});
  // The second switch comes 128 samples into the first fade. Acting on it at once would leave the
  // band near full level at 5760, where the check below expects it almost dry.
  const Channels out = runWithChanges(*p, x, 128, {{4800, "b0on", 0}, {4928, "b0on", 1}});
  const auto level = [&](int from, int to) { return db(toneMagnitude(out[0], 1000, from, to) / 0.1); };
  // The first fade runs to its end (dry at 5760), then the band fades back in.
  EXPECT_LT(level(5760 - 48, 5760 + 48), 1.0);
  const double middle = level(5760 + 432, 5760 + 528);
  EXPECT_GT(middle, 3);
  EXPECT_LT(middle, 10);
  // The second fade ends at 6720; the 480 extra samples keep its tail out of the window.
  EXPECT_NEAR(level(5760 + 960 + 480, frames), 12, 0.01);
}

// "on" at exactly 0.5 is off, and so the automatic gain leaves it out.
TEST(Eq, HalfOnBandIsOffAndNotCountedByAutoGain) {
  const std::vector<double> x = noise(3, 0.2, 4096);
  const auto run = [&](std::initializer_list<Param> params) {
    auto p = makeEq(EqForm::Minimum, params);
    return runEq(*p, x);
  };
  const Channels plain = run({});
  EXPECT_EQ(run({{"b0on", 0.5}, {"b0g", 12}, {"auto", 1}}), plain);
  EXPECT_EQ(run({{"b0on", 0.5}, {"b0g", 12}}), plain);
  // A band that is on is counted: +12 dB peak gives a negative compensation.
  const Channels counted = run({{"b0on", 0.51}, {"b0g", 12}, {"auto", 1}});
  const Channels uncounted = run({{"b0on", 0.51}, {"b0g", 12}});
  EXPECT_LT(rms(counted[0], 0, 4096), rms(uncounted[0], 0, 4096));
}

TEST(Eq, SoloRoundsToTheNearestSwitchedOnBand) {
  const std::vector<double> x = noise(4, 0.2, 4096);
  const auto run = [&](double solo) {
    auto p = makeEq(EqForm::Minimum, {{"b0on", 1},
                                      {"b0f", 200},
                                      {"b2on", 1},
                                      {"b2f", 2000},
                                      {"b3on", 1},
                                      {"b3f", 9000},
                                      {"solo", solo}});
    return runEq(*p, x);
  };
  // NaN means no solo. The same plain output is expected for 128, one past the last band index
  // 127, and for a band that is switched off.
  const Channels none = run(kNaN);
  EXPECT_EQ(run(2.5), run(3));
  EXPECT_EQ(run(2.49), run(2));
  EXPECT_EQ(run(-0.4), run(0));
  EXPECT_NE(run(2), run(3));
  EXPECT_NE(run(2), none);
  EXPECT_EQ(run(128), none);
  EXPECT_EQ(run(1), none);  // band 1 is off
}

TEST(Eq, NonFiniteParametersReadAsDefaults) {
  const std::vector<double> x = noise(6, 0.2, 2048);
  const auto run = [&](std::initializer_list<Param> params) {
    auto p = makeEq(EqForm::Minimum, params);
    return runEq(*p, x);
  };
  const double inf = std::numeric_limits<double>::infinity();
  // This also pins the defaults: 1000 Hz for frequency and 1 for Q. Infinity counts as non-finite
  // too, so a gain of -inf means the default and not silence.
  EXPECT_EQ(run({{"b0on", 1}, {"b0f", kNaN}, {"b0g", 6}, {"b0q", inf}}),
            run({{"b0on", 1}, {"b0f", 1000}, {"b0g", 6}, {"b0q", 1}}));
  EXPECT_EQ(run({{"gain", kNaN}}), run({}));
  EXPECT_EQ(run({{"gain", -inf}, {"inv", kNaN}}), run({}));
}

TEST(Eq, MonoOutputCarriesTheRightChannel) {
  const int frames = 2048;
  const std::vector<double> left = noise(7, 0.2, frames);
  const std::vector<double> right = noise(8, 0.2, frames);
  // The band sits on the right only, so the mono output can match the right channel only if that
  // is the one it carries.
  auto stereo = makeEq(EqForm::Minimum, {{"b0on", 1}, {"b0g", 9}, {"b0p", 2}});
  auto mono = makeEq(EqForm::Minimum, {{"b0on", 1}, {"b0g", 9}, {"b0p", 2}});
  const Blocks s = runBlocks(*stereo, {{left, right}}, frames, 128, 2);
  const Blocks m = runBlocks(*mono, {{left, right}}, frames, 128, 1);
  EXPECT_EQ(m.out[0], s.out[1]);
  // Mono in, mono out: a left band does nothing audible.
  auto leftBand = makeEq(EqForm::Minimum, {{"b0on", 1}, {"b0g", 9}, {"b0p", 1}});
  const Blocks mm = runBlocks(*leftBand, {{left}}, frames, 128, 1);
  for (int i = 0; i < frames; ++i) EXPECT_EQ(mm.out[0][static_cast<size_t>(i)], left[static_cast<size_t>(i)]);
}

TEST(Eq, NonFiniteInputAndOutputAreContained) {
  const int frames = 2048;
  std::vector<double> x = noise(9, 0.2, frames);
  std::vector<double> zeroed = x;
  x[300] = kNaN;
  x[301] = std::numeric_limits<double>::infinity();
  // Bad input samples must act exactly like zeros, so the reference has zeros in the same two
  // places.
  zeroed[300] = zeroed[301] = 0.0;
  auto a = makeEq(EqForm::Minimum, {{"b0on", 1}, {"b0g", 6}});
  auto b = makeEq(EqForm::Minimum, {{"b0on", 1}, {"b0g", 6}});
  EXPECT_EQ(runEq(*a, x), runEq(*b, zeroed));

  // An output that overflows is silenced for that sub-block and the filters
  // start again clean.
  std::vector<double> loud(1024, 0.1);
  loud[200] = 1e200;
  // A gain of 3000 dB is a factor of 1e150, which takes the 1e200 sample past the largest double
  // but leaves 0.1 finite. Sample 200 lies in the block 128-255, and that whole block must be
  // silent.
  auto c = makeEq(EqForm::Minimum, {{"b0on", 1}, {"b0g", 6}, {"gain", 3000}});
  const Channels out = runEq(*c, loud, 128);
  for (int i = 128; i < 256; ++i) EXPECT_EQ(out[0][static_cast<size_t>(i)], 0.0) << i;
  for (double v : out[0]) EXPECT_TRUE(std::isfinite(v));
  EXPECT_NE(out[0][300], 0.0);
}

TEST(Eq, SettledSilenceIsBypassedAndSoundResumesAtOnce) {
  const int frames = 8192;
  std::vector<double> x = noise(10, 0.3, frames);
  // Sound returns at 6000, which is 48 samples into a block of 64, so leaving the bypass must work
  // from within a block.
  std::fill(x.begin() + 1024, x.begin() + 6000, 0.0);
  auto p = makeEq(EqForm::Minimum, {{"b0on", 1}, {"b0g", 6}, {"b0f", 3000}});
  const Channels out = runEq(*p, x, 64);
  // Long before the end of the silence the output is exactly zero.
  for (int i = 5000; i < 6000; ++i) ASSERT_EQ(out[0][static_cast<size_t>(i)], 0.0) << i;
  EXPECT_NE(out[0][6000], 0.0);
  // And it matches a fresh run of the same sound.
  auto fresh = makeEq(EqForm::Minimum, {{"b0on", 1}, {"b0g", 6}, {"b0f", 3000}});
  const std::vector<double> tail(x.begin() + 6000, x.end());
  const Channels again = runEq(*fresh, tail, 64);
  // State left over from before the silence would show up here as a difference from the fresh
  // processor.
  for (size_t i = 0; i < tail.size(); ++i) EXPECT_NEAR(out[0][6000 + i], again[0][i], 1e-12);
}

TEST(Eq, ParameterNamesAndIndices) {
  auto p = makeEq(EqForm::Minimum, {});
  EXPECT_EQ(p->parameterIndex("b0on", 4), 0);
  // Each band takes 20 consecutive indices, so band 3's second parameter is 3 x 20 + 1 = 61 and
  // "b127dlink" is 127 x 20 + 15 = 2555. The shared parameters follow the 128 bands from 2560, and
  // the linear form adds "lres" at the end, leaving the earlier indices unchanged.
  EXPECT_EQ(p->parameterIndex("b3f", 3), 61);
  EXPECT_EQ(p->parameterIndex("b127dnb", 7), 2559);
  // Names of eight and nine bytes, whole: no band's name is cut short.
  EXPECT_EQ(p->parameterIndex("b10dlink", 8), 215);
  EXPECT_EQ(p->parameterIndex("b127dlink", 9), 2555);
  EXPECT_EQ(p->parameters().names[2555], "b127dlink");
  EXPECT_EQ(p->parameterIndex("key", 3), 2560);
  EXPECT_EQ(p->parameterIndex("inv", 3), 2566);
  EXPECT_EQ(p->parameterIndex("lres", 4), -1);
  EXPECT_EQ(p->latency(), 0);
  EXPECT_TRUE(p->hasMeters());
  auto lin = makeEq(EqForm::Linear, {});
  EXPECT_EQ(lin->parameterIndex("lres", 4), 2567);
  EXPECT_EQ(lin->parameters().size(), 2568);
}

}  // namespace
}  // namespace zent::test
