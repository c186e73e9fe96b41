// "zent-console-2": two analog console channels (one model unit each, see
// console2_channel.h) with a first-order tone tilt, a differentiated
// crosstalk between the channels, mid/side width and output gain, all
// gliding over 128 samples. The drive goes in before the channel models and
// is divided out after them with the drive of 87 samples earlier, so the
// output level stays put. "matched" gives both channels the same unit.
// Latency 87 samples at every rate.
//
// Real time: prepare allocates and lets std::bad_alloc through; everything
// else is real-time safe.
#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include "engine/processors/block_processor.h"
#include "engine/processors/colour/console2_channel.h"
#include "engine/processors/colour/delay_ring.h"
#include "engine/processors/colour/dry_input.h"
#include "engine/processors/factories.h"
#include "engine/processors/signal.h"

namespace zent::dsp {

namespace {

constexpr double kBig = 1e308;
constexpr ParameterKind kCont = ParameterKind::Continuous;
constexpr int kChunk = 128;
constexpr int kSilentLimit = 256;
constexpr double kInputLimit = 1000000;

// Same order as the rows of kConsole2Parameters, because the table is read by these values.
enum : int { kModel, kDrive, kCrosstalk, kNoise, kTone, kWidth, kOut, kMatched };

constexpr ParameterSpec kConsole2Parameters[] = {
    {"model", 0.0, 0.0, ParameterKind::Mode, 0.0, 2.0},
    {"drive", 0.4, 0.4, kCont, -kBig, kBig},
    {"crosstalk", 0.3, 0.3, kCont, -kBig, kBig},
    {"noise", 0.0, 0.0, kCont, -kBig, kBig},
    {"tone", 0.0, 0.0, kCont, -kBig, kBig},
    {"width", 1.0, 1.0, kCont, 0.0, 2.0},
    {"out", 0.0, 0.0, kCont, -kBig, kBig},
    {"matched", 0.0, 0.0, ParameterKind::Switch, 0.0, 1.0},
};

// Indexes both the ramps and their per-sample arrays; kSmoothed is the number of them.
enum Smoothing : int { kDriveGain, kNoisePower, kCrosstalkGain, kToneGain, kWidthValue, kOutGain, kSmoothed };

}  // namespace

// Finds b0 and a1 for b0 (1 - z^-1) / (1 + a1 z^-1) so that the gain is 1 at f10 and grows in
// proportion to frequency up to fa. At 48 kHz that means a gain of 2 at 20 kHz. Below a rate of
// about 22.2 kHz both frequencies fall together and a1 goes to 0.
CrosstalkDesign designCrosstalk(double rate) {
  const double fa = std::min(0.45 * rate, 20000.0), f10 = std::min(10000.0, 0.45 * rate);
  const double wa = 6.283185307179586 * fa / rate, w10 = 6.283185307179586 * f10 / rate;
  const double sa = std::sin(wa / 2), ca = std::cos(wa), s10 = std::sin(w10 / 2), c10 = std::cos(w10);
  auto la = [&](double h) { return 2 * sa / std::sqrt(1 + h * h + 2 * h * ca); };
  auto l10 = [&](double h) { return 2 * s10 / std::sqrt(1 + h * h + 2 * h * c10); };
  double lo = 0, hi = 0.95;
  // Bisection: a larger h lifts the top more than f10, so h grows while the ratio of the gains is
  // still below fa / f10. Keeping h under 1 keeps the filter stable.
  for (int step = 0; step < 80; ++step) {
    const double h = (lo + hi) * 0.5;
    if (fa / f10 > la(h) / l10(h)) lo = h;
    else hi = h;
  }
  const double h = (lo + hi) * 0.5;
  return {1 / l10(h), h};
}

namespace {

// Each chunk turns the six controls into per-sample arrays, runs both channel models and their
// tilt in place in signal_, then mixes crosstalk, width and output gain across the pair. The
// arrays are filled whether or not a control moves, so the loops need no separate steady case.
class Console2 final : public BlockProcessor {
 public:
  Console2() : BlockProcessor(kConsole2Parameters) {}

  size_t preparedBytes(int maxFrames, double) const override {
    return 2 * (sizeof(Console2Channel) + Console2Channel::bytesFor()) +
           2 * static_cast<size_t>(std::max(maxFrames, 0)) * sizeof(double);
  }

  void prepare(int maxFrames, double sampleRate) override {
    capacity = 0;
    if (!validSetup(maxFrames, sampleRate)) return;
    // Both channels are built before either is installed, so a throw here leaves the old pair in
    // place, with capacity still 0.
    auto left = std::make_unique<Console2Channel>(sampleRate);
    auto right = std::make_unique<Console2Channel>(sampleRate);
    dry_.left.assign(static_cast<size_t>(maxFrames), 0.0);
    dry_.right.assign(static_cast<size_t>(maxFrames), 0.0);
    channels_[0] = std::move(left);
    channels_[1] = std::move(right);
    rate_ = sampleRate;
    // tan(pi x 700 / rate), the pivot frequency warped for the bilinear form that tilt uses.
    pivot_ = std::tan(2199.114857512855 / sampleRate);
    const CrosstalkDesign design = designCrosstalk(sampleRate);
    crossB0_ = design.b0;
    crossA1_ = design.a1;
    cachedModel_ = -1;  // the new channels take their unit at the next read
    finishPrepare(maxFrames);
  }

