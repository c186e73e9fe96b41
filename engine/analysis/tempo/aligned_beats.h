// The second stage of the tempo reading: the winning period folded into one
// octave around 110 per minute, beats tracked on the accent curve, and all
// beats moved by a quarter, half or three quarters of a beat when that
// offset holds clearly more onset strength.
#pragma once

#include <cstdint>
#include <vector>

namespace zent::engine::analysis {

// bestLag folded into (fpm / 110) / sqrt 2 .. (fpm / 110) * sqrt 2.
double foldBeatLag(double bestLag, double framesPerMinute);

// The offset index 0..3 (quarter beats) chosen from the four strengths.
int chooseQuarterShift(const double strengths[4]);

struct AlignedBeats {
  double beatLag = 0.0;              // frames per beat
  std::vector<int64_t> beatFrames;  // ascending
};
AlignedBeats trackAlignedBeats(double bestLag, double framesPerMinute, const std::vector<double>& accentPulse,
                               int64_t N);

}  // namespace zent::engine::analysis
