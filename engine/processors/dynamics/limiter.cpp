// "zent-limiter": a look-ahead peak limiter for one or two channels.
//
// The trimmed input goes into a single-precision delay line of L samples
// (the look-ahead). Ahead of that delay a detector finds sample peaks, or
// true peaks ("isp": 8x interpolation and a parabolic estimate), and turns
// each into the gain that holds it at the ceiling; a sliding minimum over
// the window and a box average make a smooth gain that is already down when
// the peak leaves the delay, and the gain recovers through an exponential
// release (program dependent with "auto"). A soft clip (tanh at the base
// rate, or the oversampled ADAA clip with "engine" 1.5 and above) and a hard
// clamp at the ceiling follow.
//
// Contract relied on by the render's limiter pass:
// - latency() is exact: the output is the input delayed by latency() samples
//   times the limiting gain (L + 24, or L + 117 / L + 113 with the
//   oversampled engine below / from 60 kHz);
// - unless bypassed or monitoring ("delta", "unity"), no output sample
//   exceeds the ceiling gain in magnitude.
//
// Meters, three values: gain reduction (dB, 0 or more), trimmed input peak
// and output peak (dBFS, -180 for silence).
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/foundations/maths/maths.h"
#include "engine/foundations/maths/run_wide.h"
#include "engine/processors/dynamics/peak_core.h"
#include "engine/processors/dynamics/window_minimum.h"
#include "engine/processors/dynamics_parts.h"
#include "engine/processors/factories.h"
#include "engine/processors/metered_processor.h"
#include "engine/processors/signal.h"
#include "engine/processors/smoothed.h"
#include "engine/processors/stereo_input.h"

namespace zent::dsp {
namespace {

constexpr double kBig = 1e308;
constexpr double kDb = 8.685889638065035;  // dB per neper
constexpr ParameterKind kCont = ParameterKind::Continuous;
constexpr ParameterKind kSwitch = ParameterKind::Switch;

enum : int { kGain, kCeiling, kRelease, kLook, kAuto, kIsp, kSoft, kBypass, kStyle, kLink, kUnity, kEngine, kDelta };

constexpr ParameterSpec kLimiterParameters[] = {
    {"gain", 0.0, 0.0, kCont, -24.0, 36.0},
    {"ceiling", -1.0, -1.0, kCont, -30.0, 0.0},
    {"release", 120.0, 120.0, kCont, 1.0, kBig},
    {"look", 2.0, 2.0, kCont, -kBig, kBig},
    {"auto", 1.0, 1.0, kSwitch, 0.0, 1.0},
    {"isp", 1.0, 1.0, kSwitch, 0.0, 1.0},
    {"soft", 0.0, 0.0, kSwitch, 0.0, 1.0},
    {"bp", 0.0, 0.0, kSwitch, 0.0, 1.0},
    {"style", 0.0, 0.0, ParameterKind::Mode, 0.0, 5.0},
    {"link", 1.0, 1.0, kCont, -kBig, kBig},
    {"unity", 0.0, 0.0, kSwitch, 0.0, 1.0},
    {"engine", 1.0, 1.0, kCont, -kBig, kBig},
    {"delta", 0.0, 0.0, kSwitch, 0.0, 1.0},
};

struct Style {
  double windowFraction;
  double releaseBase;
  double releaseSpread;
  double holdMs;  // engine 2.5 and above
  double envelopeAttack;
  double envelopeRelease;
};
constexpr Style kStyles[6] = {
    {1.0, 0.35, 1.65, 20, 0.3, 1.2},  {1.0, 0.6, 2.4, 20, 0.5, 2.0}, {0.5, 0.2, 1.3, 12, 0.15, 0.8},
    {0.25, 0.15, 0.65, 8, 0.1, 0.5}, {1.0, 0.5, 2.0, 20, 0.1, 2.5}, {1.0, 1.0, 2.0, 20, 1.0, 3.0},
};
constexpr double kLongestHoldMs = 20.0;

constexpr int kLine = 8192;  // delay line and box ring length
constexpr int kLineMask = kLine - 1;
constexpr int kChunk = 128;
constexpr int kTaps = 48;
constexpr int kDetectorLag = kTaps / 2;  // the detector reads 24 samples behind the write
constexpr int kClipRing = 256;
constexpr int kClipMask = kClipRing - 1;
constexpr int kShortestLook = 8;
constexpr int kLongestLook = 1200;
constexpr double kIdleAfter = 8192;
constexpr double kTiny = 1e-300;
constexpr int kSkipsAfterMiss = 8;  // chunks without the bounds after they reach too often
// A parabola's top through three points of magnitude at most B is at most
// 1.25 B; the rest covers the rounding of the sums and of the estimate.
constexpr double kParabolaReach = 1.25 * (1.0 + 1e-9);
// The lowest gain of a stretch without any.
constexpr double kNoGain = std::numeric_limits<double>::infinity();

using Four = double __attribute__((vector_size(32)));
using FourBits = uint64_t __attribute__((vector_size(32)));
using FourFloats = float __attribute__((vector_size(16)));

int lookAheadSamples(double lookMs, double rate) {
  return static_cast<int>(std::clamp(std::floor(lookMs / 1000.0 * rate + 0.5), double{kShortestLook},
                                     double{kLongestLook}));
}

// 1 - e^(-1 / (seconds x rate)); 1 for a time that is not positive.
double coefficient(double seconds, double rate) {
  const double t = seconds * rate;
  return t > 0.0 ? 1.0 - maths::exp(-1.0 / t) : 1.0;
}

double decibels(double gain) { return kDb * maths::log(gain + 1e-9); }

// The window of the sliding minimum reaches L + hold + 2 samples; its rings
// hold every entry it can keep at a rate.
size_t longestWindow(double rate) {
  const double window = kLongestLook + std::floor(kLongestHoldMs / 1000.0 * rate + 0.5) + 2;
  return static_cast<size_t>(std::min(window, 0x1p40));
}

class Limiter final : public MeteredProcessor<3> {
 public:
  Limiter() : MeteredProcessor(kLimiterParameters) {}

