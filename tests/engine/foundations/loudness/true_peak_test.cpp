/*
 * Checks the true-peak detector at three levels: the interpolation table that prepare builds for a
 * rate, the state that push and flush leave behind, and the decibel figure measureTruePeak gives
 * for a whole record. The detector tests run in one order: prepare, then samples, then flush. A
 * starting peak is set after prepare, which zeroes it. The last suite feeds one signal to two
 * detectors, sample by sample and in batches, and requires identical bits under each kernel set
 * the machine can run.
 */
#include "engine/foundations/loudness/true_peak.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/foundations/maths/kernels.h"

namespace zent::engine {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(TruePeak, FactorAndPhasesFollowTheRate) {
  // 59999 and 60000 pin the exact rate at which the factor drops from 4 to 2.
  const struct {
    double rate;
    int factor;
  } cases[] = {{44100, 4}, {48000, 4}, {59999, 4}, {60000, 2}, {96000, 2}, {192000, 2}};
  for (const auto& c : cases) {
    TruePeak tp;
    tp.prepare(c.rate);
    EXPECT_EQ(tp.factor, c.factor) << c.rate;
    // An assertion rather than an expectation, because the loop below indexes the table. Factor 4
    // needs 3 rows of 48 taps, 144 in all, and phase 2 starts at index 96.
    ASSERT_EQ(tp.coefficients.size(), static_cast<size_t>((c.factor - 1) * 48)) << c.rate;
    for (int phase = 0; phase + 1 < c.factor; ++phase) {
      double sum = 0;
      for (int j = 0; j < 48; ++j) sum += tp.coefficients[phase * 48 + j];
      EXPECT_NEAR(sum, 1.0, 1e-14) << c.rate << " phase " << phase;
    }
  }
}

TEST(TruePeak, HalfwayPhaseIsTheKaiserSincAtItsKnownTaps) {
  TruePeak tp;
  tp.prepare(96000);
  // Symmetric about the half-sample point; the two centre taps carry most weight.
  for (int j = 0; j < 24; ++j) EXPECT_EQ(tp.coefficients[j], tp.coefficients[47 - j]) << j;
  EXPECT_NEAR(tp.coefficients[23], 0.6366, 0.002);  // sinc(0.5) = 2 / pi, barely windowed
  // Tap 22 lies 1.5 samples from the halfway point, where sinc is -2 / (3 pi), about -0.21. The
  // positive window keeps that sign.
  EXPECT_LT(tp.coefficients[22], 0.0);
}

TEST(TruePeak, ConstantInputIsReproducedAtEveryPhase) {
  TruePeak tp;
  tp.prepare(48000);
  // 100 pushes outlast the 48 taps, so no starting zero is left under the filter and each phase
  // returns the constant times its tap sum of 1.
  for (int i = 0; i < 100; ++i) tp.push(0.25);
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(tp.outputs[k], 0.25, 1e-15) << k;
}

TEST(TruePeak, PrepareRestartsFromSilence) {
  TruePeak tp;
  tp.prepare(48000);
  for (int i = 0; i < 50; ++i) tp.push(i % 2 ? 0.9 : -0.9);
  tp.flush();
  EXPECT_GT(tp.peak, 0.9);
  tp.prepare(96000);
  EXPECT_EQ(tp.peak, 0.0);
  EXPECT_EQ(tp.previous1, 0.0);
  EXPECT_EQ(tp.previous2, 0.0);
  for (double h : tp.history) EXPECT_EQ(h, 0.0);
}

// Channels may be empty or differ in length. Nothing is padded here, so the meter itself has to
// cope with both.
Audio record(std::vector<std::vector<double>> channels, int rate = 48000) {
  Audio a;
  a.rate = rate;
  a.channels = std::move(channels);
  return a;
}

TEST(MeasureTruePeak, EdgeCases) {
  std::vector<double> impulse(100, 0.0);
  impulse[50] = 1.0;
  EXPECT_GE(measureTruePeak(record({impulse})), 0.0);

  EXPECT_EQ(measureTruePeak(record({std::vector<double>(4800, 0.0)})), -kInf);
  EXPECT_EQ(measureTruePeak(Audio{}), -kInf);
  EXPECT_EQ(measureTruePeak(record({impulse}, 0)), -kInf);
  // Non-finite samples count as zeros, so a record of nothing else reads like silence, minus
  // infinity.
  EXPECT_EQ(measureTruePeak(record({std::vector<double>(100, kInf)})), -kInf);
  EXPECT_EQ(measureTruePeak(record({std::vector<double>(100, std::nan(""))})), -kInf);
  EXPECT_EQ(measureTruePeak(record({{}, {}})), -kInf);

  // The last sample only counts once the flush has pushed zeros after it.
  std::vector<double> rising(60, 0.0);
  rising.back() = 0.5;
  EXPECT_GE(measureTruePeak(record({rising})), 20 * std::log10(0.5));
}

TEST(MeasureTruePeak, ShortChannelsReadAsZeroPadded) {
  std::vector<double> a(1000, 0.0), b(10, 0.0);
  a[500] = 0.5;
  b[5] = 0.8;
  // The two short channels end at different points, 10 and 6 samples, but hold the same 0.8 at
  // index 5, so the zeros after them must make the figures agree.
  EXPECT_NEAR(measureTruePeak(record({a, b})), measureTruePeak(record({a, {0, 0, 0, 0, 0, 0.8}})), 1e-12);
}

// The second channel's detector starts from the first one's peak: its skip
// test then passes over samples below a quarter of that peak entirely.
TEST(MeasureTruePeak, LaterChannelsStartFromThePeakSoFar) {
  std::vector<double> loud(2000), quiet(2000);
  for (size_t n = 0; n < loud.size(); ++n) {
    loud[n] = 0.9 * std::sin(0.3 * n);
    // 0.2 stays under a quarter of the loud channel's peak, about 0.9 / 4 = 0.225.
    quiet[n] = 0.2 * std::sin(1.3 * n + 0.4);
  }
  TruePeak first;
  first.prepare(48000);
  for (double x : loud) first.push(x);
  first.flush();
  TruePeak second;
  second.prepare(48000);
  second.peak = first.peak;
  for (double x : quiet) second.push(x);
  second.flush();
  EXPECT_EQ(second.peak, first.peak);
  EXPECT_EQ(measureTruePeak(record({loud, quiet})), 20 * std::log10(first.peak));
}

// pushSamples must leave exactly the state that pushing one sample at a time
// leaves, whichever kernels run.
class PushSamplesMatchesPush : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    // Only the generic case forces a choice. The other takes whatever selectKernels picks by
    // default, and the name check skips the test if that is a different set.
    if (std::strcmp(GetParam(), "generic") == 0) setenv("ZENT_ENGINE_KERNELS", "generic", 1);
    zent::dsp::selectKernels();
    if (std::strcmp(zent::dsp::kernelsName(), GetParam()) != 0) GTEST_SKIP() << "no " << GetParam();
  }
  void TearDown() override {
    // The variable goes first, so that selecting again restores the default for the tests that
    // follow in this process.
    unsetenv("ZENT_ENGINE_KERNELS");
    zent::dsp::selectKernels();
  }
};

