// The saturator in the echo's feedback loop, one channel: a soft curve
// (style 0 algebraic, styles 1 and 2 tanh, both unity gain at small
// levels) with a drive that ramps across a sub-block, run at the base
// rate, four times oversampled (half-band stages of 40 and 9 taps each
// way, 88 samples of latency) or eight times oversampled (a further 5-tap
// stage each way and a Kaiser decimator at the end; latency from the
// decimator's length, 94 samples at 48 kHz).
//
// prepare allocates (it may let std::bad_alloc out); everything else is
// real-time safe.
#pragma once

#include <array>
#include <memory>

#include "engine/foundations/oversampler/halfband.h"
#include "engine/processors/space/kaiser_decimator.h"

namespace zent::dsp {

class LoopSaturator {
 public:
  enum class Form { Base, Four, Eight };
  static constexpr int kMaxBlock = 128;  // base-rate samples per run
  static constexpr int kFourLatency = 88;

  // The curve of a style at drive g.
  static double curve(int style, double x, double g);

  void prepare(double rate);
  // Loop latency of a form at the prepared rate.
  int latency(Form form) const;
  // Zeroes the stages' histories; the eight-times stages only when asked.
  void clear(bool eight);

  // Saturates n (at most kMaxBlock) samples in place, the drive ramping
  // from a at the start to b at the end.
  void run(Form form, int style, double* x, int n, double a, double b);

 private:
  void saturate(int style, double* x, int n, double a, double b) const;
  void runFour(int style, double* x, int n, double a, double b);
  void runEight(int style, double* x, int n, double a, double b);

  std::unique_ptr<HalfbandStage> stage40;
  std::unique_ptr<HalfbandStage> stage9;
  std::unique_ptr<HalfbandStage> stage5;
  KaiserDecimator decimator;
  int eightLatency = 0;
  // Work at up to eight times a 64-sample chunk (or four times 128).
  std::array<double, 8 * 64> high{};
  std::array<double, 8 * 64> even{};
  std::array<double, 8 * 64> odd{};
  std::array<double, 8 * 64> mid{};
  std::array<double, 8 * 64 + 64> scratchIn{};
  std::array<double, 8 * 64> scratchOut{};
};

}  // namespace zent::dsp
