// Input conditioning of the correction core: the transient guard, which
// finds clicks and bursts that do not repeat with the voice's period and
// replaces them by the signal one period earlier, and the 6 kHz band splits
// (a linear-phase FIR or an eighth-order Linkwitz-Riley pair of IIR
// low-passes and high-passes) whose bands the grains and the output read.
#include <algorithm>
#include <cmath>

#include "engine/foundations/maths/maths.h"
#include "engine/tune/main/core.h"
#include "engine/tune/main/ring_reads.h"

namespace zent::tune::main {

// Runs before correctBlock's sample loop, with inputClock still at the block's first sample.
// guardSample may later repair the input rings, while the aux and outAccum rings keep each sample
// as it came.
void TuneCore::transientGuard(const double* in0, const double* in1, int start, int count) {
  const TuneSettings& s = settings;
  // Engines that skip this method fill only the input rings, so a change of engine copies the
  // missing history from there. resetAnalysis sets lastEngine itself and so avoids this pass.
  if (s.engine != guard.lastEngine) {
    for (std::size_t i = 0; i < inputRingL.size(); ++i) {
      auxRing0[i] = static_cast<float>(inputRingL[i]);
      auxRing1[i] = static_cast<float>(inputRingR[i]);
      outAccum0[i] = auxRing0[i];
      outAccum1[i] = auxRing1[i];
    }
    out.repairedCount = 0;
    out.repairedHead = 0;
    guard.counter = 0;
  }
  // The comb period, taken at each 128-sample boundary (each call when not
  // aligned to them).
  const double reach = (s.hopAligned == 1 ? 128.0 : std::max(count, 0)) + geometry.edgeMin + 2;
  guard.combPeriod = std::max(marks.pendingPeriod, 8.0);
  if (marks.runOpen == 0) guard.counter = 0;
  // Rounds reach up to whole periods: a reach of 140 and a period of 100 give 200. In a block of
  // up to 128 samples, the comb read then lies before the oldest sample this call can repair.
  const double comb = std::ceil(reach / guard.combPeriod) * guard.combPeriod;
  guard.holdDecay = maths::exp(-0.5 / guard.combPeriod);
  for (int i = 0; i < count; ++i) {
    const double t = inputClock + i;
    const double x0 = in0 != nullptr ? in0[start + i] : 0;
    const double x1 = in1 != nullptr ? in1[start + i] : 0;
    const std::size_t m = ringIndex(t, delayRingMask);
    inputRingL[m] = x0;
    inputRingR[m] = x1;
    inputRingMid[m] = (x0 + x1) / 2;
    auxRing0[m] = static_cast<float>(x0);
    auxRing1[m] = static_cast<float>(x1);
    outAccum0[m] = x0;
    outAccum1[m] = x1;
    guardSample(t, comb);
  }
}

// Judges the newest sample but repairs the one edgeMin earlier, so a fade can begin ahead of the
// point of detection. A repair goes from idle to holding (releaseTime at -1e15), then to fading
// out (releaseTime set), and back to idle.
void TuneCore::guardSample(double t, double comb) {
  const TuneGeometry& g = geometry;
  const double p = guard.combPeriod;
  const double mid = inputRingMid[ringIndex(t, delayRingMask)];
  const double c = mid - linearRead(inputRingMid, delayRingMask, t - comb);
  const double fast = g.coef250us, slow = g.coef5ms;
  // Taking off 0.9 of the previous value leaves a tenth of a constant signal but 1.9 times one
  // that alternates in sign, so ec and ep favour high frequencies.
  const double dc = c - 0.9 * guard.cPrev, dm = mid - 0.9 * guard.midPrev;
  guard.ec += (dc * dc - guard.ec) * fast;
  guard.em += (mid * mid - guard.em) * slow;
  guard.ep += (dm * dm - guard.ep) * fast;
  guard.ek += (c * c - guard.ek) * fast;
  guard.cPrev = c;
  guard.midPrev = mid;
  guard.peakHold = std::max(guard.ep, guard.peakHold * guard.holdDecay);
  const std::size_t slot = ringIndex(t, markRingMask);
  shortRingA[slot] = static_cast<float>(guard.ec);
  shortRingB[slot] = static_cast<float>(guard.peakHold);
  const double ecBack = shortRingA[ringIndex(t - std::round(comb), markRingMask)];
  const double peakBack = shortRingB[ringIndex(t - g.span1ms, markRingMask)];
  guard.counter = std::min(guard.counter + 1, g.span30ms + 1);

  const double repairAt = t - g.edgeMin;
  const double threshold = 0.003 * guard.em + ecBack;
  // With em at 1 and ecBack at 0.01 the threshold is 0.013, so ec must pass 0.104. The counter
  // test holds detection back until the guard has run long enough since its last restart.
  const bool burst =
      guard.ec > 0.8 * guard.ek && guard.ep > 2 * peakBack && 8 * threshold < guard.ec && guard.counter > g.span30ms;
  const bool fadeDone = repairAt >= guard.releaseTime + guard.releaseLength;
  // A burst during the fade-out cancels the release but keeps the start, period and levels of the
  // repair in progress. While a repair is holding, further bursts change nothing.
  if (burst && (guard.active == 0 || guard.releaseTime > -1e14)) {
    if (guard.active == 0 || fadeDone) {
      guard.repairStart = repairAt;
      guard.period = p;
      guard.startThreshold = threshold;
      guard.startPeak = peakBack;
    }
    guard.active = 1;
    guard.releaseTime = -1e15;
    guard.lowRun = 0;
  }
  if (guard.active == 0) return;
  // Holding ends after an unbroken low run of span500us samples. Failing that, it ends once
  // span20ms has passed, with a fade eight times longer, so a lasting change of sound is not
  // replaced for good.
  if (guard.releaseTime < -1e14) {
    const bool low = guard.ep < guard.startPeak / 16 || guard.ec < 2 * guard.startThreshold;
    guard.lowRun = low ? guard.lowRun + 1 : 0;
    if (guard.lowRun >= g.span500us) {
      guard.releaseTime = repairAt;
      guard.releaseLength = g.span125us;
    } else if (repairAt - guard.repairStart > g.span20ms) {
      guard.releaseTime = repairAt;
      guard.releaseLength = 8 * g.span125us;
    }
  }
  if (repairAt < guard.repairStart) return;
  double weight = std::min(1.0, (repairAt - guard.repairStart + 1) / g.span125us);
  if (guard.releaseTime > -1e14) {
    weight *= std::clamp(1 - (repairAt - guard.releaseTime) / guard.releaseLength, 0.0, 1.0);
    if (repairAt >= guard.releaseTime + guard.releaseLength) guard.active = 0;
  }
  if (weight <= 0) return;
  const std::size_t m = ringIndex(repairAt, delayRingMask);
  // Reads the rings under repair, so a repair longer than one period repeats its own earlier
  // result. The floor of 8 on the period keeps the read position behind the sample being written.
  const double r0 = cubicRead(inputRingL, delayRingMask, repairAt - guard.period);
  const double r1 = cubicRead(inputRingR, delayRingMask, repairAt - guard.period);
  inputRingL[m] += (r0 - inputRingL[m]) * weight;
  inputRingR[m] += (r1 - inputRingR[m]) * weight;
  inputRingMid[m] = (inputRingL[m] + inputRingR[m]) / 2;
}

void TuneCore::ringFirSplit(int count) {
  const TuneSettings& s = settings;
  const std::vector<double>& taps = s.liveFir == 1 ? firB : (s.ringFirHalf == geometry.firHalfC ? firC : firA);
  const int h = static_cast<int>(s.ringFirHalf);
  if (static_cast<int>(taps.size()) != 2 * h + 1) return;
  // For the last output the newest tap reads inputClock + count - 1 - edgeMin, the last sample
  // guardSample can have changed in this block. A later centre would filter samples still open to
  // repair.
  const double first = inputClock - geometry.edgeMin - h;
  bool same = true;
  for (int i = 0; i < count && same; ++i) {
    for (int j = -h; j <= h && same; ++j) {
      const std::size_t m = ringIndex(first + i + j, delayRingMask);
      same = inputRingL[m] == inputRingR[m];
    }
  }
  const auto split = [&](const std::vector<double>& ring, std::vector<float>& low, std::vector<float>& high) {
    for (int i = 0; i < count; ++i) {
      const double t = first + i;
      double sum = 0;
      for (int j = 0; j <= 2 * h; ++j)
        sum += taps[static_cast<std::size_t>(j)] * ring[ringIndex(t - h + j, delayRingMask)];
      const std::size_t m = ringIndex(t, delayRingMask);
      low[m] = static_cast<float>(sum);
      // The taps are centred on t, so the subtraction needs no extra delay, and low plus high
      // gives back the sample up to single-precision rounding.
      high[m] = static_cast<float>(ring[m] - sum);
    }
  };
  split(inputRingL, splitRing0, splitRing2);
  if (same) {
    for (int i = 0; i < count; ++i) {
      const std::size_t m = ringIndex(first + i, delayRingMask);
      splitRing1[m] = splitRing0[m];
      splitRing3[m] = splitRing2[m];
    }
  } else {
    split(inputRingR, splitRing1, splitRing3);
  }
}

// Filters the ring markLag samples back; the input pointers only tell whether the block is mono.
void TuneCore::iirSplit(const double* in0, const double* in1, int start, int count) {
  (void)in0;
  (void)start;
  const double first = inputClock - settings.markLag;
  const bool mono = in1 == in0;
  const auto split = [&](const std::vector<double>& ring, double* state, std::vector<float>& low,
                         std::vector<float>& high) {
    for (int i = 0; i < count; ++i) {
      const std::size_t m = ringIndex(first + i, delayRingMask);
      const double x = ring[m];
      double l = x, h = x;
      for (int k = 0; k < 4; ++k) {
        // k & 1 runs both Butterworth sections twice, which squares the fourth-order response into
        // eighth order. Each channel owns 16 state values, 8 for the low path and then 8 for the
        // high.
        l = runSection(filters.splitLow[static_cast<std::size_t>(k & 1)], state + 2 * k, l);
        h = runSection(splitHigh[k & 1], state + 8 + 2 * k, h);
      }
      low[m] = static_cast<float>(l);
      high[m] = static_cast<float>(h);
    }
    for (int k = 0; k < 8; ++k) flushSection(state + 2 * k);
  };
  split(inputRingL, splitState, splitRing0, splitRing2);
  if (mono) {
    // The second channel inherits the state, so a later stereo block carries on without a jump.
    std::copy(splitState, splitState + 16, splitState + 16);
    for (int i = 0; i < count; ++i) {
      const std::size_t m = ringIndex(first + i, delayRingMask);
      splitRing1[m] = splitRing0[m];
      splitRing3[m] = splitRing2[m];
    }
  } else {
    split(inputRingR, splitState + 16, splitRing1, splitRing3);
  }
}

}  // namespace zent::tune::main
