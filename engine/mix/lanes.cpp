/*
 * Flattens an automated value's events into time segments in one sweep that carries a running time
 * and value. Each known event closes the stretch before it and moves both on. The track-level
 * function repeats this for the track's controls and its sends' levels.
 */
#include "engine/mix/lanes.h"

#include <cmath>
#include <limits>

namespace zent::engine {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Appends a segment when it covers some time.
void add(std::vector<LaneSegment>& segments, double start, double end, int32_t curve, double from, double to) {
  if (!(start < end)) return;
  LaneSegment segment;
  segment.start = start;
  segment.end = end;
  segment.curve = curve;
  segment.startValue = from;
  segment.endValue = to;
  segments.push_back(segment);
}

}  // namespace

// a is the time covered so far, b the value held there. Base 1, a step to 0.5 at 2 and a kind 1
// ramp to 0 at 4 give 1 until 2, a ramp over 2 to 4, then 0.
void prepareLane(AutomatedValue& value) {
  std::vector<LaneSegment>& segments = value.segments;
  segments.clear();
  double a = -kInfinity;
  double b = value.value;
  for (size_t index = 0; index < value.events.size(); ++index) {
    AutomationEvent& e = value.events[index];
    switch (e.kind) {
      case 0:
        add(segments, a, e.time, 0, b, b);
        a = e.time;
        b = e.value;
        break;
      case 1:
      case 2: {
        const double ramp = std::isfinite(a) ? a : 0.0;
        add(segments, a, ramp, 0, b, b);
        // An exponential curve needs two nonzero ends of the same sign; otherwise the segment gets
        // curve 0, as holds do.
        const bool exponential = e.kind == 2 && b * e.value > 0.0;
        add(segments, ramp, e.time, e.kind == 1 ? 1 : (exponential ? 2 : 0), b, e.value);
        a = e.time;
        b = e.value;
        break;
      }
      case 3:
        add(segments, a, e.time, 0, b, b);
        if (!e.values.empty()) {
          const size_t before = segments.size();
          add(segments, e.time, e.time + e.duration, 3, 0.0, 0.0);
          // A table with no duration adds no segment, and back() would then be an earlier one.
          if (segments.size() > before) {
            segments.back().table = e.values.data();
            segments.back().duration = e.duration;
            segments.back().tableEvent = static_cast<int32_t>(index);
          }
          b = e.values.back();
        }
        a = e.time + e.duration;
        break;
      default:
        break;
    }
  }
  add(segments, a, kInfinity, 0, b, b);
  value.cursor = 0;
}

void prepareTrackLanes(Track& track) {
  for (AutomatedValue* v : {&track.fader, &track.pan, &track.panLeft, &track.panRight, &track.muteGain, &track.vca,
                            &track.surround.x, &track.surround.y, &track.surround.z, &track.surround.width,
                            &track.surround.centre, &track.surround.lfe}) {
    prepareLane(*v);
  }
  track.surround.controlBlock = std::numeric_limits<int64_t>::min();
  for (Send& send : track.sends) prepareLane(send.level);
}

}  // namespace zent::engine
