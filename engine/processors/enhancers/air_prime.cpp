// "zent-air-prime": the fuller air enhancer. Air in three voicings (a broad
// or a tight fitted shelf, or a bell) ducked on sibilants ("smart");
// harmonic "texture" from a band driven through the analog-model kit with a
// bias set by "tone"; a narrow "glint" bell; widening of the added air;
// dynamic smoothing of two harsh bands; a dynamic de-emphasis of loud highs
// ("tape"); auto gain; three listen modes; three meter values (largest
// ducking depth, tape softening in dB, smoothing cut in dB). The model is
// always built: latency 91 below 60 kHz, 89 from there.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>

#include "engine/foundations/filters/biquad.h"
#include "engine/foundations/filters/matched.h"
#include "engine/processors/colour/analog_model.h"
#include "engine/processors/enhancers/air_block.h"
#include "engine/processors/enhancers/air_shelf.h"
#include "engine/processors/enhancers/enhancer_blocks.h"
#include "engine/processors/enhancers/loudness_weights.h"
#include "engine/processors/factories.h"
#include "engine/processors/signal.h"

namespace zent::dsp {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kPi = 3.141592653589793;
constexpr double kButterworthQ = 0.7071067811865476;
constexpr double kTapeDepth = 0.748811356849042;  // 1 - 10^(-12 / 20)
constexpr double kModelBias = 0.245;

// The order follows kAirPrimeParameters row by row, since these values index the table.
enum : int {
  kVoice, kAir, kAirFreq, kTexture, kTone, kTexFreq, kSmart, kTape, kListen, kAutoGain, kOut, kGlint, kGlintFreq,
  kSmooth, kWide
};
constexpr ParameterSpec kAirPrimeParameters[] = {
    {"voice", 0.0, 0.0, ParameterKind::Mode, 0.0, 2.0},
    {"air", 4.0, 4.0, ParameterKind::Continuous, 0.0, 12.0},
    {"airFreq", 12000.0, 12000.0, ParameterKind::Continuous, 2500.0, 40000.0},
    {"texture", 0.25, 0.25, ParameterKind::Continuous, 0.0, 1.0},
    {"tone", 0.3, 0.3, ParameterKind::Continuous, 0.0, 1.0},
    {"texFreq", 5000.0, 5000.0, ParameterKind::Continuous, 2000.0, 10000.0},
    {"smart", 0.5, 0.5, ParameterKind::Continuous, 0.0, 1.0},
    {"tape", 0.3, 0.3, ParameterKind::Continuous, 0.0, 1.0},
    {"listen", 0.0, 0.0, ParameterKind::Mode, 0.0, 2.0},
    {"autoGain", 1.0, 1.0, ParameterKind::Switch, 0.0, 1.0},
    {"out", 0.0, 0.0, ParameterKind::Continuous, -24.0, 24.0},
    {"glint", 0.0, 0.0, ParameterKind::Continuous, -kInf, 6.0},
    {"glintFreq", 16000.0, 16000.0, ParameterKind::Continuous, 10000.0, 24000.0},
    {"smooth", 0.0, 0.0, ParameterKind::Continuous, 0.0, 1.0},
    {"wide", 0.0, 0.0, ParameterKind::Continuous, 0.0, 1.0},
};

enum Slot : int {
  // kTexOut and kTexOut2 get the same high-pass as kTexHigh but need slots of their own, because
  // they run after the model and keep separate memory.
  kShelfSlot, kBellSlot, kTexHigh, kTexLow, kTexOut, kTapeSlot, kTexOut2, kGlintSlot, kBandA, kBandB, kSlots
};
enum Ramp : int { kTextureRamp, kToneRamp, kSmartRamp, kTapeRamp, kGainRamp, kSmoothRamp, kWideRamp, kGlintRamp, kRamps };

// Indexed by voice for the shelf: 0.5 for voice 0 and 0.95 for voice 2. Voice 1 goes to the bell
// instead.
constexpr double kVoiceQ[3] = {0.5, 0.42, 0.95};

// The constant-peak cookbook band-pass at f with alpha = sin(theta) / (2 q).
Coefficients bandPass(double rate, double f, double q) {
  const double theta = 2 * kPi * f / rate;
  const double alpha = std::sin(theta) / (2 * q);
  // Ordered b0, b1, b2, a1, a2, divided through by 1 + alpha. The gain at f is exactly 1, so
  // subtracting a fraction v of this band in backPass leaves a gain of 1 - v there.
  return {alpha / (1 + alpha), 0, -alpha / (1 + alpha), -2 * std::cos(theta) / (1 + alpha), (1 - alpha) / (1 + alpha)};
}

// |H(e^jw)|^2 of one biquad.
double power(const Coefficients& c, double w) {
  const double c1 = std::cos(w), s1 = std::sin(w), c2 = std::cos(2 * w), s2 = std::sin(2 * w);
  const double nr = c[0] + c[1] * c1 + c[2] * c2, ni = -(c[1] * s1 + c[2] * s2);
  const double dr = 1 + c[3] * c1 + c[4] * c2, di = -(c[3] * s1 + c[4] * s2);
  // The tiny term keeps the quotient finite when the denominator vanishes.
  return (nr * nr + ni * ni) / (dr * dr + di * di + 1e-300);
}

// Control is computed once from the mono sum and applied to both channels. In each sub-block
// subBlock() settles which paths run, detect() writes per-sample amounts, frontPass() splits each
// channel into delayed dry signal and delayed added air, widen() mixes the air of the two
// channels, and backPass() sums and corrects them. Keeping the air apart from the dry signal lets
// ducking and widening act on the addition alone.
class AirPrime final : public AirBlockLoop<AirPrime, kSlots, kRamps, 3> {
 public:
  AirPrime() : AirBlockLoop(kAirPrimeParameters) {}

