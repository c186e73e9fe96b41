// The modulation effects against references written here: pure delays at
// depth 0, tremolo and auto-pan laws, the phaser's clamps, the flanger's
// polarity glide, the detune ratio from a tone's spectral peak, the rotating
// speaker's direct path and rotor glides, the delay crossfade on the grid,
// the envelope follower; and block sizes, idle and replay giving the same
// bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "engine/foundations/filters/biquad.h"
#include "tests/engine/processors/harness.h"
#include "tests/engine/processors/space/space_support.h"

namespace zent::test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPi = 3.141592653589793;
constexpr double kRate = 48000;

// The wet signal through the Butterworth tone low-pass, transposed direct
// form II.
std::vector<double> toned(const std::vector<double>& wet, double frequency = 14000, double rate = kRate) {
  double c[5];
  dsp::designLowPass(c, rate, frequency, 0.7071067811865476);
  std::vector<double> y(wet.size());
  double s1 = 0, s2 = 0;
  for (size_t i = 0; i < wet.size(); ++i) {
    y[i] = c[0] * wet[i] + s1;
    s1 = c[1] * wet[i] - c[3] * y[i] + s2;
    s2 = c[2] * wet[i] - c[4] * y[i];
  }
  return y;
}

// x delayed by d samples through a float line.
std::vector<double> delayed(const std::vector<double>& x, int d) {
  std::vector<double> y(x.size(), 0.0);
  for (size_t i = static_cast<size_t>(d); i < x.size(); ++i) y[i] = static_cast<float>(x[i - static_cast<size_t>(d)]);
  return y;
}

// The LFO phase after each sample: the rate's increment added per sample,
// wrapping at 1.
std::vector<double> lfoPhases(double rate, int frames) {
  std::vector<double> p(static_cast<size_t>(frames));
  double phase = 0;
  for (auto& v : p) {
    phase += rate / kRate;
    if (phase >= 1) phase -= 1;
    v = phase;
  }
  return p;
}

double sineLfo(double p) { return std::sin(2 * kPi * p); }
double frac(double y) { return y - std::floor(y); }

void expectNear(const std::vector<double>& got, const std::vector<double>& want, double tolerance, int from = 0) {
  for (size_t i = static_cast<size_t>(from); i < want.size(); ++i) ASSERT_NEAR(got[i], want[i], tolerance) << i;
}

// out = tone(wet) x gain + dry, per side.
std::vector<double> combine(const std::vector<double>& wet, double gain, const std::vector<double>& dry, double dryGain) {
  std::vector<double> y = toned(wet);
  for (size_t i = 0; i < y.size(); ++i) y[i] = y[i] * gain + dry[i] * dryGain;
  return y;
}

TEST(Motion, DepthZeroGivesPureDelays) {
  struct Case {
    const char* what;
    std::initializer_list<Param> params;
    int delay;        // samples of the wet path
    double wetGain;   // of the toned wet signal
    double dryGain;
  };
  const Case cases[] = {
      {"chorus: delay 12 ms", {{"depth", 0}}, 575, 0.5, 0.5},
      {"chorus, engine 2", {{"depth", 0}, {"engine", 2}, {"mix", 0.3}}, 575, 0.3, 1},
      {"four voices: 1.4 x 10 ms", {{"depth", 0}, {"mode", 1}, {"delay", 10}, {"mix", 1}}, 671, 1, 0},
      {"vibrato: 4 ms, mix ignored", {{"depth", 0}, {"mode", 5}, {"mix", 0.2}}, 191, 1, 0},
      {"detune: fixed taps, the half-window one", {{"depth", 0}, {"mode", 7}, {"mix", 1}}, 1055, 1, 0},
      {"mode 4.6 reads as 5, vibrato", {{"depth", 0}, {"mode", 4.6}, {"shape", 4.6}}, 191, 1, 0},
  };
  const int frames = 6000;
  const Channels in = {noise(1, 0.5, frames), noise(2, 0.5, frames)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int block : {512, 37}) {
      auto p = makePrepared("zent-motion", c.params);
      const Blocks run = runBlocks(*p, {in}, frames, block);
      for (int ch = 0; ch < 2; ++ch) {
        expectNear(run.out[ch], combine(delayed(in[ch], c.delay), c.wetGain, in[ch], c.dryGain), 1e-12);
      }
      EXPECT_EQ(p->latency(), 0);
    }
  }
}

