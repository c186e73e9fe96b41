// "zent-vocal-air": air for a voice. A fitted high shelf whose added part is
// ducked while the voice is sibilant, an optional harmonic exciter on the
// analog-model kit ("harmonics", read at prepare: latency 91 / 89, else 0),
// a dynamic cut of a harsh presence band, auto gain for the loudness the
// shelf adds, three listen modes and two meter values (largest harshness
// cut in dB, largest ducking depth).
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>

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

// Marks a setting as not designed yet: NaN equals nothing, so the first comparison with it fails
// and the design runs.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kButterworthQ = 0.7071067811865476;

// Indexes into kVocalAirParameters, so the order here has to match the order of its rows.
enum : int {
  kAir, kAirFreq, kAirShape, kExcite, kExciteFreq, kHarmonics, kEssFreq, kEssSens, kEssRange, kSmooth,
  kSmoothFreq, kListen, kAutoGain, kOut
};
constexpr ParameterSpec kVocalAirParameters[] = {
    {"air", 3.0, 3.0, ParameterKind::Continuous, 0.0, 12.0},
    {"airFreq", 10000.0, 10000.0, ParameterKind::Continuous, 2500.0, 40000.0},
    {"airShape", 0.6, 0.6, ParameterKind::Continuous, 0.4, 1.2},
    {"excite", 0.0, 0.0, ParameterKind::Continuous, 0.0, 1.0},
    {"exciteFreq", 4000.0, 4000.0, ParameterKind::Continuous, 2000.0, 8000.0},
    {"harmonics", 0.0, 0.0, ParameterKind::Switch, 0.0, 1.0},
    {"essFreq", 7000.0, 7000.0, ParameterKind::Continuous, 4000.0, 12000.0},
    {"essSens", 0.5, 0.5, ParameterKind::Continuous, 0.0, 1.0},
    {"essRange", 1.0, 1.0, ParameterKind::Continuous, 0.0, 1.0},
    {"smooth", 0.0, 0.0, ParameterKind::Continuous, 0.0, 6.0},
    {"smoothFreq", 3200.0, 3200.0, ParameterKind::Continuous, 2000.0, 5000.0},
    {"listen", 0.0, 0.0, ParameterKind::Mode, 0.0, 2.0},
    {"autoGain", 1.0, 1.0, ParameterKind::Switch, 0.0, 1.0},
    {"out", 0.0, 0.0, ParameterKind::Continuous, -36.0, 24.0},
};

enum Slot : int { kShelfSlot, kHarshSlot, kExciteHigh, kExciteLow, kExciteOut, kSlots };
enum Ramp : int { kExciteRamp, kGainRamp, kSmoothRamp, kRangeRamp, kSensRamp, kRamps };

// Whether the stored harmonics value builds the exciter.
bool harmonicsOn(double stored) { return std::isfinite(stored) && stored > 0.5; }

// One detector serves both channels, so left and right get the same ducking and the same harshness
// cut. Within a sub-block detect fills gainAir_ and amount_ first, then channelPass applies them
// to each channel in turn.
class VocalAir final : public AirBlockLoop<VocalAir, kSlots, kRamps, 2> {
 public:
  VocalAir() : AirBlockLoop(kVocalAirParameters) { bias_.fill(analogModelTable()[kAirModel][kRestBias]); }

  size_t preparedBytes(int maxFrames, double) const override {
    const bool model = harmonicsOn(table.values[kHarmonics]);
    return (model ? sizeof(OversampledModel) + OversampledModel::bytesFor() : 0) + bufferBytes(maxFrames);
  }

  void prepare(int maxFrames, double sampleRate) override {
    // Stays 0 through the early return, so latency() goes on answering as for an unprepared
    // processor.
    capacity = 0;
    if (!validSetup(maxFrames, sampleRate)) return;
    const bool build = harmonicsOn(table.values[kHarmonics]);
    std::unique_ptr<OversampledModel> model;
    if (build) {
      model = std::make_unique<OversampledModel>();
      model->prepare(1, sampleRate);
      model->restBias = analogModelTable()[kAirModel][kRestBias];
      model->reset(kAirModel);
    }
    prepareBuffers(maxFrames);
    vocalAirWeights();
    if (model) model_ = std::move(model);

    rate_ = sampleRate;
    exciterBuilt_ = build;
    latency_ = build ? modelLatency(rate_) : 0;
    // A new start: every slot back to the pass-through, designs again.
    bank_.reset();
    for (int s = 0; s < kSlots; ++s) bank_.setTarget(s, kPassThrough, true);
    // Envelope times of 0.5 ms up and 40 ms down as one-pole factors: at 48 kHz exp(-1/24) = 0.959
    // and exp(-1/1920) = 0.99948.
    attack_ = std::exp(-1 / (0.0005 * rate_));
    release_ = std::exp(-1 / (0.04 * rate_));
    // Forgets the last settings, so the next readParameters designs each filter for the new rate
    // even when no parameter changed.
    lastCorner_ = lastGain_ = lastQ_ = lastSmoothFreq_ = lastEssFreq_ = lastExciteFreq_ = kNaN;
    clearDetector();
    prepared(maxFrames);
  }

