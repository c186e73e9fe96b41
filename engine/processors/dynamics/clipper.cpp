// "zent-clipper": a peak clipper with a look-ahead safety limiter.
//
// The input is multiplied by the drive, divided by the ceiling and clipped
// against 1 with a soft knee at a high rate. Only the excess (what the curve
// removes) crosses the oversampling filters; back at the base rate it is
// scaled by the ceiling and subtracted from the driven dry signal, so that
// whatever the curve leaves alone passes unfiltered. A limiter behind it
// estimates the true peak of the clipped signal at eight points per sample
// and lowers one gain for both channels just enough; a final clamp keeps
// every wet sample within the safe ceiling, the largest float not above the
// ceiling gain.
//
// Engines: 1, instantaneous tanh knee at 8x (4x from 60 kHz); 2, the ADAA
// excess at 16x (8x); 3, as 2 with a 107-tap low-pass on the excess, a
// 2 ms limiter window and 64-tap interpolation. latency() follows the stored
// "engine" value: at 48 kHz 148, 151 and 276 samples.
//
// One meter value: the dB that the knee takes off the input peak plus the
// largest limiter reduction.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/foundations/maths/bessel.h"
#include "engine/processors/dynamics/peak_core.h"
#include "engine/processors/dynamics_parts.h"
#include "engine/processors/factories.h"
#include "engine/processors/metered_processor.h"
#include "engine/processors/oversampling_chain.h"
#include "engine/processors/signal.h"
#include "engine/processors/smoothed.h"
#include "engine/processors/stereo_input.h"

namespace zent::dsp {
namespace {

// Leaves a range practically open in the table; readParameters applies the real limits.
constexpr double kBig = 1e308;
constexpr double kDb = 8.685889638065035;  // dB per neper
constexpr ParameterKind kCont = ParameterKind::Continuous;

// The order must match the rows of kClipperParameters.
enum : int { kDrive, kCeiling, kKnee, kEngine, kMix, kDelta, kUnity };

constexpr ParameterSpec kClipperParameters[] = {
    {"drive", 0.0, 0.0, kCont, -kBig, kBig},
    {"ceiling", 0.0, 0.0, kCont, -kBig, kBig},
    {"knee", 0.0, 0.0, kCont, 0.0, 12.0},
    {"engine", 1.0, 1.0, kCont, -kBig, kBig},
    {"mix", 1.0, 1.0, kCont, 0.0, 1.0},
    {"delta", 0.0, 0.0, ParameterKind::Switch, 0.0, 1.0},
    {"unity", 0.0, 0.0, ParameterKind::Switch, 0.0, 1.0},
};

constexpr int kRamp = 128;
constexpr int kChunk = 128;
// Has to hold the longest excess delay plus one block. The tightest case is engine 1 from 60 kHz,
// with 88 + 128 = 216 samples.
constexpr int kDryRing = 256;
constexpr int kDryMask = kDryRing - 1;
constexpr int kShortestRing = 1024;
constexpr int kShortWindow = 32;
constexpr int kLowPassTaps = 107;
constexpr int kLowPassHistory = kLowPassTaps - 1;
constexpr int kLowPassLatency = kLowPassTaps / 2;
constexpr int kMostTaps = 64;
constexpr double kLowestCeiling = 0.06309573444801933;  // -24 dB

// The largest float not above c.
double safeCeiling(double c) {
  float f = static_cast<float>(c);
  // For a positive float, one less in the bit pattern is the next float down. 0.1 rounds up to
  // 0.1000000015 and so becomes 0.0999999940. c must be above zero, which the ceiling gains are.
  if (static_cast<double>(f) > c) f = std::bit_cast<float>(std::bit_cast<uint32_t>(f) - 1);
  return f;
}

// The 107-tap low-pass (cut-off 0.45 x rate) the third engine runs on the
// excess.
const std::array<double, kLowPassTaps>& excessLowPass() {
  static const std::array<double, kLowPassTaps> taps = [] {
    std::array<double, kLowPassTaps> h{};
    constexpr double kPi = 3.141592653589793;
    double sum = 0.0;
    for (int i = -kLowPassLatency; i <= kLowPassLatency; ++i) {
      const double r = static_cast<double>(i) / kLowPassLatency;
      const double w = maths::besselI0(10.06126 * std::sqrt(1.0 - r * r), 39, 0.0) / 2984.2185776559;
      // 0.9 is the limit of the sinc at i = 0, where the formula would divide by zero.
      const double s = i == 0 ? 0.9 : std::sin(0.9 * kPi * i) / (kPi * i);
      h[static_cast<size_t>(i + kLowPassLatency)] = w * s;
      sum += w * s;
    }
    // Scales the taps to a sum of one, so that a constant excess keeps its size.
    for (double& v : h) v /= sum;
    return h;
  }();
  return taps;
}

// The engine 3 interpolation phases: 64 taps, beta 8.
const double* widePeakTable() {
  static const std::array<double, kPeakPhases * 64> table = [] {
    std::array<double, kPeakPhases * 64> t{};
    designTruePeakPhases(64, 8.0, t.data());
    return t;
  }();
  return table.data();
}

// The tanh knee curve against 1 with threshold t.
double kneeCurve(double x, double t) {
  // Hard clipping; the formula below would divide by 1 - t = 0.
  if (t >= 1.0) return std::clamp(x, -1.0, 1.0);
  const double a = std::fabs(x);
  if (a <= t) return x;
  // Leaves the straight part at t with slope 1 and approaches 1 without passing it. With t = 0.5
  // an input of 1 gives 0.5 + 0.5 * tanh(1) = 0.881.
  const double v = t + (1.0 - t) * std::tanh((a - t) / (1.0 - t));
  return x < 0.0 ? -v : v;
}

// An oversampling configuration for one rate: stages, the excess path's
// latency in base samples and the sub-block length.
struct Path {
  int stages;
  int latency;
  // In each Path used here the block times the oversampling factor is 512, for example 64 * 8 or
  // 32 * 16.
  int block;
};

// The look-ahead in samples at a rate: 2 ms.
int lookAhead(double rate) { return static_cast<int>(std::floor(0.002 * rate + 0.5)); }
// The clipped rings span the limiter window plus 96 samples.
size_t clippedSpan(double rate) {
  // The 96 cover half of the 64 interpolation taps and a block of up to 64. The size is a power of
  // two because ringMask wraps by masking; at 48 kHz 96 + 96 is far below the minimum, so it is
  // 1024.
  return std::bit_ceil(static_cast<size_t>(std::max(kShortestRing, lookAhead(rate) + 96)));
}

// Two sets of rings carry a sample through. The dry rings hold the driven input with the ceiling
// and drive of its moment until its excess returns from the filters; the late rings hold the
// clipped result while the limiter looks ahead. Because the parameters travel with the audio, a
// ramp acts on a sample with the same values at each stage.
class Clipper final : public MeteredProcessor<1> {
 public:
  Clipper() : MeteredProcessor(kClipperParameters, true, 0.0) {}

