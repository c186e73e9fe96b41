// The voice filter, gain, player and pan against references worked here.
#include "engine/instruments/synth/voice_blocks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace zent::instruments::wa {
namespace {

// Rebuilds the expected output of the voice blocks in long double or as closed-form numbers and
// compares the engine code with it. Filter tests schedule events on the filter's parameters, push
// a signal through in 128-frame blocks by way of Filtered, and hold the result against design and
// filterReference. Filter state, parameter timelines and the player's state carry over from block
// to block, so blocks must be processed in rising frame order. Gain, player and pan are checked
// directly on small buffers whose results can be worked by hand.
constexpr double kRate = 48000.0;
constexpr long double kPiL = 3.141592653589793238462643383279502884L;

// Normalised by a0, which is why there is no a0 here; the feedback terms are subtracted in the
// difference equation.
struct Coefficients {
  long double b0, b1, b2, a1, a2;
};

// The cookbook lowpass and highpass with the resonance in dB.
Coefficients design(bool highpass, long double hertz, long double resonanceDb) {
  const long double theta = kPiL * hertz / (kRate / 2);
  // The resonance is a level in dB, so Q is 10^(dB/20): 0 dB gives Q = 1 and alpha = sin(theta)/2,
  // 20 dB gives Q = 10 and a much narrower peak.
  const long double alpha = std::sin(theta) / (2 * std::pow(10.0L, resonanceDb / 20));
  const long double c = std::cos(theta);
  const long double a0 = 1 + alpha;
  const long double b0 = (highpass ? (1 + c) : (1 - c)) / 2;
  const long double b1 = highpass ? -(1 + c) : (1 - c);
  return {b0 / a0, b1 / a0, b0 / a0, -2 * c / a0, (1 - alpha) / a0};
}

// Direct form with two past inputs and two past outputs, starting from rest, so it only matches a
// filter that has heard nothing but zeros before x.
std::vector<long double> filterReference(const Coefficients& c, const std::vector<float>& x) {
  std::vector<long double> y(x.size());
  long double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  for (size_t n = 0; n < x.size(); ++n) {
    y[n] = c.b0 * x[n] + c.b1 * x1 + c.b2 * x2 - c.a1 * y1 - c.a2 * y2;
    x2 = x1;
    x1 = x[n];
    y2 = y1;
    y1 = y[n];
  }
  return y;
}

struct Filtered {
  Biquad filter;
  float scratch[512];
  // The length of x must be a multiple of 128, because the inner loop and process both take whole
  // blocks. Calling run starts again at frame 0, so each test uses a fresh Filtered.
  std::vector<float> run(const std::vector<float>& x, bool markSilence = false) {
    std::vector<float> y(x.size());
    for (size_t a = 0; a < x.size(); a += 128) {
      // A block is declared silent only if the caller asked for it and all 128 samples are zero;
      // otherwise the filter is told nothing, even for a block of zeros.
      bool silent = markSilence;
      for (size_t j = 0; j < 128; ++j) silent = silent && x[a + j] == 0.0f;
      filter.process(static_cast<int64_t>(a), x.data() + a, y.data() + a, scratch, silent);
    }
    return y;
  }
};

std::vector<float> impulse(size_t frames) {
  std::vector<float> x(frames, 0.0f);
  x[0] = 1.0f;
  return x;
}

TEST(Biquad, ImpulseResponsesFollowTheDifferenceEquation) {
  struct Case {
    int type;
    float hertz;
    float resonanceDb;
  };
  const Case cases[] = {{Biquad::kLowpass, 1000, 0.7f}, {Biquad::kLowpass, 200, 12},  {Biquad::kLowpass, 12000, -3},
                        {Biquad::kHighpass, 5000, 1},   {Biquad::kHighpass, 900, 1}, {Biquad::kHighpass, 60, 20}};
  for (const Case& c : cases) {
    Filtered f;
    f.filter.init(c.type, kRate);
    f.filter.frequency.insertEvent(ParamEvent::set(c.hertz, 0.0));
    f.filter.q.insertEvent(ParamEvent::set(c.resonanceDb, 0.0));
    const std::vector<float> x = impulse(1024);
    const std::vector<float> y = f.run(x);
    const std::vector<long double> want = filterReference(design(c.type == Biquad::kHighpass, c.hertz, c.resonanceDb), x);
    long double peak = 0;
    for (long double v : want) peak = std::max(peak, std::fabs(v));
    // The tolerance scales with the response's own peak, so a quiet 200 Hz lowpass and a ringing
    // 20 dB highpass are held to the same relative accuracy.
    for (size_t n = 0; n < y.size(); ++n) ASSERT_NEAR(y[n], want[n], 1e-5L * peak) << c.hertz << " frame " << n;
  }
}

TEST(Biquad, SteadyBlockAfterAGlideUsesSteadyCoefficients) {
  // Block 0 glides 1000 -> 2000 Hz (coefficients per frame); block 1 reads
  // 2000 Hz, the glide's last value, and must filter with one set for it.
  Filtered f;
  f.filter.init(Biquad::kLowpass, kRate);
  f.filter.frequency.insertEvent(ParamEvent::set(1000, 0.0));
  // The ramp ends on frame 127, the last of block 0, so block 1 has a constant frequency from its
  // first frame.
  f.filter.frequency.insertEvent(ParamEvent::linearRamp(2000, 127.0 / kRate, 1000));
  std::vector<float> x(128 * 3, 0.0f);
  // Block 0 carries only zeros, so the filter's memory is still empty when the impulse arrives at
  // frame 128 and the reference can start from rest there.
  x[128] = 1.0f;
  const std::vector<float> y = f.run(x);
  const std::vector<long double> want = filterReference(design(false, 2000, 1), std::vector<float>(x.begin() + 128, x.end()));
  for (size_t n = 0; n < want.size(); ++n) ASSERT_NEAR(y[128 + n], want[n], 1e-6L) << n;
}

TEST(Biquad, EndsOfTheFrequencyRange) {
  struct Case {
    int type;
    float hertz;
    bool passes;
  };
  const Case cases[] = {{Biquad::kLowpass, 0, false}, {Biquad::kLowpass, 24000, true},
                        {Biquad::kHighpass, 24000, false}, {Biquad::kHighpass, 0, true}};
  std::vector<float> x(256);
  // The 0.25 offset puts energy at 0 Hz, so a highpass at 0 Hz that removed the constant part, or
  // a lowpass at 0 Hz that let it through, would fail the exact comparison.
  for (size_t n = 0; n < x.size(); ++n) x[n] = std::sin(0.1f * n) + 0.25f;
  for (const Case& c : cases) {
    Filtered f;
    f.filter.init(c.type, kRate);
    f.filter.frequency.insertEvent(ParamEvent::set(c.hertz, 0.0));
    EXPECT_EQ(f.run(x), c.passes ? x : std::vector<float>(x.size(), 0.0f)) << c.type << " " << c.hertz;
  }
}

// The first frame after which |h| stays below 2^-15.
double bruteForceTail(const BiquadCoefficients& c, size_t frames) {
  long double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  size_t last = 0;
  for (size_t n = 0; n < frames; ++n) {
    const long double x = n == 0 ? 1 : 0;
    const long double y = c.b0 * x + c.b1 * x1 + c.b2 * x2 - c.a1 * y1 - c.a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    // Later loud frames overwrite earlier ones, so a dip between swings does not end the tail. If
    // frame 5 is the last at or above the limit, the result is 6.
    if (std::fabs(y) >= std::ldexp(1.0L, -15)) last = n + 1;
  }
  return static_cast<double>(last);
}

TEST(Biquad, TailFramesMatchTheImpulseResponse) {
  // The estimate is an envelope bound: it never ends before the response
  // does, and it overshoots by the weaker terms of the envelope (real
  // poles), by part of a swing (complex poles), or by what ten regula falsi
  // steps from the far end leave (double pole).
  struct Case {
    const char* name;
    BiquadCoefficients set;
    double factor;
    // The upper limit is brute * factor + slack. For complex poles the slack is about one period:
    // 1000 Hz swings once in 48 frames and gets 50, 5000 Hz in 9.6 frames and gets 12.
    double slack;
  };
  // Designed poles are real when alpha exceeds sin(theta), that is when 10^(dB/20) is below 0.5 or
  // about -6 dB; hence -12 and -8 against 6 and 20. The hand-written sets are (z - 0.9)^2 and (z +
  // 0.8)^2.
  const Case cases[] = {
      {"real poles", Biquad::coefficients(Biquad::kLowpass, 300, -12, 0, 24000), 1.35, 2},
      {"real poles, highpass", Biquad::coefficients(Biquad::kHighpass, 2000, -8, 0, 24000), 1.35, 2},
      {"complex poles", Biquad::coefficients(Biquad::kLowpass, 1000, 6, 0, 24000), 1, 50},
      {"complex poles, sharp", Biquad::coefficients(Biquad::kHighpass, 5000, 20, 0, 24000), 1, 12},
      {"double pole", {0.3, 0.2, 0.1, -1.8, 0.81}, 1, 2},
      {"double negative pole", {0.3, 0.2, 0.1, 1.6, 0.64}, 2.5, 0},
  };
  for (const Case& c : cases) {
    const double brute = bruteForceTail(c.set, 200000);
    const double estimate = Biquad::tailFrames(c.set, kRate * 30);
    EXPECT_GE(estimate, brute - 1.5) << c.name;
    EXPECT_LE(estimate, brute * c.factor + c.slack) << c.name;
  }
  // The poles are at i and -i, so the response does not decay and the limit passed in comes back.
  EXPECT_EQ(Biquad::tailFrames({1, 0, 0, 0, 1}, 1234), 1234) << "poles on the unit circle";
  EXPECT_EQ(Biquad::tailFrames({1, 0, 0, 0, 0}, 1234), 2) << "both poles at 0";
}

TEST(Biquad, SilentInputGivesExactZerosOnceTheTailHasPassed) {
  Filtered f;
  f.filter.init(Biquad::kLowpass, kRate);
  f.filter.frequency.insertEvent(ParamEvent::set(1000, 0.0));
  f.filter.q.insertEvent(ParamEvent::set(15, 0.0));
  const std::vector<float> y = f.run(impulse(128 * 40), true);
  const double tail = f.filter.tailSeconds * kRate;
  ASSERT_GT(tail, 256);
  // The signal is 40 blocks long, so a tail under 30 blocks leaves at least nine whole blocks in
  // which to see exact zeros.
  ASSERT_LT(tail, 128 * 30);
  // The block with the impulse ends at 128; filtering stops in the first
  // silent block starting after 128 + tail.
  const size_t stop = static_cast<size_t>(std::floor((128 + tail) / 128) + 1) * 128;
  bool rang = false;
  // The block just before the stop must still ring, or a filter that cut its tail short would pass
  // as well. With a tail of 300 frames, 428 / 128 floors to 3 and stop is 512.
  for (size_t n = stop - 128; n < stop; ++n) rang = rang || y[n] != 0.0f;
  EXPECT_TRUE(rang);
  for (size_t n = stop; n < y.size(); ++n) ASSERT_EQ(y[n], 0.0f) << n;
}

TEST(Biquad, ExtremeResonanceStaysFinite) {
  // A resonance of -1000 dB means a factor of 1e-50, too small for a float, and the other two
  // leave even the range of double.
  for (float resonance : {-1000.0f, -3.4e38f, 3.4e38f}) {
    Filtered f;
    f.filter.init(Biquad::kLowpass, kRate);
    f.filter.q.insertEvent(ParamEvent::set(resonance, 0.0));
    std::vector<float> x(512);
    for (size_t n = 0; n < x.size(); ++n) x[n] = std::sin(0.05f * n);
    for (float v : f.run(x)) ASSERT_TRUE(std::isfinite(v)) << resonance;
  }
}

TEST(Gain, ScalesByOneValueOrPerFrame) {
  Param gain;
  gain.reset(1, -1e30f, 1e30f, 0.5f, 1);
  float a[128], b[128], scratch[128];
  for (int j = 0; j < 128; ++j) a[j] = b[j] = 2.0f;
  float* buffers[] = {a, b};
  applyGain(gain, 0, buffers, 2, scratch, kRate);
  for (int j = 0; j < 128; ++j) ASSERT_TRUE(a[j] == 1.0f && b[j] == 1.0f);
  gain.insertEvent(ParamEvent::set(0.0f, 128.0 / kRate));
  gain.insertEvent(ParamEvent::linearRamp(1.0f, 256.0 / kRate, 0.0f));
  applyGain(gain, 128, buffers, 2, scratch, kRate);
  // The first call left 1.0 in the buffers, so the output now equals the gain itself, climbing
  // from 0 at frame 128 by 1/128 a frame.
  for (int j = 0; j < 128; ++j) ASSERT_NEAR(a[j], j / 128.0, 1e-6) << j;
}

TEST(Gain, ExactZeroClearsEvenNotANumber) {
  Param gain;
  gain.reset(1, -1e30f, 1e30f, 0.0f, 1);
  float a[128], scratch[128];
  // Infinity or not-a-number times 0 is not-a-number, so a plain multiplication cannot give the
  // zeros expected below.
  for (int j = 0; j < 128; ++j) a[j] = j % 2 ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
  float* buffers[] = {a};
  applyGain(gain, 0, buffers, 1, scratch, kRate);
  for (float x : a) ASSERT_EQ(x, 0.0f);
}

TEST(Player, StartsAtItsFrameAndReadsBetweenSamples) {
  std::vector<float> data(400);
  // On a straight line, linear interpolation at position p gives 0.01 * p, so each output sample
  // reveals the position it was read from.
  for (size_t i = 0; i < data.size(); ++i) data[i] = 0.01f * i;
  struct Case {
    double startFrame;
    int64_t firstFrame;
    long double firstPosition;
  };
  // A start between frames sounds from the next whole frame, already partway into the data: 10.25
  // first sounds at 11, at position 0.75.
  const Case cases[] = {{10.0, 10, 0}, {10.25, 11, 0.75L}, {130.5, 131, 0.5L}};
  for (const Case& c : cases) {
    BufferPlayer player;
    player.data = data.data();
    player.length = static_cast<int64_t>(data.size());
    player.rate = kRate;
    player.startTime = c.startFrame / kRate;
    player.state = kScheduled;
    std::vector<float> out(128 * 3);
    // Being on the left of ||, process runs for every block. Its result is left open only for
    // blocks that end before the first sounding frame.
    for (int b = 0; b < 3; ++b) EXPECT_TRUE(player.process(b * 128, out.data() + b * 128) || b * 128 + 128 <= c.firstFrame);
    for (int64_t n = 0; n < c.firstFrame; ++n) ASSERT_EQ(out[static_cast<size_t>(n)], 0.0f) << n;
    for (int64_t n = c.firstFrame; n < 384; ++n) {
      ASSERT_NEAR(out[static_cast<size_t>(n)], 0.01L * (c.firstPosition + (n - c.firstFrame)), 1e-6L) << c.startFrame << " frame " << n;
    }
  }
}

TEST(Player, EndsOfTheBuffer) {
  const float data[] = {1.0f, 2.0f, 4.0f, 8.0f};
  BufferPlayer player;
  player.data = data;
  player.length = 4;
  player.rate = kRate;
  player.startTime = 0.5 / kRate;  // half a sample in: reads 0.5, 1.5, 2.5, 3.5
  player.state = kScheduled;
  float out[128];
  EXPECT_TRUE(player.process(0, out));
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[1], 1.5f);
  EXPECT_EQ(out[2], 3.0f);
  EXPECT_EQ(out[3], 6.0f);
  EXPECT_EQ(out[4], 10.0f);  // past the last sample: its slope continues
  // The next position would be 4.5, beyond the length of 4, so playback is over and the rest of
  // the block is silence.
  EXPECT_EQ(out[5], 0.0f);
  EXPECT_EQ(player.state, kFinished);

