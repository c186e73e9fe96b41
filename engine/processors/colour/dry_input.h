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

// One block taken in: the sources readDryInput gives, whether the block is
// silent, and how many output channels the owner writes (1 or 2).
struct BlockIntake {
  double* left = nullptr;
  double* right = nullptr;
  bool silent = true;
  int written = 1;
};

// The start of a block for an owner that writes at most two output
// channels: zeroes the channels above 2 and reads input 0 with readDryInput.
BlockIntake takeBlock(DryBuffers& dry, const InputBus* inputs, int inputCount, double* const* outputs,
                      int outputChannels, int frames);

// The bypass: the sources copied to the written outputs (zeros without a
// source).
void passThrough(const BlockIntake& in, double* const* outputs, int frames);

}  // namespace zent::dsp
