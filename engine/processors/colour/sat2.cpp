// "zent-sat2": a parallel-harmonics saturator on the analog-model kit.
//
// The input is band-limited (focus high-pass, optional top low-pass), driven
// into the oversampled model, and the model's residual, scaled back by a
// makeup that follows the drive, is added to the dry input delayed by the
// model's latency. A DC blocker, a tilt tone, an optional high-cut that fades
// in and out over 1024 samples, the dry/wet mix and the output gain follow.
// Six models: curve and scale from the model table, model 0 and 5 with an
// envelope-driven bias, model 1 inside an emphasis pair, model 2 with a
// hysteretic core in front.
#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include "engine/processors/block_processor.h"
#include "engine/processors/colour/analog_model.h"
#include "engine/processors/colour/bias_envelope.h"
#include "engine/processors/colour/core_saturation.h"
#include "engine/processors/colour/delay_ring.h"
#include "engine/processors/colour/dry_input.h"
#include "engine/processors/colour/emphasis.h"
#include "engine/processors/colour/glide.h"
#include "engine/processors/colour/svf.h"
#include "engine/processors/factories.h"
#include "engine/processors/signal.h"

namespace zent::dsp {
namespace {

constexpr double kBig = 1e308;
constexpr double kPi = 3.141592653589793;
constexpr ParameterKind kCont = ParameterKind::Continuous;

// Indices into the parameter table, in the order of the rows of kSat2Parameters; the two lists
// must change together.
enum : int { kModel, kDrive, kBias, kTone, kFocus, kMix, kOut, kHq, kHighcut, kEngine, kTop, kDyn };

constexpr ParameterSpec kSat2Parameters[] = {
    {"model", 0.0, 0.0, ParameterKind::Mode, 0.0, 5.0},
    {"drive", 4.0, 4.0, kCont, 0.0, kBig},
    {"bias", 0.0, 0.0, kCont, -1.0, 1.0},
    {"tone", 0.0, 0.0, kCont, -1.0, 1.0},
    {"focus", 20.0, 20.0, kCont, -kBig, kBig},
    {"mix", 1.0, 1.0, kCont, 0.0, 1.0},
    {"out", 0.0, 0.0, kCont, -48.0, 48.0},
    {"hq", 1.0, 1.0, ParameterKind::Switch, 0.0, 1.0},
    {"highcut", 20000.0, 20000.0, kCont, -kBig, kBig},
    {"engine", 2.0, 2.0, kCont, -kBig, kBig},
    {"top", 20000.0, 20000.0, kCont, -kBig, kBig},
    {"dyn", 0.0, 0.0, kCont, -1.0, 1.0},
};

constexpr int kChunk = OversampledModel::kMaxFrames;
// Must stay above the largest latency, 91, as the rings are read that many writes back.
constexpr int kRingLength = 512;
constexpr int kSilentLimit = 512;
constexpr int kFadeSamples = 1024;

// Frames by which the model's output lags its input; the dry path, the makeup and the core
// residual are delayed by the same amount to line up. At 44100 Hz it is 91 with hq on and 89 with
// it off.
int latencyRule(bool hq, double rate) {
  if (rate < 60000) return hq ? 91 : 89;
  return hq ? 89 : 80;
}

// Per-channel filter and envelope state.
struct Sat2Channel {
  Svf focus;
  double emphasis = 0;          // model 1 emphasis low-pass
  double deIn = 0, deOut = 0;   // model 1 de-emphasis memory
  double prevSum = 0;
  double dc = 0;
  double tilt = 0;
  BiasEnvelope dynBias;         // models 0 and 5: the bias point that follows the power
  double coreLinear = 0;        // model 2 linear reference
  Svf highcut;
  // When non-zero, the next sample through the high-cut first seeds the filter with its own value,
  // so that it does not start from zero. topStart does the same for top.
  double highcutStart = 0;
  Svf top;
  double topStart = 0;

  bool settled() const {
    const double values[] = {focus.s1, focus.s2, emphasis, deIn, deOut, prevSum, dc, tilt, dynBias.power, coreLinear,
                             dynBias.smooth, highcut.s1, highcut.s2, highcutStart, top.s1, top.s2, topStart};
    for (double v : values) {
      // Negated so that a NaN counts as not settled.
      if (!(std::fabs(v) <= 1e-20)) return false;
    }
    return true;
  }
};

// The frame values of one chunk, shared by both channels.
struct Frames {
  std::array<double, kChunk> drive, bias, mix, gain, toneLow, toneHigh, focusTan, highcutTan, fade, topTan, makeup;
};

// readParameters turns the table into targets, stepControls advances them frame by frame into f_,
// and runChannel applies f_ to each written channel, so both follow the same controls. While
// snapPending is set the next parameter read jumps to its values; later reads glide.
class Sat2 final : public BlockProcessor {
 public:
  Sat2() : BlockProcessor(kSat2Parameters) {}

