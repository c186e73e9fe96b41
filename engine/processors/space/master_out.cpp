// "zent-master-out": the last stage of a master bus. A smoothed output gain
// (-24 to +24 dB, later changes ramped over 128 samples), then optionally a
// reduction to 16- or 24-bit words with triangular dither, plain or with
// error-feedback noise shaping tuned to the rate. A block whose output is not
// finite is silenced and the gain, shaping and dither restart.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "engine/foundations/maths/maths.h"
#include "engine/processors/block_processor.h"
#include "engine/processors/factories.h"
#include "engine/processors/signal.h"

namespace zent::dsp {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr uint32_t kSeed = 2654435769u;
constexpr int kMaxOrder = 12;
constexpr int kRampLength = 128;
constexpr double kFloorFactor = 0.06309573444801933;  // -24 dB

enum : int { kGain, kDither, kBits };
constexpr ParameterSpec kMasterOutParameters[] = {
    {"gain", 0.0, 0.0, ParameterKind::Continuous, -kInf, kInf},
    {"dither", 0.0, 0.0, ParameterKind::Continuous, -kInf, kInf},
    {"bits", 16.0, 16.0, ParameterKind::Continuous, -kInf, kInf},
};

// Error-feedback filters: the quantisation error reaches the output through
// 1 + c0 z^-1 + c1 z^-2 + ...
struct Shaping {
  int order;
  double c[kMaxOrder];
};
constexpr Shaping kShaping44100 = {12,
                                   {-2.2709507919626573, 2.576805115182283, -1.405463759001311,
                                    -0.09152435909746702, 0.8206218753792937, -0.41715639342654304,
                                    -0.17336300687574654, 0.38407131415338186, -0.1335315291546207,
                                    -0.0949310426213409, 0.12326677722343554, -0.032283763049546214}};
constexpr Shaping kShaping48000 = {12,
                                   {-2.3724884121900187, 2.575636564724154, -1.0978208159008787,
                                    -0.49948044314153167, 0.854826668410463, -0.07708302580775883,
                                    -0.4512715379471157, 0.28754179105197625, 0.15561025103917375,
                                    -0.26292440032648173, 0.1235992110657533, -0.004292346553228807}};
constexpr Shaping kShapingOther = {2, {-1.5, 0.8}};

// High rates: notches at 4 kHz and 14 kHz, (1 + a z^-1 + z^-2)(1 + b z^-1 + z^-2).
Shaping highRateShaping(double rate) {
  const double a = -2.0 * maths::cos(25132.741228718343 / rate);
  const double b = -2.0 * maths::cos(87964.5943005142 / rate);
  return Shaping{4, {a + b, 2.0 + a * b, a + b, 1.0}};
}

Shaping shapingFor(double rate) {
  if (rate == 44100.0) return kShaping44100;
  if (rate == 48000.0) return kShaping48000;
  if (rate < 80000.0) return kShapingOther;
  return highRateShaping(rate);
}

// floor(x) of a finite x without a library call; from 2^52 on every double
// is whole.
inline double wholeBelow(double x) {
  if (!(std::fabs(x) < 4503599627370496.0)) return x;
  const double t = static_cast<double>(static_cast<int64_t>(x));
  return t - static_cast<double>(t > x);  // no branch: the sign of x is random under dither
}

double gainFactor(double db) { return db < -24.0 ? kFloorFactor : std::pow(10.0, std::min(db, 24.0) / 20.0); }

class MasterOut final : public BlockProcessor {
 public:
  MasterOut() : BlockProcessor(kMasterOutParameters) {}

  void prepare(int maxFrames, double sampleRate) override {
    capacity = 0;
    if (!validSetup(maxFrames, sampleRate)) return;
    shaping = shapingFor(sampleRate);
    // A new rate brings its own shaping order at once, so the feedback never
    // mixes this rate's coefficients with another rate's.
    if (mode == 2 && activeOrder != shaping.order) {
      activeOrder = shaping.order;
      clearErrors();
    }
    for (std::vector<double>& b : buffers) b.assign(static_cast<size_t>(maxFrames), 0.0);
    finishPrepare(maxFrames);
  }

