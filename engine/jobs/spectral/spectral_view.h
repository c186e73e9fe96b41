// The spectral job's view: a matrix of levels over time and log frequency.
//
// Columns split [from, to) evenly; each column analyses 1 to 8 windowed frames
// (4096 points, 8192 above 70000 Hz) centred in equal parts of it, and keeps
// per bin the loudest channel-mean power. Rows are log-spaced bands from low
// to high; a cell is the loudest bin of its band (or, for a band holding no
// bin, the value interpolated at its geometric centre) in dB against a
// full-scale sine, 10 log10(P 16 / N^2 + 1e-30), so silence reads -300.
// The result is rows x columns floats, row 0 the highest band, index
// row * columns + column. Positions far outside the recording read silence.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace zent::engine::jobs::spectral {

struct ViewRequest {
  double from = 0;  // first sample of the span (any finite value)
  double to = 0;    // end of the span, above from
  int32_t columns = 1;
  int32_t rows = 1;
  double low = 20;  // Hz, above 0
  double high = 0;  // Hz, above low, at most half the rate
};

// channels: 1 or 2 of one length. Reports progress (c + 1) / C after every
// 64th column.
std::vector<float> computeSpectralView(const std::vector<std::vector<float>>& channels, const ViewRequest& request,
                                       const std::function<void(double)>& progress, double rate);

}  // namespace zent::engine::jobs::spectral