  void prepare(int maxFrames, double sampleRate) override {
    capacity = 0;
    if (!validSetup(maxFrames, sampleRate)) return;
    rate = sampleRate;
    peakTable = peakInterpolationTable();
    tapSum = largestTapSum(peakTable, kTaps);
    boundTable = makePeakBoundTable(peakTable, kTaps);
    const size_t longest = longestWindow(rate);
    for (int c = 0; c < 2; ++c) {
      delayLine[c].resize(kLine, 0.0f);
      if (minimum[c].capacity() != WindowMinimum::ringSize(longest)) minimum[c].prepare(longest);
      boxLine[c].resize(kLine, 0.0);
      peakHistory[c].resize(kChunk + kTaps - 1, 0.0);
      peakPhases[c].resize(kPeakPhases * kPeakPhaseStride, 0.0);
      chunkPeaks[c].resize(kChunk, 0.0);
      chunkGain[c].resize(kChunk, 1.0);
      chunkTarget[c].resize(kChunk, 1.0);
      chunkAverage[c].resize(kChunk, 1.0);
      inputCopy[c].resize(static_cast<size_t>(maxFrames), 0.0);
      chunkLimited[c].resize(kChunk, 0.0);
      chunkDry[c].resize(kChunk, 0.0);
      chunkExcess[c].resize(kChunk, 0.0);
    }
    for (std::vector<double>& ring : clipRings) ring.resize(kClipRing, 0.0);
    chunkScratch.resize(kChunk, 0.0);
    noPeaks.resize(kChunk, 0.0);
    chunkBounds.resize(kChunk, 0.0);
    clip.prepare(rate);
    finishPrepare(maxFrames);
  }

  size_t preparedBytes(int maxFrames, double sampleRate) const override {
    const size_t perChannel = bytesOf<float>(kLine) + bytesOf<double>(kLine) +
                              bytesOf<double>(kChunk + kTaps - 1 + kPeakPhases * kPeakPhaseStride + 7 * kChunk) +
                              bytesOf<double>(static_cast<size_t>(std::max(maxFrames, 0))) +
                              WindowMinimum::bytesFor(longestWindow(sampleRate));
    return 2 * perChannel + std::size(clipRings) * bytesOf<double>(kClipRing) + bytesOf<double>(3 * kChunk) +
           OversampledClip::bytesFor(sampleRate);
  }

  void process(const InputBus* inputs, int inputCount, double* const* outputs, int outputChannels,
               int frames) override {
    if (!startBlock(outputs, outputChannels, frames)) return;

    const StereoInput in = conditionInputOrSilence(inputs, inputCount, frames, inputCopy);
    source[0] = in.sources[0];
    source[1] = in.sources[1];

    if (in.silent && silentSamples >= kIdleAfter && isSettled()) {
      runIdle(outputs, outputChannels, frames);
    } else {
      plainFrames = 0;
      plainCarry = 0;
      for (int start = 0; start < frames; start += kChunk) runChunk(outputs, outputChannels, start, std::min(kChunk, frames - start));
      // The plain output pass checks what it writes.
      const bool finite = outputChannels == 2 && plainFrames == frames ? (plainCarry >> 63) == 0
                                                                       : outputsFinite(outputs, outputChannels, frames);
      if (!finite) {
        clearOutputs(outputs, outputChannels, frames);
        resetAfterFault();
      }
      silentSamples = in.silent ? silentSamples + frames : 0.0;
    }
    countMeters(frames);
  }

  int latency() const override {
    const int look = lookAheadSamples(table.read(kLook), rate);
    if (table.read(kEngine) < 1.5) return look + kDetectorLag;
    return look + kDetectorLag + (rate < 60000.0 ? 93 : 89);
  }

 private:
  void readParameters() override {
    const int look = lookAheadSamples(table.read(kLook), rate);
    const Style& style = kStyles[table.mode(kStyle)];
    const int box = std::max(1, static_cast<int>(std::floor(look * style.windowFraction + 0.5)));
    if (look != lookSamples) {
      lookSamples = look;
      boxLength = box;
      for (int c = 0; c < 2; ++c) {
        minimum[c].clear();
        std::fill_n(boxLine[c].begin(), look, 1.0);
        boxSum[c] = box;
      }
      boxWrite = 0;
      boxRead = look - box;
    } else if (box != boxLength) {
      boxLength = box;
      boxRead = ((boxWrite - box) % look + look) % look;
      for (int c = 0; c < 2; ++c) {
        double sum = 0.0;
        for (int k = 0; k < box; ++k) sum += boxLine[c][static_cast<size_t>((boxRead + k) % look)];
        boxSum[c] = sum;
      }
    }
    ceilingGain = maths::powEs(10.0, table.read(kCeiling) / 20.0);

    const double r = table.read(kRelease) / 1000.0;
    releaseCoef = coefficient(r, rate);
    for (int k = 0; k < 8; ++k) {
      releaseCoefs[k] = coefficient(r * (style.releaseBase + style.releaseSpread * k / 7), rate);
    }
    autoRelease = table.on(kAuto);
    truePeak = table.on(kIsp);
    softClip = table.on(kSoft);
    const double engine = table.read(kEngine);
    oversampledEngine = engine >= 1.5;
    holdSamples = engine >= 2.5 ? static_cast<int>(std::floor(style.holdMs / 1000.0 * rate + 0.5)) : 0;
    unityOut = table.on(kUnity);
    deltaOut = table.on(kDelta);

    const double link = table.read(kLink);
    const double u = link < 0.0 ? 1.0 : 1.0 - std::min(1.0, link);
    if (u != 0.0 && unlink == 0.0) {
      // Channel 1 continues from channel 0's state.
      std::copy_n(boxLine[0].begin(), lookSamples, boxLine[1].begin());
      boxSum[1] = boxSum[0];
      minimum[1] = minimum[0];
      limitGain[1] = limitGain[0];
      grEnvelope[1] = grEnvelope[0];
    }
    unlink = u;

    bypass = table.on(kBypass);
    const double trimTarget = bypass ? 1.0 : maths::powEs(10.0, table.read(kGain) / 20.0);
    fastestRelease = releaseCoef;
    if (autoRelease) {
      for (double c : releaseCoefs) fastestRelease = std::max(fastestRelease, c);
    }
    envAttack = coefficient(style.envelopeAttack, rate);
    envRelease = coefficient(style.envelopeRelease, rate);
    if (trimFirst) {
      trim.jump(trimTarget);
      trimFirst = false;
    } else {
      trim.glide(trimTarget, kChunk, true);
    }
    silentSamples = 0.0;
  }

