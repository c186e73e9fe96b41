// The tuned render's chunks: which input samples the grains of a plan read
// over a stretch of the span, and where the span may be cut into chunks of
// whole multiples of 262144 samples without splitting a changed stretch
// between a chunk that renders it and one that does not.
//
// Positions are file positions (samples of the recording); read ranges are
// relative to `base`, the file position of the first input sample.
#pragma once

#include <vector>

#include "engine/tune/offline/plan.h"

namespace zent::engine::jobs {

constexpr double kTuneChunk = 262144;

// Widens [low, high] to the input samples the grains overlapping [start, end)
// read (from one before to two after each grain's reach) and sets `touched`
// when a grain overlaps. False when a group or a grain of the plan is not
// usable (indices not whole, beyond the grains, values not finite, a speed not
// above 0); every grain of every group is checked, whatever the range.
bool grainReadRange(const zent::tune::TunePlan& plan, double& low, double& high, bool& touched, double base,
                    double start, double end);

// The grains of a plan that grainReadRange accepted, sorted by centre, and
// the changed spans, so that a range's grains are found by a search instead
// of a scan. Same answers as grainReadRange.
class GrainIndex {
 public:
  GrainIndex(const zent::tune::TunePlan& plan, double base);

  void readRange(double& low, double& high, bool& touched, double start, double end) const;
  // Whether some grain overlaps [start, end).
  bool touches(double start, double end) const;
  // Whether some changed span [ceil(start), floor(end)] (not empty) meets [start, end).
  bool meetsChangedSpan(double start, double end) const;

 private:
  struct Grain {
    double first, last;        // the grain's first and last whole output sample
    double readLow, readHigh;  // what it reads, relative to base (none when first > last)
  };

  std::vector<Grain> grains_;       // sorted by first
  std::vector<double> lastMax_;     // running maximum of last in that order
  double widest_ = 0;               // the largest last - first
  std::vector<double> spanStarts_;   // sorted
  std::vector<double> spanEndsMax_;  // running maximum of the ends in that order
};

// The chunk starts of [from, to): ends tried at whole multiples of kTuneChunk
// after each chunk's start, the first clean one taken; a piece that is not
// clean is joined to the chunk before; a list with an unclean chunk becomes
// the single start `from`. `touchedWhole` tells whether the whole span touched
// any grain (when not, every chunk is clean).
std::vector<double> tuneChunkStarts(const GrainIndex& index, bool touchedWhole, double from, double to);

}  // namespace zent::engine::jobs
