// "zent-gate": a noise gate and downward expander with look-ahead.
//
// A peak detector on the signal or the key (optionally band-limited by a
// side-chain high-pass and low-pass) drives one gain for both channels. At
// ratio 50 and above it is a gate with hysteresis and hold that switches
// between unity and the floor (-range dB); below 50 an expander whose
// reduction is (threshold - level) x (ratio - 1), at most the range. Duck
// turns the action round; listen outputs the filtered side chain. The
// signal is delayed by "look" (at most 2047 samples, at float precision), and
// a change of "look" cross-fades to the new delay over 20 ms.
//
// Three meter values: the largest gain reduction (dB), the gate state (1
// open, 0 closed) and the detector level (dB).
#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <vector>

#include "engine/foundations/filters/biquad.h"
#include "engine/processors/dynamics_parts.h"
#include "engine/processors/factories.h"
#include "engine/processors/metered_dynamics.h"
#include "engine/processors/signal.h"
#include "engine/processors/smoothed.h"

namespace zent::dsp {
namespace {

constexpr double kBig = 1e308;
constexpr double kDb = 8.685889638065035;  // dB per neper
constexpr double kButterworthQ = 0.7071067811865476;
constexpr ParameterKind kCont = ParameterKind::Continuous;
constexpr ParameterKind kSwitch = ParameterKind::Switch;

enum : int { kThresh, kRange, kRatio, kAttack, kHold, kRelease, kHyst, kHpf, kLpf, kKey, kListen, kMix, kLook, kDuck };

constexpr ParameterSpec kGateParameters[] = {
    {"thresh", -40.0, -40.0, kCont, -kBig, kBig},
    {"range", 60.0, 60.0, kCont, 0.0, 90.0},
    {"ratio", 100.0, 100.0, kCont, 1.0, 100.0},
    {"attack", 0.5, 0.5, kCont, 0.02, kBig},
    {"hold", 40.0, 40.0, kCont, 0.0, kBig},
    {"release", 120.0, 120.0, kCont, 2.0, kBig},
    {"hyst", 4.0, 4.0, kCont, 0.0, 24.0},
    {"hpf", 20.0, 20.0, kCont, -kBig, kBig},
    {"lpf", 20000.0, 20000.0, kCont, -kBig, kBig},
    {"key", 0.0, 0.0, kSwitch, 0.0, 1.0},
    {"listen", 0.0, 0.0, kSwitch, 0.0, 1.0},
    {"mix", 1.0, 1.0, kCont, 0.0, 1.0},
    {"look", 0.0, 0.0, kCont, 0.0, 10.0},
    {"duck", 0.0, 0.0, kSwitch, 0.0, 1.0},
};

constexpr int kRing = 2048;
constexpr int kLongestLook = kRing - 1;
constexpr double kGateRatio = 50.0;

double coefficient(double ms, double rate) { return std::exp(-1.0 / (ms / 1000.0 * rate)); }

// Samples of a time in ms: floor(ms / 1000 x rate + 0.5), at most `most`.
int samplesOf(double ms, double rate, int most) {
  return static_cast<int>(std::min(std::floor(ms / 1000.0 * rate + 0.5), static_cast<double>(most)));
}

class Gate final : public MeteredDynamics<3> {
 public:
  Gate() : MeteredDynamics(kGateParameters) {}

  void process(const InputBus* inputs, int inputCount, double* const* outputs, int outputChannels,
               int frames) override {
    if (!startBlock(outputs, outputChannels, frames)) return;
    const bool silent = input.take(inputs, inputCount, frames, keyOn);

    if (silent && silentSamples >= kRing && atRest()) {
      const double g = restingGain();
      if (smoothed(gain, g) == gain) {
        delay.jumpToTarget();
        for (Section* f : filters) f->clear();
        noteReduction();
        skipBlock(outputs, outputChannels, frames);
        return;
      }
    }

    delay.beginBlock();
    const double* keyLeft = input.keyUsed ? input.keyLeft.data() : input.left.data();
    const double* keyRight = input.keyUsed ? input.keyRight.data() : input.right.data();
    double* const outLeft = outputs[0];
    double* const outRight = outputChannels >= 2 ? outputs[1] : outputs[0];
    for (int i = 0; i < frames; ++i) {
      const double m = mix.advance();
      const double x[2] = {input.left[static_cast<size_t>(i)], input.right[static_cast<size_t>(i)]};
      delay.write(x[0], x[1]);
      double late[2];
      for (int c = 0; c < 2; ++c) late[c] = !delay.fading() && delay.delay() == 0 ? x[c] : delay.read(c, 0);
      delay.advance();

      double side[2] = {keyLeft[i], keyRight[i]};
      for (int c = 0; c < 2; ++c) {
        if (highPassOn) side[c] = highPass[c].run(side[c]);
        if (lowPassOn) side[c] = lowPass[c].run(side[c]);
      }
      const double p = std::max(std::fabs(side[0]), std::fabs(side[1]));
      envelope = (envelope - p) * (p > envelope ? detectorAttack : detectorRelease) + p;
      const double level = std::log(envelope + 1e-9) * kDb;

      gain = smoothed(gain, aim(targetGain(level)));
      noteReduction();

      double y[2];
      for (int c = 0; c < 2; ++c) {
        if (listenOn) {
          y[c] = side[c];
        } else {
          const double wet = gain * late[c];
          y[c] = m < 1.0 ? (1.0 - m) * late[c] + m * wet : wet;
        }
      }
      outLeft[i] = y[0];
      outRight[i] = y[1];
    }
    if (envelope < 1e-20) envelope = 0.0;
    finishBlock(outputs, outputChannels, frames, silent);
  }

