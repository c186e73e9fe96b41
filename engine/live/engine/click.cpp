/*
 * Checks the click settings and keeps the beat, bar and segments for the accessors to hand out.
 */
#include "engine/live/engine/click.h"

namespace zent::engine::live {

bool Click::configure(const ClickSettings& settings, bool countIn, double rate, std::string& error) {
  ready = false;
  segmentList.clear();
  // Written as a negation so that a NaN beat fails too. On failure the segments are already
  // cleared, while the previous beat and bar stay.
  if (!(settings.beat > 0.01) || settings.numerator < 1) {
    error = "the click needs a beat over 10 ms and a bar of at least one beat";
    return false;
  }
  beatSeconds = settings.beat;
  beatsPerBar = settings.numerator;
  sampleRate = rate;
  if (countIn) {
    segmentList.push_back(settings.segments.empty() ? ClickSegment{0.0, beatSeconds, beatsPerBar, 0}
                                                    : settings.segments.front());
  } else {
    segmentList = settings.segments;
  }
  ready = true;
  return true;
}

void Click::render(int64_t, int32_t, bool, int64_t, float*, int32_t) {}

}  // namespace zent::engine::live
