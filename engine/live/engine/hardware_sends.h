// The hardware inserts an engine plays: their input context, which the
// engine points at each block's device inputs, and the send channels it
// collects after each block for the device outputs the inserts name.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/live/engine/hardware_insert.h"

namespace zent::engine::live {

struct HardwareSends {
  HardwareInputs inputs;
  std::vector<HardwareInsert*> inserts;
  int32_t count = 0;             // the largest out + channels, 0 without inserts
  int32_t frames = 0;
  std::vector<double> buffers;   // count x frames
  std::vector<uint8_t> fed;      // per channel: some insert sends there

  // Binds the inserts to the context and sizes the send channels (allocates).
  void prepare(const std::vector<HardwareInsert*>& all, int32_t blockFrames);
  // Before a block's chains run.
  void begin(const double* const* deviceInputs, int32_t inputCount, int64_t block) {
    inputs.channels = deviceInputs;
    inputs.count = deviceInputs != nullptr ? inputCount : 0;
    inputs.block = block;
  }
  // After the chains: each fed channel holds the sends of this block.
  void collect(int64_t block);
  // Channel j's block (2 <= j < count, fed), else null.
  double* channel(int32_t j);
};

}  // namespace zent::engine::live
