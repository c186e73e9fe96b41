// The multitap delay against taps, pans and mix laws worked in the test, the
// feedback pass against the filter designs, tap-time glides against the
// ramp and one-pole worked here, and idle with its replay against
// uninterrupted processing.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/foundations/filters/matched.h"
#include "tests/engine/processors/harness.h"
#include "tests/engine/processors/space/space_support.h"

namespace zent::test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPi = 3.141592653589793;

struct Tap {
  int delay;    // samples
  double gain;  // linear, 0 when off
  double pan;
};

// Taps read at whole delays from a float line of the mono sum, with no
// feedback: out = x dry + wet sum(gain sin((1 -+ pan) pi/4) line[n - D]).
Channels referenceTaps(const Channels& in, const std::vector<Tap>& taps, double dry, double wet) {
  const size_t n = in[0].size();
  std::vector<double> line(n);
  for (size_t i = 0; i < n; ++i) line[i] = static_cast<float>((in[0][i] + in[1][i]) * 0.5);
  Channels out(2, std::vector<double>(n));
  for (size_t i = 0; i < n; ++i) {
    double wl = 0, wr = 0;
    for (const Tap& t : taps) {
      const double x = i >= static_cast<size_t>(t.delay) ? line[i - static_cast<size_t>(t.delay)] : 0.0;
      wl += t.gain * std::sin((1 - t.pan) * kPi / 4) * x;
      wr += t.gain * std::sin((1 + t.pan) * kPi / 4) * x;
    }
    out[0][i] = in[0][i] * dry + wl * wet;
    out[1][i] = in[1][i] * dry + wr * wet;
  }
  return out;
}

double db(double level) { return std::pow(10.0, level / 20); }

const std::vector<Tap> kDefaultTaps = {
    {12000, 1.0, -0.4}, {24000, db(-3), 0.4}, {36000, db(-6), -0.8}, {48000, db(-9), 0.8}};

// Silence, then noise from a frame that is not on the grid: the fresh line
// idles and replays the skipped frames before the first sound.
Channels lateNoise(int frames, int start) {
  Channels in = {noise(21, 0.5, frames), noise(22, 0.5, frames)};
  for (auto& c : in) std::fill(c.begin(), c.begin() + start, 0.0);
  return in;
}

void expectNear(const Channels& got, const Channels& want, double tolerance) {
  for (size_t c = 0; c < 2; ++c) {
    for (size_t i = 0; i < want[c].size(); ++i) ASSERT_NEAR(got[c][i], want[c][i], tolerance) << c << " " << i;
  }
}

