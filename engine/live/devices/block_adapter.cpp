/*
 * Regroups interleaved device frames into planar blocks of a fixed size and calls the client when
 * one is full. Input and output share the position fill, which carries over between calls to run.
 */
#include "engine/live/devices/block_adapter.h"

namespace zent::engine::live {

void BlockAdapter::setup(int newBlock, int newInputs, int newOutputs) {
  block = newBlock;
  inputs = newInputs;
  outputs = newOutputs;
  fill = 0;
  inputBlock.assign(static_cast<size_t>(inputs) * block, 0.0f);
  outputBlock.assign(static_cast<size_t>(outputs) * block, 0.0f);
  inputPlanes.resize(inputs);
  outputPlanes.resize(outputs);
  // These pointers hold until the next setup, since nothing else resizes the blocks.
  for (int c = 0; c < inputs; ++c) inputPlanes[c] = inputBlock.data() + static_cast<size_t>(c) * block;
  for (int c = 0; c < outputs; ++c) outputPlanes[c] = outputBlock.data() + static_cast<size_t>(c) * block;
}

void BlockAdapter::run(DeviceClient& client, const float* input, int inputStride, float* output, int outputStride,
                       int frames) {
  if (block < 1) return;
  for (int i = 0; i < frames; ++i) {
    for (int c = 0; c < inputs; ++c) {
      const bool present = input != nullptr && c < inputStride;
      inputBlock[static_cast<size_t>(c) * block + fill] =
          present ? input[static_cast<size_t>(i) * inputStride + c] : 0.0f;
    }
    for (int c = 0; c < outputStride; ++c) {
      output[static_cast<size_t>(i) * outputStride + c] =
          c < outputs ? outputBlock[static_cast<size_t>(c) * block + fill] : 0.0f;
    }
    // Output was read before the client refills it: with a block of 4, device frames 4 to 7 play
    // what the call after frame 3 wrote.
    if (++fill == block) {
      client.process(inputPlanes.data(), inputs, outputPlanes.data(), outputs, block);
      fill = 0;
    }
  }
}

}  // namespace zent::engine::live
