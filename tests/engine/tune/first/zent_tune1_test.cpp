// "zent-tune-1" in process: buffer sizes and latency by hand, the delayed dry
// path bit for bit, note choice and correction read from the tracking state
// on generated voices, the detector against the generators' frequencies,
// meter records, the block rules and the real-time rules.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/registry/registry.h"
#include "engine/tune/first/geometry.h"
#include "engine/tune/first/state_slots.h"
#include "engine/tune/processor/tune_processor.h"
#include "tests/engine/processors/harness.h"
#include "tests/engine/tune/first/sung_tone.h"
#include "tests/engine/tune/tune_blocks.h"
#include "tests/support/allocation_counter.h"

namespace zent::tune::first {
namespace {

using zent::test::Param;
using zent::tune::test::centsToRatio;
using zent::tune::test::sungTone;

constexpr double kRate = 48000;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Converts a note number to Hz, with 69 at 440 Hz and twelve notes to the octave; note 57 is 220
// Hz. Fractions are allowed, so 57.4 is 40 cents above note 57.
double hz(double note) { return 440 * std::pow(2.0, (note - 69) / 12); }

std::unique_ptr<dsp::Processor> tuner(const std::vector<Param>& params, double rate = kRate, int maxFrames = 512) {
  return zent::test::makePrepared("zent-tune-1", params, maxFrames, rate);
}

// The cast is to a reference, so a processor of another type throws instead of giving a null
// pointer.
TuneProcessor& tune(dsp::Processor& p) { return dynamic_cast<TuneProcessor&>(p); }

// Reads one number of the tracking state by its slot index. The index is not checked against the
// 160 slots, so callers pass the named constants.
double slot(dsp::Processor& p, int index) {
  int count = 0;
  const double* s = tune(p).historyBuffer(&count);
  EXPECT_EQ(count, 160);
  return s[index];
}

std::vector<std::vector<double>> run(dsp::Processor& p, const std::vector<std::vector<double>>& in, int block,
                                     int outputs = 2, const std::function<void(dsp::Processor&, int)>& after = {}) {
  return zent::tune::test::runTune(p, in, block, outputs, after);
}

TEST(ZentTune1Geometry, SizesFollowTheRate) {
  struct Case {
    double rate, decimation, analysisRate, maxLatency, delayRing, wetRing, filterDelay, fftMax, decimatedRing, lagCount,
        hop, tail, consonant;
  };
  // Several columns follow from the rate. At 48000 Hz the analysis rate is 48000 / 4 = 12000, the
  // hop is 16 analysis samples or 16 * 4 = 64, and the consonant grain is 2.5 ms or 120 samples.
  // The lag count is the analysis rate over 32, rounded up, plus 14: 375 + 14 = 389.
  const Case cases[] = {
      {48000, 4, 12000, 1980, 16384, 16384, 7, 2048, 2048, 389, 64, 16384, 120},
      {44100, 4, 11025, 1820, 16384, 16384, 7, 2048, 2048, 359, 64, 16384, 110},
      {96000, 8, 12000, 3960, 32768, 32768, 13, 2048, 2048, 389, 128, 32768, 240},
      {22050, 2, 11025, 911, 8192, 8192, 3, 2048, 2048, 359, 32, 8192, 55},
      {8000, 1, 8000, 330, 4096, 4096, 0, 1024, 1024, 264, 16, 4096, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    const Geometry g = firstGeometry(c.rate);
    EXPECT_EQ(g.decimation, c.decimation);
    EXPECT_EQ(g.analysisRate, c.analysisRate);
    EXPECT_EQ(g.maxLatency, c.maxLatency);
    EXPECT_EQ(g.delayRingSize, c.delayRing);
    EXPECT_EQ(g.wetRingSize, c.wetRing);
    EXPECT_EQ(g.filterDelay, c.filterDelay);
    EXPECT_EQ(g.fftSizeMax, c.fftMax);
    EXPECT_EQ(g.decimatedRingSize, c.decimatedRing);
    EXPECT_EQ(g.lagCount, c.lagCount);
    EXPECT_EQ(g.hopSize, c.hop);
    EXPECT_EQ(g.tailSamples, c.tail);
    EXPECT_EQ(g.consonantGrain, c.consonant);
    // The grain buffers hold at least 5 * ceil(rate / 32) + 8 samples and a
    // grain of 2.5 times the longest period on both sides.
    const double v = std::ceil(c.rate / 32);
    EXPECT_GE(g.grainScratch, 5 * v + 8);
    // This is the stricter of the two bounds. At 48000 Hz the first asks for 5 * 1500 + 8 = 7508
    // samples and this one for 5 * (1500 + 8) + 1 = 7541.
    EXPECT_GE(g.grainScratch, 2 * 2.5 * (std::ceil(c.rate / 32) + 2 * c.decimation) + 1);
  }
}

TEST(ZentTune1Latency, FollowsModeAndTypeAtOnce) {
  struct Case {
    double rate, mode, type;
    int latency;
  };
  // NaN for the mode or the type gives the same latency as 1 does. Fractions are rounded, so mode
  // 0.5 with type 1.49 also gives the 874 of mode 1 and type 1, and values outside the range still
  // give a definite latency.
  const Case cases[] = {
      {48000, 1, 1, 874},      {48000, 0, 4, 1500}, {48000, 2, 1, 128}, {48000, 1, kNaN, 874},
      {44100, 1, 1, 802},      {44100, 0, 4, 1379}, {44100, 2, 1, 118}, {48000, kNaN, 1, 874},
      {48000, 0.5, 1.49, 874}, {48000, -3, 9, 686}, {48000, 1, 0, 550},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " mode " + std::to_string(c.mode) + " type " + std::to_string(c.type));
    auto p = tuner({}, c.rate);
    // Starts after the processor is built, so that just the two parameter changes and the latency
    // query are counted. No block is processed in between: the new latency has to be there at
    // once.
    zent::test::CountAllocations count;
    p->setParameter(p->parameterIndex("mode", 4), c.mode);
    p->setParameter(p->parameterIndex("type", 4), c.type);
    EXPECT_EQ(p->latency(), c.latency);
    EXPECT_EQ(count.count(), 0);
  }
}

TEST(ZentTune1Parameters, TableAndIndices) {
  auto p = tuner({});
  EXPECT_EQ(p->parameters().size(), 63);
  // Names are passed with their length, which has to match the text.
  EXPECT_EQ(p->parameterIndex("key", 3), 0);
  EXPECT_EQ(p->parameterIndex("note11", 6), 13);
  EXPECT_EQ(p->parameterIndex("consonants", 10), 41);
  EXPECT_EQ(p->parameterIndex("vibMode", 7), 62);
  EXPECT_EQ(p->parameterIndex("midiNote", 8), 48);
  EXPECT_EQ(p->parameters().values[48], -1);
  EXPECT_EQ(p->parameterIndex("studioLook", 10), -1);
  EXPECT_TRUE(p->hasMeters());
  EXPECT_FALSE(p->carriesState());
  // Processing a block clears the changed flag. This has to happen first, so that the flag staying
  // false below shows that the indices 63 and -1, just outside 0 to 62, were ignored.
  run(*p, {std::vector<double>(256, 0.0)}, 128);
  EXPECT_FALSE(p->parameters().changed);
  p->setParameter(63, 1);
  p->setParameter(-1, 1);
  EXPECT_FALSE(p->parameters().changed);
}

// With "mix" 0 the output is the input delayed by the latency, rounded to
// single precision, on every channel layout.
TEST(ZentTune1, MixZeroIsTheDelayedInput) {
  const int frames = 24000;
  std::vector<double> left = sungTone([](double t) { return 200 + 40 * t; }, frames);
  std::vector<double> right = zent::test::noise(5, 0.3, frames);
  for (double mode : {0.0, 1.0, 2.0}) {
    for (int layout = 0; layout < 3; ++layout) {  // stereo, mono to two outputs, mono to one
      SCOPED_TRACE("mode " + std::to_string(mode) + " layout " + std::to_string(layout));
      auto p = tuner({{"mix", 0}, {"mode", mode}});
      const int latency = p->latency();
      const std::vector<std::vector<double>> in =
          layout == 0 ? std::vector<std::vector<double>>{left, right} : std::vector<std::vector<double>>{left};
      // Blocks of 100 frames do not line up with the hop of 64, so the delay is also checked
      // across uneven boundaries.
      const auto out = run(*p, in, 100, layout == 2 ? 1 : 2);
      for (size_t c = 0; c < out.size(); ++c) {
        // With one input channel, both outputs are compared with that channel.
        const std::vector<double>& source = in[std::min(c, in.size() - 1)];
        for (int i = 0; i < frames; ++i) {
          // The first frames, as many as the latency, are zero. With a latency of 874, output
          // frame 874 is input frame 0.
          const double expected = i >= latency ? static_cast<float>(source[static_cast<size_t>(i - latency)]) : 0.0;
          ASSERT_EQ(out[c][static_cast<size_t>(i)], expected) << "channel " << c << " frame " << i;
        }
      }
    }
  }
}

// The tracking state after a steady voice: target note and correction with
// "retune" 0 on the chromatic scale.
struct Steady {
  double target, correction, inputHz, targetHz, note, cents;
};

// Plays a constant pitch and returns the state at the end of the run. The default 0.6 s are 28800
// frames or 225 full blocks of 128. The target and the correction come from the tracking state in
// semitones, the other four values from the meter record.
Steady steady(double f0, const std::vector<Param>& params, double seconds = 0.6) {
  auto p = tuner(params);
  const auto voice = sungTone([f0](double) { return f0; }, static_cast<int>(seconds * kRate));
  run(*p, {voice}, 128);
  const MeterRecord* m = tune(*p).statusBlock();
  return {slot(*p, kTargetNote), slot(*p, kCorrection), m->values[0], m->values[1], m->values[2], m->values[3]};
}

TEST(ZentTune1Correction, ASteadyVoiceIsPulledToItsNote) {
  const std::vector<Param> chromatic = {{"retune", 0}, {"key", 0}, {"scale", 0}};
  const Steady exact = steady(220, chromatic);
  EXPECT_EQ(exact.target, 57);
  EXPECT_NEAR(exact.correction, 0, 0.01);
  // 40 cents above note 57 is 57.4, so the correction is 57 - 57.4 = -0.4 semitones. The meter
  // shows the same amount in cents.
  const Steady sharp = steady(220 * centsToRatio(40), chromatic);
  EXPECT_EQ(sharp.target, 57);
  EXPECT_NEAR(sharp.correction, -0.4, 0.01);
  // The meter record of the sharp voice, worked by hand: 225.14 Hz in,
  // 220 Hz out, note 57, -40 cents.
  EXPECT_NEAR(sharp.inputHz, 225.139, 0.3);
  EXPECT_NEAR(sharp.targetHz, 220, 0.3);
  EXPECT_EQ(sharp.note, 57);
  EXPECT_NEAR(sharp.cents, -40, 1);
}

TEST(ZentTune1Correction, ANoteLeftAsSungIsNotCorrected) {
  // A (pitch class 9) set to "leave": no correction, but the target note
  // follows the nearest semitone.
  const Steady left = steady(220 * centsToRatio(30), {{"retune", 0}, {"note9", 3}});
  EXPECT_EQ(left.target, 57);
  // Compared exactly, although the voice is 30 cents sharp: a note that is left alone gets no
  // correction, not a small one.
  EXPECT_EQ(left.correction, 0);
}

TEST(ZentTune1Correction, FlexLeavesLargeDeviations) {
  // flex 1: F = 0.15, full = 0.09; the weight is 1, 0.5 and 0 for 5, 12 and
  // 20 cents.
  struct Case {
    double cents, correction;
  };
  // The weight falls linearly from 1 at 9 cents to 0 at 15. For 12 cents it is (0.15 - 0.12) /
  // (0.15 - 0.09) = 0.5, and half of -0.12 is -0.06. At 5 cents the full -0.05 applies.
  for (const Case& c : {Case{5, -0.05}, Case{12, -0.06}, Case{20, 0}}) {
    SCOPED_TRACE(c.cents);
    const Steady s = steady(220 * centsToRatio(c.cents), {{"retune", 0}, {"flex", 1}});
    EXPECT_EQ(s.target, 57);
    EXPECT_NEAR(s.correction, c.correction, 0.008);
  }
}

TEST(ZentTune1Correction, HysteresisHoldsTheTargetNote) {
  // 57.4 for 0.4 s, then 57.55 (nearest 58, within 0.15 of the held 57's
  // side), then 57.7 (beyond it).
  const auto voice = [](double upper) {
    return sungTone([upper](double t) { return hz(t < 0.4 ? 57.4 : upper); }, static_cast<int>(0.9 * kRate));
  };
  // 57.55 is nearer to 58, yet the held note stays 57 and the correction is 57 - 57.55 = -0.55. At
  // 57.7 the target moves to 58 and the correction turns positive, +0.3.
  for (const auto& [upper, expected] : {std::pair{57.55, 57.0}, std::pair{57.7, 58.0}}) {
    SCOPED_TRACE(upper);
    auto p = tuner({{"retune", 0}});
    run(*p, {voice(upper)}, 128);
    EXPECT_EQ(slot(*p, kTargetNote), expected);
    EXPECT_NEAR(slot(*p, kCorrection), expected - upper, 0.01);
  }
}

TEST(ZentTune1Correction, AShortGapKeepsTheTargetAndALongOneClearsIt) {
  for (const auto& [gap, expected] : {std::pair{0.15, 57.0}, std::pair{0.35, -1.0}}) {
    SCOPED_TRACE(gap);
    auto p = tuner({{"retune", 0}});
    // Voice for 0.4 s, then silence; the target is read after the gap.
    const double g = gap;
    auto voice = sungTone([](double t) { return t < 0.4 ? 220.0 : 0.0; }, static_cast<int>((0.4 + g) * kRate), kRate,
                          0.3, false);
    // Walks backwards from the last voiced sample, which becomes 0, over 960 samples, so the voice
    // does not end in a step.
    for (int i = 0; i < 960; ++i) voice[static_cast<size_t>(0.4 * kRate) - 1 - i] *= i / 960.0;  // 20 ms fade
    // A breath of noise keeps the gap out of the idle path.
    auto breath = zent::test::noise(3, 1e-4, static_cast<int>(voice.size()));
    for (size_t i = static_cast<size_t>(0.4 * kRate); i < voice.size(); ++i) voice[i] = breath[i];
    // Overwritten on each callback, so after the run it holds the target note as last seen in the
    // gap. The value -1 means that no note is held.
    double seen = 57;
    run(*p, {voice}, 128, 2, [&](dsp::Processor& q, int) { seen = slot(q, kTargetNote); });
    EXPECT_EQ(seen, expected);
  }
}

TEST(ZentTune1Correction, TransitionGlidesOver4800Samples) {
  // 57.3 then 58.2: the correction moves from -0.3 to -0.2 along a
  // smoothstep that starts at the note change and lasts 100 ms.
  auto p = tuner({{"retune", 0}, {"transition", 100}});
  const auto voice = sungTone([](double t) { return hz(t < 0.4 ? 57.3 : 58.2); }, static_cast<int>(0.8 * kRate));
  // Here -1 stands for not seen yet. The callback records the start of the latest transition, the
  // last hop at which it was active and the first hop at which it had ended.
  double start = -1, doneHop = -1, lastActiveHop = -1;
  // Blocks of 64 frames match the hop at 48 kHz, so the state can be looked at hop by hop. The hop
  // count includes the hop just done, hence hops - 1 when turning it into a sample position.
  run(*p, {voice}, 64, 2, [&](dsp::Processor& q, int) {
    const double hops = slot(q, kHopCount);
    if (slot(q, kTransitionActive) == 1) {
      // A new start means another transition has begun, so an end found for the earlier one no
      // longer counts.
      if (slot(q, kTransitionStart) != start) doneHop = -1;
      start = slot(q, kTransitionStart);
      lastActiveHop = (hops - 1) * 64;
    } else if (start >= 0 && doneHop < 0) {
      doneHop = (hops - 1) * 64;
    }
  });
  // The pitch changes at sample 19200; the lower limit of 18720 lets the change be noticed up to
  // 10 ms early. The next two checks enclose the length: 100 ms are 4800 samples, so a hop less
  // than that after the start may still be active and one at or beyond it may not.
  ASSERT_GE(start, 0.39 * kRate);
  EXPECT_LT(lastActiveHop - start, 4800);
  EXPECT_GE(doneHop - start, 4800);
  EXPECT_EQ(slot(*p, kTargetNote), 58);
  EXPECT_NEAR(slot(*p, kCorrection), -0.2, 0.01);
}

TEST(ZentTune1Detector, TonesAcrossTheRangeWithinFiveCents) {
  for (double f : {55.0, 82.4, 110.0, 196.0, 330.0, 523.3, 880.0, 1400.0}) {
    SCOPED_TRACE(f);
    auto p = tuner({{"type", 3}});
    const auto tone = sungTone([f](double) { return f; }, static_cast<int>(0.6 * kRate), kRate, 0.3, false);
    run(*p, {tone}, 128);
    const MeterRecord* m = tune(*p).statusBlock();
    // 1200 * log2 of the ratio is the error in cents. Five cents are about 0.16 Hz at 55 Hz but
    // 2.5 Hz at 880 Hz, so the check is equally strict across the range.
    EXPECT_NEAR(1200 * std::log2(m->values[0] / f), 0, 5);
    // Value 5 of the record matches the type that was set.
    EXPECT_EQ(m->values[5], 3);
  }
}

TEST(ZentTune1Meters, RecordsEvery2400SamplesOnTheBoundary) {
  auto p = tuner({{"retune", 0}});
  const auto voice = sungTone([](double) { return 220.0; }, 48000);
  std::vector<std::vector<double>> records;
  const int frames = static_cast<int>(voice.size());
  std::vector<double> out0(128), out1(128);
  double* outs[2] = {out0.data(), out1.data()};
  for (int start = 0; start + 100 <= frames; start += 100) {
    const double* channels[1] = {voice.data() + start};
    const dsp::InputBus bus{channels, 1};
    p->process(&bus, 1, outs, 2, 100);
    // The meters are emptied after each block, and a result of 0 ends the loop. The buffer of 32
    // values leaves room for a record of 8.
    double m[32];
    int n;
    while ((n = p->readMeters(m, 32)) > 0) records.emplace_back(m, m + n);
  }
  // 100-frame blocks reach a multiple of 128 every 32 blocks (3200 samples).
  EXPECT_EQ(records.size(), static_cast<size_t>(frames / 3200));
  // As many records were published as were read, so none was lost on the way.
  EXPECT_EQ(tune(*p).counter(), records.size());
  ASSERT_FALSE(records.empty());
  const std::vector<double>& last = records.back();
  ASSERT_EQ(last.size(), 8u);
  EXPECT_NEAR(last[0], 220, 0.5);
  EXPECT_NEAR(last[1], 220, 0.5);
  EXPECT_EQ(last[2], 57);
  EXPECT_NEAR(last[3], 0, 1);
  EXPECT_GE(last[4], 0);  // the clarity of the frame centred on the hop, 0 while it is not analysed
  EXPECT_LE(last[4], 1);
  EXPECT_EQ(last[5], 1);
  EXPECT_EQ(last[6], 0);
  EXPECT_EQ(last[7], 0);
}

TEST(ZentTune1Meters, SilenceIsPublishedOnceThenOnlyChanges) {
  auto p = tuner({});
  run(*p, {std::vector<double>(48000, 0.0)}, 128);
  // One second of silence would hold many record intervals, but a record that repeats the last one
  // is not published again.
  EXPECT_EQ(tune(*p).counter(), 1u);
  const MeterRecord* m = tune(*p).statusBlock();
  EXPECT_EQ(m->values[0], 0);
  // A note of -1 stands for no note.
  EXPECT_EQ(m->values[2], -1);
  EXPECT_EQ(m->values[8], 1);
}

TEST(ZentTune1Blocks, IdlePathAfterLongSilence) {
  auto p = tuner({});
  const std::vector<double> zeros(40000, 0.0);
  const auto out = run(*p, {zeros}, 128);
  for (double v : out[0]) ASSERT_EQ(v, 0);
  // The idle path has to move the counters on as if the blocks had been analysed, or the positions
  // would be wrong when sound returns. 40000 input samples give 40000 / 4 = 10000 decimated ones
  // and 10000 / 32 - 1 = 311 frames in whole numbers.
  EXPECT_EQ(slot(*p, kInputClock), 40000);
  EXPECT_EQ(slot(*p, kDecimatedCount), 10000);
  EXPECT_EQ(slot(*p, kFramesWritten), 10000 / 32 - 1);
  // The hops catch up with the frames the analysis would have made.
  EXPECT_GT(slot(*p, kHopCount), 30000 / 64);
}

TEST(ZentTune1Blocks, NonFiniteInputCountsAsZero) {
  auto p = tuner({});
  std::vector<double> x(256, 0.0);
  x[10] = kNaN;
  x[20] = std::numeric_limits<double>::infinity();
  const auto out = run(*p, {x}, 128);
  // Side value 0 counts the replaced input samples, here the NaN and the infinity. Side value 1
  // belongs to the output and stays 0, since the bad values did not get through.
  EXPECT_EQ(tune(*p).sideValue(0), 2);
  EXPECT_EQ(tune(*p).sideValue(1), 0);
  for (double v : out[0]) ASSERT_EQ(v, 0);
}

TEST(ZentTune1Blocks, NonFiniteOutputSilencesTheBlockAndResets) {
  auto p = tuner({});
  const auto voice = sungTone([](double) { return 220.0; }, 24000);
  run(*p, {voice}, 128);
  // The value is finite as a double, so the input check lets it pass, but it overflows when the
  // output is rounded to single precision.
  std::vector<double> huge(4096, 1e300);  // beyond single precision once it leaves the delay
  const auto out = run(*p, {huge}, 128);
  EXPECT_GT(tune(*p).sideValue(1), 0);
  // A block is silenced as a whole, so the count grows by 128 frames * 2 outputs = 256 at a time.
  EXPECT_EQ(std::fmod(tune(*p).sideValue(1), 256), 0);
  // The first 2048 frames are left out because voice from before may still come out of the delay
  // there.
  for (size_t i = 2048; i < out[0].size(); ++i) ASSERT_EQ(out[0][i], 0) << i;
  // Preparing again also sets the counter back to 0.
  p->prepare(512, kRate);
  EXPECT_EQ(tune(*p).sideValue(1), 0);
}

TEST(ZentTune1Blocks, MixChangeRampsOver128Samples) {
  // The shift of five semitones makes the wet signal differ from the dry one, which the last check
  // of this test depends on.
  auto p = tuner({{"mode", 2}, {"transpose", 5}});
  const int latency = p->latency();
  const auto voice = sungTone([](double) { return 220.0; }, 48000);
  run(*p, {std::vector<double>(voice.begin(), voice.begin() + 24000)}, 128);
  p->setParameter(p->parameterIndex("mix", 3), 0);
  const std::vector<double> rest(voice.begin() + 24000, voice.end());
  const auto out = run(*p, {rest}, 128);
  // From the 128th sample of the change on, the output is the delayed input.
  for (int i = 127; i < 24000; ++i) {
    // The second run continues the same processor, so output frame i belongs to voice frame 24000
    // + i, less the latency.
    ASSERT_EQ(out[0][static_cast<size_t>(i)], static_cast<float>(voice[static_cast<size_t>(24000 + i - latency)])) << i;
  }
  // At least one early sample has to differ from the dry signal. Otherwise the mix would have
  // jumped to 0 instead of ramping.
  bool differs = false;
  for (int i = 0; i < 126; ++i) {
    differs = differs ||
              out[0][static_cast<size_t>(i)] != static_cast<float>(voice[static_cast<size_t>(24000 + i - latency)]);
  }
  EXPECT_TRUE(differs);
}

TEST(ZentTune1Blocks, OversizedBlocksAndUnpreparedProcessorsGiveSilence) {
  auto p = dsp::createProcessor("zent-tune-1", 11);
  std::vector<double> x(1024, 0.5), y(1024, 7.0);
  const double* channels[1] = {x.data()};
  // The outputs start at 7, so a zero afterwards shows that the processor wrote silence and did
  // not just return.
  double* outs[1] = {y.data()};
  const dsp::InputBus bus{channels, 1};
  p->process(&bus, 1, outs, 1, 128);
  for (int i = 0; i < 128; ++i) ASSERT_EQ(y[static_cast<size_t>(i)], 0);
  p->prepare(256, kRate);
  std::fill(y.begin(), y.end(), 7.0);
  // 1024 frames are more than the 256 prepared for. The block is refused as a whole, with silence
  // over its full length and not just past the first 256 frames.
  p->process(&bus, 1, outs, 1, 1024);
  for (double v : y) ASSERT_EQ(v, 0);
  // Preparing with an infinite rate makes a processor that worked before give silence again.
  p->prepare(256, std::numeric_limits<double>::infinity());
  std::fill(y.begin(), y.end(), 7.0);
  p->process(&bus, 1, outs, 1, 128);
  for (int i = 0; i < 128; ++i) ASSERT_EQ(y[static_cast<size_t>(i)], 0);
}

TEST(ZentTune1Blocks, PrepareSizesForAtLeast128Frames) {
  // Prepared for 64 frames but run with 128. If the block counted as too large, the output would
  // be silence instead of the delayed 0.5, a value that single precision holds exactly.
  auto p = tuner({{"mix", 0}, {"mode", 2}}, kRate, 64);
  const auto out = run(*p, {std::vector<double>(256, 0.5)}, 128);
  for (int i = 128; i < 256; ++i) ASSERT_EQ(out[0][static_cast<size_t>(i)], 0.5) << i;
}

// Noise is unvoiced and bright (class 1): without consonant grains the output
// is the delayed input even fully wet; with them ("fcorr" off, an octave up)
// 2.5 ms grains read at twice the speed replace it.
TEST(ZentTune1Synthesis, ConsonantsAreResampled) {
  const auto hiss = zent::test::noise(21, 0.2, 24000);
  for (double consonants : {0.0, 1.0}) {
    SCOPED_TRACE(consonants);
    auto p = tuner({{"consonants", consonants}, {"fcorr", 0}, {"transpose", 12}});
    const int latency = p->latency();
    bool active = false;
    const auto out =
        run(*p, {hiss}, 128, 2, [&](dsp::Processor& q, int) { active = active || slot(q, kConsonantActive) == 1; });
    EXPECT_EQ(active, consonants == 1);
    // An octave up doubles the reading speed, 2^(12/12) = 2. Without consonant grains the ratio
    // stays at 1.
    EXPECT_EQ(slot(*p, kConsonantRatio), consonants == 1 ? 2 : 1);
    int same = 0;
    for (int i = 12000; i < 24000; ++i) {
      // Counts the frames that equal the delayed input bit for bit. The second half of the run is
      // compared, well past the latency, and the result has to be all 12000 frames or none.
      same += out[0][static_cast<size_t>(i)] == static_cast<float>(hiss[static_cast<size_t>(i - latency)]) ? 1 : 0;
    }
    EXPECT_EQ(same, consonants == 1 ? 0 : 12000);
    // Silence would also differ from the input, so the level is checked as well.
    EXPECT_GT(zent::test::rms(out[0], 12000, 24000), 0.05);
  }
}

TEST(ZentTune1Blocks, TheSameInputGivesTheSameBits) {
  const auto voice = sungTone([](double t) { return 180 * (1 + 0.02 * std::sin(2 * 3.14159 * 5.5 * t)); }, 48000);
  const std::vector<Param> params = {{"retune", 10}, {"life", 1}, {"cvDepth", 40}, {"transpose", 3}};
  auto a = tuner(params);
  // Two separate processors with the same settings get the same voice. The outputs are compared
  // exactly, so a state that differed between the instances and reached the sound would fail the
  // test.
  auto b = tuner(params);
  EXPECT_EQ(run(*a, {voice}, 96), run(*b, {voice}, 96));
}

// The longest grain: "Bass Instrument", no formant correction, two octaves
// down (a grain of four periods each side, clamped to 2.5).
TEST(ZentTune1Synthesis, TheLongestGrainFitsItsBuffers) {
  auto p = tuner({{"type", 4}, {"fcorr", 0}, {"transpose", -24}, {"retune", 0}});
  // A period at 34 Hz is 48000 / 34 = 1412 samples, close to the longest one of 48000 / 32 = 1500
  // that the buffers are sized for.
  const auto voice = sungTone([](double) { return 34.0; }, static_cast<int>(1.5 * kRate), kRate, 0.5);
  const auto out = run(*p, {voice}, 128);
  EXPECT_GT(slot(*p, kRunCount), 0);
  // 2.5 periods are about 3529 samples, and the check allows 5 percent less, or 3353. This shows
  // that the run really reached the clamped length.
  EXPECT_GT(slot(*p, kLastGrainSpan), 2.5 * kRate / 34 * 0.95);
  double energy = 0;
  for (double v : out[0]) {
    ASSERT_TRUE(std::isfinite(v));
    energy += v * v;
  }
  EXPECT_GT(energy, 0);
}

}  // namespace
}  // namespace zent::tune::first