// Tremolo gain 1 - depth (0.5 - 0.5 lfo), the right side spread x 0.5 of a
// cycle ahead; engine 2 divides by the root of the mean square.
TEST(Motion, TremoloGainRateAndShapes) {
  const int frames = 20000;
  const Channels in = {noise(3, 0.5, frames), noise(4, 0.5, frames)};
  const std::vector<double> phase = lfoPhases(3, frames);
  const std::function<double(double)> shapes[] = {
      sineLfo, [](double p) { return 1 - 4 * std::fabs(p - 0.5); },
      [](double p) {
        const double s = std::sin(2 * kPi * p);
        return std::sqrt(10.0) / 3 * 3 * s / std::sqrt(9 * s * s + 1);
      },
      [](double p) { return p < 0.75 ? 2 * p / 0.75 - 1 : std::cos(4 * kPi * (p - 0.75)); },
      [](double p) { return -(p < 0.75 ? 2 * p / 0.75 - 1 : std::cos(4 * kPi * (p - 0.75))); }};
  const double meanSquare[] = {0.125, 1.0 / 12, 0.18993673166198943, 0.09375, 0.09375};
  for (int shape = 0; shape < 5; ++shape) {
    for (int engine : {1, 2}) {
      SCOPED_TRACE("shape " + std::to_string(shape) + " engine " + std::to_string(engine));
      const double depth = 0.8, mix = 0.7, spread = 0.3;
      auto p = makePrepared("zent-motion", {{"mode", 4}, {"rate", 3}, {"depth", depth}, {"mix", mix},
                                            {"spread", spread}, {"shape", static_cast<double>(shape)},
                                            {"engine", static_cast<double>(engine)}});
      const Blocks run = runBlocks(*p, {in}, frames, 100);
      for (int ch = 0; ch < 2; ++ch) {
        std::vector<double> wet(frames);
        for (int i = 0; i < frames; ++i) {
          double g = 1 - depth * (0.5 - 0.5 * shapes[shape](frac(phase[i] + ch * spread * 0.5)));
          if (engine == 2) g /= std::sqrt(depth * depth * meanSquare[shape] + (1 - 0.5 * depth) * (1 - 0.5 * depth));
          wet[i] = g * in[ch][i] * mix + (1 - mix) * in[ch][i];
        }
        expectNear(run.out[ch], toned(wet), 1e-12);
      }
    }
  }
  // Engine 2 keeps the mean power of the gain at 1 for every shape: a
  // constant through whole cycles at depth 1 and mix 1.
  for (int shape = 0; shape < 5; ++shape) {
    SCOPED_TRACE(shape);
    const int n = 96000;
    const std::vector<double> dc(n, 0.5);
    auto p = makePrepared("zent-motion", {{"mode", 4}, {"rate", 1}, {"depth", 1}, {"mix", 1},
                                          {"shape", static_cast<double>(shape)}, {"engine", 2}});
    const Blocks run = runBlocks(*p, {{dc, dc}}, n, 128);
    double sum = 0;
    for (int i = 48000; i < n; ++i) sum += run.out[0][i] * run.out[0][i] / 0.25;
    EXPECT_NEAR(sum / 48000, 1.0, 2e-3);
  }
}