TEST(Multitap, TapsPansAndMixLawsAgainstTheReference) {
  struct Case {
    const char* what;
    std::initializer_list<Param> params;
    std::vector<Tap> taps;
    double dry, wet;
  };
  std::vector<Tap> tap4AtFloor = kDefaultTaps;
  tap4AtFloor[3].gain = db(-48);
  std::vector<Tap> tap4Off = kDefaultTaps;
  tap4Off[3].gain = 0;
  const Case cases[] = {
      {"defaults", {{"feedback", 0}}, kDefaultTaps, 0.7, 0.3},
      {"mix 0 is the input", {{"feedback", 0}, {"mix", 0}}, {}, 1, 0},
      {"mix 1 only the taps", {{"feedback", 0}, {"mix", 1}}, kDefaultTaps, 0, 1},
      {"engine 2 at 0.5: both at unity", {{"feedback", 0}, {"mix", 0.5}, {"engine", 2}}, kDefaultTaps, 1, 1},
      {"engine 2 at 0.8", {{"feedback", 0}, {"mix", 0.8}, {"engine", 2.4}}, kDefaultTaps, 0.25, 1},
      {"engine 2 at 0.2", {{"feedback", 0}, {"mix", 0.2}, {"engine", 1.5}}, kDefaultTaps, 1, 0.25},
      {"engine 2.6 is 1", {{"feedback", 0}, {"mix", 0.5}, {"engine", 2.6}}, kDefaultTaps, 0.5, 0.5},
      {"level -60 plays at -48", {{"feedback", 0}, {"level4", -60}}, tap4AtFloor, 0.7, 0.3},
      {"on4 0 silences tap 4", {{"feedback", 0}, {"on4", 0.49}}, tap4Off, 0.7, 0.3},
      {"NaN reads as unset", {{"feedback", 0}, {"t1", kNaN}, {"on2", kNaN}, {"pan3", kNaN}}, kDefaultTaps, 0.7,
       0.3},
      {"levels above 0 and pans beyond 1",
       {{"feedback", 0}, {"level1", 6}, {"pan1", -3}, {"t2", 0.4}, {"t3", 0.01}, {"on4", 0}},
       {{12000, 1.0, -1}, {48, db(-3), 0.4}, {48, db(-6), -0.8}},
       0.7,
       0.3},
      {"times round half up", {{"feedback", 0}, {"t1", 100.01}, {"t2", 100.0105}, {"on3", 0}, {"on4", 0}},
       {{4800, 1.0, -0.4}, {4801, db(-3), 0.4}},
       0.7,
       0.3},
  };
  const int frames = 50000;
  const Channels in = lateNoise(frames, 1000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Channels want = referenceTaps(in, c.taps, c.dry, c.wet);
    for (int block : {512, 37}) {
      SCOPED_TRACE(block);
      auto p = makePrepared("zent-multitap", c.params);
      const Blocks run = runBlocks(*p, {in}, frames, block);
      expectNear(run.out, want, 1e-12);
      EXPECT_EQ(p->latency(), 0);
    }
  }
}

// A mono input feeds the line with itself and is the dry signal of both
// sides; one output carries the right result; a third output is zeroed.
TEST(Multitap, MonoInputAndOutputChannels) {
  const int frames = 26000;
  const std::vector<double> x = noise(5, 0.5, frames);
  const Channels want = referenceTaps({x, x}, kDefaultTaps, 0.7, 0.3);
  auto mono = makePrepared("zent-multitap", {{"feedback", 0}});
  expectNear(runBlocks(*mono, {{x}}, frames, 128).out, want, 1e-12);

  auto one = makePrepared("zent-multitap", {{"feedback", 0}});
  const Blocks single = runBlocks(*one, {{x, x}}, frames, 100, 1);
  for (int i = 0; i < frames; ++i) ASSERT_NEAR(single.out[0][i], want[1][i], 1e-12) << i;

  auto three = makePrepared("zent-multitap", {{"feedback", 0}});
  const Blocks wide = runBlocks(*three, {{x, x}}, frames, 128, 3);
  EXPECT_EQ(wide.out[2], std::vector<double>(frames, 0.0));
  expectNear({wide.out[0], wide.out[1]}, want, 1e-12);
}

// Tap 4 alone (the others off) feeding back 0.5: its second repeat is the
// first one through the matched 150 Hz high-pass and 7 kHz low-pass,
// stored as floats.
TEST(Multitap, FeedbackPassesThroughTheDesigns) {
  const double rate = 48000;
  const int start = 200, d = 48000, frames = start + 2 * d + 6000;
  double hp[5], lp[5];
  dsp::designMatchedHighPass(hp, rate, 150, 0.7071067811865476);
  dsp::designMatchedLowPass(lp, rate, 7000, 0.7071067811865476);
  // The cascade's impulse response, transposed direct form II.
  std::vector<double> h(6000);
  double s[4] = {};
  for (size_t k = 0; k < h.size(); ++k) {
    const double x = k == 0 ? 1.0 : 0.0;
    const double y1 = hp[0] * x + s[0];
    s[0] = hp[1] * x - hp[3] * y1 + s[1];
    s[1] = hp[2] * x - hp[4] * y1;
    const double y2 = lp[0] * y1 + s[2];
    s[2] = lp[1] * y1 - lp[3] * y2 + s[3];
    s[3] = lp[2] * y1 - lp[4] * y2;
    h[k] = y2;
  }
  const Channels in = {impulse(frames, start), impulse(frames, start)};
  for (int block : {512, 100}) {
    SCOPED_TRACE(block);
    auto p = makePrepared("zent-multitap", {{"on1", 0}, {"on2", 0}, {"on3", 0}, {"feedback", 0.5}, {"mix", 1}});
    const Blocks run = runBlocks(*p, {in}, frames, block);
    const double gain = db(-9) * std::sin(1.8 * kPi / 4);
    EXPECT_NEAR(run.out[1][start + d], gain, 1e-15);
    for (size_t k = 0; k < h.size(); ++k) {
      const double want = gain * static_cast<float>(0.5 * h[k]);
      ASSERT_NEAR(run.out[1][start + 2 * d + k], want, 1e-12 + 1e-9 * std::fabs(want)) << k;
    }
    for (int i = start + d + 1; i < start + 2 * d; ++i) ASSERT_EQ(run.out[1][i], 0.0) << i;
  }
}

