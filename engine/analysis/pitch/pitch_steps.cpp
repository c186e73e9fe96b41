/*
 * Cuts notes where the cents curve steps from one steady level to another. The plateaus of a whole
 * note are found first, then neighbouring pairs are tested in time order for size, distance, slope
 * and the position of the other plateaus. An accepted cut closes the current piece and starts the
 * next, so the pieces of a note join without gaps and the last one ends where the note did.
 */
#include <algorithm>
#include <cmath>

#include "engine/analysis/pitch/note_cutter.h"

namespace zent::engine::analysis {

namespace {

constexpr int64_t kPlateauFrames = 6;
constexpr double kPlateauSpread = 12;

struct Plateau {
  int64_t start;
  int64_t end;
  double mean;
};

// The steady stretches of [start, end).
void findPlateaus(const std::vector<double>& cents, int64_t start, int64_t end, std::vector<Plateau>& out) {
  out.clear();
  const auto n = static_cast<int64_t>(cents.size());
  for (int64_t c = start; c < end;) {
    if (c < 0 || c >= n || !(cents[static_cast<size_t>(c)] > 0)) {
      ++c;
      continue;
    }
    double low = cents[static_cast<size_t>(c)], high = low;
    int64_t i = c + 1;
    while (i < end && i < n && cents[static_cast<size_t>(i)] > 0) {
      const double v = cents[static_cast<size_t>(i)];
      // Tested before low and high are widened, so the frame that breaks the spread stays out:
      // 100, 105, 113 stops at 113, with a range of 13.
      if (std::max(high, v) - std::min(low, v) > kPlateauSpread) break;
      low = std::min(low, v);
      high = std::max(high, v);
      ++i;
    }
    if (i - c < kPlateauFrames) {
      // A stretch that is too short is tried again one frame later, since its first frame may be
      // what spoiled it.
      ++c;
      continue;
    }
    double sum = 0;
    for (int64_t k = c; k < i; ++k) sum += cents[static_cast<size_t>(k)];
    out.push_back({c, i, sum / static_cast<double>(i - c)});
    c = i;
  }
}

// Whether the plateaus other than the pair (p - 1, p) lie on their own side
// of mid: those before not beyond it towards the second, those after beyond.
bool othersOnTheirSides(const std::vector<Plateau>& plateaus, size_t p, double mid, bool rise) {
  for (size_t o = 0; o < plateaus.size(); ++o) {
    const double mean = plateaus[o].mean;
    // A mean exactly on mid passes for an earlier plateau but not for a later one.
    if (o + 1 < p && !(rise ? mean <= mid : mean >= mid)) return false;
    if (o > p && !(rise ? mean > mid : mean < mid)) return false;
  }
  return true;
}

}  // namespace

std::vector<NoteSpan> splitPitchSteps(const std::vector<NoteSpan>& spans, const std::vector<double>& cents,
                                      int64_t shortest) {
  std::vector<NoteSpan> out;
  std::vector<Plateau> plateaus;
  const auto n = static_cast<int64_t>(cents.size());
  const auto at = [&](int64_t t) { return t >= 0 && t < n ? cents[static_cast<size_t>(t)] : 0.0; };
  for (const NoteSpan& span : spans) {
    int64_t s = span.start;
    const int64_t end = span.end;
    findPlateaus(cents, s, end, plateaus);
    for (size_t p = 1; p < plateaus.size(); ++p) {
      const Plateau& previous = plateaus[p - 1];
      const Plateau& current = plateaus[p];
      const double f = previous.mean, e = current.mean;
      const double step = std::fabs(e - f);
      if (!(step >= 50 && step <= 1150)) continue;
      const int64_t gap = current.start - previous.end;
      if (gap > 16) continue;
      // 100 cents over 5 frames is 20 per frame and passes; over 8 frames it is 12.5 and needs 10
      // frames or more in both plateaus. Gaps of 0 and 1 count as 1.
      const double slope = step / static_cast<double>(gap >= 2 ? gap : 1);
      const bool longEnough = previous.end - previous.start >= 10 && current.end - current.start >= 10;
      if (!(slope >= 20 || (slope >= 12 && longEnough))) continue;
      const double mid = (e + f) / 2;
      const bool rise = e > f;
      if (!othersOnTheirSides(plateaus, p, mid, rise)) continue;
      // t stops at the first frame on or past mid, which opens the second piece. If no frame
      // between the plateaus gets there, the cut falls at the start of the second plateau.
      int64_t t = previous.end;
      while (t < current.start && (rise ? at(t) < mid : at(t) > mid)) ++t;
      // s is the start of the piece still open. After a refused cut it stays, so a later step can
      // still end that longer piece.
      if (t - s >= shortest && end - t >= shortest) {
        out.push_back({s, t});
        s = t;
      }
    }
    out.push_back({s, end});
  }
  return out;
}

}  // namespace zent::engine::analysis