TEST(Motion, AutoPanLaw) {
  const int frames = 20000;
  const Channels in = {noise(5, 0.5, frames), noise(6, 0.5, frames)};
  // Depth 0, mix 1: cos(pi/4) x 1.4142 = 0.9999904 of each side.
  auto still = makePrepared("zent-motion", {{"mode", 6}, {"depth", 0}, {"mix", 1}});
  const Blocks flat = runBlocks(*still, {in}, frames, 128);
  for (int ch = 0; ch < 2; ++ch) {
    std::vector<double> wet(in[ch]);
    for (double& v : wet) v *= 0.7071067811865476 * 1.4142;
    expectNear(flat.out[ch], toned(wet), 1e-12);
  }
  EXPECT_NEAR(std::cos(kPi / 4) * 1.4142, 0.9999904, 1e-7);
  // Depth 1, mix 0.6: the same phase on both sides (spread is ignored).
  const std::vector<double> phase = lfoPhases(2, frames);
  auto moving = makePrepared("zent-motion", {{"mode", 6}, {"depth", 1}, {"mix", 0.6}, {"rate", 2}, {"spread", 1}});
  const Blocks run = runBlocks(*moving, {in}, frames, 37);
  for (int ch = 0; ch < 2; ++ch) {
    std::vector<double> wet(frames);
    for (int i = 0; i < frames; ++i) {
      const double theta = (sineLfo(phase[i]) + 1) * kPi / 4;
      const double g = ch == 0 ? std::cos(theta) : std::sin(theta);
      wet[i] = g * 1.4142 * in[ch][i] * 0.6 + 0.4 * in[ch][i];
    }
    expectNear(run.out[ch], toned(wet), 1e-12);
  }
}

// Six first-order all-passes swept around freq by +-2.2 x depth octaves,
// their corner held at 40 Hz and 0.45 x rate.
std::vector<double> referencePhaser(const std::vector<double>& x, double freq, double depth, double feedback,
                                    double mix, double offset, bool clamp) {
  const std::vector<double> phase = lfoPhases(0.6, static_cast<int>(x.size()));
  double in[6] = {}, out[6] = {}, last = 0;
  std::vector<double> wet(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    double f = freq * std::exp2(2.2 * depth * sineLfo(frac(phase[i] + offset)));
    if (clamp) f = std::clamp(f, 40.0, 0.45 * kRate);
    const double t = std::tan(f * kPi / kRate);
    const double a = (1 - t) / (1 + t);
    double u = x[i] + feedback * last;
    for (int j = 0; j < 6; ++j) {
      const double y = a * out[j] + (in[j] - a * u);
      in[j] = u;
      out[j] = y;
      u = y;
    }
    last = u;
    wet[i] = u;
  }
  std::vector<double> y = toned(wet);
  for (size_t i = 0; i < y.size(); ++i) y[i] = y[i] * mix + x[i];
  return y;
}

TEST(Motion, PhaserCornerIsHeldAt40HzAndPoint45OfTheRate) {
  const int frames = 60000;
  const Channels in = {noise(7, 0.5, frames), noise(8, 0.5, frames)};
  for (double freq : {100.0, 6000.0, 800.0}) {
    SCOPED_TRACE(freq);
    auto p = makePrepared("zent-motion", {{"mode", 3}, {"freq", freq}, {"depth", 1}, {"feedback", 0.4}, {"mix", 0.8}});
    const Blocks run = runBlocks(*p, {in}, frames, 128);
    for (int ch = 0; ch < 2; ++ch) {
      const std::vector<double> want = referencePhaser(in[ch], freq, 1, 0.4, 0.8, ch * 0.25, true);
      expectNear(run.out[ch], want, 1e-9);
      if (freq != 800) {
        // Without the clamps the sweep would sound otherwise.
        const std::vector<double> unheld = referencePhaser(in[ch], freq, 1, 0.4, 0.8, ch * 0.25, false);
        double largest = 0;
        for (int i = 0; i < frames; ++i) largest = std::max(largest, std::fabs(unheld[i] - want[i]));
        EXPECT_GT(largest, 1e-3);
      }
    }
  }
}

