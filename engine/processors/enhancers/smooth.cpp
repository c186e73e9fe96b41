// "zent-smooth", the spectral resonance smoother: a short-time Fourier
// transform (Hann window, N of 1024 to 4096 by the rate, hop N/4) follows
// each bin's level, compares it with the 1/f-weighted level of its
// neighbourhood and lowers the bins that stick out beyond the threshold,
// with attack and release per bin. A key (input 1) can duck the bins where
// it is as loud as the signal. The overlap-add rings carry the difference
// between the processed and the dry signal, which is added to the dry
// signal delayed by N - 1 samples (the latency), scaled by the mix, or
// alone and negated in delta.
//
// prepare allocates (and may let std::bad_alloc out); everything else is
// real-time safe.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "engine/foundations/fft/fft.h"
#include "engine/processors/dynamics_parts.h"
#include "engine/processors/enhancers/smooth_tables.h"
#include "engine/processors/factories.h"
#include "engine/processors/metered_processor.h"
#include "engine/processors/signal.h"
#include "engine/processors/smoothed.h"

namespace zent::dsp {
namespace {

using smooth::knee;
using smooth::Neighbourhood;

// NaN differs from every value, itself included, so a built entry holding it fails the unchanged
// test in readParameters and that table is computed afresh.
constexpr double kUnset = std::numeric_limits<double>::quiet_NaN();
constexpr double kOpen = std::numeric_limits<double>::max();
constexpr double kQuietDb = -300;

enum : int { kDepth, kSharp, kSmooth, kAmount, kAttack, kRelease, kLowFreq, kHighFreq, kDelta, kMix, kTilt, kUnmask, kKey };

// lowFreq and highFreq are clamped to 10 .. rate/2 when read.
constexpr ParameterSpec kSmoothParameters[] = {
    {"depth", 3, 3, ParameterKind::Continuous, 0, 24},
    {"sharp", 0.3, 0.3, ParameterKind::Continuous, 0, 1},
    {"smooth", 1.5, 1.5, ParameterKind::Continuous, 0.1, 4},
    {"amount", 0.5, 0.5, ParameterKind::Continuous, 0, 1},
    {"attack", 10, 10, ParameterKind::Continuous, 0.1, 10000},
    {"release", 150, 150, ParameterKind::Continuous, 0.1, 60000},
    {"lowFreq", 80, 80, ParameterKind::Continuous, 10, kOpen},
    {"highFreq", 16000, 16000, ParameterKind::Continuous, 10, kOpen},
    {"delta", 0, 0, ParameterKind::SwitchFromHalf, 0, 1},
    {"mix", 1, 1, ParameterKind::Continuous, 0, 1},
    {"tilt", 0, 0, ParameterKind::Continuous, -6, 6},
    {"unmask", 0, 0, ParameterKind::Continuous, 0, 1},
    {"key", 0, 0, ParameterKind::SwitchFromHalf, 0, 1},
};

// The 1e-30 keeps the logarithm finite: zero power gives -300, the same value as kQuietDb.
double db(double power) { return 10 * std::log10(power + 1e-30); }

// Hann-windowed transforms of two input rings and their channel-averaged,
// frequency-smoothed power.
struct Analysis {
  AlignedDoubles re[2], im[2];
  std::vector<double> raw, smoothed;

  void resize(size_t bins) {
    for (AlignedDoubles* v : {&re[0], &im[0], &re[1], &im[1]}) v->assign(bins, 0.0);
    for (std::vector<double>* v : {&raw, &smoothed}) v->assign(bins, 0.0);
  }
};

// Each block is copied to dry and keyCopy, then run feeds it to the rings sample by sample. Once
// per hop, frame turns the last N samples into one set of bin gains and adds the resulting change
// to outputRing. Both channels share these gains, which come from their averaged power, so
// reduction does not shift the stereo balance.
class Smooth final : public MeteredProcessor<3> {
 public:
  Smooth() : MeteredProcessor(kSmoothParameters) {}

