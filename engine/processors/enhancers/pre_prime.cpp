// "zent-pre-prime": the microphone preamp. Three preamp families (models 4,
// 0 and 1 of the preamp set), an input trim, a microphone emulation, the
// single-rate or oversampled shaper ("quality"), and a learn mode that
// measures the K-weighted loudness the processor adds or takes away, for the
// caller to put back through "match". Publishes six meter values: the four
// of "zent-pre", the learnt match (dB) and the learnt time (s).
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "engine/foundations/loudness/loudness_core.h"
#include "engine/foundations/maths/maths.h"
#include "engine/processors/enhancers/mic_stage.h"
#include "engine/processors/enhancers/preamp_processor.h"
#include "engine/processors/factories.h"
#include "engine/processors/signal.h"
#include "engine/processors/smoothed.h"
#include "engine/processors/stereo_input.h"

namespace zent::dsp {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The order must match the rows of kPrePrimeParameters, because these values index the table; a
// new parameter needs its entry at the same place in both.
enum : int {
  kFamily, kMicOn, kMic, kAmount, kBody, kInput, kDrive, kOut, kZ, kHpf, kPolarity, kNoise, kQuality, kMatch,
  kMatchOn, kLearn, kSerial
};
constexpr ParameterSpec kPrePrimeParameters[] = {
    {"family", 0.0, 0.0, ParameterKind::Continuous, -kInf, kInf},
    {"micOn", 0.0, 0.0, ParameterKind::Switch, 0.0, 1.0},
    {"mic", 0.0, 0.0, ParameterKind::Continuous, -kInf, kInf},
    {"amount", 1.0, 1.0, ParameterKind::Continuous, 0.0, 1.0},
    {"body", 0.0, 0.0, ParameterKind::Continuous, -6.0, 6.0},
    {"input", 0.0, 0.0, ParameterKind::Continuous, -24.0, 24.0},
    {"drive", 0.0, 0.0, ParameterKind::Continuous, -kInf, kInf},
    {"out", 0.0, 0.0, ParameterKind::Continuous, -kInf, kInf},
    {"z", 1.0, 1.0, ParameterKind::Continuous, -kInf, kInf},
    {"hpf", 0.0, 0.0, ParameterKind::Continuous, -kInf, kInf},
    {"polarity", 0.0, 0.0, ParameterKind::Continuous, -kInf, kInf},
    {"noise", 0.0, 0.0, ParameterKind::Continuous, -kInf, kInf},
    {"quality", 1.0, 1.0, ParameterKind::Continuous, -kInf, kInf},
    {"match", 0.0, 0.0, ParameterKind::Continuous, -24.0, 24.0},
    {"matchOn", 0.0, 0.0, ParameterKind::Switch, 0.0, 1.0},
    {"learn", 0.0, 0.0, ParameterKind::Switch, 0.0, 1.0},
    {"serial", 7.0, 7.0, ParameterKind::Continuous, -kInf, kInf},
};

// Indexed by the family after it has been rounded and clamped to 0..2, so family 0 picks model 4
// and family 2 picks model 1.
constexpr int kFamilyModels[3] = {4, 0, 1};

// One channel's K-weighting (high shelf, then high-pass) in transposed
// direct form II.
struct KWeighted {
  // b0, b1, b2, a1, a2; passes the signal unchanged until design fills it in.
  double shelf[5] = {1, 0, 0, 0, 0};
  double pass[2] = {0, 0};  // a1, a2; numerator 1, -2, 1
  double s1 = 0, s2 = 0, p1 = 0, p2 = 0;

