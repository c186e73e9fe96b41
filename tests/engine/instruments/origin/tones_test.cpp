// The built-in tones: the cache, lengths and peaks, the partial guard, and
// recipes checked against their formulas written out here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <vector>

#include "engine/instruments/origin/tone_source.h"
#include "tests/support/allocation_counter.h"

namespace zent::instruments::origin {
namespace {

// Checks the built-in tones from two sides. toneSource is tested for sharing, lengths, peaks and
// failed allocations, while synthesizeTone is compared with recipes rebuilt here. For those,
// `reference` samples a formula made of `decaying` partials and a `ramp`, adds the noise click and
// normalises the sum, and expectClose then compares sample by sample. Two further tests look at
// the pitch and at repeatability.
constexpr double kF0 = 261.6255653005986;
constexpr double kPi = std::numbers::pi;

// `right` takes its size from `left`, so the order of the two declarators matters. The left
// channel is enough, as the tones have one channel.
std::vector<double> samplesOf(const engine::Source& source) {
  std::vector<double> left(static_cast<size_t>(source.frames)), right(left.size());
  source.read(0, static_cast<int32_t>(source.frames), left.data(), right.data());
  return left;
}

// Brings the largest magnitude to 0.5, the peak that LengthsAndPeaks expects of the tones. The
// input needs a nonzero sample, since the peak is the divisor.
void normalise(std::vector<double>& x) {
  double peak = 0.0;
  for (double s : x) peak = std::max(peak, std::fabs(s));
  for (double& s : x) s *= 0.5 / peak;
}

// The tone's noise generator: xorshift32 from the golden-ratio seed plus the tone.
struct ReferenceNoise {
  uint32_t s;
  double next() {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    // The upper 24 bits are scaled to −1 up to but not including 1; a shifted value of 8388608
    // gives 0.
    return (s >> 8) / 16777216.0 * 2.0 - 1.0;
  }
};

// A formula of t sampled over `seconds`, with an onset click of `clickSeconds`.
std::vector<double> reference(int tone, double rate, double seconds, const std::function<double(double)>& f,
                              double clickSeconds = 0.0, double clickAmplitude = 0.0) {
  std::vector<double> x(static_cast<size_t>(std::llround(seconds * rate)));
  for (size_t i = 0; i < x.size(); ++i) x[i] = f(static_cast<double>(i) / rate);
  ReferenceNoise noise{2654435769u + static_cast<uint32_t>(tone)};
  // Without a click n is 0 and the loop below, with its division by n, does not run. A click of
  // 0.004 s at 48 kHz has 192 samples.
  const long n = std::lround(clickSeconds * rate);
  // The click fades linearly from full level to 1/n. It goes in before normalise, so it counts
  // towards the peak, and one draw per sample keeps the noise sequence in step.
  for (long i = 0; i < n; ++i) x[static_cast<size_t>(i)] += (1.0 - double(i) / double(n)) * noise.next() * clickAmplitude;
  normalise(x);
  return x;
}

// `decay` is the time in seconds in which the partial falls to 1/e.
double decaying(double frequency, double amplitude, double decay, double t) {
  return amplitude * std::sin(2 * kPi * frequency * t) * std::exp(-t / decay);
}

// Rises linearly from 0 and stays at 1 once `time` is reached; 0.002 s at 48 kHz takes 96 samples.
double ramp(double t, double time) { return std::min(t / time, 1.0); }

void expectClose(const std::vector<double>& got, const std::vector<double>& want, const char* what) {
  // A failed ASSERT leaves this function, so the loop below does not index past the end of `want`.
  ASSERT_EQ(got.size(), want.size()) << what;
  double worst = 0.0;
  for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::fabs(got[i] - want[i]));
  EXPECT_LT(worst, 1e-12) << what;
}

TEST(OriginTones, CacheSharesOneCopyPerToneAndRate) {
  const auto zero = toneSource(0, 48000.0);
  ASSERT_NE(zero, nullptr);
  // Numbers outside 0 to 15 are clamped: −3 shares tone 0 and 99 shares tone 15.
  EXPECT_EQ(toneSource(-3, 48000.0), zero);
  EXPECT_EQ(toneSource(0, 48000.0), zero);
  EXPECT_EQ(toneSource(99, 48000.0), toneSource(15, 48000.0));
  EXPECT_NE(toneSource(15, 48000.0), zero);
  EXPECT_EQ(toneSource(0, 48000.0004), zero);  // both key to 48000000
  // One thousandth of a hertz is the smallest difference the key keeps, so this rate gets a copy
  // of its own.
  const auto apart = toneSource(0, 48000.001);
  EXPECT_NE(apart, zero);
  EXPECT_NE(toneSource(0, 44100.0), zero);
  EXPECT_EQ(zero->rate, 48000);
  EXPECT_EQ(zero->channels, 1);
}

TEST(OriginTones, LengthsAndPeaks) {
  const double seconds[16] = {2.6, 1.6, 3.2, 1.3, 2.6, 2.2, 3.2, 2.2, 3.0, 3.2, 2.6, 2.4, 2.0, 3.2, 2.0, 2.4};
  for (int tone = 0; tone < 16; ++tone) {
    const auto source = toneSource(tone, 48000.0);
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->frames, std::llround(seconds[tone] * 48000.0)) << tone;
    double peak = 0.0;
    for (double x : samplesOf(*source)) {
      ASSERT_TRUE(std::isfinite(x)) << tone;
      peak = std::max(peak, std::fabs(x));
    }
    // The double just below 0.5 is 5.6e-17 away and the next one above is 1.1e-16 away, so this
    // accepts 0.5 and its lower neighbour and nothing else.
    EXPECT_NEAR(peak, 0.5, 1e-16) << tone;
  }
  EXPECT_EQ(toneSource(7, 48000.0)->frames, 105600);
  EXPECT_EQ(toneSource(14, 48000.0)->frames, 96000);
}

