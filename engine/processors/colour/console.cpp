// "zent-console": a mixing-desk channel pair.
//
// Each channel takes a little of the other (crosstalk), then runs a model's
// pre-emphasis filter, a driven curve (at the base rate, 2x or 4x), makeup
// gain, the model's post filter, a DC blocker, a tone tilt of two shelves at
// 700 Hz and a filtered noise floor. A mid/side width control and the output
// gain follow. Three models fix the filters and the curve. Drive, crosstalk,
// width and noise glide over 128 samples, the tone shelves interpolate their
// coefficients over 128 samples, the output gain glides on every parameter
// change. Latency 0, 79 or 88 samples for "os" 0, 1 and 2.
//
// Real time: prepare allocates and lets std::bad_alloc through; everything
// else is real-time safe.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "engine/foundations/filters/biquad.h"
#include "engine/processors/block_processor.h"
#include "engine/processors/colour/delay_ring.h"
#include "engine/processors/colour/dry_input.h"
#include "engine/processors/colour/model_stage.h"
#include "engine/processors/colour/settling_section.h"
#include "engine/processors/factories.h"
#include "engine/processors/signal.h"

namespace zent::dsp {
namespace {

constexpr double kBig = 1e308;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr ParameterKind kCont = ParameterKind::Continuous;
// Length of the per-sample arrays; process cuts longer blocks into pieces of this size.
constexpr int kChunk = 128;
constexpr int kSilentLimit = 256;

// Same order as the rows of kConsoleParameters, because the table is read by these values.
enum : int { kModel, kDrive, kCrosstalk, kNoise, kTone, kWidth, kOut, kOs };

constexpr ParameterSpec kConsoleParameters[] = {
    {"model", 0.0, 0.0, ParameterKind::Mode, 0.0, 2.0},
    {"drive", 0.4, 0.4, kCont, 0.0, 1.0},
    {"crosstalk", 0.3, 0.3, kCont, 0.0, 1.0},
    {"noise", 0.0, 0.0, kCont, 0.0, 1.0},
    {"tone", 0.0, 0.0, kCont, -1.0, 1.0},
    {"width", 1.0, 1.0, kCont, 0.0, 2.0},
    {"out", 0.0, 0.0, kCont, -kBig, kBig},
    {"os", 1.0, 1.0, ParameterKind::Mode, 0.0, 2.0},
};

using Frames = std::array<double, kChunk>;
using Coefficients = std::array<double, 5>;

// Gives back a little over half of the drive in decibels. A drive gain of 3.467 (10.8 dB) gets
// 1.05 x 0.505 = 0.530.
double makeupFor(double driveGain) { return 1.05 * std::pow(driveGain, -0.55); }

// The pre and post filters of a model.
void designModel(int model, double rate, Coefficients& pre, Coefficients& post) {
  switch (model) {
    case 0:
      designLowShelf(pre.data(), rate, 90, 1.6, 0.7);
      designHighShelf(post.data(), rate, 11000, -1.4, 0.7);
      break;
    case 1:
      designPeak(pre.data(), rate, 250, -0.6, 0.8);
      designHighShelf(post.data(), rate, 9000, 0.6, 0.6);
      break;
    default:
      designPeak(pre.data(), rate, 3500, 1.6, 0.8);
      designLowShelf(post.data(), rate, 120, -0.5, 0.7);
      break;
  }
}

// A block is cut into chunks. runChunk first works out the moving controls sample by sample, so
// that both channels see the same values, then runs the channels one after the other through
// shared scratch arrays and mixes their results. Filters, ramps and the noise generator keep their
// state between blocks.
class Console final : public BlockProcessor {
 public:
  Console() : BlockProcessor(kConsoleParameters) {}

  void prepare(int maxFrames, double sampleRate) override {
    // Stays 0 if the setup is refused or an allocation throws, since finishPrepare comes last.
    capacity = 0;
    if (!validSetup(maxFrames, sampleRate)) return;
    // Built in a local vector, so a throw while it fills leaves stages_ as it was.
    std::vector<ModelStage> stages;
    stages.reserve(4);
    for (int c = 0; c < 2; ++c) {
      // The order matters: processChannel finds channel c's 2x stage at 2c and its 4x stage at 2c
      // + 1.
      stages.emplace_back(halfbandDesign40());
      stages.emplace_back(halfbandDesign9());
    }
    dry_.left.assign(static_cast<size_t>(maxFrames), 0.0);
    dry_.right.assign(static_cast<size_t>(maxFrames), 0.0);
    stages_ = std::move(stages);
    rate_ = sampleRate;
    // A new rate needs new designs: the next read makes them.
    cachedModel_ = cachedTone_ = kNaN;
    finishPrepare(maxFrames);
  }