  // The detector's peak of every sample of channel c's chunk. A peak at or
  // below the ceiling gives the target 1 whatever it is, so with true peaks
  // a chunk whose history and carried points are too small to reach the
  // ceiling anywhere gives no peaks, only its last two points worked out;
  // and one under the ceiling whose samples' bounds mostly stay too small
  // works out only the other samples' peaks.
  const double* detect(int c, int n) {
    double* peaks = chunkPeaks[c].data();
    const std::vector<float>& line = delayLine[c];
    if (!truePeak) {
      const int from = (writePos - kDetectorLag) & kLineMask;
      if (from + n <= kLine) {
        runWide([&]() ZENT_WIDE { magnitudes(line.data() + from, n, peaks); });
      } else {
        for (int i = 0; i < n; ++i) peaks[i] = std::fabs(line[static_cast<size_t>((from + i) & kLineMask)]);
      }
      return peaks;
    }
    double* history = peakHistory[c].data();
    double largest = 0.0;
    for (int j = 0; j < n + kTaps - 1; ++j) {
      history[j] = line[static_cast<size_t>((writePos + j - (kTaps - 1)) & kLineMask)];
      largest = std::max(largest, std::fabs(history[j]));
    }
    std::array<double, 2>& points = peakPoints[c];
    const double reach = std::max({largest * tapSum, std::fabs(points[0]), std::fabs(points[1])}) * kParabolaReach;
    if (reach <= ceilingGain) {
      const double* last = history + n - 1;
      points = {phaseValue(last, kPeakPhases - 2), phaseValue(last, kPeakPhases - 1)};
      return noPeaks.data();
    }
    // After a chunk whose bounds reached too often, the next few go
    // straight to the whole interpolation (either way gives the same peaks).
    if (largest <= ceilingGain && boundSkips[c] == 0) {
      if (fewPeaks(history, largest, n, points, peaks, peakPhases[c].data())) return peaks;
      boundSkips[c] = kSkipsAfterMiss;
    } else if (boundSkips[c] > 0) {
      --boundSkips[c];
    }
    interpolatePeakPhases(history, peakTable, kTaps, n, peakPhases[c].data());
    truePeakBlock(history + kDetectorLag - 1, peakPhases[c].data(), n, points.data(), peaks);
    return peaks;
  }

  // |x[i]| of n single-precision samples, four at a time.
  [[gnu::always_inline]] static void magnitudes(const float* x, int n, double* to) {
    constexpr uint64_t kMagnitude = 0x7fffffffffffffffull;
    const FourBits magnitude = {kMagnitude, kMagnitude, kMagnitude, kMagnitude};
    int i = 0;
    for (; i + 4 <= n; i += 4) {
      FourFloats f;
      std::memcpy(&f, x + i, sizeof f);
      const Four v = reinterpret_cast<Four>(reinterpret_cast<FourBits>(__builtin_convertvector(f, Four)) & magnitude);
      std::memcpy(to + i, &v, sizeof v);
    }
    for (; i < n; ++i) to[i] = std::fabs(static_cast<double>(x[i]));
  }

  // The chunk's peaks where the bounds of a sample's points, or of the two
  // points before them, could reach the ceiling; 0 elsewhere. False (and
  // nothing written) when more than a quarter of the samples could.
  bool fewPeaks(const double* history, double largest, int n, std::array<double, 2>& points, double* peaks,
                double* phases) {
    double* bounds = chunkBounds.data();
    truePeakBounds(history, boundTable, largest, n, bounds);
    const double slack = 1e-12 * largest;
    const auto reaches = [&](double bound) { return (bound + slack) * kParabolaReach > ceilingGain; };
    bool before = reaches(std::max(std::fabs(points[0]), std::fabs(points[1])));
    int count = 0;
    for (int i = 0; i < n; ++i) {
      const bool now = reaches(bounds[i]);
      const bool near = now || before;
      marks[i] = near;
      count += near;
      before = now;
    }
    if (count * 4 > n) return false;
    // The groups of four whose phases a marked sample reads (its own, and
    // the one before for the points before it), and the last one.
    int groups[kChunk / 4];
    int groupCount = 0;
    const auto need = [&](int i) {
      const int g = i & ~3;
      if (groupCount == 0 || groups[groupCount - 1] < g) groups[groupCount++] = g;
    };
    for (int i = 0; i < n; ++i) {
      if (!marks[i]) continue;
      if (i > 0) need(i - 1);
      need(i);
    }
    need(n - 1);
    interpolatePeakGroups(history, peakTable, kTaps, groups, groupCount, phases);
    const auto phase = [&](int p, int i) { return phases[p * kPeakPhaseStride + i]; };
    for (int i = 0; i < n; ++i) {
      if (!marks[i]) {
        peaks[i] = 0.0;
        continue;
      }
      double y0 = i == 0 ? points[0] : phase(kPeakPhases - 2, i - 1);
      double y1 = i == 0 ? points[1] : phase(kPeakPhases - 1, i - 1);
      const double centre = history[i + kDetectorLag - 1];
      double peak = std::fabs(centre);
      for (int p = -1; p < kPeakPhases; ++p) {
        const double x = p < 0 ? centre : phase(p, i);
        peak = std::max({peak, parabolicPeak(y0, y1, x), std::fabs(x)});
        y0 = y1;
        y1 = x;
      }
      peaks[i] = peak;
    }
    points = {phase(kPeakPhases - 2, n - 1), phase(kPeakPhases - 1, n - 1)};
    return true;
  }