  int latency() const override { return kConsole2Latency; }

  void process(const InputBus* inputs, int inputCount, double* const* outputs, int outputChannels,
               int frames) override {
    if (!startBlock(outputs, outputChannels, frames)) return;
    const BlockIntake in = takeBlock(dry_, inputs, inputCount, outputs, outputChannels, frames);
    if (in.silent && silentFrames_ >= kSilentLimit) {
      clearOutputs(outputs, in.written, frames);
      return;
    }
    for (int at = 0; at < frames; at += kChunk) runChunk(in, outputs, at, std::min(kChunk, frames - at));
    if (!outputsFinite(outputs, in.written, frames)) {
      clearOutputs(outputs, in.written, frames);
      reset();
    }
    // Quiet is judged from output alone, which can be zero while input is still on its way through
    // the 87-sample latency. The block before must have been quiet too, and 256 counted frames are
    // longer than that delay.
    silentFrames_ = in.silent && quiet_ ? silentFrames_ + frames : 0;
    quiet_ = isQuiet(outputs, in.written, frames);
  }

 private:
  void readParameters() override {
    const int model = table.mode(kModel);
    const bool matched = table.on(kMatched);
    const ConsoleModelRow& row = consoleModelTable()[static_cast<size_t>(model)];
    // Configured only on a change, so moving other controls leaves the channel models alone.
    if (model != cachedModel_ || matched != cachedMatched_) {
      cachedModel_ = model;
      cachedMatched_ = matched;
      channels_[0]->configure(row, 22);
      channels_[1]->configure(row, matched ? 22 : 23);
    }
    const double drive = table.read(kDrive), crosstalk = table.read(kCrosstalk), noise = table.read(kNoise);
    const double tone = table.read(kTone), out = table.read(kOut);
    // Scaled so that the default 0.3 gives 1 and the model's own crosstalk level applies as it
    // stands. Squaring makes a full setting 11.1 times that, about 21 dB more.
    const double c = crosstalk < 0 ? 0.0 : std::min(crosstalk, 1.0) / 0.3;
    // 0.1 is the reference here: it gives a noise power of 1, and a full setting gives 100.
    const double n = noise < 0 ? 0.0 : std::min(noise, 1.0) / 0.1;
    double values[kSmoothed];
    // Knob 0.4 is unity gain, 0 is -16 dB and 1 is +24 dB. The constants for values below the
    // range here and in the tone and output lines equal the result at the lower limit.
    values[kDriveGain] = drive < 0 ? 0.15848931924611134 : ::exp10((std::min(drive, 1.0) - 0.4) * 40 / 20);
    values[kNoisePower] = n * n;
    values[kCrosstalkGain] = ::exp10(row.crosstalkDb / 20) * c * c;
    values[kToneGain] = tone < -1 ? 0.5623413251903491 : ::exp10(std::min(tone, 1.0) * 5 / 20);
    values[kWidthValue] = table.read(kWidth);
    values[kOutGain] = out < -24 ? 0.06309573444801933 : ::exp10(std::min(out, 24.0) / 20);
    for (int k = 0; k < kSmoothed; ++k) {
      if (firstRead_) smoothed_[k].jump(values[k]);
      else smoothed_[k].glide(values[k], kRampSteps);
    }
    // Without this the first 87 samples would be divided by a drive that was never applied.
    if (firstRead_) driveRing_.fill(values[kDriveGain]);
    firstRead_ = false;
    silentFrames_ = 0;
  }

