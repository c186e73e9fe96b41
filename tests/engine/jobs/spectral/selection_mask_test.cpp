// The selection laid onto the edit grid, against grids worked by hand and an
// even-odd test written cell by cell.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "engine/jobs/spectral/selection_mask.h"

namespace zent::engine::jobs::spectral {
namespace {

// Lays boxes, brushes and lassos onto small grids and compares the selected cells, their weights
// and their runs over time with values worked out by hand or by a slower test per cell. The shape
// helpers build the input, maskSelection turns it into a mask, and findSelectionRuns turns the
// mask into runs per bin. Many tests use 51200 Hz, where a hop is exactly 10 ms and a bin 25 Hz,
// so that times and frequencies fall on cells.
SpectralShape boxShape(double start, double end, double low, double high, int32_t harmonics = 1) {
  SpectralShape shape;
  shape.kind = ShapeKind::Box;
  shape.harmonics = harmonics;
  shape.start = start;
  shape.end = end;
  shape.low = low;
  shape.high = high;
  return shape;
}

// Points are pairs of seconds and Hz. The radii stay 0 for a lasso, which is described by its
// outline alone.
SpectralShape pointShape(ShapeKind kind, std::vector<std::pair<double, double>> points, double timeRadius = 0,
                         double octaveRadius = 0) {
  SpectralShape shape;
  shape.kind = kind;
  shape.points = std::move(points);
  shape.timeRadius = timeRadius;
  shape.octaveRadius = octaveRadius;
  return shape;
}

// A mask stores just the rows from first to last, so frames outside count as not selected. The bin
// is not checked and has to be below mask.bins.
bool selected(const SelectionMask& mask, int64_t frame, int64_t bin) {
  const int64_t row = frame - mask.first;
  if (row < 0 || row >= mask.rows()) return false;
  return mask.cells[size_t(row * mask.bins + bin)] != 0;
}

// The selected bins of one grid frame.
std::vector<int64_t> binsOf(const SelectionMask& mask, int64_t frame) {
  std::vector<int64_t> bins;
  for (int64_t k = 0; k < mask.bins; ++k) {
    if (selected(mask, frame, k)) bins.push_back(k);
  }
  return bins;
}

TEST(SelectionGrid, HopAndBinWidthFollowTheRate) {
  struct Case {
    double rate;
    int64_t hop;
    double binWidth;
  };
  // The hop doubles between 70000 and 70001 Hz. At 48000 Hz the size is 4 * 512 = 2048, the bin
  // width 48000 / 2048 = 23.4375 Hz, and the last hop 47999 / 512 = 93.
  for (const Case& c : {Case{48000, 512, 23.4375}, Case{96000, 1024, 23.4375}, Case{70000, 512, 70000.0 / 2048},
                        Case{70001, 1024, 70001.0 / 4096}}) {
    const SelectionGrid grid = makeSelectionGrid(c.rate, 48000);
    EXPECT_EQ(grid.hop, c.hop) << c.rate;
    EXPECT_EQ(grid.size, 4 * c.hop);
    EXPECT_EQ(grid.bins, 2 * c.hop + 1);
    EXPECT_DOUBLE_EQ(grid.binWidth(), c.binWidth);
    EXPECT_EQ(grid.lastHop, 47999 / c.hop);
  }
}

TEST(SelectionMask, BoxesInTimeAndFrequency) {
  // 51200 Hz: frames every 10 ms, frame j at (j - 1) / 100 s; bins of 25 Hz.
  const SelectionGrid grid = makeSelectionGrid(51200, 51200 * 2);
  // 1.0 s is the centre of frame 101, and 100 to 150 Hz covers bins 4 to 6, both ends included.
  const SelectionMask instant = maskSelection({boxShape(1.0, 1.0, 100, 150)}, grid);
  ASSERT_FALSE(instant.empty());
  for (int64_t frame = instant.first; frame <= instant.last; ++frame) {
    EXPECT_EQ(binsOf(instant, frame), frame == 101 ? std::vector<int64_t>({4, 5, 6}) : std::vector<int64_t>())
        << frame;
  }
  // 48000 Hz: no frame centre falls on 1.0 s.
  const SelectionMask between = maskSelection({boxShape(1.0, 1.0, 100, 150)}, makeSelectionGrid(48000, 96000));
  EXPECT_TRUE(std::all_of(between.cells.begin(), between.cells.end(), [](uint8_t c) { return c == 0; }));

  // Harmonics 3 of 100-120 Hz at 23.4375 Hz per bin: bins 5, 9-10 and 13-15.
  const SelectionMask harmonics = maskSelection({boxShape(0.5, 0.5, 100, 120, 3)}, makeSelectionGrid(48000, 96000));
  // 0.5 s is 46.875 hops, so this looks at frame 47, centred at about 0.491 s, which an instant
  // box at 0.5 s misses.
  EXPECT_EQ(binsOf(harmonics, 1 + int64_t(0.5 * 48000 / 512)), std::vector<int64_t>());
  const SelectionMask wide = maskSelection({boxShape(0.4, 0.6, 100, 120, 3)}, makeSelectionGrid(48000, 96000));
  // Frame 40 is centred at 39 * 512 / 48000 = 0.416 s, inside the box. The second harmonic spans
  // 200 to 240 Hz, or 8.53 to 10.24 bins, which leaves bins 9 and 10.
  EXPECT_EQ(binsOf(wide, 40), std::vector<int64_t>({5, 9, 10, 13, 14, 15}));

  // From 0 Hz the bins start at 1; past half the rate they stop at N/2 - 1.
  const SelectionMask edges = maskSelection({boxShape(0.4, 0.6, 0, 30000)}, makeSelectionGrid(48000, 96000));
  const std::vector<int64_t> all = binsOf(edges, 40);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front(), 1);
  EXPECT_EQ(all.back(), 1023);
  // Bin 0 is left out of selections, so a box at 0 Hz alone selects no cell.
  const SelectionMask zero = maskSelection({boxShape(0.4, 0.6, 0, 0)}, makeSelectionGrid(48000, 96000));
  EXPECT_TRUE(std::all_of(zero.cells.begin(), zero.cells.end(), [](uint8_t c) { return c == 0; }));

