// "zent-crush": bit and sample-rate reduction.
//
// Each frame decides, with a jittered period, whether to take a new sample;
// a taken sample is quantised to a continuous bit depth (round half up, no
// clipping) and held. White noise and decaying crackle are added, an optional
// low-pass ("tone") smooths the result, which is mixed with the dry input and
// scaled by the output gain. No latency. Every random number comes from one
// generator seeded 424242 and drawn three times per frame (a fourth and fifth
// for crackle), also while idle, so a render repeats bit for bit.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/foundations/filters/biquad.h"
#include "engine/processors/block_processor.h"
#include "engine/processors/colour/settling_section.h"
#include "engine/processors/factories.h"
#include "engine/processors/signal.h"
#include "engine/processors/smoothed.h"

namespace zent::dsp {
namespace {

constexpr double kBig = 1e308;
constexpr ParameterKind kCont = ParameterKind::Continuous;
// Length of the glides in frames. readParameters writes its reciprocal as 0.0078125, so the two
// must change together.
constexpr int kGlideSteps = 128;

// Indices into kCrushParameters; both must keep the same order.
enum : int { kBits, kRate, kJitter, kNoise, kCrackle, kTone, kMix, kOut };

constexpr ParameterSpec kCrushParameters[] = {
    {"bits", 12.0, 12.0, kCont, 1.0, 16.0},
    {"rate", 4.0, 4.0, kCont, 1.0, 64.0},
    {"jitter", 0.0, 0.0, kCont, 0.0, 1.0},
    {"noise", 0.0, 0.0, kCont, 0.0, 1.0},
    {"crackle", 0.0, 0.0, kCont, 0.0, 1.0},
    {"tone", 12000.0, 12000.0, kCont, 500.0, 20000.0},
    {"mix", 1.0, 1.0, kCont, 0.0, 1.0},
    {"out", 0.0, 0.0, kCont, -kBig, kBig},
};

// True when every sample is +0.0: a negative zero or a NaN is sound.
bool positiveZeros(const double* x, int frames) {
  for (int i = 0; i < frames; ++i) {
    if (!(x[i] == 0.0) || std::signbit(x[i])) return false;
  }
  return true;
}

class Crush final : public BlockProcessor {
 public:
  Crush() : BlockProcessor(kCrushParameters) {}

  void prepare(int maxFrames, double sampleRate) override {
    capacity = 0;
    if (!validSetup(maxFrames, sampleRate)) return;
    rate = sampleRate;
    for (std::vector<double>& v : inputCopy) v.assign(static_cast<size_t>(maxFrames), 0.0);
    // Makes the next readParameters jump to its values rather than glide from old ones.
    firstBlock = true;
    finishPrepare(maxFrames);
  }

  int latency() const override { return 0; }

  void process(const InputBus* inputs, int inputCount, double* const* outputs, int outputChannels,
               int frames) override {
    if (!startBlock(outputs, outputChannels, frames)) return;
    clearBeyondStereo(outputs, outputChannels, frames);
    const int written = std::min(outputChannels, 2);
    const InputBus* bus = inputs != nullptr && inputCount >= 1 ? &inputs[0] : nullptr;
    const int channels = bus != nullptr && bus->channels != nullptr ? std::min(bus->channelCount, 2) : 0;
    bool silent = true;
    for (int c = 0; c < channels && silent; ++c) silent = positiveZeros(bus->channels[c], frames);
    // Silent input takes the short path only when idle() finds no glide, noise, held value or
    // filter tail left.
    if (silent && idle()) {
      runIdle(outputs, written, frames);
      return;
    }
    const double* sources[2] = {nullptr, nullptr};
    for (int c = 0; c < channels; ++c) {
      // Frames read from these copies, so outputs may share memory with the inputs and the dry
      // part stays intact.
      copyFinite(bus->channels[c], inputCopy[c].data(), frames);
      sources[c] = inputCopy[c].data();
    }
    if (channels == 1) sources[1] = sources[0];
    for (int m = 0; m < frames; ++m) runFrame(sources, outputs, written, m);
    // A non-finite value could circulate in the tone filter for good, so the whole block is
    // silenced and the signal state reset.
    if (!outputsFinite(outputs, written, frames)) {
      clearOutputs(outputs, written, frames);
      resetSignal();
    }
  }

