// "zent-air": a two-band exciter. The band above "freq" is driven into a
// biased soft saturator and mixed back by "air"; the band below "depthFreq"
// is driven into a biased tanh and mixed back by "depth"; a high shelf of
// up to 4 dB ("sheen") lifts the dry signal. "engine", read at prepare,
// picks the air band's implementation: 1 tanh at twice the rate (latency
// 79), 2 the analog-model kit at 8x / 4x (latency 91 / 89), 3 the whole air
// band with its sheen at the kit's rate with a fitted high-pass (91 / 89).
// The dry path is delayed by the same latency. No meters.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "engine/foundations/filters/biquad.h"
#include "engine/foundations/filters/matched.h"
#include "engine/processors/block_processor.h"
#include "engine/processors/colour/analog_model.h"
#include "engine/processors/colour/delay_ring.h"
#include "engine/processors/colour/dry_input.h"
#include "engine/processors/colour/model_stage.h"
#include "engine/processors/enhancers/air_highpass_fit.h"
#include "engine/processors/enhancers/enhancer_blocks.h"
#include "engine/processors/factories.h"
#include "engine/processors/signal.h"
#include "engine/processors/smoothed.h"

namespace zent::dsp {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kButterworthQ = 0.7071067811865476;
constexpr int kWork = 128;
constexpr int kMaxFactor = 8;
constexpr int kTwoXLatency = 79;
constexpr double kAirBias = 0.25;
constexpr double kDepthBias = 0.35;
// Slope of the kit's quintic at the bias 0.25: (1 - u^2)^2, u = 0.25 * 8 / 15.
constexpr double kLinearSlope = (1 - (0.25 * 8 / 15) * (0.25 * 8 / 15)) * (1 - (0.25 * 8 / 15) * (0.25 * 8 / 15));

// The order must match kAirParameters, since these values index the parameter table.
enum : int { kAir, kFreq, kDepth, kDepthFreq, kSheen, kMix, kOut, kEngine };
constexpr ParameterSpec kAirParameters[] = {
    {"air", 0.4, 0.4, ParameterKind::Continuous, 0.0, 1.0},
    {"freq", 6000.0, 6000.0, ParameterKind::Continuous, 1500.0, 16000.0},
    {"depth", 0.0, 0.0, ParameterKind::Continuous, 0.0, 1.0},
    {"depthFreq", 100.0, 100.0, ParameterKind::Continuous, 40.0, 300.0},
    {"sheen", 0.3, 0.3, ParameterKind::Continuous, 0.0, 1.0},
    {"mix", 1.0, 1.0, ParameterKind::Continuous, 0.0, 1.0},
    {"out", 0.0, 0.0, ParameterKind::Continuous, -kInf, kInf},
    {"engine", 1.0, 1.0, ParameterKind::Continuous, -kInf, kInf},
};

// Rounds to the nearest whole number, halves upward, and falls back to engine 1 for anything but 2
// and 3: 2.4 gives 2 and 2.5 gives 3, while 3.5 rounds to 4 and so gives 1, as a NaN does.
int engineOf(double value) {
  const double e = std::floor(value + 0.5);
  return e == 2.0 ? 2 : (e == 3.0 ? 3 : 1);
}

int latencyOf(int engine, double rate) { return engine == 1 ? kTwoXLatency : (rate < 60000 ? 91 : 89); }

// Looks at the target as well as the current value, so a band counts as on from the first sample
// of a rise from 0, and stays on until a fall to 0 has really passed the limit.
bool above(const Smoothed& value, double limit) { return value.current > limit || value.target > limit; }

// A delay of a few samples at the oversampled rate (the factor's worth).
struct ShortDelay {
  double line[kMaxFactor] = {};
  int pos = 0;
  // Reads the slot before overwriting it, so with length 4 the result is the input of four calls
  // ago. length must lie between 1 and kMaxFactor and stay the same between clears, because pos
  // wraps only on meeting it exactly.
  double run(double x, int length) {
    const double y = line[pos];
    line[pos] = x;
    if (++pos == length) pos = 0;
    return y;
  }
  void clear() { *this = ShortDelay{}; }
};

// The state of one channel's paths.
struct ChannelState {
  BiquadState highPass[4];  // pre-drive 1, 2, post-shaper 1, 2
  BiquadState lowPass[2];
  BiquadState shelf;
  DelayRing dry, linear, depth;
  ShortDelay linearAlign, shelfAlign;  // engine 3
  double silentRun = 0;                // engine 3: zero dry samples in a row
  double wetPrev = 0, wetBlocked = 0;  // DC blocker of the wet sum

