// Laying the selection onto the grid: region, shapes, weights, runs.
#include "engine/jobs/spectral/selection_mask.h"

#include <algorithm>
#include <cmath>

#include "engine/foundations/maths/maths.h"
#include "engine/jobs/jobs.h"

namespace zent::engine::jobs::spectral {

namespace {

// x bounded to [lo, hi] in double (NaN gives lo), then made an integer.
int64_t boundedIndex(double x, double lo, double hi) { return int64_t(x >= lo ? std::min(x, hi) : lo); }

// Writes the shapes of one selection into a mask whose region is set.
class Rasteriser {
 public:
  // Tabulates log2 of each bin's frequency in Hz. Entry 0 stays 0 because log2(0) is infinite, and
  // bins() starts every range at 1, so it is not read.
  Rasteriser(SelectionMask& mask, const SelectionGrid& grid) : mask_(mask), grid_(grid) {
    logFrequency_.assign(size_t(grid.bins), 0.0);
    for (int64_t k = 1; k < grid.bins; ++k) logFrequency_[size_t(k)] = maths::log2(double(k) * grid.binWidth());
  }

  void add(const SpectralShape& shape) {
    // Harmonic h multiplies the shape's frequencies by h. The brush and lasso do this by adding
    // log2(h) to their log frequencies; a count below 1 draws nothing.
    for (int32_t h = 1; h <= shape.harmonics; ++h) {
      switch (shape.kind) {
        case ShapeKind::Box: box(shape, h); break;
        case ShapeKind::Brush: brush(shape, h); break;
        case ShapeKind::Lasso: lasso(shape, h); break;
      }
    }
  }

 private:
  struct Span {
    int64_t first, last;  // inclusive; empty when last < first
  };

  // The region rows whose time lies in [t0, t1].
  Span window(double t0, double t1) const {
    // Frame j is timed at (j - 1) / scale, so these first guesses are slightly wide and the loops
    // trim them against the exact times. At 48000 Hz the scale is 93.75: for t0 = 1 s the guess is
    // frame 93, and trimming moves it to 95, the first at or after 1 s.
    const double scale = grid_.rate / double(grid_.hop);
    const int64_t rows = mask_.rows();
    const double a = double(mask_.first);
    // The bounds reach one past either end of the region, rows here and -1 below, so a window
    // wholly outside it comes out empty instead of catching an edge row.
    int64_t i0 = boundedIndex(std::floor(t0 * scale) - a, 0, double(rows));
    int64_t i1 = boundedIndex(std::ceil(t1 * scale) + 2 - a, -1, double(rows - 1));
    const std::vector<double>& times = mask_.times;
    while (i0 <= i1 && t0 > times[size_t(i0)]) ++i0;
    while (i1 >= i0 && times[size_t(i1)] > t1) --i1;
    return {i0, i1};
  }

  // Bins from `low` (rounded up, at least 1) to `high` (rounded down, at
  // most N/2 - 1), both in bins.
  Span bins(double low, double high) const {
    // Callers round first, since the conversion only truncates. Bin 0 and bin N/2 are left out, so
    // every selected bin has a neighbour on both sides. A low edge past the grid becomes
    // grid_.bins, above the largest possible last, which makes the range empty.
    return {boundedIndex(low, 1, double(grid_.bins)), boundedIndex(high, 0, double(grid_.size / 2 - 1))};
  }

  uint8_t* row(int64_t i) { return mask_.cells.data() + size_t(i * mask_.bins); }

  void box(const SpectralShape& shape, int32_t h) {
    const double b = grid_.binWidth();
    const Span rows = window(shape.start, shape.end);
    // At 48000 Hz with N = 2048 a bin is 23.4375 Hz wide, so 440 to 880 Hz takes bins 19 to 37,
    // and its second harmonic bins 38 to 75.
    const Span range = bins(std::ceil(h * shape.low / b), std::floor(h * shape.high / b));
    // std::fill needs an ordered range, which an empty span would not give.
    if (range.last < range.first) return;
    for (int64_t i = rows.first; i <= rows.last; ++i) std::fill(row(i) + range.first, row(i) + range.last + 1, 1);
  }

