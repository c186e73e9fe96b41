// The block loop the reverb and the echo share: the block started as every
// BlockProcessor starts one (a call with no frames on a prepared processor
// still reads the parameters), outputs past the second zeroed, input 0
// taken in (silence without one), the idle skip, sub-blocks over outputs 0
// and 1 (a one-channel output takes the left result), the output guard that
// clears a non-finite block and resets, and the end-of-block bookkeeping.
//
// A unit derives from SpaceBlockLoop<Unit>, overrides readParameters() and
// provides, for the loop (as a friend): emptyBlock() (a call with no
// frames), quiet(), idle(outputs, outputChannels, frames), startBlock(),
// nextSubBlock(remaining) (starts a sub-block, returns its length, at most
// remaining), runSubBlock(dryL, dryR, outL, outR, n), reset() and
// endBlock(silent, frames). Real-time safe but for prepared.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "engine/processors/block_processor.h"
#include "engine/processors/signal.h"
#include "engine/processors/stereo_input.h"

namespace zent::dsp {

template <typename Unit>
class SpaceBlockLoop : public BlockProcessor {
 public:
  using BlockProcessor::BlockProcessor;

  void process(const InputBus* inputs, int inputCount, double* const* outputs, int outputChannels,
               int frames) override {
    Unit& u = static_cast<Unit&>(*this);
    if (!startBlock(outputs, outputChannels, frames)) {
      if (startEmptyBlock(outputChannels, frames)) u.emptyBlock();
      return;
    }
    clearBeyondStereo(outputs, outputChannels, frames);
    const StereoInput in = conditionInputOrSilence(inputs, inputCount, frames, copies);
    if (in.silent && u.quiet()) {
      u.idle(outputs, outputChannels, frames);
      return;
    }
    u.startBlock();

    double* outL = outputs[0];
    double* outR = outputChannels >= 2 ? outputs[1] : outputs[0];
    blockPeak = 0;
    for (int offset = 0; offset < frames;) {
      const int n = u.nextSubBlock(frames - offset);
      u.runSubBlock(in.sources[0] + offset, in.sources[1] + offset, outL + offset, outR + offset, n);
      offset += n;
    }
    if (!outputsFinite(outputs, std::min(outputChannels, 2), frames)) {
      clearOutputs(outputs, std::min(outputChannels, 2), frames);
      u.reset();
    }
    u.endBlock(in.silent, frames);
  }

 protected:
  // The end of a prepare: the input copies sized for maxFrames, the
  // parameters read again at the next block.
  void prepared(int maxFrames) {
    for (std::vector<double>& copy : copies) copy.assign(static_cast<std::size_t>(std::max(maxFrames, 1)), 0.0);
    finishPrepare(maxFrames);
  }

  double blockPeak = 0;  // largest magnitude the unit stored this block (raisePeak)
  std::vector<double> copies[2];
};

}  // namespace zent::dsp
