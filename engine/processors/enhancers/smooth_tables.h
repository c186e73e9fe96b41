// The per-bin tables of the resonance smoother: the neighbourhoods whose
// 1/f-weighted skirts give a bin its reference level, the band weights of
// the processed range, and the soft knee. Building allocates nothing (the
// arrays are sized by the owner); real-time safe.
#pragma once

#include <cstddef>
#include <vector>

namespace zent::dsp::smooth {

// The neighbourhood of each bin for a width in octaves: outer and inner
// bounds and the scales of the lower and upper skirts.
struct Neighbourhood {
  std::vector<int> outerLow, innerLow, innerHigh, outerHigh;
  std::vector<double> lowScale, highScale;

  void resize(int bins);
  // weightSums: prefix sums of the bin weights (bins + 1 values).
  void build(double octaves, const std::vector<double>& weightSums);
  // The reference of bin i: the mean of the two weighted skirt averages of
  // the levels (one alone when the other is empty). weighted: prefix sums of
  // weight x level (bins + 1 values).
  double reference(int i, const std::vector<double>& weighted) const {
    const auto at = [&](int j) { return weighted[static_cast<size_t>(j)]; };
    const size_t k = static_cast<size_t>(i);
    return lowScale[k] * (at(innerLow[k]) - at(outerLow[k])) + highScale[k] * (at(outerHigh[k] + 1) - at(innerHigh[k] + 1));
  }
};

// Weight of each bin (bin k at k x rate / size): 0 at bin 0; rising over
// the half octave centred on low and falling over the one centred on high.
void bandWeights(std::vector<double>& weight, double low, double high, double rate, int size);

// The soft knee: 0 up to 0, y^2 / 6 below 3, y - 1.5 above.
inline double knee(double y) { return y <= 0 ? 0.0 : y < 3 ? y * y / 6 : y - 1.5; }

// Half up: floor(x) + 1 when the fraction is at least 0.5.
int roundHalfUp(double x);

}  // namespace zent::dsp::smooth
