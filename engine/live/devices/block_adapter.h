// Lets a backend whose hardware period differs from the engine's block call
// its client in whole blocks.
//
// The device's buffers are interleaved; the adapter collects device frames
// into planar input and output blocks and calls the client each time a
// block is full. The output played at a device frame is the sample the
// client wrote for the same position one block earlier: the adapter adds
// one block of output delay, and the first block plays silence.
//
// setup allocates; run neither allocates nor locks (device thread).
#pragma once

#include <cstdint>
#include <vector>

#include "engine/live/devices/device.h"

namespace zent::engine::live {

class BlockAdapter {
 public:
  // Sizes the blocks (all zero) and the plane lists; fill starts at 0.
  void setup(int block, int inputs, int outputs);

  // Moves `frames` device frames through: `input` (may be null) holds
  // inputStride channels per frame, `output` outputStride. Input channels
  // the device lacks read 0; device outputs past the adapter's read 0.
  // Nothing happens for frames below 1.
  void run(DeviceClient& client, const float* input, int inputStride, float* output, int outputStride, int frames);

  int32_t block = 0;
  int32_t inputs = 0;
  int32_t outputs = 0;
  int32_t fill = 0;  // frames collected in the current block

 private:
  std::vector<float> inputBlock;   // channel c at c * block
  std::vector<float> outputBlock;  // channel c at c * block
  std::vector<const float*> inputPlanes;
  std::vector<float*> outputPlanes;
};

}  // namespace zent::engine::live
