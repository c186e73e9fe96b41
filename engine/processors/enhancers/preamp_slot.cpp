/*
 * Turns a preamp model into filter coefficients and runs a signal through it: load, high-pass,
 * drive gain, input transformer, sag and bias, shaper, output transformer, bandwidth, DC blocker
 * and level. configure sets the coefficients, and reset then clears the states and settles the
 * shaper at the bias, so it has to follow configure. process works in place on one work buffer.
 * Bias shifts and sag gains made before the shaper wait in rings until the delayed output they
 * belong to appears.
 */
#include "engine/processors/enhancers/preamp_slot.h"

#include <algorithm>
#include <cmath>

#include "engine/foundations/maths/maths.h"
#include "engine/processors/signal.h"

namespace zent::dsp {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;

// Converts dBu to linear full scale: 22 dBu gives 1.0 and 2 dBu gives 0.1.
double dbu(double level) { return maths::powEs(10.0, (level - 22.0) / 20.0); }

// The input-load network's cubic for a load R (ohms): its real root and
// the quadratic left after dividing it out.
struct LoadCubic {
  static constexpr double c3 = 2.8144773233982713e-7;
  double c2, c1, c0;
  double root = 0.0, q1 = 0.0, q0 = 0.0;

  explicit LoadCubic(double load) {
    const double r = load + 150.0;
    c2 = 0.13262911924324614 * r * 5.894627521922048e-6 * 180.0 + 0.00026525823848649226;
    c1 = 0.13262911924324614 * r + 0.36 + 23.873241463784304;
    c0 = 180.0 * r;
    // Newton's method starts at twice the sum of the roots, left of the real root and of the
    // inflexion, so the steps approach from one side. The cap of 100 bounds the work if the
    // relative tolerance is not met.
    double s = -2.0 * c2 / c3;
    for (int i = 0; i < 100; ++i) {
      const double value = ((c3 * s + c2) * s + c1) * s + c0;
      const double slope = (3.0 * c3 * s + 2.0 * c2) * s + c1;
      const double step = value / slope;
      s -= step;
      if (std::fabs(step) < 1e-12 * std::fabs(s)) break;
    }
    root = s;
    // Synthetic division by (s - root) leaves c3 s^2 + q1 s + q0. The remainder c0 + root * q0 is
    // zero up to rounding.
    q1 = c2 + c3 * root;
    q0 = c1 + root * q1;
  }
};


}  // namespace

// The ring multiplies the output latency_ samples later, so zeros here would mute the first
// samples.
PreampSlot::PreampSlot(double rate) : rate_(rate) { sagRing_.fill(1.0); }