void expectSameState(const TruePeak& a, const TruePeak& b) {
  // Bytes are compared because EXPECT_EQ fails on a NaN even against itself and takes 0.0 and -0.0
  // as equal.
  EXPECT_EQ(std::memcmp(&a.peak, &b.peak, sizeof a.peak), 0) << a.peak << " vs " << b.peak;
  EXPECT_EQ(std::memcmp(&a.previous1, &b.previous1, sizeof a.previous1), 0);
  EXPECT_EQ(std::memcmp(&a.previous2, &b.previous2, sizeof a.previous2), 0);
  EXPECT_EQ(a.writeIndex, b.writeIndex);
  EXPECT_EQ(std::memcmp(a.history, b.history, sizeof a.history), 0);
  EXPECT_EQ(std::memcmp(a.outputs, b.outputs, sizeof a.outputs), 0);
}

// The generator comes by reference, so successive calls continue one sequence and get different
// noise, while the fixed seed in the caller makes every run repeat.
std::vector<double> testSignal(int kind, size_t length, std::mt19937_64& rng) {
  std::normal_distribution<double> normal;
  std::vector<double> x(length);
  for (size_t n = 0; n < length; ++n) {
    switch (kind) {
      case 0:  // noise that swells, so the peak keeps rising
        x[n] = normal(rng) * (0.01 + static_cast<double>(n) / length);
        break;
      case 1:  // sparse clicks in near silence
        x[n] = (rng() % 97 == 0) ? normal(rng) : 1e-4 * normal(rng);
        break;
      case 2:  // a steady tone near the quarter rate
        x[n] = 0.7 * std::sin(1.55 * n + 0.3);
        break;
      case 3:  // noise with non-finite samples mixed in
        x[n] = rng() % 50 == 0 ? (rng() % 2 ? kInf : std::nan("")) : normal(rng);
        break;
      default:  // values near the largest double, whose interpolation overflows
        x[n] = rng() % 200 == 0 ? (rng() % 2 ? 1.7e308 : -1.7e308) : normal(rng);
        break;
    }
  }
  return x;
}