  void process(const InputBus* inputs, int inputCount, double* const* outputs, int outputChannels,
               int frames) override {
    if (!startBlock(outputs, outputChannels, frames)) return;
    const StereoSource source = busSource(inputs, inputCount, 0);
    copyFinite(source.left, buffers[0].data(), frames);
    copyFinite(source.mono ? source.left : source.right, buffers[1].data(), frames);
    const int written = std::min(outputChannels, 2);
    applyGain(outputs, written, frames);
    clearOutputs(outputs + written, outputChannels - written, frames);
    if (mode != 0) dither(outputs, written, frames);
    if (!outputsFinite(outputs, written, frames)) {
      clearOutputs(outputs, outputChannels, frames);
      factor = target;
      rampLeft = 0;
      clearErrors();
      generator = kSeed;
    }
  }

  int latency() const override { return 0; }

 private:
  void readParameters() override {
    const double newTarget = gainFactor(table.read(kGain));
    if (firstApplication) {
      factor = newTarget;
      firstApplication = false;
    } else if (newTarget != target) {
      rampLeft = kRampLength;
      step = (newTarget - factor) * 0.0078125;
    }
    target = newTarget;
    const double d = table.read(kDither);
    const int newMode = d == 1.0 ? 1 : d == 2.0 ? 2 : 0;
    const double newScale = table.read(kBits) == 24.0 ? 8388608.0 : 32768.0;
    if (newMode != mode || newScale != scale) {
      clearErrors();
      mode = newMode;
      scale = newScale;
      wordStep = 1.0 / scale;
      activeOrder = mode == 2 ? shaping.order : 0;
    }
  }

  void applyGain(double* const* outputs, int written, int frames) {
    if (rampLeft == 0 && factor == 1.0) {
      for (int c = 0; c < written; ++c) std::copy_n(buffers[c].data(), frames, outputs[c]);
      return;
    }
    for (int i = 0; i < frames; ++i) {
      if (rampLeft > 0) {
        factor = rampLeft == 1 ? target : factor + step;
        --rampLeft;
      }
      for (int c = 0; c < written; ++c) outputs[c][i] = buffers[c][i] * factor;
    }
  }

  // Xorshift32 (13, 17, 5): the next state over 2^32.
  static double draw(uint32_t& s) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s / 4294967296.0;
  }

  // Every sample to a word of the scale with triangular dither, left then
  // right, the error fed back through the shaping filter when one is active.
  void dither(double* const* outputs, int written, int frames) {
    uint32_t s = generator;
    const int order = activeOrder;
    const double top = scale - 1.0, bottom = -scale, words = scale, step = wordStep;
    for (int i = 0; i < frames; ++i) {
      for (int c = 0; c < written; ++c) {
        std::array<double, kMaxOrder>& e = errors[static_cast<size_t>(c)];
        const double x = finiteOrZero(static_cast<double>(static_cast<float>(outputs[c][i])));
        double u = x * words;
        for (int k = 0; k < order; ++k) u = u + shaping.c[k] * e[static_cast<size_t>(k)];
        const double r1 = draw(s);
        const double r2 = draw(s);
        const double f = r1 + u + r2 - 1.0;
        double q = wholeBelow(f);
        q += static_cast<double>(f - q >= 0.5);
        q = std::clamp(q, bottom, top);
        if (order > 0) {
          for (int k = order - 1; k > 0; --k) e[static_cast<size_t>(k)] = e[static_cast<size_t>(k) - 1];
          e[0] = std::clamp(q - u, -4.0, 4.0);
        }
        outputs[c][i] = q * step;
      }
    }
    generator = s;
  }

  void clearErrors() {
    for (auto& e : errors) e.fill(0.0);
  }

  double factor = 1.0, target = 1.0, step = 0.0;
  int rampLeft = 0;
  bool firstApplication = true;
  int mode = 0, activeOrder = 0;
  double scale = 32768.0;
  double wordStep = 1.0 / 32768.0;  // one word step, 1 / scale
  Shaping shaping = kShapingOther;
  std::array<std::array<double, kMaxOrder>, 2> errors{};  // newest first, per side
  uint32_t generator = kSeed;
  std::vector<double> buffers[2];  // the cleaned input
};

}  // namespace

void makeMasterOut(std::unique_ptr<Processor>& made) { made = std::make_unique<MasterOut>(); }

}  // namespace zent::dsp