  int latency() const override {
    static constexpr int kLatency[] = {0, 79, 88};
    return kLatency[table.mode(kOs)];
  }

  void process(const InputBus* inputs, int inputCount, double* const* outputs, int outputChannels,
               int frames) override {
    if (!startBlock(outputs, outputChannels, frames)) return;
    const BlockIntake in = takeBlock(dry_, inputs, inputCount, outputs, outputChannels, frames);
    // Once idle, silent blocks cost only a clear. The count isn't touched here, so this lasts
    // until input arrives or a parameter read sets it back to 0.
    if (in.silent && silentFrames_ >= kSilentLimit) {
      clearOutputs(outputs, in.written, frames);
      return;
    }
    for (int at = 0; at < frames; at += kChunk) {
      const int n = std::min(kChunk, frames - at);
      runChunk(in, outputs, at, n);
    }
    // One NaN or infinity would circulate in the recursive filters for good, so the whole block is
    // silenced and all signal state is cleared.
    if (!outputsFinite(outputs, in.written, frames)) {
      clearOutputs(outputs, in.written, frames);
      reset();
    }
    // Uses quiet_ from the block before, so the first quiet block isn't counted. With 128-frame
    // blocks of silence, the first finds the state quiet, the next two raise the count to 128 and
    // 256, and the one after that is skipped.
    silentFrames_ = in.silent && quiet_ ? silentFrames_ + frames : 0;
    quiet_ = isQuiet();
    if (silentFrames_ >= kSilentLimit) {
      // Processing stops after this block, so the tiny remainders are removed now and can't
      // reappear when input returns.
      for (SettlingSection* s : sections()) s->clear();
      dcOut_[0] = dcOut_[1] = 0.0;
    }
  }

 private:
  std::array<SettlingSection*, 8> sections() {
    return {&pre_[0], &pre_[1], &post_[0], &post_[1], &low_[0], &low_[1], &high_[0], &high_[1]};
  }

  void readParameters() override {
    // The knob spans 2 to 24 dB, a gain of 1.26 to 15.8; the default 0.4 gives 10.8 dB.
    const double driveGain = std::pow(10.0, (22 * table.read(kDrive) + 2) / 20);
    const double crosstalk = 0.05 * table.read(kCrosstalk);
    const double width = table.read(kWidth);
    const double noise = table.read(kNoise);
    model_ = table.mode(kModel);
    oversampling_ = table.mode(kOs);
    // The first read has no earlier value to glide from, so the ramps start on their targets.
    if (firstRead_) {
      drive_.jump(driveGain);
      crosstalk_.jump(crosstalk);
      width_.jump(width);
      noise_.jump(noise);
    } else {
      drive_.glide(driveGain, kRampSteps);
      crosstalk_.glide(crosstalk, kRampSteps);
      width_.glide(width, kRampSteps);
      noise_.glide(noise, kRampSteps);
    }
    // Used while the drive stands still; during a glide runChunk derives the makeup from each
    // drive value instead.
    makeup_ = makeupFor(driveGain);
    // A model change swaps the coefficients at once and leaves the filter state running.
    if (!(model_ == cachedModel_)) {
      cachedModel_ = model_;
      Coefficients pre, post;
      designModel(model_, rate_, pre, post);
      for (int c = 0; c < 2; ++c) {
        pre_[c].c = pre;
        post_[c].c = post;
      }
    }
    const double tone = table.read(kTone);
    if (!(tone == cachedTone_)) {
      const bool unset = std::isnan(cachedTone_);
      cachedTone_ = tone;
      // The shelves move in opposite directions around the same 700 Hz, so a positive tone cuts
      // the lows by as much as it lifts the highs.
      designLowShelf(lowTarget_.data(), rate_, 700, -5 * tone, 0.5);
      designHighShelf(highTarget_.data(), rate_, 700, 5 * tone, 0.5);
      if (unset || firstRead_) {
        settleTone();
      } else {
        for (int k = 0; k < 5; ++k) {
          // Starts from the coefficients in use, so a change in mid-glide continues without a
          // jump. Channel 0 can stand for both because the channels step in unison. The divisor
          // must equal the number of steps in toneCount_.
          lowStep_[k] = (lowTarget_[k] - low_[0].c[k]) / 128;
          highStep_[k] = (highTarget_[k] - high_[0].c[k]) / 128;
        }
        toneCount_ = kRampSteps;
      }
    }
    const double out = std::pow(10.0, table.read(kOut) / 20);
    if (firstRead_ || !std::isfinite(gain_.current)) {
      // A glide from an infinite gain (after a reset) would give NaNs.
      gain_.jump(out);
    } else {
      gain_.glide(out, kRampSteps, true);
    }
    // Only model 0 is biased, which makes its curve uneven for positive and negative input and so
    // adds even harmonics.
    bias_ = model_ == 0 ? 0.35 : 0.0;
    firstRead_ = false;
    // Ends the idle state, so that process runs again and the new ramps can advance.
    silentFrames_ = 0;
  }

