/*
 * Runs a second-order low-pass or high-pass filter over blocks of 128 frames. process reads the
 * four parameters, has coefficients turn them into one set for the block or one per frame, and
 * asks tailFrames how long the filter rings once its input stops. When silent input has outlasted
 * that tail, the block is filled with zeros and the filter does not run. The last two inputs and
 * outputs carry over from block to block, so init comes first and blocks then follow in time
 * order.
 */
#include "engine/instruments/synth/voice_blocks.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>

namespace zent::instruments::wa {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kLn2 = 0.69314718055994530942;
const double kTailLevel = std::ldexp(1.0, -15);

int sign(double x) { return (x > 0.0) - (x < 0.0); }

// A NaN equals nothing, itself included, so a series that holds one counts as varying.
bool constantSeries(const float* x) {
  for (int j = 1; j < 128; ++j) {
    if (!(x[j] == x[0])) return false;
  }
  return true;
}

// The double pole rho: frames until |(n + 1) h rho^2 + f| |rho|^(n - 2) falls
// to 2^-15, by regula falsi.
double doublePoleTail(const BiquadCoefficients& c, double rho, double maxFrames) {
  // With both poles at zero there is no feedback: only the two delayed inputs outlast the input.
  // This also keeps the division by rho squared and the logarithm below finite.
  if (rho == 0.0) return 2.0;
  if (std::fabs(rho) >= 1.0) return std::numeric_limits<double>::infinity();
  const double h = (c.b0 * rho * rho + c.b1 * rho + c.b2) / (rho * rho);
  const double f = 2.0 * c.b2 + c.b1 * rho;
  if (h == 0.0 && f == 0.0) return 0.0;
  const double lnRho = std::log(std::fabs(rho));
  // The logarithm of the envelope over 2^-15: positive while the tail is still louder than that
  // level, zero at the frame sought.
  auto g = [&](double n) { return std::log(std::fabs((n + 1.0) * h * rho * rho + f)) + (n - 2.0) * lnRho + 15.0 * kLn2; };
  // (n + 1) |rho|^n peaks at n = -1 / lnRho - 1, so the search starts there, on the falling side;
  // for rho = 0.9 that is about 8.5. The limits keep lower at 1 or more and below upper.
  double lower = std::min(std::max(-(lnRho + 1.0) / lnRho, 1.0), maxFrames - 1.0);
  double upper = maxFrames;
  double gLower = g(lower);
  double gUpper = g(upper);
  double estimate = upper;
  bool lowerLast = false;
  for (int step = 0; step < 10; ++step) {
    // Where the straight line through the two end points crosses zero.
    estimate = (upper * gLower - lower * gUpper) / (gLower - gUpper);
    // A rough answer is enough: ends of 400 and 1000 stop the search (600 < 700), ends of 100 and
    // 1000 do not (900 > 550).
    if (std::fabs(lower - upper) < std::fabs(lower + upper) / 2.0) return estimate;
    const double gEstimate = g(estimate);
    if (sign(gEstimate) == sign(gUpper)) {
      upper = estimate;
      gUpper = gEstimate;
      lowerLast = false;
    } else if (sign(gEstimate) == sign(gLower)) {
      lower = estimate;
      gLower = gEstimate;
      // When the lower end moves twice running, the upper end is stuck; halving its value pulls
      // the next estimate towards it.
      if (lowerLast) gUpper *= 0.5;
      lowerLast = true;
    } else {
      return estimate;
    }
  }
  return estimate;
}

}  // namespace

void Biquad::init(int type_, double rate_) {
  type = type_;
  rate = rate_;
  nyquist = rate_ * 0.5;
  const float top = static_cast<float>(nyquist);
  frequency.reset(350.0f, 0.0f, top, 350.0f, 1);
  q.reset(1.0f, -kFloatMax, kFloatMax, 1.0f, 1);
  gain.reset(0.0f, -kFloatMax, 1541.2737f, 0.0f, 1);
  detune.reset(0.0f, -153600.0f, 153600.0f, 0.0f, 1);
  // An endless tail keeps process from skipping blocks until real coefficients have given a real
  // tail, whatever lastInputTime says.
  tailSeconds = std::numeric_limits<double>::infinity();
  lastInputTime = 0.0;
  forceUpdate = 1;
  perFrameCoefficients = 0;
  b0[0] = 1.0;
  b1[0] = b2[0] = a1[0] = a2[0] = 0.0;
  x1 = x2 = y1 = y2 = 0.0;
}

