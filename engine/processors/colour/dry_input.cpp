/*
 * Takes in a processor's block: takeBlock clears the surplus outputs, then readDryInput copies the
 * input, tests it for silence and zeroes non-finite samples. The BlockIntake it returns points
 * into the caller's buffers, and passThrough can copy those sources to the outputs.
 */
#include "engine/processors/colour/dry_input.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/processors/signal.h"

namespace zent::dsp {

bool readDryInput(DryBuffers& dry, const InputBus* inputs, int inputCount, int frames, double* nonFiniteCount,
                  double** left, double** right) {
  if (inputCount <= 0 || inputs == nullptr) {
    *left = nullptr;
    *right = nullptr;
    return true;
  }
  const int channels = inputs[0].channelCount;
  const int used = channels >= 2 ? 2 : channels;
  double* buffers[2] = {dry.left.data(), dry.right.data()};
  bool silent = true;
  if (frames > 0) {
    for (int c = 0; c < used; ++c) {
      const double* source = inputs[0].channels[c];
      std::memcpy(buffers[c], source, static_cast<size_t>(frames) * sizeof(double));
      // The scan stops at the first sample that is not 0 and its verdict carries over to the
      // second channel, while both channels are still copied in full.
      for (int i = 0; i < frames && silent; ++i) silent = source[i] == 0.0;
    }
  }
  // A silent block holds only zeros, so there is nothing non-finite to look for.
  if (!silent) {
    double bad = 0;
    for (int c = 0; c < used; ++c) {
      double* x = buffers[c];
      for (int i = 0; i < frames; ++i) {
        if (!std::isfinite(x[i])) {
          x[i] = 0.0;
          bad += 1;
        }
      }
    }
    *nonFiniteCount += bad;
  }
  *left = channels > 0 ? buffers[0] : nullptr;
  *right = channels >= 2 ? buffers[1] : *left;
  return silent;
}

BlockIntake takeBlock(DryBuffers& dry, const InputBus* inputs, int inputCount, double* const* outputs,
                      int outputChannels, int frames) {
  clearBeyondStereo(outputs, outputChannels, frames);
  BlockIntake in;
  double nonFinite = 0;
  in.silent = readDryInput(dry, inputs, inputCount, frames, &nonFinite, &in.left, &in.right);
  in.written = std::min(outputChannels, 2);
  return in;
}

void passThrough(const BlockIntake& in, double* const* outputs, int frames) {
  copyFinite(in.left, outputs[0], frames);
  if (in.written > 1) copyFinite(in.right, outputs[1], frames);
}

}  // namespace zent::dsp
