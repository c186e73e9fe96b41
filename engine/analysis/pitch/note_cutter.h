// Cutting the voiced parts of the pitch track into notes: spans of frames
// [start, end) in time order.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/analysis/pitch/pitch_track.h"

namespace zent::engine::analysis {

struct NoteSpan {
  int64_t start = 0;
  int64_t end = 0;  // exclusive
  bool operator==(const NoteSpan&) const = default;
};

// The notes of the voiced runs of the filled cents curve: each run split at
// level dips of 12 dB, each part cut by the least-squares piecewise-constant
// fit of the median cents with a cost of 80000 per note, and glides shorter
// than 150 ms without a steady 50 ms folded into their neighbours. Runs
// shorter than 50 ms give no note.
std::vector<NoteSpan> cutNotes(const PitchTrack& track, const std::vector<double>& cents,
                               const std::vector<double>& median);

// Closes gaps of up to 60 ms between neighbouring notes whose frames are all
// unvoiced, not sibilant and no more than 10 dB under the quieter of the two
// edge frames, at the middle of the gap.
void bridgeGaps(const PitchTrack& track, const std::vector<double>& cents, std::vector<NoteSpan>& spans);

// Splits notes at clear steps between steady stretches: plateaus of 6 frames
// or more within 12 cents, neighbours 50 to 1150 cents apart, at most 16
// frames apart and changing fast enough, every other plateau of the note on
// its own side of their midpoint. The cut falls where the curve crosses the
// midpoint, when both pieces keep at least `shortest` frames. cents holds
// the filled cents curve (0 unvoiced).
std::vector<NoteSpan> splitPitchSteps(const std::vector<NoteSpan>& spans, const std::vector<double>& cents,
                                      int64_t shortest);

}  // namespace zent::engine::analysis