  // The analysis frame at a rate: 1024, 2048 or 4096 samples.
  static int frameSizeAt(double rate) {
    // Rounds to the nearest octave from 48 kHz: 44100 gives -0.12, so 0 and 2048; 96000 gives 1
    // and 4096; 22050 gives -1.12, so -1 and 1024. The result must stay a power of two because the
    // ring indices are masked.
    const int k = smooth::roundHalfUp(std::log2(std::max(rate, 8000.0) / 48000));
    return k <= -1 ? 1024 : k == 0 ? 2048 : 4096;
  }

  // Mirrors the allocations in prepare term by term: output rings, work, windows, two Analysis
  // sets, the arrays of b + 1 and b values, and the block copies. A buffer added there needs its
  // term here.
  size_t preparedBytes(int maxFrames, double sampleRate) const override {
    const int frame = frameSizeAt(sampleRate);
    const size_t n = static_cast<size_t>(frame), b = n / 2 + 1;
    const size_t doubles = 2 * (2 * n) + n + 2 * n + 2 * (6 * b) + 3 * (b + 1) + 7 * b + 2 * b +
                           4 * static_cast<size_t>(std::max(maxFrames, 1));
    const size_t neighbourhoods = 2 * (4 * b * sizeof(int) + 2 * b * sizeof(double));
    return 2 * 2 * n * sizeof(float) + doubles * sizeof(double) + neighbourhoods + sizeof(RealFft) +
           RealFft::bytesFor(frame);
  }

  void prepare(int maxFrames, double sampleRate) override {
    // Cleared before the early return and before anything can throw, so a prepare that does not
    // finish leaves no earlier capacity standing.
    capacity = 0;
    if (!validSetup(maxFrames, sampleRate)) return;
    rate = sampleRate;
    size = frameSizeAt(rate);
    hop = size / 4;
    bins = size / 2 + 1;
    const size_t n = static_cast<size_t>(size), b = static_cast<size_t>(bins);
    for (int c = 0; c < 2; ++c) {
      inputRing[c].assign(n, 0.0f);
      keyRing[c].assign(n, 0.0f);
      outputRing[c].assign(2 * n, 0.0);
    }
    work.assign(n, 0.0);
    fft = std::make_unique<RealFft>(size);
    if (fft->size() != size) throw std::bad_alloc();
    analysisWindow = periodicHann(size);
    if (analysisWindow.size() != n) throw std::bad_alloc();
    synthesisWindow.resize(n);
    // Squared periodic Hann windows at a hop of N/4 add up to 1.5, so the factor 2/3 brings the
    // analysis and synthesis windows together to unity.
    for (size_t i = 0; i < n; ++i) synthesisWindow[i] = 2.0 / 3.0 * analysisWindow[i];
    signal.resize(b);
    key.resize(b);
    // Prefix sums have one entry more than there are bins and start at 0, so the sum over bins lo
    // to hi is entry hi + 1 minus entry lo.
    for (std::vector<double>* v : {&prefix, &weightSums, &weightedLevel}) v->assign(b + 1, 0.0);
    for (std::vector<double>* v : {&reduction, &gainStep, &band, &weights, &octaveFromKilohertz, &threshold, &duck}) {
      v->assign(b, 0.0);
    }
    level.assign(b, kQuietDb);
    keyLevel.assign(b, kQuietDb);
    for (size_t i = 0; i < b; ++i) {
      weights[i] = i == 0 ? 1.0 : 1.0 / static_cast<double>(i);
      weightSums[i + 1] = weightSums[i] + weights[i];
      // Bin 0 has no octave position, as log2(0) is minus infinity; 0 makes it use the untilted
      // threshold.
      octaveFromKilohertz[i] = i == 0 ? 0.0 : std::log2(static_cast<double>(i) * rate / size / 1000);
    }
    wide.resize(bins);
    narrow.resize(bins);
    // size / 4 is the peak bin magnitude of a full-scale sine under a Hann window in an unscaled
    // transform, so the floor lies 74 dB below it: 54.2 - 74 = -19.8 for 2048.
    levelFloor = 20 * std::log10(size / 4.0) - 74;
    for (std::vector<double>* v : {&dry[0], &dry[1], &keyCopy[0], &keyCopy[1]}) {
      v->assign(static_cast<size_t>(std::max(maxFrames, 1)), 0.0);
    }
    writeIndex = 0;
    counter = 0;
    // The tables were just zeroed and depend on the rate and bin count, so all of them have to be
    // rebuilt even if no parameter changed.
    built = {kUnset, kUnset, kUnset, kUnset, kUnset, kUnset, kUnset, kUnset};
    finishPrepare(maxFrames);
  }

