// "zent-rider": rides a gain toward a target level.
//
// The input's mean power over 0.3 s is compared with the target; the ride
// gain approaches the difference with a 0.1 s time constant, at most "speed"
// dB per second and within +-"range" dB. Below the gate it glides back to
// 0 dB at "ret" dB per second (at "speed" while outside the range). With
// "key" on, the target moves toward the key's own level by the "music"
// amount. No latency.
//
// Three meter values: the ride gain, the input level and the output level
// (dB of mean power; -120 when there is none).
#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/processors/dynamics_parts.h"
#include "engine/processors/factories.h"
#include "engine/processors/metered_dynamics.h"
#include "engine/processors/signal.h"
#include "engine/processors/smoothed.h"

namespace zent::dsp {
namespace {

constexpr double kBig = 1e308;
constexpr double kPowerDb = 4.342944819032518;   // 10 / ln 10
constexpr double kNeperPerDb = 0.11512925464970229;  // ln 10 / 20
constexpr ParameterKind kCont = ParameterKind::Continuous;

enum : int { kTarget, kRange, kSpeed, kGate, kReturn, kOut, kMusic, kKey };

constexpr ParameterSpec kRiderParameters[] = {
    {"target", -18.0, -18.0, kCont, -60.0, 0.0},
    {"range", 6.0, 6.0, kCont, 0.0, 24.0},
    {"speed", 4.0, 4.0, kCont, 0.1, 48.0},
    {"gate", -50.0, -50.0, kCont, -kBig, 0.0},
    {"ret", 1.0, 1.0, kCont, 0.0, 48.0},
    {"out", 0.0, 0.0, kCont, -kBig, 24.0},
    {"music", 0.0, 0.0, kCont, 0.0, 1.0},
    {"key", 0.0, 0.0, ParameterKind::Switch, 0.0, 1.0},
};


// The running mean power over a window of N samples. After N exact zeros
// in a row the sum restarts at exactly 0, whatever rounding had gathered.
struct PowerWindow {
  std::vector<double> ring;
  int pos = 0;
  double sum = 0.0;
  double zeroRun = 0.0;

  void prepare(int n) {
    ring.assign(static_cast<size_t>(n), 0.0);
    clear();
  }
  void clear() {
    std::fill(ring.begin(), ring.end(), 0.0);
    pos = 0;
    sum = 0.0;
    zeroRun = 0.0;
  }
  // Takes one sample's power; the mean over the window.
  double push(double power, double inverseLength) {
    double& slot = ring[static_cast<size_t>(pos)];
    const double old = slot;
    slot = power;
    zeroRun = power == 0.0 ? zeroRun + 1.0 : 0.0;
    sum = zeroRun >= static_cast<double>(ring.size()) ? 0.0 : sum + (power - old);
    if (++pos == static_cast<int>(ring.size())) pos = 0;
    return sum > 0.0 ? sum * inverseLength : 0.0;
  }
};

class Rider final : public MeteredDynamics<3> {
 public:
  Rider() : MeteredDynamics(kRiderParameters) {
    level.prepare(1);
    keyLevel.prepare(1);
  }