  void prepare(int maxFrames, double sampleRate) override {
    capacity = 0;
    if (!validSetup(maxFrames, sampleRate)) return;
    rate = sampleRate;
    const bool low = rate < 60000.0;
    tanhPath = low ? Path{3, 92, 64} : Path{2, 88, 128};
    adaaPath = low ? Path{4, 95, 32} : Path{3, 93, 64};
    adaa.setFactor(1 << adaaPath.stages);
    // Prepared for the largest number of stages and not for the current engine, so a change of
    // engine allocates nothing.
    for (OversamplingChain& chain : chains) chain.prepare(OversamplingChain::kMostStages, kChunk);

    look = lookAhead(rate);
    const size_t span = clippedSpan(rate);
    ringMask = static_cast<int>(span) - 1;
    for (auto& ring : dry) ring.assign(kDryRing, 0.0);
    for (auto& ring : late) ring.assign(span, 0.0);
    // The drive rings start at one because the unity option divides by the late one.
    std::fill(dry[kDriveRing].begin(), dry[kDriveRing].end(), 1.0);
    std::fill(late[kLateDrive].begin(), late[kLateDrive].end(), 1.0);
    queue.prepare(span);

    window = kShortWindow;
    // Sized for the longer of the two windows; readParameters only refills it when the window
    // changes.
    averaging.assign(static_cast<size_t>(std::max(kShortWindow, look)), 1.0);
    release30 = 1.0 - std::exp(-1.0 / (0.03 * rate));
    release60 = 1.0 - std::exp(-1.0 / (0.06 * rate));
    activeRelease = release30;
    for (Smoothed* s : {&drive, &ceiling, &mix}) {
      s->current = s->target = 1.0;
      s->step = 0.0;
    }
    safe = 1.0;
    gain = 1.0;
    sum = kShortWindow;
    clock = 0.0;
    points = {};
    wideLatency = adaaPath.latency + kLowPassLatency;
    // Longer than the whole delay of engine 3, so its last sound is out before silence is skipped:
    // at 48 kHz 95 + 192 + 256 = 543 against 276.
    wideSilence = adaaPath.latency + 2 * look + 256;
    activeSilence = 256;
    for (auto& h : lowPassHistory) h.assign(kLowPassHistory + kChunk, 0.0);
    (void)excessLowPass();
    (void)widePeakTable();
    for (int c = 0; c < 2; ++c) {
      // interpolatePeakPhases needs taps - 1 older samples ahead of the block.
      windows[c].assign(kChunk + kMostTaps - 1, 0.0);
      phases[c].assign(kPeakPhases * kPeakPhaseStride, 0.0);
      normalised[c].assign(kChunk, 0.0);
      excess[c].assign(kChunk, 0.0);
      inputCopy[c].assign(static_cast<size_t>(maxFrames), 0.0);
    }
    finishPrepare(maxFrames);
  }

