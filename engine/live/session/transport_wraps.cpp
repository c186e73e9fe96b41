/*
 * Works out the device frames at which a looping transport jumps back, from reports of its changes
 * and copies of its loop settings. A call runs beginCall, then report for each change, then
 * settle; offer leaves one copy for a later confirm. No wrap is emitted until a copy has been
 * matched to the current stretch, and next_ keeps a wrap from being emitted twice.
 */
#include "engine/live/session/transport_wraps.h"

#include <algorithm>

namespace zent::engine::live {

TransportWraps::TransportWraps(const LiveEngine& engine)
    : engine_(&engine),
      frames_(std::max(engine.blockFrames, 1)),
      state_(engine.preparedTransport),
      next_(std::max(engine.preparedTransport.anchorBlock, engine.heardFrom)),
      horizon_(engine.heardFrom) {}

void TransportWraps::beginCall(int64_t blocksDone, bool heard) {
  done_ = blocksDone;
  // Blocks before the hand-over were heard, whatever the engine does after.
  if (heard || end_ != INT64_MAX) horizon_ = std::max(horizon_, std::min(blocksDone, end_));
}

void TransportWraps::endAt(int64_t block) { end_ = block; }

void TransportWraps::report(int64_t frame, int64_t position, bool playing, const Emit& emit) {
  const int64_t block = frame / frames_;
  // The old stretch is finished first, because the lines below overwrite its anchor. The loop may
  // have changed too, so it has to be confirmed again.
  confirm(block, false);
  emitBefore(frame, emit);
  state_.anchorBlock = block;
  state_.anchorFrame = position;
  state_.playing = playing ? 1 : 0;
  known_ = false;
  next_ = block;
}

void TransportWraps::settle(bool stopped, const Emit& emit) {
  confirm(-1, stopped);
  if (horizon_ <= INT64_MAX / frames_) emitBefore(horizon_ * frames_, emit);
}

void TransportWraps::offer(const TransportPlan& published, int64_t blocksBefore, int64_t blocksAfter) {
  if (waiting_ || blocksAfter < blocksBefore || blocksAfter - blocksBefore > kWidestCopy) return;
  waiting_ = true;
  copy_ = published;
  // Readings of 100 and 103 give the candidate blocks 98 to 103. The copy is then released by a
  // change at block 104 or later, by a count of 104, or by 103 once stopped.
  copyFirst_ = blocksBefore - 2;
  copyLast_ = blocksAfter;
}

void TransportWraps::confirm(int64_t until, bool stopped) {
  if (!waiting_) return;
  const int64_t last = copyLast_;
  if (until >= 0 && until <= last) return;                                 // it may belong to a later stretch
  if (until < 0 && !(done_ > last || (stopped && done_ >= last))) return;  // a change may still come
  waiting_ = false;
  if (known_ || state_.anchorBlock > copyFirst_ || copy_.playing != state_.playing) return;
  TransportState candidate = state_;
  candidate.looping = copy_.looping;
  candidate.loopStart = copy_.loopStart;
  candidate.loopEnd = copy_.loopEnd;
  candidate.stopAt = copy_.stopAt;
  for (int64_t block = copyFirst_; block <= last; ++block) {
    // The loop is accepted only if some candidate block reproduces the copied position exactly.
    if (transportPositionAt(candidate, block, frames_) == copy_.position) {
      state_ = candidate;
      known_ = true;
      return;
    }
  }
}

void TransportWraps::emitBefore(int64_t limitFrame, const Emit& emit) {
  if (end_ <= INT64_MAX / frames_) limitFrame = std::min(limitFrame, end_ * frames_);
  const TransportState& s = state_;
  if (!known_ || !s.playing || !s.looping || s.anchorFrame >= s.loopEnd || s.loopEnd <= s.loopStart ||
      stopAtActive(s)) {
    return;
  }
  int64_t k = std::max(next_, s.anchorBlock);
  for (;;) {
    const int64_t p = transportPositionAt(s, k, frames_);
    if (p + frames_ < s.loopEnd) {
      k += (s.loopEnd - p - 1) / frames_;  // the block in which the loop end falls
      continue;
    }
    // With 128-frame blocks and a loop from 0 to 1000 anchored at block 0, k first skips 999 / 128
    // = 7 blocks; there p is 896, so the wrap is at 896 + 104 = 1000. At most one wrap is emitted
    // per block.
    const int64_t frame = k * frames_ + (s.loopEnd - p);
    if (frame >= limitFrame) break;
    emit(frame, s.loopStart);
    ++k;
  }
  next_ = k;
}

}  // namespace zent::engine::live