  void clearFilters() {
    for (BiquadState& s : highPass) s = {};
    for (BiquadState& s : lowPass) s = {};
    shelf = {};
  }
  void clearSmall() {
    linearAlign.clear();
    shelfAlign.clear();
    silentRun = 0;
  }
};

// prepare fixes the engine, the latency and the buffer sizes; a later change of the engine
// parameter does not reach the processing until the next prepare. process cuts each block into
// sub-blocks, runSubBlock fills the parameter ramps once and runs both channels on them, and
// settle then decides whether silent input may bypass the work. The other scratch vectors are
// shared by channels and paths, so their contents hold only within one channel's pass.
class Air final : public BlockProcessor {
 public:
  Air() : BlockProcessor(kAirParameters) {}

  // Mirrors the allocations in prepare term by term: thirteen kWork buffers, bias_, the two
  // fast-rate buffers, the dry copy, the rings and the stages. A buffer added or resized there
  // must be changed here too.
  size_t preparedBytes(int maxFrames, double) const override {
    const int engine = engineOf(table.read(kEngine));
    const size_t stage40 = sizeof(ModelStage) + ModelStage::bytesFor(halfbandDesign40());
    size_t bytes = 4 * stage40 + 13 * kWork * sizeof(double) + kWork * sizeof(double) +
                   2 * static_cast<size_t>(kWork) * kMaxFactor / 2 * sizeof(double) +
                   2 * static_cast<size_t>(std::max(maxFrames, 0)) * sizeof(double);
    for (size_t c = 0; c < std::size(channels_); ++c) {
      bytes += DelayRing::bytesFor(engine == 1 ? 132 : 260) + 2 * DelayRing::bytesFor(512);
    }
    if (engine != 1) {
      // The chain's six stages grow their list to eight places.
      bytes += sizeof(OversampledModel) + OversampledModel::bytesFor() + 8 * sizeof(ModelStage) +
               2 * (ModelStage::bytesFor(halfbandDesign40()) + ModelStage::bytesFor(halfbandDesign9()) +
                    ModelStage::bytesFor(halfbandDesign5())) +
               ChainBuffers::bytesFor(OversampledModel::kMaxFrames);
    }
    return bytes;
  }