  // The rate does not enter: the rings have a fixed length, and only the dry copies grow with
  // maxFrames.
  size_t preparedBytes(int maxFrames, double) const override {
    return sizeof(OversampledModel) + OversampledModel::bytesFor() + bufferBytes(maxFrames);
  }

  void prepare(int maxFrames, double sampleRate) override {
    // Cleared first, so a refused setup leaves it at 0 and latency() reports 91.
    capacity = 0;
    if (!validSetup(maxFrames, sampleRate)) return;
    auto model = std::make_unique<OversampledModel>();
    model->prepare(1, sampleRate);
    model->restBias = kModelBias;
    model->reset(kAirModel);
    prepareBuffers(maxFrames);
    // The result is dropped here; loudnessOffset() asks for the same table later, so any cost of a
    // first call falls in prepare.
    airPrimeWeights();
    model_ = std::move(model);

    rate_ = sampleRate;
    latency_ = modelLatency(rate_);
    bank_.reset();
    for (int s = 0; s < kSlots; ++s) bank_.setTarget(s, kPassThrough, true);
    // One-pole coefficients for 0.5 ms attack, 40 ms release and 3 ms smoothing. At 48 kHz the
    // attack is exp(-1/24), about 0.959.
    attack_ = std::exp(-1 / (0.0005 * rate_));
    release_ = std::exp(-1 / (0.04 * rate_));
    smooth3_ = std::exp(-1 / (0.003 * rate_));
    // NaN equals nothing, so every "unchanged" test in readParameters() fails once and each filter
    // is designed again for the new rate.
    lastVoice_ = lastCorner_ = lastGain_ = lastU_ = lastGlintFreq_ = lastTexFreq_ = lastSibFreq_ = kNaN;
    // The fixed tape de-emphasis: the exact inverse of a 12 dB air shelf at
    // 6500 Hz, stable because the shelf's numerator is minimum phase.
    BiquadCoeffs emphasis;
    designAirShelf({rate_, 6500, 12, 0.6}, emphasis);
    bank_.setTarget(kTapeSlot, inverseOf(emphasis), true);
    BiquadCoeffs tapeBand;
    designMatchedHighPass(&tapeBand.b0, rate_, 6500, kButterworthQ);
    tapeFilter_ = toCoefficients(tapeBand);
    // The same coefficients serve the detector and the bank slots, so what is measured is what is
    // cut. The cap on the centre takes effect only below about 15.6 kHz for band A and 7.8 kHz for
    // band B.
    bandA_ = bandPass(rate_, std::min(7000.0, 0.45 * rate_), 1.4);
    bandB_ = bandPass(rate_, std::min(3500.0, 0.45 * rate_), 1.6);
    bank_.setTarget(kBandA, bandA_, true);
    bank_.setTarget(kBandB, bandB_, true);
    glintRecord_ = shelfRecord_ = bellRecord_ = kPassThrough;
    clearDetector();
    // Stays last, because reading the parameters relies on the rate and on the NaN keys set above.
    prepared(maxFrames);
  }

