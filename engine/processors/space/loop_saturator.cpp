/*
 * Applies a soft curve in place, either directly or between upsampling and downsampling stages.
 * prepare builds the stages and must precede the oversampled forms, since run falls back to the
 * base rate without them. Both oversampled forms share the 40- and 9-tap stages and the work
 * arrays, and filter history carries from one run to the next, so blocks must arrive in order.
 */
#include "engine/processors/space/loop_saturator.h"

#include <algorithm>
#include <cmath>

namespace zent::dsp {
namespace {

constexpr int kChunk = 64;

const HalfbandDesign& design5() {
  static const HalfbandDesign design = designHalfband(5, 11.0);
  return design;
}

// Splits y (2n samples) into its phases (y[2k], y[2k + 1]).
void split(const double* y, int n, double* e, double* o) {
  for (int k = 0; k < n; ++k) {
    e[k] = y[2 * k];
    o[k] = y[2 * k + 1];
  }
}

// Splits with a one-sample shift: (y[2k - 1], y[2k]), y[-1] the stage's
// carried sample, which then becomes y[2n - 1].
void splitShifted(const double* y, int n, double* e, double* o, double& carry) {
  // With n = 2 and y = (p, q, r, s), e becomes (carry, q), o becomes (p, r), and s is carried into
  // the next call.
  for (int k = 0; k < n; ++k) {
    e[k] = k == 0 ? carry : y[2 * k - 1];
    o[k] = y[2 * k];
  }
  carry = y[2 * n - 1];
}

}  // namespace

// Dividing by g undoes the drive's gain at small levels and limits the output to 1 / g, so g = 2
// keeps it within 0.5. g must not be zero.
double LoopSaturator::curve(int style, double x, double g) {
  if (style == 0) {
    const double u = g * x;
    return u / std::sqrt(1 + u * u) / g;
  }
  return std::tanh(g * x) / g;
}

void LoopSaturator::prepare(double rate) {
  stage40 = std::make_unique<HalfbandStage>(halfbandDesign40());
  stage9 = std::make_unique<HalfbandStage>(halfbandDesign9());
  stage5 = std::make_unique<HalfbandStage>(design5());
  decimator.design(rate);
  // Needs the decimator designed first, as its tap count sets the delay. At 48000 there are 175
  // taps, giving (87 + 101) / 2 = 94.
  eightLatency = ((decimator.taps() - 1) / 2 + 101) / 2;
}

int LoopSaturator::latency(Form form) const {
  switch (form) {
    case Form::Four:
      return kFourLatency;
    case Form::Eight:
      return eightLatency;
    case Form::Base:
      break;
  }
  return 0;
}

void LoopSaturator::clear(bool eight) {
  if (!stage40) return;
  stage40->clear();
  stage9->clear();
  if (eight) {
    stage5->clear();
    decimator.clear();
  }
}

void LoopSaturator::saturate(int style, double* x, int n, double a, double b) const {
  if (a == b) {
    for (int k = 0; k < n; ++k) x[k] = curve(style, x[k], a);
    return;
  }
  // k + 1 makes the last sample use b itself, so a next block starting from b continues the ramp
  // without repeating a step.
  for (int k = 0; k < n; ++k) x[k] = curve(style, x[k], a + (k + 1) * (b - a) / n);
}

void LoopSaturator::run(Form form, int style, double* x, int n, double a, double b) {
  // The work arrays hold 512 samples, which is 128 at four times the rate.
  n = std::min(n, kMaxBlock);
  if (form == Form::Base || !stage40) {
    saturate(style, x, n, a, b);
  } else if (form == Form::Four) {
    runFour(style, x, n, a, b);
  } else {
    runEight(style, x, n, a, b);
  }
}

void LoopSaturator::runFour(int style, double* x, int n, double a, double b) {
  double* in = scratchIn.data();
  double* out = scratchOut.data();
  stage40->upsample(x, n, mid.data(), in, out);               // 2n
  stage9->upsample(mid.data(), 2 * n, high.data(), in, out);  // 4n
  split(high.data(), 2 * n, even.data(), odd.data());
  // Both phases get the same ramp, so the two samples of a pair share one drive value.
  saturate(style, even.data(), 2 * n, a, b);
  saturate(style, odd.data(), 2 * n, a, b);
  stage9->downsample(even.data(), odd.data(), 2 * n, mid.data(), in, out);  // 2n
  splitShifted(mid.data(), n, even.data(), odd.data(), stage9->carry);
  stage40->downsample(even.data(), odd.data(), n, x, in, out);
}

void LoopSaturator::runEight(int style, double* x, int n, double a, double b) {
  double* in = scratchIn.data();
  double* out = scratchOut.data();
  for (int j = 0; j < n; j += kChunk) {
    const int len = std::min(kChunk, n - j);
    stage40->upsample(x + j, len, mid.data(), in, out);           // 2 len
    stage9->upsample(mid.data(), 2 * len, high.data(), in, out);  // 4 len
    stage5->upsample(high.data(), 4 * len, mid.data(), in, out);  // 8 len
    // Each chunk takes its share of the whole ramp. With n = 128, a = 1 and b = 2, the first runs
    // from 1 to 1.5 and the second from 1.5 to 2.
    const double a1 = a + j * (b - a) / n;
    const double b1 = a + (j + len) * (b - a) / n;
    saturate(style, mid.data(), 8 * len, a1, b1);
    split(mid.data(), 4 * len, even.data(), odd.data());
    stage5->downsample(even.data(), odd.data(), 4 * len, high.data(), in, out);  // 4 len
    splitShifted(high.data(), 2 * len, even.data(), odd.data(), stage5->carry);
    stage9->downsample(even.data(), odd.data(), 2 * len, mid.data(), in, out);  // 2 len
    split(mid.data(), len, even.data(), odd.data());
    decimator.run(even.data(), odd.data(), len, x + j);
  }
}

}  // namespace zent::dsp
