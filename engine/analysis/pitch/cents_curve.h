// The pitch track as curves in cents (MIDI note number x 100, A4 = 440 Hz =
// 6900), one value per analysis frame: the cents curve with gaps of one or
// two unvoiced frames bridged, a 2 Hz low-passed curve and a running median
// of 41 frames, both within voiced runs only.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace zent::engine::analysis {

// The maximal stretches [start, end) of values above 0, in order.
std::vector<std::pair<int64_t, int64_t>> voicedRuns(const std::vector<double>& values);

// From the pitch in Hz per frame (0 unvoiced) at `rate` with `hop` samples
// per frame: cents (0 where unvoiced, short gaps bridged by a straight line),
// smoothed (each voiced run extended by its end values and filtered forward
// and backward by a second-order Butterworth low-pass at 2 Hz) and median
// (the median of the run's cents within 20 frames either side). Frames
// outside voiced runs are 0 in all three.
void centsCurve(const std::vector<float>& pitch, double rate, double hop, std::vector<double>& cents,
                std::vector<double>& smoothed, std::vector<double>& median);

}  // namespace zent::engine::analysis