  void prepare(int maxFrames, double sampleRate) override {
    // While capacity is 0 the processor counts as unprepared (latency() tests the same value), so
    // a rejected setup or a failed allocation below does not leave it looking ready.
    capacity = 0;
    if (!validSetup(maxFrames, sampleRate)) return;
    const int engine = engineOf(table.read(kEngine));
    std::vector<ModelStage> airStages, depthStages, chainStages;
    for (int c = 0; c < 2; ++c) {
      airStages.emplace_back(halfbandDesign40());
      depthStages.emplace_back(halfbandDesign40());
    }
    std::unique_ptr<OversampledModel> model;
    if (engine != 1) {
      model = std::make_unique<OversampledModel>();
      model->prepare(1, sampleRate);
      model->restBias = analogModelTable()[kAirModel][kRestBias];
      model->reset(kAirModel);
      for (int c = 0; c < 2; ++c) {
        chainStages.emplace_back(halfbandDesign40());
        chainStages.emplace_back(halfbandDesign9());
        chainStages.emplace_back(halfbandDesign5());
      }
      chain_.size(OversampledModel::kMaxFrames);
    }
    for (ChannelState& ch : channels_) {
      ch.dry.size(engine == 1 ? 132 : 260);
      ch.linear.size(512);
      ch.depth.size(512);
    }
    dry_.left.assign(static_cast<size_t>(maxFrames), 0.0);
    dry_.right.assign(static_cast<size_t>(maxFrames), 0.0);
    for (std::vector<double>* w : {&gain_, &air_, &drive_, &depth_, &mix_, &even_, &odd_, &airOut_, &depthOut_,
                                   &dryDelayed_, &shelfOut_, &band_, &modelOut_})
      w->assign(kWork, 0.0);
    bias_.assign(kWork, kAirBias);
    high_.assign(static_cast<size_t>(kWork) * kMaxFactor / 2, 0.0);
    linearPart_.assign(high_.size(), 0.0);
    airStages_ = std::move(airStages);
    depthStages_ = std::move(depthStages);
    chainStages_ = std::move(chainStages);
    if (model) model_ = std::move(model);

    rate_ = sampleRate;
    engine_ = engine;
    // Engine 3 needs the shorter sub-block: high_ and linearPart_ hold 128 * 8 / 2 = 512 values,
    // exactly 64 samples at a factor of 8.
    subBlock_ = engine == 1 ? 128 : 64;
    gridPhase_ = 0;
    latency_ = latencyOf(engine, rate_);
    rampLength_ = 128;
    exponent_ = engine == 3 ? model_->exponent() : 0;
    factor_ = 1 << exponent_;
    dcCoefficient_ = 0.9993;
    if (engine == 3) {
      fastRate_ = factor_ * rate_;
      rampLength_ = 128.0 * factor_;
      fillHighPassFitGrid(fastRate_, grid_);
      // Keeps the blocker's decay per second the same at other rates: at 96000 Hz the exponent is
      // 0.5 and the coefficient about 0.99965.
      dcCoefficient_ = std::pow(0.9993, 48000.0 / rate_);
    }
    highPass_.scale = shelf_.scale = engine == 3 ? factor_ : 1;
    finishPrepare(maxFrames);
  }

  // Before prepare there is no rate to go by, so 48000 Hz is assumed: engines 2 and 3 then report
  // 91, and change to 89 if prepared at 60000 Hz or more.
  int latency() const override {
    return capacity > 0 ? latency_ : latencyOf(engineOf(table.read(kEngine)), 48000.0);
  }

  void process(const InputBus* inputs, int inputCount, double* const* outputs, int outputChannels,
               int frames) override {
    if (!startBlock(outputs, outputChannels, frames)) return;
    const BlockIntake in = takeBlock(dry_, inputs, inputCount, outputs, outputChannels, frames);
    const int written = in.written;
    // silentRun_ grows only while the state has settled, so by this point there is no tail left to
    // cut off. readParameters zeroes it, which makes the next silent blocks run in full and lets
    // new ramps finish.
    if (in.silent && silentRun_ >= 256) {
      clearOutputs(outputs, written, frames);
      return;
    }
    const double* sources[2] = {in.left, in.right};
    // Sub-blocks lie on a grid counted across calls, so the output does not
    // depend on the block size.
    for (int o = 0; o < frames;) {
      // With sub-blocks of 128 and calls of 200 frames, the first call runs 128 and 72, and the
      // next starts with the missing 56.
      const int n = std::min(subBlock_ - gridPhase_, frames - o);
      runSubBlock(sources, o, n, outputs, written);
      gridPhase_ = (gridPhase_ + n) % subBlock_;
      o += n;
    }
    if (!outputsFinite(outputs, written, frames)) {
      clearOutputs(outputs, written, frames);
      reset();
      return;
    }
    settle(in.silent, frames);
  }