  size_t preparedBytes(int maxFrames, double) const override {
    return sizeof(OversampledModel) + OversampledModel::bytesFor() + 4 * DelayRing::bytesFor(kRingLength) +
           2 * static_cast<size_t>(std::max(maxFrames, 0)) * sizeof(double);
  }

  void prepare(int maxFrames, double sampleRate) override {
    // Zeroed first, so that after a rejected setup latency() answers from the table and not from
    // latencySamples.
    capacity = 0;
    if (!validSetup(maxFrames, sampleRate)) return;
    rate = sampleRate;
    // hq and engine are taken up only here; readParameters does not look at them, so a change
    // waits for the next prepare.
    hq = table.on(kHq);
    engine = table.read(kEngine) == 3.0 ? 3 : 2;
    // Pole of the DC blocker. Engine 3 keeps its decay time the same across rates, giving 0.99965
    // at 96000 Hz; otherwise the pole is fixed per sample and the decay shortens as the rate
    // rises.
    pole = engine == 3 ? std::pow(0.9993, 48000.0 / rate) : 0.9993;
    auto fresh = std::make_unique<OversampledModel>();
    fresh->prepare(hq ? 1 : 0, rate);
    for (DelayRing* r : {&dryRing[0], &dryRing[1], &coreRing[0], &coreRing[1]}) r->size(kRingLength);
    dry.left.assign(static_cast<size_t>(maxFrames), 0.0);
    dry.right.assign(static_cast<size_t>(maxFrames), 0.0);
    shaper = std::move(fresh);
    latencySamples = latencyRule(hq, rate);
    for (CoreState& c : core) {
      c.leak = 8 * kPi / rate;
      c.inputGain = 2 * kPi / rate;
      c.outputGain = rate / (2 * kPi);
      c.fluxOffset = c.reference = 0;
      c.weight1 = 0.04;
      c.weight2 = 0.025;
      c.weight3 = 0.01;
    }
    tiltCoefficient = 1 - std::exp(-2 * kPi * 700 / rate);
    // Time constants of 5 ms up and 120 ms down for the level follower in stepControls.
    attack = std::exp(-1 / (0.005 * rate));
    release = std::exp(-1 / (0.12 * rate));
    snapPending = true;
    finishPrepare(maxFrames);
  }

  int latency() const override { return capacity > 0 ? latencySamples : latencyRule(table.on(kHq), rate); }

  void process(const InputBus* inputs, int inputCount, double* const* outputs, int outputChannels,
               int frames) override {
    if (!startBlock(outputs, outputChannels, frames)) return;
    const BlockIntake in = takeBlock(dry, inputs, inputCount, outputs, outputChannels, frames);
    const double* left = in.left;
    const double* right = in.right;
    const bool silent = in.silent;
    const int written = in.written;
    // Reached only after earlier silent blocks have filled the count. readParameters sets it back
    // to 0, so a parameter change is processed even in silence.
    if (silent && silentCount >= kSilentLimit) {
      clearOutputs(outputs, written, frames);
      return;
    }
    for (int at = 0; at < frames; at += kChunk) {
      const int n = std::min(kChunk, frames - at);
      runChunk(left ? left + at : nullptr, right ? right + at : nullptr, outputs, written, at, n);
    }
    // A non-finite value would live on in the recursive filters, so the whole block is silenced
    // and the history reset.
    if (!outputsFinite(outputs, written, frames)) {
      clearOutputs(outputs, written, frames);
      resetState();
      return;
    }
    // canSkip still holds the previous block's verdict, so counting starts one block after
    // settling. With blocks of 128 the next four silent ones reach 512, the states are zeroed, and
    // the fifth is skipped.
    silentCount = silent && canSkip ? silentCount + frames : 0;
    canSkip = settled();
    if (silentCount >= kSilentLimit) {
      channels[0] = channels[1] = Sat2Channel{};
      dynEnvelope = 0;
    }
  }