  // Mirrors the allocations of prepare, so a buffer added or resized there must be changed here
  // too. It works from its arguments and the fixed array sizes and can therefore be called before
  // prepare.
  size_t preparedBytes(int maxFrames, double sampleRate) const override {
    const size_t span = clippedSpan(sampleRate);
    const size_t doubles = dry.size() * kDryRing + late.size() * span + 2 * span +
                           static_cast<size_t>(std::max(kShortWindow, lookAhead(sampleRate))) +
                           lowPassHistory.size() * (kLowPassHistory + kChunk) +
                           2 * (kChunk + kMostTaps - 1 + kPeakPhases * kPeakPhaseStride + 2 * kChunk) +
                           2 * static_cast<size_t>(std::max(maxFrames, 0));
    return chains.size() * OversamplingChain::bytesFor(OversamplingChain::kMostStages, kChunk) +
           doubles * sizeof(double);
  }

  void process(const InputBus* inputs, int inputCount, double* const* outputs, int outputChannels,
               int frames) override {
    if (!startBlock(outputs, outputChannels, frames)) return;

    const StereoInput in = conditionInputOrSilence(inputs, inputCount, frames, inputCopy);
    source[0] = in.sources[0];
    source[1] = in.sources[1];

    // Silence at the input is not enough: the delayed sound has to leave and the limiter to
    // recover first, which silentSamples keeps track of.
    if (in.silent && silentSamples >= activeSilence) {
      skipSilence(outputs, outputChannels, frames);
    } else {
      const int block = engine == 1 ? tanhPath.block : adaaPath.block;
      for (int start = 0; start < frames; start += block) {
        runBlock(outputs, outputChannels, start, std::min(block, frames - start));
      }
      // A value that is not finite would stay in the recursive gain and the running sum for good,
      // so the block is silenced and the state rebuilt.
      if (!outputsFinite(outputs, outputChannels, frames)) {
        clearOutputs(outputs, outputChannels, frames);
        resetAfterFault();
      }
      // Uses settled as the previous block left it, so counting starts one block after the limiter
      // has come to rest.
      silentSamples = in.silent && settled ? silentSamples + frames : 0.0;
      settled = gain == 1.0 && belowOne == 0;
    }
    countMeters(frames);
  }

  int latency() const override {
    const double e = table.read(kEngine);
    const bool low = rate < 60000.0;
    // Reads the stored engine value and not the member engine, which changes only in
    // readParameters. The sums are excess path + half the interpolation taps + limiter window: 92
    // + 24 + 32 = 148, 95 + 24 + 32 = 151, and for engine 3 another 53 for the low-pass, 95 + 53 +
    // 32 + 96 = 276.
    const int adaaLatency = low ? 95 : 93;
    if (e >= 2.5) return adaaLatency + static_cast<int>(std::floor(0.002 * rate + 0.5)) + 85;
    if (e >= 1.5) return adaaLatency + 56;
    return (low ? 92 : 88) + 56;
  }