  int latency() const override { return capacity > 0 ? latency_ : 91; }

 private:
  friend AirBlockLoop;

  void readParameters() override {
    const bool first = firstBlock_;
    const double limit = 0.45 * rate_;
    const double voice = table.read(kVoice), corner = table.read(kAirFreq), gain = table.read(kAir);
    bool offsetDue = false;
    if (!(voice == lastVoice_ && corner == lastCorner_ && gain == lastGain_)) {
      lastVoice_ = voice;
      lastCorner_ = corner;
      lastGain_ = gain;
      // Both go back to pass-through before one is designed, so shelf and bell are never both
      // targets, and a gain of 0 leaves neither.
      shelfRecord_ = bellRecord_ = kPassThrough;
      if (voice == 1 && gain > 0) {
        BiquadCoeffs bell;
        // The centre is held to 0.45 of the rate: 40000 Hz asked for at 48 kHz becomes 21600 Hz.
        designMatchedPeak(&bell.b0, rate_, std::min(corner, limit), gain, 0.42);
        bellRecord_ = toCoefficients(bell);
      } else if (gain > 0) {
        BiquadCoeffs shelf;
        designAirShelf({rate_, corner, gain, kVoiceQ[static_cast<int>(voice)]}, shelf);
        shelfRecord_ = toCoefficients(shelf);
      }
      bank_.setTarget(kShelfSlot, shelfRecord_, first);
      bank_.setTarget(kBellSlot, bellRecord_, first);
      offsetDue = true;
    }
    // The sibilance band follows the air corner within limits: 12000 Hz gives 7200, 2500 Hz gives
    // 4000 and 40000 Hz gives 10000.
    const double sibFreq = std::clamp(0.6 * corner, 4000.0, 10000.0);
    if (!(sibFreq == lastSibFreq_)) {
      lastSibFreq_ = sibFreq;
      BiquadCoeffs hp;
      designHighPass(&hp.b0, rate_, std::min(sibFreq, limit), kButterworthQ);
      // Replaced at once without a ramp, since this filter feeds only the detector and its output
      // is never heard.
      sibilanceFilter_ = toCoefficients(hp);
    }
    const double texFreq = table.read(kTexFreq);
    if (!(texFreq == lastTexFreq_)) {
      lastTexFreq_ = texFreq;
      BiquadCoeffs hp, lp;
      designMatchedHighPass(&hp.b0, rate_, std::min(texFreq, limit), kButterworthQ);
      // Together with the high-pass this makes the band that drives the model: 5000 Hz gives 5000
      // to 12500 Hz.
      designMatchedLowPass(&lp.b0, rate_, std::min(2.5 * texFreq, limit), kButterworthQ);
      for (int s : {kTexHigh, kTexOut, kTexOut2}) bank_.setTarget(s, hp, first);
      bank_.setTarget(kTexLow, lp, first);
    }
    listen_ = table.mode(kListen);
    const double glint = table.read(kGlint);
    // The band's extra gain as a linear factor: 6 dB gives about 0.995, while 0 dB and anything
    // below, minus infinity included, gives 0 and turns the glint off.
    const double u = glint < 0 ? 0.0 : std::pow(10.0, std::min(glint, 6.0) / 20) - 1;
    const double glintFreq = table.read(kGlintFreq);
    const bool glintMoved = !(glintFreq == lastGlintFreq_);
    if (glintMoved) {
      lastGlintFreq_ = glintFreq;
      BiquadCoeffs band;
      designMatchedBandPass(&band.b0, rate_, std::min(glintFreq, limit), 1.2);
      glintBand_ = toCoefficients(band);
      // The slot holds the bare band and depends on frequency alone; the level is applied by
      // kGlintRamp in frontPass().
      bank_.setTarget(kGlintSlot, glintBand_, first);
    }
    if (glintMoved || !(u == lastU_)) {
      lastU_ = u;
      const Coefficients& b = glintBand_;
      // The response of 1 + u B written as one biquad: over B's denominator the numerator becomes
      // the denominator plus u times B's numerator. Used only to weigh loudness.
      glintRecord_ = u == 0 ? kPassThrough
                            : Coefficients{1 + u * b[0], b[3] + u * b[1], b[4] + u * b[2], b[3], b[4]};
      offsetDue = true;
    }
    // The sum over all weights is run only when the shelf, bell or glint changed; switching auto
    // gain just picks or ignores the stored value.
    if (offsetDue) offsetDb_ = loudnessOffset();
    const double offset = table.on(kAutoGain) ? offsetDb_ : 0.0;
    setRamp(ramps_[kTextureRamp], table.read(kTexture), first);
    setRamp(ramps_[kToneRamp], table.read(kTone), first);
    setRamp(ramps_[kSmartRamp], table.read(kSmart), first);
    setRamp(ramps_[kTapeRamp], table.read(kTape), first);
    setRamp(ramps_[kGainRamp], std::pow(10.0, (offset + table.read(kOut)) / 20), first);
    setRamp(ramps_[kSmoothRamp], table.read(kSmooth), first);
    setRamp(ramps_[kWideRamp], table.read(kWide), first);
    setRamp(ramps_[kGlintRamp], u, first);
    // This also restarts the silence count, so the loop leaves its silent skip and the ramps set
    // above can run even without input.
    parametersRead();
  }