TEST(OriginTones, PartialGuard) {
  // 0.45 × 8000 = 3600 Hz: 13 harmonics of 261.63 Hz lie below it, 82 below 21600.
  EXPECT_EQ(voiceHarmonics(8000.0), 13);
  // 82 · 261.63 = 21453 Hz lies below the limit of 21600, 83 · 261.63 = 21715 Hz above it.
  EXPECT_EQ(voiceHarmonics(48000.0), 82);
  // Tone 4 at 8 kHz: the 14th partial (3662.8 Hz) is left out.
  auto tone4 = [](bool fourteenth) {
    // Captured by value, because the returned function outlives the parameter of tone4.
    return [fourteenth](double t) {
      const double w = 2 * kPi * kF0 * t;
      double v = std::sin(w + 1.2 * std::exp(-3 * t) * std::sin(w)) * std::exp(-t / 1.9) +
                 decaying(2 * kF0, 0.28, 1.1, t) + decaying(3 * kF0, 0.08, 0.6, t);
      if (fourteenth) v += decaying(14 * kF0, 0.05, 0.08, t);
      return v * ramp(t, 0.002);
    };
  };
  const std::vector<double> got = synthesizeTone(4, 8000.0);
  expectClose(got, reference(4, 8000.0, 2.6, tone4(false)), "tone 4 at 8 kHz");
  expectClose(synthesizeTone(4, 48000.0), reference(4, 48000.0, 2.6, tone4(true)), "tone 4 at 48 kHz");
  // The counter-check: with the 14th partial put back the samples differ by more than 1e-3, so the
  // close match above really depends on its absence.
  const std::vector<double> with = reference(4, 8000.0, 2.6, tone4(true));
  double apart = 0.0;
  for (size_t i = 0; i < got.size(); ++i) apart = std::max(apart, std::fabs(got[i] - with[i]));
  EXPECT_GT(apart, 1e-3);
}