  void runChunk(const BlockIntake& in, double* const* outputs, int at, int n) {
    for (int k = 0; k < kSmoothed; ++k) {
      for (int i = 0; i < n; ++i) perSample_[k][i] = smoothed_[k].advance();
    }
    for (int i = 0; i < n; ++i) {
      driveRing_[static_cast<size_t>(ringPos_)] = perSample_[kDriveGain][i];
      // The drive that went in with the sample now coming out. Adding 256 keeps the index positive
      // before the mask wraps it: at position 10 this reads slot 179, written 87 samples ago.
      delayedDrive_[i] = driveRing_[static_cast<size_t>((ringPos_ + 256 - kConsole2Latency) & 255)];
      ringPos_ = (ringPos_ + 1) & 255;
    }
    const double* sources[2] = {in.left, in.right};
    for (int c = 0; c < 2; ++c) {
      double* x = signal_[c].data();
      // A missing input becomes silence. The signal is then processed in place, so the caller's
      // input stays unchanged.
      for (int i = 0; i < n; ++i) x[i] = sources[c] != nullptr ? std::clamp(sources[c][at + i], -kInputLimit, kInputLimit) : 0.0;
      channels_[c]->process(x, n, perSample_[kDriveGain].data(), delayedDrive_.data(), perSample_[kNoisePower].data());
      tilt(c, n);
    }
    double* l = signal_[0].data();
    double* r = signal_[1].data();
    const double* k = perSample_[kCrosstalkGain].data();
    for (int i = 0; i < n; ++i) {
      // Both differences are taken and stored before either channel is altered, so the crosstalk
      // of one side never feeds back into the other. Steady signals cancel in the difference, and
      // mostly treble crosses over.
      const double dl = crossB0_ * l[i] - crossB0_ * crossIn_[0] - crossA1_ * crossOut_[0];
      const double dr = crossB0_ * r[i] - crossB0_ * crossIn_[1] - crossA1_ * crossOut_[1];
      crossIn_[0] = l[i];
      crossIn_[1] = r[i];
      crossOut_[0] = dl;
      crossOut_[1] = dr;
      l[i] += k[i] * dr;
      r[i] += k[i] * dl;
    }
    // Done once per chunk, so a decaying tail doesn't linger in the recursion as ever smaller
    // numbers.
    crossOut_[0] = flushTiny(crossOut_[0]);
    crossOut_[1] = flushTiny(crossOut_[1]);
    double* first = outputs[0] + at;
    double* second = in.written > 1 ? outputs[1] + at : nullptr;
    for (int i = 0; i < n; ++i) {
      const double mid = (l[i] + r[i]) * 0.5, side = (l[i] - r[i]) * 0.5 * perSample_[kWidthValue][i];
      const double o = perSample_[kOutGain][i];
      first[i] = (mid + side) * o;
      if (second != nullptr) second[i] = (mid - side) * o;
    }
  }

  // Gain 1/A at DC and A at half the rate, pivot 700 Hz.
  void tilt(int c, int n) {
    double* x = signal_[c].data();
    const double g = pivot_;
    double x1 = tiltIn_[c], y1 = tiltOut_[c];
    for (int i = 0; i < n; ++i) {
      const double a = perSample_[kToneGain][i];
      // The coefficients follow the gliding a sample by sample. With a = 1 the zero and the pole
      // coincide and the signal passes unchanged; with a = 0.562 the lows rise by 5 dB and the top
      // falls by 5 dB.
      const double y = ((g + a) * x[i] + (g - a) * x1 + (1 - g * a) * y1) / (1 + g * a);
      x1 = x[i];
      y1 = y;
      x[i] = y;
    }
    tiltIn_[c] = x1;
    tiltOut_[c] = flushTiny(y1);
  }

  bool isQuiet(double* const* outputs, int written, int frames) const {
    for (const ParamRamp& s : smoothed_) {
      if (s.count > 0) return false;
    }
    if (smoothed_[kNoisePower].current > 0) return false;
    for (int c = 0; c < written; ++c) {
      for (int i = 0; i < frames; ++i) {
        // Written as a negated test so that a NaN also counts as not quiet.
        if (!(std::fabs(outputs[c][i]) <= 1e-20)) return false;
      }
    }
    return true;
  }

  void reset() {
    channels_[0]->clear();
    channels_[1]->clear();
    tiltIn_[0] = tiltIn_[1] = tiltOut_[0] = tiltOut_[1] = 0;
    crossIn_[0] = crossIn_[1] = crossOut_[0] = crossOut_[1] = 0;
    for (ParamRamp& s : smoothed_) s.settle();
    // Matches the drive ramp, which has just been settled, so input gain and later division agree
    // from the next sample on.
    driveRing_.fill(smoothed_[kDriveGain].target);
    silentFrames_ = 0;
    quiet_ = false;
  }

  double rate_ = 48000.0;
  std::unique_ptr<Console2Channel> channels_[2];
  // No model has the number -1, so the first parameter read configures both channels.
  int cachedModel_ = -1;
  bool cachedMatched_ = false;
  std::array<ParamRamp, kSmoothed> smoothed_{};
  // A power of two, so positions wrap with a mask, and longer than the 87-sample delay read from
  // it.
  std::array<double, 256> driveRing_{};
  int ringPos_ = 0;
  double tiltIn_[2] = {}, tiltOut_[2] = {}, pivot_ = 0;
  double crossB0_ = 1, crossA1_ = 0, crossIn_[2] = {}, crossOut_[2] = {};
  bool firstRead_ = true, quiet_ = false;
  int silentFrames_ = 0;
  DryBuffers dry_;
  std::array<std::array<double, kChunk>, kSmoothed> perSample_{};
  std::array<double, kChunk> delayedDrive_{};
  std::array<double, kChunk> signal_[2]{};
};

}  // namespace

void makeConsole2(std::unique_ptr<Processor>& made) { made = std::make_unique<Console2>(); }

}  // namespace zent::dsp
