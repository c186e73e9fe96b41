// "zent-deess": detects sibilance in a band of the mid signal (of the input
// or of an external key on input 1) and reduces that band, the whole signal
// or a high shelf by up to "range" dB; an optional second band, look-ahead
// delay and a listen output of the band. Meters the largest gain reduction
// and the band level.
#include <algorithm>
#include <array>
#include <cmath>
#include <new>
#include <numbers>
#include <vector>

#include "engine/foundations/filters/matched.h"
#include "engine/processors/dynamics_parts.h"
#include "engine/processors/factories.h"
#include "engine/processors/metered_processor.h"
#include "engine/processors/signal.h"

namespace zent::dsp {
namespace {

constexpr double kBig = 1e308;
// 20 / ln 10: multiplying a natural logarithm by it gives dB, and exp(-x / kDb) is the gain of -x
// dB.
constexpr double kDb = 8.685889638065035;
constexpr int kLineLength = 2048;
constexpr int kRampLength = 128;
constexpr double kRampStep = 0.0078125;
constexpr double kShelfSine = 0.7071067811865476;

// These index the rows of kDeEsserParameters, so both lists must keep the same order.
enum : int {
  kFreq, kWidth, kThresh, kRange, kMode, kAttack, kRelease, kKey, kListen, kLook,
  kRel, kShape, kOn2, kFreq2, kWidth2, kThresh2, kRange2, kEngine,
};

constexpr ParameterKind kCont = ParameterKind::Continuous;
constexpr ParameterKind kSwitch = ParameterKind::Switch;
constexpr ParameterSpec kDeEsserParameters[] = {
    {"freq", 6500.0, 6500.0, kCont, 1000.0, kBig},
    {"width", 1.5, 1.5, kCont, 0.3, 8.0},
    {"thresh", -30.0, -30.0, kCont, -kBig, kBig},
    {"range", 12.0, 12.0, kCont, 0.0, 30.0},
    {"mode", 0.0, 0.0, kSwitch, 0.0, 1.0},
    {"attack", 0.5, 0.5, kCont, 0.05, kBig},
    {"release", 60.0, 60.0, kCont, 5.0, kBig},
    {"key", 0.0, 0.0, kSwitch, 0.0, 1.0},
    {"listen", 0.0, 0.0, kSwitch, 0.0, 1.0},
    {"look", 0.0, 0.0, kCont, 0.0, 10.0},
    {"rel", 0.0, 0.0, kSwitch, 0.0, 1.0},
    {"shape", 0.0, 0.0, kSwitch, 0.0, 1.0},
    {"on2", 0.0, 0.0, kSwitch, 0.0, 1.0},
    {"freq2", 3500.0, 3500.0, kCont, 1000.0, kBig},
    {"width2", 1.5, 1.5, kCont, 0.3, 8.0},
    {"thresh2", -30.0, -30.0, kCont, -kBig, kBig},
    {"range2", 6.0, 6.0, kCont, 0.0, 30.0},
    {"engine", 1.0, 1.0, kCont, -kBig, kBig},
};

// A detector band: three band-passes with shared coefficients (detector,
// split left, split right) and a 128-step ramp over the five coefficients
// and, for band 1, the two shelf values.
struct Band {
  Section detector, splitL, splitR;
  // The first five values are the filter coefficients, starting as a plain pass-through; the last
  // two are the shelf's cosine and scaled sine, which apply does not copy.
  std::array<double, 7> current{1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}, target{}, step{};
  int count = 0;
  // True until the first take, which then jumps to its values instead of ramping from the
  // pass-through.
  bool initialised = true;
  double envelope = 0.0;
  double reduction = 0.0;

  void take(const std::array<double, 7>& next) {
    if (initialised) {
      current = target = next;
      count = 0;
      initialised = false;
      apply();
      return;
    }
    // An unchanged target leaves a running ramp alone; restarting it would stretch the ramp at
    // each parameter read.
    if (next == target) return;
    target = next;
    // A new target during a ramp starts from wherever current stands: from 0.2 to 0.328 is 128
    // steps of 0.001.
    for (int i = 0; i < 7; ++i) step[i] = (target[i] - current[i]) * kRampStep;
    count = kRampLength;
  }
  void advance() {
    if (count <= 0) return;
    if (--count == 0) {
      // The last step copies the target, so rounding from the 127 additions does not remain and
      // current equals target exactly.
      current = target;
    } else {
      for (int i = 0; i < 7; ++i) current[i] += step[i];
    }
    apply();
  }
  void finish() {
    count = 0;
    current = target;
    apply();
  }
  void apply() {
    for (Section* s : {&detector, &splitL, &splitR}) std::copy_n(current.begin(), 5, s->c.begin());
  }
  bool quiet() const { return detector.quiet() && splitL.quiet() && splitR.quiet(); }
  void clearStates() {
    detector.clear();
    splitL.clear();
    splitR.clear();
  }
  void reset() {
    clearStates();
    current = {1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    target = current;
    count = 0;
    initialised = true;
    apply();
  }
};

// Each sample is detected undelayed and processed after the look-ahead line. readParameters turns
// the table into poles, thresholds and ramp targets, step does the audio, and process handles
// idling, non-finite output and the meters around it.
class DeEsser final : public MeteredProcessor<2> {
 public:
  DeEsser() : MeteredProcessor(kDeEsserParameters) {}

