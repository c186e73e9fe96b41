// The Voxolve network's 960-point complex FFT in double precision: a
// recursive mixed-radix decimation in time over the radices 4, 4, 4, 3, 5,
// reading one shared table of twiddles e^(-2 pi i k / 960). Unscaled:
// out[k] = sum over j of in[j] e^(-2 pi i j k / 960). Stateless; any number
// of threads may transform at once with their own arrays.
#pragma once

#include <complex>
#include <vector>

namespace zent::engine::jobs::voxolve {

inline constexpr int kFftSize = 960;

using Twiddles = std::vector<std::complex<double>>;

// 960 values, entry k = (cos(-2 pi k / 960), sin(-2 pi k / 960)) from the C library.
Twiddles makeTwiddles();

// The n-point transform of in[0], in[stride], ... into out[0 .. n-1], n being
// the product of the radices from `depth` on. Callers pass n 960, stride 1,
// depth 0 and two distinct arrays.
void mixedRadixFft(const Twiddles& twiddles, const std::complex<double>* in, std::complex<double>* out, int n,
                   int stride, int depth);

}  // namespace zent::engine::jobs::voxolve