TEST(OriginTones, RecipesAgainstFormulas) {
  struct Case {
    int tone;
    double rate;
    double seconds;
    std::function<double(double)> f;
    // Length in seconds and strength of the onset click; zeros leave it out.
    double click, clickAmplitude;
  };
  const Case cases[] = {
      {2, 48000.0, 3.2,
       [](double t) {
         return (decaying(kF0, 1, 2.6, t) + decaying(2.76 * kF0, 0.5, 1.5, t) + decaying(5.4 * kF0, 0.25, 0.8, t) +
                 decaying(8.93 * kF0, 0.12, 0.45, t) + decaying(13.34 * kF0, 0.06, 0.25, t)) *
                ramp(t, 0.002);
       },
       0, 0},
      // At 6 kHz the guard is 2700 Hz: the fifth partial of tone 2 (3490 Hz) is left out.
      {2, 6000.0, 3.2,
       [](double t) {
         return (decaying(kF0, 1, 2.6, t) + decaying(2.76 * kF0, 0.5, 1.5, t) + decaying(5.4 * kF0, 0.25, 0.8, t) +
                 decaying(8.93 * kF0, 0.12, 0.45, t)) *
                ramp(t, 0.002);
       },
       0, 0},
      {3, 48000.0, 1.3,
       [](double t) {
         return (decaying(kF0, 1, 0.55, t) + decaying(3.93 * kF0, 0.35, 0.14, t) + decaying(9.2 * kF0, 0.1, 0.05, t)) *
                ramp(t, 0.0008);
       },
       0.004, 0.25},
      {11, 48000.0, 2.4,
       [](double t) {
         // These partials have no decay term and keep sounding to the end; the 0.5 · w term lies
         // an octave below the fundamental.
         const double w = 2 * kPi * kF0 * t;
         return (0.55 * std::sin(0.5 * w) + std::sin(w) + 0.65 * std::sin(2 * w) + 0.4 * std::sin(3 * w) +
                 0.32 * std::sin(4 * w)) *
                ramp(t, 0.004);
       },
       0.003, 0.3},
      {12, 48000.0, 2.0,
       [](double t) {
         // The two fixed frequencies are 5.93 and 13.1 times kF0.
         return (decaying(kF0, 1, 1.1, t) + decaying(1551.4396022325498, 0.32, 0.16, t) +
                 decaying(3427.294905437842, 0.1, 0.05, t)) *
                ramp(t, 0.0015);
       },
       0.006, 0.18},
      {13, 48000.0, 3.2,
       [](double t) {
         // The upper partials are 4 and 10 times kF0. The factor after them swings the level
         // between 1 and 0.72 at 5.2 Hz.
         return (decaying(kF0, 1, 2.8, t) + decaying(1046.5022612023945, 0.32, 0.9, t) +
                 decaying(2616.2556530059865, 0.11, 0.3, t)) *
                (1 - 0.28 * (0.5 - 0.5 * std::cos(2 * kPi * 5.2 * t))) * ramp(t, 0.0015);
       },
       0, 0},
  };
  for (const Case& c : cases) {
    // expectClose gets the same text for each case, so the trace is what names the tone and rate
    // in a failure.
    SCOPED_TRACE(testing::Message() << "tone " << c.tone << " at " << c.rate);
    expectClose(synthesizeTone(c.tone, c.rate), reference(c.tone, c.rate, c.seconds, c.f, c.click, c.clickAmplitude),
                "tone");
  }
}

// The fundamental of the pitched tones: the strongest of 200 probe frequencies
// between 130 and 520 Hz, over the second half-second.
TEST(OriginTones, PitchedTonesSoundAtMiddleC) {
  const double rate = 16000.0;
  for (int tone : {0, 4, 5, 6, 7, 8, 9, 10, 14, 15}) {
    const std::vector<double> x = synthesizeTone(tone, rate);
    double best = 0.0, bestPower = -1.0;
    // 400 probes 0.975 Hz apart, from 130 to 519.025 Hz.
    for (int k = 0; k < 400; ++k) {
      const double f = 130.0 + k * (390.0 / 400.0);
      double re = 0.0, im = 0.0;
      // Samples 8000 to 15999 are the time from 0.5 to 1 s, well after the onset.
      for (size_t i = 8000; i < 16000; ++i) {
        // The Hann window fades both ends of the stretch, which keeps its cut edges from smearing
        // power over other probes.
        const double hann = 0.5 - 0.5 * std::cos(2 * kPi * double(i - 8000) / 8000.0);
        re += x[i] * hann * std::cos(2 * kPi * f * double(i) / rate);
        im += x[i] * hann * std::sin(2 * kPi * f * double(i) / rate);
      }
      // The squared magnitude does not depend on the partial's phase. Both assignments belong to
      // the `if`, joined by the comma.
      if (re * re + im * im > bestPower) bestPower = re * re + im * im, best = f;
    }
    EXPECT_NEAR(best, kF0, 3.0) << tone;
  }
}

TEST(OriginTones, SameToneSameSamples) {
  for (int tone : {0, 1, 7, 9}) {
    const std::vector<double> a = synthesizeTone(tone, 22050.0);
    // Bit for bit equal, so a recipe must not carry noise state over from one call to the next.
    EXPECT_EQ(a, synthesizeTone(tone, 22050.0)) << tone;
  }
}

TEST(OriginTones, MemoryExhaustionLeavesTheCacheUnchanged) {
  {
    // The 211200 samples of this tone need far more than 65536 bytes. The rate must be one not
    // requested from toneSource earlier in the process, as a cached tone would be returned without
    // a large allocation.
    zent::test::FailLargeAllocations fail(1 << 16);
    EXPECT_EQ(toneSource(5, 96000.0), nullptr);
  }
  // The limit has ended with its scope. The earlier failure must not have been stored, or this
  // call would give null again.
  const auto made = toneSource(5, 96000.0);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->frames, std::llround(2.2 * 96000.0));
  EXPECT_EQ(toneSource(5, 96000.0), made);
}

}  // namespace
}  // namespace zent::instruments::origin