// A flanger at depth 0 (a fixed 1 ms read before the write): the feedback
// glides from 0.5 to -0.5 over 128 samples and the wet polarity over 2048.
TEST(Motion, FlangerPolarityGlides) {
  const int frames = 12000, change = 6016;
  const Channels in = {noise(9, 0.5, frames), noise(10, 0.5, frames)};
  for (int block : {128, 37}) {
    SCOPED_TRACE(block);
    auto p = makePrepared("zent-motion", {{"mode", 2}, {"depth", 0}, {"delay", 4}, {"feedback", 0.5}, {"mix", 1}});
    const Channels out = runWithChanges(*p, in, block, {{change, "feedback", -0.5}});
    for (int ch = 0; ch < 2; ++ch) {
      std::vector<float> line(frames, 0.0f);
      std::vector<double> wet(frames), gain(frames);
      double fb = 0.5, fbStep = 0, sign = 1, signTarget = 1, signStep = 0;
      int fbCount = 0, signCount = 0;
      for (int i = 0; i < frames; ++i) {
        if (i == change) {
          fbStep = -1.0 / 128;
          fbCount = 128;
        }
        if (fbCount > 0) fb = --fbCount == 0 ? -0.5 : fb + fbStep;
        const double s = fb < 0 ? -1 : 1;
        if (s != signTarget) {
          signStep = (s - sign) / 2048;
          signCount = 2047;
          sign += signStep;
          signTarget = s;
        } else if (signCount > 0) {
          sign = --signCount == 0 ? signTarget : sign + signStep;
        }
        const double tap = i >= 48 ? line[static_cast<size_t>(i - 48)] : 0.0;
        line[static_cast<size_t>(i)] = static_cast<float>(in[ch][i] + fb * tap);
        wet[i] = tap;
        gain[i] = sign;
      }
      std::vector<double> want = toned(wet);
      for (int i = 0; i < frames; ++i) want[i] = want[i] * gain[i] + in[ch][i];
      expectNear(out[ch], want, 1e-12);
      // The sign turns where the feedback crosses 0, half-way through its
      // glide, and the polarity follows over 2048 samples.
      const int cross = change + 64;
      EXPECT_GT(gain[cross - 1], 0.99999);
      EXPECT_NEAR(gain[cross + 1023], 0.0, 1e-12);
      EXPECT_GT(gain[cross + 2046], -1.0);
      EXPECT_EQ(gain[cross + 2047], -1.0);
    }
  }
}

// The frequency of the largest component of x[from, from + n) within 0.6 Hz
// of f0, from single-bin transforms under a Hann window, 0.01 Hz apart.
double peakNear(const std::vector<double>& x, int from, int n, double f0) {
  std::vector<double> w(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) w[i] = x[from + i] * (0.5 - 0.5 * std::cos(2 * kPi * i / n));
  double best = 0, bestF = 0;
  for (double f = f0 - 0.6; f <= f0 + 0.6; f += 0.01) {
    double re = 0, im = 0;
    const double step = 2 * kPi * f / kRate;
    for (int i = 0; i < n; ++i) {
      re += w[i] * std::cos(step * i);
      im -= w[i] * std::sin(step * i);
    }
    const double m = re * re + im * im;
    if (m > best) {
      best = m;
      bestF = f;
    }
  }
  return bestF;
}

// The two taps sweep a 20 ms window, so the output's lines lie at the
// input frequency plus multiples of the sweep rate; for a tone at a
// multiple of 50 Hz one of them falls on the shifted frequency itself.
TEST(Motion, DetuneRaisesTheLeftAndLowersTheRight) {
  const int frames = 4 * 48000;
  const std::vector<double> x = sine(500, 0.5, frames);
  for (double depth : {1.0, 0.5}) {
    SCOPED_TRACE(depth);
    auto p = makePrepared("zent-motion", {{"mode", 7}, {"depth", depth}, {"mix", 1}});
    const Blocks run = runBlocks(*p, {{x, x}}, frames, 512);
    const double up = 500 * std::pow(2.0, 30 * depth / 1200), down = 500 * std::pow(2.0, -30 * depth / 1200);
    EXPECT_NEAR(peakNear(run.out[0], 48000, 3 * 48000, up), up, 0.011);
    EXPECT_NEAR(peakNear(run.out[1], 48000, 3 * 48000, down), down, 0.011);
  }
}