  // Clears the state as well, since values left from another rate would not fit the new
  // coefficients.
  void design(double rate) {
    const engine::detail::KWeighting k(rate);
    shelf[0] = k.shelfB0;
    shelf[1] = k.shelfB1;
    shelf[2] = k.shelfB2;
    shelf[3] = k.shelfA1;
    shelf[4] = k.shelfA2;
    pass[0] = k.passA1;
    pass[1] = k.passA2;
    clear();
  }
  void clear() { s1 = s2 = p1 = p2 = 0.0; }
  // The sum of squares of the weighted block.
  template <typename Sample>
  double energy(Sample sample, int frames) {
    // The filter states carry over from call to call, so consecutive blocks are measured as one
    // continuous signal.
    double sum = 0.0;
    for (int i = 0; i < frames; ++i) {
      const double x = sample(i);
      const double y = shelf[0] * x + s1;
      s1 = shelf[1] * x - shelf[3] * y + s2;
      s2 = shelf[2] * x - shelf[4] * y;
      const double z = y + p1;
      p1 = -2.0 * y - pass[0] * z + p2;
      p2 = y - pass[1] * z;
      sum += z * z;
    }
    // Flushed once per block, not per sample, which keeps the inner loop short.
    for (double* s : {&s1, &s2, &p1, &p2}) *s = flushTiny(*s);
    return sum;
  }
};

// Each block runs through input trim, microphone stage and preamp pair in that order. The trimmed
// signal lives in its own buffers, so the untouched input is still there for learning and for the
// peak meters.
class PrePrime final : public PreampProcessor<6> {
 public:
  PrePrime() : PreampProcessor(kPrePrimeParameters) {}

  // Must count what prepare allocates, with the same minimum of 128 samples: for maxFrames 64 the
  // two trim buffers take 2 * 128 * 8 = 2048 bytes.
  size_t preparedBytes(int maxFrames, double) const override {
    const int size = std::max(maxFrames, 128);
    return channelBytes(size) + sizeof(MicStage) + std::size(trimmed) * static_cast<size_t>(size) * sizeof(double);
  }

  // Returns early when prepareChannels fails, leaving the microphone stage and trim buffers as
  // they were. Clearing trimReady makes the next parameter read set the trim at once, and clearing
  // learning lets a learn switch that is already on start a new measurement.
  void prepare(int maxFrames, double sampleRate) override {
    const int size = std::max(maxFrames, 128);
    if (!prepareChannels(maxFrames, sampleRate, size)) return;
    auto stage = std::make_unique<MicStage>(sampleRate);
    for (std::vector<double>& t : trimmed) t.assign(static_cast<size_t>(size), 0.0);
    mic = std::move(stage);
    rate = sampleRate;
    for (KWeighted& k : weighting) k.design(sampleRate);
    trimReady = false;
    learning = false;
    finishPrepare(size);
  }

  void process(const InputBus* inputs, int inputCount, double* const* outputs, int outputChannels,
               int frames) override {
    if (!startBlock(outputs, outputChannels, frames)) return;
    const bool mono = outputChannels == 1;
    const int used = mono ? 1 : 2;
    clearBeyondStereo(outputs, outputChannels, frames);
    const StereoInput in = conditionInput(inputs, inputCount, frames, dry);
    // Skipping advances neither the trim nor the microphone stage, so both must be at rest as well
    // as the preamp pair.
    if (in.silent && trim.count == 0 && mic->idle() && pair.quiescent(mono)) {
      pair.skipSilent(outputs, mono, frames);
    } else {
      double* t[2] = {trimmed[0].data(), trimmed[1].data()};
      for (int i = 0; i < frames; ++i) {
        // Advances once per frame, outside the channel loop, so both channels get the same gain
        // and the ramp keeps its length. A missing source is written as zeros.
        const double g = trim.advance();
        for (int c = 0; c < used; ++c) t[c][i] = in.sources[c] != nullptr ? in.sources[c][i] * g : 0.0;
      }
      mic->process(t[0], mono ? nullptr : t[1], frames);
      const double* feeds[2] = {t[0], t[1]};
      pair.process(feeds, outputs, mono, frames);
      if (pair.guard(outputs, outputChannels, frames)) {
        if (learning) learn(in, outputs, used, frames);
        pair.trackPeaks(in.sources, outputs, mono, frames);
      } else {
        // When guard rejects the block, nothing is learnt or metered from it. The stages outside
        // the pair drop their history too, so bad values cannot circulate in the filters.
        mic->clearStates();
        for (KWeighted& k : weighting) k.clear();
        trim.settle();
      }
    }
    endBlock(mono, frames);
  }

  int latency() const override {
    // Uses the same test as the engine choice in readParameters; the two must agree or the
    // reported delay would be wrong. Quality 0.4 rounds to 0 and is single rate, 0.5 rounds to 1
    // and is oversampled.
    return roundHalfUp(table.read(kQuality)) == 0.0 ? PreampShaper::kSingleRateLatency
                                                    : PreampShaper::kOversampledLatency;
  }