void PreampSlot::configure(const PreampModel& model, int highPassIndex, bool loadOff, uint32_t seed, int engine) {
  const double fs = rate_;
  const double g = model.tolerance;
  const double w1k = kTwoPi * 1000.0 / fs;
  const ComponentSpread spread(seed);

  // Engines other than 2 and 3 fall back to 1, the single-rate path.
  engine_ = engine == 3 ? 3 : engine == 2 ? 2 : 1;
  latency_ = engine_ == 1 ? PreampShaper::kSingleRateLatency : PreampShaper::kOversampledLatency;

  // Input load.
  load_ = LoadFilter{};
  load_.on = model.loadSwitch && !loadOff;
  if (load_.on) {
    const LoadCubic num(model.secondLoad), den(model.firstLoad);
    // The bilinear transform s = K (1 - z^-1) / (1 + z^-1) is applied to the two quadratics.
    // Dividing by A makes the leading denominator coefficient 1, as process assumes.
    const double K = 2.0 * fs, c3K2 = LoadCubic::c3 * K * K;
    const double A = c3K2 + den.q1 * K + den.q0;
    load_.b0 = (c3K2 + num.q1 * K + num.q0) / A;
    load_.b1 = (2.0 * num.q0 - 2.0 * c3K2) / A;
    load_.b2 = (c3K2 - num.q1 * K + num.q0) / A;
    load_.a1 = (2.0 * den.q0 - 2.0 * c3K2) / A;
    load_.a2 = (c3K2 - den.q1 * K + den.q0) / A;
    // The real roots are fitted by magnitude instead. Their ratio is 1 at DC, which
    // matchedFirstOrder takes for granted; w is in radians per second, so kPi * fs is half the
    // rate.
    auto magnitude = [&](double w) {
      return std::sqrt((w * w / (num.root * num.root) + 1.0) / (w * w / (den.root * den.root) + 1.0));
    };
    load_.real = matchedFirstOrder(magnitude(kPi * fs), magnitude(kPi * fs / 2.0));
    // The load filter is brought to unity at 1 kHz on its own, which is why the final
    // normalisation leaves it out.
    load_.gain = 1.0 / (biquadMagnitude(load_.b0, load_.b1, load_.b2, load_.a1, load_.a2, w1k) *
                        biquadMagnitude(load_.real.c0, load_.real.c1, 0.0, load_.real.p, 0.0, w1k));
  }

  // High-pass.
  const int index = std::clamp(highPassIndex, 0, 4);
  highPassType_ = index == 0 ? 0 : model.highPassType;
  const double fc = kPreampHighPass[index];
  if (highPassType_ == 1 || highPassType_ == 3) {
    const double K = maths::tan(kPi * fc / fs);
    // This bilinear high-pass has gain 0 at DC and exactly 1 at half the rate.
    hp1b0_ = 1.0 / (1.0 + K);
    hp1b1_ = -hp1b0_;
    hp1a1_ = (K - 1.0) / (1.0 + K);
  }
  if (highPassType_ == 2 || highPassType_ == 3) {
    const double w = kTwoPi * fc / fs;
    // alpha is sin(w) / (2 Q), so the divisors stand for Q = 1/sqrt(2) and Q = 1. For type 3 the Q
    // 1 section follows the first-order one, and together they form a third-order Butterworth
    // high-pass.
    const double alpha = maths::sin(w) / (highPassType_ == 2 ? std::sqrt(2.0) : 2.0);
    const double a0 = 1.0 + alpha, cw = maths::cos(w);
    hp2b0_ = hp2b2_ = (1.0 + cw) / (2.0 * a0);
    hp2b1_ = -(1.0 + cw) / a0;
    hp2a1_ = -2.0 * cw / a0;
    hp2a2_ = (1.0 - alpha) / a0;
  }

  // Transformers.
  inputSection_.design(model.input, seed, 0, g, fs);
  outputSection_.design(model.output, seed, 4, g, fs);

  // Shaper.
  const double r = dbu(model.clip + 0.3 * g * spread.draw(-0x3EDE4D67));
  const double vref = dbu(model.reference);
  const double X = maths::powEs(10.0, model.second / 20.0);
  const double W = maths::powEs(10.0, model.third / 20.0);
  // The knee must be above 0 dB, or u would reach r and the curve would divide by zero. A knee of
  // 6 dB puts u at about half of r.
  const double u = r * maths::powEs(10.0, -model.knee / 20.0);
  // A cosine of amplitude v through a3 x^3 has a third harmonic of a3 v^3 / 4. Relative to v this
  // must equal W, hence 4 W / v^2; the minus sign makes the curve compress.
  const double a3 = -4.0 * W / (vref * vref) * spread.factor(0.2, g, 0x3B35E82E);
  const double t = model.bias * r;
  // The second harmonic of a2 x^2 is a2 v / 2 relative to v, hence 2 X / v. Around the bias t the
  // cubic adds 3 t a3 to the quadratic coefficient, so that is taken off beforehand.
  const double a2 = (2.0 * X / vref) * spread.factor(0.25, g, -0x4AB5E23D) - 3.0 * t * a3;
  shaper_.curve.set(a2, a3, u, r);
  bias_ = t;
  // The derivative of the polynomial at t, which is the shaper's small-signal gain; it holds while
  // the bias stays below the knee.
  slopeAtBias_ = 1.0 + 2.0 * a2 * t + 3.0 * a3 * t * t;
  // The static value, which reset replaces with the shaper's settled output.
  offsetOut_ = t != 0.0 ? shaper_.curve.f(t) : 0.0;

  // Bandwidth.
  const double fb = model.bandwidth * spread.factor(0.06, g, 0x470D7D04);
  const double qb = model.bandwidthQ * spread.factor(0.08, g, -0x3306B891);
  auto lowPass = [&](double f) {
    const double a = f / (fb * qb), b = 1.0 - (f / fb) * (f / fb);
    return 1.0 / std::sqrt(a * a + b * b);
  };
  double half = lowPass(fs / 2.0), quarter = lowPass(fs / 4.0);
  if (engine_ != 1) {
    // At 16x the three-input average has the response (1 + 2 cos w) / 3, about 0.987 at half the
    // base rate and 0.997 at a quarter. Dividing the targets by it makes the bandwidth filter
    // restore that loss. The single-rate path passes its linear term unaveraged and needs no
    // correction.
    half /= (2.0 * maths::cos(kPi / 16.0) + 1.0) / 3.0;
    quarter /= (2.0 * maths::cos(kPi / 32.0) + 1.0) / 3.0;
  }
  bandwidth_ = matchedFirstOrder(half, quarter);

  // DC blocker.
  dcOn_ = !model.output.on;
  if (dcOn_) {
    const double fd = model.dcCorner * spread.factor(0.15, g, 0x52E511DA);
    const double K = maths::tan(kPi * fd / fs);
    dcb0_ = 1.0 / (1.0 + K);
    dcb1_ = -dcb0_;
    dca1_ = (K - 1.0) / (1.0 + K);
  }

  // Output normalisation: unity at 1 kHz.
  double av = biquadMagnitude(bandwidth_.c0, bandwidth_.c1, 0.0, bandwidth_.p, 0.0, w1k);
  if (inputSection_.on) av *= inputSection_.magnitude(w1k);
  if (outputSection_.on) av *= outputSection_.magnitude(w1k);
  if (dcOn_) av *= biquadMagnitude(dcb0_, dcb1_, 0.0, dca1_, 0.0, w1k);
  const double trim = maths::powEs(10.0, 0.025 * g * spread.draw(-0x272F23BB) / 20.0);
  normalisation_ = trim / (av * slopeAtBias_);

  const double noiseLevel = model.absoluteNoise ? model.outputNoise : model.inputNoise + 50.0;
  noise_ = std::sqrt(3.0) * dbu(noiseLevel + 1.5 * g * spread.draw(0x5EBCA6B0));

  // Sag and dynamic bias.
  smoothing_ = 1.0 - maths::exp(-1256.6370614359173 / fs);
  inverseClipSquared_ = 1.0 / (r * r);
  sagOn_ = model.sag;
  if (sagOn_) {
    sagDepth_ = model.sagDepth;
    // After one attack time the envelope has covered about 63 % of a step.
    sagAttack_ = 1.0 - maths::exp(-1.0 / (model.sagAttack * fs));
    sagRelease_ = 1.0 - maths::exp(-1.0 / (model.sagRelease * fs));
  }
  dynamicOn_ = engine_ == 3 && model.dynamicBias;
  if (dynamicOn_) {
    // The shift takes the sign of the static bias, so a loud signal pushes the operating point
    // further from zero.
    dynamicAmount_ = r * spread.factor(0.2, g, -0x1B578EE5) * (t > 0.0 ? model.biasAmount : -model.biasAmount);
    dynamicAttack_ = 1.0 - maths::exp(-1.0 / (model.biasAttack * fs));
    dynamicRelease_ = 1.0 - maths::exp(-1.0 / (model.biasRelease * fs));
  }
  biasStage_ = sagOn_ || t != 0.0 || dynamicOn_;
}

