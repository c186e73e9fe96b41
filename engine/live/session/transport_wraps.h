// The loop wraps of one engine's transport, worked out on the thread that
// prints the engine's events (the device thread reports only changes: a
// short loop would overrun its report ring).
//
// The engine reports each change of its transport with the block it took
// effect at, its position and whether it plays; the session publishes the
// rest of the transport (the loop, the stop-at frame) once a period, without
// the block it belongs to. A published copy read between two readings A and
// B of the engine's block count belongs to a block from A - 2 to B; once no
// change has come after A - 2 up to B (known when the engine has played
// block B, or from the next change's block), it is the loop of the stretch
// that began at the last change, if that began at A - 2 or earlier and
// agrees with the copy's position. Until a copy has been confirmed so, a
// stretch prints no wraps; a stretch shorter than the printer's turn plus a
// few blocks may print none.
//
// Not thread safe: the printer holds its mutex around every call.
#pragma once

#include <cstdint>
#include <functional>

#include "engine/live/engine/live_engine.h"
#include "engine/live/engine/transport.h"
#include "engine/live/session/transport_plan.h"

namespace zent::engine::live {

class TransportWraps {
 public:
  // A wrap at a device frame; the position is the loop's start.
  using Emit = std::function<void(int64_t frame, int64_t position)>;

  // Starts from the transport the engine was prepared with.
  explicit TransportWraps(const LiveEngine& engine);

  // The start of a call: the engine's block count (read before its reports
  // are drained) and whether the device hears it then. An engine no longer
  // heard prints no wraps past the blocks it was heard for.
  void beginCall(int64_t blocksDone, bool heard);
  // A transport report: the wraps before its frame, then its anchor.
  void report(int64_t frame, int64_t position, bool playing, const Emit& emit);
  // After the reports: the wraps up to the blocks played. `stopped`: the
  // device plays no more blocks, so every report has been drained.
  void settle(bool stopped, const Emit& emit);
  // A published copy read between two readings of the block count (taken
  // when they are at most kWidestCopy apart and no copy waits).
  void offer(const TransportPlan& published, int64_t blocksBefore, int64_t blocksAfter);
  static constexpr int64_t kWidestCopy = 8;
  // Another engine is heard from `block` on.
  void endAt(int64_t block);

  const LiveEngine* engine() const { return engine_; }

 private:
  // Takes the waiting copy for the stretch when it belongs to it; `until`
  // is the block of the next change, or -1 while the stretch is open.
  void confirm(int64_t until, bool stopped);
  void emitBefore(int64_t limitFrame, const Emit& emit);

  const LiveEngine* engine_;
  int32_t frames_;
  TransportState state_;  // the stretch's anchor, and its loop once known
  bool known_ = false;
  int64_t next_;      // first block whose wrap is still to print
  int64_t done_ = 0;  // the engine's block count at this call
  int64_t horizon_;   // blocks before it were played and heard
  int64_t end_ = INT64_MAX;
  bool waiting_ = false;  // a published copy waits for its check
  TransportPlan copy_;
  int64_t copyFirst_ = 0;  // the blocks the copy may belong to
  int64_t copyLast_ = 0;
};

}  // namespace zent::engine::live
