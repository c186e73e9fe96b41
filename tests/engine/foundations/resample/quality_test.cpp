// Frequency-domain checks of the converter with tones of whole hertz: over one
// second of output every such tone, its aliases and its images fall on exact
// bins of a one-second DFT, so single bins read their levels without leakage.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "engine/foundations/resample/resample.h"

namespace zent::engine::src {
namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kAmplitude = 0.5;
// The design aims at 180 dB; Kaiser's estimate lands a little short of it at
// the worst point of the stopband.
constexpr double kRejectionDb = -178.0;

std::vector<float> tone(int64_t frames, int64_t rate, int64_t hz) {
  std::vector<float> v(frames);
  for (int64_t n = 0; n < frames; ++n)
    v[n] = static_cast<float>(kAmplitude * std::sin(kTwoPi * static_cast<double>((hz * n) % rate) / rate));
  return v;
}

// Amplitude of the whole-hertz component hz in `rate` samples from `begin`.
double binAmplitude(const std::vector<float>& y, int64_t begin, int64_t rate, int64_t hz) {
  double re = 0, im = 0;
  for (int64_t n = 0; n < rate; ++n) {
    const double angle = kTwoPi * static_cast<double>((hz * n) % rate) / rate;
    re += y[begin + n] * std::cos(angle);
    im += y[begin + n] * std::sin(angle);
  }
  return 2 * std::sqrt(re * re + im * im) / rate;
}

double dB(double ratio) { return 20 * std::log10(std::max(ratio, 1e-30)); }

// The nearest whole hertz at or above hz that shares no factor with the
// rate: the float rounding of such a tone spreads over every bin instead of
// gathering on a few harmonics of a short period.
int64_t spread(int64_t hz, int64_t rate) {
  while (std::gcd(hz, rate) != 1) ++hz;
  return hz;
}

// Where a component at hz lands after sampling at rate.
int64_t folded(int64_t hz, int64_t rate) {
  int64_t f = hz % rate;
  return f > rate / 2 ? rate - f : f;
}

// 1.3 seconds of a tone converted; one second of output read from 0.15 s on,
// clear of the filter's reach into the silence around the signal.
struct Converted {
  std::vector<float> out;
  int64_t begin;
};

Converted convertTone(int64_t from, int64_t to, int64_t hz) {
  const std::vector<float> in = tone(from * 13 / 10, from, hz);
  std::vector<std::vector<float>> out;
  EXPECT_TRUE(convertAll({{in.data(), in.size()}}, out, static_cast<double>(from), static_cast<double>(to)));
  return {out.empty() ? std::vector<float>() : out[0], to * 3 / 20};
}

struct Pair {
  int64_t from, to;
};

const Pair kPairs[] = {
    {44100, 48000}, {48000, 44100}, {48000, 96000},  {96000, 48000},  {44100, 96000},  {96000, 44100},
    {44100, 88200}, {88200, 44100}, {176400, 44100}, {44100, 176400}, {192000, 48000}, {48000, 192000},
    {192000, 44100},
};

// The passband is flat to within the design's ripple (about 1e-9),
// blurred only by the float samples; tones keep their phase (no delay).
TEST(Quality, PassbandIsFlat) {
  for (const Pair& p : kPairs) {
    const int64_t edge = static_cast<int64_t>(0.93 * std::min(p.from, p.to) / 2);
    for (int64_t hz : {int64_t{997}, spread(edge / 2, p.from), spread(edge - 11, p.from)}) {
      SCOPED_TRACE(testing::Message() << p.from << " -> " << p.to << " at " << hz << " Hz");
      const Converted run = convertTone(p.from, p.to, hz);
      ASSERT_EQ(run.out.size(), static_cast<size_t>(p.to * 13 / 10));
      const double gain = binAmplitude(run.out, run.begin, p.to, hz) / kAmplitude;
      EXPECT_NEAR(dB(gain), 0.0, 5e-8);
      // Sample by sample against the ideal tone at the output's instants.
      double worst = 0;
      for (int64_t n = run.begin; n < run.begin + p.to; ++n) {
        const double ideal = kAmplitude * std::sin(kTwoPi * static_cast<double>((hz * n) % p.to) / p.to);
        worst = std::max(worst, std::fabs(run.out[n] - ideal));
      }
      EXPECT_LT(worst, 1e-7);
    }
  }
}

// The response of a bank's filter, read straight from its coefficients (all
// rows interleaved by their phase offsets), at f cycles per input sample.
double bankResponse(const Bank& bank, double f) {
  const int32_t half = bank.taps / 2;
  double re = 0, im = 0;
  for (int32_t j = 0; j < bank.phases; ++j)
    for (int32_t k = 0; k < bank.taps; ++k) {
      const double a = (k - half + 1) - static_cast<double>(j) / bank.phases;
      const double c = bank.coefficients[static_cast<size_t>(j) * bank.taps + k];
      re += c * std::cos(kTwoPi * f * a);
      im += c * std::sin(kTwoPi * f * a);
    }
  return std::sqrt(re * re + im * im) / bank.phases;
}

// Passband ripple and stopband attenuation of the designs themselves, dense
// near the band edges where the worst values lie.
TEST(Quality, BankResponse) {
  const Pair pairs[] = {{44100, 22050}, {48000, 96000}, {48000, 192000}};
  for (const Pair& p : pairs) {
    SCOPED_TRACE(testing::Message() << p.from << " -> " << p.to);
    const RateBank* bank = bankFor(static_cast<double>(p.from), static_cast<double>(p.to));
    ASSERT_NE(bank, nullptr);
    const double scale = std::min(1.0, static_cast<double>(p.to) / p.from);
    const double pass = 0.93 * scale * 0.5, stop = scale * 0.5;
    double ripple = 0, leak = 0;
    for (int i = 0; i <= 200; ++i) {
      ripple = std::max(ripple, std::fabs(bankResponse(*bank, pass * i / 200) - 1));
      ripple = std::max(ripple, std::fabs(bankResponse(*bank, pass * (1 - 0.002 * i / 200)) - 1));
    }
    for (int i = 0; i <= 400; ++i) {
      leak = std::max(leak, bankResponse(*bank, stop + 0.01 * scale * i / 400));
      leak = std::max(leak, bankResponse(*bank, stop + (0.5 * bank->phases - stop) * i / 400));
    }
    EXPECT_LT(ripple, 2e-9);
    EXPECT_LT(dB(leak), kRejectionDb);
  }
}

// Downsampling: tones above the output's Nyquist frequency leave no alias.
TEST(Quality, StopbandRejectsAliases) {
  for (const Pair& p : kPairs) {
    if (p.to >= p.from) continue;
    for (double where : {1.01, 1.3, 1.9}) {
      const int64_t hz = spread(static_cast<int64_t>(where * p.to / 2), p.from);
      if (hz >= p.from / 2) continue;
      const int64_t alias = folded(hz, p.to);
      SCOPED_TRACE(testing::Message() << p.from << " -> " << p.to << " at " << hz << " Hz, alias " << alias);
      const Converted run = convertTone(p.from, p.to, hz);
      EXPECT_LT(dB(binAmplitude(run.out, run.begin, p.to, alias) / kAmplitude), kRejectionDb);
    }
  }
}

// Upsampling: the images of a passband tone about multiples of the input rate
// are removed.
TEST(Quality, ImagesAreRemoved) {
  for (const Pair& p : kPairs) {
    if (p.to <= p.from) continue;
    const int64_t edge = static_cast<int64_t>(0.93 * p.from / 2);
    for (int64_t hz : {spread(1001, p.from), spread(edge - 7, p.from)}) {
      const Converted run = convertTone(p.from, p.to, hz);
      for (int64_t image : {p.from - hz, p.from + hz, 2 * p.from - hz}) {
        const int64_t at = folded(image, p.to);
        if (at == hz) continue;
        SCOPED_TRACE(testing::Message() << p.from << " -> " << p.to << " tone " << hz << " image " << image);
        EXPECT_LT(dB(binAmplitude(run.out, run.begin, p.to, at) / kAmplitude), kRejectionDb);
      }
    }
  }
}

// A linear sweep across the passband comes out as the same sweep read on the
// output's clock.
TEST(Quality, SweepFollowsTheIdealCurve) {
  const Pair pairs[] = {{44100, 48000}, {48000, 44100}, {96000, 44100}, {44100, 96000}};
  for (const Pair& p : pairs) {
    SCOPED_TRACE(testing::Message() << p.from << " -> " << p.to);
    const double seconds = 0.5;
    const double top = 0.85 * std::min(p.from, p.to) / 2;
    // Phase of a sweep from 20 Hz to `top`, with a short raised-cosine fade at
    // both ends so that its spectrum stays inside the passband.
    auto sweep = [&](double time) {
      const double fade = 0.05;
      double gain = 1;
      if (time < fade) gain = 0.5 - 0.5 * std::cos(3.141592653589793 * time / fade);
      if (time > seconds - fade) gain = 0.5 - 0.5 * std::cos(3.141592653589793 * (seconds - time) / fade);
      if (time < 0 || time > seconds) return 0.0;
      const double rate = (top - 20) / seconds;
      return kAmplitude * gain * std::sin(kTwoPi * (20 * time + 0.5 * rate * time * time));
    };
    const int64_t inFrames = static_cast<int64_t>(seconds * p.from);
    std::vector<float> in(inFrames);
    for (int64_t n = 0; n < inFrames; ++n) in[n] = static_cast<float>(sweep(static_cast<double>(n) / p.from));
    std::vector<std::vector<float>> out;
    ASSERT_TRUE(convertAll({{in.data(), in.size()}}, out, p.from, p.to));
    double worst = 0;
    for (size_t n = 0; n < out[0].size(); ++n)
      worst = std::max(worst, std::fabs(out[0][n] - sweep(static_cast<double>(n) / p.to)));
    EXPECT_LT(worst, 1e-6);
  }
}

}  // namespace
}  // namespace zent::engine::src