  int latency() const override {
    // The rate that modelLatency needs is known only after prepare; until then a stored harmonics
    // switch answers with 91.
    return capacity > 0 ? latency_ : (harmonicsOn(table.values[kHarmonics]) ? 91 : 0);
  }

 private:
  friend AirBlockLoop;

  void readParameters() override {
    const bool first = firstBlock_;
    const double corner = table.read(kAirFreq), gain = table.read(kAir), q = table.read(kAirShape);
    if (!(corner == lastCorner_ && gain == lastGain_ && q == lastQ_)) {
      BiquadCoeffs shelf;
      designAirShelf({rate_, corner, gain, q}, shelf);
      lastCorner_ = corner;
      lastGain_ = gain;
      lastQ_ = q;
      bank_.setTarget(kShelfSlot, shelf, first);
      offsetDb_ = 0;
      if (gain > 0) {
        const LoudnessWeights& w = vocalAirWeights();
        // At gain = 12 this is 10^0.3 = 1.995, the square root of the amplitude gain 3.98. The
        // loop adds up the shelf's weighted power, and the offset undoes that total: a sum of 2
        // gives -3.01 dB.
        const double a = std::pow(10.0, gain / 40);
        double sum = 0;
        for (int i = 0; i < LoudnessWeights::kCount; ++i) sum += w.weight[i] * airShelfPower(a, q, w.frequency[i] / corner);
        offsetDb_ = -10 * std::log10(sum);
      }
    }
    // Keeps these corners below half the sample rate: at 44.1 kHz the limit is 19845 Hz, so
    // exciteFreq = 8000 asks the low-pass for 20000 and gets 19845.
    const double limit = 0.45 * rate_;
    const double smoothFreq = table.read(kSmoothFreq);
    if (!(smoothFreq == lastSmoothFreq_)) {
      lastSmoothFreq_ = smoothFreq;
      BiquadCoeffs band;
      designMatchedBandPass(&band.b0, rate_, std::min(smoothFreq, limit), 1.4);
      bank_.setTarget(kHarshSlot, band, first);
    }
    const double essFreq = table.read(kEssFreq);
    if (!(essFreq == lastEssFreq_)) {
      lastEssFreq_ = essFreq;
      BiquadCoeffs hp;
      designMatchedHighPass(&hp.b0, rate_, std::min(essFreq, limit), kButterworthQ);
      sibilanceFilter_ = toCoefficients(hp);
    }
    const double exciteFreq = table.read(kExciteFreq);
    if (!(exciteFreq == lastExciteFreq_)) {
      lastExciteFreq_ = exciteFreq;
      BiquadCoeffs hp, lp;
      designMatchedHighPass(&hp.b0, rate_, std::min(exciteFreq, limit), kButterworthQ);
      designMatchedLowPass(&lp.b0, rate_, std::min(2.5 * exciteFreq, limit), kButterworthQ);
      // The same high-pass stands before and after the model: the first keeps low notes out of the
      // saturation, the second attenuates what the model adds below exciteFreq.
      bank_.setTarget(kExciteHigh, hp, first);
      bank_.setTarget(kExciteOut, hp, first);
      bank_.setTarget(kExciteLow, lp, first);
    }
    listen_ = table.mode(kListen);
    const double offset = table.on(kAutoGain) ? offsetDb_ : 0.0;
    setRamp(ramps_[kExciteRamp], exciterBuilt_ ? table.read(kExcite) : 0.0, first);
    setRamp(ramps_[kGainRamp], std::pow(10.0, (offset + table.read(kOut)) / 20), first);
    setRamp(ramps_[kSmoothRamp], table.read(kSmooth), first);
    setRamp(ramps_[kRangeRamp], table.read(kEssRange), first);
    setRamp(ramps_[kSensRamp], table.read(kEssSens), first);
    parametersRead();
  }

