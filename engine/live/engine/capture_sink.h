// Where the live engine hands every block's device inputs, before its node
// graph runs: implemented by the take recorder, called on the audio thread.
#pragma once

#include <cstdint>

#include "engine/live/engine/transport.h"

namespace zent::engine::live {

class CaptureSink {
 public:
  virtual ~CaptureSink() = default;
  // Once per engine block, before the node graph runs.
  virtual void capture(int64_t blockIndex, int frames, const TransportState& transport,
                       const double* const* inputs, int inputCount) = 0;
  // The engine's timing moved by `frames` (may be negative) at a generation
  // hand-over.
  virtual void dropped(int64_t frames) = 0;
};

}  // namespace zent::engine::live
