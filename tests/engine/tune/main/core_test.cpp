#include "engine/tune/main/core.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/support/allocation_counter.h"

namespace zent::tune::main {
namespace {

constexpr double kTwoPi = 6.283185307179586;

// A core at 48 kHz driven the way the processor drives it: decoded
// parameters, then pieces of the block.
struct Core {
  TuneCore core;
  std::vector<double> values;
  double rate;

  explicit Core(double rate = 48000, int maxFrames = 512) : rate(rate) {
    for (const dsp::ParameterSpec& row : tuneParameterRows()) values.push_back(row.initial);
    core.prepare(mainGeometry(maxFrames, rate));
    decode(true);
  }
  void set(int row, double value) {
    values[static_cast<std::size_t>(row)] = value;
    decode(false);
  }
  void decode(bool first) {
    const DecodeEvents events = decodeParameters(values.data(), core.geometry, first, core.inputClock, core.settings,
                                                 core.notes, core.filters);
    core.applyDecode(events);
  }
  // Runs a mono or stereo signal through in blocks of `block`.
  void run(const std::vector<double>& in0, const std::vector<double>& in1, std::vector<double>& out0,
           std::vector<double>& out1, int block = 128) {
    out0.assign(in0.size(), 0.0);
    out1.assign(in0.size(), 0.0);
    for (std::size_t at = 0; at < in0.size(); at += static_cast<std::size_t>(block)) {
      const int frames = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(block), in0.size() - at));
      int done = 0;
      while (done < frames) {
        int piece = frames - done;
        if (core.settings.hopAligned == 1) {
          piece = std::min(piece, 128 - static_cast<int>(std::fmod(core.inputClock, 128)));
        }
        core.correctBlock(in0.data() + at, in1.data() + at, out0.data() + at, out1.data() + at, done, piece);
        done += piece;
      }
    }
  }
};

std::vector<double> tone(double frequency, double seconds, double rate, double amplitude = 0.3) {
  std::vector<double> x(static_cast<std::size_t>(seconds * rate));
  double phase = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    // A sung-like tone: fundamental and two harmonics.
    x[i] = amplitude * (std::sin(phase) + 0.5 * std::sin(2 * phase) + 0.25 * std::sin(3 * phase));
    phase += kTwoPi * frequency / rate;
  }
  return x;
}

// Frequency of the strongest spectral peak of x[from, from + n) by a
// Hann-windowed DFT scanned around `guess` (0.01 Hz steps near the peak).
double peakFrequency(const std::vector<double>& x, std::size_t from, std::size_t n, double rate, double guess) {
  const auto power = [&](double f) {
    double re = 0, im = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const double w = 0.5 - 0.5 * std::cos(kTwoPi * static_cast<double>(i) / static_cast<double>(n));
      const double a = kTwoPi * f * static_cast<double>(i) / rate;
      re += w * x[from + i] * std::cos(a);
      im -= w * x[from + i] * std::sin(a);
    }
    return re * re + im * im;
  };
  double best = guess, bestPower = -1;
  for (double step : {1.0, 0.1, 0.01}) {
    const double centre = best;
    for (double f = centre - 20 * step; f <= centre + 20 * step; f += step) {
      const double p = power(f);
      if (p > bestPower) {
        bestPower = p;
        best = f;
      }
    }
  }
  return best;
}

double cents(double f, double reference) { return 1200 * std::log2(f / reference); }

TEST(TuneCore, MixZeroGivesTheDelayedInputRoundedToFloat) {
  for (double engine : {1.0, 2.0}) {
    Core c;
    c.set(param::kEngine, engine);
    c.set(param::kMix, 0);
    std::vector<double> out0, out1;
    const std::vector<double> in0 = tone(452, 0.5, 48000), in1 = tone(300, 0.5, 48000);
    c.run(in0, in1, out0, out1, 100);
    const auto latency = static_cast<std::size_t>(c.core.settings.latencySamples);
    ASSERT_EQ(latency, 874u);
    // The ramp from the decoded mix 1 to 0 ends after 128 samples.
    for (std::size_t i = 200; i < in0.size(); ++i) {
      const double d0 = i >= latency ? in0[i - latency] : 0, d1 = i >= latency ? in1[i - latency] : 0;
      ASSERT_EQ(out0[i], static_cast<double>(static_cast<float>(d0))) << i;
      ASSERT_EQ(out1[i], static_cast<double>(static_cast<float>(d1))) << i;
    }
  }
}

TEST(TuneCore, SharpToneSettlesOnTheNote) {
  for (double engine : {1.0, 2.0}) {
    Core c;
    c.set(param::kEngine, engine);
    c.set(param::kScale, 1);
    std::vector<double> out0, out1;
    const std::vector<double> in = tone(452, 1.0, 48000);
    c.run(in, in, out0, out1, 128);
    const auto latency = static_cast<std::size_t>(c.core.settings.latencySamples);
    EXPECT_GT(c.core.marks.markCount, 100);
    for (std::size_t from = latency + 12000; from + 4096 <= in.size(); from += 4000) {
      const double f = peakFrequency(out0, from, 4096, 48000, 440);
      EXPECT_LT(std::fabs(cents(f, 440)), 3) << "engine " << engine << " at " << from << ": " << f;
    }
    EXPECT_NEAR(peakFrequency(in, 20000, 4096, 48000, 452), 452, 0.2);
  }
}

TEST(TuneCore, ToneOnTheNoteKeepsItsPitchAndLevel) {
  Core c;
  c.set(param::kScale, 1);
  std::vector<double> out0, out1;
  const std::vector<double> in = tone(440, 1.0, 48000);
  c.run(in, in, out0, out1, 128);
  const auto latency = static_cast<std::size_t>(c.core.settings.latencySamples);
  double eIn = 0, eOut = 0;
  for (std::size_t i = 24000; i < in.size(); ++i) {
    eIn += in[i - latency] * in[i - latency];
    eOut += out0[i] * out0[i];
  }
  EXPECT_NEAR(10 * std::log10(eOut / eIn), 0, 0.5);
  EXPECT_LT(std::fabs(cents(peakFrequency(out0, 30000, 4096, 48000, 440), 440)), 1);
}

TEST(TuneCore, NothingAllocates) {
  Core c;
  c.set(param::kScale, 1);
  std::vector<double> out0, out1;
  const std::vector<double> in = tone(452, 0.3, 48000);
  std::vector<double> warm0, warm1;
  c.run(in, in, warm0, warm1);
  out0.assign(in.size(), 0.0);
  out1.assign(in.size(), 0.0);
  const zent::test::CountAllocations count;
  for (std::size_t at = 0; at + 128 <= in.size(); at += 128) {
    c.core.correctBlock(in.data() + at, in.data() + at, out0.data() + at, out1.data() + at, 0, 128);
  }
  EXPECT_EQ(count.count(), 0);
}

}  // namespace
}  // namespace zent::tune::main