 private:
  double draw() {
    // The state wraps modulo 2^32, and the result runs from 0 up to but not including 1.
    rngState = rngState * 1664525u + 1013904223u;
    return rngState * 0x1p-32;
  }

  // With 3 bits levels is 4: 0.3 becomes 1.2, rounds to 1 and returns 0.25. Halfway values go up,
  // so -1.5 steps become -1. A negative input that rounds to zero keeps its sign.
  double quantise(double x) const {
    const double v = x * levels;
    double r = std::floor(v);
    if (v - r >= 0.5) r += 1;
    if (r == 0 && std::signbit(v)) r = -0.0;
    return r / levels;
  }

  // Takes a new sample this frame: advances the phase by one frame against
  // a jittered period (one draw).
  bool tick() {
    phase += 1;
    // Full jitter scales the period by 0.4 to 1.6. The draw happens even without jitter, which
    // keeps the random sequence independent of the setting.
    const double period = ((draw() - 0.5) * jitterAmount * 1.2 + 1) * periodFrames;
    if (phase < period) return false;
    // Keeping the remainder holds the average rate for fractional periods: without jitter, 2.5
    // takes samples at frames 3, 5, 8 and 10.
    phase -= period;
    return true;
  }

  bool coefficientsGliding() const { return coeffSteps > 0; }

  bool idle() const {
    if (mix.count > 0 || noise.count > 0 || crackle.count > 0 || coefficientsGliding() || gainSteps > 0) return false;
    if (noise.current != 0 || crackle.current != 0 || held[0] != 0 || held[1] != 0) return false;
    return !toneActive || (tone[0].z1 == 0 && tone[0].z2 == 0 && tone[1].z1 == 0 && tone[1].z2 == 0);
  }

  void runIdle(double* const* outputs, int written, int frames) {
    bool ticked = false;
    for (int m = 0; m < frames; ++m) {
      // One draw in tick and two here match runFrame's three, so the generator and the phase stand
      // where a full run would leave them.
      ticked |= tick();
      draw();
      draw();
    }
    // idle() also accepts a held negative zero; taking a silent sample would have replaced it with
    // +0.0.
    if (ticked) held[0] = held[1] = 0;
    if (toneActive) tone[0].clear(), tone[1].clear();
    gainCurrent = gainTarget;
    clearOutputs(outputs, written, frames);
  }

  void runFrame(const double* const* sources, double* const* outputs, int written, int m) {
    const double mixNow = mix.advance(), noiseNow = noise.advance(), crackleNow = crackle.advance();
    const bool gainMoving = gainSteps > 0;
    if (gainMoving) gainCurrent += gainStep;
    if (coefficientsGliding()) {
      for (int k = 0; k < 5; ++k) {
        // The last step takes the design itself. Rounding left by the additions would otherwise
        // make readParameters see a difference and start another glide.
        const double v = coeffSteps == 1 ? toneDesign[k] : tone[0].c[k] + coeffStep[k];
        tone[0].c[k] = tone[1].c[k] = v;
      }
      --coeffSteps;
    }
    // Both channels share this decision and the crackle below, but draw separate noise. The order
    // of the draws is part of the result, so moving one changes the render.
    const bool take = tick();
    double k = 0;
    if (crackleNow > 0) {
      double c = crackleState;
      // The second draw happens just on a hit. At full crackle and 48000 Hz a hit comes about 5.8
      // times a second, starts at up to 0.3 after the 0.6 factor, and falls to 0.72 of itself each
      // frame.
      if (crackleNow * 0.00012 > draw()) c = (draw() * 2 - 1) * 0.5;
      crackleState = flushTiny(c * 0.72);
      k = c * 0.6;
    }
    const double x0 = sources[0] != nullptr ? sources[0][m] : 0.0;
    if (take) held[0] = quantise(x0);
    double y0 = ((draw() * 2 - 1) * noiseNow + held[0]) + k;
    if (toneActive) y0 = tone[0].run(y0);
    outputs[0][m] = (y0 * mixNow + x0 * (1 - mixNow)) * gainCurrent;
    const double x1 = sources[1] != nullptr ? sources[1][m] : 0.0;
    if (take) held[1] = quantise(x1);
    double y1 = k + ((draw() * 2 - 1) * noiseNow + held[1]);
    if (toneActive) y1 = tone[1].run(y1);
    // With one output channel both writes reach outputs[0], and this later one stays.
    outputs[written - 1][m] = (y1 * mixNow + x1 * (1 - mixNow)) * gainCurrent;
    if (gainMoving) --gainSteps;
    // Lands on the exact target, free of accumulated rounding.
    if (gainSteps == 0) gainCurrent = gainTarget;
  }

