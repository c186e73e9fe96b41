// The two read heads of a pitch-shifting voice (the reverb's shimmer and
// the echo's pitch voices): a phase in 0 .. 1 that moves by
// v = (1 - ratio) / grain per sample, head 0 at the phase and head 1 half a
// cycle on, and which head restarts in a step (head 0 when the phase wraps,
// head 1 when it crosses 0.5 in the direction of travel); with splicing the
// restarting head's offset from findSpliceOffset. Real-time safe.
#pragma once

#include <cmath>
#include <cstdint>

#include "engine/processors/space/splice_offset.h"

namespace zent::dsp {

struct HeadStep {
  double p0;  // phase of head 0
  double p1;  // phase of head 1
  bool restart0;
  bool restart1;
};

inline HeadStep advanceHeads(double& phase, double v) {
  const double old = phase;
  phase += v;
  if (phase >= 1) {
    phase -= 1;
  } else if (phase < 0) {
    phase += 1;
  }
  const bool up = v > 0;
  HeadStep h;
  h.p0 = phase;
  h.p1 = phase + 0.5 >= 1 ? phase - 0.5 : phase + 0.5;
  h.restart0 = up ? phase < old : phase > old;
  h.restart1 = up ? (old < 0.5 && phase >= 0.5) : (old >= 0.5 && phase < 0.5);
  return h;
}

// Splice searching: a head that restarts lands where its window best
// matches the other head's. d0 and d1 are the heads' delays from the write
// position w before their offsets.
inline void spliceHeads(const HeadStep& h, const DelayLine& line, int64_t w, double d0, double d1,
                        double& offset0, double& offset1, int radius, int window) {
  if (h.restart0) {
    offset0 = findSpliceOffset(line, w - static_cast<int64_t>(std::floor(d1 + offset1)),
                               w - static_cast<int64_t>(std::floor(d0)), radius, window);
  } else if (h.restart1) {
    offset1 = findSpliceOffset(line, w - static_cast<int64_t>(std::floor(d0 + offset0)),
                               w - static_cast<int64_t>(std::floor(d1)), radius, window);
  }
}

}  // namespace zent::dsp
