// "zent-width": stereo width. Mid and side gains, a width factor on the side,
// a bass mono-maker (a fourth-order Linkwitz-Riley split whose low band is
// summed to mono), balance, a rotation of the field by up to 45 degrees and
// a pseudo-stereo side made of the mid delayed and high-passed at 250 Hz.
// Meters the correlation of its input pair. Changes glide: width, gains,
// balance, rotation and amount over 128 samples, the pseudo-stereo delay over
// 8192, the crossover coefficients over 128 while the split stays on.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "engine/foundations/filters/biquad.h"
#include "engine/processors/dynamics_parts.h"
#include "engine/processors/factories.h"
#include "engine/processors/metered_processor.h"
#include "engine/processors/space/ramped_section.h"
#include "engine/processors/stereo_input.h"

namespace zent::dsp {
namespace {

constexpr double kUnbounded = 1e308;
constexpr double kButterworthQ = 0.7071067811865476;
constexpr int kRamp = 128;
constexpr int kDelayRamp = 8192;
constexpr double kLongestDelayMs = 30.0;

enum : int { kWidth, kMid, kSide, kBass, kBalance, kRotate, kStz, kStzTime };
constexpr ParameterSpec kWidthParameters[] = {
    {"width", 1.0, 1.0, ParameterKind::Continuous, 0.0, 2.0},
    {"mid", 0.0, 0.0, ParameterKind::Continuous, -kUnbounded, kUnbounded},
    {"side", 0.0, 0.0, ParameterKind::Continuous, -kUnbounded, kUnbounded},
    {"bass", 20.0, 20.0, ParameterKind::Continuous, -kUnbounded, kUnbounded},
    {"balance", 0.0, 0.0, ParameterKind::Continuous, -1.0, 1.0},
    {"rotate", 0.0, 0.0, ParameterKind::Continuous, -1.0, 1.0},
    {"stz", 0.0, 0.0, ParameterKind::Continuous, 0.0, 1.0},
    {"stzTime", 12.0, 12.0, ParameterKind::Continuous, 1.0, kLongestDelayMs},
};

// A value ramped linearly: each sample of a running ramp adds the step, and
// the ramp's end lands exactly on the target.
struct Ramp {
  double value = 0.0;
  double target = 0.0;
  double step = 0.0;

  void jump(double v) { value = target = v, step = 0.0; }
  void aim(double v, int samples) { target = v, step = (v - value) / samples; }
};

enum : int { kGainPair, kRotationPair, kBalancePair };

// The crossover's two sections of each band on each side: lowL1, lowL2,
// lowR1, lowR2, highL1, highL2, highR1, highR2.
enum : int { kLowL, kLowR = 2, kHighL = 4, kHighR = 6, kSections = 8 };

class Width final : public MeteredProcessor<1> {
 public:
  Width() : MeteredProcessor(kWidthParameters, false) {}

  void prepare(int maxFrames, double sampleRate) override {
    capacity = 0;
    if (!validSetup(maxFrames, sampleRate)) return;
    rate = sampleRate;
    for (std::vector<double>& copy : copies) copy.resize(static_cast<size_t>(maxFrames), 0.0);
    line.resize(static_cast<size_t>(std::ceil(0.03 * rate)) + 2, 0.0);
    writeIndex = 0;
    // The line may have shrunk below a delay kept from an earlier rate:
    // such a delay starts at the new one instead of gliding from outside.
    const double longest = rate * kLongestDelayMs / 1000.0;
    if (delay.value > longest || delay.target > longest) {
      delay.jump(delaySamples());
      delayCount = 0;
    }
    designHighPass(stereoHighPass.c.data(), rate, 250.0, kButterworthQ);
    stereoHighPass.clear();
    finishPrepare(maxFrames);
  }

  void process(const InputBus* inputs, int inputCount, double* const* outputs, int outputChannels,
               int frames) override {
    if (!startBlock(outputs, outputChannels, frames)) return;
    const StereoInput in = conditionInputOrSilence(inputs, inputCount, frames, copies);
    double* outL = outputs[0];
    double* outR = outputChannels >= 2 ? outputs[1] : outputs[0];
    const bool stereoActive = amount.value > 0.0 || amountCount > 0;
    const int length = static_cast<int>(line.size());
    for (int i = 0; i < frames; ++i) {
      if (widthCount > 0) width.value += width.step;
      stepGains();
      stepCrossover();
      const double l = in.sources[0][i];
      const double r = in.sources[1][i];
      double highL = l, highR = r, lowL = 0.0, lowR = 0.0;
      if (splitOn) {
        lowL = sections[kLowL + 1].section.run(sections[kLowL].section.run(l));
        lowR = sections[kLowR + 1].section.run(sections[kLowR].section.run(r));
        highL = sections[kHighL + 1].section.run(sections[kHighL].section.run(l));
        highR = sections[kHighR + 1].section.run(sections[kHighR].section.run(r));
      }
      const double p = pairs[kRotationPair][0].value * highL - pairs[kRotationPair][1].value * highR;
      const double q = pairs[kRotationPair][1].value * highL + pairs[kRotationPair][0].value * highR;
      const double mid = (p + q) / 2.0;
      line[static_cast<size_t>(writeIndex)] = mid;
      if (delayCount > 0) delay.value = --delayCount == 0 ? delay.target : delay.value + delay.step;
      double position = writeIndex - delay.value;
      if (position < 0.0) position += length;
      if (position >= length) position -= length;  // a sum rounded up to the length
      const int at = static_cast<int>(position);
      const int next = at + 1 == length ? 0 : at + 1;
      const double a = line[static_cast<size_t>(at)];
      const double delayed = a + (position - at) * (line[static_cast<size_t>(next)] - a);
      if (++writeIndex == length) writeIndex = 0;
      const double h = stereoHighPass.run(delayed);
      if (amountCount > 0) amount.value = --amountCount == 0 ? amount.target : amount.value + amount.step;
      double side = (p - q) / 2.0;
      if (stereoActive) side += h * amount.value;
      side *= width.value;
      const double bass = (lowL + lowR) / 2.0;
      const double m = mid * pairs[kGainPair][0].value;
      const double s = side * pairs[kGainPair][1].value;
      outL[i] = (m + s + bass) * pairs[kBalancePair][0].value;
      outR[i] = (m - s + bass) * pairs[kBalancePair][1].value;
      if (widthCount > 0 && --widthCount == 0) width.value = width.target;
      sumLR += l * r;
      sumLL += l * l;
      sumRR += r * r;
    }
    clearBeyondStereo(outputs, outputChannels, frames);
    if (!outputsFinite(outputs, outputChannels, frames)) reset(outputs, outputChannels, frames);
    countMeters(frames);
  }