 private:
  void readParameters() override {
    const double fc = table.read(kFreq);
    // The shelf follows at 0.8 of the band's frequency but never below 2500 Hz: 6000 gives 4800,
    // while 1500 would give 1200 and is held at 2500.
    const double fs = std::max(0.8 * fc, 2500.0);
    const double fd = table.read(kDepthFreq);
    BiquadCoeffs hp;
    if (engine_ == 3) {
      designAirHighPass(fastRate_, fc, grid_, hp);
    } else {
      designHighPass(&hp.b0, rate_, fc, kButterworthQ);
    }
    BiquadCoeffs lp;
    designLowPass(&lp.b0, rate_, fd, kButterworthQ);
    sheen_ = table.read(kSheen);
    BiquadCoeffs shelf;
    designMatchedShelf(true, &shelf.b0, engine_ == 3 ? fastRate_ : rate_, fs, 4 * sheen_, 0.6);
    const double fastLength = engine_ == 3 ? rampLength_ : 128.0;
    highPass_.aim(toCoefficients(hp), fresh_, fastLength);
    lowPass_.aim(toCoefficients(lp), fresh_, 128.0);
    shelf_.aim(toCoefficients(shelf), fresh_, fastLength);
    setRamp(airGlide_, table.read(kAir), fresh_);
    setRamp(depthGlide_, table.read(kDepth), fresh_);
    setRamp(mixGlide_, table.read(kMix), fresh_);
    const double out = table.values[kOut];
    const double gain = std::isfinite(out) ? std::pow(10.0, out / 20) : 1.0;
    gainTarget_ = gain;
    if (fresh_) {
      gainNow_ = gain;
      gainCounter_ = 0;
    } else {
      gainStep_ = (gain - gainNow_) / 128;
      gainCounter_ = 128;
    }
    fresh_ = false;
    silentRun_ = 0;
  }

  void runSubBlock(const double* const* sources, int o, int n, double* const* outputs, int written) {
    // A band switches on at once and off only where a sub-block of the grid
    // starts; the hold counts whole sub-blocks.
    const bool gridStart = gridPhase_ == 0;
    airOn_ = above(airGlide_, 0.001) || (!gridStart && airOn_);
    depthOn_ = above(depthGlide_, 0.001) || (!gridStart && depthOn_);
    const bool airOn = airOn_, depthOn = depthOn_;
    if (engine_ == 3) {
      if (above(airGlide_, 0.001) || sheen_ > 0 || shelf_.remaining > 0) {
        hold_ = 256;
        bandOn_ = true;
      } else if (gridStart) {
        // The hold is refilled as long as the band is needed. After that it falls by 64 at each
        // grid start, so 256 keeps the chain running through 192, 128 and 64 and shuts it on the
        // fourth, which gives its filters and delays time to ring out.
        if (hold_ > 0) {
          hold_ -= subBlock_;
          bandOn_ = hold_ > 0;
          // The chain is not run while the band is off, so samples left in it would sound when the
          // band next came on.
          if (!bandOn_) clearChain();
        } else {
          bandOn_ = false;
        }
      }
    }
    const bool bandOn = engine_ == 3 ? bandOn_ : airOn;
    // The ramps are advanced here, once per sample, and not in the channels; otherwise the second
    // channel would see them further on than the first.
    for (int i = 0; i < n; ++i) {
      gain_[i] = nextGain();
      air_[i] = airGlide_.advance();
      drive_[i] = 3 + 9 * air_[i];
      depth_[i] = depthGlide_.advance();
      mix_[i] = mixGlide_.advance();
    }
    for (int c = 0; c < 2; ++c) {
      const double* x = sources[c] != nullptr ? sources[c] + o : nullptr;
      double* out = outputs[std::min(c, written - 1)] + o;
      if (engine_ == 3) {
        fastChannel(c, x, n, out, bandOn, airOn, depthOn);
      } else {
        channel(c, x, n, out, airOn, depthOn);
      }
    }
    highPass_.advance(n);
    lowPass_.advance(n);
    shelf_.advance(n);
  }

  // The input of a path: the dry samples, or zeros without an input bus.
  void loadDry(const double* x, int n, double* to) const {
    if (x == nullptr) {
      std::fill(to, to + n, 0.0);
    } else {
      std::copy(x, x + n, to);
    }
  }

