// The multimode filter: responses of every mode and slope, resonance,
// modulation, the oversampled drive, crossfades, silence and robustness.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include "tests/engine/processors/channel/shaping/shaping_support.h"

namespace zent::test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kRate = 48000.0;

// Parameters left out of the list keep the processor's defaults, which several tests below rely
// on: drive, for one, is left out wherever a plain linear filter is wanted.
std::unique_ptr<dsp::Processor> makeFilter(std::initializer_list<Param> params, int maxFrames = 512,
                                           double rate = kRate) {
  return makeWith(dsp::makeFilter, params, maxFrames, rate);
}

// The bilinear state-variable response: the analogue prototype at the
// prewarped frequency ratio, one section or two in series.
double expectedGain(int mode, int sections, double q, double cutoff, double f, double rate = kRate) {
  // The tangents undo the bilinear warp, so w is exactly 1 at f = cutoff whatever the rate. There
  // the low-pass term gives 1 / |j/q| = q, the band-pass gives 1 and the notch numerator s * s + 1
  // vanishes.
  const double w = std::tan(M_PI * f / rate) / std::tan(M_PI * cutoff / rate);
  const std::complex<double> s(0.0, w);
  const std::complex<double> den = s * s + s / q + 1.0;
  // Indexed by the "mode" parameter: low-pass, high-pass, band-pass, notch. The order has to match
  // the processor's mode numbers.
  const std::complex<double> nums[] = {1.0, s * s, s / q, s * s + 1.0};
  const double one = std::abs(nums[mode] / den);
  // Two sections in series share the same q, so their magnitudes multiply: a gain of 0.5 through
  // one section becomes 0.25 through two.
  return sections == 2 ? one * one : one;
}

TEST(Filter, LatencyFollowsHqAndRate) {
  // The pair at 60000 and 59999 pins the rate where the latency changes from 94 to 92 samples,
  // with 60000 itself on the upper side. The last three rows pin how the switch is read: NaN
  // counts as on, 0.5 is on and 0.49 is off, which leaves no delay at all.
  const struct {
    double hq;
    double rate;
    int latency;
  } cases[] = {{1, 48000, 94}, {1, 96000, 92}, {1, 60000, 92}, {1, 59999, 94}, {0, 48000, 0},
               {kNaN, 48000, 94}, {0.5, 48000, 94}, {0.49, 96000, 0}};
  for (const auto& c : cases) {
    auto p = makeFilter({{"hq", c.hq}}, 128, c.rate);
    EXPECT_EQ(p->latency(), c.latency) << c.hq << " at " << c.rate;
  }
}

TEST(Filter, EveryModeAndSlopeHasItsStateVariableResponse) {
  const double cutoff = 1000.0;
  for (int mode = 0; mode <= 3; ++mode) {
    for (int slope = 0; slope <= 1; ++slope) {
      for (double res : {0.0, 0.5}) {
        // Resonance maps exponentially to Q: 0 gives 0.7071, 0.5 gives about 3.57 and 1 gives
        // 0.7071 * 25.456 = 18.
        const double q = 0.7071067811865476 * std::pow(25.45584412271571, res);
        for (double f : {125.0, 500.0, 1000.0, 2000.0, 8000.0}) {
          SCOPED_TRACE(::testing::Message() << "mode " << mode << " slope " << slope << " res " << res << " f " << f);
          auto p = makeFilter({{"mode", double(mode)}, {"slope", double(slope)}, {"res", res}, {"cutoff", cutoff}, {"hq", 0}});
          const std::vector<double> out = runMono(*p, sine(f, 0.5, 19200));
          // Only the second half is measured, after the filter has settled. Its 9600 samples last
          // 0.2 s and hold whole cycles of every test tone (25 at 125 Hz), so no partial cycle
          // skews the reading.
          const double gain = toneMagnitude(out, f, 9600, 19200) / 0.5;
          const double want = expectedGain(mode, slope + 1, q, cutoff, f);
          // The relative part allows 0.2 percent. The absolute part is needed where the expected
          // gain is zero, as for the notch at its own cutoff, since a purely relative tolerance
          // would then be zero too.
          EXPECT_NEAR(gain, want, 2e-3 * want + 2e-5);
        }
      }
    }
  }
}

