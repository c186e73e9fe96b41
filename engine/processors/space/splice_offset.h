// Where a restarting read head of a pitch-shifting voice should land: the
// offset in -radius .. radius at which the window read backwards from
// candidate - offset best matches the window read backwards from reference,
// by normalised cross-correlation (sum x*y / sqrt(sum y*y)). A coarse search
// on every third offset over every third sample is refined on the best
// offset and its two neighbours over the whole window. Earlier offsets win
// ties. Returns 0 when radius < 0, window <= 0 or no candidate window
// carries energy. Positions are absolute and masked into the line.
// Real-time safe.
#pragma once

#include <cstdint>

#include "engine/processors/space/delay_line.h"

namespace zent::dsp {

int findSpliceOffset(const DelayLine& line, int64_t reference, int64_t candidate, int radius,
                     int window);

}  // namespace zent::dsp
