/*
 * Runs two mono channels as one unit and gathers their meters. Channels must be built and adopted
 * before any other call, since the methods dereference them unchecked. In mono, channel 1 is
 * neither processed nor asked whether it is quiescent, so its state stays where it was. Peaks
 * build up over blocks until takeMeters reads and clears them or guard discards them.
 */
#include "engine/processors/enhancers/preamp_pair.h"

#include <algorithm>
#include <cmath>

#include "engine/foundations/maths/maths.h"
#include "engine/processors/signal.h"

namespace zent::dsp {

size_t PreampPair::bytesFor() {
  // Counts two slots with their shapers for each channel.
  return 2 * (sizeof(PreampChannel) + 2 * (sizeof(PreampSlot) + PreampShaper::bytesFor()));
}

std::array<std::unique_ptr<PreampChannel>, 2> PreampPair::build(double rate) {
  return {std::make_unique<PreampChannel>(rate), std::make_unique<PreampChannel>(rate)};
}

void PreampPair::configure(PreampParams params, double serial) {
  // Doubling the rounded serial leaves the odd number for channel 1, so neighbouring serials do
  // not share a seed: 3 uses 6 and 7, 4 uses 8 and 9. params is a copy, so the caller's seed is
  // untouched.
  const uint32_t seed = std::isfinite(serial) ? preampSeed(2.0 * roundHalfUp(serial)) : 14u;
  params.seed = seed;
  channels_[0]->configure(params);
  params.seed = static_cast<uint32_t>(seed + 1u);
  channels_[1]->configure(params);
}

bool PreampPair::quiescent(bool mono) const {
  return channels_[0]->isQuiescent() && (mono || channels_[1]->isQuiescent());
}

void PreampPair::skipSilent(double* const* outputs, bool mono, int frames) {
  channels_[0]->skipSilent(outputs[0], frames);
  if (!mono) channels_[1]->skipSilent(outputs[1], frames);
}

void PreampPair::process(const double* const* inputs, double* const* outputs, bool mono, int frames) {
  channels_[0]->process(inputs[0], outputs[0], frames);
  if (!mono) channels_[1]->process(inputs[1], outputs[1], frames);
}

bool PreampPair::guard(double* const* outputs, int outputChannels, int frames) {
  // Only the first two outputs are tested, but a failure clears them all. Both channels recover
  // even if one was bad, which keeps them in the same state.
  if (outputsFinite(outputs, std::min(outputChannels, 2), frames)) return true;
  clearOutputs(outputs, outputChannels, frames);
  channels_[0]->recover();
  channels_[1]->recover();
  inputPeak_ = outputPeak_ = 0.0;
  return false;
}

void PreampPair::trackPeaks(const double* const* inputs, double* const* outputs, bool mono, int frames) {
  for (int c = 0; c < (mono ? 1 : 2); ++c) {
    if (inputs[c] != nullptr) {
      // std::max keeps its first argument when the comparison fails, so a NaN sample leaves the
      // peak as it was.
      for (int i = 0; i < frames; ++i) inputPeak_ = std::max(inputPeak_, std::fabs(inputs[c][i]));
    }
    for (int i = 0; i < frames; ++i) {
      outputPeak_ = std::max(outputPeak_, std::fabs(static_cast<double>(static_cast<float>(outputs[c][i]))));
    }
  }
}

std::array<double, 4> PreampPair::takeMeters(bool stereo) {
  double peak = channels_[0]->takePeak();
  double sag = channels_[0]->takeMinSag();
  if (stereo) {
    peak = std::max(peak, channels_[1]->takePeak());
    sag = std::min(sag, channels_[1]->takeMinSag());
  }
  // The floors keep the logarithms finite: silence reads -158 dBu for drive and -180 dBFS for the
  // peaks. A sag of 0.8 reads about 0.97 dB, and no sag reads 0.
  const std::array<double, 4> values = {
      20.0 * maths::log10(std::max(peak, 1e-9)) + 22.0,
      sag < 1.0 ? -10.0 * maths::log10(sag) : 0.0,
      20.0 * maths::log10(inputPeak_ + 1e-9),
      20.0 * maths::log10(outputPeak_ + 1e-9),
  };
  inputPeak_ = outputPeak_ = 0.0;
  return values;
}

}  // namespace zent::dsp