// The band-pass numerator s / q cancels the resonance at the cutoff, so its gain there must stay 1
// at each of these settings instead of rising with Q as the low-pass does.
TEST(Filter, BandPassIsUnityAndNotchIsZeroAtTheCutoff) {
  for (double res : {0.0, 0.3, 1.0}) {
    auto bp = makeFilter({{"mode", 2}, {"res", res}, {"cutoff", 3000.0}, {"hq", 0}});
    auto notch = makeFilter({{"mode", 3}, {"res", res}, {"cutoff", 3000.0}, {"hq", 0}});
    const std::vector<double> in = sine(3000.0, 0.5, 48000);
    EXPECT_NEAR(toneMagnitude(runMono(*bp, in), 3000.0, 24000, 48000), 0.5, 1e-4) << res;
    EXPECT_LT(toneMagnitude(runMono(*notch, in), 3000.0, 24000, 48000), 1e-4) << res;
  }
}

// Full resonance peaks at Q = 18 but stays below self-oscillation: an
// impulse rings and dies away.
TEST(Filter, FullResonanceRingsWithoutSelfOscillating) {
  auto p = makeFilter({{"res", 1.0}, {"cutoff", 2000.0}, {"hq", 0}});
  const std::vector<double> out = runMono(*p, sine(2000.0, 0.01, 48000));
  // The peak is read as output over input: the 0.01 tone must come out near 0.18. The first half
  // second is left for the resonance to build up to its steady level.
  EXPECT_NEAR(toneMagnitude(out, 2000.0, 24000, 48000) / 0.01, 18.0, 0.05);

  auto ring = makeFilter({{"res", 1.0}, {"cutoff", 2000.0}, {"hq", 0}});
  std::vector<double> impulse(24000, 0.0);
  impulse[0] = 1.0;
  const std::vector<double> tail = runMono(*ring, impulse);
  // The lower bound proves that the impulse did ring. Without it, a filter that put out nothing
  // would pass the decay check below.
  EXPECT_GT(rms(tail, 0, 200), 1e-3);
  EXPECT_LT(rms(tail, 12000, 24000), 1e-12);
}

TEST(Filter, ParameterValuesReadByTheirRules) {
  // Each row pairs a raw value with the one it must act like. Mode 2.4 rounds to 2, mode 9 stops
  // at 3, and NaN selects a fixed value per parameter, which for the cutoff is 20000.
  const struct {
    const char* name;
    double value;
    double sameAs;
  } cases[] = {{"slope", 0.5, 1.0}, {"slope", kNaN, 0.0}, {"mode", 2.4, 2.0}, {"mode", 9.0, 3.0},
               {"mode", kNaN, 0.0}, {"cutoff", kNaN, 20000.0}, {"res", 4.0, 1.0}, {"drive", kNaN, 0.0},
               {"out", -60.0, -24.0}, {"out", 60.0, 24.0}, {"mix", -1.0, 0.0}};
  const std::vector<double> in = noise(11, 0.5, 2048);
  for (const auto& c : cases) {
    // Parameters are set in list order, so in the cutoff row the NaN comes after 3000 and replaces
    // it. The match with 20000 shows that NaN does not leave the earlier value standing.
    auto a = makeFilter({{"cutoff", 3000.0}, {c.name, c.value}});
    auto b = makeFilter({{"cutoff", 3000.0}, {c.name, c.sameAs}});
    EXPECT_EQ(runMono(*a, in), runMono(*b, in)) << c.name << " " << c.value;
  }
}

TEST(Filter, CutoffIsLimited) {
  // Below 20 Hz reads as 20; above 0.45 x rate reads as that limit.
  const std::vector<double> in = noise(1, 0.5, 4096);
  auto low = makeFilter({{"cutoff", 3.0}, {"hq", 0}});
  auto twenty = makeFilter({{"cutoff", 20.0}, {"hq", 0}});
  EXPECT_EQ(runMono(*low, in), runMono(*twenty, in));
  auto high = makeFilter({{"cutoff", 30000.0}, {"hq", 0}}, 512, 44100.0);
  // 0.45 x 44100 = 19845, so a request for 30000 must behave like this one. The results are
  // compared within 1e-12 here, where the 20 Hz case above asks for identical samples.
  auto limit = makeFilter({{"cutoff", 19845.0}, {"hq", 0}}, 512, 44100.0);
  const std::vector<double> a = runMono(*high, in), b = runMono(*limit, in);
  for (size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 1e-12) << i;
}

