// The preamp's waveshaper: the curve of preamp_curve.h on blocks of at most
// 128 samples, processed in place, on one of two paths.
//
// Single rate (latency 12 samples): the cubic polynomial's second-order
// anti-aliased form in closed form on the input, plus the knee, evaluated
// at twice the rate for 64 samples after the input passes half the knee
// start, and brought back down with a 12-tap half-band filter.
//
// Oversampled (latency 87 samples): 16x through four half-band stages each
// way, second-order anti-aliasing of the whole curve at 16x (a region's
// closed form when three samples share a region).
//
// Construction allocates every buffer; nothing else allocates or locks.
#pragma once

#include <array>
#include <vector>

#include "engine/foundations/oversampler/halfband.h"
#include "engine/processors/enhancers/preamp_curve.h"
#include "engine/processors/halfband_poly_stage.h"

namespace zent::dsp {

class PreampShaper {
 public:
  static constexpr int kBlock = 128;
  static constexpr int kSingleRateLatency = 12;
  static constexpr int kOversampledLatency = 87;

  PreampShaper();
  // The heap bytes a shaper holds beside its own record.
  static size_t bytesFor();

  PreampCurve curve;

  void processSingleRate(double* x, int n);
  void processOversampled(double* x, int n);
  // Zeroes every history, ring, delay and the hold counter.
  void reset();

 private:
  double kneeStep(double v);

  // Single rate.
  std::array<double, 16> input_{};
  int inputPos_ = 0;
  int hold_ = 0;
  double kneeX1_ = 0.0, kneeX2_ = 0.0;
  std::array<double, 12> fullKnee_{};
  int fullPos_ = 0;
  std::array<double, 6> halfKnee_{};
  int halfPos_ = 0;
  double lastFull_ = 0.0;
  const double* interpolator_;  // 12 taps

  // Oversampled.
  HalfbandStage first_;
  std::vector<HalfbandPolyStage> steps_;
  double x1_ = 0.0, x2_ = 0.0;
  int region1_ = 2, region2_ = 2;  // regions of x1_ and x2_
  std::vector<double> rate2_, rate4_, rate8_, rate16_, even_, odd_, scratchIn_, scratchOut_;
  std::vector<double> ahead_;  // the two previous 16x inputs, then the block's
};

}  // namespace zent::dsp