  size_t preparedBytes(int maxFrames, double) const override {
    return CrossfadeDelay::bytesFor(kLineLength) + KeyedInput::bytesFor(maxFrames);
  }

  void prepare(int maxFrames, double sampleRate) override {
    capacity = 0;
    if (!validSetup(maxFrames, sampleRate)) return;
    rate = sampleRate;
    band1.reset();
    band2.reset();
    // Makes the next readParameters jump to its delay rather than crossfade from an old one.
    lookInitialised = true;
    try {
      line.prepare(kLineLength, rate);
      input.prepare(maxFrames);
    } catch (const std::bad_alloc&) {
      return;  // stays silent
    }
    finishPrepare(maxFrames);
  }

  void process(const InputBus* inputs, int inputCount, double* const* outputs, int outputChannels,
               int frames) override {
    if (!startBlock(outputs, outputChannels, frames)) return;

    const bool silent = input.take(inputs, inputCount, frames, keyOn);
    const int written = std::min(outputChannels, 2);

    // The idle path skips step altogether, so canIdle must first establish that the delay line,
    // envelopes, reductions and ramps have nothing left to play out.
    if (silent && canIdle()) {
      line.jumpToTarget();
      band1.clearStates();
      shelfL = shelfR = {};
      if (on2) band2.clearStates();
      clearOutputs(outputs, written, frames);
      countMeters(frames);
      silentCount += frames;
      return;
    }

    line.beginBlock();
    double* out0 = outputs[0];
    double* out1 = outputChannels >= 2 ? outputs[1] : nullptr;
    for (int i = 0; i < frames; ++i) {
      const auto [yl, yr] = step(i);
      if (out1 != nullptr) {
        out0[i] = yl;
        out1[i] = yr;
      } else {
        out0[i] = yr;  // a single output takes the right channel last
      }
    }
    // An exponential decay takes very long to reach zero, yet canIdle asks for exact zeros, so
    // tiny envelopes are cut off once a block.
    for (double* e : {&band1.envelope, &fullEnvelope, &band2.envelope}) {
      if (*e < 1e-20) *e = 0.0;
    }

    // A NaN or infinity would circulate in the recursive filters and envelopes, so the block is
    // silenced and the states are cleared with it.
    if (!outputsFinite(outputs, written, frames)) {
      clearOutputs(outputs, written, frames);
      resetAfterFault();
    }
    countMeters(frames);
    silentCount = silent ? silentCount + frames : 0;
  }

  int latency() const override { return lookSamples(table.read(kLook)); }

 private:
  int lookSamples(double lookMs) const {
    // Rounds to the nearest sample, 1 ms at 44100 Hz giving 44, and stays below kLineLength.
    return static_cast<int>(std::min(2047.0, std::floor(lookMs / 1000.0 * rate + 0.5)));
  }

  // The table sets no practical upper limit, so the frequency is held below Nyquist here: at 44100
  // Hz, to 19845 Hz.
  double bandFrequency(int index) const { return std::min(table.read(index), 0.45 * rate); }

  std::array<double, 7> design(double frequency, double q, bool shelf) const {
    std::array<double, 7> next{};
    designMatchedBandPass(next.data(), rate, frequency, q);
    if (shelf) {
      const double w0 = 2.0 * std::numbers::pi * frequency / rate;
      next[5] = std::cos(w0);
      next[6] = std::sin(w0) * kShelfSine;
    }
    return next;
  }