// A square LFO of one octave swings the cutoff between 2000 and 500 Hz each
// half second.
TEST(Filter, LfoMovesTheCutoff) {
  // At 1 Hz the square holds each level for 24000 samples. The measuring windows below start 4800
  // samples after each edge and end 4800 before the next, so each sees a single settled cutoff.
  auto p = makeFilter({{"cutoff", 1000.0}, {"lfoDepth", 0.25}, {"lfoRate", 1.0}, {"shape", 4}, {"hq", 0}});
  const std::vector<double> out = runMono(*p, sine(1000.0, 0.5, 48000));
  const double q = 0.7071067811865476;
  // With the cutoff at 2000 Hz the 1 kHz tone keeps a gain of about 0.97; at 500 Hz, in the next
  // check, it falls to about 0.24.
  EXPECT_NEAR(toneMagnitude(out, 1000.0, 4800, 19200) / 0.5, expectedGain(0, 1, q, 2000.0, 1000.0), 2e-3);
  EXPECT_NEAR(toneMagnitude(out, 1000.0, 28800, 43200) / 0.5, expectedGain(0, 1, q, 500.0, 1000.0), 2e-3);
}

TEST(Filter, SpreadAndRandomShapeSeparateTheChannels) {
  const std::vector<double> in = noise(2, 0.5, 24000);
  // The same mono input feeds both outputs, so they can differ only through the modulation. The
  // last row has no spread and must still differ, because shape 5 gives each channel its own
  // random course.
  const struct {
    double shape;
    double spread;
    bool same;
  } cases[] = {{0, 0, true}, {0, 180, false}, {4, 90, false}, {5, 0, false}};
  for (const auto& c : cases) {
    auto p = makeFilter({{"cutoff", 800.0}, {"lfoDepth", 0.5}, {"lfoRate", 5.0}, {"shape", c.shape}, {"spread", c.spread}});
    const Blocks run = runBlocks(*p, {{in}}, 24000, 128);
    EXPECT_EQ(run.out[0] == run.out[1], c.same) << c.shape << " " << c.spread;
  }
}

// A square wave of full scale keeps the envelope at 1: "env" -1 then sets
// the cutoff four octaves down. Below -48 dBFS the envelope does nothing.
TEST(Filter, EnvelopeMovesTheCutoff) {
  std::vector<double> square(24000);
  // The sign flips every 24 samples, which makes a 1 kHz square at 48 kHz.
  for (size_t i = 0; i < square.size(); ++i) square[i] = (i / 24) % 2 == 0 ? 1.0 : -1.0;
  auto moved = makeFilter({{"cutoff", 4000.0}, {"env", -1.0}, {"hq", 0}});
  auto fixed = makeFilter({{"cutoff", 250.0}, {"hq", 0}});
  const std::vector<double> a = runMono(*moved, square), b = runMono(*fixed, square);
  // 4000 Hz down four octaves is 4000 / 16 = 250 Hz, the fixed filter's cutoff. The first 12000
  // samples are skipped because the envelope starts from rest and the two filters differ until it
  // has risen.
  for (size_t i = 12000; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 1e-6) << i;

  std::vector<double> quiet = square;
  // 0.003 is about -50.5 dBFS, just under the -48 dBFS threshold (about 0.004). The outputs must
  // then match bit for bit, so even a tiny cutoff shift would fail.
  for (double& v : quiet) v *= 0.003;
  auto low = makeFilter({{"cutoff", 4000.0}, {"env", -1.0}, {"hq", 0}});
  auto none = makeFilter({{"cutoff", 4000.0}, {"hq", 0}});
  EXPECT_EQ(runMono(*low, quiet), runMono(*none, quiet));
}

TEST(Filter, HqWithoutDriveIsTheFilterDelayed) {
  const std::vector<double> in = noise(3, 0.5, 4096);
  auto plain = makeFilter({{"cutoff", 20000.0}, {"hq", 0}});
  auto hq = makeFilter({{"cutoff", 20000.0}});
  // The hq run uses 100-frame blocks against the plain run's 128, so the 94-sample delay has to
  // carry over block edges that fall in different places.
  const std::vector<double> a = runMono(*plain, in), b = runMono(*hq, in, 100);
  for (int i = 0; i < 94; ++i) ASSERT_EQ(b[i], 0.0);
  // Exact equality means the undriven signal is only delayed. Passing it through resampling
  // filters would change its samples slightly and fail here.
  for (int i = 94; i < 4096; ++i) ASSERT_EQ(b[i], a[i - 94]) << i;
}

