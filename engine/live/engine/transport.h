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

// True when the stop-at frame can be reached: it lies at or after the anchor
// and is not cut off by a loop that the position never leaves.
bool stopAtActive(const TransportState& state);

// The song position at the start of block `block`: the anchor frame when
// stopped, else the anchor moved on by whole blocks, held at the stop-at
// frame and wrapped into the loop. Integer arithmetic only; real-time safe.
int64_t transportPositionAt(const TransportState& state, int64_t block, int32_t blockFrames);

// Cuts block `block` into one or two segments: at the stop-at frame when it
// lies inside the block, else at the loop end. Returns the segment count.
// Reads the state only; real-time safe.
int32_t splitBlockAtTransport(const TransportState& state, int64_t block, int32_t blockFrames,
                              TransportSegment out[2]);

// 10 ms rounded up to whole blocks, at least one.
int32_t transportFadeBlocks(int32_t rate, int32_t blockFrames);

// Where a count-in of `beats` beats of `beatSeconds` ends when it is asked
// for at block `block`: the transport starts at endBlock, and the first
// click sounds `offset` frames into the first count-in block.
struct CountIn {
  int64_t frames = 0;
  int64_t blocks = 0;
  int64_t endBlock = -1;
  int64_t offset = 0;
};
CountIn planCountIn(int64_t block, int32_t blockFrames, int32_t rate, double beatSeconds,
                    int32_t beats);

// Transport commands as the command drain applies them to the state the
// block will get. The first one re-anchors that state at the block (unless a
// planned change waits: then every command edits the plan as it stands).
enum class TransportCommand : int32_t { play = 0, stop = 1, locate = 2, loop = 3, stopAt = 16 };

// The latest frame a command places the transport at (a locate, a loop's
// ends, a stop-at frame): later frames are held there, so that the position
// and a block's end, counted on from it, stay within 64 bits.
constexpr int64_t kLatestCommandFrame = int64_t{1} << 62;

struct TransportEdit {
  TransportState next;        // the state being built
  bool touched = false;       // some transport command arrived
  bool located = false;       // a locate set the anchor frame
  bool stopOrLocate = false;  // a stop or locate arrived
};

// `working` is the state in force at `block`; `planWaiting` is true while a
// planned change has not reached its start block. `start`/`end` are frames
// (locate, loop, stop-at: a negative start clears it), held at
// kLatestCommandFrame; `flag` switches the loop on.
void applyTransportCommand(TransportEdit& edit, const TransportState& working, int64_t block,
                           int32_t blockFrames, bool planWaiting, TransportCommand command,
                           int64_t start, int64_t end, bool flag);

// The output gain around a planned stop or locate at frame t (counted from
// block 0, not the song): a sin^2 fade from g0 to silence over the fade
// frames before the plan, silence while the graph's latency flushes, and a
// sin^2 fade back in after it.
double outputFadeGain(int64_t planBlock, int64_t graphLatency, int32_t fadeBlocks,
                      int32_t blockFrames, double g0, int64_t t);

}  // namespace zent::engine::live