  // Row p of the interpolation at the window x, summed as the block kernel
  // sums it.
  double phaseValue(const double* x, int p) const {
    const double* row = peakTable + p * kTaps;
    double sum = 0.0;
    for (int h = 0; h < kTaps; ++h) sum += x[h] * row[h];
    return sum;
  }

  // The release of a channel's gain towards 1, never above the box
  // average, with its envelope; the coefficients in a value of their own, so
  // that a loop keeps them in registers.
  struct Release {
    std::array<double, 8> coefs;
    double plain, slowest, attack, fall;
    bool automatic;

    void step(double& g, double& env, double average) const {
      const double reduction = 1.0 - g;
      env += (reduction - env) * envelopeCoef(reduction, env);
      if (env < kTiny) env = 0.0;
      // std::min(1, std::min(average, x)) with the average's cap first:
      // the same value (none is NaN), one step less after x.
      const double cap = std::min(1.0, average);
      g = std::min(cap, g + (1.0 - g) * coefOf(env));
    }
    // The envelope's coefficient, attack while the reduction is above it,
    // chosen by a mask in vector registers rather than a branch: under
    // limiting the envelope rises and falls from sample to sample, which no
    // branch predicts.
    double envelopeCoef(double reduction, double env) const {
      const __m128d rising = _mm_cmpgt_sd(_mm_set_sd(reduction), _mm_set_sd(env));
      return _mm_cvtsd_f64(_mm_or_pd(_mm_and_pd(rising, _mm_set_sd(attack)), _mm_andnot_pd(rising, _mm_set_sd(fall))));
    }
    // The release coefficient for an envelope (at least 0): the slowest of
    // the table from 7/24 on. That case is a branch, not a selected index,
    // so that under steady limiting the next gain waits only on the last.
    double coefOf(double env) const {
      if (!automatic) return plain;
      const double steps = 24.0 * env;
      if (steps >= 7.0) return slowest;
      return coefs[static_cast<size_t>(std::floor(steps))];
    }
  };
  Release releaseLaw() const {
    return {releaseCoefs, releaseCoef, releaseCoefs[7], envAttack, envRelease, autoRelease};
  }

  static double targetGain(double peak, double c) { return peak > c ? c / peak : 1.0; }

  void runChunk(double* const* outputs, int outputChannels, int start, int n) {
    const double* in0 = source[0] + start;
    const double* in1 = source[1] + start;
    float* line0 = delayLine[0].data();
    float* line1 = delayLine[1].data();
    if (trim.count == 0 && writePos + n <= kLine) {
      const double t = trim.current;
      double peak = inPeak;
      runWide([&]() ZENT_WIDE { peak = intake(in0, in1, t, n, line0 + writePos, line1 + writePos, peak); });
      inPeak = peak;
    } else {
      double peak = inPeak;
      for (int i = 0; i < n; ++i) {
        const double t = trim.advance();
        const double x0 = in0[i] * t;
        const double x1 = in1[i] * t;
        peak = std::max({peak, std::fabs(x0), std::fabs(x1)});
        const int at = (writePos + i) & kLineMask;
        line0[at] = static_cast<float>(x0);
        line1[at] = static_cast<float>(x1);
      }
      inPeak = peak;
    }
    const double k = unityOut ? 1.0 / trim.current : 1.0;
    const double* peaks0 = detect(0, n);
    const double* peaks1 = detect(1, n);
    if (!bypass && holdsUnity(peaks0, peaks1, n)) {
      holdUnity(n);
    } else {
      followPeaks(peaks0, peaks1, n);
    }
    double* out0 = outputs[0] + start;
    double* out1 = outputChannels >= 2 ? outputs[1] + start : nullptr;
    writeChunk(out0, out1, n, k);
    if (oversampledEngine) finishOversampled(out0, out1, n, k);
    writePos = (writePos + n) & kLineMask;
  }

  // The input pass under a steady trim into a stretch of the lines that
  // does not wrap: the same values, four at a time; returns the peak (the
  // magnitudes are finite, so their largest is the same in any order).
  [[gnu::always_inline]] static double intake(const double* in0, const double* in1, double t, int n, float* to0,
                                              float* to1, double peak) {
    constexpr uint64_t kMagnitude = 0x7fffffffffffffffull;
    const FourBits magnitude = {kMagnitude, kMagnitude, kMagnitude, kMagnitude};
    Four most = Four{} + peak;
    int i = 0;
    for (; i + 4 <= n; i += 4) {
      Four a, b;
      std::memcpy(&a, in0 + i, sizeof a);
      std::memcpy(&b, in1 + i, sizeof b);
      a *= t;
      b *= t;
      const Four ma = reinterpret_cast<Four>(reinterpret_cast<FourBits>(a) & magnitude);
      const Four mb = reinterpret_cast<Four>(reinterpret_cast<FourBits>(b) & magnitude);
      most = ma > most ? ma : most;
      most = mb > most ? mb : most;
      const FourFloats fa = __builtin_convertvector(a, FourFloats), fb = __builtin_convertvector(b, FourFloats);
      std::memcpy(to0 + i, &fa, sizeof fa);
      std::memcpy(to1 + i, &fb, sizeof fb);
    }
    for (int k = 0; k < 4; ++k) peak = std::max(peak, most[k]);
    for (; i < n; ++i) {
      const double x0 = in0[i] * t;
      const double x1 = in1[i] * t;
      peak = std::max({peak, std::fabs(x0), std::fabs(x1)});
      to0[i] = static_cast<float>(x0);
      to1[i] = static_cast<float>(x1);
    }
    return peak;
  }