 private:
  enum : size_t { kDryLeft, kDryRight, kCeilingRing, kSafeRing, kDriveRing };
  // The clipped channels must stay at 0 and 1, since runBlock also reaches them by channel number.
  enum : size_t { kClippedLeft, kClippedRight, kLateSafe, kLateDryLeft, kLateDryRight, kLateDrive };

  void readParameters() override {
    const double d = table.read(kDrive);
    // A negative drive counts as none, and 24 dB is the most. The gain is therefore at least 1,
    // which makes the division by it in runBlock possible.
    const double driveGain = d < 0.0 ? 1.0 : std::pow(10.0, std::min(d, 24.0) / 20.0);
    const double c = table.read(kCeiling);
    const double ceilingGain = c < -24.0 ? kLowestCeiling : std::pow(10.0, std::min(c, 0.0) / 20.0);
    const double knee = table.read(kKnee);
    // The knee is the distance in dB from the threshold to the ceiling: 6 gives 0.501, 0 gives a
    // hard clip.
    threshold = knee == 0.0 ? 1.0 : std::pow(10.0, -knee / 20.0);
    const double e = table.read(kEngine);
    engine = e >= 2.5 ? 3 : (e >= 1.5 ? 2 : 1);

    const int w = engine == 3 ? look : kShortWindow;
    activeSilence = engine == 3 ? wideSilence : 256;
    activeRelease = engine == 3 ? release60 : release30;
    // The averaging ring, its sum, its count and the queue all depend on the window length, so
    // they restart together. A ring full of ones has the sum window.
    if (w != window) {
      window = w;
      std::fill(averaging.begin(), averaging.end(), 1.0);
      averageIndex = 0;
      belowOne = 0;
      sum = window;
      queue.clear();
      for (auto& h : lowPassHistory) std::fill(h.begin(), h.end(), 0.0);
    }
    deltaOn = table.on(kDelta);
    unityOn = table.on(kUnity);
    // The first call takes the values without a ramp. It also fills the ceiling rings, because the
    // delayed reads reach positions not yet written and a limit of zero there would mute the
    // output.
    if (first) {
      mix.jump(table.read(kMix));
      drive.jump(driveGain);
      ceiling.jump(ceilingGain);
      safe = safeCeiling(ceilingGain);
      std::fill(dry[kCeilingRing].begin(), dry[kCeilingRing].end(), ceilingGain);
      std::fill(dry[kSafeRing].begin(), dry[kSafeRing].end(), safe);
      std::fill(late[kLateSafe].begin(), late[kLateSafe].end(), safe);
      first = false;
    } else {
      mix.glide(table.read(kMix), kRamp);
      drive.glide(driveGain, kRamp);
      ceiling.glide(ceilingGain, kRamp);
    }
    // Lets runBlock pass over the mixing while the output is just the limited signal.
    wet = deltaOn || unityOn || mix.target != 1.0 || mix.count > 0;
  }

  // Advances the drive and ceiling ramps by one sample.
  void advanceRamps() {
    drive.advance();
    if (ceiling.count > 0) {
      ceiling.advance();
      safe = safeCeiling(ceiling.current);
    }
  }

  // Silence after silence: zeros out; only the dry rings follow the ramps.
  void skipSilence(double* const* outputs, int outputChannels, int frames) {
    // Once a ramp is over and the rings have been filled with steady values for 256 samples, their
    // whole length, writing them again would change nothing.
    if (drive.count > 0 || ceiling.count > 0 || ringSettled <= 255) {
      const bool ceilingMoving = ceiling.count > 0;
      for (int i = 0; i < frames; ++i) {
        advanceRamps();
        const size_t at = static_cast<size_t>((dryPos + i) & kDryMask);
        dry[kDryLeft][at] = dry[kDryRight][at] = 0.0 * drive.current;
        dry[kCeilingRing][at] = ceiling.current;
        dry[kSafeRing][at] = safe;
        dry[kDriveRing][at] = drive.current;
      }
      dryPos = (dryPos + frames) & kDryMask;
      ringSettled = ceilingMoving ? 0 : std::min(256, ringSettled + frames);
    }
    clearOutputs(outputs, outputChannels, frames);
  }