  // Engines 1 and 2.
  void channel(int c, const double* x, int n, double* out, bool airOn, bool depthOn) {
    ChannelState& ch = channels_[c];
    double* band = band_.data();
    if (airOn) {
      loadDry(x, n, band);
      runCascade(highPass_, ch.highPass, 2, band, band, n, n);
      if (engine_ == 1) {
        airStages_[c].upsampleSplit(band, n, even_.data(), odd_.data());
        // Taking off tanh of the bias makes silence map to exactly 0, while the bias itself makes
        // the curve asymmetrical and so adds even harmonics. The drive stays at the base rate:
        // both half-samples of m share drive_[m].
        const double offset = std::tanh(kAirBias);
        for (int m = 0; m < n; ++m) {
          even_[m] = std::tanh(even_[m] * drive_[m] + kAirBias) - offset;
          odd_[m] = std::tanh(odd_[m] * drive_[m] + kAirBias) - offset;
        }
        airStages_[c].loadDecimator(even_.data(), odd_.data(), n);
        airStages_[c].downsample(n, airOut_.data());
      } else {
        for (int m = 0; m < n; ++m) band[m] *= drive_[m];
        model_->process(c, band, bias_.data(), modelOut_.data(), n);
        // band still holds the driven input. Its linear part, scaled by about 0.965, is delayed by
        // the full latency so that it adds in step with the model's output.
        for (int m = 0; m < n; ++m) airOut_[m] = ch.linear.delay(kLinearSlope * band[m], latency_) + modelOut_[m];
      }
      runCascade(highPass_, ch.highPass + 2, 2, airOut_.data(), airOut_.data(), n, n);
    }
    // depthPath reuses band_, even_ and odd_, so it may only run once the air result is in
    // airOut_.
    if (depthOn) depthPath(c, x, n);
    for (int m = 0; m < n; ++m) dryDelayed_[m] = ch.dry.delay(x != nullptr ? x[m] : 0.0, latency_);
    runCascade(shelf_, &ch.shelf, 1, dryDelayed_.data(), shelfOut_.data(), n, n);
    for (int m = 0; m < n; ++m) {
      const double t = (airOn ? airOut_[m] * air_[m] * 0.35 : 0.0) + (depthOn ? depthOut_[m] * depth_[m] * 0.3 : 0.0);
      // The DC blocker takes the sum after the amounts are applied. It keeps running with t = 0
      // when both bands are off, so what is left of the wet sum decays instead of being cut.
      ch.wetBlocked = flushTiny(0.9993 * ch.wetBlocked + t - ch.wetPrev);
      ch.wetPrev = t;
      out[m] = ((shelfOut_[m] + ch.wetBlocked) * mix_[m] + (1 - mix_[m]) * dryDelayed_[m]) * gain_[m];
    }
  }