  // How much louder the air, bell and glint make a typical signal, in dB
  // taken off the output (never added).
  double loudnessOffset() const {
    // Nothing to weigh: exactly 0, not the rounding of the weights' sum.
    if (shelfRecord_ == kPassThrough && bellRecord_ == kPassThrough && glintRecord_ == kPassThrough) return 0.0;
    const LoudnessWeights& w = airPrimeWeights();
    double total = 0;
    for (int i = 0; i < LoudnessWeights::kCount; ++i) {
      // Frequencies at or above half the rate are held just under it, where the responses are
      // still defined.
      const double omega = 2 * kPi * std::min(w.frequency[i], 0.499 * rate_) / rate_;
      // Powers multiply because frontPass() runs these filters in series.
      double p = power(shelfRecord_, omega) * power(bellRecord_, omega);
      if (glintRecord_ != kPassThrough) p *= power(glintRecord_, omega);
      total += w.weight[i] * p;
    }
    // A weighted power of 1.26 gives about -1 dB; a power below 1 would ask for a boost and gives
    // 0 instead.
    return std::min(-10 * std::log10(total), 0.0);
  }

  // The second test is needed for a ramp just leaving zero, whose current value is still 0.
  static bool moving(const Smoothed& r) { return r.current != 0 || rampRunning(r); }

