// Intake for the kit's owners: copies input 0 of a processing call into the
// owner's dry buffers and says whether the block is silent. Real-time safe.
#pragma once

#include <vector>

#include "engine/processors/processor.h"

namespace zent::dsp {

struct DryBuffers {
  std::vector<double> left, right;  // sized to the owner's largest block
};

// Returns true when the block is silent: no input, no channels, no frames, or
// every sample exactly 0 (a NaN is not 0). Copies channel 0 to dry.left and
// channel 1 (when present) to dry.right; in a block that is not silent each
// non-finite sample of the copies becomes 0 and is added to *nonFiniteCount.
// *left points at dry.left when there is a channel, else null; *right at
// dry.right with two channels, else equals *left. With no input both are
// null and nothing is copied. frames must not exceed the buffers' size.
bool readDryInput(DryBuffers& dry, const InputBus* inputs, int inputCount, int frames, double* nonFiniteCount,
                  double** left, double** right);

}  // namespace zent::dsp
