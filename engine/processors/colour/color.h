// "zent-color": the colour saturator, and the band unit of "zent-color-bands".
//
// The lows below "focus" are split off; the rest is driven into one of six
// curves at 8x (4x from 60000 Hz) with one of four anti-aliasing modes (0:
// plain, 1 and 2: aligned plain/quadrature/antiderivative shaping, 3: the
// analog-model kit), the lows are added back, DC is removed, and the result
// is mixed with the dry input delayed by the same latency and scaled by the
// output gain. Off by default: it then passes its input through with no
// latency.
//
// Real time: prepare allocates and lets std::bad_alloc through; everything
// else is real-time safe.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "engine/processors/block_processor.h"
#include "engine/processors/colour/analog_model.h"
#include "engine/processors/colour/color_shaping.h"
#include "engine/processors/colour/delay_ring.h"
#include "engine/processors/colour/dry_input.h"
#include "engine/processors/colour/model_stage.h"
#include "engine/processors/colour/settling_section.h"

namespace zent::dsp {

// Parameter indices of Color, in declaration order.
enum ColorParameter : int { kColorOn, kColorModel, kColorDrive, kColorBias, kColorFocus, kColorMix, kColorOut, kColorAa };

// Latency of Color for its "on" switch, anti-aliasing mode (as read from
// "aa") and rate: 0 when off; mode 3: 91 below 60000 Hz, else 89; modes 0 to
// 2: 88, plus 4 below 60000 Hz, plus 1 in modes 1 and 2.
int colorLatency(bool on, int aaMode, double rate);

class Color final : public BlockProcessor {
 public:
  Color();

  void prepare(int maxFrames, double sampleRate) override;
  size_t preparedBytes(int maxFrames, double sampleRate) const override;
  void process(const InputBus* inputs, int inputCount, double* const* outputs, int outputChannels,
               int frames) override;
  int latency() const override;

  // Clears every signal state; ramps finish at their targets.
  void reset();
  // Frames of silent input in a row while settled.
  double silentFrames() const { return silentFrames_; }

 private:
  static constexpr int kChunk = 128;
  using Frames = std::array<double, kChunk>;

  void readParameters() override;
  void setMode(int mode);
  void runChunk(const double* left, const double* right, double* first, double* second, int offset, int n);
  void processChannel(int c, const double* source, double* output, int offset, int n);
  bool isSettled() const;

  double rate_ = 48000.0;
  int factorExponent_ = 3;
  int latencyFrames_ = 92;
  int chunkFrames_ = 64;
  std::vector<ModelStage> stages_;  // channel 0's 2x, 4x, 8x, then channel 1's
  ChainBuffers chain_;
  SettlingSection focus_[2];
  double lastFocus_;
  bool focusActive_ = false;
  DelayRing dryLines_[2], lowLines_[2], cleanLines_[2];
  double dcIn_[2] = {}, dcOut_[2] = {};
  int modelIndex_ = 0;
  double bias_ = 0.0;
  ParamRamp drive_, mix_, out_;
  std::array<double, 256> compRing_{}, driveRing_{};
  int ringPos_ = 0;
  std::unique_ptr<OversampledModel> kit_;
  double lastModel_ = 0, lastAngle_ = 0, modelGain_ = 0, modelSlope_ = 0;
  bool wasOn_ = false, firstBlock_ = true, settled_ = false;
  double silentFrames_ = 0;
  int aaMode_ = 0;
  ColorShaper shaper_;
  double dcCoefficient_ = 0.9993;
  DryBuffers dry_;
  Frames driveGain_{}, mixGain_{}, outGain_{}, compDelayed_{}, driveDelayed_{}, biasLine_{};
  Frames in_{}, high_{}, low_{}, wet_{}, modelIn_{};
};

}  // namespace zent::dsp