 private:
  // The floor keeps makeupFor from dividing by a slope near zero where the curve is flat at this
  // bias.
  double slopeAt(double biasPoint) const { return std::max(0.05, analogCurve(modelIndex, biasPoint).slope); }
  double tangent(double hz) const { return std::tan(kPi * hz / rate); }
  // Undoes the drive scaling and the curve's slope at the bias point: levelScale 1, slope 0.5 and
  // drive 4 give 0.5. Drive may be 0, which yields no makeup instead of a division by zero.
  double makeupFor(double drive) const { return drive > 1e-9 ? levelScale / (slope * drive) : 0.0; }

  void takeRow() {
    const AnalogModelRow& row = analogModelTable()[modelIndex];
    levelScale = row[kLevelScale];
    depth = row[kDynamicDepth];
    dynCoefficient = row[kDynamicHz] > 0 ? 1 - std::exp(-2 * kPi * row[kDynamicHz] / rate) : 0.0;
    ceiling = row[kDriveCeiling];
    emphasis = Emphasis::design(row[kEmphasisDb], row[kEmphasisHz], rate);
  }

  // Fills the whole ring because reads lag by the latency and would otherwise pick up values from
  // before the jump.
  void fillMakeup() {
    const double m = makeupFor(drive.current);
    makeupRing.fill(m);
  }

  // The slope comes first, since fillMakeup divides by it; drive and biasPoint must already hold
  // their new values.
  void restartShaper() {
    slope = slopeAt(biasPoint.current);
    fillMakeup();
    shaper->restBias = biasPoint.current;
    shaper->reset(modelIndex < 0 ? 0 : modelIndex);
  }

  void readParameters() override {
    const int model = table.mode(kModel);
    // The new row supplies the level scale and drive ceiling used below, so it is loaded first.
    // Unless a jump is already pending, the old model's history is dropped; the controls then
    // jump, as the models' scales differ.
    if (model != modelIndex) {
      modelIndex = model;
      takeRow();
      if (!snapPending) resetState();
      snapPending = true;
    }
    const AnalogModelRow& row = analogModelTable()[modelIndex];
    const double driveValue = std::clamp(table.read(kDrive), 0.0, ceiling);
    const double bias = table.read(kBias) * row[kBiasSpan] + row[kRestBias];
    const double tone = table.read(kTone);
    // Tone moves the two bands in opposite directions by up to 6 dB: 0.5 gives low 0.708 and high
    // 1.413.
    const double low = std::pow(10.0, -6 * tone / 20), high = std::pow(10.0, 6 * tone / 20);
    const double focusRaw = table.read(kFocus);
    const double focusHz = focusRaw < 10 ? 10.0 : std::min(focusRaw, std::min(0.2 * rate, 5000.0));
    const double mixValue = table.read(kMix);
    const double gainValue = std::pow(10.0, table.read(kOut) / 20);
    const double cutRaw = table.read(kHighcut), topRaw = table.read(kTop);
    // 0 stands for off. Below 20000 the corner is held between 1000 Hz and 0.45 of the rate, so
    // 19999 at 44100 Hz becomes 19845.
    const double cutHz = cutRaw >= 20000 ? 0.0 : std::min(0.45 * rate, std::max(1000.0, cutRaw));
    const double topHz = topRaw >= 20000 ? 0.0 : std::min(0.45 * rate, std::max(100.0, topRaw));
    const double dynValue = table.read(kDyn);
    highcutOn = cutHz > 0;
    topOn = topHz > 0;

    if (snapPending) {
      drive.jump(driveValue);
      biasPoint.jump(bias);
      mix.jump(mixValue);
      gain.jump(gainValue);
      toneLow.jump(low);
      toneHigh.jump(high);
      focus.jump(focusHz);
      focusTan = tangent(focusHz);
      if (highcutOn) {
        highcut.jump(cutHz);
        highcutTan = tangent(cutHz);
        for (Sat2Channel& c : channels) {
          c.highcut = Svf{};
          c.highcutStart = 0;
        }
      }
      fade = highcutOn ? 1.0 : 0.0;
      fadeStep = 0;
      highcutActive = highcutOn;
      dyn.jump(dynValue);
      dynEnvelope = 0;
      dynActive = dynValue != 0;
      topActive = topOn;
      if (topOn) {
        top.jump(topHz);
        topTan = tangent(topHz);
      }
      restartShaper();
      snapPending = false;
    } else {
      drive.glide(driveValue, kRampSteps);
      biasPoint.glide(bias, kRampSteps);
      mix.glide(mixValue, kRampSteps);
      gain.glide(gainValue, kRampSteps);
      toneLow.glide(low, kRampSteps);
      toneHigh.glide(high, kRampSteps);
      focus.glide(focusHz);
      if (highcutOn && highcutActive) {
        highcut.glide(cutHz);
      } else if (highcutOn) {
        // The filter was idle, so its corner jumps, its state is seeded from the signal, and the
        // fade below brings it in.
        highcut.jump(cutHz);
        highcutTan = tangent(cutHz);
        for (Sat2Channel& c : channels) {
          c.highcut = Svf{};
          c.highcutStart = 1.0;
        }
        highcutActive = true;
      }
      const double fadeTarget = highcutOn ? 1.0 : 0.0;
      // The fade continues from where it stands when reversed: switched off at 0.25, it needs 256
      // samples to reach 0.
      fadeStep = fade == fadeTarget ? 0.0 : (highcutOn ? 1.0 : -1.0) / kFadeSamples;
      // The top low-pass has no fade. It enters at 0.45 of the rate and glides down to its corner;
      // switched off, it glides back up before runChunk drops it.
      if (topOn && !topActive) {
        top.jump(0.45 * rate);
        topTan = tangent(top.current);
        for (Sat2Channel& c : channels) c.topStart = 1.0;
        topActive = true;
      }
      if (topActive) top.glide(topOn ? topHz : 0.45 * rate);
      if (!(dynValue == dyn.target)) {
        dyn.glide(dynValue, kRampSteps);
        if (!dynActive) {
          dynEnvelope = 0;
          dynActive = true;
        }
      }
    }
    toneActive = tone != 0 || toneLow.count > 0 || toneHigh.count > 0;
    silentCount = 0;
  }