  BufferPlayer whole;
  whole.data = data;
  whole.length = 4;
  whole.rate = kRate;
  whole.state = kScheduled;
  whole.stopTime = 2.0 / kRate;
  EXPECT_TRUE(whole.process(0, out));
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(out[1], 2.0f);
  // The stop time is exclusive: frames 0 and 1 sound, frame 2 does not. The first player left 3.0
  // here, so the zero has to be written by process.
  EXPECT_EQ(out[2], 0.0f);
  EXPECT_EQ(whole.state, kFinished);
  EXPECT_FALSE(whole.process(128, out));
}

TEST(Pan, EqualPowerGains) {
  struct Case {
    float pan;
    double left, right;
  };
  // The angle is (pan + 1) * pi / 4, so 0.5 gives 3 pi / 8 and the squares of the gains add up to
  // 1. A pan of -5 acts as -1.
  const Case cases[] = {{-1, 1, 0}, {0, M_SQRT1_2, M_SQRT1_2}, {1, 0, 1}, {-5, 1, 0}, {0.5f, std::cos(3 * M_PI / 8), std::sin(3 * M_PI / 8)}};
  for (const Case& c : cases) {
    double gains[2];
    panGains(gains, c.pan);
    EXPECT_NEAR(gains[0], c.left, 1e-15) << c.pan;
    EXPECT_NEAR(gains[1], c.right, 1e-15) << c.pan;
  }
}

}  // namespace
}  // namespace zent::instruments::wa
