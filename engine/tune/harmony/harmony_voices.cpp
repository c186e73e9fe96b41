// The harmoniser's voices (start, grains, humanisation), the mix with the
// lead and the output guard.
#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/foundations/maths/maths.h"
#include "engine/processors/signal.h"
#include "engine/tune/harmony/harmony.h"
#include "engine/tune/harmony/tune_harmony.h"

namespace zent::tune {

// Walks back through at most the 128 newest analysis frames and returns the ring slot of the first
// one not later than time, or -1 when there is none. With frames at 100, 132 and 164, time 150
// gives the one at 132.
int ZentTuneHarmony::historySlot(double time) const {
  const int64_t oldest = std::max<int64_t>(frameCount - 128, 0);
  for (int64_t f = frameCount - 1; f >= oldest; --f) {
    const size_t k = static_cast<size_t>(f & 127);
    if (frameTime[k] <= time) return static_cast<int>(k);
  }
  return -1;
}

// Finds the mark nearest to time among the newest 512; on a tie the newer one stays. The 3 extra
// samples leave room for the interpolation in renderGrains, which reads up to two samples past the
// period: a mark at 1000 with period 200 counts from n = 1203.
ZentTuneHarmony::MarkHit ZentTuneHarmony::findMark(double time, int64_t n) const {
  MarkHit hit;
  double nearest = std::numeric_limits<double>::infinity();
  const int64_t oldest = std::max<int64_t>(markCount - 512, 0);
  for (int64_t m = markCount - 1; m >= oldest; --m) {
    const size_t k = static_cast<size_t>(m & 511);
    const double position = markPos[k], period = markPeriod[k];
    if (position + period + 3 > static_cast<double>(n)) continue;  // its period is not all in yet
    const double distance = std::fabs(time - position);
    if (distance < nearest) {
      nearest = distance;
      hit = {true, position, period};
    }
    // Marks are taken to be in time order, so older ones can only lie further away.
    if (position < time - 4 * period) break;
  }
  return hit;
}

// Starts an idle voice that is switched on once the lead has a note and a mark lies within two
// periods of where the first grain would read. The time formula must match the one in
// renderGrains, so that both look up the same place.
void ZentTuneHarmony::startVoices(int64_t n) {
  for (Voice& v : voices) {
    if (v.running == 1 || v.on != 1) continue;
    const double time = lookAhead + static_cast<double>(n) - delay - v.timing;
    const int slot = historySlot(time);
    if (slot < 0 || frameNote[static_cast<size_t>(slot)] < 0) continue;
    const MarkHit mark = findMark(time, n);
    if (!mark.found || std::fabs(mark.position - time) > 2 * mark.period) continue;
    v.running = 1;
    v.nextGrain = lookAhead + static_cast<double>(n);
    // Makes the first grain pick a note and take its interval at once instead of gliding from an
    // old one.
    v.lastLeadNote = -1;
  }
}

void ZentTuneHarmony::renderGrains(Voice& v, int64_t n) {
  // A grain is rendered lookAhead samples before its centre, so that its first sample is still
  // ahead of the slot mixSample reads next.
  while (v.running == 1 && static_cast<double>(n) >= v.nextGrain - lookAhead) {
    const double centre = v.nextGrain;
    const double source = centre - delay - v.timing;
    const int slot = historySlot(source);
    const double leadNote = slot < 0 ? -1 : frameNote[static_cast<size_t>(slot)];
    const MarkHit mark = leadNote < 0 || v.on == 0 ? MarkHit{} : findMark(source, n);
    if (!mark.found || std::fabs(mark.position - source) > 2 * mark.period) {
      // Grains already in the ring still play out while mixSample releases the envelope.
      v.running = 0;
      return;
    }
    const double u = v.human;
    const double period = mark.period;
    if (leadNote != v.lastLeadNote) {
      const int note = pickHarmonyNote(static_cast<int>(leadNote), static_cast<uint32_t>(frameScale[static_cast<size_t>(slot)]),
                                       static_cast<uint32_t>(frameChord[static_cast<size_t>(slot)]),
                                       static_cast<int>(v.interval));
      v.glideTarget = note - leadNote;
      if (v.lastLeadNote < 0) v.glide = v.glideTarget;
      v.lastLeadNote = leadNote;
      // Draws lie in -1 to 1. At u = 1 the scoop starts 5.6 to 28 cents flat, the level moves by
      // up to 1.5 dB and the voice lags by 0 to 14 ms.
      const double r1 = harmonyDraw(v.random), r2 = harmonyDraw(v.random), r3 = harmonyDraw(v.random);
      v.scoop = (0.4 * r1 + 0.6) * (-28 * u);
      v.levelJitter = r2 * 1.5 * u;
      v.timingTarget = (0.5 * r3 + 0.5) * 0.014 * u * rate;
    }

    v.glide = (v.glide - v.glideTarget) * maths::exp(-period / ((0.03 * u + 0.018) * rate)) + v.glideTarget;
    if (centre >= v.nextDrift) {
      v.driftTarget = harmonyDraw(v.random) * 10 * u;
      v.nextDrift = centre + 0.22 * rate;
    }
    v.drift = (v.drift - v.driftTarget) * maths::exp(-period / (0.16 * rate)) + v.driftTarget;
    v.scoop = v.scoop * maths::exp(-period / (0.06 * rate));
    v.timing = (v.timing - v.timingTarget) * maths::exp(-period / (0.12 * rate)) + v.timingTarget;

    // Glide is in semitones, drift and scoop in cents: a glide of 4 alone gives 2^(400/1200),
    // about 1.26.
    const double ratio = maths::powEs(2.0, (100 * v.glide + v.drift + v.scoop) / 1200);
    // The cutoff follows the voice's own pitch: at 48 kHz, period 240 and ratio 1.5 give 300 Hz
    // and a cutoff of 240 Hz.
    v.highpass.design(SectionShape::HighPass, 0.8 * rate * ratio / period, rate, kHarmonyButterworth8);

    // Overlap-add one two-period grain: Catmull-Rom reads of the source
    // around the mark, time-scaled by the formant ratio, Hann-windowed.
    const double formant = v.formant;
    // With period 200 and formant 1.25 the grain spans 160 output samples a side but still reads
    // 200 source samples a side.
    const double half = period / formant;
    // Grains sit closer together as the ratio rises, so the square root offsets the denser
    // overlap: an octave up is scaled by 0.707.
    const double gain = maths::powEs(10.0, v.levelJitter / 20) / std::sqrt(ratio);
    const double* s = sourceRing.data();
    double* ring = v.ring.data();
    const int64_t first = static_cast<int64_t>(std::ceil(centre - half));
    const int64_t last = static_cast<int64_t>(std::floor(centre + half));
    for (int64_t k = first; k <= last; ++k) {
      const double offset = static_cast<double>(k) - centre;
      const double p = formant * offset + mark.position;
      int64_t i = static_cast<int64_t>(p);  // floor: p is far inside the 64-bit range
      if (static_cast<double>(i) > p) --i;
      const double t = p - static_cast<double>(i);
      const double sm1 = s[(i - 1) & sourceMask], s0 = s[i & sourceMask], s1 = s[(i + 1) & sourceMask],
                   s2 = s[(i + 2) & sourceMask];
      const double value =
          s0 + t * (0.5 * (s1 - sm1) +
                    t * ((sm1 - 2.5 * s0 + 2 * s1 - 0.5 * s2) + t * (1.5 * (s0 - s1) + 0.5 * (s2 - sm1))));
      // Maps -half..half to 0..2048, with the peak at 1024. At the far edge ei + 1 is 2049, which
      // is why the table has 2050 entries.
      const double x = (offset / half + 1) * 0.5 * 2048;
      const size_t ei = x > 0 ? static_cast<size_t>(x) : 0;  // floor of a positive x
      const double e = static_cast<double>(ei);
      const double win = window[ei] + (window[ei + 1] - window[ei]) * (x - e);
      ring[k & voiceMask] += value * gain * win;
    }
    // The spacing of the grains sets the new pitch: period 200 at ratio 1.25 puts them 160 samples
    // apart.
    v.nextGrain = centre + period / ratio;
  }
}

void ZentTuneHarmony::mixSample(int64_t n, double* out0, double* out1, int i) {
  double left = 0, right = 0;
  for (Voice& v : voices) {
    renderGrains(v, n);
    double& slot = v.ring[static_cast<size_t>(n & voiceMask)];
    const double y = slot;
    // The slot must be emptied once read, because later grains add to it when the ring comes round
    // again.
    slot = 0;
    const double z = y == 0 && v.highpass.quiet() ? 0.0 : v.highpass.run(y);
    const double target = v.running;
    v.envelope = (v.envelope - target) * (v.envelope < target ? attackCoef : releaseCoef) + target;
    if (v.envelope < 1e-6 && target == 0) v.envelope = 0;
    if (v.panRamp > 0) {
      v.panRamp -= 1;
      if (v.panRamp > 0) {
        v.leftGain += v.leftStep;
        v.rightGain += v.rightStep;
      } else {
        v.leftGain = v.leftTarget;
        v.rightGain = v.rightTarget;
      }
    }
    left += v.leftGain * (z * v.envelope);
    right += v.rightGain * (z * v.envelope);
  }

  if (leadMix.ramp > 0) {
    leadMix.ramp -= 1;
    leadMix.gain = leadMix.ramp > 0 ? leadMix.gain + leadMix.step : leadMix.target;
  }
  // The dry ring is read delay samples back, which lines the lead up with the voices' source time.
  const int64_t j = tight ? n - static_cast<int64_t>(delay) : n;
  const size_t d = static_cast<size_t>(j & dryMask);
  const double mixLeft = left + dryLeft[d] * leadMix.gain;
  const double mixRight = right + leadMix.gain * dryRight[d];
  if (out1 != nullptr) {
    out0[i] = mixLeft;
    out1[i] = mixRight;
  } else {
    out0[i] = (mixLeft + mixRight) * 0.5;  // one channel hears both sides
  }
}

void ZentTuneHarmony::guardOutput(double* const* outputs, int outputChannels, int frames) {
  if (dsp::outputsFinite(outputs, outputChannels, frames)) return;
  dsp::clearOutputs(outputs, outputChannels, frames);
  clearState();
  // clearState leaves gains and ramps alone, so they are settled on their targets here.
  leadMix.gain = leadMix.target;
  leadMix.ramp = 0;
  for (Voice& v : voices) {
    v.leftGain = v.leftTarget;
    v.rightGain = v.rightTarget;
    v.panRamp = 0;
  }
}

}  // namespace zent::tune
