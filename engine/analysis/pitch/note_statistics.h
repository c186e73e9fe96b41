// What the pitch analysis reports of each note: its samples, its centre in
// cents, level, confidence and octave warning, measured over the note's core
// (the note less 30 ms at each end, or 15 % of a note under 200 ms).
#pragma once

#include <vector>

#include "engine/analysis/pitch/note_cutter.h"
#include "engine/analysis/pitch/pitch_track.h"

namespace zent::engine::analysis {

struct PitchNote {
  double start = 0;       // first sample
  double end = 0;         // the sample where the note ends
  double centre = 0;      // cents
  double level = 0;       // mean dBFS of the core's voiced frames, -120 without any
  double confidence = 0;  // the least strength of the core's voiced frames, 0 without any
  double octave = 0;      // +1 / -1: a competing candidate an octave above / below in 30 % of the core
  bool uncertain = false;
};

// One note per span, in order. The centre is the level-weighted mean of the
// median cents over the core; with cutter 3 that of medians over at most 41
// frames around each core frame, stopping at unvoiced frames and the note's
// borders.
std::vector<PitchNote> noteStatistics(const PitchTrack& track, const std::vector<double>& cents,
                                      const std::vector<double>& median, const std::vector<NoteSpan>& spans,
                                      int cutter);

}  // namespace zent::engine::analysis
