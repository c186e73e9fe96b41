// The loudness scope against the EBU conformance signals (Tech 3341 and Tech
// 3342, built from their published definitions, with their tolerances) and
// against hand-worked figures for its clock, queue, reset and modes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/registry/registry.h"
#include "tests/engine/foundations/loudness/test_signals.h"
#include "tests/engine/processors/harness.h"
#include "tests/support/allocation_counter.h"
#include "tests/engine/processors/space/scope_support.h"

namespace zent::test {
namespace {

using engine::testing::Segment;
using engine::testing::sineSegments;

constexpr double kSilence = -INFINITY;

Channels stereo(const std::vector<double>& x) { return {x, x}; }

const std::vector<double>& last(const std::vector<std::vector<double>>& readings) {
  static const std::vector<double> none(13, std::numeric_limits<double>::quiet_NaN());
  return readings.empty() ? none : readings.back();
}

// Cases 1 and 2: a steady stereo tone reads its level everywhere.
TEST(ScopeConformance, SteadyToneReadsItsLevel) {
  for (double level : {-23.0, -33.0}) {
    SCOPED_TRACE(level);
    const auto r = last(scopeReadings(stereo(sineSegments({{level, 20}})), {{"hold", 1}}));
    EXPECT_NEAR(r[kMomentary], level, 0.1);
    EXPECT_NEAR(r[kShortTerm], level, 0.1);
    EXPECT_NEAR(r[kIntegrated], level, 0.1);
    EXPECT_NEAR(r[kPeakL], level, 0.01);
    EXPECT_NEAR(r[kTruePeakR], level, 0.2);
  }
}

struct SequenceCase {
  std::string name;
  std::vector<Segment> segments;
  double expected;
};

// Cases 3 to 5: the gates leave the programme's -23.
class ScopeIntegrated : public ::testing::TestWithParam<SequenceCase> {};
TEST_P(ScopeIntegrated, GatedLoudness) {
  const auto r = last(scopeReadings(stereo(sineSegments(GetParam().segments)), {}));
  EXPECT_NEAR(r[kIntegrated], GetParam().expected, 0.1);
}
INSTANTIATE_TEST_SUITE_P(Tech3341, ScopeIntegrated,
                         ::testing::Values(SequenceCase{"case3", {{-36, 10}, {-23, 60}, {-36, 10}}, -23.0},
                                           SequenceCase{"case4",
                                                        {{-72, 10}, {-36, 10}, {-23, 60}, {-36, 10}, {-72, 10}},
                                                        -23.0},
                                           SequenceCase{"case5", {{-26, 20}, {-20, 20.1}, {-26, 20}}, -23.0}),
                         [](const auto& info) { return info.param.name; });

// Tech 3342 cases 1 to 4, within 1 LU.
class ScopeRange : public ::testing::TestWithParam<SequenceCase> {};
TEST_P(ScopeRange, LoudnessRange) {
  const auto r = last(scopeReadings(stereo(sineSegments(GetParam().segments)), {{"lra", 1}}));
  EXPECT_NEAR(r[kRange], GetParam().expected, 1.0);
}
INSTANTIATE_TEST_SUITE_P(Tech3342, ScopeRange,
                         ::testing::Values(SequenceCase{"case1", {{-20, 20}, {-30, 20}}, 10.0},
                                           SequenceCase{"case2", {{-20, 20}, {-15, 20}}, 5.0},
                                           SequenceCase{"case3", {{-40, 20}, {-20, 20}}, 20.0},
                                           SequenceCase{"case4",
                                                        {{-50, 20}, {-35, 20}, {-20, 20}, {-35, 20}, {-50, 20}},
                                                        15.0}),
                         [](const auto& info) { return info.param.name; });

// Case 6 in a 5.1 bed (surrounds weighted 1.41, the low-frequency channel
// left out), and the same programme laid into beds of 8 and 12 whose extra
// channels count 1.
TEST(ScopeConformance, BedsWeighTheirChannels) {
  struct BedCase {
    int channels;
    std::vector<double> levels;
  };
  // 5.1 of case 6; in 7.1 and 7.1.4 the extra channels carry tones whose
  // energies replace part of the front pair's (each -28 dBFS front channel
  // dropped to silence is made up by an extra channel at -28).
  const BedCase cases[] = {
      {6, {-28, -28, -24, -10, -30, -30}},
      {8, {-28, kSilence, -24, -10, -30, -30, -28, kSilence}},
      {12, {kSilence, kSilence, -24, -10, -30, -30, kSilence, kSilence, -28, kSilence, -28, kSilence}},
  };
  for (const BedCase& c : cases) {
    SCOPED_TRACE(c.channels);
    Channels bed;
    for (double level : c.levels) bed.push_back(sineSegments({{level, 10}}));
    const auto r = last(scopeReadings(bed, {{"bedChannels", static_cast<double>(c.channels)}}));
    EXPECT_NEAR(r[kIntegrated], -23.0, 0.1);
    EXPECT_NEAR(r[kPeakR], -10.0, 0.01);  // channel 3 counts for the right side's peak
  }
}

// A tone on one bed channel alone reads the one-channel loudness plus
// 10 log10 of the channel's weight.
TEST(ScopeModes, BedWeightsOfTwelveChannels) {
  const double weights[12] = {1, 1, 1, 0, 1.41, 1.41, 1, 1, 1, 1, 1, 1};
  const std::vector<double> tone = sineSegments({{-20, 3}});
  const std::vector<double> quiet(tone.size(), 0.0);
  for (int channel = 0; channel < 12; ++channel) {
    SCOPED_TRACE(channel);
    Channels bed(12, quiet);
    bed[static_cast<size_t>(channel)] = tone;
    const auto r = last(scopeReadings(bed, {{"bedChannels", 12}}));
    const double expected = weights[channel] == 0 ? -120.0 : -23.0 + 10 * std::log10(weights[channel]);
    EXPECT_NEAR(r[kIntegrated], expected, 0.1);
  }
}

TEST(ScopeModes, OtherBedValuesMeanStereo) {
  const Channels three = {sineSegments({{-20, 1}}), sineSegments({{-20, 1}}), sineSegments({{-3, 1}})};
  const auto stereoRun = last(scopeReadings(three, {}));
  for (double value : {7.0, 6.5, 0.0, -6.0, 13.0}) {
    EXPECT_TRUE(sameValues({last(scopeReadings(three, {{"bedChannels", value}}))}, {stereoRun})) << value;
  }
  // A third channel is neither measured nor passed on in stereo mode.
  EXPECT_NEAR(stereoRun[kPeakL], -20.0, 0.01);
}

// Cases 9 and 12: tones of -20 and -30 dBFS in turn read -23 in every full
// window of their period.
TEST(ScopeConformance, AlternatingTonesReadMinus23InEveryWindow) {
  std::vector<Segment> slow, fast;
  for (int i = 0; i < 5; ++i) slow.insert(slow.end(), {{-20, 1.34}, {-30, 1.66}});
  for (int i = 0; i < 30; ++i) fast.insert(fast.end(), {{-20, 0.18}, {-30, 0.22}});
  const auto slowRun = scopeReadings(stereo(sineSegments(slow)), {});
  for (size_t i = 30; i < slowRun.size(); ++i) EXPECT_NEAR(slowRun[i][kShortTerm], -23.0, 0.1) << i;
  const auto fastRun = scopeReadings(stereo(sineSegments(fast)), {});
  for (size_t i = 4; i < fastRun.size(); ++i) EXPECT_NEAR(fastRun[i][kMomentary], -23.0, 0.1) << i;
}

// Cases 10 and 13: a -23 burst of 3 s (or 0.4 s) after silence of varying
// length; the held maxima find it.
TEST(ScopeConformance, HeldMaximaFindBurstsAtAnyOffset) {
  for (double offset : {0.0, 0.0051, 0.0371, 0.05, 0.25, 0.6789, 1.0993}) {
    SCOPED_TRACE(offset);
    const auto shortTerm =
        last(scopeReadings(stereo(sineSegments({{kSilence, offset}, {-23, 3.0}, {kSilence, 1.0}})), {{"hold", 1}}));
    EXPECT_NEAR(shortTerm[kHeldShortTerm], -23.0, 0.1);
  }
  for (double offset : {0.0, 0.0004, 0.0371, 0.25, 0.6789, 1.0993}) {
    SCOPED_TRACE(offset);
    const auto momentary =
        last(scopeReadings(stereo(sineSegments({{kSilence, offset}, {-23, 0.4}, {kSilence, 1.0}})), {{"hold", 1}}));
    EXPECT_NEAR(momentary[kHeldMomentary], -23.0, 0.1);
  }
}

// Cases 15 to 19: a quarter-rate sine whose samples fall off its crests.
// Tolerance +0.2 / -0.4 dB.
TEST(ScopeConformance, TruePeakOfQuarterRateSines) {
  struct Case {
    double rate, amplitude, phaseDegrees;
  };
  for (const Case& c : {Case{48000, 0.5, 0}, Case{48000, 0.5, 45}, Case{48000, 0.5, 60}, Case{48000, 0.5, 67.5},
                        Case{48000, 1.41, 45}, Case{44100, 1.0, 45}, Case{96000, 1.0, 45}}) {
    SCOPED_TRACE(c.phaseDegrees);
    const int frames = static_cast<int>(c.rate);
    std::vector<double> x(static_cast<size_t>(frames));
    const size_t fade = static_cast<size_t>(c.rate / 50);
    for (size_t n = 0; n < x.size(); ++n) {
      const size_t edge = std::min(n, x.size() - 1 - n);
      const double gain = edge < fade ? 0.5 - 0.5 * std::cos(M_PI * edge / fade) : 1.0;
      x[n] = gain * c.amplitude * std::sin(M_PI / 2 * n + M_PI / 2 + c.phaseDegrees * M_PI / 180.0);
    }
    const auto r = last(scopeReadings(stereo(x), {}, 512, c.rate));
    const double expected = 20 * std::log10(c.amplitude);
    EXPECT_LE(r[kTruePeakL], expected + 0.2);
    EXPECT_GE(r[kTruePeakL], expected - 0.4);
    EXPECT_EQ(r[kTruePeakR], r[kTruePeakL]);
  }
}

// The clock: 100 ms readings; momentary from the fourth, short-term from the
// thirtieth; at 22050 Hz one sub-block per block.
TEST(ScopeClock, WindowsFillInOrder) {
  for (double rate : {48000.0, 44100.0, 22050.0}) {
    SCOPED_TRACE(rate);
    const auto tone = sineSegments({{-23, 3.5}}, static_cast<int>(rate));
    const auto r = scopeReadings(stereo(tone), {}, 300, rate);
    const size_t blocks = static_cast<size_t>(tone.size() / std::floor(0.1 * rate + 0.5));
    ASSERT_EQ(r.size(), blocks);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(r[i][kMomentary], -120.0);
    EXPECT_NEAR(r[3][kMomentary], -23.0, 0.1);
    for (size_t i = 0; i < 29; ++i) EXPECT_EQ(r[i][kShortTerm], -120.0);
    EXPECT_NEAR(r[29][kShortTerm], -23.0, 0.1);
  }
}

// At 22050 Hz the momentary loudness moves once per block: a tone starting
// in the middle of a block reaches its level only with whole blocks.
TEST(ScopeClock, OneSubBlockPerBlockAt22050) {
  const auto x = sineSegments({{kSilence, 0.65}, {-23, 1.0}}, 22050);
  const auto r = scopeReadings(stereo(x), {}, 128, 22050);
  // Block 10 (0.9 to 1.0 s) closes the first momentary window wholly inside the tone (0.6.. is partial).
  EXPECT_LT(r[9][kMomentary], -23.5);
  EXPECT_NEAR(r[10][kMomentary], -23.0, 0.1);
}

TEST(ScopeClock, NineUnreadBlocksLeaveEightReadings) {
  // Block k of 100 ms has amplitude (k + 1) / 16, so each reading names its block.
  std::vector<double> x(9 * 4800);
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<double>(i / 4800 + 1) / 16.0 * (i % 2 ? 1 : -1);
  auto scope = makePrepared("zent-scope", {}, 9 * 4800);
  const double* channels[2] = {x.data(), x.data()};
  const dsp::InputBus bus{channels, 2};
  std::vector<double> o0(x.size()), o1(x.size());
  double* outs[2] = {o0.data(), o1.data()};
  scope->process(&bus, 1, outs, 2, static_cast<int>(x.size()));
  EXPECT_EQ(o0, x);
  double reading[32];
  for (int k = 1; k < 9; ++k) {
    ASSERT_EQ(scope->readMeters(reading, 32), 13);
    EXPECT_NEAR(reading[kRmsL], 20 * std::log10((k + 1) / 16.0), 1e-9);
  }
  EXPECT_EQ(scope->readMeters(reading, 32), 0);
}

TEST(ScopeMeters, ShortReadsDropTheReadingAndNoRoomDropsNothing) {
  auto scope = makePrepared("zent-scope", {}, 4800);
  const Channels x = stereo(sineSegments({{-20, 0.2}}));
  runBlocks(*scope, {x}, 4800, 4800);  // read by the harness
  std::vector<double> quiet(9600, 0.0);
  const double* channels[2] = {quiet.data(), quiet.data()};
  const dsp::InputBus bus{channels, 2};
  std::vector<double> o0(9600), o1(9600);
  double* outs[2] = {o0.data(), o1.data()};
  scope->process(&bus, 1, outs, 2, 4800);
  scope->process(&bus, 1, outs, 2, 4800);
  double reading[13];
  EXPECT_EQ(scope->readMeters(reading, 0), 0);
  EXPECT_EQ(scope->readMeters(reading, -3), 0);
  EXPECT_EQ(scope->readMeters(reading, 5), 5);
  EXPECT_EQ(scope->readMeters(reading, 13), 13);
  EXPECT_EQ(scope->readMeters(reading, 13), 0);
}

// Silence reads the floors: -180 peaks, -120 RMS and integrated, 1 for the
// correlation, -120.691 for full windows of silence.
TEST(ScopeMeters, SilenceReadsTheFloors) {
  const auto r = scopeReadings(stereo(std::vector<double>(48000 * 4, 0.0)), {{"hold", 1}, {"lra", 1}});
  const auto& q = r.back();
  for (int v : {kPeakL, kPeakR, kTruePeakL, kTruePeakR}) EXPECT_NEAR(q[v], -180.0, 1e-9);
  EXPECT_NEAR(q[kRmsL], -120.0, 1e-9);
  EXPECT_EQ(q[kCorrelation], 1.0);
  EXPECT_NEAR(q[kMomentary], -120.691, 1e-9);
  EXPECT_NEAR(q[kShortTerm], -120.691, 1e-9);
  EXPECT_EQ(q[kIntegrated], -120.0);
  EXPECT_EQ(q[kRange], 0.0);
  EXPECT_EQ(q[kHeldShortTerm], -120.0);
  EXPECT_NEAR(r[5][kHeldMomentary], -120.0, 1e-9);  // -120.691 never raises the held -120
}

TEST(ScopeMeters, SwitchedOffFeaturesReadNaN) {
  const auto r = last(scopeReadings(stereo(sineSegments({{-20, 4}})), {}));
  EXPECT_TRUE(std::isnan(r[kRange]));
  EXPECT_TRUE(std::isnan(r[kHeldMomentary]));
  EXPECT_TRUE(std::isnan(r[kHeldShortTerm]));
}

TEST(ScopeMeters, CorrelationOfRelatedChannels) {
  const std::vector<double> a = noise(1, 0.5, 48000);
  const std::vector<double> b = noise(2, 0.5, 48000);
  std::vector<double> minus(a.size());
  std::transform(a.begin(), a.end(), minus.begin(), [](double v) { return -v; });
  EXPECT_NEAR(last(scopeReadings({a, a}, {}))[kCorrelation], 1.0, 1e-9);
  EXPECT_NEAR(last(scopeReadings({a, minus}, {}))[kCorrelation], -1.0, 1e-9);
  EXPECT_NEAR(last(scopeReadings({a, b}, {}))[kCorrelation], 0.0, 0.05);
}

// A mono input is two equal channels in stereo mode (3.01 dB over one);
// in bed mode it is channel 0 alone.
TEST(ScopeModes, MonoInput) {
  const std::vector<double> tone = sineSegments({{-20, 2}});
  const auto mono = last(scopeReadings({tone}, {}));
  const auto one = last(scopeReadings({tone, std::vector<double>(tone.size(), 0.0)}, {}));
  EXPECT_NEAR(mono[kIntegrated] - one[kIntegrated], 3.0103, 0.001);
  EXPECT_NEAR(mono[kCorrelation], 1.0, 1e-9);
  const auto bed = last(scopeReadings({tone}, {{"bedChannels", 6}}));
  EXPECT_NEAR(bed[kIntegrated], one[kIntegrated], 1e-9);
  EXPECT_EQ(bed[kRmsR], -120.0);
  EXPECT_EQ(bed[kCorrelation], 0.0);
}

// "reset" to a new value restarts peaks, windows, histograms and held
// maxima; the queue survives; the same value again does nothing.
TEST(ScopeReset, RestartsTheMeasurement) {
  auto scope = makePrepared("zent-scope", {{"hold", 1}, {"lra", 1}, {"reset", 3}}, 4800);
  const Channels tone = stereo(sineSegments({{-10, 4}}));
  const Channels quiet = stereo(std::vector<double>(4800, 0.0));
  runBlocks(*scope, {tone}, 4 * 48000, 480);
  setParam(*scope, "reset", 3);
  auto same = runBlocks(*scope, {quiet}, 4800, 480).meters;
  ASSERT_EQ(same.size(), 1u);
  EXPECT_NEAR(same[0][kPeakL], -10.0, 0.01);
  EXPECT_NEAR(same[0][kIntegrated], -10.0, 0.1);

  // A reading left unread before the reset is still there afterwards.
  std::vector<double> o0(4800), o1(4800);
  double* outs[2] = {o0.data(), o1.data()};
  const double* channels[2] = {quiet[0].data(), quiet[1].data()};
  const dsp::InputBus bus{channels, 2};
  scope->process(&bus, 1, outs, 2, 4800);
  setParam(*scope, "reset", 4);
  const auto after = runBlocks(*scope, {quiet}, 4800, 480).meters;
  ASSERT_EQ(after.size(), 2u);
  EXPECT_NEAR(after[0][kPeakL], -10.0, 0.01);
  const auto& q = after[1];
  for (int v : {kPeakL, kPeakR, kTruePeakL, kTruePeakR}) EXPECT_NEAR(q[v], -180.0, 1e-9);
  EXPECT_EQ(q[kMomentary], -120.0);  // the window starts empty
  EXPECT_EQ(q[kShortTerm], -120.0);
  EXPECT_EQ(q[kIntegrated], -120.0);
  EXPECT_EQ(q[kRange], 0.0);
  EXPECT_EQ(q[kHeldMomentary], -120.0);
  EXPECT_EQ(q[kHeldShortTerm], -120.0);
}

// The name lookup answers 1048576 for a name the scope does not have, and
// a value set under it changes nothing.
TEST(ScopeParameters, UnknownNameIsAnIgnoredIndex) {
  auto scope = dsp::createProcessor("zent-scope", 10);
  EXPECT_EQ(scope->parameterIndex("gain", 4), 1048576);
  EXPECT_EQ(scope->parameterIndex("lra", 3), 1);
  const Channels tone = stereo(sineSegments({{-20, 1}}));
  auto plain = makePrepared("zent-scope", {}, 512);
  const auto expected = runBlocks(*plain, {tone}, 48000, 512).meters;
  scope->setParameter(1048576, 1.0);
  scope->prepare(512, 48000);
  EXPECT_TRUE(sameValues(runBlocks(*scope, {tone}, 48000, 512).meters, expected));
}

// Readings and the passed-through signal do not depend on the block size,
// silent stretches (and the settled path they take) included.
TEST(ScopeBlocks, ReadingsAreIdenticalForEveryBlockSize) {
  std::vector<double> left = sineSegments({{-18, 1.3}, {kSilence, 1.2}, {-30, 0.7}, {kSilence, 0.45}, {-6, 0.3}});
  std::vector<double> right = noise(5, 0.3, static_cast<int>(left.size()));
  for (size_t i = 62400; i < 120000; ++i) right[i] = 0.0;
  for (size_t i = 153600; i < 175200; ++i) right[i] = 0.0;
  for (int bed : {0, 8}) {
    SCOPED_TRACE(bed);
    Channels in = {left, right};
    if (bed) in.resize(8, left);
    auto reference = makePrepared("zent-scope", {{"hold", 1}, {"lra", 1}, {"bedChannels", double(bed)}}, 512);
    const Blocks expected = runBlocks(*reference, {in}, static_cast<int>(left.size()), 512, bed ? 8 : 2);
    for (int block : {1, 37, 100, 128, 300}) {
      auto scope = makePrepared("zent-scope", {{"hold", 1}, {"lra", 1}, {"bedChannels", double(bed)}}, 512);
      const Blocks run = runBlocks(*scope, {in}, static_cast<int>(left.size()), block, bed ? 8 : 2);
      EXPECT_EQ(run.meters, expected.meters) << block;
      EXPECT_EQ(run.out, expected.out) << block;
    }
  }
}

// Bed mode writes its n channels and zeroes the outputs beyond them.
TEST(ScopeModes, BedWritesItsChannelsAndClearsTheRest) {
  Channels in;
  for (int c = 0; c < 8; ++c) in.push_back(noise(20 + c, 0.4, 256));
  in[2][7] = std::numeric_limits<double>::quiet_NaN();
  auto scope = makePrepared("zent-scope", {{"bedChannels", 8}}, 256);
  const Blocks run = runBlocks(*scope, {in}, 256, 256, 10);
  for (int c = 0; c < 8; ++c) {
    std::vector<double> expected = in[static_cast<size_t>(c)];
    if (c == 2) expected[7] = 0.0;
    EXPECT_EQ(run.out[static_cast<size_t>(c)], expected) << c;
  }
  EXPECT_EQ(run.out[8], std::vector<double>(256, 0.0));
  EXPECT_EQ(run.out[9], std::vector<double>(256, 0.0));
}

// A scope that takes over from another continues exactly as one that never
// switched: readings and output.
TEST(ScopeHandOver, ContinuesTheMeasurement) {
  const int total = 15 * 48000, split = 10 * 48000 + 1234;
  const std::vector<double> l = noise(8, 0.4, total), r = noise(9, 0.2, total);
  for (int bed : {0, 6}) {
    SCOPED_TRACE(bed);
    Channels in = {l, r};
    if (bed) in.resize(6, r);
    const int outs = bed ? 6 : 2;
    std::initializer_list<Param> params = {{"hold", 1}, {"lra", 1}, {"bedChannels", double(bed)}};
    auto whole = makePrepared("zent-scope", params, 512);
    const Blocks expected = runBlocks(*whole, {in}, total, 512, outs);

    Channels first = in, second = in;
    for (auto& c : first) c.resize(split);
    for (auto& c : second) c.erase(c.begin(), c.begin() + split);
    auto a = makePrepared("zent-scope", params, 512);
    const Blocks before = runBlocks(*a, {first}, split, 512, outs);
    auto b = makePrepared("zent-scope", params, 512);
    {
      CountAllocations count;
      b->primeFrom(*a);
      b->adoptStateFrom(*a);
      EXPECT_EQ(count.count(), 0);
    }
    const Blocks after = runBlocks(*b, {second}, total - split, 512, outs);

    std::vector<std::vector<double>> readings = before.meters;
    readings.insert(readings.end(), after.meters.begin(), after.meters.end());
    EXPECT_EQ(readings, expected.meters);
    for (int c = 0; c < outs; ++c) {
      EXPECT_TRUE(std::equal(after.out[c].begin(), after.out[c].end(), expected.out[c].begin() + split));
    }
  }
}

TEST(ScopeHandOver, OtherRatesAndClassesGiveNothing) {
  const Channels tone = stereo(sineSegments({{-10, 2}}));
  auto at44 = makePrepared("zent-scope", {}, 512, 44100);
  runBlocks(*at44, {tone}, 96000, 512);
  auto comp = makePrepared("zent-comp", {}, 512);
  for (dsp::Processor* from : {at44.get(), comp.get()}) {
    auto b = makePrepared("zent-scope", {}, 512);
    b->adoptStateFrom(*from);
    const auto r = runBlocks(*b, {stereo(std::vector<double>(4800, 0.0))}, 4800, 512).meters;
    ASSERT_EQ(r.size(), 1u);
    EXPECT_NEAR(r[0][kPeakL], -180.0, 1e-9);
  }
  EXPECT_TRUE(at44->carriesState());
  EXPECT_TRUE(at44->hasMeters());
  EXPECT_EQ(at44->latency(), 0);
}

}  // namespace
}  // namespace zent::test
