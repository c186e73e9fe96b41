#include "engine/processors/colour/dry_input.h"

#include <cmath>
#include <cstring>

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
      for (int i = 0; i < frames && silent; ++i) silent = source[i] == 0.0;
    }
  }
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

}  // namespace zent::dsp
