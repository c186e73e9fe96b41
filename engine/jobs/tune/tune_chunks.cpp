/*
 * Works out which whole output samples each grain covers and which input samples it reads, then
 * cuts a span into chunks on that basis. One template walks and checks the plan. grainReadRange
 * uses it for a direct scan, while GrainIndex uses it once, in its constructor, to fill sorted
 * tables that its const queries search. The chunk cutter sees the plan only through that index, by
 * way of chunkIsClean.
 */
#include "engine/jobs/tune/tune_chunks.h"

#include <algorithm>
#include <cmath>

namespace zent::engine::jobs {

namespace {

using zent::tune::kPlanGroupValues;
using zent::tune::kPlanMarkValues;
using zent::tune::TunePlan;

bool isWhole(double x) { return std::isfinite(x) && x == std::floor(x); }

// Calls f(first, last, readLow, readHigh) for every grain of every group, in
// plan order; false when a group or grain is not usable.
template <typename F>
bool forEachGrain(const TunePlan& plan, double base, F&& f) {
  const size_t values = plan.marks.size();
  for (size_t g = 0; g + kPlanGroupValues <= plan.groups.size(); g += kPlanGroupValues) {
    const double first = plan.groups[g + zent::tune::kGroupFirstMark];
    const double end = plan.groups[g + zent::tune::kGroupEndMark];
    // The bound is tested in double, so a huge index fails here before any cast to size_t. An end
    // at or below first passes and yields no grains.
    if (!isWhole(first) || first < 0 || !isWhole(end) || !(end * kPlanMarkValues <= static_cast<double>(values)))
      return false;
    for (double j = first; j < end; ++j) {
      const double* grain = plan.marks.data() + static_cast<size_t>(j) * kPlanMarkValues;
      const double centre = grain[0], source = grain[1], speed = grain[2], left = grain[3], right = grain[4];
      // A bad grain stops the walk after f has already run for the grains before it, so on false
      // the caller must discard what f gathered.
      if (!std::isfinite(centre) || !std::isfinite(source) || !std::isfinite(left) || !std::isfinite(right) ||
          !std::isfinite(speed) || !(speed > 0))
        return false;
      // Centre 1000.5 with left and right 100 covers output samples 901 to 1100. At speed 2,
      // source 5000 and base 0 it reads from 4801 - 1 = 4800 to 5199 + 2 = 5201.
      const double last = std::floor(centre + right);
      const double firstSample = std::ceil(centre - left);
      f(firstSample, last, std::floor((firstSample - centre) * speed + source) - 1 - base,
        std::floor((last - centre) * speed + source) + 2 - base);
    }
  }
  return true;
}

}  // namespace

bool grainReadRange(const TunePlan& plan, double& low, double& high, bool& touched, double base, double start,
                    double end) {
  if (plan.groups.size() < kPlanGroupValues) return true;
  return forEachGrain(plan, base, [&](double first, double last, double readLow, double readHigh) {
    if (last < start || first >= end) return;
    touched = true;
    // A grain so narrow that it holds no whole sample has first > last. It may still set touched,
    // but it must not widen the range.
    if (first <= last) {
      low = std::min(low, readLow);
      high = std::max(high, readHigh);
    }
  });
}

GrainIndex::GrainIndex(const TunePlan& plan, double base) {
  if (plan.groups.size() >= kPlanGroupValues) {
    const bool usable = forEachGrain(plan, base, [&](double first, double last, double readLow, double readHigh) {
      grains_.push_back({first, last, readLow, readHigh});
    });
    // The grains stored before the bad one are dropped, so an unusable plan never answers from
    // half its grains.
    if (!usable) grains_.clear();
  }
  std::sort(grains_.begin(), grains_.end(), [](const Grain& a, const Grain& b) { return a.first < b.first; });
  lastMax_.reserve(grains_.size());
  for (const Grain& grain : grains_) {
    // An early grain may outlast later ones, so the maximum is carried along: ends 50, 30, 70 are
    // stored as 50, 50, 70.
    lastMax_.push_back(lastMax_.empty() ? grain.last : std::max(lastMax_.back(), grain.last));
    widest_ = std::max(widest_, grain.last - grain.first);
  }
  std::vector<std::pair<double, double>> spans;
  for (size_t g = 0; g + kPlanGroupValues <= plan.groups.size(); g += kPlanGroupValues) {
    const double a = std::ceil(plan.groups[g + zent::tune::kGroupFirstAt]);
    const double b = std::floor(plan.groups[g + zent::tune::kGroupLastAt]);
    // Rounding inwards can empty a span: 10.2 to 10.8 becomes 11 to 10 and is left out.
    if (b >= a) spans.emplace_back(a, b);
  }
  std::sort(spans.begin(), spans.end());
  for (const auto& [a, b] : spans) {
    spanStarts_.push_back(a);
    spanEndsMax_.push_back(spanEndsMax_.empty() ? b : std::max(spanEndsMax_.back(), b));
  }
}

void GrainIndex::readRange(double& low, double& high, bool& touched, double start, double end) const {
  // A grain overlapping [start, end) starts at or after start - widest_.
  const double from = start - widest_ - 1;
  auto it = std::lower_bound(grains_.begin(), grains_.end(), from,
                             [](const Grain& grain, double value) { return grain.first < value; });
  for (; it != grains_.end() && it->first < end; ++it) {
    // widest_ bounds the longest grain, so shorter ones found by the search may already have ended
    // before start.
    if (it->last < start) continue;
    touched = true;
    if (it->first <= it->last) {
      low = std::min(low, it->readLow);
      high = std::max(high, it->readHigh);
    }
  }
}

// Counts the grains that start before end; the running maximum at the last of them tells whether
// one of these reaches start.
bool GrainIndex::touches(double start, double end) const {
  const auto count = std::lower_bound(grains_.begin(), grains_.end(), end,
                                      [](const Grain& grain, double value) { return grain.first < value; }) -
                     grains_.begin();
  return count > 0 && lastMax_[static_cast<size_t>(count - 1)] >= start;
}

bool GrainIndex::meetsChangedSpan(double start, double end) const {
  const auto count = std::lower_bound(spanStarts_.begin(), spanStarts_.end(), end) - spanStarts_.begin();
  return count > 0 && spanEndsMax_[static_cast<size_t>(count - 1)] >= start;
}

namespace {

bool chunkIsClean(const GrainIndex& index, bool touchedWhole, double start, double end) {
  // A chunk is unclean only when it holds a changed span but no grain, while the whole span does
  // touch a grain.
  if (!touchedWhole || index.touches(start, end)) return true;
  return !index.meetsChangedSpan(start, end);
}

}  // namespace

std::vector<double> tuneChunkStarts(const GrainIndex& index, bool touchedWhole, double from, double to) {
  std::vector<double> starts;
  double c = from;
  do {
    double end = to;
    // With every chunk clean, 0 to 600000 is cut at 262144 and 524288. If no tried end is clean,
    // the piece runs on to the end of the span.
    for (double x = c + kTuneChunk; x < to; x += kTuneChunk) {
      if (chunkIsClean(index, touchedWhole, c, x)) {
        end = x;
        break;
      }
    }
    // Leaving out a start joins the piece to the chunk before it. The first start is always kept,
    // so the list is never empty.
    if (starts.empty() || chunkIsClean(index, touchedWhole, c, end)) starts.push_back(c);
    c = end;
  } while (c < to);
  for (size_t i = 0; i < starts.size(); ++i) {
    const double end = i + 1 < starts.size() ? starts[i + 1] : to;
    // Joining makes a chunk that was not tested above: a grainless clean chunk joined to an
    // unclean one is still unclean, and then the whole span becomes one chunk.
    if (!chunkIsClean(index, touchedWhole, starts[i], end)) return {from};
  }
  return starts;
}

}  // namespace zent::engine::jobs
