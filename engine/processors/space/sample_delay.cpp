// "zent-sample-delay": each channel delayed by a whole number of samples, set
// in samples or milliseconds, the right channel linked to the left or set on
// its own. A change of delay crossfades over 128 samples from the old read
// to the new one. Reports no latency: the delay is the effect.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "engine/processors/block_processor.h"
#include "engine/processors/factories.h"
#include "engine/processors/signal.h"

namespace zent::dsp {
namespace {

constexpr double kUnbounded = 1e308;
constexpr int kFade = 128;
// Samples beyond single precision are stored at its largest value, not as
// infinities.
constexpr double kFloatMax = std::numeric_limits<float>::max();

enum : int { kUnit, kLink, kSamplesLeft, kSamplesRight, kMsLeft, kMsRight };
constexpr ParameterSpec kSampleDelayParameters[] = {
    {"unit", 0.0, 0.0, ParameterKind::Mode, 0.0, 1.0},
    {"link", 1.0, 1.0, ParameterKind::SwitchFromHalf, 0.0, 1.0},
    {"smpL", 0.0, 0.0, ParameterKind::Continuous, -kUnbounded, kUnbounded},
    {"smpR", 0.0, 0.0, ParameterKind::Continuous, -kUnbounded, kUnbounded},
    {"msL", 0.0, 0.0, ParameterKind::Continuous, -kUnbounded, kUnbounded},
    {"msR", 0.0, 0.0, ParameterKind::Continuous, -kUnbounded, kUnbounded},
};

// The delay line of one channel and its crossfade between two reads.
struct DelayChannel {
  std::vector<float> line;
  int target = 0;
  int current = 0;
  int previous = 0;  // the delay being faded out
  int fade = 0;      // samples of crossfade left
};

// The longest delay at a rate, and the line that holds it with a block's
// reach beyond it (a power of two).
int longestDelay(double rate) { return static_cast<int>(std::max(std::ceil(rate), 192000.0)); }
int lineLength(double rate) {
  int length = 1;
  while (length < longestDelay(rate) + 130) length *= 2;
  return length;
}

class SampleDelay final : public BlockProcessor {
 public:
  SampleDelay() : BlockProcessor(kSampleDelayParameters) {}

  void prepare(int maxFrames, double sampleRate) override {
    capacity = 0;
    if (!validSetup(maxFrames, sampleRate)) return;
    rate = sampleRate;
    maxDelay = longestDelay(rate);
    const int length = lineLength(rate);
    mask = length - 1;
    for (DelayChannel& c : channels) c.line.assign(static_cast<size_t>(length), 0.0f);
    scratch.assign(static_cast<size_t>(maxFrames), 0.0);
    for (std::vector<double>& copy : copies) copy.assign(static_cast<size_t>(maxFrames), 0.0);
    writeIndex &= mask;
    firstRead = true;
    finishPrepare(maxFrames);
  }

  size_t preparedBytes(int maxFrames, double sampleRate) const override {
    return std::size(channels) * bytesOf<float>(static_cast<size_t>(lineLength(sampleRate))) +
           (1 + std::size(copies)) * bytesOf<double>(static_cast<size_t>(std::max(maxFrames, 0)));
  }

  void process(const InputBus* inputs, int inputCount, double* const* outputs, int outputChannels,
               int frames) override {
    if (!startBlock(outputs, outputChannels, frames)) return;

    const StereoSource source = busSource(inputs, inputCount, 0);
    bool silent = true;
    if (source.left != nullptr) {
      for (int i = 0; i < frames && silent; ++i) silent = source.left[i] == 0.0 && source.right[i] == 0.0;
    }
    if (silent) {
      const bool settled = channels[0].fade == 0 && channels[1].fade == 0 &&
                           channels[0].current == channels[0].target && channels[1].current == channels[1].target;
      if (silentFrames >= maxDelay && settled) {
        clearOutputs(outputs, outputChannels, frames);
        return;
      }
    }
    copyFinite(source.left, copies[0].data(), frames);
    copyFinite(source.right, copies[1].data(), frames);

    runChannel(channels[0], copies[0].data(), outputs[0], frames);
    runChannel(channels[1], copies[1].data(), outputChannels >= 2 ? outputs[1] : scratch.data(), frames);
    clearBeyondStereo(outputs, outputChannels, frames);
    writeIndex = (writeIndex + frames) & mask;
    silentFrames = silent ? silentFrames + frames : 0.0;
  }

  int latency() const override { return 0; }

 private:
  // The delay in samples of one channel from its samples or ms parameter:
  // rounded half up, clamped to 0 .. maxDelay.
  int delayOf(int samplesIndex, int msIndex) const {
    const double x = table.mode(kUnit) >= 1 ? table.read(msIndex) * rate / 1000.0 : table.read(samplesIndex);
    double whole = std::floor(x);
    if (x - whole >= 0.5) whole += 1.0;
    return static_cast<int>(std::clamp(whole, 0.0, static_cast<double>(maxDelay)));
  }

  void readParameters() override {
    const int left = delayOf(kSamplesLeft, kMsLeft);
    channels[0].target = left;
    channels[1].target = table.on(kLink) ? left : delayOf(kSamplesRight, kMsRight);
    if (firstRead) {
      for (DelayChannel& c : channels) c.current = c.target;
      firstRead = false;
    }
    silentFrames = 0.0;
  }

  void runChannel(DelayChannel& c, const double* in, double* out, int frames) const {
    float* line = c.line.data();
    int w = writeIndex;
    for (int j = 0; j < frames; ++j) {
      line[w] = static_cast<float>(std::clamp(in[j], -kFloatMax, kFloatMax));
      if (c.fade == 0 && c.target != c.current) {
        c.previous = c.current;
        c.current = c.target;
        c.fade = kFade;
      }
      double y = line[(w - c.current) & mask];
      if (c.fade == 1) {
        c.fade = 0;
      } else if (c.fade > 1) {
        const double a = (kFade + 1 - c.fade) / static_cast<double>(kFade);
        --c.fade;
        y = a * y + (1.0 - a) * line[(w - c.previous) & mask];
      }
      out[j] = y;
      w = (w + 1) & mask;
    }
  }

  double rate = 48000.0;
  int maxDelay = 192000;
  int mask = 0;
  DelayChannel channels[2];
  std::vector<double> scratch;    // the right channel's output when only one output is given
  std::vector<double> copies[2];  // the input, non-finite samples as 0
  int writeIndex = 0;
  bool firstRead = true;
  double silentFrames = 0.0;
};

}  // namespace

void makeSampleDelay(std::unique_ptr<Processor>& made) { made = std::make_unique<SampleDelay>(); }

}  // namespace zent::dsp