  void readParameters() override {
    band1.take(design(bandFrequency(kFreq), table.read(kWidth), true));
    thresh1 = table.read(kThresh);
    range1 = table.read(kRange);
    thresh2 = table.read(kThresh2);
    range2 = table.read(kRange2);
    soft = table.read(kEngine) >= 1.5;
    wideband = table.on(kMode);
    shape = table.on(kShape);
    // Drops the shelf's memory while it is off, so that turning it on does not replay old samples.
    if (!shape) shelfL = shelfR = {};
    relative = table.on(kRel);
    // After the attack time the distance to the input has fallen to 1/e: 0.5 ms at 48000 Hz is 24
    // samples, a pole of about 0.959.
    attackPole = std::exp(-1.0 / (table.read(kAttack) / 1000.0 * rate));
    releasePole = std::exp(-1.0 / (table.read(kRelease) / 1000.0 * rate));
    gainAttackPole = std::exp(-1.0 / (0.0004 * rate));
    keyOn = table.on(kKey);
    listen = table.on(kListen);
    line.setTarget(lookSamples(table.read(kLook)));
    if (lookInitialised) {
      line.jumpToTarget();
      lookInitialised = false;
    }
    const bool nextOn2 = table.on(kOn2);
    // step leaves band 2 alone while it is off, so its state is cleared on the way out and cannot
    // reappear when it is turned on again.
    if (on2 && !nextOn2) {
      band2.clearStates();
      band2.envelope = band2.reduction = 0.0;
    }
    on2 = nextOn2;
    // Taken even while band 2 is off, but step advances the ramp only while it is on, so a change
    // made meanwhile plays out afterwards.
    band2.take(design(bandFrequency(kFreq2), table.read(kWidth2), false));
    silentCount = 0;
  }

  bool canIdle() const {
    // More than 2047 silent frames means the whole 2048-sample line has been filled with silence.
    if (silentCount <= 2047 || band1.envelope != 0.0 || fullEnvelope != 0.0 || band1.reduction != 0.0) return false;
    if (band1.count > 0 || line.fading() || !band1.quiet()) return false;
    for (double s : {shelfL[0], shelfL[1], shelfR[0], shelfR[1]}) {
      if (std::fabs(s) > 1e-20) return false;
    }
    if (on2 && (band2.envelope != 0.0 || band2.reduction != 0.0 || band2.count > 0 || !band2.quiet())) return false;
    return true;
  }

  // Moves from env towards v, keeping the pole's share of the distance: env 0.5, v 1 and a pole of
  // 0.96 give 0.52.
  double follow(double env, double v) const { return (env - v) * (v > env ? attackPole : releasePole) + v; }

  // The gain-reduction target (dB) for K dB over the threshold.
  double target(double k, double range) const {
    // The hard curve takes 0.9 dB per dB over, up to range: with range 12, k = 10 gives 9 and k =
    // 20 gives 12.
    if (!soft) return k > 0.0 ? std::min(0.9 * k, range) : 0.0;
    double kk = k;
    if (k <= -3.0) {
      kk = 0.0;
    } else if (k < 3.0) {
      // The knee joins both straight parts without a corner: 0 at k = -3, 0.75 at k = 0, and 3
      // with slope 1 at k = 3.
      kk = (k + 3.0) * (k + 3.0) / 12.0;
    }
    // tanh approaches range instead of clipping at it: kk = 10 with range 12 gives about 7.6. The
    // test avoids dividing by a zero range.
    return range > 0.0 ? range * std::tanh(0.9 * kk / range) : 0.0;
  }

  double followGain(double g, double t) const {
    t = std::max(0.0, t);
    g = (g - t) * (t > g ? gainAttackPole : releasePole) + t;
    // Snapping to zero ends the release, which canIdle needs, and makes the gain exactly 1.
    return g < 1e-6 ? 0.0 : g;
  }

  // The slope-1 high shelf of -g dB at the band frequency.
  static double shelf(std::array<double, 2>& z, const std::array<double, 5>& c, double x) {
    // A two-state biquad; c holds the three feedforward and then the two feedback coefficients,
    // already divided by a0.
    const double y = c[0] * x + z[0];
    z[0] = flushTiny(c[1] * x - c[3] * y + z[1]);
    z[1] = flushTiny(c[2] * x - c[4] * y);
    return y;
  }
  std::array<double, 5> shelfCoefficients(double g) const {
    const double cw = band1.current[5];
    const double a = band1.current[6];
    // gainA is 10^(-g / 40) and root its square root. The shelf's top gain is gainA squared, so g
    // = 12 gives 0.501 and a top of -12 dB; g = 0 makes numerator and denominator equal, passing
    // the signal unchanged.
    const double gainA = std::exp(g / -17.37177927613007);
    const double root = std::exp(g / -34.74355855226014);
    const double a0 = (gainA + 1) - (gainA - 1) * cw + 2 * root * a;
    return {gainA * ((gainA + 1) + (gainA - 1) * cw + 2 * root * a) / a0,
            -2 * gainA * ((gainA - 1) + (gainA + 1) * cw) / a0,
            gainA * ((gainA + 1) + (gainA - 1) * cw - 2 * root * a) / a0,
            2 * ((gainA - 1) - (gainA + 1) * cw) / a0,
            ((gainA + 1) - (gainA - 1) * cw - 2 * root * a) / a0};
  }

