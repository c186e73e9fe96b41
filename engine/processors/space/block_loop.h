// The block loop the reverb and the echo share: the block admitted, the
// parameters read at its start, input 0 taken in (silence without one), the
// idle skip, sub-blocks over outputs 0 and 1 (a one-channel output takes the
// left result), the output guard that clears a non-finite block and resets,
// and the end-of-block bookkeeping.
//
// A unit derives from SpaceBlockLoop<Unit> and provides, for the loop (as a
// friend): readParameters(), emptyBlock() (a call with no frames),
// quiet(), idle(outputs, outputChannels, frames), startBlock(),
// nextSubBlock(remaining) (starts a sub-block, returns its length, at most
// remaining), runSubBlock(dryL, dryR, outL, outR, n), reset() and
// endBlock(silent, frames). Real-time safe but for prepared.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "engine/processors/signal.h"
#include "engine/processors/space/space_block.h"
#include "engine/processors/stereo_input.h"

namespace zent::dsp {

template <typename Unit>
class SpaceBlockLoop : public Processor {
 public:
  using Processor::Processor;

  void process(const InputBus* inputs, int inputCount, double* const* outputs, int outputChannels,
               int frames) override {
    Unit& u = static_cast<Unit&>(*this);
    if (!admitBlock(outputs, outputChannels, frames, capacity)) return;
    if (table.changed) u.readParameters();
    if (frames < 1) {
      u.emptyBlock();
      return;
    }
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
    table.changed = true;
    capacity = maxFrames;
  }

  int capacity = 0;  // prepared block size; 0 before a usable prepare
  double blockPeak = 0;  // largest magnitude the unit stored this block (raisePeak)
  std::vector<double> copies[2];
};

}  // namespace zent::dsp