  void runBlock(double* const* outputs, int outputChannels, int start, int n) {
    ringSettled = ceiling.count > 0 ? 0 : std::min(256, ringSettled + n);
    for (int i = 0; i < n; ++i) {
      advanceRamps();
      const double d = drive.current;
      // Puts the ceiling at 1, so the curve and the filters need not know its level.
      const double scale = d / ceiling.current;
      const double xl = source[0][start + i];
      const double xr = source[1][start + i];
      normalised[0][i] = scale * xl;
      normalised[1][i] = scale * xr;
      inputPeak = std::max({inputPeak, std::fabs(normalised[0][i]), std::fabs(normalised[1][i])});
      const size_t at = static_cast<size_t>((dryPos + i) & kDryMask);
      dry[kDryLeft][at] = xl * d;
      dry[kDryRight][at] = xr * d;
      dry[kCeilingRing][at] = ceiling.current;
      dry[kSafeRing][at] = safe;
      dry[kDriveRing][at] = d;
    }

    int delay;
    if (engine == 1) {
      for (int c = 0; c < 2; ++c) tanhExcess(c, n);
      delay = tanhPath.latency;
    } else {
      for (int c = 0; c < 2; ++c) adaaExcess(c, n);
      delay = adaaPath.latency;
      if (engine == 3) {
        for (int c = 0; c < 2; ++c) lowPass(c, n);
        delay = wideLatency;
      }
    }

    for (int i = 0; i < n; ++i) {
      // The dry signal is read as late as the filters deliver the excess; the subtraction cancels
      // only if both belong to the same sample.
      const size_t j = static_cast<size_t>((dryPos - delay + i) & kDryMask);
      const size_t k = static_cast<size_t>((latePos + i) & ringMask);
      // With a ceiling of 0.5 and a driven sample of 0.8, the curve sees 1.6 and a hard clip
      // leaves an excess of 0.6, so 0.8 - 0.6 * 0.5 = 0.5.
      late[kClippedLeft][k] = dry[kDryLeft][j] - excess[0][i] * dry[kCeilingRing][j];
      late[kClippedRight][k] = dry[kDryRight][j] - excess[1][i] * dry[kCeilingRing][j];
      late[kLateSafe][k] = dry[kSafeRing][j];
      late[kLateDryLeft][k] = dry[kDryLeft][j];
      late[kLateDryRight][k] = dry[kDryRight][j];
      late[kLateDrive][k] = dry[kDriveRing][j];
    }

    const int taps = engine == 3 ? 64 : 48;
    const double* peakTable = engine == 3 ? widePeakTable() : peakInterpolationTable();
    for (int c = 0; c < 2; ++c) {
      const std::vector<double>& clipped = late[static_cast<size_t>(c)];
      double* w = windows[c].data();
      // Copied out of the ring in one piece, so the interpolation need not wrap its index.
      for (int m = 0; m < n + taps - 1; ++m) w[m] = clipped[static_cast<size_t>((latePos - taps + 1 + m) & ringMask)];
      interpolatePeakPhases(w, peakTable, taps, n, phases[c].data());
    }

    double* out0 = outputs[0] + start;
    double* out1 = outputChannels >= 2 ? outputs[1] + start : nullptr;
    for (int i = 0; i < n; ++i) {
      // The interpolated points belong to the middle of the taps, so the limiter works half a
      // filter length behind the newest sample.
      const int b = (latePos - taps / 2 + i) & ringMask;
      double peak = 0.0;
      for (int c = 0; c < 2; ++c) {
        double y0 = points[c][0], y1 = points[c][1];
        for (int p = 0; p <= kPeakPhases; ++p) {
          // Step 0 is the stored sample and the later ones are the interpolated phases. The last
          // two values are kept in points, so a parabola can also span the border between samples.
          const double q = p == 0 ? late[static_cast<size_t>(c)][static_cast<size_t>(b)]
                                  : phases[c][static_cast<size_t>((p - 1) * kPeakPhaseStride + i)];
          peak = std::max({peak, std::fabs(q), parabolicPeak(y0, y1, q)});
          y0 = y1;
          y1 = q;
        }
        points[c] = {y0, y1};
      }
      const double s = late[kLateSafe][static_cast<size_t>(b)];
      // The gain that brings this peak down to the ceiling: a peak of 0.625 under 0.5 needs 0.8.
      const double needed = peak > s ? s / peak : 1.0;
      // The lowest gain is held for as long as the average below looks back. By the time a peak
      // leaves the delay, the average holds no value above its need, so the gain has come down in
      // a smooth slope.
      const double m = queue.push(clock, needed, clock - window - 2);

      const double old = averaging[static_cast<size_t>(averageIndex)];
      averaging[static_cast<size_t>(averageIndex)] = m;
      belowOne += (m < 1.0 ? 1 : 0) - (old < 1.0 ? 1 : 0);
      // With only ones in the ring the sum is set outright, which drops the rounding errors
      // gathered by adding and subtracting.
      sum = belowOne == 0 ? window : sum + m - old;
      averageIndex = averageIndex + 1 == window ? 0 : averageIndex + 1;
      double r = gain + (1.0 - gain) * activeRelease;
      // Without this the recovery would only creep towards 1, while process waits for exactly 1
      // before it calls the limiter settled.
      if (r > 0.999999999) r = 1.0;
      // The average leads on the way down; on the way up the slower of average and release
      // decides.
      gain = std::min(sum / window, r);
      smallestGain = std::min(smallestGain, gain);

      const size_t o = static_cast<size_t>((b - window) & ringMask);
      const double limit = late[kLateSafe][o];
      // The limit is the one stored with this sample, so the clamp stays right while the ceiling
      // is moving.
      double left = std::clamp(late[kClippedLeft][o] * gain, -limit, limit);
      double right = std::clamp(late[kClippedRight][o] * gain, -limit, limit);
      if (wet) {
        const double amount = mix.advance();
        const double dl = late[kLateDryLeft][o];
        const double dr = late[kLateDryRight][o];
        if (deltaOn) {
          // Gives what clipping and limiting took away, whatever the mix is; the mix ramp still
          // advances.
          left = dl - left;
          right = dr - right;
        } else {
          left = amount * (left - dl) + dl;
          right = amount * (right - dr) + dr;
        }
        if (unityOn) {
          // Divides by the drive this very sample received, not the current one, as the ramp may
          // have moved on.
          const double undo = 1.0 / late[kLateDrive][o];
          left *= undo;
          right *= undo;
        }
      }
      out0[i] = left;
      if (out1 != nullptr) out1[i] = right;
      clock += 1.0;
    }
    // The mix ramp has ended at fully wet, so the next blocks can skip the branch until the
    // parameters change.
    if (mix.count == 0 && mix.current == 1.0 && !deltaOn && !unityOn) wet = false;
    dryPos = (dryPos + n) & kDryMask;
    latePos = (latePos + n) & ringMask;
  }

