/*
 * Feeds synthetic tones, vibrato, noise, clicks and silence through a complete tuning core and
 * judges the sound that comes out, along with the marks, rings and filter states a run leaves
 * behind. A typical test sets parameters, calls run to fill two output vectors, then reads the
 * latency from the core's settings and shifts by it before comparing output with input. Where a
 * single block or a null input matters, correctBlock is called directly with an offset and a
 * length. State carries over between calls on one Core, so loops over signal cases build a fresh
 * one each time, while the silence test depends on the carry-over.
 */
#include "engine/tune/main/core.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "tests/engine/tune/main/core_driver.h"
#include "tests/support/allocation_counter.h"

namespace zent::tune::main {
namespace {

constexpr double kTwoPi = 6.283185307179586;

TEST(TuneCore, MixZeroGivesTheDelayedInputRoundedToFloat) {
  for (double engine : {1.0, 2.0}) {
    Core c;
    c.set(param::kEngine, engine);
    c.set(param::kMix, 0);
    std::vector<double> out0, out1;
    // The channels carry different frequencies, so swapped or mixed channels would fail the exact
    // comparison below.
    const std::vector<double> in0 = tone(452, 0.5, 48000), in1 = tone(300, 0.5, 48000);
    c.run(in0, in1, out0, out1, 100);
    const auto latency = static_cast<std::size_t>(c.core.settings.latencySamples);
    ASSERT_EQ(latency, 874u);
    // The ramp from the decoded mix 1 to 0 ends after 128 samples.
    for (std::size_t i = 200; i < in0.size(); ++i) {
      // Until the latency has passed the expected output is zero. With 874 samples of latency,
      // output 873 expects 0 and output 874 expects input 0. The condition also keeps the unsigned
      // index from wrapping below zero.
      const double d0 = i >= latency ? in0[i - latency] : 0, d1 = i >= latency ? in1[i - latency] : 0;
      // The match is exact, not approximate: at mix 0 the delayed sample may be rounded to float
      // once and altered in no other way.
      ASSERT_EQ(out0[i], static_cast<double>(static_cast<float>(d0))) << i;
      ASSERT_EQ(out1[i], static_cast<double>(static_cast<float>(d1))) << i;
    }
  }
}

// 452 Hz lies 1200 * log2(452 / 440), about 46.6 cents, above A4. An output within 3 cents of 440
// Hz therefore shows that the correction acts, since an untouched tone would miss by more than
// fifteen times the tolerance.
TEST(TuneCore, SharpToneSettlesOnTheNote) {
  struct Case {
    double engine, mode, type;
  } cases[] = {{1, 1, 1}, {2, 1, 1}, {1, 0, 1}, {1, 2, 1}, {2, 2, 4}, {2, 0, 3}};
  for (const Case& k : cases) {
    Core c;
    c.set(param::kEngine, k.engine);
    c.set(param::kMode, k.mode);
    c.set(param::kType, k.type);
    c.set(param::kScale, 1);
    std::vector<double> out0, out1;
    const std::vector<double> in = tone(452, 1.0, 48000);
    c.run(in, in, out0, out1, 128);
    const auto latency = static_cast<std::size_t>(c.core.settings.latencySamples);
    // One second of 452 Hz has about 452 periods, so this bound only asks that marking took hold,
    // not that every period got a mark.
    EXPECT_GT(c.core.marks.markCount, 100);
    // The first window starts a quarter of a second after the latency, which leaves the correction
    // time to settle. Windows of 4096 samples every 4000 overlap slightly, so a later drift off
    // the note is caught as well.
    for (std::size_t from = latency + 12000; from + 4096 <= in.size(); from += 4000) {
      const double f = peakFrequency(out0, from, 4096, 48000, 440);
      EXPECT_LT(std::fabs(cents(f, 440)), 3)
          << "engine " << k.engine << " mode " << k.mode << " type " << k.type << " at " << from << ": " << f;
    }
  }
  // This checks the measuring helper on an unprocessed tone. Its error of at most 0.2 Hz at 452 Hz
  // is about 0.8 cents, well inside the 3 cents demanded of the core.
  EXPECT_NEAR(peakFrequency(tone(452, 1.0, 48000), 20000, 4096, 48000, 452), 452, 0.2);
}

// A tone that needs no correction must pass through the resynthesis unharmed, so a gain error or a
// small pitch bias shows here even if sharp tones still land on the note.
TEST(TuneCore, ToneOnTheNoteKeepsItsPitchAndLevel) {
  Core c;
  c.set(param::kScale, 1);
  std::vector<double> out0, out1;
  const std::vector<double> in = tone(440, 1.0, 48000);
  c.run(in, in, out0, out1, 128);
  const auto latency = static_cast<std::size_t>(c.core.settings.latencySamples);
  double eIn = 0, eOut = 0;
  // Both sums cover the same stretch of sound, because the input is read one latency earlier.
  // Starting at half a second skips the start-up and keeps i - latency from going below zero.
  for (std::size_t i = 24000; i < in.size(); ++i) {
    eIn += in[i - latency] * in[i - latency];
    eOut += out0[i] * out0[i];
  }
  // The ratio is one of energies, hence the factor 10. Half a decibel lets eOut lie between about
  // 0.89 and 1.12 times eIn.
  EXPECT_NEAR(10 * std::log10(eOut / eIn), 0, 0.5);
  EXPECT_LT(std::fabs(cents(peakFrequency(out0, 30000, 4096, 48000, 440), 440)), 1);
}

TEST(TuneCore, MarksOfAPureToneLieOnePeriodApart) {
  for (double frequency : {110.0, 220.0, 440.0}) {
    Core c;
    std::vector<double> out0, out1;
    const std::vector<double> in = tone(frequency, 0.8, 48000);
    c.run(in, in, out0, out1);
    const MarkHistory& m = c.core.marks;
    // This has to stop the test on failure: the loop looks at 20 marks and the predecessor of
    // each, so with 20 marks or fewer it would ask for mark numbers below zero.
    ASSERT_GT(m.markCount, 20) << frequency;
    EXPECT_EQ(m.segmentId, 1) << frequency;  // one run
    const double period = 48000 / frequency;
    for (double i = m.markCount - 20; i < m.markCount; i += 1) {
      // The distance between neighbouring marks and the period stored with a mark are checked
      // separately, since either could be wrong alone. At 110 Hz both must be within half a sample
      // of 436.36.
      EXPECT_NEAR(m.markPos[m.slot(i)] - m.markPos[m.slot(i - 1)], period, 0.5) << frequency;
      EXPECT_NEAR(m.markPeriod[m.slot(i)], period, 0.5) << frequency;
    }
  }
}

// Correction should move the average pitch to the note but leave the movement around it.
// Flattening the vibrato would pass a mean check alone, so the depth is compared too.
TEST(TuneCore, VibratoKeepsItsDepthAroundTheCorrectedMean) {
  for (double engine : {1.0, 2.0}) {
    Core c;
    c.set(param::kEngine, engine);
    c.set(param::kScale, 1);
    // 452 Hz with a 5.5 Hz vibrato of +-40 cents.
    std::vector<double> in(static_cast<std::size_t>(2.0 * 48000));
    double phase = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
      // The exponent is in octaves: 0.4 / 12 of an octave is 40 cents, so the pitch swings between
      // about 441.7 and 462.6 Hz.
      const double f = 452 * std::pow(2, 0.4 / 12 * std::sin(kTwoPi * 5.5 * static_cast<double>(i) / 48000));
      in[i] = 0.3 * (std::sin(phase) + 0.5 * std::sin(2 * phase) + 0.25 * std::sin(3 * phase));
      // The phase is summed from the momentary frequency. Computing sin(kTwoPi * f * t) with a
      // changing f would make the pitch swing grow with time.
      phase += kTwoPi * f / 48000;
    }
    std::vector<double> out0, out1;
    c.run(in, in, out0, out1);
    // Returns the mean pitch in cents relative to 440 Hz and the vibrato depth, from windows of
    // 1024 samples taken every 10 ms. The depth is the root of twice the variance, which for a
    // sine is its amplitude: a swing of 40 cents has variance 800, and sqrt(1600) is 40. Short
    // windows matter here, as one vibrato cycle lasts about 8727 samples.
    const auto track = [](const std::vector<double>& x, std::size_t from, std::size_t to, double guess) {
      std::vector<double> centsTrack;
      for (std::size_t at = from; at + 1024 <= to; at += 480) {
        centsTrack.push_back(cents(peakFrequency(x, at, 1024, 48000, guess), 440));
      }
      double mean = 0;
      for (double v : centsTrack) mean += v / static_cast<double>(centsTrack.size());
      double square = 0;
      for (double v : centsTrack) square += (v - mean) * (v - mean) / static_cast<double>(centsTrack.size());
      return std::pair<double, double>{mean, std::sqrt(2 * square)};
    };
    const auto latency = static_cast<std::size_t>(c.core.settings.latencySamples);
    const auto [inMean, inDepth] = track(in, 24000, in.size() - latency, 452);
    // Shifting both ends by the latency makes the output windows cover the same vibrato cycles as
    // the input windows, so both depths carry the same smoothing from the measurement.
    const auto [outMean, outDepth] = track(out0, 24000 + latency, in.size(), 440);
    EXPECT_NEAR(inMean, cents(452, 440), 2);
    EXPECT_NEAR(outMean, 0, 5) << "engine " << engine;
    EXPECT_NEAR(outDepth, inDepth, 0.25 * inDepth) << "engine " << engine << ": " << outDepth << " vs " << inDepth;
  }
}

// Engines from 3 on plan their frames with the frame planner: a tone 47
// cents sharp of A4 comes out on A4 through every interpolation and split
// the revision selects.
TEST(TuneCore, LaterEnginesCorrectTheVoice) {
  struct Case {
    double engine, mode, type;
  } cases[] = {{3, 1, 1}, {4, 1, 1}, {5, 1, 1}, {5, 0, 4}, {6, 2, 1}, {9, 2, 1}, {11, 1, 1},
               {12, 0, 1}, {20, 1, 1}, {24, 1, 1}, {26, 2, 1}, {31, 1, 1}};
  for (const Case& k : cases) {
    Core c;
    c.set(param::kEngine, k.engine);
    c.set(param::kMode, k.mode);
    c.set(param::kType, k.type);
    c.set(param::kScale, 1);
    std::vector<double> out0, out1;
    const std::vector<double> in = tone(452, 1.0, 48000);
    c.run(in, in, out0, out1, 100);
    for (double v : out0) ASSERT_TRUE(std::isfinite(v)) << k.engine;
    // The window covers samples 36000 to 44191, late enough for the correction to have settled.
    const double f = peakFrequency(out0, 36000, 8192, 48000, 440);
    EXPECT_LT(std::fabs(cents(f, 440)), 3) << "engine " << k.engine << " mode " << k.mode << ": " << f;
    double e = 0;
    for (std::size_t i = 30000; i < in.size(); ++i) e += out0[i] * out0[i];
    // A pitch reading says nothing about level, so a nearly silent output could pass the check
    // above. The floor of 270 over the last 18000 samples equals a mean square of 0.015, or an RMS
    // of about 0.12.
    EXPECT_GT(e, 0.1 * 30000 * 0.3 * 0.3) << k.engine;
  }
}

TEST(TuneCore, LongBlocksAtEnginesFourAndFive) {
  for (double engine : {4.0, 5.0}) {
    Core c(48000, 4096);
    c.set(param::kEngine, engine);
    c.set(param::kFormant, 3);  // the IIR band split
    std::vector<double> out0, out1;
    const std::vector<double> in0 = tone(196, 1.0, 48000), in1 = tone(247, 1.0, 48000);
    c.run(in0, in1, out0, out1, 4096);
    for (std::size_t i = 0; i < out0.size(); ++i) {
      ASSERT_TRUE(std::isfinite(out0[i]) && std::isfinite(out1[i])) << engine << " " << i;
    }
    // With an edgeMin of 12 the ring must exceed 4110 samples, so the 4096 that suffices for short
    // blocks would be too small.
    EXPECT_GT(c.core.geometry.markRingSize, 4096 + c.core.geometry.edgeMin + 2);
  }
}

TEST(TuneCore, SilenceAndMonoInputs) {
  Core c;
  // Filling the outputs with ones makes the zeros below prove that correctBlock wrote them. The
  // two calls share the same base pointers and reach the second half through the offset.
  std::vector<double> out0(256, 1.0), out1(256, 1.0);
  c.core.correctBlock(nullptr, nullptr, out0.data(), out1.data(), 0, 128);
  c.core.correctBlock(nullptr, nullptr, out0.data(), out1.data(), 128, 128);
  for (std::size_t i = 0; i < 256; ++i) {
    EXPECT_EQ(out0[i], 0);
    EXPECT_EQ(out1[i], 0);
  }
  Core mono;
  mono.set(param::kScale, 1);
  const std::vector<double> in = tone(452, 0.6, 48000);
  std::vector<double> a, b;
  mono.run(in, in, a, b);
  // Equal inputs must give bit-identical channels, so this comparison has no tolerance.
  EXPECT_EQ(a, b);
}

TEST(TuneCore, FiltersAtRestOnlyWhenEveryStateIsZero) {
  Core c;
  EXPECT_TRUE(c.core.filtersAtRest());
  // Rest means exactly zero, not merely small: even 1e-31, which is below the flush limit, counts
  // as motion.
  c.core.splitState[31] = 1e-31;
  EXPECT_FALSE(c.core.filtersAtRest());
  c.core.splitState[31] = 0;
  c.core.out.shapeState[15] = std::nan("");
  EXPECT_FALSE(c.core.filtersAtRest());
  c.core.flushShapeState();  // a NaN's magnitude is not above 1e-30 either
  EXPECT_TRUE(c.core.filtersAtRest());
  // The limit itself is tested, with a negative sign: a magnitude of exactly 1e-30 is not above
  // the limit, so the flush clears it.
  c.core.out.shapeState[15] = -1e-30;
  EXPECT_FALSE(c.core.filtersAtRest());
  c.core.flushShapeState();
  EXPECT_TRUE(c.core.filtersAtRest());
}

TEST(TuneCore, ABlownLowCutSilencesItsBlockAndRestarts) {
  Core c;
  c.core.settings.lowCutOn = 1;
  // An unstable section: the state grows past 1e30 within the block.
  for (auto& section : c.core.filters.lowCut) section = {1, 0, 0, -2.5, 0};
  const std::vector<double> in = tone(220, 128.0 / 48000, 48000);
  std::vector<double> out0(128), out1(128);
  c.core.correctBlock(in.data(), in.data(), out0.data(), out1.data(), 0, 128);
  // Zeroing the state alone would not do. The block's filtered output and the input ring must be
  // zero too, or the huge values would live on in the history that later blocks read.
  for (double v : c.core.lowCutState) EXPECT_EQ(v, 0);
  for (double v : c.core.lowCutOutL) EXPECT_EQ(v, 0);
  for (std::size_t i = 0; i < 128; ++i) EXPECT_EQ(c.core.inputRingL[i], 0);
}

TEST(TuneCore, TransientGuardRepairsAClickInsideAVoicedRun) {
  // The pass without a click is the control: a steady tone must cause no repair at all, otherwise
  // the guard would be altering ordinary voice.
  for (bool click : {false, true}) {
    Core c;
    c.set(param::kEngine, 4);
    const std::vector<double> clean = tone(220, 1.0, 48000);
    std::vector<double> in = clean;
    constexpr std::size_t kClick = 44000;  // still inside the input rings at the end
    if (click) {
      // Four samples alternate between +0.9 and -0.9, starting positive because 44000 is even.
      for (std::size_t i = kClick; i < kClick + 4; ++i) in[i] += (i & 1) ? -0.9 : 0.9;
    }
    std::vector<double> out0, out1;
    c.run(in, in, out0, out1);
    if (!click) {
      EXPECT_EQ(c.core.out.repairedCount, 0);
      continue;
    }
    EXPECT_GE(c.core.out.repairedCount, 1);
    const double end = c.core.out.repairedEnd[static_cast<int>(c.core.out.repairedHead)];
    EXPECT_GE(end, static_cast<double>(kClick) - 64);
    // The rings the grains read hold the voice without the click; the
    // untouched copy keeps it for the output.
    double repairedError = 0, untouchedError = 0;
    for (std::size_t i = kClick; i < kClick + 4; ++i) {
      // The mask turns an absolute sample number into a ring index. In a ring of 16384, sample
      // 44000 sits at 44000 - 2 * 16384 = 11232, and it survives because only 4000 samples follow
      // it.
      const std::size_t m = i & c.core.delayRingMask;
      repairedError = std::max(repairedError, std::fabs(c.core.inputRingL[m] - clean[i]));
      untouchedError = std::max(untouchedError, std::fabs(c.core.auxRing0[m] - clean[i]));
    }
    // The click added 0.9, so an error above 0.8 shows that the untouched copy still has it, while
    // the repaired ring must be within 0.1 of the clean tone.
    EXPECT_GT(untouchedError, 0.8);
    EXPECT_LT(repairedError, 0.1);
  }
}

TEST(TuneCore, ConsonantsResampleUnvoicedSoundOnlyWhenOn) {
  for (double on : {0.0, 1.0}) {
    Core c;
    c.set(param::kConsonants, on);
    c.set(param::kFcorr, 0);
    // An octave of transposition makes resampled noise differ from the plain delayed input;
    // without a shift the two settings would be harder to tell apart.
    c.set(param::kTranspose, 12);
    std::vector<double> in(48000);
    uint32_t seed = 1;
    for (double& v : in) {
      // The unsigned arithmetic wraps modulo 2^32, which gives the same noise on each run. From
      // seed 1 the next value is 1015568748, which scales to about -0.0527; the samples stay
      // within -0.1 and 0.1.
      seed = seed * 1664525u + 1013904223u;
      v = 0.2 * (static_cast<double>(seed) / 4294967296.0 - 0.5);
    }
    std::vector<double> out0, out1;
    c.run(in, in, out0, out1);
    const auto latency = static_cast<std::size_t>(c.core.settings.latencySamples);
    std::size_t same = 0;
    for (std::size_t i = 24000; i < in.size(); ++i) {
      // Counts outputs that equal the delayed input after rounding to float. With consonants off
      // all 24000 must match; with them on fewer than 2400 may, which leaves room for chance
      // matches.
      same += out0[i] == static_cast<double>(static_cast<float>(in[i - latency])) ? 1 : 0;
    }
    if (on == 0) {
      EXPECT_EQ(same, in.size() - 24000);
    } else {
      EXPECT_LT(same, (in.size() - 24000) / 10);
    }
  }
}

TEST(TuneCore, EveryRateRendersFiniteAndCorrects) {
  struct Case {
    double rate, engine;
  } cases[] = {{8000, 1}, {22050, 2}, {44100, 1}, {96000, 2}, {8000, 4}, {44100, 9}, {96000, 5}, {22050, 25}};
  for (const Case& k : cases) {
    Core c(k.rate, 256);
    c.set(param::kEngine, k.engine);
    c.set(param::kScale, 1);
    std::vector<double> out0, out1;
    // At 8 kHz the tone and its target are an octave lower. The ratio 226 / 220 equals 452 / 440,
    // so each rate starts the same 46.6 cents sharp.
    const std::vector<double> in = tone(k.rate >= 16000 ? 452 : 226, 1.0, k.rate);
    c.run(in, in, out0, out1, 256);
    for (double v : out0) ASSERT_TRUE(std::isfinite(v)) << k.rate << " engine " << k.engine;
    EXPECT_GT(c.core.marks.markCount, 50) << k.rate;
    // Pitch accuracy is asserted for engines 1 and 2; the later engines are held to finite output
    // and a working mark tracker here.
    if (k.engine <= 2) {
      const double expected = k.rate >= 16000 ? 440 : 220;
      const auto n = static_cast<std::size_t>(std::lround(k.rate / 10));
      // The window is the last tenth of a second, less one sample, so its length in samples
      // follows the rate: 800 at 8 kHz and 9600 at 96 kHz.
      const double f = peakFrequency(out0, in.size() - n - 1, n, k.rate, expected);
      EXPECT_LT(std::fabs(cents(f, expected)), 5) << k.rate << ": " << f;
    }
  }
}

// The core's fourth- and second-order sections against
// scipy.signal.butter(N, fc, btype, fs=rate, output='sos') magnitudes
// (sosfreqz at 100, 1000, 3000, 6000, 9000 and 15000 Hz), captured here.
// The divisors 1.0824 and 2.6132 round twice the Butterworth Qs, hence the
// tolerance.
TEST(TuneCore, FilterDesignsMatchButterworthMagnitudes) {
  // Evaluates the transfer function on the unit circle, where z1 stands for a delay of one sample
  // at frequency f. The sections run in series, so their complex responses multiply before the
  // magnitude is taken.
  const auto magnitude = [](const BiquadCoeffs* sections, int count, double f, double rate) {
    std::complex<double> h = 1;
    const std::complex<double> z1 = std::polar(1.0, -kTwoPi * f / rate);
    for (int k = 0; k < count; ++k) {
      const BiquadCoeffs& c = sections[k];
      h *= (c.b0 + c.b1 * z1 + c.b2 * z1 * z1) / (1.0 + c.a1 * z1 + c.a2 * z1 * z1);
    }
    return std::abs(h);
  };
  // The second core is needed because the anti-alias corner follows the rate: it is 2756.25 Hz at
  // 44.1 kHz, so the response at 3000 Hz is already down to 0.577 instead of 0.707.
  Core c48, c44(44100);
  c48.set(param::kEngine, 25);
  c48.set(param::kPro, 1);
  c48.set(param::kLowCut, 3);  // 80 Hz
  ASSERT_EQ(c48.core.settings.lowCutHz, 80);
  struct Case {
    const char* name;
    const BiquadCoeffs* sections;
    int count;
    double rate;
    double scipy[6];
  } cases[] = {
      {"split low 6 kHz", c48.core.filters.splitLow.data(), 2, 48000,
       {1, 0.999999803478, 0.998588926009, 0.707106781187, 0.146097187869, 0.00586759500078}},
      {"split high 6 kHz", c48.core.splitHigh, 2, 48000,
       {6.23393239147e-08, 0.000626931636292, 0.0531051490182, 0.707106781187, 0.989270241995, 0.999982785516}},
      {"anti-alias 48 kHz", c48.core.detector.antiAlias, 2, 48000,
       {0.999999999999, 0.999930519088, 0.707106781187, 0.0531051490182, 0.00785350281886, 0.000312045174671}},
      {"anti-alias 44.1 kHz", c44.core.detector.antiAlias, 2, 44100,
       {0.999999999999, 0.999862861033, 0.57655152226, 0.036338250742, 0.00504594718799, 0.000142417539527}},
      {"shaping 1500 Hz", &c48.core.shapeHp1500, 1, 48000,
       {0.00441599718175, 0.404924957832, 0.971235505555, 0.998405493285, 0.999764039546, 0.999990621626}},
      {"shaping 3000 Hz", &c48.core.shapeHp3000, 1, 48000,
       {0.00108269428979, 0.107941948654, 0.707106781187, 0.974425541669, 0.996096107629, 0.99984401391}},
      {"low cut 80 Hz", c48.core.filters.lowCut.data(), 2, 48000,
       {0.925384507203, 0.999999999171, 1, 1, 1, 1}},
  };
  const double at[6] = {100, 1000, 3000, 6000, 9000, 15000};
  for (const Case& k : cases) {
    for (int i = 0; i < 6; ++i) {
      const double m = magnitude(k.sections, k.count, at[i], k.rate);
      // The relative part governs the passband and the absolute part the deep stopband. The high
      // split at 100 Hz is about 6.2e-8, where 2e-4 of the value would allow only 1.2e-11.
      EXPECT_NEAR(m, k.scipy[i], 2e-4 * k.scipy[i] + 1e-9) << k.name << " at " << at[i] << " Hz";
    }
  }
}

// The shell skips the core during long digital silence once idleReady() says
// nothing is left in motion, and advances its clocks with advanceIdle().
TEST(TuneCore, SettlesAfterSilenceAndResumesAfterSkippedBlocks) {
  for (double engine : {1.0, 2.0, 4.0}) {
    Core c;
    c.set(param::kEngine, engine);
    c.set(param::kScale, 1);
    const std::vector<double> voice = tone(452, 0.5, 48000);
    std::vector<double> out0, out1;
    c.run(voice, voice, out0, out1);
    EXPECT_FALSE(c.core.idleReady());
    const std::vector<double> silence(48000, 0.0);
    // The same Core goes on from the voice into silence, so this run has to drain the rings and
    // filter states that the voice filled.
    c.run(silence, silence, out0, out1);
    ASSERT_TRUE(c.core.idleReady()) << "engine " << engine;
    for (std::size_t i = 24000; i < silence.size(); ++i) ASSERT_EQ(out0[i], 0) << engine;
    const double before = c.core.inputClock, blocks = c.core.detector.blockCount;
    for (int k = 0; k < 100; ++k) c.core.advanceIdle(128);
    // One hundred skipped blocks of 128 move the clock by 12800 samples and the detector by 100
    // blocks. The two must advance together, since block records are looked up by time.
    EXPECT_EQ(c.core.inputClock, before + 12800);
    EXPECT_EQ(c.core.detector.blockCount, blocks + 100);
    EXPECT_TRUE(c.core.idleReady());
    // The voice returns: it is picked up and corrected again.
    const std::vector<double> again = tone(452, 1.0, 48000);
    c.run(again, again, out0, out1);
    for (double v : out0) ASSERT_TRUE(std::isfinite(v));
    const double expected = 440;
    const double f = peakFrequency(out0, again.size() - 8192, 8192, 48000, expected);
    EXPECT_LT(std::fabs(cents(f, expected)), 3) << "engine " << engine << ": " << f;
  }
}

TEST(TuneCore, NothingAllocates) {
  Core c;
  c.set(param::kScale, 1);
  std::vector<double> out0, out1;
  const std::vector<double> in = tone(452, 0.3, 48000);
  std::vector<double> warm0, warm1;
  // The warm-up run and the assign calls come before the counter exists, so that any first-use
  // allocation and the growth of the output vectors are not counted.
  c.run(in, in, warm0, warm1);
  out0.assign(in.size(), 0.0);
  out1.assign(in.size(), 0.0);
  const zent::test::CountAllocations count;
  for (std::size_t at = 0; at + 128 <= in.size(); at += 128) {
    // Calling correctBlock directly keeps the driver's vector handling out of the count. The
    // pointers advance while the offset stays 0; 14400 samples make 112 whole blocks and the last
    // 64 samples are left out.
    c.core.correctBlock(in.data() + at, in.data() + at, out0.data() + at, out1.data() + at, 0, 128);
  }
  EXPECT_EQ(count.count(), 0);
}

}  // namespace
}  // namespace zent::tune::main
