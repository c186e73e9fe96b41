// Period tracking on a sample ring, shared by the pitch-mark builder and the
// tune processors' mark trackers. The ring is read at index & mask (mask =
// ring size - 1). The caller keeps the tracker's values in its own array of
// doubles and names the entries by index. Neither function allocates; both
// may run on the audio thread.
#pragma once

namespace zent::tune {

// Refines the period state[iPeriod] by normalised cross-correlation of the
// window of width min(state[iWidth], period) (at least 8) centred on
// state[iPos] with the same window one lag later, over lags within
// ceil(spread * period / 24) (at least 2) of the period. Writes the refined
// period (unchanged when the best lag is at an end of the range) and the
// best score to state[iScore] (-2 when no lag scored; a non-finite position,
// width or period scores none).
void trackPeriod(const double* ring, unsigned mask, double* state, int iPos, int iWidth, int iPeriod, double spread,
                 int iScore);

// Nudges the offset state[iOff] toward the strongest pre-emphasised pulse
// within a third of state[iPeriod] of state[iPos] + state[iOff], by half the
// distance and at most state[iMax]. Leaves it alone when no pulse stands out
// (peak not above 8 times the window's mean).
void alignPulse(const double* ring, unsigned mask, double* state, int iPos, int iOff, int iPeriod, int iMax);

}  // namespace zent::tune