  int latency() const override { return size - 1; }

  void process(const InputBus* inputs, int inputCount, double* const* outputs, int outputChannels,
               int frames) override {
    if (!startBlock(outputs, outputChannels, frames)) {
      startEmptyBlock(outputChannels, frames);
      return;
    }
    clearBeyondStereo(outputs, outputChannels, frames);
    const int count = std::min(outputChannels, 2);
    const StereoSource main = busSource(inputs, inputCount, 0);
    const StereoSource side = busSource(inputs, inputCount, 1);
    blockSilent = allZero(main.left, frames) && allZero(main.right, frames);
    keySilent = !keyOn || side.left == nullptr || (allZero(side.left, frames) && allZero(side.right, frames));
    if (canSkip()) {
      clearOutputs(outputs, count, frames);
      // counter and writeIndex move on together even when nothing is computed, because run relies
      // on both pointing at the same sample. The rings need no writes, as they already hold zeros.
      counter += frames;
      writeIndex = (writeIndex + frames) & (size - 1);
      mainRun += frames;
      if (keyOn) keyRun += frames;
      countMeters(frames);
      return;
    }
    // run reads these copies, so the outputs it writes cannot overwrite input that is still to be
    // read.
    copyFinite(main.left, dry[0].data(), frames);
    copyFinite(main.right, dry[1].data(), frames);
    const bool keyPresent = keyOn && side.left != nullptr;
    if (keyPresent) {
      copyFinite(side.left, keyCopy[0].data(), frames);
      copyFinite(side.right, keyCopy[1].data(), frames);
    }
    run(outputs, count, frames, keyPresent);
    // A non-finite value would stay in the recursive levels and reductions, so the block is
    // silenced and the state is started afresh.
    if (!outputsFinite(outputs, count, frames)) {
      clearOutputs(outputs, count, frames);
      reset();
    }
    countMeters(frames);
    // Updated after run, so frame sees the silence that came before this block and not the block's
    // own frames.
    mainRun = blockSilent ? mainRun + frames : 0;
    if (keyOn) keyRun = keySilent ? keyRun + frames : 0;
  }