TEST(Motion, RotaryMixZeroIsTheInputOneMillisecondLate) {
  const int frames = 8000;
  const Channels in = {noise(11, 0.5, frames), noise(12, 0.5, frames)};
  for (double rate : {48000.0, 44100.0}) {
    SCOPED_TRACE(rate);
    const int late = static_cast<int>(std::floor(0.001 * rate + 0.5));  // J - 1
    auto p = makePrepared("zent-motion", {{"rotary", 1}, {"mix", 0}, {"tone", 9000}}, 512, rate);
    const Blocks run = runBlocks(*p, {in}, frames, 100);
    for (int ch = 0; ch < 2; ++ch) expectNear(run.out[ch], toned(delayed(in[ch], late), 9000, rate), 1e-12);
  }
}

// The rotor speeds glide to their new targets with time constants of 0.6 s
// (horn) and 2.5 s (drum): the level of a high tone follows the horn's
// amplitude law at the glided phase, that of a low tone the drum's.
TEST(Motion, RotorSpeedsGlide) {
  struct Case {
    const char* what;
    double tone;
    double depthGain;  // 0.35 horn, 0.25 drum
    double slow, fast, seconds;
  };
  const Case cases[] = {{"horn", 5000, 0.35, 0.83, 6.7, 0.6}, {"drum", 100, 0.25, 0.67, 5.6, 2.5}};
  const int frames = 6 * 48000, change = 48000, window = 480;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<double> x = sine(c.tone, 0.5, frames);
    auto p = makePrepared("zent-motion", {{"rotary", 1}, {"depth", 1}, {"mix", 1}, {"tone", 20000}});
    const Channels out = runWithChanges(*p, {x, x}, 128, {{change, "speed", 1}});
    // The rotor's phase as the test works it out.
    std::vector<double> gain(frames);
    const double coefficient = std::exp(-1 / (c.seconds * kRate));
    double speed = c.slow, phase = 0;
    for (int i = 0; i < frames; ++i) {
      const double target = i >= change ? c.fast : c.slow;
      if (speed != target) {
        speed = (speed - target) * coefficient + target;
        if (std::fabs(speed - target) < 1e-9) speed = target;
      }
      phase = frac(phase + speed / kRate);
      gain[i] = 1 - c.depthGain * (0.5 - 0.5 * std::cos(2 * kPi * phase));
    }
    std::vector<double> ratio;
    for (int start = 4800; start + window <= frames; start += window) {
      double e = 0, g = 0;
      for (int i = start; i < start + window; ++i) {
        e += out[0][i] * out[0][i];
        g += gain[i] * gain[i];
      }
      ratio.push_back(std::sqrt(e / g));
    }
    const double mean = std::accumulate(ratio.begin(), ratio.end(), 0.0) / ratio.size();
    for (size_t k = 0; k < ratio.size(); ++k) ASSERT_NEAR(ratio[k] / mean, 1.0, 0.01) << k;
  }
}

