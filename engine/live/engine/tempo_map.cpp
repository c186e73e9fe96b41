/*
 * Turns tempo points into segments that each know their start in beats and in seconds, then
 * converts between the two scales. buildTempoMap must run first, because each segment's start time
 * is the sum of the durations before it. The conversions look up one segment and solve within it,
 * so they only read the map.
 */
#include "engine/live/engine/tempo_map.h"

#include <algorithm>
#include <cmath>

namespace zent::engine::live {

void buildTempoMap(TempoMap& out, const std::vector<TempoPoint>& points, double defaultBpm) {
  out.segments.clear();
  out.segments.reserve(std::max<size_t>(points.size(), 1));
  const double first = points.empty() ? defaultBpm : points[0].bpm;
  out.segments.push_back({0.0, 0.0, std::max(first, 1.0), 0.0});
  for (size_t i = 1; i < points.size(); ++i) {
    TempoSegment& last = out.segments.back();
    const double beats = points[i].beat - last.beat;
    const double to = points[i - 1].to;
    double seconds = 0.0;
    // The ramp aims at the previous point's `to`, not at this point's tempo. From 120 to 60 bpm
    // over 4 beats it lasts 4 * 120 / 180 = 2.667 s, with slope -22.5.
    if (to > 0.0 && to != last.bpm) {
      // A linear ramp in time: the mean tempo is the mean of both ends.
      seconds = beats * 120.0 / (to + last.bpm);
      last.slope = seconds > 0.0 ? (to - last.bpm) / seconds : 0.0;
    } else {
      seconds = beats * 60.0 / last.bpm;
    }
    const double at = last.seconds + seconds;
    out.segments.push_back({points[i].beat, at, std::max(points[i].bpm, 1.0), 0.0});
  }
}

namespace {

const TempoSegment kDefaultSegment{};

// The last segment starting at or before `x` by `key` (the first when none).
template <typename Key>
const TempoSegment& segmentAt(const TempoMap& map, double x, Key key) {
  const std::vector<TempoSegment>& s = map.segments;
  if (s.empty()) return kDefaultSegment;
  // Starting at the second segment keeps `it - 1` valid for any x. An x exactly on a boundary gets
  // the later segment.
  auto it = std::upper_bound(s.begin() + 1, s.end(), x, [&](double v, const TempoSegment& g) { return v < key(g); });
  return *(it - 1);
}

}  // namespace

double beatsAtSeconds(const TempoMap& map, double seconds) {
  const TempoSegment& g = segmentAt(map, seconds, [](const TempoSegment& x) { return x.seconds; });
  const double d = seconds - g.seconds;
  if (g.slope != 0.0 && d > 0.0) return g.beat + d * (g.bpm + g.slope * d / 2.0) / 60.0;
  return g.beat + d * g.bpm / 60.0;
}

double secondsAtBeats(const TempoMap& map, double beats) {
  const TempoSegment& g = segmentAt(map, beats, [](const TempoSegment& x) { return x.beat; });
  const double u = beats - g.beat;
  if (g.slope != 0.0 && u > 0.0) {
    // Inverse of the ramp formula in beatsAtSeconds, arranged so that a small slope is never a
    // divisor. With the 120 to 60 ramp and u = 4, the root is 60 and the result 480 / 180 = 2.667
    // s.
    return g.seconds + 120.0 * u / (std::sqrt(std::max(1.0, 120.0 * g.slope * u + g.bpm * g.bpm)) + g.bpm);
  }
  return g.seconds + 60.0 * u / g.bpm;
}

double bpmAtSeconds(const TempoMap& map, double seconds) {
  const TempoSegment& g = segmentAt(map, seconds, [](const TempoSegment& x) { return x.seconds; });
  return std::max(1.0, g.bpm + g.slope * std::max(0.0, seconds - g.seconds));
}

}  // namespace zent::engine::live
