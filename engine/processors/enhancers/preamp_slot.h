// One configured preamp model running on one channel: load filter,
// high-pass, drive, input transformer, bias and sag, waveshaper, bias
// removal, output transformer, bandwidth filter, DC blocker and output
// normalisation. The preamp channel owns two and crossfades between them.
//
// Construction allocates every buffer; configure, reset and process are
// real-time safe.
#pragma once

#include <array>
#include <cstdint>

#include "engine/processors/enhancers/preamp_model.h"
#include "engine/processors/enhancers/preamp_shaper.h"
#include "engine/processors/enhancers/transformer_section.h"

namespace zent::dsp {

class PreampSlot {
 public:
  explicit PreampSlot(double rate);

  // engine: 1 single rate, 2 oversampled, 3 oversampled with dynamic bias.
  void configure(const PreampModel& model, int highPassIndex, bool loadOff, uint32_t seed, int engine);
  // Clears every state and settles the shaper at the bias point.
  void reset();
  // Reads count samples from index first of in, gain and inverse and writes
  // the same indices of out; count <= 128.
  void process(const double* in, int first, int count, double* out, const double* gain, const double* inverse);

  int latency() const { return latency_; }
  double noiseAmplitude() const { return noise_; }

  double peak = 0.0;     // largest |driven sample| since taken
  double minSag = 1.0;   // smallest sag gain since taken

  // Design values, readable for tests.
  struct LoadFilter {
    bool on = false;
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    FirstOrder real;
    double gain = 1.0;
  };
  const LoadFilter& loadFilter() const { return load_; }
  const PreampCurve& curve() const { return shaper_.curve; }
  double bias() const { return bias_; }
  bool dcBlockerOn() const { return dcOn_; }
  const TransformerSection& section(int which) const { return which == 0 ? inputSection_ : outputSection_; }

 private:
  void shape(double* x, int n);

  double rate_;
  int engine_ = 1;
  int latency_ = PreampShaper::kSingleRateLatency;
  double noise_ = 0.0;

  LoadFilter load_;
  double loadZ1_ = 0, loadZ2_ = 0, loadX1_ = 0, loadY1_ = 0;

  int highPassType_ = 0;
  double hp1b0_ = 1, hp1b1_ = 0, hp1a1_ = 0;
  double hp2b0_ = 1, hp2b1_ = 0, hp2b2_ = 0, hp2a1_ = 0, hp2a2_ = 0;
  double hp1X1_ = 0, hp1Y1_ = 0, hp2Z1_ = 0, hp2Z2_ = 0;

  TransformerSection inputSection_, outputSection_;

  double bias_ = 0.0;       // t
  double offsetOut_ = 0.0;  // R, the shaper's output at the bias point
  double slopeAtBias_ = 1.0;
  bool biasStage_ = false;

  bool sagOn_ = false;
  double sagDepth_ = 0, sagAttack_ = 0, sagRelease_ = 0, inverseClipSquared_ = 1, smoothing_ = 0;
  double sag1_ = 0, sag2_ = 0;
  bool dynamicOn_ = false;
  double dynamicAmount_ = 0, dynamicAttack_ = 0, dynamicRelease_ = 0;
  double dyn1_ = 0, dyn2_ = 0;
  std::array<double, 256> sagRing_{}, dynamicRing_{};
  int ringIndex_ = 0;

  PreampShaper shaper_;

  FirstOrder bandwidth_;
  double bwX1_ = 0, bwY1_ = 0;
  bool dcOn_ = false;
  double dcb0_ = 1, dcb1_ = 0, dca1_ = 0;
  double dcX1_ = 0, dcY1_ = 0;
  double normalisation_ = 1.0;

  std::array<double, PreampShaper::kBlock> work_{};
};

}  // namespace zent::dsp