  void tanhExcess(int c, int n) {
    double* z = chains[c].up(normalised[c].data(), n, tanhPath.stages);
    const int count = n << tanhPath.stages;
    // Turns each sample into what the curve removes, zero below the threshold, so quiet passages
    // send nothing through the filters on the way down.
    for (int i = 0; i < count; ++i) z[i] -= kneeCurve(z[i], threshold);
    chains[c].down(n, tanhPath.stages, excess[c].data());
  }

  void adaaExcess(int c, int n) {
    double* z = chains[c].up(normalised[c].data(), n, adaaPath.stages);
    adaa.run(c, z, n << adaaPath.stages, threshold, 1.0 - threshold, true);
    chains[c].down(n, adaaPath.stages, excess[c].data());
  }

  void lowPass(int c, int n) {
    double* x = lowPassHistory[c].data();
    double* e = excess[c].data();
    std::copy_n(e, n, x + kLowPassHistory);
    const std::array<double, kLowPassTaps>& h = excessLowPass();
    for (int i = 0; i < n; ++i) {
      double y = h[kLowPassLatency] * x[i + kLowPassLatency];
      // The taps are symmetric, so the two samples at equal distance from the centre share one
      // product: 53 pairs and the middle tap.
      for (int k = 0; k < kLowPassLatency; ++k) y += h[static_cast<size_t>(k)] * (x[i + k] + x[i + kLowPassHistory - k]);
      e[i] = y;
    }
    // The last 106 samples become the history of the next block. Blocks are often shorter than
    // that, so source and target overlap and memcpy would not do.
    std::memmove(x, x + n, sizeof(double) * kLowPassHistory);
  }