// A delay change inside a grid block is heard from the next boundary and
// crossfades over 1024 samples with a raised cosine.
TEST(Motion, DelayChangesCrossfadeFromTheNextGridBoundary) {
  const int frames = 4000;
  const Channels in = {noise(13, 0.5, frames), noise(14, 0.5, frames)};
  for (int block : {1, 100, 128}) {
    SCOPED_TRACE(block);
    auto p = makePrepared("zent-motion", {{"depth", 0}, {"mix", 1}});
    const Channels out = runWithChanges(*p, in, block, {{1000, "delay", 6}});
    for (int ch = 0; ch < 2; ++ch) {
      const std::vector<double> before = delayed(in[ch], 575), after = delayed(in[ch], 287);
      std::vector<double> wet(before);
      for (int i = 1024; i < frames; ++i) {
        const double w = i < 2048 ? 0.5 - 0.5 * std::cos(kPi * (i - 1024 + 1) / 1024) : 1.0;
        wet[i] = i < 2047 ? before[i] + (after[i] - before[i]) * w : after[i];
      }
      expectNear(out[ch], toned(wet), 1e-12);
    }
  }
}

// The envelope follower (5 ms attack, 150 ms release, -48 .. -6 dB mapped to
// 0 .. 1) scales the tremolo's depth up (env 1) or down (env -1).
TEST(Motion, EnvelopeFollowerScalesTheDepth) {
  const int frames = 30000;
  std::vector<double> x(frames);
  for (int i = 0; i < frames; ++i) x[i] = (i < 15000 ? 0.1 : 0.01) * (i % 2 ? 1 : -1);
  const std::vector<double> phase = lfoPhases(5, frames);
  for (double env : {1.0, -1.0, 0.4}) {
    SCOPED_TRACE(env);
    auto p = makePrepared("zent-motion", {{"mode", 4}, {"depth", 1}, {"mix", 1}, {"rate", 5}, {"env", env}, {"spread", 0}});
    const Blocks run = runBlocks(*p, {{x, x}}, frames, 37);
    const double attack = std::exp(-1 / (0.005 * kRate)), release = std::exp(-1 / (0.15 * kRate));
    double level = 0;
    std::vector<double> wet(frames);
    for (int i = 0; i < frames; ++i) {
      const double a = std::fabs(x[i]);
      level = (level - a) * (a > level ? attack : release) + a;
      if (level < 1e-6) level = 0;
      const double g = level == 0 ? 0 : std::clamp((20 * std::log10(level) + 48) / 42, 0.0, 1.0);
      const double depth = env >= 0 ? 1 - env + g * env : 1 + g * env;
      wet[i] = (1 - depth * (0.5 - 0.5 * sineLfo(phase[i]))) * x[i];
    }
    expectNear(run.out[0], toned(wet), 1e-9);
  }
}

// Every mode and the rotating speaker, with silences long enough to idle,
// sound returning off the grid (the replay) and changes on and off the
// grid: the same bits for every block size.
TEST(Motion, BlockSizesIdleAndReplayGiveTheSameBits) {
  const int frames = 60000;
  Channels in = {noise(15, 0.5, frames), noise(16, 0.5, frames)};
  for (auto& c : in) {
    std::fill(c.begin() + 8000, c.begin() + 30077, 0.0);
    std::fill(c.begin() + 40000, c.begin() + 55050, 0.0);
  }
  for (int mode = 0; mode <= 8; ++mode) {
    SCOPED_TRACE(mode);
    const std::vector<Change> changes = {
        {0, mode == 8 ? "rotary" : "mode", mode == 8 ? 1.0 : mode},
        {0, "feedback", 0.6},
        {3001, "delay", 20},
        {5000, "env", 0.5},
        {20000, "shape", 3},
        {50001, "rate", 4},
        {50001, "speed", 1},
        {56000, "delay", 3},
        {57003, "tone", 3000}};
    auto first = makePrepared("zent-motion", {});
    const Channels base = runWithChanges(*first, in, 512, changes);
    for (int block : {1, 37, 100, 128}) {
      SCOPED_TRACE(block);
      auto p = makePrepared("zent-motion", {});
      const Channels run = runWithChanges(*p, in, block, changes);
      for (size_t c = 0; c < 2; ++c) ASSERT_EQ(run[c], base[c]);
    }
    // Idle ends in exact zeros (the flanger's and phaser's feedback rings
    // longer).
    if (mode != 2 && mode != 3) {
      EXPECT_EQ(base[0][50000], 0.0);
    }
  }
}

