// The two preamp channels of a preamp processor and the work both
// processors do around them: seeds from the unit serial, the silent skip,
// processing, the output guard, the peaks and the first four meter values
// (drive level in dBu, sag in dB, input and output peaks in dBFS).
//
// build allocates; every other call is real-time safe.
#pragma once

#include <array>
#include <memory>

#include "engine/processors/enhancers/preamp_channel.h"

namespace zent::dsp {

class PreampPair {
 public:
  // Makes two new channels for the rate (may throw std::bad_alloc).
  static std::array<std::unique_ptr<PreampChannel>, 2> build(double rate);
  // The heap bytes build makes.
  static size_t bytesFor();
  void adopt(std::array<std::unique_ptr<PreampChannel>, 2>&& made) { channels_ = std::move(made); }
  bool built() const { return channels_[0] != nullptr; }
  PreampChannel& channel(int c) { return *channels_[static_cast<size_t>(c)]; }

  // Channel 0 gets seed 2 round(serial) (14 when not finite), channel 1 the
  // next seed modulo 2^32.
  void configure(PreampParams params, double serial);

  bool quiescent(bool mono) const;
  void skipSilent(double* const* outputs, bool mono, int frames);
  // inputs: the dry signal of each channel, or null for silence.
  void process(const double* const* inputs, double* const* outputs, bool mono, int frames);
  // When an output channel holds a non-finite sample: zeroes every output
  // channel, recovers both channels, clears the peaks and returns false.
  bool guard(double* const* outputs, int outputChannels, int frames);
  // Input peak from each used channel's dry signal (when there is one),
  // output peak from its output rounded to single precision.
  void trackPeaks(const double* const* inputs, double* const* outputs, bool mono, int frames);

  // The four values, taking the peaks; stereo: both channels count.
  std::array<double, 4> takeMeters(bool stereo);

 private:
  std::array<std::unique_ptr<PreampChannel>, 2> channels_;
  double inputPeak_ = 0.0, outputPeak_ = 0.0;
};

}  // namespace zent::dsp
