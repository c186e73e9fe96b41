// The frame shared by the dynamics processors that publish meters: the
// meters of MeteredProcessor; prepare with its checks; the start of every
// process call (BlockProcessor) with the first read and the silence count
// behind the parameter re-read; the output guard, meter count and silence
// count at its end. prepare may throw std::bad_alloc (the processor then
// stays silent); everything else is real-time safe.
#pragma once

#include <algorithm>
#include <limits>
#include <span>

#include "engine/processors/metered_processor.h"
#include "engine/processors/processor.h"
#include "engine/processors/signal.h"
#include "engine/processors/smoothed.h"

namespace zent::dsp {

template <int N>
class MeteredDynamics : public MeteredProcessor<N> {
 public:
  // Stores the rate and sizes the class's buffers; the next process call
  // re-reads every parameter as a first read. An unusable size or rate (or
  // a prepareFor that throws) leaves the processor silent.
  void prepare(int maxFrames, double sampleRate) final {
    this->capacity = 0;
    if (!validSetup(maxFrames, sampleRate)) return;
    rate = sampleRate;
    prepareFor(maxFrames);
    firstRead = true;
    this->finishPrepare(maxFrames);
  }

 protected:
  using MeteredProcessor<N>::MeteredProcessor;
  using MeteredProcessor<N>::countMeters;

  // A re-read ends the first read and restarts the silence count.
  void readParameters() final {
    refresh();
    firstRead = false;
    silentSamples = 0.0;
  }
  // A ramp's new value: taken at once on the first read, otherwise reached
  // over 128 samples (when it changed, or with `always` in any case).
  void retarget(Smoothed& ramp, double value, bool always = false) const {
    if (firstRead) {
      ramp.jump(value);
    } else {
      ramp.glide(value, 128, always);
    }
  }
  // A silent block that needs no work: zeros out and the meters count it.
  void skipBlock(double* const* outputs, int outputChannels, int frames) {
    clearOutputs(outputs, outputChannels, frames);
    countMeters(frames);
  }
  // The end of a block that ran: output channels beyond two are zeroed; a
  // block whose output turned non-finite is cleared and the class resets its
  // signal state; the meters and the silence count take the block.
  void finishBlock(double* const* outputs, int outputChannels, int frames, bool silent) {
    clearBeyondStereo(outputs, outputChannels, frames);
    if (!outputsFinite(outputs, outputChannels, frames)) {
      clearOutputs(outputs, outputChannels, frames);
      resetAfterFault();
      silentSamples = 0.0;
    }
    countMeters(frames);
    silentSamples = silent ? silentSamples + frames : 0.0;
  }

  // Sizes and clears the class's buffers for blocks of up to maxFrames at
  // `rate`; may throw std::bad_alloc.
  virtual void prepareFor(int maxFrames) = 0;
  // Reads every parameter into the class's working values.
  virtual void refresh() = 0;
  // Clears the signal state after a block with non-finite output.
  virtual void resetAfterFault() = 0;

  double rate = 48000.0;       // the prepared sample rate
  bool firstRead = true;       // the next re-read is the first since prepare
  double silentSamples = 0.0;  // all-zero input samples in a row
};

}  // namespace zent::dsp