  void subBlock(const double* const* sources, int o, int n, double* const* outputs, int written) {
    // Paths switch on at once and off only where a sub-block of the grid
    // starts, judged from the state there.
    const bool gridStart = gridPhase_ == 0;
    // A path no longer wanted at grid phase 32 stays on until phase 0. Sub-blocks that start
    // elsewhere come from the caller's block size, and switching off there would make the output
    // depend on it.
    const auto decide = [&](bool& flag, bool wanted) { flag = wanted || (!gridStart && flag); };
    decide(airOn_, !bank_.isIdle(kShelfSlot));
    decide(bellOn_, !bank_.isIdle(kBellSlot));
    decide(glintOn_, moving(ramps_[kGlintRamp]));
    decide(textureOn_, moving(ramps_[kTextureRamp]));
    // The amounts are tested too, so the path keeps running while a cut is still in force after
    // the control has reached zero.
    decide(smootherOn_, moving(ramps_[kSmoothRamp]) || VA_ != 0 || VB_ != 0 || dVA_ != 0 || dVB_ != 0);
    decide(tapeOn_, moving(ramps_[kTapeRamp]) || T_ != 0 || dT_ != 0);
    decide(analysisOn_, moving(ramps_[kSmoothRamp]));
    // A path that is off forgets its filter memory, so it later starts from silence and not from
    // an old tail.
    if (!airOn_) bank_.clearStates(kShelfSlot);
    if (!bellOn_) bank_.clearStates(kBellSlot);
    if (!glintOn_) bank_.clearStates(kGlintSlot);
    if (!textureOn_) {
      for (int s : {kTexHigh, kTexLow, kTexOut, kTexOut2}) bank_.clearStates(s);
    }
    if (!smootherOn_) {
      bank_.clearStates(kBandA);
      bank_.clearStates(kBandB);
    }
    if (!tapeOn_) bank_.clearStates(kTapeSlot);

    startSubBlock(sources, o, n);
    // Runs even with "tape" at zero, so the envelope is already current when the control is
    // raised.
    runFixed(tapeFilter_, tapeState_, mono_.data(), tapeBand_.data(), n);
    if (!analysisOn_) {
      // Cleared here because detect() no longer updates the followers while analysis is off; left
      // as they were, they would keep settledNow() false.
      VA_ = VB_ = dVA_ = dVB_ = 0;
      envA_ = envB_ = smoothA_ = smoothB_ = 0;
      bandAState_ = bandBState_ = {};
    } else {
      runFixed(bandA_, bandAState_, mono_.data(), bandABuffer_.data(), n);
      runFixed(bandB_, bandBState_, mono_.data(), bandBBuffer_.data(), n);
    }
    detect(n);

    // Both channels must finish this pass before widen(), which needs the air of each.
    for (int c = 0; c < 2; ++c) frontPass(c, sources[c] != nullptr ? sources[c] + o : nullptr, n);
    if (moving(ramps_[kWideRamp])) widen(n);
    // With a single output both passes still run, so both channels' filter memories move on, and
    // channel 1 overwrites channel 0.
    for (int c = 0; c < 2; ++c) backPass(c, n, outputs[std::min(c, written - 1)] + o);
    // Advanced once, after both channels have run over the same stretch of the coefficient ramps.
    bank_.advance(n);
  }