  std::pair<double, double> step(int i) {
    band1.advance();
    if (on2) band2.advance();
    const double xl = input.left[i];
    const double xr = input.right[i];
    const double kl = input.keyUsed ? input.keyLeft[i] : xl;
    const double kr = input.keyUsed ? input.keyRight[i] : xr;
    // Sound that is equal and opposite in the two channels cancels here and triggers no reduction.
    const double d = (kl + kr) * 0.5;

    const double y1 = band1.detector.run(d);
    band1.envelope = follow(band1.envelope, std::fabs(y1));
    fullEnvelope = follow(fullEnvelope, std::fabs(d));
    // The added 1e-9 keeps the logarithm finite in silence, at -180 dB.
    double k = kDb * std::log(band1.envelope + 1e-9) - thresh1;
    double off = 0.0;
    if (relative) {
      // Relative mode measures the band against the full signal: band -30 dB, full -20 dB and
      // threshold -15 give k = 5. The -60 floor stops near-silence from raising k further, and
      // band 2 uses the same off.
      off = std::max(-60.0, kDb * std::log(fullEnvelope + 1e-9));
      k -= off;
    }
    band1.reduction = followGain(band1.reduction, target(k, range1));
    const double gain1 = std::exp(-band1.reduction / kDb);

    // Detection above used the undelayed sample; the audio below comes from the line, so with
    // look-ahead the reduction starts before the sound that caused it.
    line.write(xl, xr);
    const double nl = line.read(0, 0);
    const double nr = line.read(1, 0);
    // Run in every mode, even where the result is unused, so the filters' memories are current
    // when the mode changes.
    const double bl = band1.splitL.run(nl);
    const double br = band1.splitR.run(nr);
    double ol, orr;
    if (listen) {
      ol = bl;
      orr = br;
    } else if (wideband) {
      ol = nl * gain1;
      orr = nr * gain1;
    } else if (shape) {
      const std::array<double, 5> c = shelfCoefficients(band1.reduction);
      ol = shelf(shelfL, c, nl);
      orr = shelf(shelfR, c, nr);
    } else {
      // Removes only the reduced share of the band: at 6 dB about half of it is subtracted, and
      // with no reduction the delayed input passes untouched.
      ol = nl - bl * (1.0 - gain1);
      orr = nr - br * (1.0 - gain1);
    }
    maxReduction = std::max(maxReduction, band1.reduction);

    if (on2) {
      // Band 2 detects on the same d as band 1, but its split filters take band 1's output, so the
      // two cuts follow one another.
      const double y2 = band2.detector.run(d);
      band2.envelope = follow(band2.envelope, std::fabs(y2));
      const double s = kDb * std::log(band2.envelope + 1e-9) - thresh2 - off;
      band2.reduction = followGain(band2.reduction, target(s, range2));
      const double fl = band2.splitL.run(ol);
      const double fr = band2.splitR.run(orr);
      // Listening leaves band 1's band as it is, though band 2 still runs and counts towards the
      // meter.
      if (!listen) {
        const double cut = 1.0 - std::exp(-band2.reduction / kDb);
        ol -= fl * cut;
        orr -= fr * cut;
      }
      maxReduction = std::max(maxReduction, band2.reduction);
    }

    line.advance();
    return {ol, orr};
  }

  void resetAfterFault() {
    for (Band* b : {&band1, &band2}) {
      b->clearStates();
      b->envelope = b->reduction = 0.0;
      // Ends any ramp at its target, so the next block starts with settled coefficients and
      // cleared memories.
      b->finish();
    }
    fullEnvelope = 0.0;
    shelfL = shelfR = {};
    line.clear();
    line.jumpToTarget();
    maxReduction = 0.0;
  }

  void publishMeters() override {
    // The reduction is the largest since the last publish and then starts over; the level is the
    // envelope at this moment.
    meters.publish({maxReduction, kDb * std::log(band1.envelope + 1e-9)});
    maxReduction = 0.0;
  }

  double rate = 48000.0;

  Band band1, band2;
  double thresh1 = -30.0, range1 = 12.0, thresh2 = -30.0, range2 = 6.0;
  bool soft = false, wideband = false, shape = false, relative = false, keyOn = false, listen = false, on2 = false;
  double attackPole = 0.0, releasePole = 0.0, gainAttackPole = 0.0;
  double fullEnvelope = 0.0;
  std::array<double, 2> shelfL{}, shelfR{};

  CrossfadeDelay line;
  bool lookInitialised = true;

  KeyedInput input;

  double maxReduction = 0.0;
  // Silent input frames in a row; input with signal or a parameter read starts the count again.
  int silentCount = 0;
};

}  // namespace

void makeDeEsser(std::unique_ptr<Processor>& made) { made = std::make_unique<DeEsser>(); }

}  // namespace zent::dsp