  // Whether the chunk leaves every gain at exactly 1: no peak above the
  // ceiling, and each channel that runs its own gain fully recovered, its
  // deque holding only 1, and the box entries the chunk reads before it
  // writes them all 1 (the sum and the average then stay as they are).
  bool holdsUnity(const double* peaks0, const double* peaks1, int n) const {
    for (int i = 0; i < n; ++i) {
      if (peaks0[i] > ceilingGain || peaks1[i] > ceilingGain) return false;
    }
    const int reads = std::min(n, boxLength);
    for (int c = 0; c < (unlink != 0.0 ? 2 : 1); ++c) {
      if (limitGain[c] != 1.0 || grEnvelope[c] != 0.0 || !minimum[c].holdsOnly(1.0)) return false;
      if (!(boxSum[c] / boxLength >= 1.0)) return false;
      const double* line = boxLine[c].data();
      for (int j = 0, at = boxRead; j < reads; ++j, at = at + 1 == lookSamples ? 0 : at + 1) {
        if (line[at] != 1.0) return false;
      }
    }
    return true;
  }

  // The chunk's gains when holdsUnity: the state moves on as the full
  // computation would move it.
  void holdUnity(int n) {
    const int channels = unlink != 0.0 ? 2 : 1;
    for (int c = 0; c < channels; ++c) {
      minimum[c].holdTop(1.0);
      double* line = boxLine[c].data();
      for (int j = 0, at = boxWrite; j < std::min(n, lookSamples); ++j, at = at + 1 == lookSamples ? 0 : at + 1) {
        line[at] = 1.0;
      }
    }
    if (channels == 1) {
      limitGain[1] = limitGain[0];
      grEnvelope[1] = grEnvelope[0];
    }
    for (std::vector<double>& gain : chunkGain) std::fill_n(gain.begin(), n, 1.0);
    boxWrite = (boxWrite + n) % lookSamples;
    boxRead = (boxRead + n) % lookSamples;
    meterReduction(1.0);
  }

  // The chunk's gains: the targets, then sample by sample the sliding
  // minimum and the box sums, the averages, then the release. Each value is
  // worked out as in one pass over the samples; the targets' and averages'
  // divisions run four at a time, and the release's chain from gain to gain
  // waits on no division. The running values stay in locals: the stores to
  // the rings may not alias them.
  void followPeaks(const double* peaks0, const double* peaks1, int n) {
    const int channels = unlink != 0.0 ? 2 : 1;
    double* targets[2] = {chunkTarget[0].data(), chunkTarget[1].data()};
    double* averages[2] = {chunkAverage[0].data(), chunkAverage[1].data()};
    const double c = ceilingGain, u = unlink, width = boxLength;
    runWide([&]() ZENT_WIDE { targetsOf(peaks0, peaks1, n, c, u, targets[0], targets[1]); });
    const int window = lookSamples + holdSamples + 2;
    const Release law = releaseLaw();
    // The gain reduction meter takes the lowest gain: dB of reduction fall
    // as the gain rises, so this is the largest reduction of the chunk.
    double lowest = kNoGain;
    double g0 = limitGain[0], g1 = limitGain[1];
    double env0 = grEnvelope[0], env1 = grEnvelope[1];
    double* gains0 = chunkGain[0].data();
    double* gains1 = chunkGain[1].data();
    if (channels == 1 && !bypass) {
      // Box sums, averages and release in one loop: the sums' and the
      // gain's chains run side by side.
      // The window minimum inside the same loop, too.
      const double* target = targets[0];
      WindowMinimum::Run run = minimum[0].begin(window);
      double m = 0.0;
      boxSums(
          0, n, [&](int i) { return m = run.push(target[i]); },
          [&](int i, double sum) {
            law.step(g0, env0, sum / width);
            gains0[i] = gains1[i] = g0;
            lowest = std::min(lowest, g0);
          });
      minimum[0].end(run, target[n - 1], m);
      g1 = g0;
      env1 = env0;
    } else {
      for (int ch = 0; ch < channels; ++ch) {
        double* sums = averages[ch];
        minimum[ch].pushBlock(targets[ch], n, window, sums);
        boxSums(
            ch, n, [&](int i) { return sums[i]; }, [&](int i, double sum) { sums[i] = sum; });
        runWide([&]() ZENT_WIDE { dividedBy(sums, n, width); });
      }
      const double* average0 = averages[0];
      const double* average1 = averages[1];
      for (int i = 0; i < n; ++i) {
        law.step(g0, env0, average0[i]);
        if (channels == 2) {
          law.step(g1, env1, average1[i]);
        } else {
          g1 = g0;
          env1 = env0;
        }
        if (bypass) {
          g0 = g1 = 1.0;
        } else {
          gains0[i] = g0;
          gains1[i] = g1;
          lowest = std::min({lowest, g0, g1});
        }
      }
    }
    limitGain = {g0, g1};
    grEnvelope = {env0, env1};
    boxWrite = (boxWrite + n) % lookSamples;
    boxRead = (boxRead + n) % lookSamples;
    meterReduction(lowest);
  }

