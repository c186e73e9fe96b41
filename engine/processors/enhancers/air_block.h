// The block loop the two air enhancers share: the meters of
// MeteredProcessor, with their readings folded in by maximum, intake of
// input 0 (channels above two zeroed), the silent skip, sub-blocks of 64
// frames on a grid counted across calls (so the output does not depend on
// the block size), the output guard that clears a non-finite block and
// resets, and the silence bookkeeping; with it the state both hold alike
// (dry copies, dry and air delay rings, the analog model, the biquad bank,
// the control ramps, the mono sum and its sibilance band).
//
// An enhancer derives from AirBlockLoop<Enhancer, Slots, Ramps, Meters> and
// provides readParameters() (see BlockProcessor) and, for the loop (as a
// friend): subBlock(sources, offset, n, outputs, written), settledNow(),
// clearStates() and clearDetector(). Real-time safe but for prepareBuffers.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <span>

#include "engine/processors/colour/analog_model.h"
#include "engine/processors/colour/delay_ring.h"
#include "engine/processors/colour/dry_input.h"
#include "engine/processors/enhancers/enhancer_blocks.h"
#include "engine/processors/metered_processor.h"
#include "engine/processors/signal.h"

namespace zent::dsp {

template <typename Enhancer, int Slots, int Ramps, int Meters>
class AirBlockLoop : public MeteredProcessor<Meters> {
 public:
  void process(const InputBus* inputs, int inputCount, double* const* outputs, int outputChannels,
               int frames) override {
    Enhancer& e = static_cast<Enhancer&>(*this);
    if (!this->startBlock(outputs, outputChannels, frames)) return;
    const BlockIntake in = takeBlock(dry_, inputs, inputCount, outputs, outputChannels, frames);
    if (in.silent && silenceCounter_ > 511) {
      clearOutputs(outputs, in.written, frames);
    } else {
      const double* sources[2] = {in.left, in.right};
      for (int o = 0; o < frames;) {
        const int n = std::min(kSub - gridPhase_, frames - o);
        e.subBlock(sources, o, n, outputs, in.written);
        gridPhase_ = (gridPhase_ + n) % kSub;
        o += n;
      }
      if (!outputsFinite(outputs, in.written, frames)) {
        clearOutputs(outputs, in.written, frames);
        reset();
      }
    }
    silenceCounter_ = in.silent && settled_ ? silenceCounter_ + frames : 0;
    settled_ = e.settledNow();
    if (silenceCounter_ > 511) e.clearStates();
    this->countMeters(frames);
  }

 protected:
  static constexpr int kSub = 64;

  explicit AirBlockLoop(std::span<const ParameterSpec> specs) : MeteredProcessor<Meters>(specs) {}

  // The readings folded in since the last set, published and cleared.
  void publishMeters() final { peaks_.publishTo(this->meters); }

  // The analog model's latency at a rate.
  static int modelLatency(double rate) { return rate < 60000 ? 91 : 89; }

  // The heap bytes prepareBuffers(maxFrames) holds.
  size_t bufferBytes(int maxFrames) const {
    return std::size(rings_) * DelayRing::bytesFor(512) +
           2 * static_cast<size_t>(std::max(maxFrames, 0)) * sizeof(double);
  }
  // Sizes the delay rings and the dry copies for blocks of maxFrames.
  void prepareBuffers(int maxFrames) {
    for (DelayRing& r : rings_) r.size(512);
    dry_.left.assign(static_cast<std::size_t>(maxFrames), 0.0);
    dry_.right.assign(static_cast<std::size_t>(maxFrames), 0.0);
  }
  // The end of a prepare: the grid from its start, the parameters read again.
  void prepared(int maxFrames) {
    gridPhase_ = 0;
    this->finishPrepare(maxFrames);
  }
  // The end of readParameters.
  void parametersRead() {
    firstBlock_ = false;
    silenceCounter_ = 0;
  }

  // The start of a sub-block: the ramps' next n values, the mono sum of the
  // sources' n frames from o, and its sibilance band.
  void startSubBlock(const double* const* sources, int o, int n) {
    for (int r = 0; r < Ramps; ++r) fillRamp(ramps_[r], ramp_[r].data(), n);
    for (int i = 0; i < n; ++i) {
      const double l = sources[0] != nullptr ? sources[0][o + i] : 0.0;
      const double r = sources[1] != nullptr ? sources[1][o + i] : 0.0;
      mono_[i] = (l + r) * 0.5;
    }
    runFixed(sibilanceFilter_, sibilanceState_, mono_.data(), sibilance_.data(), n);
  }

  // No control ramp and no coefficient ramp under way, and the model (if
  // any) silent on both channels.
  bool rampsAndModelSettled() const {
    for (const Smoothed& r : ramps_) {
      if (rampRunning(r)) return false;
    }
    if (bank_.ramping()) return false;
    return !model_ || (model_->silentRun(0) >= 256 && model_->silentRun(1) >= 256);
  }

  // After a non-finite output: ramps finished, signal memory cleared.
  void reset() {
    bank_.reset();
    static_cast<Enhancer&>(*this).clearDetector();
    for (Smoothed& r : ramps_) r.settle();
    for (DelayRing& r : rings_) r.clear();
    if (model_) model_->clear();
    silenceCounter_ = 0;
    settled_ = false;
  }

  RampedBiquadBank<Slots> bank_;
  std::array<Smoothed, Ramps> ramps_{};
  std::array<std::array<double, kSub>, Ramps> ramp_{};  // the ramps' values over a sub-block
  MeterPeaks<Meters> peaks_;
  std::unique_ptr<OversampledModel> model_;
  DelayRing rings_[4];  // dry 0, dry 1, air 0, air 1
  DryBuffers dry_;
  Coefficients sibilanceFilter_ = kPassThrough;
  BiquadState sibilanceState_;
  std::array<double, kSub> mono_{}, sibilance_{};
  bool firstBlock_ = true;
  int silenceCounter_ = 0;
  bool settled_ = false;
  int gridPhase_ = 0;
};

}  // namespace zent::dsp
