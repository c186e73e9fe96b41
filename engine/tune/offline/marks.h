// Pitch marks: one mark per voice cycle of a channel, found from its f0
// curve (one value per hop of samples; 0 or anything under 50 Hz is
// unvoiced) and grouped into runs of consecutive cycles that the tracker
// followed without losing the pulse. The "pitch" job reports them and the
// "tune-render" job cuts its grains around them.
//
// Runs on the job's thread; throws std::invalid_argument for the inputs it
// refuses (messages below) and lets memory exhaustion propagate.
#pragma once

#include <cstdint>
#include <vector>

namespace zent::tune {

// One entry per mark in each vector, runs listed in the order found.
struct Marks {
  std::vector<double> pos;    // nominal position + off, samples from the start of the channel
  std::vector<double> lag;    // period at the mark: distance from the previous nominal position
                              // (for a run's first mark, rate / f0)
  std::vector<double> off;    // pulse-alignment offset (0 on a run's first mark)
  std::vector<int32_t> run;   // 1, 2, 3, ... without gaps; every run holds at least three marks
  std::vector<uint8_t> last;  // 1 on the final mark of each run

  // Pushes one mark with last = 0.
  void append(int run, double pos, double lag, double off);
};

// The marks of `count` samples at `rate` Hz from an f0 curve of f0Count
// values, frame i at sample hop * i. Versions 1 and 2 are the two trackers.
// Throws std::invalid_argument, before allocating anything:
//   "Zent Tune has no marks of version N" for another version;
//   "buildMarks: the f0 curve holds a value that is not a finite frequency up
//   to a quarter of the sample rate".
// An empty curve, or a rate or hop that is not a positive number, gives no
// marks.
Marks buildMarks(const double* samples, long count, const double* f0, long f0Count, int version, double rate,
                 double hop);

// A curve with one value per hop sampled at a position by linear
// interpolation; 1 outside its values or when absent.
double sampleCurve(const double* values, long count, double hop, double position);

// An f0 curve sampled at a position: 0 (unvoiced) outside its values, when
// absent or where the frame's value is not above 0; interpolated only toward
// a voiced next frame.
double sampleF0(const double* values, long count, double hop, double position);

}  // namespace zent::tune
