/*
 * Adds up what the hardware inserts send, one buffer per device channel. prepare binds the inserts
 * to the shared input context and sizes the buffers; after each block collect refills them, and
 * channel hands them out.
 */
#include "engine/live/engine/hardware_sends.h"

#include <algorithm>

namespace zent::engine::live {

void HardwareSends::prepare(const std::vector<HardwareInsert*>& all, int32_t blockFrames) {
  inserts = all;
  frames = std::max(blockFrames, 1);
  count = 0;
  for (HardwareInsert* insert : inserts) {
    insert->bind(&inputs);
    count = std::max(count, insert->out + insert->channels);
  }
  buffers.assign(static_cast<size_t>(count) * static_cast<size_t>(frames), 0.0);
  fed.assign(static_cast<size_t>(count), 0);
  for (HardwareInsert* insert : inserts) {
    for (int32_t c = 0; c < insert->channels; ++c) {
      if (insert->out + c >= 0) fed[static_cast<size_t>(insert->out + c)] = 1;
    }
  }
  // The inserts keep a pointer to this member, so it is cleared in place and must not move while
  // they are bound.
  inputs = HardwareInputs{};
}

void HardwareSends::collect(int64_t block) {
  if (count == 0) return;
  std::fill(buffers.begin(), buffers.end(), 0.0);
  for (const HardwareInsert* insert : inserts) {
    // An insert that did not run in this block still holds an older send, which must not be played
    // again.
    if (insert->stamp != block) continue;
    for (int32_t c = 0; c < insert->channels; ++c) {
      const int32_t j = insert->out + c;
      if (j < 0) continue;
      double* to = buffers.data() + static_cast<size_t>(j) * static_cast<size_t>(frames);
      const double* from = insert->sendChannel(c);
      for (int32_t i = 0; i < frames; ++i) to[i] += from[i];
    }
  }
}

double* HardwareSends::channel(int32_t j) {
  if (j < 2 || j >= count || fed[static_cast<size_t>(j)] == 0) return nullptr;
  return buffers.data() + static_cast<size_t>(j) * static_cast<size_t>(frames);
}

}  // namespace zent::engine::live
