// The start of process shared by the processors that run on buffers sized
// at prepare: the block size checked against the prepared one (silence
// beyond it and before a usable prepare) and the parameters read again when
// some value was stored since the last read. Each class ends a usable
// prepare with finishPrepare (capacity stays 0 until then) and reads its
// parameters in readParameters. Real-time safe.
#pragma once

#include "engine/processors/processor.h"
#include "engine/processors/signal.h"

namespace zent::dsp {

class BlockProcessor : public Processor {
 protected:
  using Processor::Processor;

  // The start of a process call: false when the block is not to be run (no
  // output or no frames; silence on every output beyond the prepared size or
  // before a usable prepare); otherwise the parameters are read again when
  // some value was stored since the last read.
  bool startBlock(double* const* outputs, int outputChannels, int frames) {
    if (!blockFits(outputs, outputChannels, frames, capacity)) return false;
    refreshIfChanged();
    return true;
  }
  // For the classes that read their parameters on a call with no frames as
  // well, asked after startBlock said no: true for such a call on a
  // prepared processor with an output, after the read.
  bool startEmptyBlock(int outputChannels, int frames) {
    if (outputChannels < 1 || frames >= 1 || capacity == 0) return false;
    refreshIfChanged();
    return true;
  }
  // Reads the parameters again when some value was stored since the last
  // read.
  void refreshIfChanged() {
    if (!table.changed) return;
    table.changed = false;
    readParameters();
  }

  // The end of a usable prepare: blocks of up to maxFrames may run and the
  // next one reads every parameter again.
  void finishPrepare(int maxFrames) {
    table.changed = true;
    capacity = maxFrames;
  }

  // Reads every parameter into the class's working values. Called with
  // table.changed already cleared; a class that must read again at the next
  // block sets it.
  virtual void readParameters() = 0;

  int capacity = 0;  // frames a block may have; 0 until a usable prepare
};

}  // namespace zent::dsp