  // Channel ch's box ring and running sum through the chunk's sliding
  // minima, minimum(i) for sample i: each(i, sum) with the sum after sample
  // i (which may overwrite what minimum reads from i on). The positions
  // advance in followPeaks.
  template <typename Minimum, typename Each>
  [[gnu::always_inline]] void boxSums(int ch, int n, const Minimum& minimum, const Each& each) {
    double* line = boxLine[ch].data();
    double sum = boxSum[ch];
    int write = boxWrite, read = boxRead;
    for (int i = 0; i < n; ++i) {
      const double m = minimum(i);
      const double old = line[read];
      line[write] = m;
      sum += m - old;
      each(i, sum);
      write = write + 1 == lookSamples ? 0 : write + 1;
      read = read + 1 == lookSamples ? 0 : read + 1;
    }
    boxSum[ch] = sum;
  }

  // Each sample's target gains from the channels' peaks: the linked target
  // (the larger peak's), moved towards each channel's own by unlink.
  [[gnu::always_inline]] static void targetsOf(const double* peaks0, const double* peaks1, int n, double c,
                                               double unlink, double* target0, double* target1) {
    int i = 0;
    for (; i + 4 <= n; i += 4) {
      Four p0, p1;
      std::memcpy(&p0, peaks0 + i, sizeof p0);
      std::memcpy(&p1, peaks1 + i, sizeof p1);
      const Four larger = p0 < p1 ? p1 : p0;
      Four linked, t0, t1;
      targetGains(linked, larger, c);
      if (unlink != 0.0) {
        targetGains(t0, p0, c);
        targetGains(t1, p1, c);
        t0 = linked + (t0 - linked) * unlink;
        t1 = linked + (t1 - linked) * unlink;
      } else {
        t0 = t1 = linked;
      }
      std::memcpy(target0 + i, &t0, sizeof t0);
      std::memcpy(target1 + i, &t1, sizeof t1);
    }
    for (; i < n; ++i) {
      const double linked = targetGain(std::max(peaks0[i], peaks1[i]), c);
      target0[i] = unlink != 0.0 ? linked + (targetGain(peaks0[i], c) - linked) * unlink : linked;
      target1[i] = unlink != 0.0 ? linked + (targetGain(peaks1[i], c) - linked) * unlink : linked;
    }
  }

  // The vector form of targetGain (by reference: a 32-byte vector stays out
  // of the portable form's calling convention).
  [[gnu::always_inline]] static void targetGains(Four& gain, const Four& peak, double c) {
    const Four ceiling = Four{} + c, one = Four{} + 1.0;
    gain = peak > ceiling ? ceiling / peak : one;
  }

  // v[i] / by, in place.
  [[gnu::always_inline]] static void dividedBy(double* v, int n, double by) {
    int i = 0;
    for (; i + 4 <= n; i += 4) {
      Four x;
      std::memcpy(&x, v + i, sizeof x);
      x = x / by;
      std::memcpy(v + i, &x, sizeof x);
    }
    for (; i < n; ++i) v[i] = v[i] / by;
  }

  // The delayed samples times the chunk's gains, through the base-rate clip
  // and clamp to the outputs, or into the oversampled clip's chunk buffers.
  void writeChunk(double* out0, double* out1, int n, double k) {
    const double c = ceilingGain;
    const int dry = writePos - lookSamples - kDetectorLag;
    const float* line0 = delayLine[0].data();
    const float* line1 = delayLine[1].data();
    const double* gain0 = chunkGain[0].data();
    const double* gain1 = chunkGain[1].data();
    double* limited0 = chunkLimited[0].data();
    double* limited1 = chunkLimited[1].data();
    double* dry0 = chunkDry[0].data();
    double* dry1 = chunkDry[1].data();
    if (!bypass && !oversampledEngine && !softClip && !deltaOut && out1 != nullptr && (dry & kLineMask) + n <= kLine) {
      const int from = dry & kLineMask;
      double peak = outPeak;
      uint64_t carry = plainCarry;
      runWide([&]() ZENT_WIDE {
        peak = limited(line0 + from, line1 + from, gain0, gain1, n, c, k, out0, out1, peak, carry);
      });
      outPeak = peak;
      plainCarry = carry;
      plainFrames += n;
      return;
    }
    double peak = outPeak;
    for (int i = 0; i < n; ++i) {
      const int at = (dry + i) & kLineMask;
      const double d0 = line0[at];
      const double d1 = line1[at];
      if (bypass) {
        if (oversampledEngine) {
          limited0[i] = dry0[i] = d0;
          limited1[i] = dry1[i] = d1;
        } else {
          write(out0, out1, i, d0, d1, peak);
        }
        continue;
      }
      double y0 = gain0[i] * d0;
      double y1 = gain1[i] * d1;
      if (oversampledEngine) {
        limited0[i] = y0;
        limited1[i] = y1;
        dry0[i] = d0;
        dry1[i] = d1;
        continue;
      }
      if (softClip) {
        y0 = tanhClip(y0, c);
        y1 = tanhClip(y1, c);
      }
      y0 = std::clamp(y0, -c, c);
      y1 = std::clamp(y1, -c, c);
      if (deltaOut) {
        y0 = d0 - y0;
        y1 = d1 - y1;
      }
      write(out0, out1, i, y0 * k, y1 * k, peak);
    }
    outPeak = peak;
  }