  void settleTone() {
    for (int c = 0; c < 2; ++c) {
      low_[c].c = lowTarget_;
      high_[c].c = highTarget_;
    }
  }

  // The output gain: its glide steps before the sample takes it, and the
  // value lands on the target one sample after the last step.
  double nextGain() {
    if (gain_.count > 0) {
      gain_.current += gain_.step;
      const double g = gain_.current;
      if (--gain_.count == 0) gain_.current = gain_.target;
      return g;
    }
    gain_.current = gain_.target;
    return gain_.current;
  }

  void runChunk(const BlockIntake& in, double* const* outputs, int at, int n) {
    // Latched for the whole chunk: the ramps advance below, before the channels run, and
    // processChannel and shape must still know that the per-sample arrays were filled.
    driveMoving_ = drive_.count > 0;
    const bool crosstalkMoving = crosstalk_.count > 0, widthMoving = width_.count > 0;
    noiseMoving_ = noise_.count > 0;
    for (int i = 0; i < n; ++i) {
      if (driveMoving_) {
        driveGain_[i] = drive_.advance();
        makeupGain_[i] = makeupFor(driveGain_[i]);
      }
      if (crosstalkMoving) crosstalkAmount_[i] = crosstalk_.advance();
      if (widthMoving) widthAmount_[i] = width_.advance();
      if (noiseMoving_) noiseLevel_[i] = 0.0006 * noise_.advance();
    }
    // The ramp has already advanced by the whole chunk here. A fade that ends inside it may leave
    // target and current at 0, and the first level then shows that noise is still needed.
    const bool drawing = noiseMoving_ ? noise_.target > 0 || noise_.current > 0 || noiseLevel_[0] > 0
                                      : noise_.current > 0;
    for (int i = 0; i < n; ++i) {
      outGain_[i] = nextGain();
      const double l = in.left != nullptr ? in.left[at + i] : 0.0;
      const double r = in.right != nullptr ? in.right[at + i] : 0.0;
      const double x = crosstalkMoving ? crosstalkAmount_[i] : crosstalk_.current;
      // Both sums use the untouched inputs, so neither channel gets its own signal back. With the
      // default crosstalk of 0.3, x is 0.015, and a left-only 1.0 gives 1.0 and 0.015.
      channelIn_[0][i] = l + x * r;
      channelIn_[1][i] = r + x * l;
      if (drawing) {
        // A linear congruential generator that relies on unsigned wraparound. Dividing by 2^32,
        // doubling and subtracting 1 maps the state to -1 up to just below 1. Two draws per frame
        // give the channels different noise.
        noiseRng_ = noiseRng_ * 1664525u + 1013904223u;
        noiseIn_[0][i] = noiseRng_ * 0x1p-32 * 2 - 1;
        noiseRng_ = noiseRng_ * 1664525u + 1013904223u;
        noiseIn_[1][i] = noiseRng_ * 0x1p-32 * 2 - 1;
      }
    }
    for (int c = 0; c < 2; ++c) processChannel(c, n);
    double* first = outputs[0] + at;
    double* second = in.written > 1 ? outputs[1] + at : nullptr;
    for (int i = 0; i < n; ++i) {
      const double w = widthMoving ? widthAmount_[i] : width_.current;
      const double l = result_[0][i], r = result_[1][i];
      // Width scales only the difference of the channels. For l = 1 and r = 0, width 0 gives 0.5
      // and 0.5, width 1 changes nothing, and width 2 gives 1.5 and -0.5.
      const double mid = (l + r) * 0.5, side = (l - r) * 0.5 * w;
      first[i] = (mid + side) * outGain_[i];
      if (second != nullptr) second[i] = (mid - side) * outGain_[i];
    }
    // Counted down only after both channels have run, since each derives its number of coefficient
    // steps from the same count. Settling then replaces the summed steps by the exact targets.
    if (toneCount_ > 0) {
      toneCount_ = std::max(toneCount_ - n, 0);
      if (toneCount_ == 0) settleTone();
    }
  }