  // Followers run on every sample, but targets are computed once every 16 samples and reached in
  // equal steps, which spares the logarithms. The results go to gainAir_, tapeAmount_, amountA_
  // and amountB_ for backPass().
  void detect(int n) {
    const double* smart = ramp_[kSmartRamp].data();
    const double* tape = ramp_[kTapeRamp].data();
    const double* smooth = ramp_[kSmoothRamp].data();
    const double c3 = smooth3_;
    double largest = 0;
    for (int i = 0; i < n; ++i) {
      if (analysisOn_) {
        envA_ = follow(envA_, bandABuffer_[i], attack_, release_);
        envB_ = follow(envB_, bandBBuffer_[i], attack_, release_);
        smoothA_ = envA_ + c3 * (smoothA_ - envA_);
        smoothB_ = envB_ + c3 * (smoothB_ - envB_);
      }
      sibEnv_ = follow(sibEnv_, sibilance_[i], attack_, release_);
      fullEnv_ = follow(fullEnv_, mono_[i], attack_, release_);
      sibSmooth_ = sibEnv_ + c3 * (sibSmooth_ - sibEnv_);
      tapeEnv_ = follow(tapeEnv_, tapeBand_[i], attack_, release_);
      fullSmooth_ = fullEnv_ + c3 * (fullSmooth_ - fullEnv_);
      tapeSmooth_ = tapeEnv_ + c3 * (tapeSmooth_ - tapeEnv_);
      if (countdown_ <= 0) {
        // The floor keeps the ratios below from reading high when the whole signal is nearly
        // silent.
        const double level = std::max(fullSmooth_, 0.001);
        // The ratio of sibilance to full level maps to 0 at -14 dB, 0.5 at -10 dB and 1 at -6 dB
        // before the curve and the "smart" amount.
        const double duck = smoothstep((toDb((sibSmooth_ + 1e-30) / level) + 10) / 8 + 0.5) * smart[i];
        double tapeTarget = 0;
        if (tape[i] > 0) {
          // Spans -33 dB (0) to -15 dB (1), on the absolute level of the highs and not on a ratio.
          const double x = (toDb(tapeSmooth_ + 1e-30) + 24) / 18 + 0.5;
          // Converts a wanted reduction, at most 8 dB, into a share of the fixed 12 dB
          // de-emphasis: a gain of 0.398 gives 0.602 / 0.749, or about 0.80.
          tapeTarget = (1 - reductionGain(smoothstep(x) * 8 * tape[i])) / kTapeDepth;
        }
        dG_ = ((1 - duck) - G_) / 16;
        dT_ = (tapeTarget - T_) / 16;
        if (analysisOn_) {
          double targetA = 0, targetB = 0;
          if (smooth[i] > 0) {
            // Band A spans ratios of -17 to -7 dB with up to 10 dB of cut, band B -15 to -7 dB
            // with up to 5 dB.
            const double xa = (toDb((smoothA_ + 1e-30) / level) + 12) / 10 + 0.5;
            const double xb = (toDb((smoothB_ + 1e-30) / level) + 11) / 8 + 0.5;
            targetA = 1 - reductionGain(smoothstep(xa) * 10 * smooth[i]);
            targetB = 1 - reductionGain(smoothstep(xb) * 5 * smooth[i]);
          }
          dVA_ = (targetA - VA_) / 16;
          dVB_ = (targetB - VB_) / 16;
        }
        countdown_ = 16;
      }
      // The steps are copied before the countdown can zero them, so the 16th sample still moves
      // and lands on the target, while the tests below already see the move as over.
      const double stepG = dG_, stepT = dT_, stepA = dVA_, stepB = dVB_;
      countdown_ -= 1;
      if (countdown_ == 0) dG_ = dT_ = dVA_ = dVB_ = 0;
      VA_ = std::min(VA_ + stepA, 1.0);
      VB_ = std::min(VB_ + stepB, 1.0);
      // Rounding can leave a trace that never quite reaches the resting value; settledNow() and
      // the path tests compare exactly, so it is snapped once no step is pending.
      if (VA_ < 1e-12 && dVA_ == 0) VA_ = 0;
      if (VB_ < 1e-12 && dVB_ == 0) VB_ = 0;
      G_ = std::clamp(G_ + stepG, 0.0, 1.0);
      T_ = std::clamp(T_ + stepT, 0.0, 1.0);
      if (G_ > 0.9999999999 && dG_ == 0) G_ = 1;
      if (T_ < 1e-12 && dT_ == 0) T_ = 0;
      gainAir_[i] = G_;
      tapeAmount_[i] = T_;
      amountA_[i] = VA_;
      amountB_[i] = VB_;
      peaks_.fold(0, 1 - G_);
      largest = std::max({largest, VA_, VB_});
    }
    if (T_ > 0) peaks_.fold(1, -toDb(1 - kTapeDepth * T_));
    // The cap keeps the logarithm finite when a band is fully removed.
    if (largest > 0) peaks_.fold(2, -toDb(1 - std::min(largest, 0.999999)));
    // Decaying followers would otherwise shrink into denormals and take very long to reach the
    // exact 0 that settledNow() demands.
    for (double* v : {&sibEnv_, &fullEnv_, &sibSmooth_, &tapeEnv_, &fullSmooth_, &tapeSmooth_, &envA_, &envB_,
                      &smoothA_, &smoothB_}) {
      if (*v < 1e-20) *v = 0;
    }
  }

