// "zent-pre": the preamp. One of six analog preamp models per channel, with
// drive, pad, input load, high-pass, polarity, noise floor, output level,
// unit serial and engine (1: single rate, latency 12; 2 and 3: 16x
// oversampled, latency 87, 3 with dynamic bias). Publishes four meter
// values: drive level (dBu), sag (dB), input and output peaks (dBFS).
#include <cmath>
#include <limits>

#include "engine/processors/enhancers/preamp_processor.h"
#include "engine/processors/factories.h"
#include "engine/processors/signal.h"
#include "engine/processors/stereo_input.h"

namespace zent::dsp {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

enum : int { kModel, kGain, kPad, kZ, kHpf, kPolarity, kNoise, kOut, kSerial, kEngine };
// The channel reads every value itself; the table only stands in the
// default for a non-finite value.
constexpr ParameterSpec kPreParameters[] = {
    {"model", 0.0, 0.0, ParameterKind::Continuous, -kInf, kInf},
    {"gain", 0.0, 0.0, ParameterKind::Continuous, -kInf, kInf},
    {"pad", 0.0, 0.0, ParameterKind::Continuous, -kInf, kInf},
    {"z", 1.0, 1.0, ParameterKind::Continuous, -kInf, kInf},
    {"hpf", 0.0, 0.0, ParameterKind::Continuous, -kInf, kInf},
    {"polarity", 0.0, 0.0, ParameterKind::Continuous, -kInf, kInf},
    {"noise", 0.0, 0.0, ParameterKind::Continuous, -kInf, kInf},
    {"out", 0.0, 0.0, ParameterKind::Continuous, -kInf, kInf},
    {"serial", 7.0, 7.0, ParameterKind::Continuous, -kInf, kInf},
    {"engine", 1.0, 1.0, ParameterKind::Continuous, -kInf, kInf},
};

class Pre final : public PreampProcessor<4> {
 public:
  Pre() : PreampProcessor(kPreParameters) {}

  size_t preparedBytes(int maxFrames, double) const override { return channelBytes(maxFrames); }

  void prepare(int maxFrames, double sampleRate) override {
    if (prepareChannels(maxFrames, sampleRate, maxFrames)) finishPrepare(maxFrames);
  }

  void process(const InputBus* inputs, int inputCount, double* const* outputs, int outputChannels,
               int frames) override {
    if (!startBlock(outputs, outputChannels, frames)) return;
    const bool mono = outputChannels == 1;
    clearBeyondStereo(outputs, outputChannels, frames);
    const StereoInput in = conditionInput(inputs, inputCount, frames, dry);
    if (in.silent && pair.quiescent(mono)) {
      pair.skipSilent(outputs, mono, frames);
    } else {
      pair.process(in.sources, outputs, mono, frames);
      if (pair.guard(outputs, outputChannels, frames)) pair.trackPeaks(in.sources, outputs, mono, frames);
    }
    endBlock(mono, frames);
  }

  int latency() const override {
    const double engine = roundHalfUp(table.read(kEngine));
    return engine == 2.0 || engine == 3.0 ? PreampShaper::kOversampledLatency : PreampShaper::kSingleRateLatency;
  }

 private:
  void readParameters() override {
    pair.configure({table.read(kModel), table.read(kGain), table.read(kPad), table.read(kZ), table.read(kHpf),
                    table.read(kPolarity), table.read(kNoise), table.read(kOut), 0.0, table.read(kEngine)},
                   table.read(kSerial));
  }

  std::array<double, 4> meterValues() override { return pair.takeMeters(stereo); }
};

}  // namespace

void makePre(std::unique_ptr<Processor>& made) { made = std::make_unique<Pre>(); }

}  // namespace zent::dsp