// Tap 2 moving from 500 to 250 ms: a 128-sample linear ramp of the delay,
// then the 0.12 s one-pole, settling exactly within 1e-6 samples. A slow
// sine read through the moving tap is the sine at n - s(n), so the repeats
// bend in pitch as the tap moves.
TEST(Multitap, TapTimeGlidesAndBendsThePitch) {
  const double rate = 48000, f = 30, a = 0.5;
  const int change = 30000, frames = 170000;
  const std::vector<double> x = sine(f, a, frames);
  const double k = 1 - std::exp(-1 / (0.12 * rate));
  std::vector<double> s(frames);
  double ramped = 24000, smoothed = 24000, step = 0;
  int count = 0;
  for (int n = 0; n < frames; ++n) {
    if (n == change) {
      step = (12000 - ramped) / 128;
      count = 128;
    }
    if (count > 0) ramped = --count == 0 ? 12000 : ramped + step;
    if (smoothed != ramped) {
      smoothed += (ramped - smoothed) * k;
      if (std::fabs(smoothed - ramped) < 1e-6) smoothed = ramped;
    }
    s[static_cast<size_t>(n)] = smoothed;
  }
  const double gl = db(-3) * std::sin(0.6 * kPi / 4);
  for (int block : {128, 37}) {
    SCOPED_TRACE(block);
    auto p = makePrepared("zent-multitap", {{"on1", 0}, {"on3", 0}, {"on4", 0}, {"feedback", 0}, {"mix", 1}});
    const Channels out = runWithChanges(*p, {x, x}, block, {{change, "t2", 250}});
    for (int n = 24000; n < frames; ++n) {
      const double want = gl * a * std::sin(2 * kPi * f * (n - s[static_cast<size_t>(n)]) / rate);
      ASSERT_NEAR(out[0][n], want, 2e-7) << n;
    }
  }
  // The tap's frequency while it moves: (1 - ds/dn) f, above f.
  const size_t mid = change + 2000;
  EXPECT_GT(s[mid - 1] - s[mid], 0.05);
  EXPECT_EQ(s[frames - 1], 12000.0);
}

// Block sizes, silences long enough for the line to go clean and idle, a
// sound that returns off the grid (the replay), and parameter changes on
// and off the grid: the same bits for every block size.
TEST(Multitap, BlockSizesIdleAndReplayGiveTheSameBits) {
  const int frames = 330000;
  Channels in = {noise(31, 0.5, frames), noise(32, 0.5, frames)};
  for (auto& c : in) {
    std::fill(c.begin() + 6000, c.begin() + 300077, 0.0);
    std::fill(c.begin() + 310000, c.begin() + 320050, 0.0);
  }
  const std::vector<Change> changes = {{0, "feedback", 0},   {3000, "t3", 20},      {5000, "lowcut", 400},
                                       {100000, "mix", 0.6}, {290001, "t1", 60},    {299990, "level2", -12},
                                       {315003, "pan4", 0},  {318000, "engine", 2}, {325000, "feedback", 0.5}};
  auto first = makePrepared("zent-multitap", {});
  const Channels base = runWithChanges(*first, in, 512, changes);
  for (int block : {1, 37, 100, 128}) {
    SCOPED_TRACE(block);
    auto p = makePrepared("zent-multitap", {});
    const Channels run = runWithChanges(*p, in, block, changes);
    for (size_t c = 0; c < 2; ++c) ASSERT_EQ(run[c], base[c]);
  }
  // The long silence ends in exact zeros.
  for (int i = 299000; i < 300077; ++i) ASSERT_EQ(base[0][i], 0.0) << i;
  EXPECT_NE(base[0][300077], 0.0);
}

