// The air shelf fit against the analogue shelf's power response written out
// here, and the blocks the air enhancers share: weight tables, coefficient
// and control ramps, the meter latch and the single-precision ring.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include "engine/processors/colour/delay_ring.h"
#include "engine/processors/enhancers/air_shelf.h"
#include "engine/processors/enhancers/enhancer_blocks.h"
#include "engine/processors/enhancers/loudness_weights.h"

namespace zent::test {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using Complex = std::complex<double>;

// The analogue high shelf A (A s^2 + sqrt(A)/Q s + 1) / (s^2 + sqrt(A)/Q s + A)
// at s = j f / f0, as a power.
double analoguePower(double f, double f0, double gainDb, double q) {
  const double a = std::pow(10.0, gainDb / 40);
  const Complex s(0, f / f0);
  const Complex t = a * (a * s * s + std::sqrt(a) / q * s + 1.0) / (s * s + std::sqrt(a) / q * s + a);
  return std::norm(t);
}

double digitalPower(const dsp::BiquadCoeffs& c, double f, double rate) {
  const Complex z = std::polar(1.0, -2 * kPi * f / rate);
  return std::norm((c.b0 + c.b1 * z + c.b2 * z * z) / (1.0 + c.a1 * z + c.a2 * z * z));
}

dsp::BiquadCoeffs design(double rate, double corner, double gain, double q) {
  dsp::BiquadCoeffs c;
  dsp::designAirShelf({rate, corner, gain, q}, c);
  return c;
}

// Largest deviation in dB from the analogue target over a dense geometric
// grid from 20 Hz to top.
double largestError(double rate, double corner, double gain, double q, double top) {
  const dsp::BiquadCoeffs c = design(rate, corner, gain, q);
  double worst = 0;
  for (int i = 0; i <= 2000; ++i) {
    const double f = 20 * std::pow(top / 20, i / 2000.0);
    worst = std::max(worst, std::fabs(10 * std::log10(digitalPower(c, f, rate) / analoguePower(f, corner, gain, q))));
  }
  return worst;
}

bool stable(double a1, double a2) { return std::fabs(a2) < 1 && std::fabs(a1) < 1 + a2; }

TEST(AirShelf, FollowsTheAnalogueShelfWithinAHundredthOfADecibel) {
  EXPECT_LT(largestError(48000, 10000, 3, 0.6, 20000), 0.01);
  // The target itself: about +1.5 dB at 10 kHz and +2.6 dB at 20 kHz.
  EXPECT_NEAR(10 * std::log10(analoguePower(10000, 10000, 3, 0.6)), 1.5, 0.05);
  EXPECT_NEAR(10 * std::log10(analoguePower(20000, 10000, 3, 0.6)), 2.6, 0.1);
}

TEST(AirShelf, ShapesAtAndBelowHalfTakeTheRealPoleBranchAndStillFit) {
  for (double q : {0.5, 0.4}) {
    EXPECT_LT(largestError(48000, 8000, 6, q, 20000), 0.05) << q;
    const dsp::BiquadCoeffs c = design(48000, 8000, 6, q);
    EXPECT_TRUE(stable(c.a1, c.a2)) << q;
  }
}

TEST(AirShelf, ACornerAboveNyquistStaysStableAndFollowsTheLowerSkirt) {
  for (double gain : {3.0, 12.0}) {
    const dsp::BiquadCoeffs c = design(48000, 40000, gain, 0.6);
    EXPECT_TRUE(dsp::strictlyStable(c.a1, c.a2)) << gain;
    EXPECT_LT(largestError(48000, 40000, gain, 0.6, 20000), 0.1) << gain;
  }
}

TEST(AirShelf, TheFixedEmphasisHasAMinimumPhaseNumeratorAndAStableInverse) {
  const dsp::BiquadCoeffs c = design(48000, 6500, 12, 0.6);
  EXPECT_GT(c.b0, std::fabs(c.b2));
  EXPECT_GT(c.b0 + c.b2, std::fabs(c.b1));
  // The inverse's poles are the shelf's zeros.
  EXPECT_TRUE(stable(c.b1 / c.b0, c.b2 / c.b0));
  EXPECT_LT(largestError(48000, 6500, 12, 0.6, 20000), 0.05);
}

TEST(AirShelf, NoGainIsThePassThrough) {
  for (double gain : {0.0, 1e-6, 5e-7, -3.0, kNaN}) {
    const dsp::BiquadCoeffs c = design(48000, 10000, gain, 0.6);
    EXPECT_EQ(c.b0, 1.0) << gain;
    EXPECT_EQ(c.b1, 0.0);
    EXPECT_EQ(c.b2, 0.0);
    EXPECT_EQ(c.a1, 0.0);
    EXPECT_EQ(c.a2, 0.0);
  }
}

TEST(AirShelf, EveryResultHasUnitGainAtDcAndIsStable) {
  struct Request {
    double rate, corner, gain, q;
  };
  for (const Request& r : {Request{44100, 2500, 12, 1.2}, Request{48000, 12000, 4, 0.5}, Request{48000, 16000, 0.5, 0.95},
                           Request{96000, 40000, 12, 0.4}, Request{192000, 10000, 3, 0.6}, Request{22050, 10000, 8, 0.8},
                           Request{8000, 40000, 12, 1.2}, Request{48000, 2500, 0.001, 0.42}}) {
    const dsp::BiquadCoeffs c = design(r.rate, r.corner, r.gain, r.q);
    SCOPED_TRACE(testing::Message() << r.rate << " " << r.corner << " " << r.gain << " " << r.q);
    EXPECT_NEAR((c.b0 + c.b1 + c.b2) / (1 + c.a1 + c.a2), 1.0, 1e-9);
    EXPECT_TRUE(dsp::strictlyStable(c.a1, c.a2));
    EXPECT_GT(c.b0, std::fabs(c.b2));
  }
}

// Sample rows worked from the BS.1770 pre-filter's analogue form with the
// two tilts (Python, math module).
TEST(LoudnessWeights, SumToOneAndMatchTheirSampleRows) {
  for (const dsp::LoudnessWeights* t : {&dsp::vocalAirWeights(), &dsp::airPrimeWeights()}) {
    double sum = 0;
    for (double w : t->weight) sum += w;
    EXPECT_NEAR(sum, 1.0, 1e-12);
    EXPECT_DOUBLE_EQ(t->frequency[0], 20.0);
    EXPECT_NEAR(t->frequency[10], 86.96, 0.005);
    EXPECT_NEAR(t->frequency[20], 378.12, 0.005);
    EXPECT_NEAR(t->frequency[30], 1644.08, 0.005);
    EXPECT_NEAR(t->frequency[40], 7148.61, 0.005);
    EXPECT_NEAR(t->frequency[47], 20000.0, 1e-9);
  }
  const dsp::LoudnessWeights& v = dsp::vocalAirWeights();
  EXPECT_NEAR(v.weight[20], 0.042, 0.0005);
  EXPECT_NEAR(v.weight[30], 0.0205, 0.0005);
  EXPECT_NEAR(v.weight[40], 0.0024, 0.00005);
  EXPECT_NEAR(v.weight[47], 0.0003, 0.00005);
  const dsp::LoudnessWeights& p = dsp::airPrimeWeights();
  EXPECT_NEAR(p.weight[30], 0.021, 0.0005);
  EXPECT_NEAR(p.weight[40], 0.0095, 0.00005);
  EXPECT_NEAR(p.weight[47], 0.0035, 0.00005);
  // Peaks near 243 Hz and 157 Hz.
  const auto peak = [](const dsp::LoudnessWeights& t) {
    int best = 0;
    for (int i = 1; i < dsp::LoudnessWeights::kCount; ++i) {
      if (t.weight[i] > t.weight[best]) best = i;
    }
    return t.frequency[best];
  };
  EXPECT_NEAR(peak(v), 243, 20);
  EXPECT_NEAR(peak(p), 157, 15);
}

TEST(ParamRamp, ReachesItsTargetExactlyOnThe128thSample) {
  dsp::Smoothed ramp;
  dsp::setRamp(ramp, 0.0, true);
  dsp::setRamp(ramp, 1.0, false);
  double out[130];
  dsp::fillRamp(ramp, out, 130);
  for (int i = 0; i < 127; ++i) EXPECT_NEAR(out[i], (i + 1) / 128.0, 1e-15) << i;
  EXPECT_EQ(out[127], 1.0);
  EXPECT_EQ(out[129], 1.0);
  EXPECT_FALSE(dsp::rampRunning(ramp));
}

TEST(RampedBiquadBank, ANewTargetDuringARampRestartsFromTheCurrentCoefficients) {
  dsp::RampedBiquadBank<2> bank;
  const dsp::Coefficients a{1, 0, 0, 0, 0}, b{0.5, 0.2, 0.1, -0.3, 0.2}, c{0.8, -0.4, 0.3, 0.1, -0.1};
  bank.setTarget(0, b, false);
  bank.advance(50);
  const dsp::Coefficients mid = bank.slot(0).current;
  for (int k = 0; k < 5; ++k) EXPECT_NEAR(mid[k], a[k] + 50 * (b[k] - a[k]) / 128, 1e-15);
  bank.setTarget(0, c, false);
  EXPECT_EQ(bank.slot(0).remaining, 128);
  bank.advance(64);
  for (int k = 0; k < 5; ++k) EXPECT_NEAR(bank.slot(0).current[k], mid[k] + 64 * (c[k] - mid[k]) / 128, 1e-14);
  bank.advance(64);
  EXPECT_EQ(bank.slot(0).current, c);
  EXPECT_EQ(bank.slot(0).remaining, 0);
  // The same target again starts nothing; slot 1 was never touched.
  bank.setTarget(0, c, false);
  EXPECT_EQ(bank.slot(0).remaining, 0);
  EXPECT_TRUE(bank.isIdle(1));
  EXPECT_FALSE(bank.isIdle(0));
}

TEST(RampedBiquadBank, BothChannelsOfASubBlockRunFromTheSameCoefficients) {
  dsp::RampedBiquadBank<1> bank;
  bank.setTarget(0, dsp::Coefficients{0.5, 0, 0, 0, 0}, false);
  std::vector<double> ones(64, 1.0), left(64), right(64);
  bank.run(0, 0, ones.data(), left.data(), 64);
  bank.run(0, 1, ones.data(), right.data(), 64);
  EXPECT_EQ(left, right);
  for (int i = 0; i < 64; ++i) EXPECT_NEAR(left[i], 1 - 0.5 * (i + 1) / 128, 1e-15);
  bank.advance(64);
  bank.run(0, 0, ones.data(), left.data(), 64);
  EXPECT_EQ(left[63], 0.5);
}

// The air loop's meter path (AirBlockLoop on MeteredProcessor): readings
// folded into MeterPeaks, a set published on SnapshotMeters' grid at the end
// of a block or, overdue, at the start of setParameter.
struct Latch {
  dsp::MeterPeaks<2> peaks;
  dsp::SnapshotMeters<2> meters{true};
  void fold(int index, double value) { peaks.fold(index, value); }
  void count(int frames) {
    if (meters.count(frames)) peaks.publishTo(meters);
  }
  void onSetParameter() {
    if (meters.overdue()) peaks.publishTo(meters);
  }
  int read(double* out, int max) { return meters.read(out, max); }
};

// Runs the latch over blocks of blockSize until it publishes; the samples
// counted by then (0 when it never does within limit).
int firstPublication(int blockSize, int limit, Latch& latch) {
  double out[2];
  for (int total = blockSize; total <= limit; total += blockSize) {
    latch.fold(0, 1.5);
    latch.count(blockSize);
    if (latch.read(out, 2) > 0) return total;
  }
  return 0;
}

TEST(MeterPeaks, PublishedOnTheGridOrAtAnOverdueSetParameter) {
  {
    Latch latch;
    EXPECT_EQ(firstPublication(128, 10000, latch), 2432);
  }
  {
    Latch latch;
    EXPECT_EQ(firstPublication(100, 10000, latch), 3200);
  }
  {
    Latch latch;
    double out[2];
    for (int i = 0; i < 23; ++i) latch.count(100);
    latch.onSetParameter();  // 2300: not yet
    EXPECT_EQ(latch.read(out, 2), 0);
    latch.fold(1, 0.25);
    latch.count(100);
    latch.onSetParameter();  // 2400, away from the grid
    ASSERT_EQ(latch.read(out, 2), 2);
    EXPECT_EQ(out[0], 0.0);
    EXPECT_EQ(out[1], 0.25);
    EXPECT_EQ(latch.read(out, 2), 0);  // handed out once
    // The grid phase stays at 96 through 128-sample blocks, so from here
    // on only setParameter publishes. The same values again are not handed
    // out; new ones are.
    latch.fold(1, 0.25);
    for (int i = 0; i < 19; ++i) latch.count(128);
    EXPECT_EQ(latch.read(out, 2), 0);
    latch.onSetParameter();
    EXPECT_EQ(latch.read(out, 2), 0);
    latch.fold(1, 0.5);
    for (int i = 0; i < 19; ++i) latch.count(128);
    EXPECT_EQ(latch.read(out, 1), 0);
    latch.onSetParameter();
    EXPECT_EQ(latch.read(out, 1), 1);
    EXPECT_EQ(out[0], 0.0);
  }
}

TEST(DelayRing, DelaysByTheAskedSamplesInSinglePrecision) {
  dsp::DelayRing ring;
  ring.size(512);
  std::vector<double> out;
  for (int i = 0; i < 200; ++i) out.push_back(ring.delay(0.1 * (i + 1), 91));
  for (int i = 0; i < 91; ++i) EXPECT_EQ(out[static_cast<size_t>(i)], 0.0);
  for (int i = 91; i < 200; ++i) EXPECT_EQ(out[static_cast<size_t>(i)], static_cast<double>(static_cast<float>(0.1 * (i - 90))));
}

}  // namespace
}  // namespace zent::test
