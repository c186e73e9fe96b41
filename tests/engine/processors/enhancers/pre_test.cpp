// "zent-pre": exact latency at every engine and rate, unity level and the
// models' harmonics, block independence, meters, careless input and memory
// exhaustion in prepare.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "engine/mix/make_processor.h"
#include "engine/processors/enhancers/preamp_model.h"
#include "tests/engine/processors/enhancers/enhancer_checks.h"
#include "tests/engine/processors/harness.h"
#include "tests/support/allocation_counter.h"

namespace zent::test {
namespace {

// Runs the processor as a host would: prepare it, set parameters, push blocks through, read the
// latency and meters. Many tests prepare two instances, differ in one thing and compare whole
// outputs exactly, which relies on equal settings giving bit-identical results. The tone tests
// instead compare spectral magnitudes within decibel bounds. An instance carries its filters,
// crossfades, silence counter and meter interval from run to run, so the order and length of the
// runs are part of what is tested.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Index of the sample with the largest magnitude, so an inverted impulse is found too. The first
// one wins a tie, and an empty vector gives 0.
size_t peakIndex(const std::vector<double>& y) {
  return static_cast<size_t>(
      std::max_element(y.begin(), y.end(), [](double a, double b) { return std::fabs(a) < std::fabs(b); }) - y.begin());
}

double db(double x) { return 20 * std::log10(x); }

TEST(Pre, AnImpulseComesOutExactlyLatencySamplesLate) {
  for (double rate : {44100.0, 48000.0, 96000.0, 192000.0}) {
    for (double engine : {1.0, 2.0, 3.0}) {
      for (double model : {0.0, 2.0, 3.0}) {
        SCOPED_TRACE(testing::Message() << rate << " Hz engine " << engine << " model " << model);
        auto p = makePrepared("zent-pre", {{"engine", engine}, {"model", model}}, 128, rate);
        EXPECT_EQ(p->latency(), engine == 1.0 ? 12 : 87);
        std::vector<double> x(2048, 0.0);
        x[1000] = 1e-3;
        const Blocks run = runBlocks(*p, {{x}}, 2048, 128);
        // The mono impulse feeds both outputs, and both must peak at 1012 for engine 1 or at 1087
        // for engines 2 and 3. The two channels differ in their component values but not in delay.
        EXPECT_EQ(peakIndex(run.out[0]), 1000u + static_cast<size_t>(p->latency()));
        EXPECT_EQ(peakIndex(run.out[1]), 1000u + static_cast<size_t>(p->latency()));
      }
    }
  }
}

TEST(Pre, LatencyFollowsTheEngineValueAtOnce) {
  struct Case {
    double engine;
    int latency;
  };
  // The value is rounded first: 2.49 counts as engine 2 and 1.49 as engine 1. 3.5 rounds to 4,
  // which is no engine, and gives the latency of engine 1, as do NaN, infinity and negative
  // values.
  const Case cases[] = {{1, 12}, {2, 87}, {3, 87}, {2.49, 87}, {1.49, 12}, {3.5, 12}, {kNaN, 12}, {-2, 12}, {kInf, 12}};
  auto p = makePrepared("zent-pre", {});
  for (const Case& c : cases) {
    setParam(*p, "engine", c.engine);
    // No block is processed between the change and this reading, so the latency must come from the
    // parameter itself and not from the audio path catching up.
    EXPECT_EQ(p->latency(), c.latency) << c.engine;
  }
}

// A low-level 1 kHz tone keeps its level within the unit's trim spread.
TEST(Pre, LowLevelToneKeepsItsLevelForEveryModelAndEngine) {
  const std::vector<double> x = sine(1000, 0.01, 24000);
  for (int model = 0; model < 6; ++model) {
    for (double engine : {1.0, 2.0, 3.0}) {
      SCOPED_TRACE(testing::Message() << "model " << model << " engine " << engine);
      auto p = makePrepared("zent-pre", {{"model", double(model)}, {"engine", engine}}, 512);
      const Blocks run = runBlocks(*p, {{x, x}}, 24000, 512);
      const int lag = p->latency();
      // The bound follows the model's own component tolerance: 0.025 dB per unit of it, plus 0.002
      // dB for the measurement.
      const double tolerance = 0.025 * dsp::preampModels[static_cast<size_t>(model)].tolerance + 0.002;
      for (int c = 0; c < 2; ++c) {
        // The output window is moved by the latency and the input window shortened by it, so both
        // hold the same cycles. With a latency of 12 these are samples 12012 to 24000 against
        // 12000 to 23988.
        const double gain = toneMagnitude(run.out[static_cast<size_t>(c)], 1000, 12000 + lag, 24000) /
                            toneMagnitude(x, 1000, 12000, 24000 - lag);
        EXPECT_NEAR(db(gain), 0.0, tolerance) << "channel " << c;
      }
    }
  }
}

// Both in dB relative to the fundamental, so the overall level of the signal drops out.
struct Harmonics {
  double second, third;
};

// The window should hold whole cycles of f, as 12000 samples do with 250 cycles of 1 kHz;
// otherwise the strong fundamental leaks into the harmonics, some of which lie 100 dB lower.
Harmonics harmonicsOf(const std::vector<double>& y, double f, int from, int to) {
  const double one = toneMagnitude(y, f, from, to);
  return {db(toneMagnitude(y, 2 * f, from, to) / one), db(toneMagnitude(y, 3 * f, from, to) / one)};
}

TEST(Pre, ModelsGiveTheirHarmonicsAtTheReferenceLevel) {
  struct Case {
    double model, dbu, second, third;
  };
  // Model 3's knee starts at +14 dBu, below its +18 dBu reference level, so
  // its polynomial harmonics are measured 6 dB lower (2nd -6 dB, 3rd -12 dB;
  // its input transformer adds some third harmonic there).
  const Case cases[] = {{0, 20, -65, -80}, {1, 20, -90, -77}, {5, 20, -100, -96}, {3, 12, -48, -66}};
  for (const Case& c : cases) {
    for (double engine : {1.0, 2.0, 3.0}) {
      SCOPED_TRACE(testing::Message() << "model " << c.model << " engine " << engine);
      // Full scale corresponds to 22 dBu. 20 dBu is therefore -2 dB or an amplitude of 0.794, and
      // 12 dBu is -10 dB or 0.316.
      const std::vector<double> x = sine(1000, std::pow(10.0, (c.dbu - 22) / 20), 24000);
      auto p = makePrepared("zent-pre", {{"model", c.model}, {"engine", engine}}, 512);
      const Blocks run = runBlocks(*p, {{x}}, 24000, 512);
      for (int ch = 0; ch < 2; ++ch) {
        const Harmonics h = harmonicsOf(run.out[static_cast<size_t>(ch)], 1000, 12000, 24000);
        EXPECT_NEAR(h.second, c.second, 4.0) << "channel " << ch;
        EXPECT_NEAR(h.third, c.third, c.model == 3 ? 9.0 : 4.0) << "channel " << ch;
      }
    }
  }
}

TEST(Pre, LoadSwitchActsOnlyForModelsZeroAndThree) {
  const std::vector<double> x = noise(5, 0.05, 8192);
  for (int model = 0; model < 6; ++model) {
    auto high = makePrepared("zent-pre", {{"model", double(model)}, {"z", 1}});
    auto low = makePrepared("zent-pre", {{"model", double(model)}, {"z", 0}});
    // Whole outputs are compared, so a single different sample counts as a difference. For the
    // other four models the switch must leave the result bit-identical.
    const bool differs = runBlocks(*high, {{x}}, 8192, 512).out != runBlocks(*low, {{x}}, 8192, 512).out;
    EXPECT_EQ(differs, model == 0 || model == 3) << model;
  }
}

// Runs p over x with parameter changes at given frames, cutting blocks at
// them; returns the output.
struct Change {
  // Index of the first sample that is processed with the new value.
  int frame;
  const char* name;
  double value;
};
// The list must be in ascending order of frame: just the next entry is looked at, and one that
// lies behind the current position would match no block start and pull the block end backwards. x
// needs two channels of equal length.
Channels runWithChanges(dsp::Processor& p, const Channels& x, int block, const std::vector<Change>& changes) {
  const int frames = static_cast<int>(x[0].size());
  Channels out(2, std::vector<double>(static_cast<size_t>(frames)));
  size_t next = 0;
  for (int at = 0; at < frames;) {
    while (next < changes.size() && changes[next].frame == at) {
      setParam(p, changes[next].name, changes[next].value);
      ++next;
    }
    int end = std::min(at + block, frames);
    // With blocks of 512 and changes at 3001 and 3500, the block that starts at 3001 is cut to 499
    // samples, so the second change lands on its exact frame.
    if (next < changes.size()) end = std::min(end, changes[next].frame);
    Channels in(2);
    for (int c = 0; c < 2; ++c) in[static_cast<size_t>(c)].assign(x[static_cast<size_t>(c)].begin() + at, x[static_cast<size_t>(c)].begin() + end);
    const Blocks part = runBlocks(p, {in}, end - at, end - at);
    for (int c = 0; c < 2; ++c) std::copy(part.out[static_cast<size_t>(c)].begin(), part.out[static_cast<size_t>(c)].end(), out[static_cast<size_t>(c)].begin() + at);
    at = end;
  }
  return out;
}

TEST(Pre, OutputDoesNotDependOnTheBlockSize) {
  std::vector<double> left = sine(700, 0.5, 36000), right = noise(9, 0.3, 36000);
  // 10000 samples of silence are shorter than the half second after which processing is skipped,
  // so the filters ring out and the noise plays on within the compared range.
  std::fill(left.begin() + 20000, left.begin() + 30000, 0.0);
  std::fill(right.begin() + 20000, right.begin() + 30000, 0.0);
  const Channels x = {left, right};
  // The frames aim at overlaps. A model change takes 3840 samples of warm-up and 1200 of
  // crossfade, so the one at 3001 crossfades from 6841 to 8041 and 7777 falls inside it. The
  // engine change at 9100 then cuts into the warm-up of the waiting model.
  const std::vector<Change> changes = {{3001, "model", 3}, {3500, "gain", 12}, {7777, "model", 1},
                                       {9100, "engine", 3}, {12000, "model", 5}, {12001, "noise", 1},
                                       {15000, "polarity", 1}, {16000, "out", -6}, {31000, "noise", 0}};
  Channels reference;
  for (int block : {512, 1, 7, 100, 128}) {
    SCOPED_TRACE(block);
    auto p = makePrepared("zent-pre", {{"model", 0}}, 512);
    const Channels out = runWithChanges(*p, x, block, changes);
    if (reference.empty()) {
      reference = out;
    } else {
      EXPECT_EQ(out, reference);
    }
  }
}

TEST(Pre, MetersFirstAppearAtTheFirstAlignedBlockEndPast2399Samples) {
  // A set needs at least 2400 samples and a block end on a multiple of 128. For 128 that is 19 *
  // 128 = 2432, for 512 it is 5 * 512 = 2560, and blocks of 100 first meet the grid at 3200.
  for (const auto& [block, first] : {std::pair{128, 2432}, std::pair{100, 3200}, std::pair{512, 2560}}) {
    auto p = makePrepared("zent-pre", {}, 512);
    const std::vector<double> x = sine(1000, 0.1, first);
    const Blocks before = runBlocks(*p, {{x}}, first - block, block);
    EXPECT_TRUE(before.meters.empty()) << block;
    const Blocks at = runBlocks(*p, {{x}}, block, block);
    ASSERT_EQ(at.meters.size(), 1u) << block;
    EXPECT_EQ(at.meters[0].size(), 4u);
    double values[32];
    EXPECT_EQ(p->readMeters(values, 32), 0);  // handed out once
  }
}

TEST(Pre, MeterValuesFollowTheirFormulas) {
  // Model 2: no load filter, no high-pass, no sag; 12 dB of drive.
  auto p = makePrepared("zent-pre", {{"model", 2}, {"gain", 12}}, 128);
  // 2432 samples are just enough for one set. The left channel is twice as loud, so the
  // expectations below also show that the louder channel decides the reading.
  std::vector<double> left = sine(1000, 0.25, 2432), right = sine(1000, 0.125, 2432);
  const Blocks run = runBlocks(*p, {{left, right}}, 2432, 128);
  ASSERT_EQ(run.meters.size(), 1u);
  const std::vector<double>& m = run.meters[0];
  const double drive = std::pow(10.0, 12 / 20.0);
  // 0.25 is -12.04 dB and the drive adds 12 dB, which leaves -0.04 dB, or 21.96 dBu with full
  // scale at 22 dBu.
  EXPECT_NEAR(m[0], db(0.25 * drive) + 22, 0.01);  // dBu after the drive
  EXPECT_EQ(m[1], 0.0);                             // no sag
  EXPECT_NEAR(m[2], db(0.25 + 1e-9), 1e-9);
  double outPeak = 0;
  for (const auto& ch : run.out) {
    // The meter is compared with the peak after rounding to single precision; with a bound of
    // 1e-12 dB the peak of the doubles would not match.
    for (double v : ch) outPeak = std::max(outPeak, std::fabs(double(float(v))));
  }
  EXPECT_NEAR(m[3], db(outPeak + 1e-9), 1e-12);

  // Model 3 sags on a hot signal; max 2 gives the drive level and the sag.
  auto hot = makePrepared("zent-pre", {{"model", 3}, {"gain", 12}}, 128);
  const std::vector<double> x = sine(200, 0.9, 2432);
  // Stops one block short of the first set. The last block is passed to process() directly because
  // runBlocks collects the meters itself and would leave nothing for readMeters below.
  runBlocks(*hot, {{x, x}}, 2304, 128);
  {
    const std::vector<double> last(x.begin() + 2304, x.end());
    Channels in = {last, last};
    std::vector<double> l(128), r(128);
    double* outs[2] = {l.data(), r.data()};
    const double* ins[2] = {in[0].data(), in[1].data()};
    dsp::InputBus bus{ins, 2};
    hot->process(&bus, 1, outs, 2, 128);
  }
  double two[32] = {};
  CountAllocations count;
  EXPECT_EQ(hot->readMeters(two, 2), 2);
  EXPECT_EQ(count.count(), 0);
  EXPECT_GT(two[1], 0.5);
  // A short read uses up the whole set: the two values that did not fit are not handed out later.
  EXPECT_EQ(hot->readMeters(two, 2), 0);
}

TEST(Pre, SetParameterPublishesAnOverdueSet) {
  auto p = makePrepared("zent-pre", {}, 512);
  const std::vector<double> x = sine(1000, 0.1, 2500);
  // The last block ends at 2500, past the 2400 samples a set needs but off the 128-sample grid, so
  // the set is due and still held back until a parameter is set.
  const Blocks run = runBlocks(*p, {{x}}, 2500, 500);
  EXPECT_TRUE(run.meters.empty());
  setParam(*p, "gain", 3);
  double values[32];
  EXPECT_EQ(p->readMeters(values, 32), 4);
}

TEST(Pre, NonFiniteInputSamplesCountAsZero) {
  std::vector<double> clean = sine(440, 0.5, 4096), dirty = clean;
  // The list covers neighbouring bad samples and the very last sample of the run. The clean copy
  // has zeros in the same places, so equal outputs prove the replacement happens before any filter
  // sees the value.
  for (size_t i : {10u, 11u, 2000u, 4095u}) {
    clean[i] = 0.0;
    dirty[i] = i % 2 ? kNaN : -kInf;
  }
  auto a = makePrepared("zent-pre", {{"model", 3}});
  auto b = makePrepared("zent-pre", {{"model", 3}});
  EXPECT_EQ(runBlocks(*a, {{dirty}}, 4096, 256).out, runBlocks(*b, {{clean}}, 4096, 256).out);
}

TEST(Pre, NonFiniteOutputSilencesTheBlockAndLaterBlocksAreClean) {
  auto p = makePrepared("zent-pre", {{"gain", 48}, {"out", 24}}, 256);
  // 48 dB is a factor of about 251, and 1e308 times that exceeds the largest double, so the signal
  // becomes infinite inside the processor.
  const std::vector<double> huge(256, 1e308);
  const Blocks bad = runBlocks(*p, {{huge}}, 256, 256);
  EXPECT_EQ(bad.out[0], std::vector<double>(256, 0.0));
  EXPECT_EQ(bad.out[1], std::vector<double>(256, 0.0));
  const std::vector<double> x = sine(1000, 0.01, 4096);
  const Blocks after = runBlocks(*p, {{x}}, 4096, 256);
  for (double v : after.out[0]) ASSERT_TRUE(std::isfinite(v));
  // Finite samples alone would also pass if the processor stayed silent after the bad block; this
  // shows that the tone really comes through again.
  EXPECT_GT(toneMagnitude(after.out[0], 1000, 2048, 4096), 0.009);
}

TEST(Pre, MonoInputFeedsTwoSlightlyDifferentUnits) {
  const std::vector<double> x = sine(1000, 0.8, 8192);
  auto p = makePrepared("zent-pre", {{"model", 3}});
  const Blocks run = runBlocks(*p, {{x}}, 8192, 512);
  EXPECT_NE(run.out[0], run.out[1]);
  auto nan = makePrepared("zent-pre", {{"model", 3}, {"serial", kNaN}});
  EXPECT_EQ(runBlocks(*nan, {{x}}, 8192, 512).out, run.out);  // "serial" NaN is serial 7
  auto other = makePrepared("zent-pre", {{"model", 3}, {"serial", 8}});
  EXPECT_NE(runBlocks(*other, {{x}}, 8192, 512).out, run.out);
}

TEST(Pre, OneOutputCarriesChannelZeroAndExtraOutputsAreZero) {
  const std::vector<double> x = sine(1000, 0.3, 2048);
  auto two = makePrepared("zent-pre", {});
  auto one = makePrepared("zent-pre", {});
  auto four = makePrepared("zent-pre", {});
  const Blocks a = runBlocks(*two, {{x, x}}, 2048, 512);
  // A single output must equal the first of two, not a mix of both channels.
  EXPECT_EQ(runBlocks(*one, {{x, x}}, 2048, 512, 1).out[0], a.out[0]);
  const Blocks b = runBlocks(*four, {{x, x}}, 2048, 512, 4);
  EXPECT_EQ(b.out[1], a.out[1]);
  EXPECT_EQ(b.out[3], std::vector<double>(2048, 0.0));
}

TEST(Pre, SilenceSkipsAfterHalfASecondAndResumesExactly) {
  std::vector<double> x = sine(500, 0.3, 96000);
  std::fill(x.begin() + 2000, x.begin() + 60000, 0.0);
  auto skipping = makePrepared("zent-pre", {{"model", 3}, {"engine", 3}}, 512);
  const Blocks run = runBlocks(*skipping, {{x}}, 96000, 512);
  // Silence begins at 2000, half a second is 24000 samples, and the last tail leaves 87 samples
  // late with engine 3. From 26088 on the samples must be exactly zero, not just small.
  for (size_t n = 2000 + 24001 + 87; n < 60000; ++n) ASSERT_EQ(run.out[0][n], 0.0) << n;
  EXPECT_GT(toneMagnitude(run.out[0], 500, 70000, 96000), 0.25);
}

// Memory running out while either preamp is prepared reaches the graph
// builder as its sentence.
TEST(PreampPrepare, MemoryExhaustionIsASentence) {
  // A fresh stage for each key, so that a failure in one preamp cannot affect the check of the
  // other.
  for (const char* key : {"zent-pre", "zent-pre-prime"}) {
    engine::Stage stage;
    stage.processor = key;
    expectShortageOfMemoryIsASentence(stage);
  }
}

}  // namespace
}  // namespace zent::test
