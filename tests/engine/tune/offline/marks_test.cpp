// Pitch marks of synthetic pulse trains with known pulse times, the
// builder's edge cases and refusals, and the curve samplers.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/tune/offline/marks.h"
#include "tests/engine/tune/offline/voice_signal.h"

namespace {

using zent::test::makeVoice;
using zent::test::VoiceSignal;
using zent::tune::buildMarks;
using zent::tune::Marks;

// At this rate a 200 Hz tone has a period of 48000 / 200 = 240 samples, the figure behind many
// positions and limits in the tests below.
constexpr double kRate = 48000;
constexpr double kHop = 256;

Marks marksOf(const VoiceSignal& v, int version, double rate = kRate, double hop = kHop) {
  return buildMarks(v.samples.data(), static_cast<long>(v.samples.size()), v.f0.data(), static_cast<long>(v.f0.size()),
                    version, rate, hop);
}

// The record's promises to its callers.
void checkRecord(const Marks& m) {
  const size_t n = m.pos.size();
  // The loop indexes all five arrays with one counter, so a size mismatch must stop here. ASSERT
  // returns only from this helper, and the calling test carries on.
  ASSERT_EQ(m.lag.size(), n);
  ASSERT_EQ(m.off.size(), n);
  ASSERT_EQ(m.run.size(), n);
  ASSERT_EQ(m.last.size(), n);
  size_t runStart = 0;
  for (size_t i = 0; i < n; ++i) {
    const bool first = i == 0 || m.run[i] != m.run[i - 1];
    if (first) {
      // Run numbers start at 1 and rise by exactly 1, so a gap in the numbering fails here.
      EXPECT_EQ(m.run[i], i == 0 ? 1 : m.run[i - 1] + 1) << i;
      EXPECT_EQ(m.off[i], 0.0) << i;
      runStart = i;
    } else {
      // Subtracting off gives the nominal position. Inside a run, the lag is the distance between
      // neighbouring nominal positions, not between the stored ones, so a mark can be shifted
      // without altering its lag.
      EXPECT_NEAR((m.pos[i] - m.off[i]) - (m.pos[i - 1] - m.off[i - 1]), m.lag[i], 1e-9) << i;
    }
    const bool final = i + 1 == n || m.run[i + 1] != m.run[i];
    EXPECT_EQ(m.last[i], final ? 1 : 0) << i;
    if (final) {
      // The count includes both ends: a run from index 4 to 6 has 6 - 4 + 1 = 3 marks, the fewest
      // accepted.
      EXPECT_GE(i - runStart + 1, 3u) << "run " << m.run[i];
    }
  }
}

// The strict comparison keeps the earlier pulse on a tie. An empty list yields index 0, so callers
// need at least one pulse.
size_t nearestPulse(const std::vector<double>& pulses, double x) {
  size_t best = 0;
  for (size_t k = 1; k < pulses.size(); ++k)
    if (std::fabs(pulses[k] - x) < std::fabs(pulses[best] - x)) best = k;
  return best;
}

// One mark per pulse, each near its pulse, lags equal to the pulse
// intervals within half a sample, and most pulses marked.
void checkAgainstPulses(const Marks& m, const VoiceSignal& v, double coverage,
                        const std::function<double(double)>& f0) {
  ASSERT_FALSE(m.pos.empty());
  for (size_t i = 0; i < m.pos.size(); ++i) {
    const size_t k = nearestPulse(v.pulses, m.pos[i]);
    // The last pulse has no following interval and borrows the one before it, which requires at
    // least two pulses. For a period of 240 samples, a mark must lie less than 60 from its pulse.
    const double period = k + 1 < v.pulses.size() ? v.pulses[k + 1] - v.pulses[k] : v.pulses[k] - v.pulses[k - 1];
    EXPECT_LT(std::fabs(m.pos[i] - v.pulses[k]), period / 4) << i;
    if (i > 0 && m.run[i] == m.run[i - 1]) {
      // Within a run the nearest pulse must advance by exactly one, which catches both a skipped
      // pulse and two marks on the same pulse. A new run may start at any later pulse.
      EXPECT_EQ(k, nearestPulse(v.pulses, m.pos[i - 1]) + 1) << i;
      EXPECT_NEAR(m.lag[i], v.pulses[k] - v.pulses[k - 1], 0.5) << i;
      // Consecutive nominal positions lie rate / f0 apart, f0 taken half way.
      const double middle = (m.pos[i] - m.off[i] + m.pos[i - 1] - m.off[i - 1]) / 2;
      EXPECT_NEAR(m.lag[i], kRate / f0(middle / kRate), 0.5) << i;
    }
  }
  // Pulses without a mark are tolerated up to a share: a coverage of 0.9 lets one in ten go
  // unmarked.
  EXPECT_GE(static_cast<double>(m.pos.size()), coverage * static_cast<double>(v.pulses.size()));
}

// The same f0 function generates the signal and later predicts each lag, so the expected values
// don't depend on the sampled curve given to the builder.
struct Curve {
  const char* name;
  std::function<double(double)> f0;
};

TEST(TuneMarks, BothVersionsMarkEveryPulseOfSteadyGlidingAndVibratoTones) {
  const Curve curves[] = {
      {"steady", [](double) { return 200.0; }},
      {"glide", [](double t) { return 150 * std::pow(2.0, t / 2); }},  // 150 to 300 Hz over 2 s
      {"vibrato", [](double t) { return 220 * (1 + 0.06 * std::sin(2 * M_PI * 5.5 * t)); }},
  };
  for (const Curve& c : curves) {
    const VoiceSignal v = makeVoice(kRate, 2, kHop, c.f0);
    for (int version : {1, 2}) {
      SCOPED_TRACE(std::string(c.name) + " version " + std::to_string(version));
      const Marks m = marksOf(v, version);
      checkRecord(m);
      checkAgainstPulses(m, v, 0.9, c.f0);
    }
  }
}

TEST(TuneMarks, FirstMarkOfARunTakesThePeriodOfTheCurve) {
  const VoiceSignal v = makeVoice(kRate, 1, kHop, [](double) { return 190.0; });
  for (int version : {1, 2}) {
    const Marks m = marksOf(v, version);
    ASSERT_FALSE(m.pos.empty());
    // Exact equality is intended: the first lag is the unrounded 48000 / 190, about 252.63
    // samples, as no earlier mark exists to measure from.
    EXPECT_EQ(m.lag[0], kRate / 190.0);
    EXPECT_EQ(m.off[0], 0.0);
  }
}

TEST(TuneMarks, OtherVersionsAreRefusedWithTheirNumber) {
  const VoiceSignal v = makeVoice(kRate, 0.5, kHop, [](double) { return 200.0; });
  for (int version : {0, 3, -1}) {
    try {
      marksOf(v, version);
      // Reached only when the call returns without throwing, so a silently accepted version fails
      // the test.
      ADD_FAILURE() << version;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "Zent Tune has no marks of version " + std::to_string(version));
    }
  }
  EXPECT_NO_THROW(marksOf(v, 1));
  EXPECT_NO_THROW(marksOf(v, 2));
}