// A mono input feeds both cores (the right one with its offset); one output
// carries the right result; a third is zeroed; NaN input counts as 0.
TEST(Motion, ChannelsAndCarelessInput) {
  const int frames = 5000;
  const std::vector<double> x = noise(17, 0.5, frames);
  auto stereo = makePrepared("zent-motion", {});
  const Blocks both = runBlocks(*stereo, {{x, x}}, frames, 128, 3);
  EXPECT_EQ(both.out[2], std::vector<double>(frames, 0.0));
  EXPECT_NE(both.out[0], both.out[1]);
  auto mono = makePrepared("zent-motion", {});
  const Blocks m = runBlocks(*mono, {{x}}, frames, 128);
  EXPECT_EQ(m.out[0], both.out[0]);
  EXPECT_EQ(m.out[1], both.out[1]);
  auto one = makePrepared("zent-motion", {});
  EXPECT_EQ(runBlocks(*one, {{x, x}}, frames, 100, 1).out[0], both.out[1]);

  std::vector<double> dirty = x;
  std::vector<double> clean = x;
  dirty[10] = kNaN;
  dirty[20] = std::numeric_limits<double>::infinity();
  clean[10] = clean[20] = 0;
  auto a = makePrepared("zent-motion", {{"mode", 2}, {"feedback", 0.9}});
  auto b = makePrepared("zent-motion", {{"mode", 2}, {"feedback", 0.9}});
  EXPECT_EQ(runBlocks(*a, {{dirty, dirty}}, frames, 128).out, runBlocks(*b, {{clean, clean}}, frames, 128).out);
}

// Prepared again at a lower rate during a delay crossfade: the crossfade
// ends, the new delay holds, and the tone filter is designed for the new
// rate.
TEST(Motion, PreparedAgainAtALowerRateDuringACrossfade) {
  auto p = makePrepared("zent-motion", {{"depth", 0}, {"mix", 1}});
  const Channels noiseIn = {noise(18, 0.5, 1024), noise(19, 0.5, 1024)};
  runBlocks(*p, {noiseIn}, 1024, 128);
  setParam(*p, "delay", 20);
  runBlocks(*p, {{noise(20, 0.5, 500), noise(21, 0.5, 500)}}, 500, 100);
  p->prepare(512, 22050);
  const int frames = 3000;
  const std::vector<double> x = impulse(frames, 300, 0.5);
  const Blocks run = runBlocks(*p, {{x, x}}, frames, 128);
  for (int ch = 0; ch < 2; ++ch) expectNear(run.out[ch], toned(delayed(x, 440), 14000, 22050), 1e-12, 200);
}

TEST(Motion, RandomSettingsStayBounded) {
  const int frames = 48000 * 20;
  Channels in = {noise(22, 0.5, frames), noise(23, 0.5, frames)};
  for (auto& c : in) std::fill(c.begin() + frames / 2, c.begin() + frames / 2 + 30000, 0.0);
  const std::vector<Range> ranges = {{"mode", -1, 9},      {"rate", -1, 30},   {"depth", -0.5, 1.5},
                                     {"feedback", -2, 2},  {"delay", -1, 40},  {"freq", 0, 10000},
                                     {"spread", -1, 2},    {"shape", -1, 6},   {"tone", 0, 30000},
                                     {"mix", -0.5, 1.5},   {"engine", 0, 3},   {"env", -2, 2},
                                     {"rotary", -1, 2},    {"speed", -1, 2}};
  auto p = makePrepared("zent-motion", {});
  const Channels out = runWithChanges(*p, in, 256, randomChanges(ranges, frames, 9));
  EXPECT_LT(largestMagnitude(out), 100.0);
}

}  // namespace
}  // namespace zent::test