  // Engine 3: the air band and the sheen at the kit's rate.
  void fastChannel(int c, const double* x, int n, double* out, bool bandOn, bool airOn, bool depthOn) {
    ChannelState& ch = channels_[c];
    if (bandOn) {
      bool sound = false;
      if (x != nullptr) {
        for (int m = 0; m < n && !sound; ++m) sound = x[m] != 0.0;
      }
      ch.silentRun = sound ? 0 : ch.silentRun + n;
      loadDry(x, n, band_.data());
      ModelStage* st = &chainStages_[3 * c];
      const int e = exponent_, f = factor_, count = n << e;
      const double* up = raiseThrough(st, e, band_.data(), n, chain_);
      double* y = high_.data();
      std::copy(up, up + count, y);
      double* sheen = linearPart_.data();
      runCascade(shelf_, &ch.shelf, 1, up, sheen, count, n);
      // Keeps only what the shelf adds, because the dry signal is mixed in separately at the base
      // rate. This must come before the high-pass overwrites y. The delay of f fast samples, one
      // base sample, is the same as the linear part's below.
      for (int k = 0; k < count; ++k) sheen[k] = ch.shelfAlign.run(sheen[k] - y[k], f);
      if (airOn) {
        runCascade(highPass_, ch.highPass, 2, y, y, count, n);
        for (int k = 0; k < count; ++k) y[k] *= drive_[k >> e];
        double lin[kWork * kMaxFactor / 2];
        for (int k = 0; k < count; ++k) lin[k] = ch.linearAlign.run(kLinearSlope * y[k], f);
        model_->shapeChannel(c, bias_.data(), y, count);
        for (int k = 0; k < count; ++k) y[k] += lin[k];
        runCascade(highPass_, ch.highPass + 2, 2, y, y, count, n);
        for (int k = 0; k < count; ++k) y[k] = y[k] * air_[k >> e] * 0.35 + sheen[k];
      } else {
        std::copy(sheen, sheen + count, y);
      }
      // The length passed is half of count: 64 samples at a factor of 8 make 512 values, so 256
      // here. lowerThrough then brings them down to the base rate.
      st[e - 1].loadSplit(y, n << (e - 1), nullptr);
      lowerThrough(st, e, n, chain_, airOut_.data());
    }
    if (depthOn) depthPath(c, x, n);
    for (int m = 0; m < n; ++m) {
      const double dry = ch.dry.delay(x != nullptr ? x[m] : 0.0, latency_);
      const double d = depthOn ? depthOut_[m] * depth_[m] * 0.3 : 0.0;
      ch.wetBlocked = flushTiny(dcCoefficient_ * ch.wetBlocked + d - ch.wetPrev);
      ch.wetPrev = d;
      const double wet = bandOn ? airOut_[m] + ch.wetBlocked : ch.wetBlocked;
      // Sheen, air and depth are additions to the dry signal here, so mix scales them alone and
      // the dry stays at full level. At mix 0 only the delayed dry signal and the gain remain.
      out[m] = (wet * mix_[m] + dry) * gain_[m];
    }
  }

  // The depth band into depthOut_, aligned with the dry path.
  void depthPath(int c, const double* x, int n) {
    ChannelState& ch = channels_[c];
    double* band = band_.data();
    loadDry(x, n, band);
    runCascade(lowPass_, ch.lowPass, 2, band, band, n, n);
    depthStages_[c].upsampleSplit(band, n, even_.data(), odd_.data());
    const double offset = std::tanh(kDepthBias);
    for (int m = 0; m < n; ++m) {
      even_[m] = std::tanh(4 * even_[m] + kDepthBias) - offset;
      odd_[m] = std::tanh(4 * odd_[m] + kDepthBias) - offset;
    }
    depthStages_[c].loadDecimator(even_.data(), odd_.data(), n);
    depthStages_[c].downsample(n, depthOut_.data());
    if (latency_ != kTwoXLatency) {
      // The 2x stages account for 79 samples, so the ring adds only the rest: 12 when the latency
      // is 91, 10 when it is 89.
      for (int m = 0; m < n; ++m) depthOut_[m] = ch.depth.delay(depthOut_[m], latency_ - kTwoXLatency);
    }
  }

  double nextGain() {
    if (gainCounter_ > 0) {
      --gainCounter_;
      gainNow_ += gainStep_;
      const double g = gainNow_;
      if (gainCounter_ == 0) gainNow_ = gainTarget_;
      return g;
    }
    return gainNow_;
  }

  // The engine-3 chain's signal memory: the model, its stages and the small
  // alignment block.
  void clearChain() {
    if (model_) model_->clear();
    for (ModelStage& s : chainStages_) s.clear();
    for (ChannelState& ch : channels_) {
      ch.clearSmall();
      for (int s = 0; s < 4; ++s) ch.highPass[s] = {};
    }
  }