 private:
  void readParameters() override {
    depth = table.read(kDepth);
    amount = table.read(kAmount);
    const double smoothValue = table.read(kSmooth), sharpValue = table.read(kSharp);
    if (smoothValue != built[0] || sharpValue != built[1]) {
      built[0] = smoothValue;
      built[1] = sharpValue;
      wide.build(smoothValue, weightSums);
      // The narrow width shrinks by four octaves of scale over the range of sharp: 1.5 octaves at
      // sharp 0.3 become 1.5 x 2^-1.2, about 0.65; at sharp 0 both widths are equal.
      narrow.build(smoothValue * std::exp2(-4 * sharpValue), weightSums);
    }
    sharp = sharpValue;
    const double attack = table.read(kAttack) / 1000, release = table.read(kRelease) / 1000;
    if (attack != built[2] || release != built[3]) {
      built[2] = attack;
      built[3] = release;
      // The envelopes advance once per hop, so the coefficients are per hop, not per sample. With
      // hop 512 at 48 kHz, 10 ms gives exp(-1.07), about 0.34, and 150 ms about 0.93.
      reductionAttack = std::exp(-hop / (rate * attack));
      reductionRelease = std::exp(-hop / (rate * release));
      // Level tracking uses at most 20 ms, so long attack and release settings slow the gain but
      // not the detection.
      levelAttack = std::exp(-hop / (rate * std::min(attack, 0.02)));
      levelRelease = std::exp(-hop / (rate * std::min(release, 0.02)));
    }
    const double low = std::min(table.read(kLowFreq), rate / 2), high = std::min(table.read(kHighFreq), rate / 2);
    if (low != built[4] || high != built[5]) {
      built[4] = low;
      built[5] = high;
      smooth::bandWeights(band, low, high, rate, size);
    }
    const double tilt = table.read(kTilt);
    if (tilt != built[6] || depth != built[7]) {
      built[6] = tilt;
      built[7] = depth;
      // Positive tilt lowers the threshold above 1 kHz and raises it below: depth 3 and tilt 1
      // give 1 dB at 4 kHz and 4 dB at 500 Hz. It stops at 0, so a bin below its reference is not
      // reduced for excess.
      for (size_t i = 0; i < threshold.size(); ++i) threshold[i] = std::max(0.0, depth - tilt * octaveFromKilohertz[i]);
    }
    unmask = table.read(kUnmask);
    // With unmask at 0 the duck would be 0 for every bin, so the key analysis is left out
    // altogether.
    const bool on = unmask > 0 && table.read(kKey) >= 0.5;
    if (on && !keyOn) {
      // The key ring is not written while the key is off; without this, old key audio would duck
      // the signal when it comes back on.
      for (std::vector<float>& ring : keyRing) std::fill(ring.begin(), ring.end(), 0.0f);
      std::fill(keyLevel.begin(), keyLevel.end(), kQuietDb);
      std::fill(duck.begin(), duck.end(), 0.0);
    } else if (!on && keyOn) {
      // frame writes duck only while the key is on but reads it for every hop, so the last values
      // would otherwise keep ducking.
      std::fill(duck.begin(), duck.end(), 0.0);
    }
    keyOn = on;
    const double mixValue = table.read(kMix), deltaValue = table.read(kDelta) >= 0.5 ? 1.0 : 0.0;
    if (fresh) {
      mix.jump(mixValue);
      delta.jump(deltaValue);
      fresh = false;
    } else {
      mix.glide(mixValue, 128, true);
      delta.glide(deltaValue, 128, true);
    }
    // Restarts the silence count, so new settings are run through the frames before blocks may be
    // skipped again.
    mainRun = 0;
  }

  bool canSkip() const {
    // One frame length of silence empties the input ring and a second lets the last overlap-added
    // frames play out. The reductions must also have released, the levels must be equal over all
    // bins and the glides must have ended, or skipping would freeze them midway.
    if (!blockSilent || mainRun < 2 * size || reducedBins != 0 || levelSpread != 0 || mix.count > 0 ||
        delta.count > 0) {
      return false;
    }
    return !keyOn || (keySilent && keyRun >= 2 * size && keyLevelSpread == 0);
  }