 private:
  void readParameters() override {
    const int family = static_cast<int>(std::clamp(roundHalfUp(table.read(kFamily)), 0.0, 2.0));
    double out = table.read(kOut);
    // The match is added in dB before the channel limits the output level to -24..24, so out 20
    // with match 10 ends at 24.
    if (table.on(kMatchOn)) out += table.read(kMatch);
    const double engine = roundHalfUp(table.read(kQuality)) == 0.0 ? 1.0 : 3.0;
    pair.configure({double(kFamilyModels[family]), table.read(kDrive), 0.0, table.read(kZ), table.read(kHpf),
                    table.read(kPolarity), table.read(kNoise), out, 0.0, engine},
                   table.read(kSerial));

    const int micIndex = static_cast<int>(std::clamp(roundHalfUp(table.read(kMic)), 0.0, 8.0));
    // Switching the microphone off sets the amount target to 0, so the curve glides out instead of
    // stopping abruptly.
    mic->setTargets(micIndex, table.on(kMicOn) ? table.read(kAmount) : 0.0, table.read(kBody));

    const double linear = maths::powEs(10.0, table.read(kInput) / 20.0);
    // The first read after prepare has no earlier gain to glide from, so it jumps; later changes
    // ramp to avoid clicks.
    if (!trimReady) {
      trim.jump(linear);
      trimReady = true;
    } else {
      trim.glide(linear, 128);
    }

    const bool learnOn = table.on(kLearn);
    // Totals restart when learn goes from off to on. Switching it off keeps them, so the last
    // result stays on the meters.
    if (learnOn && !learning) {
      for (KWeighted& k : weighting) k.clear();
      learnedIn = learnedOut = 0.0;
      learnedFrames = 0;
    }
    learning = learnOn;
  }

  // Compares the input before the trim with the finished output. Each signal has its own filter
  // state: channel 1 uses weighting 2 for its input and 3 for its output.
  void learn(const StereoInput& in, double* const* outputs, int used, int frames) {
    double inSum = 0.0, outSum = 0.0;
    for (int c = 0; c < used; ++c) {
      const double* x = in.sources[c];
      inSum += weighting[2 * c].energy([x](int i) { return x != nullptr ? x[i] : 0.0; }, frames);
      const double* y = outputs[c];
      // Measures the output at float precision.
      outSum += weighting[2 * c + 1].energy([y](int i) { return double(float(y[i])); }, frames);
    }
    // Blocks whose weighted input has a mean square of 1e-7 (-70 dB) or less are left out of both
    // totals, so pauses don't skew the ratio. The filters have already run by then and stay
    // continuous.
    if (inSum / (static_cast<double>(frames) * used) > 1e-7) {
      learnedIn += inSum;
      learnedOut += outSum;
      learnedFrames += frames;
    }
  }

  std::array<double, 6> meterValues() override {
    const std::array<double, 4> four = pair.takeMeters(stereo);
    double match = 0.0;
    if (learnedFrames > 0 && learnedIn > 0.0) {
      // The gain that would bring the output back to the input's loudness: totals of 1 in and 4
      // out give about -6 dB. A silent output takes the upper limit, which avoids dividing by
      // zero.
      match = learnedOut > 0.0 ? std::clamp(10.0 * maths::log10(learnedIn / learnedOut), -24.0, 24.0) : 24.0;
    }
    // The learnt time counts the frames that passed the level gate: 96000 frames at 48 kHz read as
    // 2 s.
    return {four[0], four[1], four[2], four[3], match, static_cast<double>(learnedFrames) / rate};
  }

  std::unique_ptr<MicStage> mic;
  double rate = 48000.0;
  std::vector<double> trimmed[2];  // max(maxFrames, 128) samples each, as the dry buffers
  std::array<KWeighted, 4> weighting;  // input and output of channel 0, then of channel 1
  Smoothed trim;
  bool trimReady = false, learning = false;
  // Sums of weighted squares over the channels in use, not averages; their ratio needs no division
  // by the frame count.
  double learnedIn = 0.0, learnedOut = 0.0;
  long long learnedFrames = 0;
};

}  // namespace

void makePrePrime(std::unique_ptr<Processor>& made) { made = std::make_unique<PrePrime>(); }

}  // namespace zent::dsp