void PreampSlot::shape(double* x, int n) {
  if (engine_ == 1) {
    shaper_.processSingleRate(x, n);
  } else {
    shaper_.processOversampled(x, n);
  }
}

void PreampSlot::reset() {
  loadZ1_ = loadZ2_ = loadX1_ = loadY1_ = 0.0;
  hp1X1_ = hp1Y1_ = hp2Z1_ = hp2Z2_ = 0.0;
  inputSection_.clear();
  outputSection_.clear();
  bwX1_ = bwY1_ = dcX1_ = dcY1_ = 0.0;
  sag1_ = sag2_ = dyn1_ = dyn2_ = 0.0;
  dynamicRing_.fill(0.0);
  sagRing_.fill(1.0);
  peak = 0.0;
  minSag = 1.0;
  shaper_.reset();
  // Without bias, the zeroed shaper is already settled.
  if (bias_ == 0.0) return;
  // The shaper is fed the constant bias until its output stops moving: 32 samples exceed the
  // single-rate delay of 12, and 384 the oversampled one of 87. Its history then sits at the bias,
  // so the first real block sees no step from zero.
  const int runs = engine_ == 1 ? 1 : 3;
  const int length = engine_ == 1 ? 32 : PreampShaper::kBlock;
  for (int run = 0; run < runs; ++run) {
    std::fill_n(work_.begin(), length, bias_);
    shape(work_.data(), length);
  }
  offsetOut_ = work_[static_cast<size_t>(length - 1)];
}

