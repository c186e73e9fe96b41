// "zent-tune" in process: the parameter table through the registry, the
// latency rule read at once, the delayed dry path bit for bit across
// engines, modes, channel layouts and block sizes, the block rules
// (oversized, unprepared, unusable rates, non-finite input and output, the
// idle path after silence, the mix ramp), meter records and the real-time
// rule (no allocation in any call after prepare).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/registry/registry.h"
#include "engine/tune/main/zent_tune.h"
#include "tests/engine/processors/harness.h"
#include "tests/engine/tune/first/sung_tone.h"
#include "tests/engine/tune/tune_blocks.h"
#include "tests/support/allocation_counter.h"

namespace zent::tune::main {
namespace {

using zent::test::Param;
using zent::tune::test::sungTone;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::unique_ptr<dsp::Processor> tuner(const std::vector<Param>& params, double rate = 48000, int maxFrames = 512) {
  return zent::test::makePrepared("zent-tune", params, maxFrames, rate);
}

ZentTune& tune(dsp::Processor& p) { return dynamic_cast<ZentTune&>(p); }

std::vector<std::vector<double>> run(dsp::Processor& p, const std::vector<std::vector<double>>& in, int block,
                                     int outputs = 2, const std::function<void(dsp::Processor&, int)>& after = {}) {
  return zent::tune::test::runTune(p, in, block, outputs, after);
}

// The input delayed by `latency`, rounded to single precision.
double delayed(const std::vector<double>& x, size_t i, int latency) {
  return i >= static_cast<size_t>(latency) ? static_cast<float>(x[i - static_cast<size_t>(latency)]) : 0.0;
}

TEST(ZentTuneParameters, TableAndIndices) {
  auto p = dsp::createProcessor("zent-tune", 9);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->parameters().size(), 87);
  struct Case {
    const char* name;
    int index;
  };
  for (const Case c : {Case{"retune", 14}, Case{"cents11", 71}, Case{"flavour", 86}, Case{"oct1", 42},
                       Case{"Retune", -1}, Case{"retun", -1}, Case{"studioLook", 55}, Case{"lowCut", 85}}) {
    EXPECT_EQ(p->parameterIndex(c.name, std::string(c.name).size()), c.index) << c.name;
  }
  EXPECT_TRUE(p->hasMeters());
  EXPECT_FALSE(p->carriesState());
  EXPECT_EQ(p->parameters().values[59], -1);  // "midiNote"
  EXPECT_EQ(p->parameters().values[55], 0.09);
}

TEST(ZentTuneLatency, FollowsTheParametersAtOnce) {
  auto p = tuner({});
  zent::test::CountAllocations count;
  EXPECT_EQ(p->latency(), 874);
  p->setParameter(param::kMode, 2);
  EXPECT_EQ(p->latency(), 128);
  p->setParameter(param::kEngine, 6);
  EXPECT_EQ(p->latency(), 32);
  p->setParameter(param::kMode, 0);
  p->setParameter(param::kType, 4);
  EXPECT_EQ(p->latency(), 1500);
  p->setParameter(param::kMode, 1);
  p->setParameter(param::kType, kNaN);
  p->setParameter(param::kStudio, 1);
  EXPECT_EQ(p->latency(), 874 + 4320);
  EXPECT_EQ(count.count(), 0);
  // Before any prepare it reads the 48 kHz geometry.
  auto fresh = dsp::createProcessor("zent-tune", 9);
  EXPECT_EQ(fresh->latency(), 874);
}

// With "mix" 0 the output is the untouched input delayed by latency(),
// rounded to single precision, whatever the revision, mode, layout and block
// size (engine 6 and up cut blocks at multiples of 128 of the input clock).
TEST(ZentTuneDryPath, MixZeroIsTheDelayedInput) {
  const auto voice = sungTone([](double t) { return 180 + 200 * t; }, 24000);
  std::vector<double> right = voice;
  for (double& v : right) v *= -0.7;
  struct Case {
    double engine, mode;
    int block;
  };
  for (const Case c : {Case{1, 1, 128}, Case{1, 0, 100}, Case{1, 2, 512}, Case{2, 1, 77}, Case{2, 2, 128},
                       Case{4, 1, 300}, Case{5, 2, 128}, Case{6, 1, 300}, Case{9, 2, 97}, Case{25, 1, 512}}) {
    SCOPED_TRACE(testing::Message() << "engine " << c.engine << " mode " << c.mode << " block " << c.block);
    auto p = tuner({{"mix", 0}, {"engine", c.engine}, {"mode", c.mode}});
    const int latency = p->latency();
    const auto out = run(*p, {voice, right}, c.block);
    for (size_t i = 0; i < voice.size(); ++i) {
      ASSERT_EQ(out[0][i], delayed(voice, i, latency)) << i;
      ASSERT_EQ(out[1][i], delayed(right, i, latency)) << i;
    }
  }
}

TEST(ZentTuneDryPath, ChannelLayouts) {
  const auto voice = sungTone([](double t) { return 220 + 50 * t; }, 12000);
  std::vector<double> right = voice;
  for (double& v : right) v *= 0.8;
  for (double engine : {1.0, 4.0}) {
    SCOPED_TRACE(engine);
    // Mono in, two out: both the delayed input.
    auto p = tuner({{"mix", 0}, {"engine", engine}});
    const int latency = p->latency();
    auto out = run(*p, {voice}, 128);
    for (size_t i = 0; i < voice.size(); ++i) {
      ASSERT_EQ(out[0][i], delayed(voice, i, latency));
      ASSERT_EQ(out[1][i], out[0][i]);
    }
    // Mono in, one out.
    p = tuner({{"mix", 0}, {"engine", engine}});
    out = run(*p, {voice}, 128, 1);
    for (size_t i = 0; i < voice.size(); ++i) ASSERT_EQ(out[0][i], delayed(voice, i, latency));
    // Stereo in, one out: the mean of the two sides, not the right alone.
    p = tuner({{"mix", 0}, {"engine", engine}});
    out = run(*p, {voice, right}, 128, 1);
    for (size_t i = 0; i < voice.size(); ++i) {
      const double mean = static_cast<float>(0.5 * (delayed(voice, i, latency) + delayed(right, i, latency)));
      ASSERT_EQ(out[0][i], mean) << i;
    }
    // Four outputs: the last two cleared.
    p = tuner({{"mix", 0}, {"engine", engine}});
    out = run(*p, {voice, right}, 128, 4);
    for (size_t i = 0; i < voice.size(); ++i) {
      ASSERT_EQ(out[1][i], delayed(right, i, latency));
      ASSERT_EQ(out[2][i], 0);
      ASSERT_EQ(out[3][i], 0);
    }
  }
}

TEST(ZentTuneDryPath, NoInputBusIsSilence) {
  auto p = tuner({});
  std::vector<double> a(128, 1.0), b(128, 1.0);
  double* outs[2] = {a.data(), b.data()};
  zent::test::CountAllocations count;
  for (int k = 0; k < 4; ++k) p->process(nullptr, 0, outs, 2, 128);
  EXPECT_EQ(count.count(), 0);
  for (size_t i = 0; i < 128; ++i) EXPECT_EQ(a[i] + b[i], 0);
}

TEST(ZentTuneMix, RampsOver128Samples) {
  const auto voice = sungTone([](double) { return 233.0; }, 48000);
  auto p = tuner({});
  const int latency = p->latency();
  const int change = 188 * 128;  // a block end
  const auto out = run(*p, {voice}, 128, 2, [&](dsp::Processor& q, int end) {
    if (end == change) q.setParameter(param::kMix, 0);
  });
  // Corrected (and so different) before the change, the delayed input from
  // 128 samples after it.
  int differing = 0;
  for (int i = change - 4800; i < change; ++i) differing += out[0][static_cast<size_t>(i)] != delayed(voice, static_cast<size_t>(i), latency);
  EXPECT_GT(differing, 1000);
  for (size_t i = change + 128; i < voice.size(); ++i) ASSERT_EQ(out[0][i], delayed(voice, i, latency)) << i;
}

TEST(ZentTuneBlocks, UnusableCallsGiveSilence) {
  std::vector<double> in(8192, 0.25), a(8192, 1.0), b(8192, 1.0);
  const double* channels[1] = {in.data()};
  const dsp::InputBus bus{channels, 1};
  double* outs[2] = {a.data(), b.data()};
  const auto silent = [&](int frames) {
    for (int i = 0; i < frames; ++i) {
      if (a[static_cast<size_t>(i)] != 0 || b[static_cast<size_t>(i)] != 0) return false;
    }
    return true;
  };
  // Unprepared.
  auto p = dsp::createProcessor("zent-tune", 9);
  p->process(&bus, 1, outs, 2, 128);
  EXPECT_TRUE(silent(128));
  // Unusable rates and block sizes: silence, never a crash.
  for (const auto& [frames, rate] : std::vector<std::pair<int, double>>{
           {128, 960}, {128, kNaN}, {128, kInf}, {128, 0}, {128, -48000}, {0, 48000}}) {
    a.assign(8192, 1.0);
    b.assign(8192, 1.0);
    p->prepare(frames, rate);
    p->process(&bus, 1, outs, 2, 128);
    EXPECT_TRUE(silent(128)) << frames << " " << rate;
  }
  // More frames than prepared.
  p->prepare(512, 48000);
  a.assign(8192, 1.0);
  b.assign(8192, 1.0);
  p->process(&bus, 1, outs, 2, 513);
  EXPECT_TRUE(silent(513));
  // No frames or no outputs: nothing is touched.
  a.assign(8192, 1.0);
  p->process(&bus, 1, outs, 2, 0);
  p->process(&bus, 1, nullptr, 2, 128);
  p->process(&bus, 1, outs, 0, 128);
  EXPECT_EQ(a[0], 1.0);
  // prepare(64) still takes 128-frame blocks.
  p->prepare(64, 48000);
  EXPECT_EQ(tune(*p).geometry().maxBlock, 128);
  a.assign(8192, 1.0);
  p->process(&bus, 1, outs, 2, 128);
  EXPECT_EQ(a[127], 0.0);  // still within the latency
}

TEST(ZentTuneBlocks, NonFiniteInputAndOutput) {
  auto voice = sungTone([](double) { return 200.0; }, 9600);
  voice[1000] = kNaN;
  voice[2000] = kInf;
  auto p = tuner({});
  run(*p, {voice}, 128);
  EXPECT_EQ(tune(*p).sideValue(0), 2);  // one mono channel read for both sides
  EXPECT_EQ(tune(*p).sideValue(1), 0);
  // A value that turns infinite once rounded to single precision silences
  // whole blocks and counts their samples; the meter count is untouched.
  std::vector<double> huge(1024, 1e300);
  auto q = tuner({{"mix", 0}, {"mode", 2}});
  const uint64_t before = tune(*q).counter();
  const auto out = run(*q, {huge}, 128);
  for (double v : out[0]) ASSERT_EQ(v, 0);
  // A silenced block restarts the analysis and its clock, so the block after
  // it is again within the latency (zeros): every second block is silenced.
  EXPECT_EQ(tune(*q).sideValue(1), 2 * 128 * 4);
  EXPECT_EQ(tune(*q).counter(), before);
  q->prepare(512, 48000);
  EXPECT_EQ(tune(*q).sideValue(1), 0);
}

TEST(ZentTuneIdle, LongSilenceGivesExactZerosAndResumes) {
  // A voice, then more silence than the rings hold, then the voice again.
  const int warmup = 16384;
  std::vector<double> voice = sungTone([](double t) { return t < 0.3 || t > 1.2 ? 210.0 : 0.0; }, 72000);
  for (double engine : {1.0, 2.0}) {
    SCOPED_TRACE(engine);
    auto p = tuner({{"engine", engine}, {"mix", 0}});
    const int latency = p->latency();
    double longest = 0;
    const auto out = run(*p, {voice}, 128, 2, [&](dsp::Processor& q, int) {
      longest = std::max(longest, tune(q).silentSamples());
    });
    EXPECT_EQ(tune(*p).geometry().warmupSamples, warmup);
    EXPECT_EQ(longest, warmup);  // held there
    // The delayed input bit for bit across the idle stretch: the clocks kept
    // running.
    for (size_t i = 0; i < voice.size(); ++i) ASSERT_EQ(out[0][i], delayed(voice, i, latency)) << i;
  }
  // With correction, exact zeros while idle.
  auto p = tuner({{"key", 0}, {"scale", 1}});
  const int latency = p->latency();
  const auto out = run(*p, {voice}, 128);
  for (size_t i = 14400 + warmup + static_cast<size_t>(latency) + 9600; i < 57600; ++i) ASSERT_EQ(out[0][i], 0) << i;
  double back = 0;
  for (size_t i = 57600 + static_cast<size_t>(latency); i < voice.size(); ++i) back = std::max(back, std::fabs(out[0][i]));
  EXPECT_GT(back, 0.1);
}

TEST(ZentTuneMeters, RecordsEvery2400SamplesAtMost) {
  const auto voice = sungTone([](double) { return 220.0; }, 48000);
  auto p = tuner({{"key", 0}, {"scale", 0}});
  run(*p, {voice}, 128);  // drains the ring after every block
  const uint64_t published = tune(*p).counter();
  EXPECT_GE(published, 15u);  // 48000 / 2400 = 20 at most, one per 19 blocks of 128
  EXPECT_LE(published, 20u);
  const MeterRecord* latest = tune(*p).statusBlock();
  EXPECT_EQ(latest->count, 8);
  EXPECT_EQ(latest->values[5], 1);  // voice type
  EXPECT_EQ(latest->values[8], 1);
}

TEST(ZentTuneState, HistoryAndResets) {
  auto p = tuner({});
  const auto voice = sungTone([](double) { return 200.0; }, 4800);
  run(*p, {voice}, 128);
  int count = 0;
  const double* h = tune(*p).historyBuffer(&count);
  EXPECT_EQ(count, 535);
  EXPECT_EQ(h[0], 4800);  // the input clock
  EXPECT_EQ(h[1], 1);     // then the decoded revision
  // Out-of-range indices change nothing.
  p->setParameter(87, 5);
  p->setParameter(-1, 5);
  EXPECT_EQ(p->latency(), 874);
  // A second prepare at another rate gives the other geometry and decodes again.
  p->prepare(256, 44100);
  EXPECT_EQ(p->latency(), 802);
  EXPECT_EQ(tune(*p).geometry().rate, 44100);
  run(*p, {voice}, 256);
  tune(*p).historyBuffer(&count);
  EXPECT_EQ(tune(*p).coreState().settings.latencySamples, 802);
}

TEST(ZentTuneBlocks, SameInputSameBits) {
  const auto voice = sungTone([](double t) { return 190 + 30 * std::sin(6 * t); }, 24000);
  auto a = tuner({{"key", 0}, {"scale", 1}, {"engine", 2}});
  auto b = tuner({{"key", 0}, {"scale", 1}, {"engine", 2}});
  EXPECT_EQ(run(*a, {voice}, 128), run(*b, {voice}, 128));
}

// Large blocks at the revisions whose transient guard takes whole blocks
// (4 and 5): the short rings hold the longest comb delay; finite output.
TEST(ZentTuneBlocks, LargeBlocksAtEngines4And5) {
  const auto voice = sungTone([](double t) { return 110 + 40 * t; }, 48000, 48000, 0.3, true);
  for (double engine : {4.0, 5.0}) {
    SCOPED_TRACE(engine);
    auto p = tuner({{"engine", engine}, {"type", 4}}, 48000, 4096);
    EXPECT_EQ(tune(*p).geometry().markRingSize, 8192);
    const auto out = run(*p, {voice}, 4096);
    for (double v : out[0]) ASSERT_TRUE(std::isfinite(v));
  }
}

// Engines 3 and up run their frame planner; it must render finite audio
// without a crash.
TEST(ZentTuneBlocks, LaterRevisionsRender) {
  const auto voice = sungTone([](double) { return 230.0; }, 24000);
  for (double engine : {3.0, 7.0, 12.0, 24.0, 31.0}) {
    SCOPED_TRACE(engine);
    auto p = tuner({{"engine", engine}, {"key", 0}, {"scale", 1}});
    const auto out = run(*p, {voice}, 128);
    for (double v : out[0]) ASSERT_TRUE(std::isfinite(v));
  }
}

}  // namespace
}  // namespace zent::tune::main