  bool settledNow() const {
    if (gainCounter_ > 0 || highPass_.remaining > 0 || lowPass_.remaining > 0 || shelf_.remaining > 0 ||
        airGlide_.count > 0 || depthGlide_.count > 0 || mixGlide_.count > 0)
      return false;
    const bool airUp = airGlide_.current > 0.001, depthUp = depthGlide_.current > 0.001;
    for (int c = 0; c < 2; ++c) {
      const ChannelState& ch = channels_[c];
      if (std::fabs(ch.wetBlocked) > 1e-20 || !ch.shelf.quiet()) return false;
      if (airUp && !(ch.highPass[0].quiet() && ch.highPass[1].quiet() && ch.highPass[2].quiet() &&
                     ch.highPass[3].quiet()))
        return false;
      if (depthUp && !(ch.lowPass[0].quiet() && ch.lowPass[1].quiet())) return false;
      // A band that is off keeps its saturator still.
      if (engine_ == 2 && airUp && model_->silentRun(c) < 256) return false;
      // silentRun grows only while the band runs, and clearChain zeroes it, so without the test
      // for a running band this line would keep a switched-off chain from ever settling.
      if (engine_ == 3 && (airUp || sheen_ > 0 || hold_ > 0) && ch.silentRun < 256) return false;
    }
    return true;
  }

  void settle(bool silent, int frames) {
    // settled_ still holds the previous call's verdict, so a block counts only if the tail had
    // died away before it began. From then on, two silent calls of 128 frames bring the count to
    // 256, and the third takes the short way out in process.
    silentRun_ = silent && settled_ ? silentRun_ + frames : 0;
    settled_ = settledNow();
    if (silentRun_ < 256) return;
    // The dry rings need no clearing: 256 silent samples are more than the longest latency of 91,
    // so what they would give next is 0 already.
    for (ChannelState& ch : channels_) {
      ch.wetBlocked = 0;
      ch.shelf = {};
      if (airGlide_.current > 0.001) {
        for (BiquadState& s : ch.highPass) s = {};
      }
      if (depthGlide_.current > 0.001) {
        for (BiquadState& s : ch.lowPass) s = {};
      }
    }
    if (engine_ == 3) clearChain();
  }

  // After a non-finite output: ramps finished, signal memory cleared.
  void reset() {
    highPass_.finish();
    lowPass_.finish();
    shelf_.finish();
    airGlide_.settle();
    depthGlide_.settle();
    mixGlide_.settle();
    gainNow_ = gainTarget_;
    gainCounter_ = 0;
    for (ChannelState& ch : channels_) {
      ch.clearFilters();
      ch.dry.clear();
      ch.linear.clear();
      ch.depth.clear();
      ch.clearSmall();
      ch.wetPrev = ch.wetBlocked = 0;
    }
    for (std::vector<ModelStage>* v : {&airStages_, &depthStages_, &chainStages_}) {
      for (ModelStage& s : *v) s.clear();
    }
    if (model_) model_->clear();
    hold_ = 0;
    silentRun_ = 0;
    settled_ = false;
  }

  double rate_ = 48000.0;
  int engine_ = 1;
  int subBlock_ = 128;
  int gridPhase_ = 0;  // position within the current sub-block
  int latency_ = kTwoXLatency;
  RampedCoefficients highPass_, lowPass_, shelf_;
  Smoothed airGlide_, depthGlide_, mixGlide_;
  double gainNow_ = 1, gainStep_ = 0, gainTarget_ = 1;
  int gainCounter_ = 0;
  ChannelState channels_[2];
  std::vector<ModelStage> airStages_, depthStages_, chainStages_;
  ChainBuffers chain_;
  std::unique_ptr<OversampledModel> model_;
  int exponent_ = 0, factor_ = 1;
  double fastRate_ = 48000.0, rampLength_ = 128.0;
  HighPassFitPoint grid_[kHighPassFitPoints] = {};
  double sheen_ = 0.3;
  int hold_ = 0;
  bool airOn_ = false, depthOn_ = false, bandOn_ = false;  // in the current sub-block
  double dcCoefficient_ = 0.9993;
  bool fresh_ = true;
  int silentRun_ = 0;
  bool settled_ = false;
  DryBuffers dry_;
  std::vector<double> gain_, air_, drive_, depth_, mix_, even_, odd_, airOut_, depthOut_, dryDelayed_, shelfOut_,
      band_, modelOut_, bias_, high_, linearPart_;
};

}  // namespace

void makeAir(std::unique_ptr<Processor>& made) { made = std::make_unique<Air>(); }

}  // namespace zent::dsp