  // Times before the first frame or after the last select nothing.
  EXPECT_TRUE(maskSelection({boxShape(-3, -2, 100, 200)}, grid).empty());
  EXPECT_TRUE(maskSelection({boxShape(9, 10, 100, 200)}, grid).empty());
}

TEST(SelectionMask, OnePointBrushIsAnEllipse) {
  const SelectionGrid grid = makeSelectionGrid(51200, 51200 * 2);
  const SelectionMask mask =
      maskSelection({pointShape(ShapeKind::Brush, {{1.0, 1000.0}}, 0.1, 1.0)}, grid);
  int count = 0;
  for (int64_t frame = 0; frame < grid.frames(); ++frame) {
    const double t = double(frame - 1) / 100;
    // Starts at bin 1, as the logarithm of 0 Hz is not finite.
    for (int64_t k = 1; k < grid.bins; ++k) {
      const double dt = (t - 1.0) / 0.1, doct = std::log2(k * 25.0 / 1000.0);
      // Distance is measured in brush radii, 0.1 s in time and 1 octave in pitch. 525 Hz is 0.93
      // octaves below the centre and inside; 475 Hz is 1.07 below and outside.
      const double d = dt * dt + doct * doct;
      if (std::fabs(d - 1) < 1e-9) continue;  // on the rim: rounding decides
      EXPECT_EQ(selected(mask, frame, k), d < 1) << t << " s, " << k * 25 << " Hz";
      count += d < 1;
    }
  }
  // Makes sure the comparison above met a real area and not just empty cells.
  EXPECT_GT(count, 200);
  EXPECT_TRUE(selected(mask, 101, 40));   // 1 s, 1000 Hz
  EXPECT_TRUE(selected(mask, 101, 21));   // 525 Hz
  EXPECT_FALSE(selected(mask, 101, 19));  // 475 Hz
  EXPECT_FALSE(selected(mask, 112, 40));  // 1.11 s
}

TEST(SelectionMask, LassoEdgesAreStraightInLogFrequency) {
  // The edge from (0 s, 100 Hz) to (1 s, 400 Hz) passes 200 Hz (bin 8) at 0.5 s.
  const SelectionGrid grid = makeSelectionGrid(51200, 51200 * 2);
  const SelectionMask mask =
      maskSelection({pointShape(ShapeKind::Lasso, {{0.0, 100.0}, {1.0, 400.0}, {1.0, 100.0}})}, grid);
  // At 0.49 s the edge is at 100 * 4^0.49, about 197 Hz, so 200 Hz lies above it and outside. An
  // edge straight in Hz would be at 247 Hz there and would include the cell.
  EXPECT_FALSE(selected(mask, 50, 8));  // 0.49 s
  EXPECT_TRUE(selected(mask, 52, 8));   // 0.51 s
  EXPECT_TRUE(selected(mask, 99, 8));   // 0.98 s
  EXPECT_FALSE(selected(mask, 103, 8));
}

// The even-odd rule cell by cell, as the outline defines it.
bool insideByCell(const std::vector<std::pair<double, double>>& points, double harmonic, double t, double x) {
  bool inside = false;
  const size_t n = points.size();
  for (size_t j = 0; j < n; ++j) {
    // The first point is joined to the last, which closes the outline.
    const size_t p = j == 0 ? n - 1 : j - 1;
    const double lj = std::log2(points[j].second) + harmonic, lp = std::log2(points[p].second) + harmonic;
    const double tj = points[j].first, tp = points[p].first;
    // An edge counts when x lies between its ends, with one end excluded, so a shared corner is
    // not counted twice. The first test also rules out lp == lj and thus a division by zero.
    if ((x < lp) != (x < lj) && t < (x - lj) * (tp - tj) / (lp - lj) + tj) inside = !inside;
  }
  return inside;
}

TEST(SelectionMask, ColumnLassoEqualsTheCellTest) {
  const SelectionGrid grid = makeSelectionGrid(48000, 48000 * 3);
  std::mt19937 random(7);
  std::uniform_real_distribution<double> time(0.2, 2.5), octave(5.5, 13.5);
  for (int trial = 0; trial < 20; ++trial) {
    std::vector<std::pair<double, double>> points(3 + size_t(trial) * 3);
    // Random corners make outlines that cross themselves, which is where the even-odd rule
    // matters. Trials have 3 to 60 points and 1 to 3 harmonics.
    for (auto& point : points) point = {time(random), std::exp2(octave(random))};
    SpectralShape shape = pointShape(ShapeKind::Lasso, points);
    shape.harmonics = 1 + trial % 3;
    const SelectionMask mask = maskSelection({shape}, grid);
    ASSERT_FALSE(mask.empty());
    size_t inside = 0;
    for (int64_t row = 0; row < mask.rows(); ++row) {
      for (int64_t k = 1; k < grid.bins - 1; ++k) {
        bool expected = false;
        // A cell is selected if it lies in the outline of at least one harmonic; these are joined,
        // so overlaps do not cancel out.
        for (int32_t h = 1; h <= shape.harmonics && !expected; ++h) {
          // Takes the time from the mask itself, so both sides compare the same double and
          // rounding cannot make them differ.
          expected = insideByCell(points, std::log2(double(h)), mask.times[size_t(row)],
                                  std::log2(double(k) * grid.binWidth()));
        }
        ASSERT_EQ(mask.cells[size_t(row * mask.bins + k)] != 0, expected) << trial << " " << row << " " << k;
        inside += expected;
      }
    }
    EXPECT_GT(inside, 0u) << trial;
  }
}

TEST(SelectionMask, WeightsFromTheNeighbourhood) {
  const SelectionGrid grid = makeSelectionGrid(51200, 51200 * 2);
  // One cell: frame 51 (0.5 s), bin 10 (250 Hz).
  const SelectionMask lone = maskSelection({boxShape(0.5, 0.5, 250, 250)}, grid);
  // The weights match a sum over neighbours with factors 1, 2, 1 in time and in frequency. A lone
  // cell gets 2 * 2 = 4.
  EXPECT_EQ(lone.weights[size_t((51 - lone.first) * lone.bins + 10)], 4);
  // Frames 51-71, bins 10-30.
  const SelectionMask area = maskSelection({boxShape(0.5, 0.7, 250, 750)}, grid);
  auto weight = [&](int64_t frame, int64_t bin) { return area.weights[size_t((frame - area.first) * area.bins + bin)]; };
  // Full surroundings give 4 * 4 = 16, a cell on one border 3 * 4 = 12 and a corner 3 * 3 = 9.
  // Cells outside the selection stay 0 even next to it.
  EXPECT_EQ(weight(60, 20), 16);
  EXPECT_EQ(weight(60, 10), 12);
  EXPECT_EQ(weight(51, 20), 12);
  EXPECT_EQ(weight(51, 10), 9);
  EXPECT_EQ(weight(60, 9), 0);
}

TEST(SelectionRuns, RunsAndTheirContexts) {
  const SelectionGrid grid = makeSelectionGrid(51200, 51200 * 2);
  // Bin 10: frames 51-55 and 57-60, one free frame between.
  const SelectionMask mask = maskSelection({boxShape(0.5, 0.54, 250, 250), boxShape(0.56, 0.59, 250, 250)}, grid);
  const SelectionRuns runs = findSelectionRuns(mask, grid);
  // The runs of bin k are those from index[k] up to but not including index[k + 1], so the table
  // needs one entry more than there are bins.
  ASSERT_EQ(runs.index.size(), size_t(grid.bins) + 1);
  ASSERT_EQ(runs.index[10], 0u);
  ASSERT_EQ(runs.index[11], 2u);
  EXPECT_EQ(runs.index.back(), 2u);
  const SelectionRun& first = runs.runs[0];
  const SelectionRun& second = runs.runs[1];
  EXPECT_EQ(first.start, 51);
  EXPECT_EQ(first.end, 55);
  // A context reaches 8 frames beyond its run, here 51 - 8 = 43, but stops before the next run.
  // Both runs share the free frame 56.
  EXPECT_EQ(first.contextStart, 43);
  EXPECT_EQ(first.contextEnd, 56);
  EXPECT_EQ(second.start, 57);
  EXPECT_EQ(second.end, 60);
  EXPECT_EQ(second.contextStart, 56);
  EXPECT_EQ(second.contextEnd, 68);
  // The marks tell per frame whether a run covers it; the gap at frame 56 stays unmarked.
  for (int64_t frame = 0; frame < grid.frames(); ++frame) {
    EXPECT_EQ(runs.marks[size_t(frame)], (frame >= 51 && frame <= 55) || (frame >= 57 && frame <= 60)) << frame;
  }
  // Contexts stop at the grid's ends.
  const SelectionMask edge = maskSelection({boxShape(0, 0.02, 250, 250), boxShape(1.99, 3, 500, 500)}, grid);
  const SelectionRuns edgeRuns = findSelectionRuns(edge, grid);
  ASSERT_EQ(edgeRuns.runs.size(), 2u);
  EXPECT_EQ(edgeRuns.runs[0].contextStart, 0);
  EXPECT_EQ(edgeRuns.runs[1].contextEnd, grid.lastHop + 3);
}

}  // namespace
}  // namespace zent::engine::jobs::spectral
