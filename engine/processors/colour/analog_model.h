// The analog-model kit: the curves of the seven model rows, and the
// two-channel oversampled waveshaper that runs them.
//
// OversampledModel raises a channel block to 2, 4 or 8 times the rate, shapes
// it with a second-order antiderivative shaper around a per-sample bias point,
// compensates the shaper's droop and brings it back down. Its output is only
// the curve's nonlinear residual (the curve minus its tangent at the bias),
// late by latency() base-rate samples: 80, 89 and 91 at 2x, 4x and 8x. The
// owner adds the residual to its own dry signal delayed by the same amount.
//
// Threads: the table and the three half-band designs are built once on first
// use and only read afterwards; one model belongs to one thread at a time.
// Real time: prepare allocates and lets std::bad_alloc through; reset, clear,
// process and shapeChannel never allocate, lock or call the system.
#pragma once

#include <array>
#include <vector>

#include "engine/processors/colour/model_stage.h"

namespace zent::dsp {

// Columns of a model row.
enum AnalogModelColumn {
  kLevelScale = 0,      // the driven signal is divided by it before the curve
  kRestBias = 1,        // bias at control 0
  kBiasSpan = 2,        // bias per unit of the owner's bias control
  kNegativeScale = 3,   // scale of the curve's negative half
  kDynamicDepth = 4,    // depth of the envelope-driven bias shift
  kDynamicHz = 5,       // corner of the envelope smoothing (0: none)
  kEmphasisDb = 6,      // gain of the one-pole emphasis pair
  kEmphasisHz = 7,      // its corner
  kDriveCeiling = 8,    // highest linear drive
};

constexpr int kAnalogModelRows = 7;
constexpr int kSineModel = 4;  // the row whose curve is sin x; the others are polynomial
constexpr int kAirModel = 6;   // the enhancers' row

using AnalogModelRow = std::array<double, 9>;
const std::array<AnalogModelRow, kAnalogModelRows>& analogModelTable();

// The curve f of a row, its first and second antiderivatives and its slope at
// one point.
struct CurvePoint {
  double f, f1, f2, slope;
};
CurvePoint analogCurve(int model, double x);

// Shaper memory and bias terms of one channel.
struct ShaperRow {
  double x1 = 0, x2 = 0;       // previous two inputs
  double g2Prev = 0;           // G2(x1)
  double d1Prev = 0;           // divided difference of G2 over x2, x1
  double bias = 0;             // the bias the terms below belong to
  double fBias = 0, f1Bias = 0, f2Bias = 0, slopeBias = 0;
};

class OversampledModel {
 public:
  static constexpr int kMaxFrames = 64;  // base-rate frames per process call

  // base 0 or 1: the factor is 2^(base + 1), doubled once more below 60000
  // Hz (a NaN rate counts as not below). Expects a fresh object. Leaves model
  // 0, not yet reset.
  void prepare(int base, double rate);
  // The heap bytes prepare holds beside the model's own record.
  static size_t bytesFor();

  // Selects row model (0 to 6), clears the stages and recomputes the rows'
  // bias terms from restBias unless model and restBias (sign included) are
  // unchanged, in which case only the shaper memory is zeroed.
  void reset(int model);

  // Channel row (0 or 1): n (1 to 64) samples in, n samples of residual out;
  // bias[k] is the bias point for input k. in may equal out. A channel that
  // has seen 256 zero samples in a row outputs zeros without filtering.
  void process(int row, const double* in, const double* bias, double* out, int n);

  // The shaping step alone over n high-rate samples in place: shaper, droop
  // compensation and alignment (one base-rate sample of delay). Sample i uses
  // bias[i >> exponent].
  void shapeChannel(int row, const double* bias, double* samples, int n);

  // Forgets the signal (stages, shaper memory, compensation, alignment,
  // silence runs) but keeps the model, restBias and the bias terms.
  void clear();

  int exponent() const { return exponent_; }
  int model() const { return model_; }
  int latency() const { return latencyFor(exponent_); }
  static int latencyFor(int exponent);
  // Zero input samples channel row has seen in a row.
  double silentRun(int row) const { return silentRun_[row]; }
  // A channel's bias terms and shaper memory, for inspection.
  const ShaperRow& shaperRow(int row) const { return rows_[row]; }

  // Written by the owner before reset: the bias the rows start from.
  double restBias = 0.0;

 private:
  void shape(int row, const double* bias, double* samples, int n);

  int exponent_ = 1;
  int model_ = 0;
  double compensation_ = 0.0;
  int alignDelay_ = 0;
  bool initialised_ = false;
  std::vector<ModelStage> stages_;  // channel 0's 2x, 4x, 8x, then channel 1's
  ShaperRow rows_[2];
  double compState_[2][2] = {};     // last and second-last shaped sample
  double alignLine_[2][8] = {};
  int alignPos_[2] = {};
  double silentRun_[2] = {};
  ChainBuffers buffers_;
};

}  // namespace zent::dsp