  bool gliding() const {
    return drive.count > 0 || biasPoint.count > 0 || mix.count > 0 || gain.count > 0 || toneLow.count > 0 ||
           toneHigh.count > 0 || focus.count > 0 || highcut.count > 0 || top.count > 0 || dyn.count > 0;
  }

  bool settled() const {
    if (gliding() || fadeStep != 0) return false;
    if (!(std::fabs(dynEnvelope) <= 1e-20)) return false;
    if (!channels[0].settled() || !channels[1].settled()) return false;
    if (modelIndex == 2) {
      for (const CoreState& c : core) {
        for (double v : {c.flux, c.play1, c.play2, c.play3}) {
          if (!(std::fabs(v) <= 1e-20)) return false;
        }
      }
    }
    return shaper->silentRun(0) >= 256 && shaper->silentRun(1) >= 256;
  }

  void resetState() {
    for (DelayRing* r : {&dryRing[0], &dryRing[1], &coreRing[0], &coreRing[1]}) r->clear();
    for (CoreState& c : core) c.flux = c.play1 = c.play2 = c.play3 = 0;
    channels[0] = channels[1] = Sat2Channel{};
    // The glides must end before restartShaper, which takes slope and makeup from the current
    // drive and bias point.
    for (ParamRamp* r : {&drive, &biasPoint, &mix, &gain, &toneLow, &toneHigh, &dyn}) r->settle();
    focus.settle();
    focusTan = tangent(focus.current);
    if (highcutActive || highcut.count > 0 || fadeStep != 0) {
      if (highcutOn) {
        highcut.settle();
        highcutTan = tangent(highcut.current);
      }
      fade = highcutOn ? 1.0 : 0.0;
      fadeStep = 0;
      highcutActive = highcutOn;
    }
    highcut.count = 0;
    if (topActive || topOn) {
      if (topOn) {
        top.settle();
        topTan = tangent(top.current);
      }
      topActive = topOn;
    }
    top.count = 0;
    if (dynActive) {
      dynEnvelope = 0;
      dynActive = dyn.target != 0;
    }
    if (shaper) restartShaper();
    silentCount = 0;
    canSkip = false;
  }

