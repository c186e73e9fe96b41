// The harmoniser's block flow and its analysis of the lead: pitch detection,
// note decision, history and pitch marks.
#include <algorithm>
#include <cmath>

#include "engine/foundations/maths/maths.h"
#include "engine/processors/signal.h"
#include "engine/tune/harmony/tune_harmony.h"
#include "engine/tune/kernel/tables.h"

namespace zent::tune {
namespace {

// A mean square of -48 dB full scale over the analysis window.
constexpr double kQuietMeanSquare = 1.584893192461114e-05;

// Whether some sample of some channel of the bus is not exactly 0 (a NaN
// counts).
bool hasSound(const dsp::InputBus& bus, int frames) {
  for (int c = 0; c < bus.channelCount; ++c) {
    const double* x = bus.channels[c];
    if (x == nullptr) continue;
    for (int i = 0; i < frames; ++i) {
      if (!(x[i] == 0.0)) return true;
    }
  }
  return false;
}

// r[k] = sum over j = 0 .. w - 1 - (tau + k) of f[j] f[j + tau + k] for
// k < lags (at most 4), each summed in the order of j.
void correlate(const double* f, int w, int tau, int lags, double* r) {
  double r0 = 0, r1 = 0, r2 = 0, r3 = 0;
  int j = 0;
  if (lags == 4) {
    // Runs while the longest of the four lags still has a partner inside the window; the loops
    // below finish the shorter ones. With w 10 and tau 3 it covers j 0..3, then r0 takes 4..6, r1
    // 4..5 and r2 4. With fewer than four lags those loops do all the work and still fill four
    // slots of r.
    for (; j + tau + 3 < w; ++j) {
      const double x = f[j];
      r0 += x * f[j + tau];
      r1 += x * f[j + tau + 1];
      r2 += x * f[j + tau + 2];
      r3 += x * f[j + tau + 3];
    }
  }
  const int common = j;
  for (j = common; j + tau < w; ++j) r0 += f[j] * f[j + tau];
  for (j = common; j + tau + 1 < w; ++j) r1 += f[j] * f[j + tau + 1];
  for (j = common; j + tau + 2 < w; ++j) r2 += f[j] * f[j + tau + 2];
  for (j = common; j + tau + 3 < w; ++j) r3 += f[j] * f[j + tau + 3];
  r[0] = r0;
  r[1] = r1;
  r[2] = r2;
  r[3] = r3;
}

}  // namespace

void ZentTuneHarmony::process(const dsp::InputBus* inputs, int inputCount, double* const* outputs,
                              int outputChannels, int frames) {
  if (outputChannels < 1 || outputs == nullptr || outputs[0] == nullptr) return;
  if (!startBlock(outputs, outputChannels, frames)) return;

  const bool bus = inputCount >= 1 && inputs != nullptr && inputs[0].channels != nullptr && inputs[0].channelCount >= 1;
  const bool sound = bus && hasSound(inputs[0], frames);
  if (!sound && !busy()) {
    idle(outputs, outputChannels, frames);
    return;
  }

  const double* xl = nullptr;
  const double* xr = nullptr;
  if (bus) {
    // The sample loop works from copies, so writing an output cannot change input still to be read
    // if both share the same memory.
    dsp::copyFinite(inputs[0].channels[0], inputLeft.data(), frames);
    xl = inputLeft.data();
    xr = xl;
    if (inputs[0].channelCount >= 2) {
      dsp::copyFinite(inputs[0].channels[1], inputRight.data(), frames);
      xr = inputRight.data();
    }
  }
  double* out0 = outputs[0];
  double* out1 = outputChannels >= 2 ? outputs[1] : nullptr;

  for (int i = 0; i < frames; ++i) {
    const double left = xl != nullptr ? xl[i] : 0.0;
    const double right = xr != nullptr ? xr[i] : 0.0;
    sampleIndex = nextSampleIndex;
    nextSampleIndex += 1;
    const int64_t n = sampleIndex;
    const double h = sourceHighpass.run((left + right) * 0.5);
    sourceRing[static_cast<size_t>(n & sourceMask)] = h;
    dryLeft[static_cast<size_t>(n & dryMask)] = left;
    dryRight[static_cast<size_t>(n & dryMask)] = right;
    const double l = decimationLowpass.run(h);
    if (decimationPhase + 1 == decimation) {
      decimationPhase = 0;
      analysisRing[static_cast<size_t>(analysisIndex & analysisMask)] = analysisHighpass.run(l);
      analysisIndex += 1;
      // One analysis per 32 decimated samples, once a whole window has been written. It runs
      // before mixSample, so note and marks are up to date when sample n is mixed.
      if (analysisIndex % 32 == 0 && analysisIndex >= windowLength) analyse(n);
    } else {
      decimationPhase += 1;
    }
    mixSample(n, out0, out1, i);
  }
  dsp::clearOutputs(outputs + 2, outputChannels - 2, frames);
  guardOutput(outputs, outputChannels, frames);
  // Stops at tailLength, the value busy compares with; a block with sound starts the count again.
  silentSamples = sound ? 0.0 : std::min(silentSamples + frames, tailLength);
}

// idle runs no filter, ramp or voice, so these have to come to rest before it takes over; anything
// still moving would be cut off and resume later from a stale state.
bool ZentTuneHarmony::busy() const {
  if (silentSamples < tailLength || leadMix.ramp > 0) return true;
  if (!decimationLowpass.quiet() || !sourceHighpass.quiet() || !analysisHighpass.quiet()) return true;
  for (const Voice& v : voices) {
    if (!v.highpass.quiet() || v.envelope != 0 || v.running != 0 || v.panRamp > 0) return true;
  }
  return false;
}

// Silent counterpart of the sample loop: clocks, decimation phase and input rings advance in step
// with process, so positions still fit when sound returns. No analysis runs, so frames and marks
// stay as they were.
void ZentTuneHarmony::idle(double* const* outputs, int outputChannels, int frames) {
  dsp::clearOutputs(outputs, outputChannels, frames);
  for (int i = 0; i < frames; ++i) {
    sampleIndex += 1;
    const int64_t n = sampleIndex;
    sourceRing[static_cast<size_t>(n & sourceMask)] = 0.0;
    dryLeft[static_cast<size_t>(n & dryMask)] = 0.0;
    dryRight[static_cast<size_t>(n & dryMask)] = 0.0;
    decimationPhase += 1;
    if (decimationPhase == decimation) {
      analysisRing[static_cast<size_t>(analysisIndex & analysisMask)] = 0.0;
      analysisIndex += 1;
      decimationPhase = 0;
    }
  }
  nextSampleIndex = sampleIndex + 1;
}

// The order matters: decideNote sets currentNote for the frame record and detectedHz, from which
// placeMarks takes its period.
void ZentTuneHarmony::analyse(int64_t n) {
  double frequency = 0;
  const bool voiced = detectPitch(frequency);
  decideNote(voiced, frequency);

  const size_t k = static_cast<size_t>(frameCount & 127);
  // Centre of the window in input samples: index 1000, window 512 and decimation 4 give 4 * (1000
  // - 256) = 2976.
  frameTime[k] = static_cast<double>(decimation) * static_cast<double>(analysisIndex - windowLength / 2);
  frameNote[k] = voiced ? currentNote : -1;
  frameScale[k] = scaleBits;
  frameChord[k] = chordBits;
  frameCount += 1;

  placeMarks(n);
  startVoices(n);
}

bool ZentTuneHarmony::detectPitch(double& frequency) {
  const int w = windowLength;
  double energy = 0;
  for (int j = 0; j < w; ++j) {
    const double x = analysisRing[static_cast<size_t>((analysisIndex - w + j) & analysisMask)];
    frame[static_cast<size_t>(j)] = x;
    energy += x * x;
  }
  if (energy < w * kQuietMeanSquare) return false;

  // Normalised square difference for lags minLag - 1 .. maxLag + 1.
  const double* f = frame.data();
  auto value = [&](int tau) { return nsdf[static_cast<size_t>(1 + tau - minLag)]; };
  const int firstLag = std::max(minLag - 1, 1), lastLag = maxLag + 1;
  double r[4];
  // m is the energy of the two overlapping stretches, 2 * energy at lag 0. A further lag drops one
  // sample from either end, f[0] and f[w - 1] at lag 1, so the lags have to be walked in order
  // without gaps, including those below firstLag.
  double m = 2 * energy;
  for (int tau = 1; tau < firstLag; ++tau) m -= f[tau - 1] * f[tau - 1] + f[w - tau] * f[w - tau];
  for (int tau = firstLag; tau <= lastLag; tau += 4) {
    // Four lags at a time; each sum still runs over j in order.
    const int lags = std::min(4, lastLag - tau + 1);
    correlate(f, w, tau, lags, r);
    for (int k = 0; k < lags; ++k) {
      const int t = tau + k;
      m -= f[t - 1] * f[t - 1] + f[w - t] * f[w - t];
      nsdf[static_cast<size_t>(1 + t - minLag)] = m > 1e-20 ? 2 * r[k] / m : 0.0;
    }
  }

  // Lobes: runs of positive values after the first negative one.
  double highest = 0;
  {
    // The curve is high around lag 0 for any signal, so nothing counts until it has gone below
    // zero once.
    bool seenNegative = false, inLobe = false;
    double peak = 0;
    for (int tau = minLag; tau <= maxLag; ++tau) {
      const double v = value(tau);
      if (!seenNegative) {
        seenNegative = v < 0;
        continue;
      }
      if (v > 0) {
        peak = inLobe ? std::max(peak, v) : v;
        inLobe = true;
      } else if (inLobe) {
        highest = std::max(highest, peak);
        inLobe = false;
      }
    }
    if (inLobe) highest = std::max(highest, peak);
  }
  // Taking the first lobe within a tenth of the best avoids a multiple of the period: peaks of
  // 0.93 at lag 100 and 0.97 at 200 give a threshold of 0.873, and 100 wins.
  const double threshold = 0.9 * highest;

  // The first lobe reaching the threshold gives the lag of its peak.
  int lag = -1;
  {
    bool seenNegative = false, inLobe = false;
    double peak = 0;
    int peakLag = 0;
    for (int tau = minLag; tau <= maxLag && lag < 0; ++tau) {
      const double v = value(tau);
      if (!seenNegative) {
        seenNegative = v < 0;
        continue;
      }
      if (v > 0) {
        if (!inLobe || v > peak) {
          peak = v;
          peakLag = tau;
        }
        inLobe = true;
      } else if (inLobe) {
        if (peak >= threshold) lag = peakLag;
        inLobe = false;
      }
    }
    if (lag < 0 && inLobe && peak >= threshold) lag = peakLag;
  }
  // A peak on the edge of the range may be the flank of a higher one outside it.
  if (lag < 0 || !(lag > minLag && lag < maxLag) || !(highest > 0)) return false;

  const double a = value(lag - 1), b = value(lag), c = value(lag + 1);
  // Parabola through three points: 0.90, 0.95 and 0.92 give k -0.08, delta 0.125 and a clarity of
  // about 0.9506. At lag 50 and an analysis rate of 12000 the frequency is 12000 / 50.125, about
  // 239.4 Hz.
  const double k = a - 2 * b + c;
  const double delta = k < 0 ? 0.5 * (a - c) / k : 0.0;
  frequency = lag + delta > 0 ? analysisRate / (lag + delta) : 0.0;
  const double clarity = b - 0.25 * (a - c) * delta;
  return clarity >= 0.72 && frequency <= 1400 && frequency >= minDetectHz;
}

void ZentTuneHarmony::decideNote(bool voiced, double frequency) {
  if (!voiced) {
    detectedHz = 0;
    // One unvoiced frame keeps the note, a second in a row clears it. detectedHz goes to 0 at
    // once, so mark tracking ends with the first.
    unvoicedCount = std::min(unvoicedCount + 1, 2.0);
    if (unvoicedCount == 2) {
      currentNote = candidateNote = -1;
      candidateCount = 0;
    }
    return;
  }
  detectedHz = frequency;
  unvoicedCount = 0;
  const double p = 12 * maths::log2(frequency / referenceHz) + 69;
  const double nearest = roundHalfUp(p);
  // With note 60 held, a pitch of 60.9 moves to 61 at once; 60.7 has to win three voiced frames;
  // 60.6 is 0.4 away from 61, casts no vote and clears the votes so far.
  if (currentNote < 0 || std::fabs(p - currentNote) > 0.8) {
    currentNote = nearest;
  } else if (nearest == currentNote || std::fabs(p - nearest) >= 0.35) {
    // held, or too far from any note to vote
  } else if (nearest == candidateNote) {
    candidateCount += 1;
    // Returning skips the reset at the end, which would throw the votes away.
    if (candidateCount < 3) return;
    currentNote = nearest;
  } else {
    candidateNote = nearest;
    candidateCount = 1;
    return;
  }
  candidateNote = -1;
  candidateCount = 0;
}

void ZentTuneHarmony::recordMark(double position, double period) {
  const size_t k = static_cast<size_t>(markCount & 511);
  markPos[k] = position;
  markPeriod[k] = period;
  markCount += 1;
}

// Correlates the period around d with the one around x and divides by the energy at x alone: the
// energy at d is the same for all candidates of a mark and would not change their ranking.
double ZentTuneHarmony::markScore(int64_t d, int64_t x, int64_t h) const {
  double c = 0, s = 0;
  for (int64_t t = -h; t < h; ++t) {
    const double y = sourceRing[static_cast<size_t>((x + t) & sourceMask)];
    c += sourceRing[static_cast<size_t>((d + t) & sourceMask)] * y;
    s += y * y;
  }
  return s > 1e-24 ? c / std::sqrt(s) : 0.0;
}

void ZentTuneHarmony::placeMarks(int64_t n) {
  if (detectedHz <= 0) {
    markTracking = false;
    return;
  }
  const double period = rate / detectedHz;
  const int64_t h = static_cast<int64_t>(std::floor(0.5 * period));
  const int64_t q = static_cast<int64_t>(std::floor(0.25 * period));
  const int64_t e = n - h;
  // A last mark more than three periods behind e - q is too old to step on from, so the search
  // starts afresh.
  if (markTracking && static_cast<double>(e - q) - period > 2 * period + static_cast<double>(lastMark)) {
    markTracking = false;
  }
  int64_t d = lastMark;
  if (!markTracking) {
    d = e - static_cast<int64_t>(std::floor(period));
    double top = sourceRing[static_cast<size_t>(d & sourceMask)];
    for (int64_t x = d + 1; x <= e; ++x) {
      const double v = sourceRing[static_cast<size_t>(x & sourceMask)];
      if (v > top) {
        top = v;
        d = x;
      }
    }
    recordMark(static_cast<double>(d), period);
    lastMark = d;
    markTracking = true;
  }

  const int64_t step = static_cast<int64_t>(roundHalfUp(period));
  int64_t next = d + step;
  // Waits until the furthest candidate has its half period in the ring: period 200 gives h 100 and
  // q 50, so a mark expected at 1000 is placed from n 1151 on.
  while (n >= next + q + h + 1) {
    int64_t best = -q;
    double bestScore = -1e301;
    // Steps of two halve the work; the two neighbours of the winner are tried afterwards.
    for (int64_t u = -q; u <= q; u += 2) {
      const double s = markScore(d, next + u, h);
      if (s > bestScore) {
        bestScore = s;
        best = u;
      }
    }
    const int64_t coarse = best;
    for (int64_t u : {coarse - 1, coarse + 1}) {
      if (u < -q || u > q) continue;
      const double s = markScore(d, next + u, h);
      if (s > bestScore) {
        bestScore = s;
        best = u;
      }
    }
    const int64_t o = next + best;
    double phi = 0;
    if (best > -q && best < q) {
      const double sl = markScore(d, o - 1, h), sr = markScore(d, o + 1, h);
      const double k = sl - 2 * markScore(d, o, h) + sr;
      phi = k < 0 ? std::clamp(0.5 * (sl - sr) / k, -0.5, 0.5) : 0.0;
    }
    // The stored position carries the fraction, but lastMark and d stay whole because they index
    // sourceRing. The stored period is the measured spacing, not the detector's.
    recordMark(static_cast<double>(o) + phi, static_cast<double>(o - d));
    lastMark = o;
    next = o + step;
    d = o;
  }
}

}  // namespace zent::tune