  void run(double* const* outputs, int count, int frames, bool keyPresent) {
    const int mask = size - 1, ringMask = 2 * size - 1;
    for (int s = 0; s < frames; ++s) {
      const double m = mix.advance(), d = delta.advance();
      const double inL = dry[0][static_cast<size_t>(s)], inR = dry[1][static_cast<size_t>(s)];
      inputRing[0][static_cast<size_t>(writeIndex)] = static_cast<float>(inL);
      inputRing[1][static_cast<size_t>(writeIndex)] = static_cast<float>(inR);
      if (keyPresent) {
        keyRing[0][static_cast<size_t>(writeIndex)] = static_cast<float>(keyCopy[0][static_cast<size_t>(s)]);
        keyRing[1][static_cast<size_t>(writeIndex)] = static_cast<float>(keyCopy[1][static_cast<size_t>(s)]);
      }
      writeIndex = (writeIndex + 1) & mask;
      // The sample written N - 1 samples ago, in step with the overlap-add.
      const double dL = inputRing[0][static_cast<size_t>(writeIndex)];
      const double dR = inputRing[1][static_cast<size_t>(writeIndex)];
      ++counter;
      // Must come before the slot is read: the frame's first output slot is the one read for this
      // very sample. With N = 2048, the frame at counter 2048 starts at slot 0, which pairs with
      // input sample 0.
      if (counter % hop == 0) frame();
      const size_t slot = static_cast<size_t>((counter - size) & ringMask);
      const double oL = outputRing[0][slot], oR = outputRing[1][slot];
      // Each slot is cleared once read, because frame only adds to the ring and the slot is used
      // again 2N samples later.
      outputRing[0][slot] = outputRing[1][slot] = 0;
      // With d = 0 this is dry + m x change, and with d = 1 it is -m x change, the part taken
      // away. During a glide the change passes through zero at d = 0.5.
      const double out0 = (1 - d) * dL + (1 - 2 * d) * m * oL;
      const double out1 = (1 - d) * dR + (1 - 2 * d) * m * oR;
      outputs[0][s] = out0;
      if (count == 2) {
        outputs[1][s] = out1;
      } else {
        outputs[0][s] = out1;
      }
      inputEnergy += (inL * inL + inR * inR) / 2;
      outputEnergy += (out0 * out0 + out1 * out1) / 2;
    }
  }

  // The power of two rings, windowed from the oldest sample on.
  void analyse(std::vector<float> (&rings)[2], Analysis& a) {
    const size_t n = static_cast<size_t>(size), start = static_cast<size_t>(writeIndex);
    for (int c = 0; c < 2; ++c) {
      const std::vector<float>& ring = rings[c];
      // writeIndex has already advanced, so it points at the oldest sample and the window runs in
      // time order. work is scratch shared with the inverse transform.
      for (size_t i = 0; i < n; ++i) work[i] = analysisWindow[i] * ring[(start + i) & (n - 1)];
      fft->forward(work.data(), a.re[c].data(), a.im[c].data());
    }
    const size_t b = static_cast<size_t>(bins);
    for (size_t k = 0; k < b; ++k) {
      a.raw[k] = (a.re[0][k] * a.re[0][k] + a.im[0][k] * a.im[0][k] + a.re[1][k] * a.re[1][k] +
                  a.im[1][k] * a.im[1][k]) / 2;
    }
    a.smoothed[0] = (a.raw[0] + a.raw[1]) / 2;
    for (size_t k = 1; k + 1 < b; ++k) a.smoothed[k] = a.raw[k] / 2 + (a.raw[k - 1] + a.raw[k + 1]) / 4;
    a.smoothed[b - 1] = (a.raw[b - 2] + a.raw[b - 1]) / 2;
  }

  // Moves each tracked level towards its target and returns the spread.
  double track(std::vector<double>& tracked, const std::vector<double>& target) const {
    double low = tracked[0], high = tracked[0];
    for (size_t k = 0; k < tracked.size(); ++k) {
      const double c = target[k] > tracked[k] ? levelAttack : levelRelease;
      tracked[k] = target[k] + c * (tracked[k] - target[k]);
      low = std::min(low, tracked[k]);
      high = std::max(high, tracked[k]);
    }
    return high - low;
  }