  // writeChunk's plain case (two outputs, no clip, monitor or bypass) from
  // a stretch of the lines that does not wrap: the same values, four at a
  // time; returns the output peak, and takes the outputs into carry
  // (takeNonFinite).
  [[gnu::always_inline]] static double limited(const float* line0, const float* line1, const double* gain0,
                                               const double* gain1, int n, double c, double k, double* out0,
                                               double* out1, double peak, uint64_t& carry) {
    constexpr uint64_t kMagnitude = 0x7fffffffffffffffull;
    const FourBits magnitude = {kMagnitude, kMagnitude, kMagnitude, kMagnitude};
    const Four high = Four{} + c, low = Four{} - c;
    Four most = Four{} + peak;
    FourBits carries = {};
    int i = 0;
    for (; i + 4 <= n; i += 4) {
      FourFloats f0, f1;
      Four g0, g1;
      std::memcpy(&f0, line0 + i, sizeof f0);
      std::memcpy(&f1, line1 + i, sizeof f1);
      std::memcpy(&g0, gain0 + i, sizeof g0);
      std::memcpy(&g1, gain1 + i, sizeof g1);
      Four y0 = g0 * __builtin_convertvector(f0, Four), y1 = g1 * __builtin_convertvector(f1, Four);
      // std::clamp(y, -c, c)
      y0 = y0 < low ? low : (high < y0 ? high : y0);
      y1 = y1 < low ? low : (high < y1 ? high : y1);
      y0 *= k;
      y1 *= k;
      std::memcpy(out0 + i, &y0, sizeof y0);
      std::memcpy(out1 + i, &y1, sizeof y1);
      takeNonFinite(carries, reinterpret_cast<FourBits>(y0));
      takeNonFinite(carries, reinterpret_cast<FourBits>(y1));
      const Four m0 = reinterpret_cast<Four>(reinterpret_cast<FourBits>(y0) & magnitude);
      const Four m1 = reinterpret_cast<Four>(reinterpret_cast<FourBits>(y1) & magnitude);
      most = m0 > most ? m0 : most;
      most = m1 > most ? m1 : most;
    }
    for (int j = 0; j < 4; ++j) {
      peak = std::max(peak, most[j]);
      carry |= carries[j];
    }
    for (; i < n; ++i) {
      const double y0 = std::clamp(gain0[i] * line0[i], -c, c) * k;
      const double y1 = std::clamp(gain1[i] * line1[i], -c, c) * k;
      out0[i] = y0;
      out1[i] = y1;
      takeNonFinite(carry, std::bit_cast<uint64_t>(y0));
      takeNonFinite(carry, std::bit_cast<uint64_t>(y1));
      peak = std::max({peak, std::fabs(y0), std::fabs(y1)});
    }
    return peak;
  }

  // grMax from the lowest gain of a stretch (none when it is infinite).
  void meterReduction(double lowest) {
    if (lowest != kNoGain) grMax = std::max(grMax, -decibels(lowest));
  }

  static double tanhClip(double y, double c) {
    const double knee = 0.8 * c;
    const double a = std::fabs(y);
    if (a <= knee) return y;
    const double v = knee + 0.2 * c * maths::tanh((a - knee) / (0.2 * c));
    return y < 0.0 ? -v : v;
  }

  // One sample of a channel's box average (its ring and running sum), given
  // the new sliding minimum.
  double boxStep(double* line, double& sum, int read, int write, double m) const {
    const double old = line[read];
    line[write] = m;
    sum += m - old;
    return sum / boxLength;
  }

  // Writes both channels' results, a single output taking channel 1 last,
  // and raises peak to their magnitudes.
  static void write(double* out0, double* out1, int i, double v0, double v1, double& peak) {
    if (out1 != nullptr) {
      out0[i] = v0;
      out1[i] = v1;
    } else {
      out0[i] = v1;
    }
    peak = std::max({peak, std::fabs(v0), std::fabs(v1)});
  }

  // The oversampled clip of the chunk's limited signal, subtracted from the
  // limited signal delayed to meet it.
  void finishOversampled(double* out0, double* out1, int n, double k) {
    const double c = ceilingGain;
    if (softClip) {
      if (!softWasOn) {
        // Fill the stages with the recent signal before using their output.
        clip.active = false;
        for (int ch = 0; ch < 2; ++ch) {
          const std::vector<double>& limited = clipRings[static_cast<size_t>(ch)];
          for (int j = 0; j < kChunk; ++j) chunkScratch[j] = limited[static_cast<size_t>((clipRingPos - kChunk + j) & kClipMask)];
          clip.excess(ch, chunkScratch.data(), chunkExcess[0].data(), kChunk, c);
        }
      }
      clip.active = !bypass;
      for (int ch = 0; ch < 2; ++ch) clip.excess(ch, chunkLimited[ch].data(), chunkExcess[ch].data(), n, c);
      softWasOn = true;
    } else {
      for (std::vector<double>& e : chunkExcess) std::fill_n(e.begin(), n, 0.0);
      softWasOn = false;
    }
    const int delay = clip.latency();
    double peak = outPeak;
    for (int i = 0; i < n; ++i) {
      const size_t at = static_cast<size_t>((clipRingPos + i) & kClipMask);
      for (int ch = 0; ch < 2; ++ch) {
        clipRings[static_cast<size_t>(ch)][at] = chunkLimited[ch][i];
        clipRings[static_cast<size_t>(ch) + 2][at] = chunkDry[ch][i];
      }
      const size_t from = static_cast<size_t>((clipRingPos - delay + i) & kClipMask);
      double v[2];
      for (int ch = 0; ch < 2; ++ch) {
        v[ch] = clipRings[static_cast<size_t>(ch)][from] - chunkExcess[ch][i];
        if (bypass) continue;
        v[ch] = std::clamp(v[ch], -c, c);
        if (deltaOut) v[ch] = clipRings[static_cast<size_t>(ch) + 2][from] - v[ch];
        v[ch] *= k;
      }
      write(out0, out1, i, v[0], v[1], peak);
    }
    outPeak = peak;
    clipRingPos = (clipRingPos + n) & kClipMask;
  }

  bool isSettled() const {
    if (trim.count != 0) return false;
    if (!minimum[0].holdsOnly(1.0)) return false;
    if (unlink != 0.0 && !minimum[1].holdsOnly(1.0)) return false;
    if (truePeak) {
      for (const auto& points : peakPoints) {
        if (points[0] != 0.0 || points[1] != 0.0) return false;
      }
    }
    return true;
  }

