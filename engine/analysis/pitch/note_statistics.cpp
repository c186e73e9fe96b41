/*
 * Turns note spans into reported notes with one pass over the trimmed core of each span. The pass
 * gathers level, weighted median cents, least strength and octave votes together, and the fields
 * of the note are derived from those sums afterwards. When the core has no voiced frame, the
 * centre falls back to a plain mean over the whole span, while level and confidence take fixed
 * values. The second way of finding the centre, chosen by the cutter number, replaces the mean
 * only where its result is finite.
 */
#include "engine/analysis/pitch/note_statistics.h"

#include <algorithm>
#include <cmath>

#include "engine/analysis/base/es_math.h"
#include "engine/foundations/maths/maths.h"

namespace zent::engine::analysis {

namespace {

constexpr int64_t kCentreReach = 20;

// The level-weighted mean over the core [from, to) of the medians of the
// voiced stretches around each frame; NaN without weight.
double localMedianCentre(const PitchTrack& track, const std::vector<double>& cents, int64_t p, int64_t e,
                         int64_t from, int64_t to, std::vector<double>& window) {
  const auto n = static_cast<int64_t>(cents.size());
  const auto voiced = [&](int64_t k) { return cents[static_cast<size_t>(k)] > 0; };
  double sum = 0, weight = 0;
  for (int64_t k = std::max<int64_t>(from, 0); k < std::min(to, n); ++k) {
    if (!voiced(k)) continue;
    // The window may reach past the core into the trimmed ends, but not past the note, so the
    // frames of a neighbouring note cannot pull the median.
    const int64_t lowest = std::max<int64_t>({k - kCentreReach, p, 0});
    const int64_t highest = std::min(k + kCentreReach, std::min(e, n) - 1);
    int64_t u = k, v = k;
    while (u - 1 >= lowest && voiced(u - 1)) --u;
    while (v + 1 <= highest && voiced(v + 1)) ++v;
    window.assign(cents.begin() + u, cents.begin() + v + 1);
    std::sort(window.begin(), window.end());
    const size_t c = window.size();
    const double a = c % 2 ? window[c / 2] : (window[c / 2 - 1] + window[c / 2]) / 2;
    sum += a * track.level[static_cast<size_t>(k)];
    weight += track.level[static_cast<size_t>(k)];
  }
  // A core whose voiced frames all have level 0 ends as NaN too, which sends the caller back to
  // its own mean.
  return weight != 0 ? sum / weight : NAN;
}

}  // namespace

std::vector<PitchNote> noteStatistics(const PitchTrack& track, const std::vector<double>& cents,
                                      const std::vector<double>& median, const std::vector<NoteSpan>& spans,
                                      int cutter) {
  const double r = track.rate;
  const double h = track.hop;
  const auto n = static_cast<int64_t>(std::min({cents.size(), median.size(), track.level.size(),
                                                track.strength.size(), track.pitch.size()}));
  std::vector<PitchNote> notes;
  std::vector<double> window;
  for (const NoteSpan& span : spans) {
    const int64_t p = span.start, e = span.end, length = e - p;
    // At rate 48000 and hop 480, a note of 30 frames loses 3 at each end and one of 10 frames
    // loses floor(1.5) = 1.
    const double trimValue = static_cast<double>(length) * h >= 0.2 * r ? esRound(0.03 * r / h)
                                                                         : std::floor(0.15 * static_cast<double>(length));
    const auto trim = static_cast<int64_t>(trimValue);
    const int64_t from = p + trim, to = std::max(e - trim, p + trim + 1);
    int64_t q = 0, above = 0, below = 0;
    double w = 0, s = 0, l = 0, minStrength = 1;
    for (int64_t k = std::max<int64_t>(from, 0); k < std::min(to, n); ++k) {
      const auto at = static_cast<size_t>(k);
      if (!(cents[at] > 0)) continue;
      ++q;
      w += track.level[at];
      s += median[at] * track.level[at];
      l += 20 * maths::log10(track.level[at] + 1e-12);
      minStrength = std::min<double>(minStrength, track.strength[at]);
      const int count = at < track.candidateCount.size() ? track.candidateCount[at] : 0;
      for (int c = 1; count >= 2 && c < count; ++c) {
        // A candidate at half the pitch gives rho = -1 and one at twice the pitch gives 1, with a
        // semitone of tolerance. The votes count candidates, not frames.
        const double rho = maths::log2(track.candidatePitch[3 * at + static_cast<size_t>(c)] / track.pitch[at]);
        if (std::fabs(rho + 1) < 1.0 / 12) ++below;
        if (std::fabs(rho - 1) < 1.0 / 12) ++above;
      }
    }
    if (q == 0) {
      s = 0;
      w = 0;
      for (int64_t j = std::max<int64_t>(p, 0); j < std::min(e, n); ++j) {
        if (!(cents[static_cast<size_t>(j)] > 0)) continue;
        s += cents[static_cast<size_t>(j)];
        w += 1;
      }
    }
    PitchNote note;
    // Without voiced frames the minimum of 1 keeps 0 >= 0 from raising the octave flag below.
    const double o = std::max<double>(1, static_cast<double>(q));
    note.octave = static_cast<double>(above) >= 0.3 * o ? 1 : static_cast<double>(below) >= 0.3 * o ? -1 : 0;
    double centre = cutter == 3 && q > 0 ? localMedianCentre(track, cents, p, e, from, to, window) : NAN;
    if (!std::isfinite(centre)) centre = w > 0 ? s / w : 0;
    note.centre = centre;
    // Frame k sits at sample k * hop and a note reaches half a hop to either side. With hop 480,
    // [10, 20) gives 4560 to 9360, which is also where a note starting at frame 20 begins.
    note.start = std::max(0.0, esRound(static_cast<double>(p) * h - h / 2));
    note.end = esRound(static_cast<double>(e - 1) * h + h / 2);
    note.level = q > 0 ? l / static_cast<double>(q) : -120;
    note.confidence = q > 0 ? minStrength : 0;
    note.uncertain = note.octave != 0 || note.confidence < 0.75;
    notes.push_back(note);
  }
  return notes;
}

}  // namespace zent::engine::analysis
