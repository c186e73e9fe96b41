// The key reading's pieces: the analysed band, the peak rules, the overtone
// credit, the tuning correction's threshold and the cue's 1.5 s boundary.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/analysis/key/decimate.h"
#include "engine/analysis/key/key_frame.h"
#include "engine/analysis/key/key_reading.h"

namespace zent::engine::analysis {
namespace {

TEST(KeyBands, ByRate) {
  const struct {
    double rate;
    int low, high;
  } cases[] = {{22050, 14, 1858}, {44099, 7, 929}, {8000, 40, 4094}};
  for (const auto& c : cases) {
    EXPECT_EQ(keyBands(c.rate).lowBin, c.low) << c.rate;
    EXPECT_EQ(keyBands(c.rate).highBin, c.high) << c.rate;
  }
  EXPECT_EQ(keyDecimationFactor(32000), 1);
  EXPECT_EQ(keyDecimationFactor(48000), 2);
  EXPECT_EQ(keyDecimationFactor(96000), 4);
  EXPECT_EQ(keyDecimationFactor(192000), 8);
}

// The side-by-side inner loop gives the plain sum's bits, ends included.
TEST(KeyDecimation, InnerAndEdgeOutputsAreThePlainSums) {
  for (const int factor : {2, 4, 8}) {
    for (const size_t n : {size_t{5}, size_t{40}, size_t{1003}}) {
      std::vector<float> x(n);
      for (size_t i = 0; i < n; ++i) x[i] = static_cast<float>(std::sin(0.37 * static_cast<double>(i)));
      const std::vector<double> h = keyDecimationTaps(factor);
      double S = 0;
      for (double v : h) S += v;
      const std::vector<float> y = decimateForKey(x, factor);
      ASSERT_EQ(y.size(), n / factor);
      for (size_t k = 0; k < y.size(); ++k) {
        double sum = 0;
        for (size_t j = 0; j < h.size(); ++j) {
          const long at = static_cast<long>(factor * k + j) - 8 * factor;
          if (at >= 0 && at < static_cast<long>(n)) sum += h[j] * x[static_cast<size_t>(at)];
        }
        EXPECT_EQ(y[k], static_cast<float>(sum / S)) << factor << " " << n << " " << k;
      }
    }
  }
}

// A flat magnitude floor of 1 over the whole band at 8192 Hz (1 Hz bins).
std::vector<double> floorOfOnes() { return std::vector<double>(4096, 1.0); }

TEST(KeyPeaks, APlateauGivesItsLeftEdge) {
  const KeyBands bands = keyBands(8192);
  std::vector<double> mag = floorOfOnes();
  mag[500] = mag[501] = 10;
  std::vector<KeyPeak> peaks;
  findKeyPeaks(mag.data(), bands, peaks);
  ASSERT_EQ(peaks.size(), 1u);
  // Equal neighbours on the right: den = log 1 - 2 log 10 + log 10 < 0, and
  // the offset leans toward the plateau: 0.5 (0 - log 10) / -log 10 = 0.5.
  EXPECT_DOUBLE_EQ(peaks[0].frequency, 500.5);
  EXPECT_DOUBLE_EQ(peaks[0].weight, std::sqrt(10.0) * std::log2(10.0 / (1 + 1e-12)));
}

TEST(KeyPeaks, RatioOfTwoOverTheBackground) {
  const KeyBands bands = keyBands(8192);
  std::vector<KeyPeak> peaks;
  std::vector<double> mag = floorOfOnes();
  mag[1000] = 2.0;  // the background is the floor: 2 / (1 + 1e-12) < 2
  findKeyPeaks(mag.data(), bands, peaks);
  EXPECT_TRUE(peaks.empty());
  mag[1000] = 2.0 + 1e-9;
  findKeyPeaks(mag.data(), bands, peaks);
  ASSERT_EQ(peaks.size(), 1u);
  EXPECT_EQ(peaks[0].frequency, 1000.0);  // symmetric neighbours: no offset
}

TEST(KeyCredit, OvertonesGoToTheirFundamental) {
  // 220 Hz and its partials 440, 660, 880, each of weight 1, frame weight 1.
  const std::vector<KeyPeak> peaks = {{220, 1}, {440, 1}, {660, 1}, {880, 1}};
  std::array<double, 12> chroma{};
  std::array<double, 24> frame{};
  int bassPc = -1;
  double bassValue = 0;
  EXPECT_TRUE(creditKeyPeaks(peaks, 1, 0, chroma, frame.data(), bassPc, bassValue));
  // A: 220 itself 1; 440: 1/sqrt 2 to 220, the rest its own (A too); 660:
  // 1/sqrt 3 to 220; 880: 1/2 to 220, then 1/2 to 440 (h = 2).
  EXPECT_NEAR(chroma[9], 1 + 1 + 1 / std::sqrt(3.0) + 1, 1e-12);
  // E gets what 660 keeps, times its closeness to the tempered E.
  const double m = 12 * std::log2(1.5) + 9;
  const double g = std::cos(M_PI * (m - 16)) * std::cos(M_PI * (m - 16));
  EXPECT_NEAR(chroma[4], (1 - 1 / std::sqrt(3.0)) * g, 1e-12);
  for (int pc : {0, 1, 2, 3, 5, 6, 7, 8, 10, 11}) EXPECT_EQ(chroma[pc], 0) << pc;
  EXPECT_EQ(bassPc, 9);
  EXPECT_DOUBLE_EQ(bassValue, 1);
  for (int pc = 0; pc < 12; ++pc) EXPECT_EQ(frame[pc], chroma[pc]);
}

TEST(KeyCredit, LowPeaksAndTheBassPeak) {
  std::array<double, 12> chroma{};
  int bassPc = -1;
  double bassValue = 0;
  // 60 Hz under the 0.4 share of the strongest bass-range peak (110 Hz): not
  // the bass, below 80 Hz, so nothing of its own; the frame is tonal.
  EXPECT_TRUE(creditKeyPeaks({{60, 0.3}, {110, 1}}, 1, 0, chroma, nullptr, bassPc, bassValue));
  EXPECT_EQ(bassPc, 9);
  EXPECT_NEAR(chroma[9], 1, 1e-12);
  double total = 0;
  for (double v : chroma) total += v;
  EXPECT_NEAR(total, 1, 1e-12);
  // Peaks outside 40..5000 Hz: not tonal, nothing credited.
  std::array<double, 12> none{};
  EXPECT_FALSE(creditKeyPeaks({{30, 1}, {6000, 1}}, 1, 0, none, nullptr, bassPc, bassValue));
  EXPECT_EQ(bassPc, -1);
  for (double v : none) EXPECT_EQ(v, 0);
}

TEST(KeyTuning, CorrectionOnlyAboveAStrengthOf015) {
  EXPECT_EQ(tuningCorrection(30, 0.15), 0);
  EXPECT_EQ(tuningCorrection(30, 0.1), 0);
  EXPECT_EQ(tuningCorrection(30, std::nextafter(0.15, 1.0)), 0.3);
  // A tone 30 cents sharp of A lands on A with the correction, between A
  // and A sharp without it.
  EXPECT_EQ(pitchClassOf(440 * std::exp2(0.3 / 12), 0.3).pc, 9);
  EXPECT_NEAR(pitchClassOf(440 * std::exp2(0.3 / 12), 0.3).closeness, 1, 1e-12);
  EXPECT_LT(pitchClassOf(440 * std::exp2(0.3 / 12), 0).closeness, 0.8);
}

// At 8192 Hz frames start every 0.5 s: the frame at 1.5 s no longer feeds
// the cue. A2 (110 Hz) plays from 0; G2 (98 Hz) joins it at 2 s, and is the
// bass peak of the frame that starts at 1.5 s.
TEST(KeyCue, StopsAtOneAndAHalfSeconds) {
  const double rate = 8192;
  std::vector<float> x(static_cast<size_t>(4 * rate));
  for (size_t i = 0; i < x.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    double v = 0.4 * std::sin(2 * M_PI * 110 * t);
    if (t >= 2) v += 0.4 * std::sin(2 * M_PI * 98 * t);
    x[i] = static_cast<float>(v);
  }
  const KeyReading r = readKey(x, true, rate);
  ASSERT_GE(r.frameAt.size(), 4u);
  EXPECT_EQ(r.frameAt[3], 1.5 + 0.5);
  EXPECT_GT(r.bass[7], 0);  // G
  EXPECT_GT(r.cue[9], 0);   // A
  for (int pc = 0; pc < 12; ++pc) EXPECT_EQ(r.cue[pc] > 0, pc == 9) << pc;
  EXPECT_GT(r.frameBass[3 * 12 + 7], 0);
}

}  // namespace
}  // namespace zent::engine::analysis
