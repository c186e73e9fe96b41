// The preamp model set: component spread, seeds, the slot's designs and the
// channel's crossfade, polarity, noise and silence rules. Reference values
// were worked by hand (Python integers for the 32-bit hash, Python floats
// for the levels).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include "engine/processors/enhancers/preamp_channel.h"
#include "engine/processors/enhancers/preamp_model.h"
#include "engine/processors/enhancers/preamp_slot.h"
#include "tests/support/allocation_counter.h"

namespace zent::dsp {
namespace {

// Tests the preamp from its smallest part upwards. A seed gives component draws, a slot turns a
// model and those draws into curve, bias, noise level and filters, and a channel plays slots and
// handles the changes between them. The lower tests pin exact numbers, where even a reordered
// floating-point sum can show. The channel tests run two or three channels side by side, change
// one and compare, so configure and process must be called at the sample positions the counts
// assume.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kPi = 3.141592653589793;

TEST(PreampSpread, DrawsAreTheHashOfSeedAndConstant) {
  struct Case {
    uint32_t seed;
    int64_t constant;
    double want;
  };
  // Hexadecimal floats state the expected values to the last bit. The first four cases show seeds
  // 14 and 15, which differ by one, giving quite different draws for the same constant.
  const Case cases[] = {
      {14, 0x0BD794D6, -0x1.434a3d3p-1},  {15, 0x0BD794D6, 0x1.e531fbc8p-2},
      {14, -0x3EDE4D67, 0x1.15877778p-2}, {15, -0x3EDE4D67, -0x1.4fd69a9cp-1},
      {14, 0x3B35E82E, -0x1.cade9dfp-1},  {14, -0x4AB5E23D, -0x1.dad1646p-2},
      {14, 0x5EBCA6B0, -0x1.1b59215p-3},
  };
  for (const Case& c : cases) EXPECT_EQ(ComponentSpread(c.seed).draw(c.constant), c.want) << c.seed;
  EXPECT_EQ(ComponentSpread(14, 4).draw(0x85EBCA6B), -0x1.fec40e18p-2);
}

TEST(PreampSpread, SeedIsTheRoundedValueModuloTwoToThe32) {
  struct Case {
    double x;
    uint32_t want;
  };
  // Halves round upwards: 2.5 gives 3 and -0.5 gives 0. Negative values wrap, so -6 becomes
  // 4294967296 - 6. 0.49999999999999994 must give 0 although adding 0.5 to it in double precision
  // yields 1. NaN and the infinities give 0.
  const Case cases[] = {
      {14, 14},          {1e300, 0},          {-2e20, 970981376u},    {0x1p64, 0},          {-6, 4294967290u},
      {-0.5, 0},         {0.49999999999999994, 0}, {2.5, 3},           {4294967296.0 + 5.5, 6},
      {kNaN, 0},         {kInf, 0},           {-kInf, 0},             {-1, 4294967295u},
  };
  for (const Case& c : cases) EXPECT_EQ(preampSeed(c.x), c.want) << c.x;
}

TEST(PreampSlot, ShaperConstantsOfModelZeroForSeedFourteen) {
  PreampSlot slot(48000);
  slot.configure(preampModels[0], 0, true, 14, 1);
  const PreampCurve& c = slot.curve();
  EXPECT_EQ(c.r, 0x1.b1d0d635fde0bp+0);
  EXPECT_EQ(c.u, 0x1.21f0294e7c853p+0);
  EXPECT_EQ(c.a2, 0x1.257838d23097ap-10);
  EXPECT_EQ(c.a3, -0x1.10cc9287dc654p-11);
  // The bias is not drawn separately but follows from r, so a change to r moves both.
  EXPECT_EQ(slot.bias(), -0.05 * c.r);
}

TEST(PreampSlot, NoiseAmplitudeOfModelTwoForSeedFourteen) {
  PreampSlot slot(48000);
  slot.configure(preampModels[2], 0, true, 14, 1);
  // About 1.7e-5, or roughly -95 dB relative to full scale.
  EXPECT_EQ(slot.noiseAmplitude(), 0x1.1f2398f72726bp-16);
}

TEST(PreampSlot, LoadFilterOnlyForModelsZeroAndThreeWithTheLowLoad) {
  for (int m = 0; m < kPreampModelCount; ++m) {
    PreampSlot slot(48000);
    slot.configure(preampModels[static_cast<size_t>(m)], 0, false, 14, 1);
    EXPECT_EQ(slot.loadFilter().on, m == 0 || m == 3) << m;
    // The same slot is configured again with the high load, so this also shows that a load filter
    // left on by the earlier call is switched off.
    slot.configure(preampModels[static_cast<size_t>(m)], 0, true, 14, 1);
    EXPECT_FALSE(slot.loadFilter().on) << m;
  }
}

// Magnitude at f of the load network P_second(s) / P_first(s) with
// P_R(s) = c3 s^3 + c2 s^2 + c1 s + c0, normalised to 1 kHz.
double loadNetwork(double first, double second, double f) {
  // Evaluates the cubic for one load by Horner's rule at a complex s. The load enters through r in
  // c2, c1 and c0, while c3 is the same for both loads and does not depend on it.
  auto p = [](double load, std::complex<double> s) {
    const double r = load + 150;
    const double c3 = 2.8144773233982713e-7;
    const double c2 = 0.13262911924324614 * r * 5.894627521922048e-6 * 180 + 0.00026525823848649226;
    const double c1 = 0.13262911924324614 * r + 0.36 + 23.873241463784304;
    const double c0 = 180 * r;
    return ((c3 * s + c2) * s + c1) * s + c0;
  };
  auto h = [&](double hz) {
    const std::complex<double> s(0, 2 * kPi * hz);
    return std::abs(p(second, s) / p(first, s));
  };
  // Dividing by the value at 1 kHz makes the result exactly 1 there, and the filter's own gain
  // factor has to reproduce that.
  return h(f) / h(1000);
}

TEST(PreampSlot, LoadFilterFollowsTheLoadNetworkInTheAudioBand) {
  for (int m : {0, 3}) {
    const PreampModel& model = preampModels[static_cast<size_t>(m)];
    PreampSlot slot(96000);
    slot.configure(model, 0, false, 14, 1);
    const auto& f = slot.loadFilter();
    for (double hz : {50.0, 1000.0, 5000.0, 12000.0}) {
      const double w = 2 * kPi * hz / 96000;
      const std::complex<double> z1 = std::polar(1.0, -w), z2 = z1 * z1;
      // The digital filter has third order like the network: a second-order section, a first-order
      // section with one pole and one zero, and a plain gain. Both denominators have a leading 1,
      // and z1 is a delay of one sample.
      const double biquad = std::abs((f.b0 + f.b1 * z1 + f.b2 * z2) / (1.0 + f.a1 * z1 + f.a2 * z2));
      const double real = std::abs((f.real.c0 + f.real.c1 * z1) / (1.0 + f.real.p * z1));
      // The digital filter may stray from the analogue network by 0.05 dB up to 5 kHz and by 0.3
      // dB at 12 kHz.
      EXPECT_NEAR(20 * std::log10(biquad * real * f.gain), 20 * std::log10(loadNetwork(model.firstLoad, model.secondLoad, hz)),
                  hz > 10000 ? 0.3 : 0.05)
          << m << " " << hz;
    }
  }
}

TEST(PreampSlot, DcBlockerOnlyWithoutTheOutputTransformer) {
  for (int m = 0; m < kPreampModelCount; ++m) {
    PreampSlot slot(48000);
    slot.configure(preampModels[static_cast<size_t>(m)], 0, true, 14, 1);
    EXPECT_EQ(slot.dcBlockerOn(), m == 2 || m == 4) << m;
  }
}

// A channel at 48 kHz configured with the given model and engine.
PreampParams params(double model, double engine = 1, double seed = 14) {
  // The fields are filled by position, so a change to their order in PreampParams silently shifts
  // these values. Seed comes before engine here but after it in the arguments: params(0, 1, 15)
  // means engine 1 and seed 15.
  return {model, 0, 0, 1, 0, 0, 0, 0, seed, engine};
}

std::vector<double> tone(int frames, double amplitude = 0.1, double hz = 1000) {
  std::vector<double> x(static_cast<size_t>(frames));
  for (int n = 0; n < frames; ++n) x[static_cast<size_t>(n)] = amplitude * std::sin(2 * kPi * hz * n / 48000.0);
  return x;
}

// Runs the channel over x in blocks of 128 and returns the output and the
// crossfade state after each sample block of `step` samples.
std::vector<double> run(PreampChannel& ch, const std::vector<double>& x, int from, int to, int block = 128) {
  // y[0] belongs to x[from]. The channel keeps its state between calls, so the next call has to
  // start where this one stopped.
  std::vector<double> y(static_cast<size_t>(to - from));
  // Starts after y has been allocated, so the count covers process() alone, which must not
  // allocate.
  test::CountAllocations count;
  for (int at = from; at < to; at += block) {
    const int n = std::min(block, to - at);
    ch.process(x.data() + at, y.data() + (at - from), n);
  }
  EXPECT_EQ(count.count(), 0);
  return y;
}

TEST(PreampChannel, ModelChangeWarmsUpEightyMillisecondsThenCrossfadesTwentyFive) {
  const std::vector<double> x = tone(20000);
  PreampChannel changed(48000), kept(48000);
  changed.configure(params(0));
  kept.configure(params(0));
  // Blocks of one sample, so that the counts below are exact and not rounded to a block length.
  run(changed, x, 0, 4800, 1);
  run(kept, x, 0, 4800, 1);
  {
    test::CountAllocations count;
    changed.configure(params(3));
    EXPECT_EQ(count.count(), 0);
  }
  // 3840 samples of warm-up, during which the old model alone plays.
  EXPECT_EQ(run(changed, x, 4800, 8640, 1), run(kept, x, 4800, 8640, 1));
  // The state is 0 when one model plays alone, 1 during the warm-up and 2 during the crossfade. It
  // reads 2 as soon as the last warm-up sample, 8639, has been played.
  EXPECT_EQ(changed.crossfadeState(), 2);
  // 1200 samples of crossfade, the first already moving.
  const std::vector<double> a = run(changed, x, 8640, 8641, 1), b = run(kept, x, 8640, 8641, 1);
  EXPECT_NE(a, b);
  // The crossfade spans samples 8640 to 9839. After 1199 of them the state is still 2, and the one
  // that follows completes it.
  run(changed, x, 8641, 9839, 1);
  EXPECT_EQ(changed.crossfadeState(), 2);
  run(changed, x, 9839, 9840, 1);
  EXPECT_EQ(changed.crossfadeState(), 0);
}

TEST(PreampChannel, SecondChangeDuringTheCrossfadeStartsRightAfterIt) {
  const std::vector<double> x = tone(20000);
  PreampChannel ch(48000);
  ch.configure(params(0));
  run(ch, x, 0, 4800);
  ch.configure(params(3));
  // Stops 100 samples into the crossfade, so the next change arrives while both models are
  // sounding.
  run(ch, x, 4800, 8640 + 100, 1);
  ASSERT_EQ(ch.crossfadeState(), 2);
  ch.configure(params(1));
  // The running crossfade is neither cut off nor redirected; the new model waits for its end at
  // 9840.
  EXPECT_EQ(ch.crossfadeState(), 2);
  run(ch, x, 8740, 9839, 1);
  EXPECT_EQ(ch.crossfadeState(), 2);
  run(ch, x, 9839, 9840, 1);
  EXPECT_EQ(ch.crossfadeState(), 1);  // the pending change warms up at once
  run(ch, x, 9840, 9840 + 3840 + 1200, 1);
  EXPECT_EQ(ch.crossfadeState(), 0);
}

TEST(PreampChannel, EngineChangeSwitchesAtOnce) {
  const std::vector<double> x = tone(4800);
  PreampChannel ch(48000);
  ch.configure(params(0));
  run(ch, x, 0, 1000);
  ch.configure(params(3, 1));
  ASSERT_EQ(ch.crossfadeState(), 1);
  // Arrives while model 3 is still warming up. The change of engine drops the warm-up and puts the
  // new model and engine in place together.
  ch.configure(params(3, 3));
  EXPECT_EQ(ch.crossfadeState(), 0);
  EXPECT_EQ(ch.latency(), 87);
}

TEST(PreampChannel, ModelChangeAfterHalfASecondOfSilenceIsImmediate) {
  std::vector<double> x(48000, 0.0);
  PreampChannel ch(48000);
  ch.configure(params(0));
  // 24064 = 188 * 128 is the first whole number of blocks past the 24000 samples of half a second.
  run(ch, x, 0, 24064);
  ch.configure(params(3));
  EXPECT_EQ(ch.crossfadeState(), 0);
}

TEST(PreampChannel, PolarityMovesThroughZeroOverTenMilliseconds) {
  // The switched channel against one fed the input times the expected
  // linear ramp from 1 to -1 over 480 samples.
  const std::vector<double> x = tone(3000, 0.05, 440);
  std::vector<double> ramped = x;
  for (int k = 0; k < 2000; ++k) {
    // The first sample already moves, to 1 - 2/480 = 0.9958. The factor is 0 at k = 239, reaches
    // -1 at k = 479 and is held there by max.
    ramped[static_cast<size_t>(1000 + k)] *= std::max(1.0 - 2.0 * (k + 1) / 480.0, -1.0);
  }
  PreampChannel flipped(48000), reference(48000);
  flipped.configure(params(4));
  reference.configure(params(4));
  run(flipped, x, 0, 1000);
  run(reference, ramped, 0, 1000);
  PreampParams p = params(4);
  p.polarity = 1;
  flipped.configure(p);
  // Blocks of 7 do not divide the 480 samples evenly, so a ramp that advanced by block and not by
  // sample would show.
  const std::vector<double> a = run(flipped, x, 1000, 3000, 7), b = run(reference, ramped, 1000, 3000, 7);
  for (size_t k = 0; k < a.size(); ++k) ASSERT_NEAR(a[k], b[k], 1e-12) << k;
}

TEST(PreampChannel, NoiseFadesInOverFourHundredEightySamples) {
  // Model 2 has no bias, so a silent input gives exact zeros apart from the
  // noise; the generator starts with the first noisy chunk in both runs.
  std::vector<double> x(4096, 0.0);
  PreampChannel steady(48000), faded(48000);
  PreampParams on = params(2);
  on.noise = 1;
  steady.configure(on);
  faded.configure(params(2));
  const std::vector<double> quiet = run(faded, x, 0, 1024);
  EXPECT_EQ(quiet, std::vector<double>(1024, 0.0));
  faded.configure(on);
  // The two channels noise from different positions in x, which is harmless because the input is
  // silent throughout. What must line up is the first noisy sample of each.
  const std::vector<double> a = run(steady, x, 0, 1024), b = run(faded, x, 1024, 2048);
  for (int k = 0; k < 1024; ++k) {
    // Starts at 1/480, is 0.5 at k = 239 and 1 from k = 479 on. The steady channel had noise on in
    // its first configure and begins at full level without a fade.
    const double w = std::min((k + 1) / 480.0, 1.0);
    // The bound is relative because the noise itself is only about 1e-5; the 1e-300 keeps it above
    // zero should a sample be exactly 0.
    ASSERT_NEAR(b[static_cast<size_t>(k)], w * a[static_cast<size_t>(k)], 1e-12 * std::fabs(a[static_cast<size_t>(k)]) + 1e-300) << k;
  }
  EXPECT_EQ(a[0], 0x1.679992832cf56p-20);  // the generator's first samples, worked by hand
  EXPECT_EQ(a[1], 0x1.f368fe5551100p-17);
  EXPECT_EQ(a[5], -0x1.5ac8ea29561f9p-18);
}

TEST(PreampChannel, HalfASecondOfSilenceGivesExactZerosOrNoiseOnly) {
  std::vector<double> x = tone(48000, 0.3);
  std::fill(x.begin() + 10000, x.end(), 0.0);
  for (double noise : {0.0, 1.0}) {
    PreampChannel ch(48000);  // model 0: biased, with sag-free transformers
    PreampParams p = params(0);
    p.noise = noise;
    ch.configure(p);
    const std::vector<double> y = run(ch, x, 0, 48000);
    // The tone stops at 10000 and half a second is 24000 samples, so the last 13999 samples are
    // judged.
    const auto settled = y.begin() + 10000 + 24001;
    if (noise == 0.0) {
      EXPECT_TRUE(std::all_of(settled, y.end(), [](double v) { return v == 0.0; }));
      EXPECT_TRUE(ch.isQuiescent());
    } else {
      double sum = 0;
      for (auto it = settled; it != y.end(); ++it) sum += *it * *it;
      // Mean square in dB. The expected -97 comes from -125 + 50 = -75 dBu, less the 22 dBu that
      // correspond to full scale.
      const double level = 10 * std::log10(sum / (y.end() - settled));
      // Input noise -125 dBu + 50 dB = -97 dBFS, spread +-1.5 dB.
      EXPECT_NEAR(level, -97.0, 2.0);
      EXPECT_FALSE(ch.isQuiescent());
    }
  }
}

TEST(PreampChannel, SeedsTwoSAndTwoSPlusOneColourDifferently) {
  const std::vector<double> x = tone(4800, 0.8);
  PreampChannel a(48000), b(48000), c(48000);
  a.configure(params(0, 1, 14));
  b.configure(params(0, 1, 15));
  c.configure(params(0, 1, 14));
  const std::vector<double> ya = run(a, x, 0, 4800), yb = run(b, x, 0, 4800), yc = run(c, x, 0, 4800);
  EXPECT_EQ(ya, yc);
  EXPECT_NE(ya, yb);
  double diff = 0, sum = 0;
  for (size_t n = 0; n < ya.size(); ++n) {
    diff += (ya[n] - yb[n]) * (ya[n] - yb[n]);
    sum += ya[n] * ya[n];
  }
  // The squared difference stays below a hundredth of the signal's energy, that is at least 20 dB
  // under it.
  EXPECT_LT(diff / sum, 1e-2);  // slightly
}

TEST(PreampChannel, GainChangeRampsTheDriveButKeepsTheLevel) {
  const std::vector<double> x = tone(24000, 0.01);
  PreampChannel ch(48000);
  ch.configure(params(4));
  const std::vector<double> before = run(ch, x, 0, 4800);
  (void)ch.takePeak();
  // Taking the peak starts a new measurement, so the readings below do not include the earlier
  // run.
  PreampParams p = params(4);
  p.gain = 20;
  ch.configure(p);
  run(ch, x, 4800, 4800 + 480);  // 10 ms: at most 2 dB more drive
  // 2 dB over the input peak is 0.01 * 1.259 = 0.0126; a drive that jumped at once would read 0.1.
  EXPECT_LE(20 * std::log10(ch.takePeak() / 0.01), 2.0 + 1e-6);
  const std::vector<double> after = run(ch, x, 5280, 24000);
  EXPECT_NEAR(20 * std::log10(ch.takePeak() / 0.01), 20.0, 0.01);
  auto level = [](const std::vector<double>& y, size_t from) {
    double s = 0;
    for (size_t n = from; n < y.size(); ++n) s += y[n] * y[n];
    return 10 * std::log10(s / (y.size() - from));
  };
  // The later window starts 10000 samples into its run, well after the ramp, so this compares two
  // settled levels: 20 dB more drive, the same output.
  EXPECT_NEAR(level(after, 10000), level(before, 1000), 0.01);
}

}  // namespace
}  // namespace zent::dsp
