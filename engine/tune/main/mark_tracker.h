// The main pitch corrector's live pitch-mark tracker: turns the detector's
// block records into one mark per voice cycle, placed on the same phase of
// every cycle and grouped into runs, and hands each mark to the mark history.
// A run opens at a voiced block with enough signal (at its strongest onset)
// and closes on an unvoiced block without a peak, a failed period search, a
// period break or a period beyond the voice type's range.
//
// Runs on the render thread; no allocation, at most 4096 steps per call.
#pragma once

#include "engine/tune/main/live_detector.h"
#include "engine/tune/main/mark_history.h"

namespace zent::tune::main {

// What the tracker reads besides the marks and the detector.
struct TrackerContext {
  double engine = 1;
  double engine4Plus = 0;
  double lowVoice4Plus = 0;
  double longestPeriod = 0;  // rate / lowest frequency of the voice type
  double latencySamples = 0;
  double markLag = 0;        // samples the input is held back by the transient guard
  double frameHop = 64;
  double alignLimit = 1;     // rate / 48000
  double inputClock = 0;
  double grainSegment = 0;   // the run the grain stage renders
  double regionGrains = 0;   // grains of its current region
  const double* mid = nullptr;  // full-rate mid ring
  unsigned midMask = 0;
};

struct MarkTracker {
  double trackDueTime = 0;  // input time from which the tracker may run again
  double search[6]{};       // the period tracker's values (position, width, period, score, offset, limit)

  void reset();

  // Runs the tracker while the input allows progress.
  void trackMarks(MarkHistory& marks, LiveDetector& detector, const TrackerContext& context);

 private:
  double energy(const TrackerContext& context, double from, double count) const;
  double strongestOnset(const TrackerContext& context, double from, double count, double width) const;
  // trackPeriod from position m with width d around `period` (spread);
  // returns the period, writes the score.
  double searchPeriod(const TrackerContext& context, double m, double d, double period, double spread,
                      double& score);
};

}  // namespace zent::tune::main