// A 15 kHz tone driven hard: at the base rate the drive's 3rd harmonic folds
// to 3 kHz; sixteen times the rate keeps it out of the band.
TEST(Filter, OversampledDriveKeepsHarmonicsFromFoldingBack) {
  const std::vector<double> in = sine(15000.0, 0.5, 19200);
  double alias[2];
  for (int hq = 0; hq <= 1; ++hq) {
    auto p = makeFilter({{"drive", 24.0}, {"hq", double(hq)}});
    const std::vector<double> out = runMono(*p, in);
    // The level at 3 kHz is taken relative to the 15 kHz fundamental of the same run, so an
    // overall gain difference between the two settings drops out.
    alias[hq] = db(toneMagnitude(out, 3000.0, 9600, 19200) / toneMagnitude(out, 15000.0, 9600, 19200));
  }
  EXPECT_GT(alias[0], -30.0);
  EXPECT_LT(alias[1], -90.0);
}

TEST(Filter, TurningTheDriveUpInHqPrimesTheChain) {
  // The first driven chunk continues from the recent input: no jump.
  auto p = makeFilter({{"cutoff", 20000.0}});
  const std::vector<double> in = sine(200.0, 0.5, 4800);
  const std::vector<double> before = runMono(*p, in);
  setParam(*p, "drive", 12.0);
  // 4800 samples hold 20 whole cycles of 200 Hz, so this second sine starts where the first one
  // stopped. A step at the seam can therefore only come from the processor.
  const std::vector<double> after = runMono(*p, sine(200.0, 0.5, 4800));
  // The step between the two calls is counted as well, since that is where the drive switches in.
  double biggestStep = std::fabs(after[0] - before.back());
  for (size_t i = 1; i < after.size(); ++i) biggestStep = std::max(biggestStep, std::fabs(after[i] - after[i - 1]));
  EXPECT_LT(biggestStep, 0.02);  // the sine's own steepest step is 0.013
  EXPECT_LT(toneMagnitude(after, 200.0, 2400, 4800), 0.45);  // and the drive is in
}

TEST(Filter, ModeChangesCrossfadeOneAfterTheOther) {
  const std::vector<double> in = sine(100.0, 0.5, 1024);
  auto p = makeFilter({{"cutoff", 2000.0}, {"hq", 0}});
  runMono(*p, sine(100.0, 0.5, 4800));
  setParam(*p, "mode", 1);  // to high-pass: the 100 Hz tone fades out over 1024 samples
  std::vector<double> out = runMono(*p, sine(100.0, 0.5, 256));
  setParam(*p, "mode", 0);  // back while fading: waits for the first fade to end
  const std::vector<double> rest = runMono(*p, sine(100.0, 0.5, 4096));
  out.insert(out.end(), rest.begin(), rest.end());
  // Indices count from the first mode change, because the two runs are joined into one signal. The
  // first fade covers samples 0 to 1024, and the waiting one follows it up to 2048.
  auto peakIn = [&](size_t from, size_t to) {
    double peak = 0.0;
    for (size_t i = from; i < to; ++i) peak = std::max(peak, std::fabs(out[i]));
    return peak;
  };
  EXPECT_GT(peakIn(0, 240), 0.35);        // mostly low-pass still
  // At 100 Hz a 2000 Hz high-pass leaves roughly 1/400 of the tone, about 0.001, so the limit of
  // 0.02 fails if much of the low-pass is still mixed in.
  EXPECT_LT(peakIn(1000, 1030), 0.02);    // the high-pass alone at the end of the first fade
  EXPECT_GT(peakIn(2048, 2600), 0.45);    // back to low-pass after the second
}

TEST(Filter, SilenceEndsInExactZerosAndKeepsTheLfoTiming) {
  const std::vector<double> tone = noise(4, 0.5, 2048);
  std::vector<double> in = tone;
  const size_t resume = 8 * 48000;  // the envelope's release needs about 5.5 s to fall below 1e-20
  in.resize(resume, 0.0);
  in.insert(in.end(), tone.begin(), tone.end());
  // At 3.3 Hz the LFO makes 26.4 cycles in the 8 s before the noise returns. The odd 0.4 cycle
  // matters: an LFO that stood still during the silence would resume at a visibly wrong phase.
  auto skipping = makeFilter({{"cutoff", 600.0}, {"res", 0.6}, {"lfoDepth", 0.5}, {"lfoRate", 3.3}}, 500);
  const std::vector<double> out = runMono(*skipping, in, 500);
  // The whole last second before the noise returns must be exactly zero, not merely small.
  for (size_t i = resume - 48000; i < resume; ++i) ASSERT_EQ(out[i], 0.0) << i;

  // The same run, kept from the shortcut by a refresh before every block.
  auto running = makeFilter({{"cutoff", 600.0}, {"res", 0.6}, {"lfoDepth", 0.5}, {"lfoRate", 3.3}}, 500);
  std::vector<double> l(500), r(500);
  double* outs[2] = {l.data(), r.data()};
  std::vector<double> reference;
  // The loop is written out because a parameter has to be set between blocks. The input of 386048
  // samples ends in a short block of 48 frames.
  for (size_t at = 0; at < in.size(); at += 500) {
    setParam(*running, "mix", 1.0);
    const int frames = static_cast<int>(std::min<size_t>(500, in.size() - at));
    const double* chans[1] = {in.data() + at};
    const dsp::InputBus bus{chans, 1};
    running->process(&bus, 1, outs, 2, frames);
    // Only the frames just processed are copied; after the short last block the rest of the buffer
    // still holds older samples.
    reference.insert(reference.end(), l.begin(), l.begin() + frames);
  }
  for (size_t i = resume; i < in.size(); ++i) ASSERT_NEAR(out[i], reference[i], 1e-9) << i;
}

