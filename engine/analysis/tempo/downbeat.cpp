/*
 * Turns the bar position found on the global grid into a downbeat time for the chosen octave. The
 * bar start is first corrected for a slower octave, then carried to the head of the music, either
 * by arithmetic on a steady grid or by picking a tracked beat. Pickup beats and bar phase follow
 * from that time, while confidence and conflict come from the bar reading alone and are set even
 * when no time is found.
 */
#include "engine/analysis/tempo/downbeat.h"

#include <cmath>

#include "engine/analysis/base/es_math.h"
#include "engine/analysis/tempo/bar_features.h"
#include "engine/analysis/tempo/curve_stats.h"
#include "engine/analysis/tempo/head.h"
#include "engine/foundations/maths/maths.h"

namespace zent::engine::analysis {

double musicHead(const std::vector<float>& mono, double rate, double firstSound, double bp) {
  const size_t step5 = static_cast<size_t>(esMax(1, esRound(0.005 * rate)));
  const double firstSoft = static_cast<double>(firstBlockAbove(mono, maths::powEs(10, -4.5), step5)) / rate;
  if (!(firstSoft < firstSound && firstSound - firstSoft <= 4 * bp)) return firstSound;
  // The quiet stretch is halved and the halves compared: levels of -60 and -54 dB count as a
  // fade-in, while an even noise floor leaves the head at the first sound.
  const double mid = (firstSound + firstSoft) * 0.5;
  const float* first = mono.data();
  const float* last = mono.data() + mono.size();
  const double L1 = levelDb(first, last, rate, firstSoft, mid);
  const double L2 = levelDb(first, last, rate, mid, firstSound);
  return L1 <= L2 - 6 ? firstSoft : firstSound;
}

Downbeat placeDownbeat(const DownbeatInputs& in) {
  Downbeat out;
  const BarReading& bar = *in.bar;
  const OctaveCandidate& chosen = *in.chosen;
  const double P = in.period;
  double downbeat = bar.beatIndex * P + bar.anchor;
  if (chosen.factor < 1) {
    if (in.slowerPhase) {
      // Four positions are one beat of the global grid, so this compares the scores one beat
      // before and one beat after best and moves towards the better; a tie moves later.
      downbeat += bar.scores[(bar.best + 12) & 15] <= bar.scores[(bar.best + 4) & 15] ? P : -P;
    }
    // The cycle holds two bars; when the second shows more harmonic evidence at this position, the
    // start moves by one bar of the global grid.
    if (bar.harmonicChange32[bar.best] + bar.harmonicDistance32[bar.best] <
        bar.harmonicChange32[bar.best + 16] + bar.harmonicDistance32[bar.best + 16])
      downbeat += 4 * P;
  }
  const double bp = P / chosen.factor;
  const double head = musicHead(*in.mono, in.rate, in.firstSound, bp);
  const double tol = esMax(bp * 0.5, 0.02);
  // Bar length in quarter beats of the global grid: 16 at factor 1, 8 at factor 2, 32 at factor
  // 0.5.
  const double L = 16 / chosen.factor;

  const std::vector<double>& beats = chosen.beats;
  double firstDown = 0.0;
  if (in.steadyVerdict) {
    // With downbeat 1.0, bp 0.5, head 4.2 and tol 0.25, 2.95 / 2 rounds up to 2 bars, giving 5.0.
    // The 1e-9 keeps a bar line lying exactly on the limit from slipping a whole bar.
    firstDown = std::ceil(((head - tol) - downbeat) / (bp * 4) - 1e-9) * 4 * bp + downbeat;
    out.hasTime = true;
  } else {
    const size_t near = beats.size() < 2 ? 0 : nearestIndex(beats, downbeat);
    for (size_t j = 0; j < beats.size(); ++j) {
      const int64_t apart = static_cast<int64_t>(j) - static_cast<int64_t>(near);
      // The remainder is also 0 for negative multiples of four, so bar lines before the nearest
      // beat qualify too.
      if (beats[j] >= head - tol && apart % 4 == 0) {
        firstDown = beats[j];
        out.hasTime = true;
        break;
      }
    }
  }
  if (out.hasTime) {
    out.time = firstDown;
    out.pickupBeats = esMax(0, esMin(esRound((firstDown - in.firstSound) / bp), 3));
    out.barPhase = beats.size() < 2 ? 0.0 : static_cast<double>(nearestIndex(beats, firstDown) & 3);
  }
  double confidence = 0.0;
  for (int s = 0; s < 16; ++s)
    if (std::fmod(std::fmod(s - bar.best, L) + L, L) == 0) confidence += bar.probabilities[s];
  out.confidence = confidence;
  out.conflict = bar.headSlot >= 0 && std::fmod(std::fmod(bar.headSlot - bar.best11, L) + L, L) != 0;
  out.headSilentToDownbeat = out.hasTime && firstDown - 0.002 <= in.silentHead;
  return out;
}

}  // namespace zent::engine::analysis