// first offsets all four arrays alike. count may be at most 128, the block size the shaper's
// buffers are made for.
void PreampSlot::process(const double* in, int first, int count, double* out, const double* gain,
                         const double* inverse) {
  double* x = work_.data();
  std::copy_n(in + first, count, x);
  gain += first;
  inverse += first;
  out += first;

  if (load_.on) {
    const LoadFilter& f = load_;
    for (int i = 0; i < count; ++i) {
      const double y = f.b0 * x[i] + loadZ1_;
      loadZ1_ = f.b1 * x[i] - f.a1 * y + loadZ2_;
      loadZ2_ = f.b2 * x[i] - f.a2 * y;
      const double z = f.real.c0 * y + f.real.c1 * loadX1_ - f.real.p * loadY1_;
      loadX1_ = y;
      loadY1_ = z;
      x[i] = z * f.gain;
    }
  }
  if (highPassType_ == 1 || highPassType_ == 3) {
    for (int i = 0; i < count; ++i) {
      const double y = hp1b0_ * x[i] + hp1b1_ * hp1X1_ - hp1a1_ * hp1Y1_;
      hp1X1_ = x[i];
      hp1Y1_ = y;
      x[i] = y;
    }
  }
  if (highPassType_ == 2 || highPassType_ == 3) {
    for (int i = 0; i < count; ++i) {
      const double y = hp2b0_ * x[i] + hp2Z1_;
      hp2Z1_ = hp2b1_ * x[i] - hp2a1_ * y + hp2Z2_;
      hp2Z2_ = hp2b2_ * x[i] - hp2a2_ * y;
      x[i] = y;
    }
  }
  for (int i = 0; i < count; ++i) {
    x[i] *= gain[i];
    // The drive peak is taken after the gain and before the transformer.
    peak = std::max(peak, std::fabs(x[i]));
  }
  if (inputSection_.on) inputSection_.process(x, count);

  // The loop below moves ringIndex_ on, so the start is kept to find the delayed entries
  // afterwards.
  const int ringStart = ringIndex_;
  if (biasStage_) {
    for (int i = 0; i < count; ++i) {
      const double e = x[i] * x[i];
      double v = x[i];
      if (sagOn_) {
        sag1_ += (sag1_ < e ? sagAttack_ : sagRelease_) * (e - sag1_);
        double level = sag1_;
        if (engine_ != 1) {
          sag2_ += (sag1_ - sag2_) * smoothing_;
          level = sag2_;
        }
        const double z = level * inverseClipSquared_;
        // q runs from 1 at silence towards 1 - sagDepth_. With depth 0.25 and a level equal to the
        // clip level squared, z = 1 and q = 0.875.
        const double q = 1.0 - sagDepth_ * z / (z + 1.0);
        // The input is divided by q and the output multiplied by q^1.5, so small signals lose only
        // sqrt(q) while the clip ceiling drops by q^1.5. For q = 0.875 these are about 0.935 and
        // 0.818.
        sagRing_[static_cast<size_t>(ringIndex_)] = q * std::sqrt(q);
        minSag = std::min(minSag, q);
        v /= q;
      }
      if (dynamicOn_) {
        dyn1_ += (dyn1_ < e ? dynamicAttack_ : dynamicRelease_) * (e - dyn1_);
        dyn2_ += (dyn1_ - dyn2_) * smoothing_;
        const double z = dyn2_ * inverseClipSquared_;
        const double shift = dynamicAmount_ * z / (z + 1.0);
        // A shift of the input moves the shaper's output by about shift times the slope. Taking
        // that off later leaves the change in distortion without the slow movement in level.
        dynamicRing_[static_cast<size_t>(ringIndex_)] = shift * slopeAtBias_;
        v += shift;
      }
      x[i] = v + bias_;
      if (sagOn_ || dynamicOn_) ringIndex_ = (ringIndex_ + 1) & 255;
    }
    for (double* envelope : {&sag1_, &sag2_, &dyn1_, &dyn2_}) {
      // Ends the endless decay before it reaches denormals; the negated test also resets a NaN
      // envelope.
      if (!(*envelope > 1e-30)) *envelope = 0.0;
    }
  }

  shape(x, count);

  if (biasStage_) {
    for (int i = 0; i < count; ++i) {
      // Entries are read latency_ samples late to match the shaper's delay. A block of 128 plus a
      // delay of 87 spans 215 entries, so the 256-entry ring has not yet overwritten them. The
      // mask wraps negative indices too.
      const size_t back = static_cast<size_t>((ringStart + i - latency_) & 255);
      // The offset goes before the sag gain is applied, or the changing gain would turn it into a
      // moving DC level.
      double v = x[i] - offsetOut_;
      if (dynamicOn_) v -= dynamicRing_[back];
      if (sagOn_) v *= sagRing_[back];
      x[i] = v;
    }
  }
  if (outputSection_.on) outputSection_.process(x, count);
  for (int i = 0; i < count; ++i) {
    const double y = bandwidth_.c0 * x[i] + bandwidth_.c1 * bwX1_ - bandwidth_.p * bwY1_;
    bwX1_ = x[i];
    bwY1_ = y;
    x[i] = y;
  }
  if (dcOn_) {
    for (int i = 0; i < count; ++i) {
      const double y = dcb0_ * x[i] + dcb1_ * dcX1_ - dca1_ * dcY1_;
      dcX1_ = x[i];
      dcY1_ = y;
      x[i] = y;
    }
  }
  // gain was taken at the input's index and inverse is taken at the output's, with no allowance
  // here for the shaper's delay.
  for (int i = 0; i < count; ++i) out[i] = x[i] * normalisation_ * inverse[i];
  // These states feed back into themselves and would decay into denormals during silence. The
  // plain input histories are replaced by the next sample and need no flush.
  for (double* state : {&loadZ1_, &loadZ2_, &loadY1_, &hp1Y1_, &hp2Z1_, &hp2Z2_, &bwY1_, &dcY1_}) {
    *state = flushTiny(*state);
  }
}

}  // namespace zent::dsp
