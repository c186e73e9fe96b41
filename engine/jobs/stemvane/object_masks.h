// The masks of the object split: per bin, a harmonic estimate (the median of
// the bin over 17 frames) and a percussive one (the median of the frame over
// 17 bins, raised below 400 Hz), split by fixed crossovers and, for two
// channels, by how centred the bin is; small shares are cleared softly.
#pragma once

#include <vector>

#include "engine/jobs/stemvane/median_window.h"

namespace zent::engine::jobs {

// rc(f; a, b): 0 up to a, 1 from b, a raised cosine between.
double raisedCosineStep(double f, double a, double b);

// The soft threshold of a share: 0 up to 0.15, x from 0.5, x (x - 0.15) /
// 0.35 between.
double softThreshold(double share);

// Masks 0..3 (percussive, low harmonic, centre harmonic, other harmonic)
// and 4 (their sum) of one bin.
struct BinMasks {
  double mask[5] = {0, 0, 0, 0, 0};
};
// h, q: the harmonic and percussive estimates; z: the centre measure (0 for
// one channel); low, mid: the bin's band masks.
BinMasks binMasks(double harmonic, double percussive, double centre, double low, double mid);

class ObjectMasks {
 public:
  // bins = N / 2 + 1 at `rate` with frame size N.
  ObjectMasks(int frameSize, double rate);

  // Moves every bin's 17-frame window on by one frame.
  void advance(const double* outgoing, const double* incoming);

  // The `object` mask (0..4) of the centre frame with power `power` (summed
  // over the channels) and, for two channels, its spectra (re0, im0, re1,
  // im1; null for one channel), into mask[0..bins).
  void masks(int object, const double* power, const double* re0, const double* im0, const double* re1,
             const double* im1, double* mask);

  int bins() const { return bins_; }

 private:
  int bins_;
  std::vector<MedianWindow> time_;
  MedianWindow frequency_;
  std::vector<double> low_, low400_, mid_;
};

}  // namespace zent::engine::jobs
