// The block loop the two tape machines share: intake of input 0 (channels
// above two zeroed), the silent skip once the machine's tail has passed,
// sub-blocks that run both channel paths (a one-channel output holds the
// second path's result), the output guard that clears a non-finite block and
// resets the signal state, and the silence bookkeeping.
//
// A machine derives from TapeBlockLoop<Machine> and provides readParameters()
// (see BlockProcessor) and, for the loop (as a friend): skipSilence(frames),
// subBlockLength(), runSubBlock(n), processChannel(channel, source, output,
// offset, n), resetSignal() and bookkeeping(silent, frames). Real-time safe.
#pragma once

#include <algorithm>

#include "engine/processors/block_processor.h"
#include "engine/processors/colour/delay_ring.h"
#include "engine/processors/colour/dry_input.h"
#include "engine/processors/signal.h"

namespace zent::dsp {

template <typename Machine>
class TapeBlockLoop : public BlockProcessor {
 public:
  using BlockProcessor::BlockProcessor;

  void process(const InputBus* inputs, int inputCount, double* const* outputs, int outputChannels,
               int frames) override {
    Machine& m = static_cast<Machine&>(*this);
    if (!startBlock(outputs, outputChannels, frames)) return;
    const BlockIntake in = takeBlock(dry, inputs, inputCount, outputs, outputChannels, frames);
    if (in.silent && silentCount >= tailLength) {
      clearOutputs(outputs, in.written, frames);
      m.skipSilence(frames);
    } else {
      double* second = outputs[in.written - 1];
      const int length = m.subBlockLength();
      for (int at = 0; at < frames; at += length) {
        const int n = std::min(length, frames - at);
        m.runSubBlock(n);
        m.processChannel(0, in.left, outputs[0], at, n);
        m.processChannel(1, in.right, second, at, n);
      }
      if (!outputsFinite(outputs, in.written, frames)) {
        clearOutputs(outputs, in.written, frames);
        m.resetSignal();
      }
    }
    m.bookkeeping(in.silent, frames);
  }

 protected:
  // A ramp takes its value at once on the first parameter read, else glides
  // to it over 128 samples, restarting from where it stands when the value
  // differs from its target or a glide is under way.
  void retarget(ParamRamp& ramp, double value) const {
    if (firstRead) {
      ramp.jump(value);
    } else {
      ramp.glide(value, kRampSteps, ramp.count > 0);
    }
  }

  DryBuffers dry;
  int silentCount = 0, tailLength = 0;
  bool firstRead = true;
};

}  // namespace zent::dsp