  // Leaves the delayed input in dryDelayed_ and the delayed addition, texture included, in
  // airDelayed_. A null x counts as silence, so the rings and filters still move on.
  void frontPass(int c, const double* x, int n) {
    double* in = work_[0].data();
    double* a = work_[1].data();
    if (x == nullptr) {
      std::fill(in, in + n, 0.0);
    } else {
      std::copy(x, x + n, in);
    }
    if (!airOn_ && !bellOn_ && !glintOn_) {
      std::fill(a, a + n, 0.0);
    } else {
      std::copy(in, in + n, a);
      if (airOn_) bank_.run(kShelfSlot, c, a, a, n);
      if (bellOn_) bank_.run(kBellSlot, c, a, a, n);
      if (glintOn_) {
        double* u = work_[2].data();
        const double* glint = ramp_[kGlintRamp].data();
        bank_.run(kGlintSlot, c, a, u, n);
        for (int i = 0; i < n; ++i) a[i] += glint[i] * u[i];
      }
      // Taking the input away leaves only what the filters added.
      for (int i = 0; i < n; ++i) a[i] -= in[i];
    }
    double* xd = dryDelayed_[c].data();
    double* ad = airDelayed_[c].data();
    for (int i = 0; i < n; ++i) {
      // Both are delayed by the model's latency so that they line up with the texture added below.
      // The rings are fed even when the air is zero, to keep their timing unbroken.
      xd[i] = rings_[c].delay(in[i], latency_);
      ad[i] = rings_[2 + c].delay(a[i], latency_);
    }
    double* v = work_[2].data();
    double* bias = bias_.data();
    const double* tone = ramp_[kToneRamp].data();
    // Runs from 0.35 at tone 0 to 0 at tone 1; the default 0.3 gives 0.245, the value of
    // kModelBias.
    for (int i = 0; i < n; ++i) bias[i] = 0.35 - 0.35 * tone[i];
    if (textureOn_) {
      const double* texture = ramp_[kTextureRamp].data();
      bank_.run(kTexHigh, c, in, v, n);
      bank_.run(kTexLow, c, v, v, n);
      // Drives the model harder; the 0.125 in the sum below takes the factor back out.
      for (int i = 0; i < n; ++i) v[i] *= 8;
      model_->process(c, v, bias, v, n);
      // Two passes strip what the model produces below the texture frequency.
      bank_.run(kTexOut, c, v, v, n);
      bank_.run(kTexOut2, c, v, v, n);
      for (int i = 0; i < n; ++i) ad[i] += (2 * tone[i] + 2) * texture[i] * v[i] * 0.125;
    } else if (model_->silentRun(c) < 256) {
      // With texture off the model is fed zeros until it has been silent for 256, the count
      // rampsAndModelSettled() waits for. This output is not added to the air.
      std::fill(v, v + n, 0.0);
      model_->process(c, v, bias, v, n);
    }
  }

  // The added air's side raised and its mid lowered by "wide".
  void widen(int n) {
    const double* wide = ramp_[kWideRamp].data();
    double* a0 = airDelayed_[0].data();
    double* a1 = airDelayed_[1].data();
    for (int i = 0; i < n; ++i) {
      const double w = wide[i];
      const double mid = (a0[i] + a1[i]) / 2, side = (a0[i] - a1[i]) / 2;
      // At w = 0 the channels come back unchanged. At w = 1 only the side is left, doubled: 1 and
      // 0.5 become 0.5 and -0.5, and air equal in both channels vanishes.
      a0[i] = (1 - w) * mid + (1 + w) * side;
      a1[i] = (1 - w) * mid - (1 + w) * side;
    }
  }

  void backPass(int c, int n, double* out) {
    const double* xd = dryDelayed_[c].data();
    const double* ad = airDelayed_[c].data();
    double* s = work_[0].data();
    double* q = work_[1].data();
    for (int i = 0; i < n; ++i) s[i] = xd[i] + gainAir_[i] * ad[i];
    if (smootherOn_) {
      double* pa = work_[2].data();
      double* pb = work_[3].data();
      // Both bands read s before anything is subtracted, so they act in parallel and neither sees
      // the other's cut.
      bank_.runCurrent(kBandA, c, s, pa, n);
      bank_.runCurrent(kBandB, c, s, pb, n);
      for (int i = 0; i < n; ++i) {
        q[i] = amountA_[i] * pa[i] + amountB_[i] * pb[i];
        s[i] -= q[i];
      }
    } else {
      // Listen mode 2 reads q even when the smoother is off.
      std::fill(q, q + n, 0.0);
    }
    if (tapeOn_) {
      double* p = work_[2].data();
      bank_.run(kTapeSlot, c, s, p, n);
      // Crossfades towards the de-emphasised signal: 0 leaves s alone, 1 applies the full 12 dB.
      for (int i = 0; i < n; ++i) s[i] += tapeAmount_[i] * (p[i] - s[i]);
    }
    const double* gain = ramp_[kGainRamp].data();
    for (int i = 0; i < n; ++i) {
      // Mode 1 plays the difference from the delayed input, so smoothing and tape cuts are heard
      // along with the air; mode 2 plays only what the smoother removed.
      const double y = listen_ == 1 ? s[i] - xd[i] : (listen_ == 2 ? q[i] : s[i]);
      out[i] = y * gain[i];
    }
  }