  // preOut_, shaped_ and the oversampling buffers are shared by the channels, so only result_[c]
  // and the per-channel state may carry anything past this call.
  void processChannel(int c, int n) {
    for (int i = 0; i < n; ++i) preOut_[i] = pre_[c].run(channelIn_[c][i]);
    ModelStage& first = stages_[static_cast<size_t>(2 * c)];
    ModelStage& second = stages_[static_cast<size_t>(2 * c + 1)];
    switch (oversampling_) {
      case 0:
        shape(preOut_.data(), shaped_.data(), n, 0);
        break;
      case 1:
        first.upsampleSplit(preOut_.data(), n, even_.data(), odd_.data());
        // Each half holds one sample per input frame, so sample i takes drive value i and needs no
        // shift.
        shape(even_.data(), even_.data(), n, 0);
        shape(odd_.data(), odd_.data(), n, 0);
        first.loadDecimator(even_.data(), odd_.data(), n);
        first.downsample(n, shaped_.data());
        break;
      default:
        first.upsample(preOut_.data(), n, twice_.data());
        second.upsampleSplit(twice_.data(), 2 * n, even_.data(), odd_.data());
        // Each half now holds two samples per frame; with shift 1, samples 0 and 1 take drive
        // value 0, samples 2 and 3 value 1.
        shape(even_.data(), even_.data(), 2 * n, 1);
        shape(odd_.data(), odd_.data(), 2 * n, 1);
        second.loadDecimator(even_.data(), odd_.data(), 2 * n);
        second.downsample(2 * n, twice_.data());
        first.loadSplit(twice_.data(), n, &second.carry);
        first.downsample(n, shaped_.data());
        break;
    }
    double* y = result_[c].data();
    double dcIn = dcIn_[c], dcOut = dcOut_[c];
    for (int i = 0; i < n; ++i) {
      const double x = post_[c].run(shaped_[i] * (driveMoving_ ? makeupGain_[i] : makeup_));
      // A one-pole high-pass: a constant input cancels in x - dcIn and the rest decays by 0.9993
      // per sample. The factor is fixed, so the corner follows the rate, about 5.3 Hz at 48 kHz.
      dcOut = 0.9993 * dcOut + x - dcIn;
      dcIn = x;
      y[i] = dcOut;
    }
    dcIn_[c] = dcIn;
    dcOut_[c] = flushTiny(dcOut);
    // The glide may end inside this chunk; later samples keep the last coefficients.
    const int stepping = std::min(toneCount_, n);
    for (int i = 0; i < n; ++i) {
      if (i < stepping) {
        for (int k = 0; k < 5; ++k) {
          low_[c].c[k] += lowStep_[k];
          high_[c].c[k] += highStep_[k];
        }
      }
      y[i] = high_[c].run(low_[c].run(y[i]));
    }
    if (noiseMoving_ || 0.0006 * noise_.current > 0) {
      double state = noiseState_[c];
      for (int i = 0; i < n; ++i) {
        const double u = noiseIn_[c][i];
        const double level = noiseMoving_ ? noiseLevel_[i] : 0.0006 * noise_.current;
        // Mixes a smoothed copy with the raw noise, for a gain of 3.4 at the lowest frequencies
        // and about 0.45 at half the rate. It is added after the tone shelves, so tone doesn't
        // colour it, but width and output gain do.
        state = 0.97 * state + 0.03 * u;
        y[i] += (3 * state + 0.4 * u) * level;
      }
      noiseState_[c] = state;
    }
  }