  // The frame values of a chunk: glides, dynamic gain, makeup and fade.
  void stepControls(const double* left, const double* right, int n) {
    const double ln4 = std::log(4.0), ln8 = std::log(8.0);
    const int mask = static_cast<int>(makeupRing.size()) - 1;
    for (int i = 0; i < n; ++i) {
      double dynGain = 1.0;
      if (dynActive) {
        const double amount = dyn.advance();
        const double l = left ? std::fabs(left[i]) : 0.0, r = right ? std::fabs(right[i]) : 0.0;
        const double peak = std::max(l, r);
        dynEnvelope = peak + (dynEnvelope - peak) * (dynEnvelope < peak ? attack : release);
        // An envelope of about 0.125 is neutral. At 1 the drive is multiplied by 4 to the power of
        // amount, and at 1/64 or below divided by it, so amount 1 spans a quarter to four times.
        const double f = std::clamp(std::log(8 * (dynEnvelope + 1e-9)) / ln8, -1.0, 1.0);
        dynGain = std::exp(f * amount * ln4);
      }
      // Noted before advance(), which brings the count to 0 on the last step; that frame still
      // needs its new slope and makeup.
      const bool driveMoving = drive.count > 0, biasMoving = biasPoint.count > 0;
      const double dr = drive.advance() * dynGain;
      const double bp = biasPoint.advance();
      if (biasMoving) slope = slopeAt(bp);
      if (focus.count > 0) focusTan = tangent(focus.advance());
      if (highcut.count > 0) highcutTan = tangent(highcut.advance());
      if (top.count > 0) topTan = tangent(top.advance());
      const int at = (makeupPos + i) & mask;
      makeupRing[at] = driveMoving || biasMoving || dynActive ? makeupFor(dr) : makeupRing[(at - 1) & mask];
      // The shaper's output is late by latencySamples, so each sample gets the makeup of the drive
      // that shaped it. With makeupPos 0 and latency 91, frame 0 reads slot 165.
      f_.makeup[i] = makeupRing[(makeupPos - latencySamples + i) & mask];
      f_.drive[i] = dr;
      f_.bias[i] = bp;
      f_.mix[i] = mix.advance();
      f_.gain[i] = gain.advance();
      f_.toneLow[i] = toneLow.advance();
      f_.toneHigh[i] = toneHigh.advance();
      f_.focusTan[i] = focusTan;
      f_.highcutTan[i] = highcutTan;
      f_.topTan[i] = topTan;
      if (fadeStep != 0) {
        // fade itself stays linear, which lets a reversal continue from it, and only the value
        // handed out is bent to a raised cosine: 0.25 becomes 0.146. At 0 and 1 the two agree.
        const double v = fade + fadeStep;
        if (v >= 1 || v <= 0) {
          fade = v >= 1 ? 1.0 : 0.0;
          fadeStep = 0;
          f_.fade[i] = fade;
        } else {
          fade = v;
          f_.fade[i] = 0.5 - 0.5 * std::cos(kPi * v);
        }
      } else {
        f_.fade[i] = fade;
      }
    }
    if (toneLow.count == 0 && toneHigh.count == 0 && toneLow.current == 1 && toneHigh.current == 1) toneActive = false;
  }

  void runChunk(const double* left, const double* right, double* const* outputs, int written, int at, int n) {
    stepControls(left, right, n);
    runChannel(0, left, outputs[0] + at, n);
    if (written > 1) runChannel(1, right, outputs[1] + at, n);
    makeupPos = (makeupPos + n) & (static_cast<int>(makeupRing.size()) - 1);
    holdPhase = (holdPhase + n) & 3;
    // The high-cut runs on after being switched off until the fade reaches 0, where it no longer
    // adds to the output.
    if (!highcutOn && fade == 0) highcutActive = false;
    if (!topOn && top.count == 0 && topActive) {
      topActive = false;
      for (Sat2Channel& c : channels) {
        c.top = Svf{};
        c.topStart = 0;
      }
    }
    if (dynActive && dyn.count == 0 && dyn.current == 0) dynActive = false;
  }