  // Divides time by the time radius and log frequency by the octave radius, so the brush's ellipse
  // becomes a unit circle and a cell is covered when it lies within distance 1 of a segment. Needs
  // at least one point and radii above 0.
  void brush(const SpectralShape& shape, int32_t h) {
    const double b = grid_.binWidth(), tr = shape.timeRadius, orad = shape.octaveRadius;
    const double harmonic = maths::log2(double(h));
    // A single point still makes one segment, from the point to itself; its length is 0 and it
    // paints one ellipse.
    const size_t n = shape.points.size(), segments = std::max<size_t>(n - 1, 1);
    for (size_t s = 0; s < segments; ++s) {
      const auto [ta, fa] = shape.points[s];
      const auto [tb, fb] = shape.points[std::min(s + 1, n - 1)];
      const double la = maths::log2(fa) + harmonic, lb = maths::log2(fb) + harmonic;
      const Span rows = window(std::min(ta, tb) - tr, std::max(ta, tb) + tr);
      // Rounded outwards, so the range may hold a bin too many at either end; the distance test
      // decides.
      const Span range = bins(std::floor(maths::powEs(2, std::min(la, lb) - orad) / b),
                              std::ceil(maths::powEs(2, std::max(la, lb) + orad) / b));
      const double px = ta / tr, py = la / orad, dx = tb / tr - px, dy = lb / orad - py;
      const double length2 = dx * dx + dy * dy;
      for (int64_t i = rows.first; i <= rows.last; ++i) {
        uint8_t* cells = row(i);
        const double qx = mask_.times[size_t(i)] / tr;
        for (int64_t k = range.first; k <= range.last; ++k) {
          // The mask is a union, so a cell that is already set needs no distance.
          if (cells[k]) continue;
          const double qy = logFrequency_[size_t(k)] / orad;
          double ex = px - qx, ey = py - qy;
          if (length2 > 0) {
            // Position of the nearest point along the segment, held to 0..1 so that the ends are
            // round caps.
            const double along = std::clamp(((qx - px) * dx + (qy - py) * dy) / length2, 0.0, 1.0);
            ex = px + along * dx - qx;
            ey = py + along * dy - qy;
          }
          // With radii 0.1 s and 0.5 octave, a cell 0.06 s and 0.3 octave away gives 0.36 + 0.36 =
          // 0.72 and is covered.
          if (ex * ex + ey * ey <= 1) cells[k] = 1;
        }
      }
    }
  }

  // Even-odd inside test one bin column at a time: each edge's crossing time
  // at the column's log frequency once, then the rows against the sorted
  // crossings (a row at time t is inside when an odd number lie above t).
  void lasso(const SpectralShape& shape, int32_t h) {
    const double b = grid_.binWidth(), harmonic = maths::log2(double(h));
    const size_t n = shape.points.size();
    levels_.resize(n);
    double tmin = INFINITY, tmax = -INFINITY, lmin = INFINITY, lmax = -INFINITY;
    for (size_t j = 0; j < n; ++j) {
      levels_[j] = maths::log2(shape.points[j].second) + harmonic;
      tmin = std::min(tmin, shape.points[j].first);
      tmax = std::max(tmax, shape.points[j].first);
      lmin = std::min(lmin, levels_[j]);
      lmax = std::max(lmax, levels_[j]);
    }
    const Span rows = window(tmin, tmax);
    const Span range = bins(std::floor(maths::powEs(2, lmin) / b), std::ceil(maths::powEs(2, lmax) / b));
    if (rows.last < rows.first) return;
    for (int64_t k = range.first; k <= range.last; ++k) {
      const double x = logFrequency_[size_t(k)];
      crossings_.clear();
      for (size_t j = 0; j < n; ++j) {
        // The first point is joined to the last, which closes the outline.
        const size_t p = j == 0 ? n - 1 : j - 1;
        const double lj = levels_[j], lp = levels_[p];
        const double tj = shape.points[j].first, tp = shape.points[p].first;
        // An edge counts from its lower level up to but not including its upper one, so a vertex
        // exactly on the column is not counted twice where the outline passes through. Level edges
        // drop out, which keeps lp - lj from being 0 below.
        if ((x < lp) != (x < lj)) {
          const double crossing = (x - lj) * (tp - tj) / (lp - lj) + tj;
          // Extreme coordinates can produce NaN, which has no place in an ordering and would break
          // the sort.
          if (!std::isnan(crossing)) crossings_.push_back(crossing);
        }
      }
      if (crossings_.empty()) continue;
      std::sort(crossings_.begin(), crossings_.end());
      // Row times rise, so this only moves forward. With crossings at 1 s and 3 s, a row at 2 s
      // has one left above it and is inside; at 0.5 s two are left and at 3 s none, both outside.
      size_t passed = 0;  // crossings at or below the row's time
      for (int64_t i = rows.first; i <= rows.last; ++i) {
        const double t = mask_.times[size_t(i)];
        while (passed < crossings_.size() && crossings_[passed] <= t) ++passed;
        if ((crossings_.size() - passed) % 2 == 1) row(i)[k] = 1;
      }
    }
  }