// Idle from a fresh line and the replay, against the uninterrupted
// reference: sound that starts late and stops and starts again.
TEST(Multitap, IdleAndReplayEqualUninterruptedProcessing) {
  const int frames = 340000;
  Channels in = lateNoise(frames, 777);
  for (auto& c : in) std::fill(c.begin() + 3000, c.begin() + 310055, 0.0);
  const Channels want = referenceTaps(in, kDefaultTaps, 0.7, 0.3);
  for (int block : {1, 512}) {
    SCOPED_TRACE(block);
    auto p = makePrepared("zent-multitap", {{"feedback", 0}});
    expectNear(runBlocks(*p, {in}, frames, block).out, want, 1e-12);
  }
}

TEST(Multitap, NonFiniteInputCountsAsZero) {
  const int frames = 30000;
  Channels in = lateNoise(frames, 0);
  Channels clean = in;
  in[0][100] = kNaN;
  in[1][200] = std::numeric_limits<double>::infinity();
  clean[0][100] = clean[1][200] = 0;
  const Channels want = referenceTaps(clean, kDefaultTaps, 0.7, 0.3);
  auto p = makePrepared("zent-multitap", {{"feedback", 0}});
  expectNear(runBlocks(*p, {in}, frames, 128).out, want, 1e-12);
}

// Prepared again at 96 kHz, the tap times are taken at once for the new
// rate: 250 ms is 24000 samples.
TEST(Multitap, PreparedAgainAtAnotherRate) {
  auto p = makePrepared("zent-multitap", {{"feedback", 0}, {"mix", 1}, {"on2", 0}, {"on3", 0}, {"on4", 0}});
  runBlocks(*p, {{noise(3, 0.5, 5000), noise(4, 0.5, 5000)}}, 5000, 512);
  p->prepare(512, 96000);
  const int frames = 26000;
  const Blocks run = runBlocks(*p, {{impulse(frames, 10), impulse(frames, 10)}}, frames, 512);
  for (int i = 0; i < frames; ++i) {
    const double want = i == 24010 ? std::sin(1.4 * kPi / 4) : 0.0;
    ASSERT_NEAR(run.out[0][i], want, 1e-15) << i;
  }
}

// Random settings, beyond the ranges, NaN and infinities, on noise and
// silence: the output stays finite and bounded.
TEST(Multitap, RandomSettingsStayBounded) {
  const int frames = 48000 * 20;
  Channels in = {noise(41, 0.5, frames), noise(42, 0.5, frames)};
  for (auto& c : in) std::fill(c.begin() + frames / 2, c.begin() + frames / 2 + 100000, 0.0);
  const std::vector<Range> ranges = {{"t1", -10, 5000},  {"t2", -10, 5000},     {"t4", 0, 5000},
                                     {"level1", -70, 10}, {"pan2", -2, 2},       {"on3", -1, 2},
                                     {"feedback", -1, 2}, {"fbTap", -1, 5},      {"lowcut", 0, 30000},
                                     {"highcut", 0, 30000}, {"mix", -0.5, 1.5}, {"engine", 0, 3}};
  auto p = makePrepared("zent-multitap", {});
  const Channels out = runWithChanges(*p, in, 256, randomChanges(ranges, frames, 7));
  EXPECT_LT(largestMagnitude(out), 100.0);
}

}  // namespace
}  // namespace zent::test