  void runChannel(int index, const double* x, double* out, int n) {
    Sat2Channel& c = channels[index];
    double* s = work[0].data();
    double* p = work[1].data();
    double* bias = work[2].data();
    double* residual = work[3].data();
    double* dryIn = work[4].data();
    for (int i = 0; i < n; ++i) dryIn[i] = x ? x[i] : 0.0;
    for (int i = 0; i < n; ++i) {
      s[i] = c.focus.run(dryIn[i], f_.focusTan[i]).high;
      c.focus.flush();
    }
    if (topActive) {
      if (c.topStart != 0) {
        c.top = Svf{0.0, s[0]};
        c.topStart = 0;
      }
      for (int i = 0; i < n; ++i) {
        s[i] = c.top.run(s[i], f_.topTan[i]).low;
        c.top.flush();
      }
    }
    if (modelIndex == 1) {
      for (int i = 0; i < n; ++i) {
        s[i] = emphasis.boost(s[i], c.emphasis);
      }
    } else if (modelIndex == 2) {
      for (int i = 0; i < n; ++i) {
        // The core's own residual is kept, because the shaper returns only what it adds itself; it
        // is summed back in after the shaper, delayed by the latency and without makeup.
        residual[i] = coreResidual(core[index], &c.coreLinear, s[i], f_.drive[i]);
        s[i] += residual[i];
      }
    }
    for (int i = 0; i < n; ++i) p[i] = f_.drive[i] * s[i] / levelScale;
    if (depth > 0) {
      for (int i = 0; i < n; ++i) {
        // held over four frames of the stream
        bias[i] = c.dynBias.next(p[i], dynCoefficient, depth, f_.bias[i], ((holdPhase + i) & 3) == 0);
      }
    } else {
      std::copy(f_.bias.begin(), f_.bias.begin() + n, bias);
    }
    double* y = work[5].data();
    shaper->process(index, p, bias, y, n);
    for (int i = 0; i < n; ++i) y[i] *= f_.makeup[i];
    if (modelIndex == 1) {
      for (int i = 0; i < n; ++i) {
        y[i] = emphasis.cut(y[i], c.deIn, c.deOut);
      }
    } else if (modelIndex == 2) {
      for (int i = 0; i < n; ++i) y[i] += coreRing[index].delay(residual[i], latencySamples);
    }
    for (int i = 0; i < n; ++i) {
      const double dd = dryRing[index].delay(dryIn[i], latencySamples);
      const double sum = y[i] + dd;
      // First-order DC blocker: the change in the input plus the decaying previous output.
      c.dc = flushTiny(pole * c.dc + sum - c.prevSum);
      c.prevSum = sum;
      c.tilt = flushTiny(c.tilt + tiltCoefficient * (c.dc - c.tilt));
      // Splits the signal at 700 Hz. With both gains at 1 the bands add up to c.dc again, so
      // leaving the step out when inactive changes nothing.
      const double tone = toneActive ? (c.dc - c.tilt) * f_.toneHigh[i] + c.tilt * f_.toneLow[i] : c.dc;
      double wet = tone;
      if (highcutActive) {
        if (c.highcutStart != 0) {
          c.highcut = Svf{0.0, tone};
          c.highcutStart = 0;
        }
        wet = (c.highcut.run(tone, f_.highcutTan[i]).low - tone) * f_.fade[i] + tone;
        c.highcut.flush();
      }
      out[i] = (wet * f_.mix[i] + dd * (1 - f_.mix[i])) * f_.gain[i];
    }
  }

  double rate = 48000.0;
  bool hq = true;
  int engine = 2;
  double pole = 0.9993;
  int latencySamples = 91;
  std::unique_ptr<OversampledModel> shaper;
  Sat2Channel channels[2];
  DelayRing dryRing[2], coreRing[2];
  CoreState core[2];
  // The length must be a power of two for the index mask and exceed the largest latency.
  std::array<double, 256> makeupRing{};
  int makeupPos = 0;
  int holdPhase = 0;  // frames since start, modulo 4: the dynamic bias is held over four
  ParamRamp drive, biasPoint, mix, gain, toneLow, toneHigh, dyn;
  GeometricGlide focus, highcut, top;
  double slope = 1, focusTan = 0, highcutTan = 0, topTan = 0;
  double fade = 0, fadeStep = 0;
  double levelScale = 1, depth = 0, dynCoefficient = 0, ceiling = kBig;
  Emphasis emphasis;
  // -1 matches no model, so the first parameter read loads a row.
  int modelIndex = -1;
  double dynEnvelope = 0, tiltCoefficient = 0, attack = 0, release = 0;
  // The On flags say what the parameters ask for, the Active flags whether the filter still runs;
  // Active outlasts On during a fade or glide out.
  bool snapPending = true, toneActive = false, highcutOn = false, highcutActive = false, topOn = false,
       topActive = false, dynActive = false, canSkip = false;
  int silentCount = 0;
  DryBuffers dry;
  Frames f_;
  std::array<std::array<double, kChunk>, 6> work{};
};

}  // namespace

void makeSat2(std::unique_ptr<Processor>& made) { made = std::make_unique<Sat2>(); }

}  // namespace zent::dsp