  int latency() const override { return 0; }

 private:
  double delaySamples() const { return rate * table.read(kStzTime) / 1000.0; }

  void readParameters() override {
    width.target = table.read(kWidth);
    const double midGain = ::exp10(table.read(kMid) / 20.0);
    const double sideGain = ::exp10(table.read(kSide) / 20.0);
    const double b = table.read(kBass);
    if (b > 25.0 && b != designedBass) {
      designedBass = b;
      std::array<double, 5> low{}, high{};
      designLowPass(low.data(), rate, b, kButterworthQ);
      designHighPass(high.data(), rate, b, kButterworthQ);
      for (int k = 0; k < kSections; ++k) sections[k].target = k < kHighL ? low : high;
      const bool glide = splitOn && !firstRead;
      for (RampedSection& s : sections) glide ? s.start(kRamp) : s.snap();
    }
    splitOn = b > 25.0;
    const double halfPi = std::numbers::pi / 2.0;
    const double pan = table.read(kBalance);
    double sine = 0.0, cosine = 1.0;
    ::sincos(table.read(kRotate) * std::numbers::pi / 4.0, &sine, &cosine);
    const double targets[3][2] = {{midGain, sideGain},
                                  {cosine, sine},
                                  {std::cos(halfPi * std::max(pan, 0.0)), std::cos(halfPi * std::max(-pan, 0.0))}};
    const double amountTarget = table.read(kStz);
    const double delayTarget = delaySamples();
    if (firstRead) {
      firstRead = false;
      amount.jump(amountTarget);
      delay.jump(delayTarget);
      width.jump(width.target);
      for (int k = 0; k < 3; ++k) {
        for (int j = 0; j < 2; ++j) pairs[k][j].jump(targets[k][j]);
      }
      return;
    }
    if (amountTarget != amount.value) amount.aim(amountTarget, kRamp), amountCount = kRamp;
    if (delayTarget != delay.value) delay.aim(delayTarget, kDelayRamp), delayCount = kDelayRamp;
    width.aim(width.target, kRamp);
    widthCount = kRamp;
    for (int k = 0; k < 3; ++k) {
      for (int j = 0; j < 2; ++j) pairs[k][j].aim(targets[k][j], kRamp);
    }
    gainCount = kRamp;
  }

  void stepGains() {
    if (gainCount <= 0) return;
    const bool last = --gainCount == 0;
    for (auto& pair : pairs) {
      for (Ramp& g : pair) g.value = last ? g.target : g.value + g.step;
    }
  }

  // Every section of a band glides alike; the split is the only reader.
  void stepCrossover() {
    if (sections[0].count <= 0) return;
    for (RampedSection& s : sections) {
      if (--s.count == 0) {
        s.section.c = s.target;
      } else {
        for (int k = 0; k < 5; ++k) s.section.c[k] += s.step[k];
      }
    }
  }

  void publishMeters() override {
    const double energy = sumLL + sumRR;
    meters.publish({energy > 1e-9 ? sumLR / std::sqrt(sumLL * sumRR + 1e-12) : 1.0});
    sumLR = sumLL = sumRR = 0.0;
  }

  // A non-finite output: the block is silenced and everything restarts on
  // its targets.
  void reset(double* const* outputs, int outputChannels, int frames) {
    clearOutputs(outputs, outputChannels, frames);
    std::fill(line.begin(), line.end(), 0.0);
    writeIndex = 0;
    stereoHighPass.clear();
    for (RampedSection& s : sections) {
      s.section.clear();
      s.snap();
    }
    amount.jump(amount.target);
    delay.jump(delay.target);
    width.jump(width.target);
    for (auto& pair : pairs) {
      for (Ramp& g : pair) g.jump(g.target);
    }
    amountCount = delayCount = widthCount = gainCount = 0;
    sumLR = sumLL = sumRR = 0.0;
  }

  double rate = 48000.0;
  std::vector<double> line;  // the mid signal, for the pseudo-stereo delay
  int writeIndex = 0;
  Section stereoHighPass;
  Ramp amount, delay, width;
  Ramp pairs[3][2];  // (mid gain, side gain), (cos, sin) of the rotation, (left, right) of the balance
  int amountCount = 0, delayCount = 0, widthCount = 0, gainCount = 0;
  RampedSection sections[kSections];
  double designedBass = std::numeric_limits<double>::quiet_NaN();
  bool splitOn = false;
  bool firstRead = true;
  double sumLR = 0.0, sumLL = 0.0, sumRR = 0.0;
  std::vector<double> copies[2];  // the cleaned input, left and right
};

}  // namespace

void makeWidth(std::unique_ptr<Processor>& made) { made = std::make_unique<Width>(); }

}  // namespace zent::dsp