  SelectionMask& mask_;
  const SelectionGrid& grid_;
  std::vector<double> logFrequency_;  // G[k]
  // Kept between calls as scratch space, so each lasso and each column reuses the storage.
  std::vector<double> levels_;        // a lasso's log2 frequencies
  std::vector<double> crossings_;
};

// Sums the neighbourhood with the kernel 1 2 1 by 1 2 1, rows outside the region counting as
// unselected. A lone cell gets 4, the corner of a large rectangle 9, its straight edge 12 and its
// interior 16.
void weigh(SelectionMask& mask, int64_t half) {
  const int64_t rows = mask.rows(), k = mask.bins;
  const uint8_t* m = mask.cells.data();
  for (int64_t i = 0; i < rows; ++i) {
    for (int64_t b = 1; b < half; ++b) {
      // Unselected cells keep weight 0, so the softening stays inside the selection.
      if (!m[i * k + b]) continue;
      int sum = 0;
      for (int64_t di = -1; di <= 1; ++di) {
        if (i + di < 0 || i + di >= rows) continue;
        const uint8_t* r = m + (i + di) * k + b;
        const int side = di == 0 ? 2 : 1;
        sum += r[-1] * side + r[0] * 2 * side + r[1] * side;
      }
      mask.weights[size_t(i * k + b)] = uint8_t(sum);
    }
  }
}

}  // namespace

SelectionGrid makeSelectionGrid(double rate, int64_t length) {
  SelectionGrid grid;
  grid.rate = rate;
  grid.hop = rate > 70000 ? 1024 : 512;
  grid.size = 4 * grid.hop;
  grid.bins = grid.size / 2 + 1;
  // One second at 48000 Hz gives hop 512 and lastHop = 47999 / 512 = 93, hence 97 frames.
  grid.lastHop = (length - 1) / grid.hop;
  return grid;
}

SelectionMask maskSelection(const std::vector<SpectralShape>& shapes, const SelectionGrid& grid) {
  // With no shapes these stay infinite, which puts the region's start past the grid and its end
  // below it, so the mask comes back empty.
  double tmin = INFINITY, tmax = -INFINITY;
  for (const SpectralShape& shape : shapes) {
    if (shape.kind == ShapeKind::Box) {
      tmin = std::min(tmin, shape.start);
      tmax = std::max(tmax, shape.end);
    }
    const double reach = shape.kind == ShapeKind::Brush ? shape.timeRadius : 0;
    for (const auto& point : shape.points) {
      tmin = std::min(tmin, point.first - reach);
      tmax = std::max(tmax, point.first + reach);
    }
  }
  SelectionMask mask;
  mask.bins = grid.bins;
  const double scale = grid.rate / double(grid.hop), top = double(grid.lastHop + 3);
  // The same margins as Rasteriser::window, so the region holds every row a shape can reach. From
  // 1 s to 2 s at 48000 Hz it spans frames 93 to 190.
  const double first = std::floor(tmin * scale), last = std::min(std::ceil(tmax * scale) + 2, top);
  mask.first = boundedIndex(first, 0, top + 1);
  // Written as a negation so that a NaN end also returns the empty mask. Past this line last is
  // between first and the grid's last frame and converts exactly.
  if (!(last >= double(mask.first))) return mask;
  mask.last = int64_t(last);
  const int64_t rows = mask.rows();
  // Cells and weights of a byte each per bin, a time per row.
  requireRoom(double(rows) * (2.0 * double(grid.bins) + sizeof(double)));
  mask.times.resize(size_t(rows));
  for (int64_t i = 0; i < rows; ++i) mask.times[size_t(i)] = double((mask.first + i - 1) * grid.hop) / grid.rate;
  mask.cells.assign(size_t(rows * grid.bins), 0);
  mask.weights.assign(size_t(rows * grid.bins), 0);
  Rasteriser rasteriser(mask, grid);
  for (const SpectralShape& shape : shapes) rasteriser.add(shape);
  // Weighed only after every shape is drawn, so the seams between overlapping or touching shapes
  // are not softened as edges.
  weigh(mask, grid.size / 2);
  return mask;
}

SelectionRuns findSelectionRuns(const SelectionMask& mask, const SelectionGrid& grid) {
  SelectionRuns out;
  const int64_t rows = mask.rows(), k = grid.bins;
  out.marks.assign(size_t(grid.frames()), 0);
  // Runs per bin, counted row by row, then placed bin by bin.
  std::vector<size_t> count(size_t(k) + 1, 0);
  const uint8_t* w = mask.weights.data();
  for (int64_t i = 0; i < rows; ++i) {
    for (int64_t b = 0; b < k; ++b) {
      // A run begins where a weighted cell has no weighted cell in the row before it.
      if (w[i * k + b] && (i == 0 || !w[(i - 1) * k + b])) ++count[size_t(b)];
    }
  }
  out.index.assign(size_t(k) + 1, 0);
  // Running totals: counts 0, 2, 1 give the index 0, 0, 2, 3.
  for (int64_t b = 0; b < k; ++b) out.index[size_t(b) + 1] = out.index[size_t(b)] + count[size_t(b)];
  requireRoom(double(out.index.back()) * sizeof(SelectionRun));
  out.runs.resize(out.index.back());
  // The next free slot of each bin. Once a run has been opened, the slot before it is the bin's
  // latest run, which is the one a following weighted row extends.
  std::vector<size_t> next(out.index.begin(), out.index.end() - 1);
  for (int64_t i = 0; i < rows; ++i) {
    const int64_t frame = mask.first + i;
    for (int64_t b = 0; b < k; ++b) {
      if (!w[i * k + b]) continue;
      out.marks[size_t(frame)] = 1;
      if (i > 0 && w[(i - 1) * k + b]) {
        out.runs[next[size_t(b)] - 1].end = frame;
        continue;
      }
      SelectionRun& run = out.runs[next[size_t(b)]++];
      run.bin = int32_t(b);
      run.start = run.end = frame;
    }
  }
  for (int64_t b = 0; b < k; ++b) {
    const size_t from = out.index[size_t(b)], to = out.index[size_t(b) + 1];
    for (size_t r = from; r < to; ++r) {
      SelectionRun& run = out.runs[r];
      // Runs 20..24 and 30..33 of one bin get contexts that meet but do not enter the other run:
      // the first ends its context at 29 rather than 32, the second starts at 25 rather than 22.
      // Frames 25 to 29 then serve both.
      run.contextStart = std::max(run.start - 8, r > from ? out.runs[r - 1].end + 1 : 0);
      run.contextEnd = std::min(run.end + 8, grid.lastHop + 3);
      if (r + 1 < to) run.contextEnd = std::min(run.contextEnd, out.runs[r + 1].start - 1);
    }
  }
  return out;
}

}  // namespace zent::engine::jobs::spectral