TEST(Filter, ChannelsMapToTheOutputs) {
  const std::vector<double> a = noise(5, 0.5, 1024), b = noise(6, 0.5, 1024);
  auto mono = makeFilter({{"cutoff", 3000.0}});
  const Blocks monoRun = runBlocks(*mono, {{a}}, 1024, 128);
  EXPECT_EQ(monoRun.out[0], monoRun.out[1]);

  auto both = makeFilter({{"cutoff", 3000.0}});
  const Blocks two = runBlocks(*both, {{a, b}}, 1024, 128);
  auto single = makeFilter({{"cutoff", 3000.0}});
  const Blocks one = runBlocks(*single, {{a, b}}, 1024, 128, 1);
  // With a single output the left channel comes out alone and unchanged; the two channels are not
  // summed.
  EXPECT_EQ(one.out[0], two.out[0]);
  auto wide = makeFilter({{"cutoff", 3000.0}});
  const Blocks four = runBlocks(*wide, {{a, b}}, 1024, 128, 4);
  EXPECT_EQ(four.out[1], two.out[1]);
  EXPECT_EQ(four.out[3], std::vector<double>(1024, 0.0));
}

TEST(Filter, OverflowGivesOneSilentBlockAndACleanRestart) {
  auto p = makeFilter({{"out", 24.0}, {"hq", 0}, {"cutoff", 5000.0}}, 256);
  // 1e308 is finite, so it is not caught as a bad input sample. The 24 dB output gain, a factor of
  // 15.8, then pushes it beyond the double range of about 1.8e308.
  const std::vector<double> huge(256, 1e308);
  const std::vector<double> clean = noise(7, 0.5, 256);
  const Blocks blown = runBlocks(*p, {{huge}}, 256, 256);
  EXPECT_EQ(blown.out[0], std::vector<double>(256, 0.0));
  auto fresh = makeFilter({{"out", 24.0}, {"hq", 0}, {"cutoff", 5000.0}}, 256);
  // Matching a fresh instance exactly shows that no filter memory survives the overflow.
  EXPECT_EQ(runMono(*p, clean, 256), runMono(*fresh, clean, 256));
}

TEST(Filter, NonFiniteInputCountsAsSilence) {
  std::vector<double> clean = noise(8, 0.3, 1024);
  std::vector<double> dirty = clean;
  clean[300] = 0.0;
  // NaN spreads through any recursive state it enters, so a single one let through would spoil the
  // rest of the run. It also never equals itself, so a NaN in either output fails the comparison.
  dirty[300] = kNaN;
  auto a = makeFilter({{"drive", 6.0}});
  auto b = makeFilter({{"drive", 6.0}});
  EXPECT_EQ(runMono(*a, clean), runMono(*b, dirty));
}

TEST(Filter, AudioRateParameterSweepsStayFinite) {
  // The ranges reach past the limits on purpose, so that clamping is exercised along with the
  // jumps. "hq" changes only every 40 blocks, which leaves the chain time to run between switches.
  const std::vector<Sweep> sweeps = {
      {"mode", -1, 5},     {"slope", -1, 2},     {"cutoff", 0, 30000}, {"res", -1, 2},   {"drive", -5, 40},
      {"env", -2, 2},      {"lfoRate", 0, 40},   {"lfoDepth", -1, 2},  {"shape", -1, 7}, {"spread", -10, 400},
      {"mix", -1, 2},      {"out", -40, 40},     {"hq", -1, 2, 40}};
  // One rate on each side of 60 kHz, where the latency test shows the oversampling delay changing.
  for (double rate : {44100.0, 96000.0}) {
    auto p = makeFilter({}, 64, rate);
    EXPECT_TRUE(sweepStaysFinite(*p, sweeps, 600, 9)) << rate;
  }
}

}  // namespace
}  // namespace zent::test
