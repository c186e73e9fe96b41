// Cutting the voiced parts of the pitch track into notes: spans of frames
// [start, end) in time order.
#pragma once

#include <cstdint>
#include <vector>

namespace zent::engine::analysis {

struct NoteSpan {
  int64_t start = 0;
  int64_t end = 0;  // exclusive
  bool operator==(const NoteSpan&) const = default;
};

// Splits notes at clear steps between steady stretches: plateaus of 6 frames
// or more within 12 cents, neighbours 50 to 1150 cents apart, at most 16
// frames apart and changing fast enough, every other plateau of the note on
// its own side of their midpoint. The cut falls where the curve crosses the
// midpoint, when both pieces keep at least `shortest` frames. cents holds
// the filled cents curve (0 unvoiced).
std::vector<NoteSpan> splitPitchSteps(const std::vector<NoteSpan>& spans, const std::vector<double>& cents,
                                      int64_t shortest);

}  // namespace zent::engine::analysis