// Frequency becomes a fraction of nyquist, detuned in cents (1200 doubles it) and held to 0 to 1.
// Example: a low-pass at w = 0.5 with 0 dB has g = 1, alpha = 0.5 and a0 = 1.5, giving b = 1/3,
// 2/3, 1/3, a1 = 0 and a2 = 1/3.
BiquadCoefficients Biquad::coefficients(int type, float frequency, float resonance, float detune, double nyquist) {
  double w = frequency / nyquist;
  if (detune != 0.0f) w *= std::exp2(detune / 1200.0f);
  w = w < 0.0 ? 0.0 : (w > 1.0 ? 1.0 : w);
  BiquadCoefficients c;
  const bool lowpass = type == kLowpass;
  if (w == 1.0 || w == 0.0) {
    // At the ends of the range the filter is a plain gain: a low-pass passes everything at 1 and
    // nothing at 0, a high-pass the reverse.
    c.b0 = (w == 1.0) == lowpass ? 1.0 : 0.0;
    return c;
  }
  // Resonance in dB as a gain, kept normal so that alpha stays finite.
  float g = static_cast<float>(std::exp(static_cast<double>(resonance / 20.0f * 2.30258509f)));
  // Written as a negated test so that a NaN is replaced too.
  if (!(g >= FLT_MIN)) g = FLT_MIN;
  const double theta = kPi * w;
  const double alpha = std::sin(theta) / (2.0 * g);
  const double cs = std::cos(theta);
  const double a0 = 1.0 + alpha;
  c.a1 = -2.0 * cs / a0;
  c.a2 = (1.0 - alpha) / a0;
  if (lowpass) {
    c.b0 = (1.0 - cs) / 2.0 / a0;
    c.b1 = (1.0 - cs) / a0;
  } else {
    c.b0 = (1.0 + cs) / 2.0 / a0;
    c.b1 = -(1.0 + cs) / a0;
  }
  c.b2 = c.b0;
  return c;
}

double Biquad::tailFrames(const BiquadCoefficients& c, double maxFrames) {
  const double d = c.a1 * c.a1 - 4.0 * c.a2;
  auto numerator = [&](std::complex<double> z) { return std::abs(c.b0 * z * z + c.b1 * z + c.b2); };
  if (d > 0.0) {
    const double root = std::sqrt(d);
    const double p1 = (-c.a1 + root) / 2.0;
    const double p2 = (-c.a1 - root) / 2.0;
    const double p = std::fabs(p1) >= std::fabs(p2) ? p1 : p2;
    // The poles multiply to a2. Dividing by the larger one, which is not zero when d > 0, avoids
    // the cancellation that a small root suffers in the formula above.
    const double q = c.a2 / p;
    const double spread = std::fabs(q - p);
    const double m = (numerator(p) + numerator(q)) / spread;
    return std::max(0.0, std::log(kTailLevel / m) / std::log(std::fabs(p)) + 1.0);
  }
  if (d < 0.0) {
    const std::complex<double> z(-c.a1 / 2.0, std::sqrt(-d) / 2.0);
    const double radius = std::abs(z);
    // A pole on the unit circle never decays, and log(radius) would be a division by zero.
    if (radius == 1.0) return maxFrames;
    const double u = numerator(z) / (2.0 * z.imag());
    const double uConjugate = numerator(std::conj(z)) / (2.0 * z.imag());
    if (u == 0.0 && uConjugate == 0.0) return 0.0;
    return std::log(kTailLevel / (u + uConjugate)) / std::log(radius) + 1.0;
  }
  return doublePoleTail(c, -c.a1 / 2.0, maxFrames);
}