  void frame() {
    const size_t b = static_cast<size_t>(bins);
    // After a full frame of earlier silence the ring holds only zeros, so the transforms are left
    // out, while levels and reductions still go on settling.
    const bool analysed = !(blockSilent && mainRun >= size);
    if (analysed) {
      analyse(inputRing, signal);
    } else {
      std::fill(signal.smoothed.begin(), signal.smoothed.end(), 0.0);
    }
    if (keyOn) {
      if (keySilent && keyRun >= size) {
        std::fill(key.smoothed.begin(), key.smoothed.end(), 0.0);
      } else {
        analyse(keyRing, key);
      }
      // raw is reused here: its powers have served the smoothing, and from now on it holds the
      // target levels in dB.
      for (size_t k = 0; k < b; ++k) key.raw[k] = db(key.smoothed[k]);
      keyLevelSpread = track(keyLevel, key.raw);
    }
    // Bin levels, with the neighbourhood mean less 10 dB as a floor.
    for (size_t k = 0; k < b; ++k) prefix[k + 1] = prefix[k] + signal.smoothed[k];
    for (size_t k = 0; k < b; ++k) {
      const int lo = wide.outerLow[k], hi = wide.outerHigh[k];
      const double mean = (prefix[static_cast<size_t>(hi + 1)] - prefix[static_cast<size_t>(lo)]) / (hi - lo + 1);
      // The floor keeps deep gaps between partials from dragging down the reference of nearby
      // bins: a bin at -70 dB in a neighbourhood averaging -40 counts as -50.
      signal.raw[k] = std::max(db(mean) - 10, db(signal.smoothed[k]));
    }
    levelSpread = track(level, signal.raw);
    if (keyOn) {
      for (size_t k = 0; k < b; ++k) {
        // Ducking starts when the key is 6 dB below the signal. Equal levels give knee(6) = 4.5
        // dB, and the cap of 12 is reached with the key 7.5 dB above, before scaling by unmask.
        duck[k] = unmask * std::min(12.0, knee(keyLevel[k] - std::max(levelFloor, level[k]) + 6));
      }
    }
    for (size_t k = 0; k < b; ++k) weightedLevel[k + 1] = weightedLevel[k] + weights[k] * level[k];
    reducedBins = 0;
    double deepest = 0;
    for (size_t k = 0; k < b; ++k) {
      const int i = static_cast<int>(k);
      const double wideRef = wide.reference(i, weightedLevel), narrowRef = narrow.reference(i, weightedLevel);
      // A level 12 dB above the blended reference with threshold 3 gives knee(9) = 7.5, which an
      // amount of 0.5 turns into a 3.75 dB cut.
      const double excess = knee(level[k] - (wideRef + sharp * (narrowRef - wideRef)) - threshold[k]);
      // Ducking and smoothing do not add up: the deeper cut wins, limited to 24 dB.
      const double target = std::max(-24.0, std::min(-duck[k] * band[k], -excess * amount * band[k]));
      double& g = reduction[k];
      // Values are negative, so a target below g means a deeper cut and takes the attack
      // coefficient.
      g = target + (target < g ? reductionAttack : reductionRelease) * (g - target);
      // An exponential release may never reach zero by itself; snapping it lets reducedBins fall
      // to 0 and skipping begin.
      if (std::fabs(g) < 1e-5) g = 0;
      if (g != 0) ++reducedBins;
      deepest = std::min(deepest, g);
      // Gain minus one, because the rings carry only the change: -6 dB gives about -0.5, and an
      // untouched bin gives exactly 0.
      gainStep[k] = std::pow(10.0, g / 20) - 1;
    }
    largestReduction = -deepest;
    // Without a new analysis the spectra are those of an earlier frame, already multiplied by its
    // gain steps, and must not be synthesised again.
    if (!analysed) return;
    const size_t n = static_cast<size_t>(size), ringMask = 2 * n - 1;
    // May be negative during the first N samples; the unsigned wrap followed by the power-of-two
    // mask still gives the right slot.
    const size_t first = static_cast<size_t>(counter - size);
    for (int c = 0; c < 2; ++c) {
      for (size_t k = 0; k < b; ++k) {
        signal.re[c][k] *= gainStep[k];
        signal.im[c][k] *= gainStep[k];
      }
      fft->inverse(signal.re[c].data(), signal.im[c].data(), work.data());
      std::vector<double>& ring = outputRing[c];
      for (size_t i = 0; i < n; ++i) ring[(first + i) & ringMask] += synthesisWindow[i] * work[i];
    }
  }

