// "zent-tuner": passes its input through, or mutes it with a 128-sample
// linear fade so that muting and unmuting do not click.
#include <limits>

#include "engine/processors/block_processor.h"
#include "engine/processors/factories.h"
#include "engine/processors/signal.h"

namespace zent::dsp {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int kFadeLength = 128;

enum : int { kMute };
constexpr ParameterSpec kTunerParameters[] = {
    {"mute", kNaN, 0.0, ParameterKind::Switch, 0.0, 1.0},
};

// Works in two states: while rampLeft is above 0 each sample is scaled by a moving gain, and
// otherwise the gain is exactly 0 or 1, so a block is either copied or cleared.
class Tuner final : public BlockProcessor {
 public:
  // No buffers: blocks of any size run, prepared or not.
  Tuner() : BlockProcessor(kTunerParameters) { capacity = std::numeric_limits<int>::max(); }

  void prepare(int, double) override {}

  void process(const InputBus* inputs, int inputCount, double* const* outputs, int outputChannels,
               int frames) override {
    if (!startBlock(outputs, outputChannels, frames)) return;
    const StereoSource source = busSource(inputs, inputCount, 0);
    double* out0 = outputs[0];
    double* out1 = outputChannels >= 2 ? outputs[1] : nullptr;

    if (rampLeft > 0) {
      for (int i = 0; i < frames; ++i) {
        // The last step assigns the target instead of adding, so rounding over the other 127 steps
        // cannot leave the gain slightly off 0 or 1. If the fade ends inside a block, the
        // remaining frames use the settled gain.
        if (rampLeft == 1) {
          rampLeft = 0;
          gain = targetGain;
        } else if (rampLeft > 1) {
          --rampLeft;
          gain += step;
        }
        out0[i] = sample(source.left, i);
        if (out1 != nullptr) out1[i] = sample(source.right, i);
      }
      clearBeyondStereo(outputs, outputChannels, frames);
      return;
    }

    // The null test comes first because anyNonZero reads inputs[0] directly. The gain is 1 here,
    // so a plain copy is enough.
    if (source.left != nullptr && gain != 0.0 && anyNonZero(inputs[0], frames)) {
      copyFinite(source.left, out0, frames);
      if (out1 != nullptr) copyFinite(source.right, out1, frames);
      clearBeyondStereo(outputs, outputChannels, frames);
      return;
    }
    clearOutputs(outputs, outputChannels, frames);
  }

  int latency() const override { return 0; }

 private:
  void readParameters() override {
    const double target = table.on(kMute) ? 0.0 : 1.0;
    // The first read takes the mute state at once, so a tuner that starts muted lets no fading
    // sound through.
    if (firstRead) {
      gain = targetGain = target;
      rampLeft = 0;
      firstRead = false;
    } else if (target != targetGain) {
      targetGain = target;
      rampLeft = kFadeLength;
      // Starts from the present gain, so reversing in mid-fade does not jump: from 0.5 back to 1
      // the step is 0.5 / 128, again over 128 samples.
      step = (target - gain) * (1.0 / kFadeLength);
    }
  }

  double sample(const double* channel, int i) const {
    if (channel == nullptr || gain == 0.0) return 0.0;
    return finiteOrZero(channel[i]) * gain;
  }

  // Whether some channel of the bus holds a non-zero (or NaN) sample.
  static bool anyNonZero(const InputBus& bus, int frames) {
    for (int c = 0; c < bus.channelCount; ++c) {
      for (int i = 0; i < frames; ++i) {
        if (bus.channels[c][i] != 0.0) return true;
      }
    }
    return false;
  }

  double gain = 1.0;
  double targetGain = 1.0;
  double step = 0.0;
  int32_t rampLeft = 0;
  bool firstRead = true;
};

}  // namespace

void makeTuner(std::unique_ptr<Processor>& made) { made = std::make_unique<Tuner>(); }

}  // namespace zent::dsp
