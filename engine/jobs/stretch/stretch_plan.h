// The stretch plan: from a time map (anchors), attack positions, an output
// length, a pitch ratio and a mode, a chain of segments that the stretch
// engine either copies from the source unchanged (a short stretch around each
// accepted attack) or stretches with its phase vocoder (the parts between,
// each with its own piecewise-linear time map), and the engine's time
// constants for the source's rate.
//
// Positions are in samples. Output positions are "stretched": the output
// position times the pitch ratio p, the engine reading the result back at
// speed p at the end. nearest(x) rounds halves up (towards +infinity).
//
// Pure computation on the calling thread; nothing is kept.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zent::engine::jobs {

struct StretchRequest {
  std::vector<std::vector<float>> channels;           // the source; the first one or two are used
  double sampleRate = 0;                              // Hz; sets the time constants
  std::vector<std::pair<double, double>> anchors;     // (source, output) positions
  double outLength = 0;                               // output samples per channel, whole
  double pitch = 1;                                   // frequency ratio; not above 0 (or NaN) acts as 1
  bool rhythmic = false;                              // longer attack tails, harder stretching
  std::vector<double> transients;                     // source positions of attacks, rising
};

struct StretchSegment {
  enum Kind { Stretch = 0, Copy = 1 };
  Kind kind = Stretch;
  // Copy: the attack's source and stretched positions and how much before
  // and after it is copied, each including one fade length.
  double src = 0;
  double out = 0;
  double lead = 0;
  double tail = 0;
  // Stretch: the segment's own time map, at least two points.
  std::vector<double> srcTimes;
  std::vector<double> outTimes;
  bool startAttack = false;  // begins right after a copied attack
  bool endAttack = false;    // ends right before one
  double startSrc = 0;       // srcTimes.front() when startAttack, else 0
  double endSrc = 0;         // srcTimes.back() when endAttack, else 0
};

struct StretchPlan {
  std::vector<StretchSegment> segments;  // in output order
  double start = 0;  // first stretched position held (-margin)
  double end = 0;    // just past the last one held: ceil(p * outLength) + margin
  double N = 0;      // frame length: 4096, 8192 above 70 kHz
  double g = 0;      // lead cap: 2 ms
  double l = 0;      // tail cap: 30 ms, unlimited in rhythmic mode
  double f = 0;      // fade length: 3 ms, at least 16
  double m = 0;      // local ratio limit: 3, rhythmic 4
};

// The request's pitch ratio: 1 when not above 0 or NaN.
double stretchPitch(const StretchRequest& request);

// nearest(x): the nearest integer, halves up.
double nearestHalfUp(double x);

// The piecewise-linear map through (x[i], y[i]) (x rising, at least two
// points) at v, extrapolated from the first or last piece outside.
double mapPoints(const std::vector<double>& x, const std::vector<double>& y, double v);

// Fills the plan; false with "A stretch needs at least two rising anchors"
// when fewer than two anchors are finite and rise in both values.
bool planStretch(const StretchRequest& request, StretchPlan& plan, std::string& error);

}  // namespace zent::engine::jobs