  void process(const InputBus* inputs, int inputCount, double* const* outputs, int outputChannels,
               int frames) override {
    if (!startBlock(outputs, outputChannels, frames)) return;
    const bool silent = input.take(inputs, inputCount, frames, musicAmount > 0.0);

    if (silent && silentSamples >= windowLength && level.sum == 0.0 && keyLevel.sum == 0.0 && trim.count == 0 &&
        (rideDb == 0.0 || (returnStep == 0.0 && -rangeDb <= rideDb && rideDb <= rangeDb))) {
      skipBlock(outputs, outputChannels, frames);
      return;
    }

    double* const out0 = outputs[0];
    double* const out1 = outputChannels >= 2 ? outputs[1] : outputs[0];
    for (int i = 0; i < frames; ++i) {
      const double trimGain = trim.advance();
      const size_t s = static_cast<size_t>(i);
      const double l0 = input.left[s], l1 = input.right[s];
      const double k0 = input.keyUsed ? input.keyLeft[s] : 0.0, k1 = input.keyUsed ? input.keyRight[s] : 0.0;
      const double keyMean = keyLevel.push((k0 * k0 + k1 * k1) * 0.5, inverseWindow);
      const double mean = level.push((l0 * l0 + l1 * l1) * 0.5, inverseWindow);
      if (mean >= gatePower) {
        const double keyDb = kPowerDb * std::log(std::max(keyMean, gatePower));
        const double signalDb = kPowerDb * std::log(std::max(mean, gatePower));
        const double target = keyMean >= gatePower ? targetDb + musicAmount * (keyDb - targetDb) : targetDb;
        const double e = std::clamp(target - signalDb, -rangeDb, rangeDb);
        rideDb += std::clamp((e - rideDb) * smoothing, -speedStep, speedStep);
      } else {
        const double a = rideDb < -rangeDb || rideDb > rangeDb ? speedStep : returnStep;
        const double move = std::min(a, std::fabs(rideDb));
        rideDb -= rideDb > 0.0 ? move : (rideDb < 0.0 ? -move : 0.0);
      }
      if (std::fabs(rideDb) < 1e-30) rideDb = 0.0;
      if (rideDb != rideGainDb) {
        rideGain = std::exp(rideDb * kNeperPerDb);
        rideGainDb = rideDb;
      }
      const double g = trimGain * rideGain;
      out0[i] = l0 * g;
      out1[i] = l1 * g;
    }
    finishBlock(outputs, outputChannels, frames, silent);
  }

  int latency() const override { return 0; }

 private:
  size_t preparedBytes(int maxFrames, double sampleRate) const override {
    return 2 * bytesOf<double>(static_cast<size_t>(windowAt(sampleRate))) + KeyedInput::bytesFor(maxFrames);
  }

  // The power window's length at a rate: 300 ms.
  static int windowAt(double rate) { return std::max(1, static_cast<int>(std::floor(0.3 * rate + 0.5))); }

  void prepareFor(int maxFrames) override {
    const int n = windowAt(rate);
    level.prepare(n);
    keyLevel.prepare(n);
    windowLength = n;
    smoothing = 1.0 / (0.1 * rate);
    inverseWindow = 1.0 / n;
    input.prepare(maxFrames);
  }

  void refresh() override {
    targetDb = table.read(kTarget);
    rangeDb = table.read(kRange);
    const double speed = table.read(kSpeed);
    speedStep = speed / rate;
    const double gate = table.read(kGate);
    gatePower = gate < -120.0 ? 1.000000000000001e-12 : std::exp(gate / kPowerDb);
    returnStep = std::min(table.read(kReturn), speed) / rate;
    const double out = table.read(kOut);

    const double music = table.on(kKey) ? table.read(kMusic) : 0.0;
    if (music > 0.0 && !(musicAmount > 0.0)) keyLevel.clear();
    musicAmount = music;

    retarget(trim, out < -24.0 ? 0.06309573444801932 : std::exp(out * kNeperPerDb), true);
  }

  void resetAfterFault() override {
    level.clear();
    rideDb = rideGainDb = 0.0;
    rideGain = 1.0;
    trim.settle();
    if (musicAmount > 0.0) keyLevel.clear();
  }

  void publishMeters() override {
    const double m = level.sum * inverseWindow;
    double in = -120.0, out = -120.0;
    if (level.sum > 0.0 && m > 1e-12) {
      in = kPowerDb * std::log(m);
      out = in + rideDb + 8.685889638065037 * std::log(trim.current);
    }
    meters.publish({rideDb, in, out});
  }

  int windowLength = 1;
  PowerWindow level, keyLevel;
  double rideDb = 0.0, rideGain = 1.0, rideGainDb = 0.0;
  Smoothed trim{1.0, 1.0, 0.0, 0};  // the output gain ("out")
  double targetDb = -18.0, rangeDb = 6.0, speedStep = 0.0, returnStep = 0.0, gatePower = 0.0;
  double smoothing = 0.0, inverseWindow = 1.0;
  KeyedInput input;
  double musicAmount = 0.0;
};

}  // namespace

void makeRider(std::unique_ptr<Processor>& made) { made = std::make_unique<Rider>(); }

}  // namespace zent::dsp