  void subBlock(const double* const* sources, int o, int n, double* const* outputs, int written) {
    // Paths switch on at once and off only where a sub-block of the grid
    // starts, judged from the state there.
    const bool gridStart = gridPhase_ == 0;
    const Smoothed& smooth = ramps_[kSmoothRamp];
    const Smoothed& excite = ramps_[kExciteRamp];
    // The path stays wanted after the amount has reached 0 until S_ and its step are 0 too, so a
    // remaining cut fades out instead of breaking off.
    const bool smootherWanted = smooth.current != 0 || rampRunning(smooth) || S_ != 0 || dS_ != 0;
    const bool airWanted = !bank_.isIdle(kShelfSlot);
    const bool exciterWanted = model_ && (excite.current != 0 || rampRunning(excite));
    smootherOn_ = smootherWanted || (!gridStart && smootherOn_);
    airOn_ = airWanted || (!gridStart && airOn_);
    exciterOn_ = exciterWanted || (!gridStart && exciterOn_);
    // A path that is off has its filter memory emptied, so it does not start with old samples when
    // it comes back.
    if (!smootherOn_) bank_.clearStates(kHarshSlot);
    if (!airOn_) bank_.clearStates(kShelfSlot);
    if (!exciterOn_) {
      for (int s : {kExciteHigh, kExciteLow, kExciteOut}) bank_.clearStates(s);
    }

    startSubBlock(sources, o, n);
    const double* smoothAmount = ramp_[kSmoothRamp].data();
    // A ramp moving one way is zero throughout if both its ends are, so two samples decide. A
    // non-zero harshEnv_ keeps the band running so that the envelope can still fall to 0.
    const bool harsh = smoothAmount[0] > 0 || smoothAmount[n - 1] > 0 || harshEnv_ != 0;
    if (harsh) runFixed(bank_.slot(kHarshSlot).current, harshState_, mono_.data(), harshBand_.data(), n);
    detect(n, harsh);

    for (int c = 0; c < 2; ++c) {
      const double* x = sources[c] != nullptr ? sources[c] + o : nullptr;
      channelPass(c, x, n, outputs[std::min(c, written - 1)] + o);
    }
    // Comes after both channels, so that left and right run through the same coefficients.
    bank_.advance(n);
  }

  void detect(int n, bool harsh) {
    const double* sens = ramp_[kSensRamp].data();
    const double* range = ramp_[kRangeRamp].data();
    const double* smooth = ramp_[kSmoothRamp].data();
    for (int i = 0; i < n; ++i) {
      sibEnv_ = follow(sibEnv_, sibilance_[i], attack_, release_);
      fullEnv_ = follow(fullEnv_, mono_[i], attack_, release_);
      if (harsh) harshEnv_ = follow(harshEnv_, harshBand_[i], attack_, release_);
      // New targets are taken every 16 samples; in between G_ and S_ move in straight lines, a
      // sixteenth of the distance per sample.
      if (countdown_ <= 0) {
        const double level = std::max(fullEnv_, 0.001);
        // The threshold on the ratio runs from -3 dB at sens 0 to -21 dB at sens 1, with a 6 dB
        // wide transition centred on it. At sens 0.5 it is -12 dB; a ratio of -12 dB gives x = 0.5
        // and so a duck of half the range.
        const double x = (toDb((sibEnv_ + 1e-30) / level) - (-3 - 18 * sens[i])) / 6 + 0.5;
        const double duck = smoothstep(x) * range[i];
        double target = 0;
        if (smooth[i] > 0) {
          // The same scheme, centred on -9 dB and 12 dB wide. The target is the share of the band
          // to subtract, so a reduction gain of 0.5 gives a target of 0.5.
          const double y = (toDb((harshEnv_ + 1e-30) / level) + 9) / 12 + 0.5;
          target = 1 - reductionGain(smoothstep(y) * smooth[i]);
        }
        dG_ = ((1 - duck) - G_) / 16;
        dS_ = (target - S_) / 16;
        countdown_ = 16;
      }
      // Copied before the steps are zeroed, because the sixteenth sample still has to take its
      // step.
      const double stepG = dG_, stepS = dS_;
      countdown_ -= 1;
      if (countdown_ == 0) dG_ = dS_ = 0;
      G_ = std::clamp(G_ + stepG, 0.0, 1.0);
      S_ = std::clamp(S_ + stepS, 0.0, 1.0);
      // Sixteen added steps can miss the end value by rounding. The snaps make it exact, since
      // settledNow and the smoother's switch-off compare with exactly 1 and 0.
      if (dG_ == 0 && G_ > 0.9999999999) G_ = 1;
      if (dS_ == 0 && S_ < 1e-12) S_ = 0;
      gainAir_[i] = G_;
      amount_[i] = S_;
      peaks_.fold(1, 1 - G_);
    }
    if (S_ > 0) peaks_.fold(0, -toDb(1 - S_));
    // A decaying envelope would otherwise take very long to reach the exact 0 that subBlock and
    // settledNow test for.
    for (double* env : {&sibEnv_, &fullEnv_, &harshEnv_}) {
      if (*env < 1e-20) *env = 0;
    }
  }