  // Ramps are settled first, since the rings are then refilled with their end values. Ceiling and
  // drive may not stay at zero: the one would mute the output and the other is divided by.
  void resetAfterFault() {
    for (OversamplingChain& chain : chains) chain.reset();
    drive.settle();
    ceiling.settle();
    safe = safeCeiling(ceiling.current);
    for (auto& ring : dry) std::fill(ring.begin(), ring.end(), 0.0);
    for (auto& ring : late) std::fill(ring.begin(), ring.end(), 0.0);
    std::fill(dry[kCeilingRing].begin(), dry[kCeilingRing].end(), ceiling.current);
    std::fill(dry[kSafeRing].begin(), dry[kSafeRing].end(), safe);
    std::fill(late[kLateSafe].begin(), late[kLateSafe].end(), safe);
    std::fill(dry[kDriveRing].begin(), dry[kDriveRing].end(), drive.current);
    std::fill(late[kLateDrive].begin(), late[kLateDrive].end(), drive.current);
    ringSettled = 256;
    mix.settle();
    adaa.reset();
    for (auto& h : lowPassHistory) std::fill(h.begin(), h.end(), 0.0);
    queue.clear();
    points = {};
    std::fill(averaging.begin(), averaging.end(), 1.0);
    belowOne = 0;
    sum = window;
    gain = 1.0;
    inputPeak = 0.0;
    smallestGain = 1.0;
    silentSamples = 0.0;
    settled = false;
  }

  void publishMeters() override {
    const double t = threshold;
    // Never below the threshold, so silence gives log(1) = 0 and not a division of zero by zero.
    const double v = std::max(t, inputPeak);
    const double kv = t >= 1.0 ? std::min(v, 1.0) : (v <= t ? v : t + (1.0 - t) * std::tanh((v - t) / (1.0 - t)));
    // With a hard clip an input peak of 2 gives ln(2) * 8.686 = 6.02 dB, and a smallest gain of
    // 0.5 adds as much again.
    const double value = (std::log(v / kv) - std::log(smallestGain)) * kDb;
    inputPeak = 0.0;
    smallestGain = 1.0;
    meters.publish({value});
  }

  double rate = 48000.0;
  Path tanhPath{3, 92, 64};
  Path adaaPath{4, 95, 32};
  std::array<OversamplingChain, 2> chains;
  AdaaExcess adaa;

  std::array<std::vector<double>, 5> dry;   // driven dry left and right, ceiling, safe ceiling, drive
  int dryPos = 0;
  std::array<std::vector<double>, 6> late;  // clipped left and right, safe ceiling, dry left and right, drive
  int latePos = 0;
  int ringMask = kShortestRing - 1;
  SlidingMinimum queue;

  int look = 96;
  int window = kShortWindow;
  std::vector<double> averaging;
  int averageIndex = 0;
  // How many entries of averaging are below 1; it must follow every write to that ring.
  int belowOne = 0;
  double release30 = 0.0, release60 = 0.0, activeRelease = 0.0;
  Smoothed drive{1.0, 1.0, 0.0, 0};
  Smoothed ceiling{1.0, 1.0, 0.0, 0};
  Smoothed mix{1.0, 1.0, 0.0, 0};
  double safe = 1.0;
  double gain = 1.0;
  double sum = kShortWindow;
  // Counts limited samples and stands still while silence is skipped, so ages in the queue are
  // measured in processed samples.
  double clock = 0.0;
  std::array<std::array<double, 2>, 2> points{};
  bool wet = false, deltaOn = false, unityOn = false;
  double threshold = 1.0;
  bool first = true;
  double silentSamples = 0.0;
  bool settled = false;
  // Samples written since the ceiling last moved, up to the length of the dry rings.
  int ringSettled = 0;
  double inputPeak = 0.0, smallestGain = 1.0;
  int engine = 1;

  int wideLatency = 148;
  int wideSilence = 0;
  int activeSilence = 256;
  std::array<std::vector<double>, 2> lowPassHistory;
  std::array<std::vector<double>, 2> windows, phases, normalised, excess;
  // As long as the largest host block, unlike the work buffers, because the input is conditioned
  // before it is split.
  std::vector<double> inputCopy[2];
  // Set by each process call before runBlock reads them; not to be used between calls.
  const double* source[2] = {nullptr, nullptr};
};

}  // namespace

void makeClipper(std::unique_ptr<Processor>& made) { made = std::make_unique<Clipper>(); }

}  // namespace zent::dsp
