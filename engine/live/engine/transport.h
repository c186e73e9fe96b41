// The engine's transport as the take recorder and the node processors read
// it: a snapshot taken at a block start and the pieces of one block with a
// continuous song position. Plain records; the engine's device thread is
// their only writer.
#pragma once

#include <cstdint>

namespace zent::engine::live {

// The song position moves by whole blocks from an anchor: at block
// anchorBlock the position is anchorFrame.
struct TransportState {
  int64_t anchorBlock = 0;  // block number at which anchorFrame holds
  int64_t anchorFrame = 0;  // song position in frames at the start of anchorBlock
  uint8_t playing = 0;      // 1 while the transport runs
  uint8_t looping = 0;      // 1 while the loop is on
  int64_t loopStart = 0;    // first frame of the loop
  int64_t loopEnd = 0;      // frame after the loop
  int64_t stopAt = -1;      // frame at which the transport stops by itself; -1 none
};

// One piece of a block; a block is described by one or two of them.
struct TransportSegment {
  int64_t position = 0;  // song frame of the segment's first sample
  int32_t offset = 0;    // first sample inside the block
  int32_t frames = 0;
  uint8_t playing = 0;
};

}  // namespace zent::engine::live
