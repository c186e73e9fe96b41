// Octave candidates, offered choices and the bar and level features.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/analysis/tempo/bar_features.h"
#include "engine/analysis/tempo/octave_candidates.h"
#include "engine/analysis/tempo/offer_choice.h"

namespace zent::engine::analysis {
namespace {

// Beats at a constant tempo over silent curves, so the factors follow from the tempo alone. `in`
// holds pointers to the fixture's own members, so a copied fixture would still read the original's
// beats and curve.
struct OctaveFixture {
  std::vector<double> beats, curve = std::vector<double>(4000, 0.0);
  OnsetPeaks peaks;
  OctaveInputs in;

  explicit OctaveFixture(double bpm) {
    for (double t = 0.5; t < 20; t += 60 / bpm) beats.push_back(t);
    in.beats = &beats;
    // Accepts every value, so no candidate is lost to this predicate.
    in.accept = [](double) { return true; };
    in.peaks = &peaks;
    in.beatPeriod = 60 / bpm;
    in.rate = 44100;
    in.curveM = in.curveR = in.curveL = &curve;
    in.hop = 256;
  }

  // Lists one factor per candidate, duplicates included: half tempo shows twice, once for each
  // phase.
  std::vector<double> factors() {
    std::vector<OctaveCandidate> out;
    scoreTempoOctaves(out, in);
    std::vector<double> f;
    for (const OctaveCandidate& c : out) f.push_back(c.factor);
    return f;
  }
};

TEST(OctaveCandidates, FactorsInsideFortyToThreeHundred) {
  // 150 doubles to exactly 300 and 80 halves to exactly 40, so both limits are inclusive; 151
  // loses its double (302) and 79 both its halves (39.5).
  EXPECT_EQ(OctaveFixture(150).factors(), (std::vector<double>{0.5, 0.5, 1, 2}));
  EXPECT_EQ(OctaveFixture(151).factors(), (std::vector<double>{0.5, 0.5, 1}));
  EXPECT_EQ(OctaveFixture(80).factors(), (std::vector<double>{0.5, 0.5, 1, 2}));
  EXPECT_EQ(OctaveFixture(79).factors(), (std::vector<double>{1, 2}));
  // Half tempo: two phases before keeping the best per factor, one after.
  OctaveFixture f(120);
  std::vector<OctaveCandidate> all, best;
  scoreTempoOctaves(all, f.in);
  keepBestPerFactor(best, all.data(), all.data() + all.size());
  ASSERT_EQ(best.size(), 3u);
  EXPECT_EQ(best[0].factor, 0.5);
  // Beats every 0.5 s from 0.5 to 19.5 make 39: half tempo keeps every other one, 20 from the
  // first, and double tempo adds one in each of the 38 gaps, 77.
  EXPECT_EQ(best[0].beats.size(), (f.beats.size() + 1) / 2);
  EXPECT_EQ(all[0].phase, 0);
  EXPECT_EQ(all[1].phase, 1);
  EXPECT_EQ(best[2].beats.size(), 2 * f.beats.size() - 1);
  // Nothing on the curves: no backbeat, no attacks, a flat mid contrast.
  EXPECT_EQ(best[1].backbeat, 0);
  EXPECT_EQ(best[1].subdivision, 0);
}

TEST(OctaveCandidates, KeepBestPerFactorKeepsTheFirstOfEquals) {
  std::vector<OctaveCandidate> in(3), out;
  in[0].factor = 0.5, in[0].score = 1, in[0].phase = 0;
  // The score of 0 is lower than both others but survives, because scores compete only within one
  // factor.
  in[1].factor = 0.5, in[1].score = 1, in[1].phase = 1;
  in[2].factor = 1, in[2].score = 0;
  keepBestPerFactor(out, in.data(), in.data() + 3);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].phase, 0);
}

TEST(OctaveCandidates, SubdivisionAndRuns) {
  EXPECT_EQ(subdivisionOf(0, 0, 0, 0), 0);
  EXPECT_EQ(subdivisionOf(1, 0, 0, 0), 1);
  EXPECT_EQ(subdivisionOf(1, 1, 0, 0), 2);
  EXPECT_EQ(subdivisionOf(1, 0.5, 0.4, 0.1), 4);
  // Same first two values and same sum of the last two as the case above; only their split
  // differs, and it moves the answer from 4 to 8.
  EXPECT_EQ(subdivisionOf(1, 0.5, 0.2, 0.3), 8);
  // Z = 100: short gaps are under 18 frames. Alternating short and long
  // gaps never run; three even short gaps do.
  EXPECT_EQ(runShareOf({10, 90, 10, 90, 10, 90}, 100), 0);
  // Three of the four gaps belong to the run: 3 / 4.
  EXPECT_DOUBLE_EQ(runShareOf({10, 11, 10, 90}, 100), 0.75);
  EXPECT_EQ(runShareOf({}, 100), 0);
}

