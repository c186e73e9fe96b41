// The delay-line resampler of the plain live setting (engine 9 on): a pitch
// shifter on the dry signal with two taps that splice one period at a time,
// which takes over from the grains by a 256-sample fade.
#include <algorithm>
#include <cmath>

#include "engine/foundations/maths/maths.h"
#include "engine/tune/kernel/tables.h"
#include "engine/tune/main/core.h"
#include "engine/tune/main/ring_reads.h"
#include "engine/tune/main/sinc_tables.h"

namespace zent::tune::main {

namespace {

// The cubic read at t, reading no sample after `last`.
double tapAt(const std::vector<double>& ring, unsigned mask, double t, double last) {
  // The cubic reads up to floor(t) + 2, hence the 2 taken off.
  return cubicRead(ring, mask, std::min(t, last - 2));
}

// The 16-tap Kaiser fractional-delay read at t, reading no sample after `last`.
double bankTapAt(const std::vector<double>& ring, unsigned mask, double t, double last) {
  // The 16 taps span floor(t) - 7 to floor(t) + 8, hence the 8 taken off.
  t = std::min(t, last - 8);
  const KaiserTable& table = kaiserSincTable();
  // The fraction picks one of 128 steps and the rest blends two table rows: t = 10.3 gives phase
  // 38.4, so row 38 with 0.4 of row 39.
  const double f = std::floor(t), phase = 128 * (t - f);
  const int row = static_cast<int>(phase);
  const double blend = phase - row;
  double sum = 0;
  for (int j = 0; j < 16; ++j) {
    const double w0 = table[static_cast<std::size_t>(row)][static_cast<std::size_t>(j)];
    const double w =
        w0 + (table[static_cast<std::size_t>(std::min(row + 1, 128))][static_cast<std::size_t>(j)] - w0) * blend;
    sum += w * ring[ringIndex(f - 7 + j, mask)];
  }
  return sum;
}

}  // namespace

// Advances the shifter by one sample at time w and blends its output into y0 and y1, which arrive
// holding the other path's output. The frames give a pitch error, the error a read ratio, and the
// ratio moves the delay; a splice puts the delay back in range by about a period.
void TuneCore::resampleStep(double w, double o0, double o1, double r0, double r1, double amp, double& y0, double& y1) {
  const TuneSettings& s = settings;
  ResamplerState& z = resampler;
  z.resampleFade = std::clamp(z.resampleFade + (s.plainLive9Plus == 1 ? 1.0 : -1.0) / 256, 0.0, 1.0);
  if (z.resampleFade == 0) {
    // Once faded out, everything but midPower starts afresh, so the next fade-in does not resume
    // an old delay or splice.
    z = ResamplerState{.midPower = z.midPower};
    return;
  }
  const double hop = geometry.frameHop;
  // Pitch error of the frames at the read position.
  double f = std::floor((w - z.resampleDelay) / hop), frac = (w - z.resampleDelay) / hop - f;
  // The read position may be ahead of the newest frame; that frame's value is then held.
  if (f > frames.frameCounter - 1) {
    f = frames.frameCounter - 1;
    frac = 0;
  }
  const auto usable = [&](double k) {
    const std::size_t slot = ringSlot(k, kFrameSlots);
    return k >= 0 && frames.frameTag[slot] == k && frames.frameVoiced[slot] == 1;
  };
  const auto value = [&](const std::vector<double>& ring, double k) { return ring[ringSlot(k, kFrameSlots)]; };
  const bool u0 = usable(f), u1 = usable(f + 1);
  double error = 0, excess = 0, unfaded = 1;
  const auto errorOf = [&](double k) { return value(frames.frameOutput, k) - value(frames.frameDetected, k); };
  // Interpolates between two voiced frames, or takes the only voiced one as it is; with none the
  // error stays 0.
  if (u0 && u1) {
    error = errorOf(f) + (errorOf(f + 1) - errorOf(f)) * frac;
    excess = value(frames.frameBandExcess, f) +
             (value(frames.frameBandExcess, f + 1) - value(frames.frameBandExcess, f)) * frac;
    unfaded =
        value(frames.frameUnfaded, f) + (value(frames.frameUnfaded, f + 1) - value(frames.frameUnfaded, f)) * frac;
  } else if (u0 || u1) {
    const double k = u0 ? f : f + 1;
    error = errorOf(k);
    excess = value(frames.frameBandExcess, k);
    unfaded = value(frames.frameUnfaded, k);
  }
  error = std::clamp(error, -12.0, 12.0);
  const bool validTarget =
      (u0 && value(frames.frameMidiEdit, f) == 1) || (u1 && value(frames.frameMidiEdit, f + 1) == 1);
  z.driftOn = 0;
  if (s.engine11Plus == 1 && s.transitionSamples <= 0.012 * geometry.rate + 0.5 && !validTarget) {
    // Only the part of the excess outside +-0.6 counts. driftLimit follows it at up to 3 semitones
    // per second when it grows, but at once when it shrinks or changes sign. An excess of 1.6
    // arriving from rest gives beyond = 1, which is first held out of the error and let in over a
    // third of a second.
    const double beyond = excess > 0.6 ? excess - 0.6 : (excess < -0.6 ? excess + 0.6 : 0);
    const double step = 3 / geometry.rate;
    if (std::fabs(beyond) < std::fabs(z.driftLimit) || beyond * z.driftLimit < 0) {
      z.driftLimit = beyond;
    } else {
      z.driftLimit += std::clamp(beyond - z.driftLimit, -step, step);
    }
    error -= beyond - z.driftLimit;
    z.driftOn = 1;
  }

  // Ratio.
  const double readAt = std::floor(w - z.resampleDelay);
  const double mid = inputRingMid[ringIndex(readAt, delayRingMask)];
  z.midPower += (mid * mid - z.midPower) * geometry.energyCoef;
  const bool frameUsable =
      (u0 || u1) && marks.runOpen == 1 && marks.pendingPeriod > 8 && marks.pendingPeriod < geometry.spanCap;
  // The delay changes by 1 - ratio per sample, so a ratio of 1 + drift shortens it by drift.
  // Taking the smaller of the two lets it land on 0 without overshooting.
  double drift = std::min(z.resampleDelay, 0.05);
  if (s.onsetEnabled == 1) {
    const double peak = detector.levelPeak;
    // Power is compared with squared levels. Above a tenth of the peak the catch-up is about 0.02
    // semitone; below a hundredth it may take half a sample per sample.
    if (z.midPower > (0.1 * peak) * (0.1 * peak)) drift = std::min(z.resampleDelay, 0.0011559);
    if (z.midPower < (0.01 * peak) * (0.01 * peak)) drift = std::min(z.resampleDelay, 0.5);
  }
  double ratio;
  bool small = false;
  if (!frameUsable) {
    ratio = 1 + drift;
  } else {
    const bool fine = unfaded > 0 && s.engine12Plus == 1;
    const double t = fine ? 0.005 : 0.02;
    // A tiny error is not shifted at all: the delay just drains slowly, and small keeps a splice
    // from starting.
    if (std::fabs(error) < t) {
      small = true;
      ratio = 1 + std::min(z.resampleDelay, fine ? 3e-4 : 0.0011559);
    } else {
      // An error of +1 semitone gives 1.0595, which eats 0.0595 sample of delay per sample.
      ratio = maths::powEs(2, error / 12);
    }
  }
  // The ratio moves by at most 0.0025 per sample, so going from 1 to 1.0595 takes 24 samples.
  if (s.engine11Plus == 1) ratio = std::clamp(ratio, z.resampleRatio - 0.0025, z.resampleRatio + 0.0025);
  z.resampleRatio = ratio;

  // Splice.
  if (z.spliceLeft <= 0 && frameUsable && !small) {
    const double p = roundHalfUp(marks.pendingPeriod);
    const double length = std::clamp(p, geometry.spanMin, geometry.spanMax);
    // Reading fast uses up delay during the crossfade too, so the jump back must start while
    // enough is left. With p and length 200 and ratio 1.0595 the fade uses 11.9, so it starts once
    // the delay is under 12.9.
    const bool back = ratio > 1 && z.resampleDelay - (ratio - 1) * length < 1;
    // Reading slowly builds up delay, and a jump forward needs more than a whole period of it.
    const bool forward = ratio < 1 && z.resampleDelay >= p + 1;
    bool wait = false;
    if (s.engine11Plus == 1 && (back || forward)) {
      const double from = readAt - p - 6, to = std::min(readAt + length + 2, w);
      for (int k = 0; k < static_cast<int>(out.repairedCount) && !wait; ++k) {
        // A splice is put off while a repaired span overlaps the stretch it would compare or fade
        // over; the test runs again at the next sample.
        wait = out.repairedStart[k] <= to && out.repairedEnd[k] >= from;
      }
    }
    if ((back || forward) && !wait) {
      const double n = std::min(p, 128.0);
      double bestLag = 0, best = -2;
      // Tries lags within 4 samples of the period and keeps the one whose waveform matches best,
      // by normalised correlation over up to 128 samples.
      for (double lag = p - 4; lag <= p + 4; lag += 1) {
        // A forward jump longer than the delay would need input after w.
        if (lag <= 0 || (forward && lag > z.resampleDelay)) continue;
        const double shift = back ? -lag : lag;
        double xy = 0, xx = 0, yy = 0;
        for (double j = 0; j < n; j += 1) {
          const double a = inputRingMid[ringIndex(readAt - j, delayRingMask)];
          const double b = inputRingMid[ringIndex(readAt - j + shift, delayRingMask)];
          xy += a * b;
          xx += a * a;
          yy += b * b;
        }
        // Near silence every lag scores 0, and the strict comparison below keeps the first one
        // tried, so a splice still happens.
        const double score = xx * yy > 1e-24 ? xy / std::sqrt(xx * yy) : 0;
        if (score > best) {
          best = score;
          bestLag = lag;
        }
      }
      if (bestLag > 0) {
        z.spliceDelay = back ? z.resampleDelay + bestLag : z.resampleDelay - bestLag;
        z.spliceLeft = z.spliceLength = length;
      }
    }
  }

  // Delays and taps.
  z.resampleDelay = std::clamp(z.resampleDelay + 1 - ratio, 0.0, geometry.spanCap);
  // Both delays move by the same amount, so the taps stay bestLag apart throughout the fade unless
  // a clamp acts.
  z.spliceDelay = std::clamp(z.spliceDelay + 1 - ratio, 0.0, geometry.spanCap);
  const bool untouched = s.engine11Plus == 1;
  const std::vector<double>& ring0 = untouched ? outAccum0 : inputRingL;
  const std::vector<double>& ring1 = untouched ? outAccum1 : inputRingR;
  // The outAccum rings may be read past w by the latency left after markLag; the input rings only
  // up to w.
  const double last = untouched ? w + std::max(0.0, s.latencySamples - s.markLag) : w;
  const auto tap = [&](const std::vector<double>& ring, double delay) {
    return untouched ? bankTapAt(ring, delayRingMask, w - delay, last) : tapAt(ring, delayRingMask, w - delay, last);
  };
  double t0 = tap(ring0, z.resampleDelay);
  double t1 = tap(ring1, z.resampleDelay);
  if (z.spliceLeft > 0) {
    // Raised cosine from 0 towards 1: the first splice sample is still all old tap, and the
    // halfway point is an even mix.
    const double mix = 0.5 - 0.5 * maths::cos(3.141592653589793 * (z.spliceLength - z.spliceLeft) / z.spliceLength);
    t0 += (tap(ring0, z.spliceDelay) - t0) * mix;
    t1 += (tap(ring1, z.spliceDelay) - t1) * mix;
    z.spliceLeft -= 1;
    if (z.spliceLeft <= 0) {
      z.spliceLeft = 0;
      // The new tap becomes the main one, which frees the splice for the next jump.
      z.resampleDelay = z.spliceDelay;
    }
  }
  double target0 = amp * t0, target1 = amp * t1;
  // On the input rings, what o0 and o1 hold beyond r0 and r1 is added to the shifted signal, so it
  // is not lost when the shifter takes over.
  if (!untouched) {
    target0 += o0 - r0;
    target1 += o1 - r1;
  }
  // A crossfade in place: at fade 0 y0 is unchanged, at 1 it is fully replaced by the gain-scaled
  // target.
  y0 += (out.blockGain * target0 - y0) * z.resampleFade;
  y1 += (out.blockGain * target1 - y1) * z.resampleFade;
}

}  // namespace zent::tune::main
