// The placeholder processors against hand-worked values and against the
// Python reference's cookbook filters in direct form I.
#include "engine/live/synthetic/stand_ins.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "tests/engine/live/synthetic/bench_reference.h"
#include "tests/support/allocation_counter.h"

namespace zent::engine::live {
namespace {

// Feeds short buffers through the placeholder processors and checks their samples and their idle
// state. Most tests build planes, one vector per channel, push them through runInPlace in blocks
// and read the same planes back as output. The equaliser tests get their input from
// benchReference, whose first row is the input and whose second, where used, is the expected
// output. The last tests loop over kAll, so that one rule is checked on each kind of processor.
// Each processor is prepared before its first process or setParameter call.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// Runs `p` over the planes in place, in blocks of `block` frames.
void runInPlace(Processor& p, std::vector<std::vector<double>>& planes, int32_t block) {
  // The first plane sets the length for both, so a second plane must be at least as long. There
  // must be one plane at least, and those past the second are not passed on.
  const auto frames = static_cast<int32_t>(planes[0].size());
  for (int32_t at = 0; at < frames; at += block) {
    double* ptrs[2] = {planes[0].data() + at, planes.size() > 1 ? planes[1].data() + at : nullptr};
    // The last block is cut to what remains: 3000 frames in blocks of 97 make 30 full blocks (2910
    // frames) and one of 90. Input and output are the same pointers, so a processor must read a
    // sample before it overwrites it.
    p.process(ptrs, ptrs, std::min(block, frames - at));
  }
}

std::vector<double> constant(double v, size_t n) { return std::vector<double>(n, v); }

TEST(EqStandIn, MatchesCookbookBandsInSeries) {
  struct Case {
    double rate;
    double gains[3];
    bool viaParameters;  // set the gains after prepare
  };
  // The first case never calls setParameter, so it passes only if the equaliser's default gains
  // are 3, -2 and 1.5 dB. The second sets its gains after prepare and also changes the rate, so
  // the filters must follow both.
  const Case cases[] = {{48000, {3.0, -2.0, 1.5}, false}, {44100, {9.0, -12.0, 6.0}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    const auto ref = zent::test::benchReference({"eq", std::to_string(c.gains[0]), std::to_string(c.gains[1]),
                                                 std::to_string(c.gains[2]), std::to_string(c.rate), "3000"});
    ASSERT_EQ(ref.size(), 2u);
    EqStandIn eq;
    eq.prepare(512, 2, c.rate);
    if (c.viaParameters)
      for (int32_t band = 0; band < 3; ++band) eq.setParameter(band, c.gains[band]);
    // Both channels get the same input, so they must agree exactly; a filter state shared between
    // channels would make them drift apart. The odd block size of 97 also shows that state carries
    // over from block to block.
    std::vector<std::vector<double>> planes{ref[0], ref[0]};
    runInPlace(eq, planes, 97);
    for (size_t i = 0; i < ref[1].size(); ++i) {
      ASSERT_NEAR(planes[0][i], ref[1][i], 1e-12) << i;
      ASSERT_EQ(planes[1][i], planes[0][i]) << i;
    }
  }
}

TEST(EqStandIn, ZeroDecibelsPassesInputBitForBit) {
  const auto ref = zent::test::benchReference({"eq", "0", "0", "0", "48000", "2000"});
  ASSERT_FALSE(ref.empty());
  EqStandIn eq;
  eq.prepare(512, 1, 48000);
  for (int32_t band = 0; band < 3; ++band) eq.setParameter(band, 0.0);
  std::vector<double> out(ref[0].size());
  const double* in[1] = {ref[0].data()};
  double* outs[1] = {out.data()};
  eq.process(in, outs, static_cast<int32_t>(out.size()));
  // Compared without tolerance: at 0 dB each band has to return its input unchanged, not merely
  // close to it.
  EXPECT_EQ(out, ref[0]);
}

TEST(EqStandIn, OutOfRangeParameterChangesNothing) {
  const auto noise = zent::test::benchReference({"eq", "0", "0", "0", "48000", "1000"})[0];
  EqStandIn plain, poked;
  plain.prepare(256, 1, 48000);
  poked.prepare(256, 1, 48000);
  // The bands are 0 to 2, so 3 and -1 are the nearest indices outside on either side. The
  // untouched equaliser shows what the output would be without these calls.
  poked.setParameter(3, 20.0);
  poked.setParameter(-1, 20.0);
  std::vector<std::vector<double>> a{noise}, b{noise};
  runInPlace(plain, a, 256);
  runInPlace(poked, b, 256);
  EXPECT_EQ(a, b);
}

TEST(EqStandIn, IdleOnlyOnceStateDecaysToZero) {
  EqStandIn eq;
  eq.prepare(512, 2, 48000);
  EXPECT_TRUE(eq.isIdle());
  std::vector<std::vector<double>> planes{constant(0.5, 64), constant(-0.5, 64)};
  runInPlace(eq, planes, 64);
  EXPECT_FALSE(eq.isIdle());
  // Ten seconds at 48000 Hz, long enough for the filter state to die away completely.
  std::vector<std::vector<double>> silence{constant(0.0, 480000), constant(0.0, 480000)};
  runInPlace(eq, silence, 4096);
  EXPECT_TRUE(eq.isIdle());
  // NaN input leaves NaN state, which never counts as idle.
  std::vector<std::vector<double>> bad{constant(kNan, 4), constant(0.0, 4)};
  runInPlace(eq, bad, 4);
  runInPlace(eq, silence, 4096);
  // Only channel 0 was given NaN, so one channel that has not settled is enough to keep the whole
  // processor from being idle.
  EXPECT_FALSE(eq.isIdle());
}

TEST(CompStandIn, ConstantFullScaleSettlesAtFourToOneGain) {
  // The threshold is 10^-0.9, which is -18 dB, and the ratio 4:1. Full scale lies 18 dB above it
  // and should come out 18 / 4 = 4.5 dB above, at -13.5 dB, so the gain is 10^(-13.5 / 20), about
  // 0.2113.
  const double settled = std::pow(1.0 / std::pow(10.0, -0.9), -0.75);  // about 0.211
  EXPECT_NEAR(settled, 0.2113, 1e-4);
  struct Case {
    const char* name;
    double left;  // channel 0's constant; channel 1 carries 1.0
  };
  // In the second case channel 1 must settle at the same gain although channel 0 carries NaN, so
  // the NaN must not find its way into the level that both channels are turned down by.
  for (const Case c : {Case{"both full scale", 1.0}, Case{"NaN on channel 0", kNan}}) {
    SCOPED_TRACE(c.name);
    CompStandIn comp;
    comp.prepare(512, 2, 48000);
    EXPECT_TRUE(comp.isIdle());
    std::vector<std::vector<double>> planes{constant(c.left, 48000), constant(1.0, 48000)};
    runInPlace(comp, planes, 512);
    EXPECT_NEAR(planes[1].back(), settled, 1e-9);
    EXPECT_FALSE(comp.isIdle());
  }
}

TEST(CompStandIn, BelowThresholdIsUnity) {
  CompStandIn comp;
  comp.prepare(64, 1, 48000);
  // The input of 0.25 is about -12 dB: above the -18 dB threshold of the test before, but below -6
  // dB. Unity gain therefore shows that the new threshold took effect.
  comp.setParameter(7, -6.0);  // any index sets the threshold
  std::vector<std::vector<double>> planes{constant(0.25, 4800)};
  runInPlace(comp, planes, 64);
  EXPECT_EQ(planes[0], constant(0.25, 4800));
}

TEST(GainStandIn, GlidesToZeroExactlyThenIdles) {
  GainStandIn gain;
  gain.prepare(64, 1, 48000);
  EXPECT_TRUE(gain.isIdle());
  std::vector<std::vector<double>> planes{constant(1.0, 64)};
  runInPlace(gain, planes, 64);
  // The very first sample already has the default gain of 0.9, so there is no glide up after
  // prepare.
  EXPECT_EQ(planes[0][0], 0.9);
  gain.setParameter(0, 0.0);
  EXPECT_FALSE(gain.isIdle());
  // 1 - exp(-1/480) per frame: from 0.9 to below 1e-12 takes about 13,000 frames.
  std::vector<std::vector<double>> ones{constant(1.0, 48000)};
  runInPlace(gain, ones, 64);
  EXPECT_GT(ones[0][0], 0.0);
  // The second of input is 100 time constants of 480 frames, after which a pure exponential would
  // still be near 3e-44. An exact zero needs the glide to jump to its target once it is close
  // enough, and idling depends on that.
  EXPECT_EQ(ones[0].back(), 0.0);
  EXPECT_TRUE(gain.isIdle());
}

TEST(DelayStandIn, ReturnsTheImpulseOneLengthLater) {
  DelayStandIn delay(4800);
  delay.prepare(256, 2, 48000);
  EXPECT_TRUE(delay.isIdle());
  std::vector<std::vector<double>> planes{constant(0.0, 9601), constant(0.0, 9601)};
  planes[0][0] = 1.0;
  planes[1][0] = -0.5;
  // Stop just before the 4800th silent frame: not idle yet.
  std::vector<std::vector<double>> first{{planes[0].begin(), planes[0].begin() + 4800},
                                         {planes[1].begin(), planes[1].begin() + 4800}};
  runInPlace(delay, first, 256);
  EXPECT_FALSE(delay.isIdle());
  std::vector<std::vector<double>> rest{constant(0.0, 4801), constant(0.0, 4801)};
  // Blocks of one frame check that the delay's position carries over between calls. rest[0] is
  // frame 4800 of the whole run, exactly one length after the impulse.
  runInPlace(delay, rest, 1);
  EXPECT_TRUE(delay.isIdle());
  EXPECT_EQ(first[0][0], 1.0);
  EXPECT_EQ(first[1][0], -0.5);
  EXPECT_EQ(rest[0][0], 0.35);
  EXPECT_EQ(rest[1][0], -0.5 * 0.35);
  for (size_t i = 1; i < first[0].size(); ++i) ASSERT_EQ(first[0][i], 0.0) << i;
  // The last sample here is frame 9600, two lengths after the impulse. It must be zero, so the
  // echo is not fed back into the delay.
  for (size_t i = 1; i < rest[0].size(); ++i) ASSERT_EQ(rest[0][i], 0.0) << i;
}

// A label for failure messages and a factory, so that each test starts with a fresh processor that
// holds no state from another test.
struct Made {
  const char* name;
  std::function<std::unique_ptr<Processor>()> make;
};

// The delay is 480 frames, shorter than the buffers of 1000 and 4096 frames below, so its echo
// path is really used in those tests.
const Made kAll[] = {
    {"eq", [] { return std::make_unique<EqStandIn>(); }},
    {"comp", [] { return std::make_unique<CompStandIn>(); }},
    {"gain", [] { return std::make_unique<GainStandIn>(); }},
    {"delay", [] { return std::make_unique<DelayStandIn>(480); }},
};

TEST(StandIns, ManyChannelsAreTakenAsTwo) {
  for (const Made& m : kAll) {
    SCOPED_TRACE(m.name);
    auto p = m.make();
    p->prepare(64, 6, 48000);
    std::vector<std::vector<double>> planes{constant(0.5, 1000), constant(0.5, 1000)};
    runInPlace(*p, planes, 64);  // would run past the held memory otherwise (ASan)
    EXPECT_EQ(planes[0], planes[1]);
  }
}

TEST(StandIns, EmptyCallsLeaveOutputAlone) {
  for (const Made& m : kAll) {
    SCOPED_TRACE(m.name);
    auto p = m.make();
    p->prepare(64, 2, 48000);
    // The output starts at 7.0, a value the input of 1.0 would not leave behind, so any write
    // shows up. Zero and negative frame counts must both return without touching it.
    std::vector<double> in(4, 1.0), out(4, 7.0);
    const double* ins[2] = {in.data(), in.data()};
    double* outs[2] = {out.data(), out.data()};
    p->process(ins, outs, 0);
    p->process(ins, outs, -3);
    EXPECT_EQ(out, std::vector<double>(4, 7.0));
    EXPECT_EQ(p->latency(), 0);
  }
}

TEST(StandIns, ProcessDoesNotAllocate) {
  for (const Made& m : kAll) {
    SCOPED_TRACE(m.name);
    auto p = m.make();
    p->prepare(256, 2, 48000);
    std::vector<std::vector<double>> planes{constant(0.5, 4096), constant(-0.25, 4096)};
    // Counting starts after the processor is prepared and the planes are built, because those
    // steps allocate. The setParameter call lies inside the counted stretch and must not allocate
    // either.
    zent::test::CountAllocations count;
    runInPlace(*p, planes, 256);
    p->setParameter(0, 0.5);
    runInPlace(*p, planes, 256);
    EXPECT_EQ(count.count(), 0);
  }
}

}  // namespace
}  // namespace zent::engine::live
