/*
 * Turns a transport state into song positions: where a block starts, how it splits at a stop or
 * loop end, and how loud the output is around a planned change. Positions are counted afresh from
 * the anchor in whole frames, so nothing accumulates from block to block and the functions keep no
 * state. Commands build the next state in a TransportEdit, which starts from the position the
 * working state has reached.
 */
#include "engine/live/engine/transport.h"

#include <algorithm>
#include <cmath>

namespace zent::engine::live {

namespace {

// An anchor at or past the loop end is outside the loop, so the song runs straight on from there.
bool loopApplies(const TransportState& s) { return s.looping && s.anchorFrame < s.loopEnd; }

// The position without the stop-at clamp.
int64_t runningPosition(const TransportState& s, int64_t block, int32_t blockFrames) {
  const int64_t elapsed = (block - s.anchorBlock) * blockFrames;
  // The length check also keeps the modulo from dividing by zero. With anchor 900, loop 200 to
  // 1000 and 250 frames elapsed, the position is 200 + (900 + 250 - 1000) % 800 = 350.
  if (loopApplies(s) && s.loopEnd > s.loopStart && elapsed >= s.loopEnd - s.anchorFrame) {
    return s.loopStart + (s.anchorFrame + elapsed - s.loopEnd) % (s.loopEnd - s.loopStart);
  }
  return s.anchorFrame + elapsed;
}

}  // namespace

bool stopAtActive(const TransportState& s) {
  return s.stopAt >= s.anchorFrame && !(loopApplies(s) && s.stopAt >= s.loopEnd);
}

int64_t transportPositionAt(const TransportState& s, int64_t block, int32_t blockFrames) {
  if (!s.playing) return s.anchorFrame;
  // Compared unwrapped: a wrapped position would fall below the stop frame again after a loop
  // pass, and the held transport would seem to run on.
  const int64_t straight = s.anchorFrame + (block - s.anchorBlock) * blockFrames;
  if (stopAtActive(s) && straight >= s.stopAt) return s.stopAt;
  return runningPosition(s, block, blockFrames);
}

int32_t splitBlockAtTransport(const TransportState& s, int64_t block, int32_t n,
                              TransportSegment out[2]) {
  if (!s.playing) {
    out[0] = {s.anchorFrame, 0, n, 0};
    return 1;
  }
  const int64_t pos = runningPosition(s, block, n);
  if (stopAtActive(s)) {
    if (pos >= s.stopAt) {
      out[0] = {s.stopAt, 0, n, 0};
      return 1;
    }
    if (s.stopAt < pos + n) {
      const auto head = static_cast<int32_t>(s.stopAt - pos);
      out[0] = {pos, 0, head, 1};
      out[1] = {s.stopAt, head, n - head, 0};
      return 2;
    }
  }
  // A loop end exactly on the block's edge needs no cut, because the next block's position wraps
  // by itself.
  if (loopApplies(s) && pos < s.loopEnd && s.loopEnd < pos + n) {
    const auto head = static_cast<int32_t>(s.loopEnd - pos);
    out[0] = {pos, 0, head, 1};
    out[1] = {s.loopStart, head, n - head, 1};
    return 2;
  }
  out[0] = {pos, 0, n, 1};
  return 1;
}

int32_t transportFadeBlocks(int32_t rate, int32_t blockFrames) {
  const int64_t tenMs = (static_cast<int64_t>(rate) + 99) / 100;  // ceil(rate x 0.01)
  // At 44,100 Hz, 441 frames in blocks of 128 give (441 + 127) / 128 = 4 blocks.
  const int64_t blocks = (tenMs + blockFrames - 1) / blockFrames;
  return static_cast<int32_t>(blocks < 1 ? 1 : blocks);
}

CountIn planCountIn(int64_t block, int32_t blockFrames, int32_t rate, double beatSeconds,
                    int32_t beats) {
  CountIn c;
  c.frames = std::llround(static_cast<double>(rate) * beatSeconds * beats);
  c.blocks = (c.frames + blockFrames - 1) / blockFrames;
  c.endBlock = block + c.blocks;
  c.offset = c.endBlock * blockFrames - c.frames;
  return c;
}

void applyTransportCommand(TransportEdit& edit, const TransportState& working, int64_t block,
                           int32_t blockFrames, bool planWaiting, TransportCommand command,
                           int64_t start, int64_t end, bool flag) {
  start = std::min(start, kLatestCommandFrame);
  end = std::min(end, kLatestCommandFrame);
  // Only the first edit takes over the running position. Doing so again for a play that follows a
  // locate in the same block would overwrite the located frame.
  if (!edit.touched && !planWaiting) {
    edit.next.anchorBlock = block;
    edit.next.anchorFrame = transportPositionAt(working, block, blockFrames);
  }
  edit.touched = true;
  switch (command) {
    case TransportCommand::play:
      edit.next.playing = 1;
      break;
    case TransportCommand::stop:
      edit.next.playing = 0;
      edit.stopOrLocate = true;
      break;
    case TransportCommand::locate:
      edit.next.anchorFrame = start;
      edit.located = true;
      edit.stopOrLocate = true;
      break;
    case TransportCommand::stopAt:
      edit.next.stopAt = start < 0 ? -1 : start;
      break;
    case TransportCommand::loop:
      edit.next.looping = flag ? 1 : 0;
      if (flag) {
        edit.next.loopStart = start;
        edit.next.loopEnd = end;
      }
      break;
  }
}

double outputFadeGain(int64_t planBlock, int64_t graphLatency, int32_t fadeBlocks,
                      int32_t blockFrames, double g0, int64_t t) {
  constexpr double kHalfPi = 1.5707963267948966;
  const int64_t p = planBlock * blockFrames;
  const int64_t q = p + graphLatency;
  const double length = static_cast<double>(fadeBlocks) * blockFrames;
  if (t < p) {
    // Half a frame is taken off to sample each frame at its centre: with a 512-frame fade, the
    // last frame before the plan has x = 0.5 / 512. Frames earlier than the fade are capped at 1
    // and stay at g0.
    const double x = (static_cast<double>(p - t) - 0.5) / length;
    if (x < 0.0) return 0.0;
    const double s = std::sin(std::min(x, 1.0) * kHalfPi);
    return g0 * s * s;
  }
  if (t < q) return 0.0;
  const double x = (static_cast<double>(t - q) + 0.5) / length;
  const double s = std::sin(std::min(x, 1.0) * kHalfPi);
  return s * s;
}

}  // namespace zent::engine::live
