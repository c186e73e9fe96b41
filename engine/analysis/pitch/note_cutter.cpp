/*
 * Cuts a pitch track into notes. cutNotes takes each voiced run, splits it where the level dips,
 * and cuts each part where a least-squares fit of constant pitches pays for another note; short
 * slides are then folded into their neighbours. bridgeGaps is a separate step on the finished
 * spans and closes brief unvoiced gaps between them. Spans are half-open frame ranges in ascending
 * order, and those from one run adjoin each other.
 */
#include "engine/analysis/pitch/note_cutter.h"

#include <algorithm>
#include <cmath>

#include "engine/analysis/base/es_math.h"
#include "engine/analysis/pitch/cents_curve.h"
#include "engine/foundations/maths/maths.h"

namespace zent::engine::analysis {

namespace {

// The frames searched on each side of a dip, which also sets the least distance between a dip and
// the ends of its run.
constexpr int64_t kDipReach = 20;
constexpr double kDipDepth = 12;
// The price of one more note, in squared cents summed over frames. Splitting a 100-cent step with
// n frames on each side saves n * 5000, so it pays once n exceeds 16.
constexpr double kNoteCost = 80000;

struct Lengths {
  int64_t shortest, glide, gap;  // d, K, G in frames
};

// At 100 frames per second this gives 5, 15 and 6 frames. A NaN or huge product counts as 0, and
// the shortest note never falls below 2 frames.
Lengths lengthsOf(const PitchTrack& track) {
  const double frameRate = track.rate / track.hop;
  const auto frames = [&](double seconds) {
    const double v = esRound(seconds * frameRate);
    return v >= 0 && v < 1e15 ? static_cast<int64_t>(v) : 0;
  };
  return {std::max<int64_t>(2, frames(0.05)), frames(0.15), frames(0.06)};
}

std::vector<double> levelsDb(const PitchTrack& track) {
  std::vector<double> db(track.level.size());
  // The small offset keeps the logarithm finite: a level of 0 gives -240 dB.
  for (size_t k = 0; k < db.size(); ++k) db[k] = 20 * maths::log10(track.level[k] + 1e-12);
  return db;
}

// The split points of a run [l, c): l, the level dips, c.
std::vector<int64_t> dips(const std::vector<double>& db, int64_t l, int64_t c) {
  std::vector<int64_t> points{l};
  const auto at = [&](int64_t i) { return db[static_cast<size_t>(i)]; };
  // These limits keep the 20 frames on either side inside the run, so the reads below need no
  // checks.
  for (int64_t i = l + kDipReach; i < c - kDipReach;) {
    const double v = at(i);
    // A cheap test against two neighbours each way, so the wider search is done for few frames.
    bool dip = v <= at(i - 2) && v <= at(i - 1) && v <= at(i + 1) && v <= at(i + 2);
    if (dip) {
      double before = -INFINITY, after = -INFINITY;
      for (int64_t j = i - kDipReach; j < i; ++j) before = std::max(before, at(j));
      for (int64_t j = i + 1; j <= i + kDipReach; ++j) after = std::max(after, at(j));
      // The level must have been at least 12 dB higher on both sides, so a plain fade-out does not
      // split a note.
      dip = before >= v + kDipDepth && after >= v + kDipDepth;
    }
    if (dip) {
      points.push_back(i);
      // Skips past the dip's reach, so two split points are at least 21 frames apart.
      i += kDipReach + 1;
    } else {
      ++i;
    }
  }
  points.push_back(c);
  return points;
}

// The least-squares cut of the part [a, b) into notes.
void leastSquaresCut(const std::vector<double>& cents, const std::vector<double>& median, int64_t a, int64_t b,
                     int64_t d, std::vector<NoteSpan>& out) {
  const int64_t n = b - a;
  const auto c = [&](int64_t i) { return cents[static_cast<size_t>(a + i)]; };
  const auto m = [&](int64_t i) { return median[static_cast<size_t>(a + i)]; };
  std::vector<int64_t> p{0};
  // Candidate cuts lie at least d frames from either end, and both curves must be moving there:
  // the cents by 20 or more over two frames each way, the median by 40 or more over six. This
  // keeps the quadratic search below small.
  if (n >= 2 * d) {
    for (int64_t k = d; k <= n - d; ++k) {
      if (std::fabs(c(std::min(k + 2, n - 1)) - c(std::max<int64_t>(k, 2) - 2)) >= 20 &&
          std::fabs(m(std::min(k + 6, n - 1)) - m(std::max<int64_t>(k, 6) - 6)) >= 40)
        p.push_back(k);
    }
  }
  p.push_back(n);
  // Prefix sums of the median and its square. They give the squared error of any stretch around
  // its mean as S2 - S1 * S1 / length, without another loop.
  std::vector<double> s1(static_cast<size_t>(n) + 1, 0.0), s2(s1);
  for (int64_t i = 0; i < n; ++i) {
    s1[static_cast<size_t>(i) + 1] = s1[static_cast<size_t>(i)] + m(i);
    s2[static_cast<size_t>(i) + 1] = s2[static_cast<size_t>(i)] + m(i) * m(i);
  }
  const size_t q = p.size();
  std::vector<double> cost(q, INFINITY);
  std::vector<int64_t> back(q, -1);
  cost[0] = 0;
  // cost[t] is the least cost of cutting everything before p[t], and back[t] the cut before it.
  // The points ascend, so each cost[l] is final when it is read.
  for (size_t t = 1; t < q; ++t) {
    for (size_t l = t; l-- > 0;) {
      const int64_t length = p[t] - p[l];
      // No note may be shorter than d. A point that no allowed note can end at keeps an infinite
      // cost and so is not built upon.
      if (length < d) continue;
      const auto to = static_cast<size_t>(p[t]), from = static_cast<size_t>(p[l]);
      const double sum = s1[to] - s1[from];
      const double total = (s2[to] - s2[from]) - sum * sum / static_cast<double>(length) + cost[l] + kNoteCost;
      if (total < cost[t]) {
        cost[t] = total;
        back[t] = static_cast<int64_t>(l);
      }
    }
  }
  // Without a path to the end the part stays whole, so no frames are lost.
  if (back[q - 1] < 0) {
    out.push_back({a, b});
    return;
  }
  std::vector<int64_t> path;
  // Follows the cuts from the end back to point 0, hence the reversal below.
  for (int64_t t = static_cast<int64_t>(q) - 1; t >= 0; t = back[static_cast<size_t>(t)]) {
    path.push_back(t);
    if (t == 0) break;
  }
  std::reverse(path.begin(), path.end());
  for (size_t i = 0; i + 1 < path.size(); ++i)
    out.push_back({a + p[static_cast<size_t>(path[i])], a + p[static_cast<size_t>(path[i + 1])]});
}

// The span must not be empty, as its length is the divisor.
double meanOf(const std::vector<double>& cents, const NoteSpan& span) {
  double sum = 0;
  for (int64_t k = span.start; k < span.end; ++k) sum += cents[static_cast<size_t>(k)];
  return sum / static_cast<double>(span.end - span.start);
}

// Whether [o, c) holds d frames within 15 cents.
bool hasSteadyPart(const std::vector<double>& cents, int64_t o, int64_t c, int64_t d) {
  for (int64_t t = o; t + d <= c; ++t) {
    const auto first = cents.begin() + t;
    const auto [low, high] = std::minmax_element(first, first + d);
    if (*high - *low <= 15) return true;
  }
  return false;
}

// Removes spans that are slides between notes rather than notes, and gives their frames to the
// neighbours, so the run stays covered without holes.
void foldGlides(const std::vector<double>& cents, const Lengths& lengths, std::vector<NoteSpan>& spans) {
  for (size_t j = 0; j < spans.size();) {
    const int64_t o = spans[j].start, c = spans[j].end;
    // A span stays when it lasts long enough, moves less than 50 cents from first to last frame,
    // holds a steady stretch, or is the run's sole span.
    if (c - o >= lengths.glide || std::fabs(cents[static_cast<size_t>(c - 1)] - cents[static_cast<size_t>(o)]) < 50 ||
        hasSteadyPart(cents, o, c, lengths.shortest) || spans.size() == 1) {
      ++j;
      continue;
    }
    if (j > 0 && j + 1 < spans.size()) {
      const double previous = meanOf(cents, spans[j - 1]), next = meanOf(cents, spans[j + 1]);
      const double mid = (previous + next) / 2;
      int64_t t = o;
      // Splits the slide where it crosses the midpoint of the neighbours' means. Between notes at
      // 6900 and 7100, the frames before the pitch first reaches 7000 go to the earlier note and
      // the rest to the later one.
      if (next > previous) {
        while (t < c && cents[static_cast<size_t>(t)] < mid) ++t;
      } else {
        while (t < c && cents[static_cast<size_t>(t)] > mid) ++t;
      }
      spans[j - 1].end = t;
      spans[j + 1].start = t;
    } else if (j == 0) {
      // At either end of the run the single neighbour takes the whole slide.
      spans[j + 1].start = o;
    } else {
      spans[j - 1].end = c;
    }
    // j stays put, so the following span, now longer at its start, is examined next.
    spans.erase(spans.begin() + static_cast<long>(j));
  }
}

}  // namespace

std::vector<NoteSpan> cutNotes(const PitchTrack& track, const std::vector<double>& cents,
                               const std::vector<double>& median) {
  const Lengths lengths = lengthsOf(track);
  const std::vector<double> db = levelsDb(track);
  std::vector<NoteSpan> notes, run;
  for (const auto& [l, c] : voicedRuns(cents)) {
    // The runs ascend, so once one passes the end of the levels or the median all later ones do
    // too.
    if (c > static_cast<int64_t>(db.size()) || c > static_cast<int64_t>(median.size())) break;
    const std::vector<int64_t> points = dips(db, l, c);
    // A whole run below the shortest length yields no note. A short part of a longer run is kept,
    // and folding may still absorb it.
    if (c - l < lengths.shortest) continue;
    run.clear();
    for (size_t i = 0; i + 1 < points.size(); ++i) {
      const int64_t a = points[i], b = points[i + 1];
      if (b - a < lengths.shortest) {
        run.push_back({a, b});
      } else {
        leastSquaresCut(cents, median, a, b, lengths.shortest, run);
      }
    }
    // Folding works on one run at a time, so a slide is not merged across an unvoiced gap.
    foldGlides(cents, lengths, run);
    notes.insert(notes.end(), run.begin(), run.end());
  }
  return notes;
}

// Moves the edges of neighbouring spans together without merging them, so the number of notes does
// not change.
void bridgeGaps(const PitchTrack& track, const std::vector<double>& cents, std::vector<NoteSpan>& spans) {
  const Lengths lengths = lengthsOf(track);
  const std::vector<double> db = levelsDb(track);
  const auto n = static_cast<int64_t>(std::min({db.size(), track.brightness.size(), cents.size()}));
  const auto dbAt = [&](int64_t k) { return k >= 0 && k < n ? db[static_cast<size_t>(k)] : -240.0; };
  for (size_t i = 1; i < spans.size(); ++i) {
    NoteSpan& previous = spans[i - 1];
    NoteSpan& next = spans[i];
    const int64_t gap = next.start - previous.end;
    if (!(gap > 0 && gap <= lengths.gap)) continue;
    // The gap may be up to 10 dB quieter than the quieter of the two frames beside it.
    const double threshold = std::min(dbAt(previous.end - 1), dbAt(next.start)) - 10;
    bool closes = true;
    for (int64_t t = previous.end; t < next.start && closes; ++t) {
      if (t < 0 || t >= n) {
        closes = false;
        break;
      }
      // Capped at 1 to stay in the domain of asin. The term below runs from 0 to rate / 2: at
      // 44100 Hz a brightness of 15 gives 3439 and passes, while 16 gives 3554 and keeps the gap
      // open.
      const double b = std::min(1.0, track.brightness[static_cast<size_t>(t)] / 255.0);
      // Each frame of the gap must be loud enough, not too bright and without pitch. A voiced run
      // too short to become a note therefore keeps its gap open.
      closes = db[static_cast<size_t>(t)] >= threshold && maths::asin(std::sqrt(b)) * track.rate / M_PI < 3500 &&
               cents[static_cast<size_t>(t)] <= 0;
    }
    // Both edges meet in the middle: in a gap of 5 frames the earlier note gains 2 and the later
    // one 3.
    if (closes) previous.end = next.start = previous.end + gap / 2;
  }
}

}  // namespace zent::engine::analysis