void Biquad::process(int64_t a, const float in[128], float out[128], float scratch[512], bool inputSilent) {
  const double r = rate;
  // Example at 48000 Hz: input ends with block 0, so lastInputTime is frame 128. With a tail of
  // 19.5 frames, block 128 still runs and block 256 is the first one skipped.
  if (inputSilent && static_cast<double>(a) / r > lastInputTime + tailSeconds) {
    frequency.readBlockValues(a, r, scratch);
    q.readBlockValues(a, r, scratch + 128);
    gain.readBlockValues(a, r, scratch + 256);
    detune.readBlockValues(a, r, scratch + 384);
    std::memset(out, 0, 128 * sizeof(float));
    return;
  }

  int count = 0;
  if (frequency.isAudioRate(a, r) || q.isAudioRate(a, r) || gain.isAudioRate(a, r) || detune.isAudioRate(a, r)) {
    frequency.readBlockValues(a, r, scratch);
    q.readBlockValues(a, r, scratch + 128);
    gain.readBlockValues(a, r, scratch + 256);
    detune.readBlockValues(a, r, scratch + 384);
    const bool constant = constantSeries(scratch) && constantSeries(scratch + 128) && constantSeries(scratch + 256) &&
                          constantSeries(scratch + 384);
    // Parameters that could move but did not within this block need one set of coefficients, not
    // 128.
    count = constant ? 1 : 128;
    forceUpdate = 0;
    // The values of the last frame are what the next steady block compares against.
    lastFrequency = scratch[127];
    lastQ = scratch[255];
    lastGain = scratch[383];
    lastDetune = scratch[511];
    for (int k = 0; k < count; ++k) {
      const BiquadCoefficients c = coefficients(type, scratch[k], scratch[128 + k], scratch[384 + k], nyquist);
      b0[k] = c.b0;
      b1[k] = c.b1;
      b2[k] = c.b2;
      a1[k] = c.a1;
      a2[k] = c.a2;
    }
  } else {
    const float f = frequency.readBlockValue(a, r);
    const float qv = q.readBlockValue(a, r);
    const float g = gain.readBlockValue(a, r);
    const float d = detune.readBlockValue(a, r);
    // Per-frame coefficients of the block before are never reused for a
    // steady block.
    if (forceUpdate || perFrameCoefficients || f != lastFrequency || qv != lastQ || g != lastGain || d != lastDetune) {
      forceUpdate = 0;
      count = 1;
      const BiquadCoefficients c = coefficients(type, f, qv, d, nyquist);
      b0[0] = c.b0;
      b1[0] = c.b1;
      b2[0] = c.b2;
      a1[0] = c.a1;
      a2[0] = c.a2;
    }
    lastFrequency = f;
    lastQ = qv;
    lastGain = g;
    lastDetune = d;
  }
  if (count > 0) {
    perFrameCoefficients = count > 1;
    // The newest set decides the tail, since it is the one in force when the block ends.
    const int k = count - 1;
    const double tail = tailFrames({b0[k], b1[k], b2[k], a1[k], a2[k]}, r * 30.0) / r;
    // A NaN tail counts as the longest, 30 seconds; an infinite one is cut to the same length.
    tailSeconds = tail != tail ? 30.0 : std::min(std::max(tail, 0.0), 30.0);
  }

  const int step = perFrameCoefficients ? 1 : 0;
  for (int j = 0, k = 0; j < 128; ++j, k += step) {
    const double x = in[j];
    const double y = b0[k] * x + b1[k] * x1 + b2[k] * x2 - a1[k] * y1 - a2[k] * y2;
    out[j] = static_cast<float>(y);
    x2 = x1;
    x1 = x;
    y2 = y1;
    // The feedback takes the output as rounded to float, not the double y, so the state matches
    // what was sent out.
    y1 = out[j];
  }
  // Flushing tiny state to zero lets a decaying tail end instead of circulating ever smaller
  // values.
  if (std::fabs(x1) < kSmallestNormal) x1 = 0.0;
  if (std::fabs(x2) < kSmallestNormal) x2 = 0.0;
  if (std::fabs(y1) < kSmallestNormal) y1 = 0.0;
  if (std::fabs(y2) < kSmallestNormal) y2 = 0.0;
  if (!inputSilent) lastInputTime = static_cast<double>(a + 128) / r;
}

}  // namespace zent::instruments::wa
