#include "engine/live/engine/tempo_map.h"

#include <algorithm>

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

}  // namespace zent::engine::live
