// Sounds without pitch between and around the notes: sibilants (unvoiced
// frames whose brightness reads as 3500 Hz or more) and breaths (unvoiced
// frames at least 12 dB under the loudest voiced level within a second or
// two), above -60 dBFS, as regions of samples.
#pragma once

#include <vector>

#include "engine/analysis/pitch/pitch_track.h"

namespace zent::engine::analysis {

struct UnvoicedRegion {
  double start = 0;  // first sample
  double end = 0;    // the sample where the region ends
  bool sibilant = false;
  bool operator==(const UnvoicedRegion&) const = default;
};

// The regions of a cleaned track in time order: runs of sibilant frames of at
// least 20 ms and of breath frames of at least 120 ms, each frame covering
// half a hop either side of its centre.
std::vector<UnvoicedRegion> findUnvoiced(const PitchTrack& track);

}  // namespace zent::engine::analysis