TEST(TuneMarks, CurvesThatAreNotFiniteFrequenciesUpToAQuarterOfTheRateAreRefused) {
  const VoiceSignal v = makeVoice(kRate, 0.5, kHop, [](double) { return 200.0; });
  const std::string message =
      "buildMarks: the f0 curve holds a value that is not a finite frequency up to a quarter of the sample rate";
  // The limit is 48000 / 4 = 12000 Hz, so 12000.001 probes just above it, while 1e300 is finite
  // yet far too high. Each value sits mid-curve, so checking only the first frame would not be
  // enough.
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), HUGE_VAL, -HUGE_VAL, kRate / 4 + 0.001, 1e300}) {
    std::vector<double> f0 = v.f0;
    f0[f0.size() / 2] = bad;
    try {
      buildMarks(v.samples.data(), static_cast<long>(v.samples.size()), f0.data(), static_cast<long>(f0.size()), 1,
                 kRate, kHop);
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  // A curve at the quarter of the rate is accepted and ends.
  std::vector<double> high(v.f0.size(), kRate / 4);
  for (int version : {1, 2}) {
    const Marks m = buildMarks(v.samples.data(), static_cast<long>(v.samples.size()), high.data(),
                               static_cast<long>(high.size()), version, kRate, kHop);
    checkRecord(m);
    for (double lag : m.lag) EXPECT_GE(lag, 1.0);
    // With lags of at least 1 sample, fewer marks than samples shows that the builder moves
    // forward and terminates even at the highest accepted frequency.
    EXPECT_LT(m.pos.size(), v.samples.size());
  }
}

TEST(TuneMarks, NothingVoicedGivesNoMarks) {
  const VoiceSignal v = makeVoice(kRate, 0.5, kHop, [](double) { return 200.0; });
  // A positive frequency can still count as unvoiced: 49.9 Hz throughout must give no marks.
  const std::vector<double> low(v.f0.size(), 49.9);
  for (int version : {1, 2}) {
    EXPECT_TRUE(buildMarks(v.samples.data(), static_cast<long>(v.samples.size()), low.data(),
                           static_cast<long>(low.size()), version, kRate, kHop)
                    .pos.empty());
    EXPECT_TRUE(buildMarks(v.samples.data(), static_cast<long>(v.samples.size()), nullptr, 0, version, kRate, kHop)
                    .pos.empty());
    // A NaN rate or a zero hop gives an empty record, not an exception, unlike a bad version or
    // curve value.
    EXPECT_TRUE(marksOf(v, version, NAN).pos.empty());
    EXPECT_TRUE(marksOf(v, version, kRate, 0).pos.empty());
  }
}

TEST(TuneMarks, AVoicedFrameTooNearTheStartStartsNoRun) {
  const VoiceSignal v = makeVoice(kRate, 0.5, kHop, [](double) { return 200.0; });
  // Frame 1 lies at 256 samples, under 2 * 240 + 4.
  std::vector<double> f0(v.f0.size(), 0.0);
  f0[1] = 200;
  EXPECT_TRUE(buildMarks(v.samples.data(), static_cast<long>(v.samples.size()), f0.data(),
                         static_cast<long>(f0.size()), 1, kRate, kHop)
                  .pos.empty());
  // Frame 2 lies at 2 * 256 = 512, past the limit of 484. Frame 1 stays voiced, so a rejected
  // start must not block a later one.
  f0[2] = 200;  // 512 samples: far enough
  f0[3] = 200;
  EXPECT_FALSE(buildMarks(v.samples.data(), static_cast<long>(v.samples.size()), f0.data(),
                          static_cast<long>(f0.size()), 1, kRate, kHop)
                   .pos.empty());
}

TEST(TuneMarks, ShortRunsLeaveNoTraceAndTheNextRunTakesTheirNumber) {
  // Two pulses, silence, then a long voiced stretch from 0.5 s.
  VoiceSignal v = makeVoice(kRate, 1.5, kHop, [](double) { return 200.0; });
  for (size_t n = 0; n < v.samples.size(); ++n) {
    const bool early = n >= 1000 && n < 1000 + 2 * 240;
    if (!early && n < 24000) v.samples[n] = 0;
  }
  // Writes two half-sine bumps of 24 samples, starting at 1000 and 1240. The curve is left as
  // built, so only the audio tells the builder that the stretch after them is silent.
  for (size_t n = 0; n < 240 * 2; ++n) v.samples[1000 + n] = n % 240 < 24 ? std::sin(M_PI * (n % 240) / 24.0) : 0;
  for (int version : {1, 2}) {
    const Marks m = marksOf(v, version);
    checkRecord(m);
    ASSERT_FALSE(m.pos.empty());
    EXPECT_GE(m.pos[0], 24000);
    // Two pulses cannot fill a run of three marks, so the dropped attempt must give back its
    // number and the later stretch becomes run 1.
    EXPECT_EQ(m.run[0], 1);
  }
}

TEST(TuneMarks, BuildingStopsNearTheEndOfTheAudio) {
  const VoiceSignal v = makeVoice(kRate, 1, kHop, [](double) { return 200.0; });
  std::vector<double> f0 = v.f0;
  f0.resize(f0.size() * 3, 200.0);  // voiced frames long after the audio ends
  for (int version : {1, 2}) {
    const Marks m = buildMarks(v.samples.data(), static_cast<long>(v.samples.size()), f0.data(),
                               static_cast<long>(f0.size()), version, kRate, kHop);
    checkRecord(m);
    ASSERT_FALSE(m.pos.empty());
    // One whole lag after every mark must still fit inside the audio, however far the curve
    // continues.
    for (size_t i = 0; i < m.pos.size(); ++i) EXPECT_LT(m.pos[i] + m.lag[i], static_cast<double>(v.samples.size()));
  }
}

TEST(TuneMarks, VersionOneCarriesAcrossAnUnvoicedStretchOnlyWhileTheCorrelationHolds) {
  VoiceSignal v = makeVoice(kRate, 1.5, kHop, [](double) { return 200.0; });
  // Frames of 0.6 s .. 0.8 s unvoiced in the curve.
  for (size_t i = 0; i < v.f0.size(); ++i) {
    const double t = static_cast<double>(i) * kHop / kRate;
    // Clears frames 113 to 149, as 0.6 s falls at frame 112.5 and 0.8 s at frame 150. The samples
    // keep their pulses, so the correlation can still hold.
    if (t >= 0.6 && t < 0.8) v.f0[i] = 0;
  }
  const Marks steady = marksOf(v, 1);
  checkRecord(steady);
  EXPECT_EQ(steady.run.back(), 1);  // one run across the gap

  // Noise in place of the pulses there: the run stops.
  uint32_t seed = 1;
  for (auto n = static_cast<size_t>(0.6 * kRate); n < static_cast<size_t>(0.8 * kRate); ++n) {
    // Unsigned arithmetic wraps at 32 bits, and the fixed seed makes the noise identical on every
    // run. The top 24 bits are then scaled to the range from -0.25 up to, but excluding, 0.25.
    seed = seed * 1664525u + 1013904223u;
    v.samples[n] = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 0.5;
  }
  const Marks noisy = marksOf(v, 1);
  checkRecord(noisy);
  EXPECT_GE(noisy.run.back(), 2);
  for (size_t i = 0; i < noisy.pos.size(); ++i) {
    // The margin of 0.02 s, or 960 samples, at each edge leaves room for marks of four 240-sample
    // periods around the noise.
    EXPECT_FALSE(noisy.pos[i] > 0.62 * kRate && noisy.pos[i] < 0.78 * kRate) << noisy.pos[i];
  }
}

TEST(TuneMarks, CurveSamplers) {
  using zent::tune::sampleCurve;
  using zent::tune::sampleF0;
  const double curve[] = {1, 3, 3, 0, -2};
  // A missing curve, or a position outside it, reads as 1 here but as 0 in sampleF0.
  EXPECT_EQ(sampleCurve(nullptr, 5, 100, 150), 1);
  EXPECT_EQ(sampleCurve(curve, 5, 100, -1), 1);
  EXPECT_EQ(sampleCurve(curve, 5, 100, 500), 1);
  EXPECT_EQ(sampleCurve(curve, 5, 100, 50), 2);    // 1 + (3 - 1) * 0.5
  EXPECT_EQ(sampleCurve(curve, 5, 100, 175), 3);   // equal neighbours
  // Position 2.75 blends frames 2 and 3: 3 + (0 - 3) * 0.75 = 0.75.
  EXPECT_EQ(sampleCurve(curve, 5, 100, 275), 0.75);
  EXPECT_EQ(sampleCurve(curve, 5, 100, 450), -2);  // the last frame holds
  EXPECT_EQ(sampleF0(nullptr, 5, 100, 50), 0);
  EXPECT_EQ(sampleF0(curve, 5, 100, 50), 2);
  // sampleF0 does not blend towards an unvoiced neighbour: position 2.5 keeps 3, where a blend
  // would give 1.5.
  EXPECT_EQ(sampleF0(curve, 5, 100, 250), 3);      // the next frame is unvoiced
  EXPECT_EQ(sampleF0(curve, 5, 100, 350), 0);
  // Frame 4 holds -2, and a negative frequency reads as unvoiced, though sampleCurve returns it
  // unchanged.
  EXPECT_EQ(sampleF0(curve, 5, 100, 450), 0);
  EXPECT_EQ(sampleF0(curve, 5, 100, -50), 0);
}

}  // namespace
