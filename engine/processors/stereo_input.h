// The first input bus of a stereo processor, made safe to read: channel 0
// and channel 1 copied with non-finite samples as 0 (channel 0 twice for a
// mono bus), and whether the bus was silent. Real-time safe.
#pragma once

#include <vector>

#include "engine/processors/signal.h"

namespace zent::dsp {

struct StereoInput {
  const double* sources[2] = {nullptr, nullptr};  // both null without a bus or channels
  bool silent = true;  // every sample of every channel exactly 0 (a NaN counts as sound)
};

// copies: two buffers of at least frames samples each.
inline StereoInput conditionInput(const InputBus* inputs, int inputCount, int frames, std::vector<double> (&copies)[2]) {
  StereoInput in;
  const StereoSource source = busSource(inputs, inputCount, 0);
  if (source.left == nullptr) return in;
  const InputBus& bus = inputs[0];
  for (int c = 0; c < bus.channelCount && in.silent; ++c) {
    const double* x = bus.channels[c];
    if (x == nullptr) continue;
    for (int i = 0; i < frames; ++i) {
      if (x[i] != 0.0) {
        in.silent = false;
        break;
      }
    }
  }
  copyFinite(source.left, copies[0].data(), frames);
  in.sources[0] = in.sources[1] = copies[0].data();
  if (!source.mono) {
    copyFinite(source.right, copies[1].data(), frames);
    in.sources[1] = copies[1].data();
  }
  return in;
}

// As conditionInput, but without a bus or channels both sources read zeros
// from copies[0], so they are always readable.
inline StereoInput conditionInputOrSilence(const InputBus* inputs, int inputCount, int frames,
                                           std::vector<double> (&copies)[2]) {
  StereoInput in = conditionInput(inputs, inputCount, frames, copies);
  if (in.sources[0] == nullptr) {
    copyFinite(nullptr, copies[0].data(), frames);
    in.sources[0] = in.sources[1] = copies[0].data();
  }
  return in;
}

}  // namespace zent::dsp
