/*
 * Saturates the part of the signal above the focus frequency and blends it with a delayed dry
 * copy. process cuts the block into chunks; for each, runChunk turns the three ramps into
 * per-frame gains once, and processChannel then applies them to each channel. Two shaping paths
 * exist, the kit in mode 3 and the stages with shaper_ otherwise, and they meet again at the DC
 * blocker. The lows, the dry signal and the drive history are all read latencyFrames_ late, so
 * that number must equal the delay of the path in use.
 */
#include "engine/processors/colour/color.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/foundations/filters/biquad.h"
#include "engine/processors/factories.h"
#include "engine/processors/signal.h"

namespace zent::dsp {

namespace {

constexpr double kBig = 1e308;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kButterworthQ = 0.7071067811865476;
constexpr int kRingLength = 512;
constexpr int kSilentLimit = 512;

constexpr ParameterSpec kColorParameters[] = {
    {"on", 0.0, 0.0, ParameterKind::Switch, 0.0, 1.0},
    {"model", 0.0, 0.0, ParameterKind::Mode, 0.0, 5.0},
    {"drive", 6.0, 6.0, ParameterKind::Continuous, 0.0, 24.0},
    {"bias", 0.1, 0.1, ParameterKind::Continuous, -1.0, 1.0},
    {"focus", 120.0, 120.0, ParameterKind::Continuous, -kBig, kBig},
    {"mix", 0.5, 0.5, ParameterKind::Continuous, 0.0, 1.0},
    {"out", 0.0, 0.0, ParameterKind::Continuous, -24.0, 24.0},
    {"aa", 0.0, 0.0, ParameterKind::ExactTopOrSwitch, 0.0, 3.0},
};

// Takes back 55 percent of the drive in decibels: 24 dB is a factor of 15.85 and gives about
// 0.219, or -13.2 dB. The drive must be above zero.
double compensationFor(double drive) { return std::pow(drive, -0.55); }

}  // namespace

// Has to agree with the latencyFrames_ that prepare and setMode choose. Mode 1 at 48000 Hz gives
// 88 + 4 + 1 = 93 in both places.
int colorLatency(bool on, int aaMode, double rate) {
  if (!on) return 0;
  const bool low = rate < 60000;
  if (aaMode == 3) return low ? 91 : 89;
  return 88 + (low ? 4 : 0) + (aaMode > 0 ? 1 : 0);
}

Color::Color() : BlockProcessor(kColorParameters), lastFocus_(kNaN) {}

int Color::latency() const { return colorLatency(table.on(kColorOn), table.mode(kColorAa), rate_); }

size_t Color::preparedBytes(int maxFrames, double) const {
  const size_t stages = 2 * (3 * sizeof(ModelStage) + ModelStage::bytesFor(halfbandDesign40()) +
                             2 * ModelStage::bytesFor(halfbandDesign9()));
  return stages + sizeof(OversampledModel) + OversampledModel::bytesFor() + ChainBuffers::bytesFor(kChunk) +
         ColorShaper::bytesFor() + 6 * DelayRing::bytesFor(kRingLength) +
         2 * static_cast<size_t>(std::max(maxFrames, 0)) * sizeof(double);
}

void Color::prepare(int maxFrames, double sampleRate) {
  // Stays zero until finishPrepare, so a rejected setup or a throwing allocation does not leave
  // the previous capacity standing.
  capacity = 0;
  if (!validSetup(maxFrames, sampleRate)) return;
  rate_ = sampleRate;
  const bool low = sampleRate < 60000;
  factorExponent_ = low ? 3 : 2;
  latencyFrames_ = low ? 92 : 88;
  chunkFrames_ = low ? 64 : 128;
  aaMode_ = 0;
  dcCoefficient_ = 0.9993;
  std::vector<ModelStage> stages;
  // Six stages, three per channel: processChannel finds its own at 3 * c, and the long half-band
  // design serves the lowest step.
  stages.reserve(6);
  for (int c = 0; c < 2; ++c) {
    stages.emplace_back(halfbandDesign40());
    stages.emplace_back(halfbandDesign9());
    stages.emplace_back(halfbandDesign9());
  }
  auto kit = std::make_unique<OversampledModel>();
  // Base 1 means 4x, doubled to 8x below 60000 Hz, which matches factorExponent_.
  kit->prepare(1, sampleRate);
  chain_.size(kChunk);
  shaper_.prepare(factorExponent_ == 3 ? 6 : 2);
  for (int c = 0; c < 2; ++c) {
    for (DelayRing* r : {&dryLines_[c], &lowLines_[c], &cleanLines_[c]}) r->size(kRingLength);
  }
  dry_.left.assign(static_cast<size_t>(maxFrames), 0.0);
  dry_.right.assign(static_cast<size_t>(maxFrames), 0.0);
  stages_ = std::move(stages);
  kit_ = std::move(kit);
  lastModel_ = lastAngle_ = modelGain_ = modelSlope_ = kNaN;
  finishPrepare(maxFrames);
}

void Color::reset() {
  for (ModelStage& s : stages_) s.clear();
  for (int c = 0; c < 2; ++c) {
    for (DelayRing* r : {&dryLines_[c], &lowLines_[c], &cleanLines_[c]}) r->clear();
    focus_[c].clear();
    dcIn_[c] = dcOut_[c] = 0.0;
  }
  drive_.settle();
  mix_.settle();
  out_.settle();
  // Refilled so that the delayed reads find the present drive and not older values. A drive of
  // zero would make the power infinite, and driveRing_ is a divisor in mode 3, hence the fallback
  // to 1.
  compRing_.fill(drive_.target > 0 ? compensationFor(drive_.target) : 1.0);
  driveRing_.fill(drive_.current > 0 ? drive_.current : 1.0);
  if (aaMode_ == 3 && kit_) kit_->reset(modelIndex_);
  if (aaMode_ == 1 || aaMode_ == 2) shaper_.reset();
  silentFrames_ = 0;
  settled_ = false;
}

void Color::setMode(int mode) {
  const bool low = rate_ < 60000;
  aaMode_ = mode;
  if (mode == 3) latencyFrames_ = low ? 91 : 89;
  else if (mode == 2) latencyFrames_ = low ? 93 : 89;
  else latencyFrames_ = 88 + mode + (low ? 4 : 0);
  // Modes 2 and 3 hold the blocker's corner at the same frequency for each rate: at 96000 Hz the
  // coefficient becomes about 0.99965. Modes 0 and 1 use the plain number.
  dcCoefficient_ = mode >= 2 ? std::pow(0.9993, 48000.0 / rate_) : 0.9993;
  // The kit takes at most 64 frames per call. In the other modes the choice keeps a chunk at 512
  // high-rate samples, 64 at 8x or 128 at 4x.
  chunkFrames_ = mode == 3 || factorExponent_ == 3 ? 64 : 128;
  // NaN compares unequal to everything, so the next pass in mode 3 recomputes the gain, the slope
  // and the bias line.
  lastModel_ = lastAngle_ = modelGain_ = modelSlope_ = kNaN;
  reset();
}

void Color::readParameters() {
  const bool onNow = table.on(kColorOn);
  // Read before setMode, whose reset hands modelIndex_ to the kit.
  modelIndex_ = table.mode(kColorModel);
  bias_ = table.read(kColorBias);
  const int mode = table.mode(kColorAa);
  if (mode != aaMode_) setMode(mode);
  if (aaMode_ == 3) {
    const AnalogModelRow& row = analogModelTable()[modelIndex_];
    const double angle = bias_ * row[kBiasSpan] + row[kRestBias];
    if (!(modelIndex_ == lastModel_) || !(angle == lastAngle_)) {
      lastModel_ = modelIndex_;
      lastAngle_ = angle;
      modelGain_ = row[kLevelScale];
      if (modelIndex_ == kSineModel) {
        modelSlope_ = std::cos(angle);
      } else {
        const double v = angle < 0 ? angle / row[kNegativeScale] * 0.5333333333333333 : 0.5333333333333333 * angle;
        // Slope of the quintic curve at the bias point: 1 at angle 0, and 0 once v reaches 1,
        // where the curve is flat. For a positive angle of 0.5, v is 0.2667 and the slope 0.863.
        modelSlope_ = std::fabs(v) >= 1 ? 0.0 : (15 - v * v * (30 - v * v * 15)) * 0.5333333333333333 * 0.125;
      }
      // restBias goes in before reset, which derives the kit's bias terms from it.
      kit_->restBias = angle;
      kit_->reset(modelIndex_);
      biasLine_.fill(angle);
    }
  }
  const double drive = std::pow(10.0, table.read(kColorDrive) / 20);
  const double mix = table.read(kColorMix);
  const double out = std::pow(10.0, table.read(kColorOut) / 20);
  const double focus = table.read(kColorFocus);
  focusActive_ = focus > 25;
  if (focusActive_ && !(focus == lastFocus_)) {
    lastFocus_ = focus;
    designHighPass(focus_[0].c.data(), rate_, focus, kButterworthQ);
    focus_[1].c = focus_[0].c;
  }
  // The filters and delay lines stand still while the unit is off, so they are emptied on return,
  // and the ramps jump to their values below.
  if (onNow && !wasOn_) {
    reset();
    firstBlock_ = true;
  }
  wasOn_ = onNow;
  if (firstBlock_) {
    drive_.jump(drive);
    mix_.jump(mix);
    out_.jump(out);
    compRing_.fill(compensationFor(drive));
    driveRing_.fill(drive);
    firstBlock_ = false;
  } else {
    drive_.glide(drive, kRampSteps);
    mix_.glide(mix, kRampSteps);
    out_.glide(out, kRampSteps);
  }
  silentFrames_ = 0;
}

void Color::process(const InputBus* inputs, int inputCount, double* const* outputs, int outputChannels, int frames) {
  if (!startBlock(outputs, outputChannels, frames)) return;
  const BlockIntake in = takeBlock(dry_, inputs, inputCount, outputs, outputChannels, frames);
  const int written = in.written;
  if (!wasOn_) {
    passThrough(in, outputs, frames);  // the copies are finite
    return;
  }
  if (in.silent && silentFrames_ >= kSilentLimit) {
    clearOutputs(outputs, written, frames);
    return;
  }
  for (int at = 0; at < frames; at += chunkFrames_) {
    const int n = std::min(chunkFrames_, frames - at);
    runChunk(in.left, in.right, outputs[0], written > 1 ? outputs[1] : nullptr, at, n);
  }
  if (!outputsFinite(outputs, written, frames)) {
    clearOutputs(outputs, written, frames);
    reset();
  }
  // settled_ still describes the end of the previous block here, so counting starts one block
  // after settling. With 256-frame blocks, two more silent blocks reach 512 and the next one is
  // answered with zeros.
  silentFrames_ = in.silent && settled_ ? silentFrames_ + frames : 0;
  settled_ = isSettled();
  if (silentFrames_ >= kSilentLimit) {
    for (int c = 0; c < 2; ++c) {
      focus_[c].clear();
      // dcIn_ is kept: it is the blocker's last input, and zeroing it would turn a constant offset
      // from the shaper into a step when the signal returns.
      dcOut_[c] = 0.0;
    }
  }
}

bool Color::isSettled() const {
  if (drive_.count > 0 || mix_.count > 0 || out_.count > 0) return false;
  for (int c = 0; c < 2; ++c) {
    if (!(std::fabs(dcOut_[c]) <= 1e-20)) return false;
    if (focusActive_ && !focus_[c].quiet()) return false;
  }
  return aaMode_ != 3 || (kit_->silentRun(0) >= 256 && kit_->silentRun(1) >= 256);
}

void Color::runChunk(const double* left, const double* right, double* first, double* second, int offset, int n) {
  for (int i = 0; i < n; ++i) {
    const int p = (ringPos_ + i) & 255;
    // Taken before advance, which may use up the last step; that frame still needs its own power.
    // At rest the previous ring entry is copied, which saves a pow per frame and is why a jump has
    // to refill compRing_.
    const bool moving = drive_.count > 0;
    const double drive = drive_.advance();
    const double comp = moving ? compensationFor(drive) : compRing_[(p - 1) & 255];
    compRing_[p] = comp;
    driveRing_[p] = drive;
    driveGain_[i] = drive;
    mixGain_[i] = mix_.advance();
    outGain_[i] = out_.advance();
    // Masking wraps negative positions too: p = 10 with a latency of 92 reads entry 174.
    compDelayed_[i] = compRing_[(p - latencyFrames_) & 255];
    driveDelayed_[i] = driveRing_[(p - latencyFrames_) & 255];
  }
  processChannel(0, left, first, offset, n);
  if (second != nullptr) processChannel(1, right, second, offset, n);
  ringPos_ = (ringPos_ + n) & 255;
}

void Color::processChannel(int c, const double* source, double* output, int offset, int n) {
  for (int i = 0; i < n; ++i) {
    const double x = source != nullptr ? source[offset + i] : 0.0;
    in_[i] = x;
    if (focusActive_) {
      const double w = focus_[c].run(x);
      high_[i] = w;
      low_[i] = x - w;
    } else {
      high_[i] = x;
      low_[i] = 0.0;
    }
  }
  if (aaMode_ == 3) {
    const double inverse = 1 / modelGain_;
    for (int i = 0; i < n; ++i) modelIn_[i] = high_[i] * driveGain_[i] * inverse;
    kit_->process(c, modelIn_.data(), biasLine_.data(), wet_.data(), n);
    // The kit returns only the residual, in curve units. Gain over slope scales it so that the
    // curve's tangent at the bias has unit slope in terms of the driven signal, and the clean
    // signal, equally late, then supplies the linear part.
    const double h = modelGain_ / modelSlope_;
    for (int i = 0; i < n; ++i) {
      const double clean = cleanLines_[c].delay(high_[i], latencyFrames_);
      wet_[i] = ((wet_[i] * h) / driveDelayed_[i] + clean) * driveDelayed_[i] * compDelayed_[i];
    }
  } else {
    for (int i = 0; i < n; ++i) high_[i] *= driveGain_[i];
    ModelStage* st = &stages_[static_cast<size_t>(3 * c)];
    const int e = factorExponent_;
    double* top = raiseThrough(st, e, high_.data(), n, chain_);
    shaper_.shape(c, aaMode_, modelIndex_, bias_, top, n << e);
    st[e - 1].loadSplit(top, n << (e - 1), nullptr);
    lowerThrough(st, e, n, chain_, wet_.data());
  }
  double dcIn = dcIn_[c], dcOut = dcOut_[c];
  for (int i = 0; i < n; ++i) {
    // Runs even when focus is inactive and low_ is zero, so the line's history stays in time when
    // focus comes on.
    const double lowDelayed = lowLines_[c].delay(low_[i], latencyFrames_);
    const double dryDelayed = dryLines_[c].delay(in_[i], latencyFrames_);
    // Mode 3 has already applied the compensation to wet_.
    const double g = aaMode_ == 3 ? 1.0 : compDelayed_[i];
    const double s = wet_[i] * g + lowDelayed;
    const double y = (s - dcIn) + dcCoefficient_ * dcOut;
    output[offset + i] = (mixGain_[i] * y + (1 - mixGain_[i]) * dryDelayed) * outGain_[i];
    dcIn = s;
    dcOut = flushTiny(y);  // per sample, so the output does not depend on the block size
  }
  dcIn_[c] = dcIn;
  dcOut_[c] = dcOut;
}

void makeColor(std::unique_ptr<Processor>& made) { made = std::make_unique<Color>(); }

}  // namespace zent::dsp
