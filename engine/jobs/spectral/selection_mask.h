// The spectral edit's grid, and the selection laid onto it.
//
// Grid: hop H = 512 (1024 above 70000 Hz), frames of N = 4H, bins K = N/2 + 1.
// Frame j (0 to J + 3, J = floor((L - 1) / H)) starts at sample (j - 3) H and
// is timed at its centre, (j - 1) H / rate seconds, so every sample lies in
// exactly four frames.
//
// The selection covers grid frames A to Z (the region; row i is frame A + i).
// Each shape, at each harmonic, sets the cells of its frame window and bin
// range that it covers: a box its rectangle, a brush the ellipses of its radii
// swept along its polyline in (time, log2 frequency), a lasso the inside of its
// outline there by the even-odd rule. The mask is the union. A selected cell
// weighs 4 to 16, the 3 x 3 neighbourhood's mask with weights 4 (itself), 2
// (one row or one bin away) and 1 (diagonal). Each bin's consecutive weighted
// rows form runs, each with up to 8 context frames either side that stop
// short of the bin's other runs and the grid's ends.
//
// Values of any size (times of 1e300 s, frequencies past the rate) are bounded
// in double before they become frame or bin numbers.
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

#include "engine/jobs/spectral/spectral_selection.h"

namespace zent::engine::jobs::spectral {

struct SelectionGrid {
  double rate = 0;
  int64_t hop = 0;       // H
  int64_t size = 0;      // N
  int64_t bins = 0;      // K
  int64_t lastHop = 0;   // J
  int64_t frames() const { return lastHop + 4; }
  double binWidth() const { return rate / double(size); }
};

// length: at least 1 sample.
SelectionGrid makeSelectionGrid(double rate, int64_t length);

struct SelectionMask {
  int64_t first = 0;  // A
  int64_t last = -1;  // Z; below first when nothing is selected
  int64_t bins = 0;   // K
  std::vector<double> times;     // T[i], per region row
  std::vector<uint8_t> cells;    // rows x bins, 1 selected
  std::vector<uint8_t> weights;  // rows x bins, 0 to 16
  bool empty() const { return last < first; }
  int64_t rows() const { return empty() ? 0 : last - first + 1; }
};

// The region, the cells and their weights.
SelectionMask maskSelection(const std::vector<SpectralShape>& shapes, const SelectionGrid& grid);

struct SelectionRun {
  int32_t bin = 0;
  int64_t start = 0, end = 0;             // grid frames of the run
  int64_t contextStart = 0, contextEnd = 0;
  int64_t beforeFrames = 0, afterFrames = 0;
  double beforePower[2] = {};
  double afterPower[2] = {};
  double coherenceMagnitude[2] = {};
  std::complex<double> coherenceSum[2] = {};
  std::complex<double> lastBefore[2] = {};
  std::complex<double> advanceBefore[2] = {};
  std::complex<double> firstAfter[2] = {};
  std::complex<double> advanceAfter[2] = {};
  std::complex<double> phaseFromBefore[2] = {};
  std::complex<double> phaseFromAfter[2] = {};
  bool hasAdvanceBefore = false;
  bool hasAdvanceAfter = false;
};

struct SelectionRuns {
  std::vector<SelectionRun> runs;  // bin by bin, in time order within a bin
  std::vector<size_t> index;       // K + 1: bin k's runs are index[k] .. index[k + 1] - 1
  std::vector<uint8_t> marks;      // per grid frame, 1 when a run holds it
};

SelectionRuns findSelectionRuns(const SelectionMask& mask, const SelectionGrid& grid);

}  // namespace zent::engine::jobs::spectral