  bool recovered(int c) const {
    const double g = limitGain[c];
    const double average = boxSum[c] / boxLength;
    return g == average || (average >= g && g + (1.0 - g) * fastestRelease == g);
  }

  // Silence after silence: zeros out, the gain and its envelope recover.
  void runIdle(double* const* outputs, int outputChannels, int frames) {
    clearOutputs(outputs, outputChannels, frames);
    const int channels = unlink != 0.0 ? 2 : 1;
    bool settled = true;
    for (int c = 0; c < channels; ++c) settled = settled && recovered(c);
    if (!bypass && !settled) {
      const double average[2] = {boxSum[0] / boxLength, boxSum[1] / boxLength};
      const Release law = releaseLaw();
      double lowest = kNoGain;
      for (int i = 0; i < frames; ++i) {
        for (int c = 0; c < channels; ++c) law.step(limitGain[c], grEnvelope[c], average[c]);
        if (channels == 1) {
          limitGain[1] = limitGain[0];
          grEnvelope[1] = grEnvelope[0];
        }
        lowest = std::min({lowest, limitGain[0], limitGain[1]});
      }
      meterReduction(lowest);
    } else {
      for (int c = 0; c < channels; ++c) {
        const double reduction = 1.0 - limitGain[c];
        double& env = grEnvelope[c];
        for (int i = 0; i < frames && env != 0.0; ++i) {
          env += (reduction - env) * (reduction > env ? envAttack : envRelease);
          if (env < kTiny) env = 0.0;
        }
      }
      if (channels == 1) grEnvelope[1] = grEnvelope[0];
      if (!bypass) grMax = std::max(grMax, -decibels(std::min(limitGain[0], limitGain[1])));
    }
    for (int c = 0; c < channels; ++c) minimum[c].holdTop(1.0);
    boxWrite = (boxWrite + frames) % lookSamples;
    boxRead = (boxRead + frames) % lookSamples;
    writePos = (writePos + frames) & kLineMask;
  }

  void resetAfterFault() {
    for (auto& line : delayLine) std::fill(line.begin(), line.end(), 0.0f);
    for (int c = 0; c < 2; ++c) {
      minimum[c].clear();
      std::fill_n(boxLine[c].begin(), lookSamples, 1.0);
      boxSum[c] = boxLength;
      limitGain[c] = 1.0;
      grEnvelope[c] = 0.0;
      peakPoints[c] = {};
    }
    boxWrite = 0;
    boxRead = lookSamples - boxLength;
    trim.settle();
    silentSamples = grMax = inPeak = outPeak = 0.0;
    clip.reset();
    for (std::vector<double>& ring : clipRings) std::fill(ring.begin(), ring.end(), 0.0);
  }

  void publishMeters() override {
    meters.publish({grMax, decibels(inPeak), decibels(outPeak)});
    grMax = inPeak = outPeak = 0.0;
  }

  double rate = 48000.0;
  const double* peakTable = nullptr;
  double tapSum = 1.0;  // largestTapSum of peakTable
  PeakBoundTable boundTable;

  std::array<std::vector<float>, 2> delayLine;
  std::array<WindowMinimum, 2> minimum;
  std::array<std::vector<double>, 2> boxLine;
  std::array<std::vector<double>, 2> peakHistory;
  std::array<std::vector<double>, 2> peakPhases;
  std::array<std::vector<double>, 2> chunkPeaks;  // the detector's peak per sample
  std::array<std::vector<double>, 2> chunkGain;   // the limiting gain per sample
  std::array<std::vector<double>, 2> chunkTarget, chunkAverage;  // followPeaks' passes
  std::vector<double> noPeaks;                    // zeros: a chunk that cannot reach the ceiling
  std::vector<double> chunkBounds;                // fewPeaks' bounds per sample
  std::array<bool, kChunk> marks{};               // fewPeaks: the samples whose peaks count
  std::array<int, 2> boundSkips{};                // chunks to run without fewPeaks
  std::vector<double> inputCopy[2];
  const double* source[2] = {nullptr, nullptr};

  int writePos = 0;
  int plainFrames = 0;      // the block's frames the plain output pass wrote
  uint64_t plainCarry = 0;  // and their takeNonFinite carry
  int boxWrite = 0, boxRead = 0;
  int lookSamples = 0, boxLength = 1, holdSamples = 0;
  std::array<double, 2> boxSum{};
  std::array<double, 2> limitGain{1.0, 1.0};
  std::array<double, 2> grEnvelope{};
  double unlink = 0.0;

  std::array<double, 8> releaseCoefs{};
  double releaseCoef = 0.0, fastestRelease = 0.0, envAttack = 0.0, envRelease = 0.0;
  Smoothed trim{1.0, 1.0, 0.0, 0};
  bool trimFirst = true;

  std::array<std::array<double, 2>, 2> peakPoints{};
  double silentSamples = 0.0;
  double grMax = 0.0, inPeak = 0.0, outPeak = 0.0;

  double ceilingGain = 1.0;
  bool autoRelease = true, truePeak = true, softClip = false, oversampledEngine = false;
  bool unityOut = false, deltaOut = false, bypass = false;

  OversampledClip clip;
  std::array<std::vector<double>, 4> clipRings;  // limited 0, limited 1, dry 0, dry 1
  int clipRingPos = 0;
  std::array<std::vector<double>, 2> chunkLimited, chunkDry, chunkExcess;
  std::vector<double> chunkScratch;
  bool softWasOn = false;
};

}  // namespace

void makeLimiter(std::unique_ptr<Processor>& made) { made = std::make_unique<Limiter>(); }

}  // namespace zent::dsp
