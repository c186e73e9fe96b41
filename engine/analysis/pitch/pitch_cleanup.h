// The clean-up of a tracked pitch, in the order the pitch analysis runs it:
// gateVoicing, gateSibilance, fixOctaves, medianPitch (raw pitch into pitch,
// 5 frames), reestimateTransitions. Each works on the PitchTrack in place.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/analysis/pitch/pitch_track.h"

namespace zent::engine::analysis {

// Copies the settings into the track and keeps as voiced the frames with a
// raw pitch, a strength of at least voicingStrength and a level at or above
// -60 dBFS and -50 dB under the loudest frame; then pitch = the 5-frame
// median of the raw pitch.
void gateVoicing(PitchTrack& track, int64_t samples, double rate, double minHz, double maxHz);

// Unvoices the frames whose brightness reads as 3500 Hz or more.
void gateSibilance(PitchTrack& track);

// Moves raw pitches that sit near 2 to 6 times (or the same fraction of) the
// median of the 41 frames around them onto it - through the frame's other
// candidates when one lies within a semitone of the median - and unvoices
// those more than 7 semitones off without such a ratio.
void fixOctaves(PitchTrack& track);

// out[k] = the median of the positive values within floor(window) / 2 frames
// of k (the geometric mean of the middle two for an even count) where in[k]
// is positive, else 0.
void medianPitch(const std::vector<double>& in, std::vector<double>& out, double window);

// Measures the pitch again, on a short frame of two and a half periods,
// where a voiced frame's voiced neighbours differ by 30 cents or more.
void reestimateTransitions(PitchTrack& track, const std::vector<float>& samples);

}  // namespace zent::engine::analysis