  int latency() const override { return samplesOf(table.read(kLook), rate, kLongestLook); }

 private:
  size_t preparedBytes(int maxFrames, double) const override {
    return CrossfadeDelayOf<float>::bytesFor(kRing) + KeyedInput::bytesFor(maxFrames);
  }

  void prepareFor(int maxFrames) override {
    delay.prepare(kRing, rate);
    input.prepare(maxFrames);
  }

  void refresh() override {
    threshold = table.read(kThresh);
    range = table.read(kRange);
    floorGain = std::pow(10.0, -range / 20.0);
    ratio = table.read(kRatio);
    attack = coefficient(table.read(kAttack), rate);
    holdLength = samplesOf(table.read(kHold), rate, INT_MAX);
    release = coefficient(table.read(kRelease), rate);
    hysteresis = table.read(kHyst);
    detectorAttack = std::exp(-1.0 / (0.0004 * rate));
    detectorRelease = std::exp(-1.0 / (0.012 * rate));
    const double hpf = table.read(kHpf);
    highPassOn = hpf > 21.0;
    if (highPassOn) {
      designHighPass(highPass[0].c.data(), rate, hpf, kButterworthQ);
      highPass[1].c = highPass[0].c;
    }
    const double lpf = table.read(kLpf);
    lowPassOn = lpf < 19000.0;
    if (lowPassOn) {
      designLowPass(lowPass[0].c.data(), rate, lpf, kButterworthQ);
      lowPass[1].c = lowPass[0].c;
    }
    keyOn = table.on(kKey);
    listenOn = table.on(kListen);
    duckOn = table.on(kDuck);
    delay.setTarget(samplesOf(table.read(kLook), rate, kLongestLook));
    if (firstRead) delay.jumpToTarget();
    retarget(mix, table.read(kMix));
  }

  void publishMeters() override {
    meters.publish({largestReduction, open ? 1.0 : 0.0, kDb * std::log(envelope + 1e-9)});
    largestReduction = 0.0;
  }

  // The gain computer: the target gain at this detector level; moves the
  // gate state on.
  double targetGain(double level) {
    if (ratio >= kGateRatio) {
      if (!open) {
        if (level > threshold) {
          open = true;
          holdCount = holdLength;
        }
      } else if (level > threshold - hysteresis) {
        holdCount = holdLength;
      } else if (holdCount > 0) {
        --holdCount;
      } else {
        open = false;
      }
      return open ? 1.0 : floorGain;
    }
    const double z = expansion(threshold - level);
    open = z < 0.5;
    return std::exp(z / -kDb);
  }
  // The expander's reduction in dB for a level `below` dB under the threshold.
  double expansion(double below) const { return below > 0.0 ? std::min(below * (ratio - 1.0), range) : 0.0; }
  // What the gain moves toward for a target gain g.
  double aim(double g) const { return duckOn ? floorGain / g : g; }
  // One smoothing step from gain toward h.
  double smoothed(double current, double h) const {
    const bool rising = duckOn ? current > h : h > current;
    return (current - h) * (rising ? attack : release) + h;
  }
  // The gain at which the smoothing rests with nothing at the detector.
  double restingGain() const {
    if (ratio >= kGateRatio) return aim(floorGain);
    return aim(std::pow(10.0, -expansion(threshold + 179.99999999999997) / 20.0));
  }
  bool atRest() const {
    if (envelope != 0.0 || mix.count > 0 || delay.fading()) return false;
    if (ratio >= kGateRatio && (open || holdCount != 0)) return false;
    for (int c = 0; c < 2; ++c) {
      if (highPassOn && !highPass[c].quiet()) return false;
      if (lowPassOn && !lowPass[c].quiet()) return false;
    }
    return true;
  }
  void noteReduction() { largestReduction = std::max(largestReduction, -kDb * std::log(gain + 1e-9)); }

  void resetAfterFault() override {
    for (Section* f : filters) f->clear();
    delay.clear();
    delay.jumpToTarget();
    envelope = 0.0;
    open = false;
    holdCount = 0;
    gain = restingGain();
    mix.settle();
    largestReduction = 0.0;
  }

  Section highPass[2], lowPass[2];
  Section* const filters[4] = {&highPass[0], &lowPass[0], &highPass[1], &lowPass[1]};
  CrossfadeDelayOf<float> delay;
  KeyedInput input;
  double envelope = 0.0;
  bool open = false;
  int holdCount = 0;
  double gain = 1.0;
  double largestReduction = 0.0;
  Smoothed mix{1.0, 1.0, 0.0, 0};

  double threshold = -40.0, range = 60.0, floorGain = 0.001, ratio = 100.0;
  double attack = 0.0, release = 0.0, hysteresis = 4.0;
  double detectorAttack = 0.0, detectorRelease = 0.0;
  int holdLength = 0;
  bool keyOn = false, listenOn = false, highPassOn = false, lowPassOn = false, duckOn = false;
};

}  // namespace

void makeGate(std::unique_ptr<Processor>& made) { made = std::make_unique<Gate>(); }

}  // namespace zent::dsp