  // The model's curve over count samples; shift 1 when the samples run at
  // twice the rate of the drive values (4x).
  void shape(const double* input, double* output, int count, int shift) const {
    const double target = drive_.current;
    auto drive = [&](int i) { return driveMoving_ ? driveGain_[i >> shift] : target; };
    switch (model_) {
      case 0: {
        // The offset takes off the constant that the bias adds, so silence stays at 0.
        const double b = 0.6 * bias_, offset = std::tanh(b);
        for (int i = 0; i < count; ++i) output[i] = std::tanh(drive(i) * input[i] + b) - offset;
        break;
      }
      case 1:
        for (int i = 0; i < count; ++i) {
          const double x = drive(i) * input[i];
          output[i] = 1.06 * x / std::pow(1 + std::pow(std::fabs(x), 2.2), 0.45454545454545453);
        }
        break;
      default:
        for (int i = 0; i < count; ++i) {
          const double x = drive(i) * input[i];
          // Both sides level off at 1 in size, the negative one more slowly: x = 1 gives 0.727 and
          // x = -1 gives -0.598.
          output[i] = x >= 0 ? 1 - std::exp(-1.3 * x) : -(1 - std::exp(x * 0.7 * 1.3));
        }
        break;
    }
  }

  // A running glide or audible noise also rules out quiet, because skipping blocks would freeze
  // them. The oversampling stages aren't asked, only the filters around them and the DC blocker.
  bool isQuiet() const {
    if (noise_.target > 0 || gain_.count > 0 || toneCount_ > 0) return false;
    if (drive_.count > 0 || crosstalk_.count > 0 || width_.count > 0 || noise_.count > 0) return false;
    for (const SettlingSection* s : {&pre_[0], &pre_[1], &post_[0], &post_[1], &low_[0], &low_[1], &high_[0], &high_[1]}) {
      if (!s->quiet()) return false;
    }
    return std::fabs(dcOut_[0]) <= 1e-20 && std::fabs(dcOut_[1]) <= 1e-20;
  }

  // Clears signal history and ends all glides on their targets, but keeps the filter designs and
  // the noise generator's position. Dropping quiet_ makes process start its silence count from 0.
  void reset() {
    for (ModelStage& s : stages_) s.clear();
    for (SettlingSection* s : sections()) s->clear();
    dcIn_[0] = dcIn_[1] = dcOut_[0] = dcOut_[1] = 0.0;
    noiseState_[0] = noiseState_[1] = 0.0;
    gain_.settle();
    drive_.settle();
    crosstalk_.settle();
    width_.settle();
    noise_.settle();
    if (toneCount_ > 0) settleTone();
    toneCount_ = 0;
    silentFrames_ = 0;
    quiet_ = false;
  }

  double rate_ = 48000.0;
  std::vector<ModelStage> stages_;  // channel 0's 2x and 4x stages, then channel 1's
  SettlingSection pre_[2], post_[2], low_[2], high_[2];
  double dcIn_[2] = {}, dcOut_[2] = {};
  std::uint32_t noiseRng_ = 22222;
  double noiseState_[2] = {};
  double cachedModel_ = kNaN, cachedTone_ = kNaN;
  Coefficients lowTarget_{}, highTarget_{}, lowStep_{}, highStep_{};
  int toneCount_ = 0;
  ParamRamp gain_, drive_, crosstalk_, width_, noise_;
  bool firstRead_ = true, driveMoving_ = false, noiseMoving_ = false;
  int model_ = 0, oversampling_ = 1;
  double makeup_ = 1.0, bias_ = 0.0;
  int silentFrames_ = 0;
  bool quiet_ = false;
  DryBuffers dry_;
  Frames outGain_{}, preOut_{}, shaped_{}, driveGain_{}, makeupGain_{}, crosstalkAmount_{}, widthAmount_{},
      noiseLevel_{};
  Frames channelIn_[2]{}, noiseIn_[2]{}, result_[2]{};
  // Twice the chunk length, because at 4x each half carries two samples per frame.
  std::array<double, 2 * kChunk> even_{}, odd_{}, twice_{};
};

}  // namespace

void makeConsole(std::unique_ptr<Processor>& made) { made = std::make_unique<Console>(); }

}  // namespace zent::dsp