TEST(OfferChoice, SteppedTempi) {
  std::vector<OctaveChoice> choices;
  GridFit fit{};
  fit.errorMs = 1;  // allows 2 ms
  // Over 30 s, 120 drifts from 120.004 by 30 x 0.004 / 120 s = 1 ms, inside the 2 ms allowed.
  OfferContext ctx{120.004, 0.5, 30, &fit, &choices};
  offerChoice(ctx, "detected", 1, 0);
  ASSERT_EQ(choices.size(), 1u);
  EXPECT_EQ(choices[0].offered, 120);
  EXPECT_EQ(choices[0].relation, "detected");
  // 127.5: 128 is within a tolerance of 0.5 but drifts 60/128 - 60/127.5 s
  // per beat over 63.75 beats, far beyond 2 ms; the half step has none.
  choices.clear();
  ctx.bpm = 127.5;
  offerChoice(ctx, "detected", 1, 0);
  EXPECT_EQ(choices[0].offered, 127.5);
  EXPECT_EQ(choices[0].gridErrorMs, 0);
  choices.clear();
  ctx.seconds = 0.001;  // no time to drift
  offerChoice(ctx, "detected", 1, 0);
  // Both 128 and the exact 127.5 would now pass, so a whole tempo goes before a half step.
  EXPECT_EQ(choices[0].offered, 128);
  // The factor scales the tolerance; 300 is offered, 300.0001 is not.
  choices.clear();
  ctx.bpm = 150;
  offerChoice(ctx, "double", 2, -1);
  ctx.bpm = 150.00005;
  offerChoice(ctx, "double", 2, -1);
  ASSERT_EQ(choices.size(), 1u);
  // The stored tempo is already multiplied by the factor, 2 x 150.
  EXPECT_EQ(choices[0].bpm, 300);
}

TEST(OfferChoice, RelationNames) {
  EXPECT_EQ(relationName(1), "detected");
  EXPECT_EQ(relationName(2), "double");
  EXPECT_EQ(relationName(0.5), "half");
  EXPECT_EQ(relationName(1.5), "three-halves");
  EXPECT_EQ(relationName(0.6666666666666666), "two-thirds");
  EXPECT_EQ(relationName(3), "");
  // Octaves are ignored: 3 is twice 3/2 and 4/3 is twice 2/3, so 4/3 goes to two-thirds although
  // 3/2 is the closer plain number.
  EXPECT_EQ(nearerThirdRelation(3).first, "three-halves");
  EXPECT_EQ(nearerThirdRelation(1.3333333333333333).first, "two-thirds");
  EXPECT_EQ(nearerThirdRelation(1.3333333333333333).second, 0.6666666666666666);
  EXPECT_EQ(nearerThirdRelation(1).first, "three-halves");  // equal distances
}

TEST(BarFeatures, ChromaContrastAccentAndLevel) {
  TempoFrames tf;
  tf.frameCount = 10;
  tf.chroma.assign(120, 1.0f);
  const FrameGeometry g{10, 44100, 256};
  Chroma c;
  // The end lies before the start, so there are no frames to sum and the result must be zeros, not
  // a division by zero.
  chromaBetween(g, tf, c, 0.05, 0.01);
  for (double v : c) EXPECT_EQ(v, 0);
  chromaBetween(g, tf, c, 0, 0.05);
  // Twelve equal values scaled to unit length: 12 x (1 / sqrt 12)^2 = 1.
  for (double v : c) EXPECT_DOUBLE_EQ(v, 1 / std::sqrt(12.0));
  const std::vector<double> table = cumulativeChroma(tf);
  // `c` still holds the values from the call before, so the zeros also show that an empty span
  // clears the output.
  cumulativeChromaBetween(g, table, c, 0, 0.01);  // both inside the first two frames
  for (double v : c) EXPECT_EQ(v, 0);

  double v16[16];
  for (int i = 0; i < 16; ++i) v16[i] = i % 4 == 1 ? 2 : 0.5;
  // The chosen positions hold 2 and the others 0.5, so the contrast is 2 - 0.5.
  EXPECT_DOUBLE_EQ(barPositionContrast(v16, 1), 1.5);
  EXPECT_EQ(barPositionContrast(v16, 5), barPositionContrast(v16, 1));
  // Positions wrap modulo 4 for negatives too; C++'s % alone would leave -1.
  EXPECT_EQ(barPositionContrast(v16, -1), barPositionContrast(v16, 3));

  EXPECT_EQ(cycleAccent({2, 2, 2, 2, 2, 2}, 3), 0);
  EXPECT_DOUBLE_EQ(cycleAccent({1, 0, 0, 1, 0, 0}, 3), 1 - 1.0 / 3);
  // The NaN changes nothing here; dropping it from a plain mean of all the values would give 1 - 2
  // / 5 instead.
  EXPECT_DOUBLE_EQ(cycleAccent({1, NAN, 0, 1, 0, 0}, 3), 1 - 1.0 / 3);

  const std::vector<float> silence(100, 0.0f), ones(100, 0.5f);
  // Silence gives a finite floor of -300 dB, not minus infinity.
  EXPECT_DOUBLE_EQ(levelDb(silence.data(), silence.data() + 100, 100, 0, 1), -300);
  // The span is a tenth of a sample long at rate 100, yet it still reads the level of a sample,
  // 0.5 squared.
  EXPECT_NEAR(levelDb(ones.data(), ones.data() + 100, 100, 0.5, 0.501), 10 * std::log10(0.25), 1e-12);
  // The buffer ends at 1 s, so a span past it gets the same floor as silence.
  EXPECT_DOUBLE_EQ(levelDb(ones.data(), ones.data() + 100, 100, 2, 3), -300);
}

}  // namespace
}  // namespace zent::engine::analysis
