// "zent-desk": an analog console channel per side (desk_channel.h), unit
// tolerances from a serial number and high-passed crosstalk between the
// sides. Always delays by 12 samples; no meters.
#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "engine/foundations/maths/maths.h"
#include "engine/processors/block_processor.h"
#include "engine/processors/channel/desk_channel.h"
#include "engine/processors/factories.h"
#include "engine/processors/signal.h"

namespace zent::dsp {
namespace {

constexpr double kUnbounded = 1e308;
constexpr int kCrosstalkBlock = 128;  // longer blocks pass without crosstalk

enum : int { kModel, kRole, kDrive, kNoise, kSerial, kLoad, kLeak };
constexpr ParameterSpec kDeskParameters[] = {
    {"model", 0.0, 0.0, ParameterKind::Mode, 0.0, desk::deskModelCount - 1.0},
    {"role", 0.0, 0.0, ParameterKind::Switch, 0.0, 1.0},
    {"drive", 0.0, 0.0, ParameterKind::Continuous, -24.0, 36.0},
    {"noise", 0.0, 0.0, ParameterKind::Switch, 0.0, 1.0},
    {"serial", 0.0, 0.0, ParameterKind::Mode, -kUnbounded, kUnbounded},
    {"load", 8.0, 8.0, ParameterKind::Continuous, -kUnbounded, kUnbounded},
    {"leak", 0.0, 0.0, ParameterKind::Continuous, 0.0, kUnbounded},
};

// First-order high-pass at min(0.45 rate, 20 kHz), normalised to unit gain
// at 10 kHz: the path from one side into the other. At rates where 10 kHz
// is not below 0.45 rate the gain is normalised at 0.45 rate instead (at
// 10 kHz itself the filter's gain can be zero, e.g. at a 10 kHz rate).
struct Crosstalk {
  double b0 = 0.0, b1 = 0.0, a1 = 0.0;
  double leftX = 0.0, leftY = 0.0, rightX = 0.0, rightY = 0.0;

  void design(double rate) {
    const double k = std::tan(std::numbers::pi * std::min(0.45 * rate, 20000.0) / rate);
    const double t = 1.0 / (k + 1.0);
    a1 = (k - 1.0) / (k + 1.0);
    const double normalisedAt = std::min(10000.0, 0.45 * rate);
    const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * normalisedAt / rate);
    const double gain = std::abs(t * (1.0 - z1) / (1.0 + a1 * z1));
    b0 = t / gain;
    b1 = -t / gain;
    leftX = leftY = rightX = rightY = 0.0;
  }

  static double run(double x, double& lastX, double& lastY, double b0, double b1, double a1) {
    const double y = b0 * x + b1 * lastX - a1 * lastY;
    lastX = x;
    lastY = flushTiny(y);
    return y;
  }
};

class Desk final : public BlockProcessor {
 public:
  Desk() : BlockProcessor(kDeskParameters) {}

  size_t preparedBytes(int maxFrames, double) const override {
    return 4 * static_cast<size_t>(std::max(maxFrames, 0)) * sizeof(double);
  }

  void prepare(int maxFrames, double sampleRate) override {
    capacity = 0;
    if (!validSetup(maxFrames, sampleRate)) return;  // stays silent
    left.reset(sampleRate);
    right.reset(sampleRate);
    crosstalk.design(sampleRate);
    const size_t frames = static_cast<size_t>(std::max(maxFrames, 0));
    for (auto* v : {&mixedLeft, &mixedRight, &copyLeft, &copyRight}) v->assign(frames, 0.0);
    finishPrepare(maxFrames);
  }

  void process(const InputBus* inputs, int inputCount, double* const* outputs, int outputChannels,
               int frames) override {
    if (!startBlock(outputs, outputChannels, frames)) return;

    const StereoSource source = busSource(inputs, inputCount, 0);
    const double* srcLeft = nullptr;
    const double* srcRight = nullptr;
    if (source.left != nullptr) {
      copyFinite(source.left, copyLeft.data(), frames);
      srcLeft = copyLeft.data();
      if (!source.mono) {
        copyFinite(source.right, copyRight.data(), frames);
        srcRight = copyRight.data();
      }
    }

    if (outputChannels == 1) {
      left.process(srcLeft, outputs[0], frames);
    } else if (frames <= kCrosstalkBlock && leakOn && srcLeft != nullptr && srcRight != nullptr) {
      Crosstalk& x = crosstalk;
      for (int i = 0; i < frames; ++i) {
        const size_t at = static_cast<size_t>(i);
        const double fromRight = Crosstalk::run(srcRight[i], x.rightX, x.rightY, x.b0, x.b1, x.a1);
        const double fromLeft = Crosstalk::run(srcLeft[i], x.leftX, x.leftY, x.b0, x.b1, x.a1);
        mixedLeft[at] = srcLeft[i] + leakAmount * fromRight;
        mixedRight[at] = srcRight[i] + leakAmount * fromLeft;
      }
      left.process(mixedLeft.data(), outputs[0], frames);
      right.process(mixedRight.data(), outputs[1], frames);
    } else {
      left.process(srcLeft, outputs[0], frames);
      right.process(source.mono ? srcLeft : srcRight, outputs[1], frames);
    }
    clearBeyondStereo(outputs, outputChannels, frames);

    const int written = std::min(outputChannels, 2);
    if (!outputsFinite(outputs, written, frames)) {
      clearOutputs(outputs, written, frames);
      left.clearSignal();
      right.clearSignal();
    }
  }

  int latency() const override { return desk::deskLatency; }

 private:
  void readParameters() override {
    const int model = table.mode(kModel);
    const int role = table.on(kRole) ? 1 : 0;
    const double t = 2.0 * table.read(kSerial);
    desk::DeskSettings settings;
    settings.driveDb = table.read(kDrive);
    settings.noise = table.on(kNoise);
    settings.load = table.read(kLoad);
    // Seeds 2n and 2n + 1. The right seed is the left one plus 1 (wrapping),
    // which is ToUint32(t + 1) for every t below 2^53 and keeps the sides
    // apart where t + 1 would round back to t.
    settings.seed = zent::maths::toUint32(t);
    left.configure(model, role, settings);
    settings.seed += 1u;
    right.configure(model, role, settings);
    leakAmount = table.read(kLeak);
    leakOn = leakAmount > 0.0;
  }

  desk::DeskChannel left;
  desk::DeskChannel right;
  double leakAmount = 0.0;
  Crosstalk crosstalk;
  bool leakOn = false;
  std::vector<double> mixedLeft, mixedRight, copyLeft, copyRight;
};

}  // namespace

void makeDesk(std::unique_ptr<Processor>& made) { made = std::make_unique<Desk>(); }

}  // namespace zent::dsp