  // Keeps two signals apart up to the last loop, d the voice after the harshness cut and a the
  // part to add, so that ducking touches only the added part and the listen modes can separate
  // them. A null x is a silent channel, whose filters still run on zeros.
  void channelPass(int c, const double* x, int n, double* out) {
    double* d = work_[0].data();
    double* a = work_[1].data();
    if (x == nullptr) {
      std::fill(d, d + n, 0.0);
    } else {
      std::copy(x, x + n, d);
    }
    if (smootherOn_) {
      double* b = work_[2].data();
      bank_.run(kHarshSlot, c, d, b, n);
      for (int i = 0; i < n; ++i) d[i] -= amount_[i] * b[i];
    }
    if (airOn_) {
      bank_.run(kShelfSlot, c, d, a, n);
      for (int i = 0; i < n; ++i) a[i] -= d[i];
    } else {
      std::fill(a, a + n, 0.0);
    }
    if (model_) {
      double* dd = work_[3].data();
      double* ad = work_[4].data();
      for (int i = 0; i < n; ++i) {
        // Both parts wait latency_ samples even while the exciter is off, so the delay does not
        // change with it and the parts line up with the model's output.
        dd[i] = rings_[c].delay(d[i], latency_);
        ad[i] = rings_[2 + c].delay(a[i], latency_);
      }
      double* v = work_[2].data();
      if (exciterOn_) {
        const double* excite = ramp_[kExciteRamp].data();
        bank_.run(kExciteHigh, c, d, v, n);
        bank_.run(kExciteLow, c, v, v, n);
        // The gain of 8 (18 dB) drives the band further into the model's curve. The result joins
        // the added part, so sibilance ducks it as well.
        for (int i = 0; i < n; ++i) v[i] *= 8;
        model_->process(c, v, bias_.data(), v, n);
        bank_.run(kExciteOut, c, v, v, n);
        for (int i = 0; i < n; ++i) ad[i] += 0.25 * excite[i] * v[i];
      } else if (model_->silentRun(c) < 256) {
        std::fill(v, v + n, 0.0);
        model_->process(c, v, bias_.data(), v, n);
      }
      d = dd;
      a = ad;
    }
    const double* gain = ramp_[kGainRamp].data();
    for (int i = 0; i < n; ++i) {
      const double g = gainAir_[i];
      // With g = 0.75, mode 1 plays 0.75 of the added part and the remaining mode the 0.25 that
      // ducking took away.
      const double y = listen_ == 0 ? d[i] + g * a[i] : (listen_ == 1 ? g * a[i] : a[i] - g * a[i]);
      out[i] = y * gain[i];
    }
  }

  void clearDetector() {
    sibEnv_ = fullEnv_ = harshEnv_ = 0;
    G_ = 1;
    S_ = dG_ = dS_ = 0;
    sibilanceState_ = harshState_ = {};
  }

  void clearStates() {
    for (int s = 0; s < kSlots; ++s) bank_.clearStates(s);
    sibilanceState_ = harshState_ = {};
  }

  bool settledNow() const {
    if (!rampsAndModelSettled()) return false;
    if (sibEnv_ != 0 || fullEnv_ != 0 || harshEnv_ != 0 || G_ != 1 || S_ != 0 || dG_ != 0 || dS_ != 0) return false;
    return bank_.quiet() && sibilanceState_.quiet() && harshState_.quiet();
  }

  double rate_ = 48000.0;
  BiquadState harshState_;
  double lastCorner_ = kNaN, lastGain_ = kNaN, lastQ_ = kNaN;
  double sibEnv_ = 0, fullEnv_ = 0, harshEnv_ = 0, G_ = 1, S_ = 0, dG_ = 0, dS_ = 0, countdown_ = 0;
  double attack_ = 0, release_ = 0;
  double lastSmoothFreq_ = kNaN, lastEssFreq_ = kNaN, lastExciteFreq_ = kNaN;
  double offsetDb_ = 0;
  bool exciterBuilt_ = false;
  int latency_ = 0;
  int listen_ = 0;
  bool smootherOn_ = false, airOn_ = false, exciterOn_ = false;
  std::array<double, kSub> harshBand_{}, gainAir_{}, amount_{}, bias_{};
  // By index: 0 the voice, 1 the added part, 2 the harshness band and later the exciter, 3 and 4
  // the delayed voice and added part.
  std::array<std::array<double, kSub>, 5> work_{};
};

}  // namespace

void makeVocalAir(std::unique_ptr<Processor>& made) { made = std::make_unique<VocalAir>(); }

}  // namespace zent::dsp