  void clearDetector() {
    sibEnv_ = fullEnv_ = sibSmooth_ = tapeEnv_ = fullSmooth_ = tapeSmooth_ = envA_ = envB_ = smoothA_ = smoothB_ = 0;
    // Rests at 1 and not 0, because it multiplies the added air.
    G_ = 1;
    T_ = dG_ = dT_ = VA_ = VB_ = dVA_ = dVB_ = 0;
    sibilanceState_ = tapeState_ = bandAState_ = bandBState_ = {};
  }

  // Leaves the followers alone: the loop calls this only after more than 511 silent frames counted
  // from a settled state, when they are already at rest.
  void clearStates() {
    for (int s = 0; s < kSlots; ++s) bank_.clearStates(s);
    sibilanceState_ = tapeState_ = bandAState_ = bandBState_ = {};
  }

  bool settledNow() const {
    if (!rampsAndModelSettled()) return false;
    // Exact comparisons work here because detect() snaps small remainders to their resting values.
    for (double v : {sibEnv_, fullEnv_, sibSmooth_, tapeEnv_, fullSmooth_, tapeSmooth_, envA_, envB_, smoothA_,
                     smoothB_, T_, dG_, dT_, VA_, VB_, dVA_, dVB_}) {
      if (v != 0) return false;
    }
    if (G_ != 1 || !bank_.quiet()) return false;
    for (const BiquadState* s : {&sibilanceState_, &tapeState_, &bandAState_, &bandBState_}) {
      if (!s->quiet()) return false;
    }
    return true;
  }

  double rate_ = 48000.0;
  Coefficients tapeFilter_ = kPassThrough, bandA_ = kPassThrough, bandB_ = kPassThrough, glintBand_ = kPassThrough;
  BiquadState tapeState_, bandAState_, bandBState_;
  double lastVoice_ = kNaN, lastCorner_ = kNaN, lastGain_ = kNaN, lastU_ = kNaN, lastGlintFreq_ = kNaN,
         lastTexFreq_ = kNaN, lastSibFreq_ = kNaN;
  Coefficients shelfRecord_ = kPassThrough, bellRecord_ = kPassThrough, glintRecord_ = kPassThrough;
  double sibEnv_ = 0, fullEnv_ = 0, sibSmooth_ = 0, tapeEnv_ = 0, fullSmooth_ = 0, tapeSmooth_ = 0, envA_ = 0,
         envB_ = 0, smoothA_ = 0, smoothB_ = 0;
  // G_ scales the added air, T_ is the share of tape de-emphasis, and VA_ and VB_ are the
  // fractions of each band removed. The d members are their steps per sample, and countdown_ is
  // the number of samples left before new targets.
  double G_ = 1, T_ = 0, dG_ = 0, dT_ = 0, VA_ = 0, VB_ = 0, dVA_ = 0, dVB_ = 0, countdown_ = 0;
  double attack_ = 0, release_ = 0, smooth3_ = 0;
  double offsetDb_ = 0;
  int latency_ = 91;
  int listen_ = 0;
  bool airOn_ = false, bellOn_ = false, glintOn_ = false, textureOn_ = false, smootherOn_ = false, tapeOn_ = false,
       analysisOn_ = false;
  std::array<double, kSub> tapeBand_{}, bandABuffer_{}, bandBBuffer_{}, gainAir_{}, tapeAmount_{}, amountA_{},
      amountB_{}, bias_{};
  std::array<std::array<double, kSub>, 2> dryDelayed_{}, airDelayed_{};
  // Scratch whose roles change within a pass; nothing in it may be relied on from one pass to the
  // next.
  std::array<std::array<double, kSub>, 4> work_{};
};

}  // namespace

void makeAirPrime(std::unique_ptr<Processor>& made) { made = std::make_unique<AirPrime>(); }

}  // namespace zent::dsp
