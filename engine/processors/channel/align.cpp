// "zent-align": a whole-sample delay for up to two channels, fixed at
// prepare and reported as latency.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "engine/processors/factories.h"
#include "engine/processors/signal.h"

namespace zent::dsp {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

enum : int { kSamples };
constexpr ParameterSpec kAlignParameters[] = {
    {"samples", kNaN, 0.0, ParameterKind::Mode, 1.0, 960000.0},
};

class Align final : public Processor {
 public:
  Align() : Processor(kAlignParameters) {}

  // Only prepare reads "samples"; the block size and rate do not matter.
  void prepare(int, double) override {
    delay = table.mode(kSamples);
    table.changed = false;
    ringLeft.assign(static_cast<size_t>(delay), 0.0);
    ringRight.assign(static_cast<size_t>(delay), 0.0);
    writePos = 0;
  }

  void process(const InputBus* inputs, int inputCount, double* const* outputs, int outputChannels,
               int frames) override {
    if (outputChannels < 1 || frames < 1) return;
    if (ringLeft.empty()) {  // not prepared
      clearOutputs(outputs, std::min(outputChannels, 2), frames);
      return;
    }
    const StereoSource source = busSource(inputs, inputCount, 0);
    double* out0 = outputs[0];
    double* out1 = outputChannels >= 2 ? outputs[1] : nullptr;
    for (int i = 0; i < frames; ++i) {
      const size_t at = static_cast<size_t>(writePos);
      out0[i] = ringLeft[at];
      if (out1 != nullptr) out1[i] = ringRight[at];
      ringLeft[at] = source.left != nullptr ? finiteOrZero(source.left[i]) : 0.0;
      ringRight[at] = source.right != nullptr ? finiteOrZero(source.right[i]) : 0.0;
      if (++writePos == delay) writePos = 0;
    }
  }

  int latency() const override { return delay; }

 private:
  int32_t delay = 1;
  std::vector<double> ringLeft;
  std::vector<double> ringRight;
  int32_t writePos = 0;
};

}  // namespace

void makeAlign(std::unique_ptr<Processor>& made) { made = std::make_unique<Align>(); }

}  // namespace zent::dsp