  void readParameters() override {
    bitsValue = table.read(kBits);
    levels = std::exp2(bitsValue - 1);
    periodFrames = table.read(kRate);
    jitterAmount = table.read(kJitter);
    const double crackleValue = table.read(kCrackle), mixValue = table.read(kMix);
    const double noiseValue = table.read(kNoise) * 0.004;
    const double toneHz = table.read(kTone);
    toneActive = toneHz < 19000;
    designLowPass(toneDesign.data(), rate, toneHz, 0.7071067811865476);
    if (firstBlock) {
      tone[0].c = tone[1].c = toneDesign;
      mix.jump(mixValue);
      noise.jump(noiseValue);
      crackle.jump(crackleValue);
    } else {
      // Both sections share coefficients, so comparing tone[0] suffices. A glide under way
      // restarts from the current values toward the newest design.
      if (tone[0].c != toneDesign || coefficientsGliding()) {
        for (int k = 0; k < 5; ++k) coeffStep[k] = (toneDesign[k] - tone[0].c[k]) * 0.0078125;
        coeffSteps = kGlideSteps;
      }
      mix.glide(mixValue, kGlideSteps);
      noise.glide(noiseValue, kGlideSteps);
      crackle.glide(crackleValue, kGlideSteps);
    }
    gainTarget = std::pow(10.0, table.read(kOut) / 20);
    if (firstBlock) {
      gainCurrent = gainTarget;
      firstBlock = false;
    } else {
      // Starts from the current gain, so a change during a glide causes no jump.
      gainStep = (gainTarget - gainCurrent) * 0.0078125;
      gainSteps = kGlideSteps;
    }
  }

  // Drops held and filtered sound and cuts the tone and gain glides short at their targets. phase
  // and rngState are left alone, so timing and random sequence continue.
  void resetSignal() {
    tone[0].clear();
    tone[1].clear();
    held[0] = held[1] = 0;
    tone[0].c = tone[1].c = toneDesign;
    coeffSteps = 0;
    crackleState = 0;
    gainCurrent = gainTarget;
    gainSteps = 0;
    mix.settle();
    noise.settle();
    crackle.settle();
  }

  double rate = 48000.0;
  double held[2] = {};
  double phase = 0;
  SettlingSection tone[2];
  std::array<double, 5> toneDesign{};
  std::array<double, 5> coeffStep{};
  int coeffSteps = 0;
  std::uint32_t rngState = 424242;
  double crackleState = 0;
  double gainCurrent = 1, gainStep = 0, gainTarget = 1;
  int gainSteps = 0;
  Smoothed mix, noise, crackle;
  bool firstBlock = true;
  double bitsValue = 12, levels = 2048, periodFrames = 4, jitterAmount = 0;
  bool toneActive = true;
  std::vector<double> inputCopy[2];
};

}  // namespace

void makeCrush(std::unique_ptr<Processor>& made) { made = std::make_unique<Crush>(); }

}  // namespace zent::dsp