TEST_P(PushSamplesMatchesPush, OverVariedSignalsRatesAndSplits) {
  std::mt19937_64 rng(7);
  for (double rate : {44100.0, 48000.0, 96000.0}) {
    for (int kind = 0; kind < 5; ++kind) {
      for (size_t length : {0, 1, 47, 511, 512, 513, 6000}) {
        SCOPED_TRACE(std::to_string(rate) + " kind " + std::to_string(kind) + " length " + std::to_string(length));
        const std::vector<double> x = testSignal(kind, length, rng);
        // A NaN peak makes every ordered comparison false, so both paths must also treat that case
        // alike.
        for (double seed : {0.0, 0.3, std::nan("")}) {
          TruePeak single, batch;
          single.prepare(rate);
          batch.prepare(rate);
          single.peak = batch.peak = seed;
          // Start mid-history so the batch path has to take it over.
          for (int i = 0; i < 37; ++i) {
            single.push(0.1 * i);
            batch.push(0.1 * i);
          }
          double largest = 0;
          for (double v : x) {
            // The single path gets zeros in place of non-finite samples, while the batch gets the
            // raw signal and must make the same replacement itself.
            single.push(std::isfinite(v) ? v : 0.0);
            if (std::isfinite(v)) largest = std::max(largest, std::fabs(v));
          }
          // Uneven pieces, to cross block edges at odd places.
          double batchLargest = 0;
          size_t done = 0;
          // Pieces run 1, 4, 13, 40, 121, 364 and so on. For 6000 samples the ninth is cut from
          // 9841 to the 1084 that remain.
          for (size_t piece = 1; done < x.size(); piece = piece * 3 + 1) {
            const size_t n = std::min(piece, x.size() - done);
            batchLargest = std::max(batchLargest, batch.pushSamples(x.data() + done, n));
            done += n;
          }
          // pushSamples returns the largest finite magnitude of its own piece, so the maximum over
          // the pieces must equal that of the whole signal.
          EXPECT_EQ(batchLargest, largest);
          expectSameState(single, batch);
          single.flush();
          batch.flush();
          // Comparing again after the flush shows that both detectors also carry on alike from the
          // state they reached.
          expectSameState(single, batch);
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, PushSamplesMatchesPush, ::testing::Values("generic", "avx2"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace zent::engine