  // The samples are added before the base class is called, so a publish made from within that call
  // divides by a count that includes this block.
  void countMeters(int frames) {
    meterSamples += frames;
    MeteredProcessor::countMeters(frames);
  }

  void publishMeters() override {
    const auto levelOf = [&](double energy) {
      const double mean = energy / meterSamples;
      return mean <= 1e-12 ? -120.0 : 10 * std::log10(mean);
    };
    meters.publish({largestReduction, levelOf(inputEnergy), levelOf(outputEnergy)});
    inputEnergy = outputEnergy = 0;
    meterSamples = 0;
  }

  // Clears the signal history but keeps the parameter tables. Key state is cleared only while the
  // key is on, since switching it on clears it anyway.
  void reset() {
    for (int c = 0; c < 2; ++c) {
      std::fill(inputRing[c].begin(), inputRing[c].end(), 0.0f);
      std::fill(outputRing[c].begin(), outputRing[c].end(), 0.0);
    }
    std::fill(reduction.begin(), reduction.end(), 0.0);
    std::fill(gainStep.begin(), gainStep.end(), 0.0);
    std::fill(level.begin(), level.end(), kQuietDb);
    writeIndex = 0;
    counter = 0;
    reducedBins = 0;
    levelSpread = 0;
    largestReduction = 0;
    inputEnergy = outputEnergy = 0;
    mix.settle();
    delta.settle();
    mainRun = 0;
    if (keyOn) {
      for (std::vector<float>& ring : keyRing) std::fill(ring.begin(), ring.end(), 0.0f);
      std::fill(keyLevel.begin(), keyLevel.end(), kQuietDb);
      std::fill(duck.begin(), duck.end(), 0.0);
    }
  }

  double rate = 48000.0;
  int size = 2048, hop = 512, bins = 1025;
  std::vector<float> inputRing[2], keyRing[2];
  std::vector<double> outputRing[2];
  // Equal to counter modulo size at all times; prepare, run, the skipped path and reset change
  // both together.
  int writeIndex = 0;
  int64_t counter = 0;
  std::vector<double> analysisWindow, synthesisWindow;
  AlignedDoubles work;
  std::unique_ptr<RealFft> fft;
  Analysis signal, key;
  std::vector<double> prefix, weightSums, weightedLevel, weights;
  std::vector<double> level, keyLevel, reduction, gainStep, band, threshold, octaveFromKilohertz, duck;
  Neighbourhood wide, narrow;
  Smoothed mix, delta;
  double depth = 3, amount = 0.5, sharp = 0.3, unmask = 0;
  double reductionAttack = 0, reductionRelease = 0, levelAttack = 0, levelRelease = 0;
  // smooth, sharp, attack, release, lowFreq, highFreq, tilt and depth the
  // tables were built from.
  std::array<double, 8> built{kUnset, kUnset, kUnset, kUnset, kUnset, kUnset, kUnset, kUnset};
  int reducedBins = 0;
  double largestReduction = 0, levelSpread = 0, keyLevelSpread = 0, levelFloor = 0;
  double inputEnergy = 0, outputEnergy = 0;
  int meterSamples = 0;
  bool fresh = true, keyOn = false, blockSilent = true, keySilent = true;
  int64_t mainRun = 0, keyRun = 0;
  std::vector<double> dry[2], keyCopy[2];
};

}  // namespace

void makeSmooth(std::unique_ptr<Processor>& made) { made = std::make_unique<Smooth>(); }

}  // namespace zent::dsp
