// Reading a float channel at evenly spaced fractional positions through a
// Kaiser-windowed sinc (16 zero crossings each side, beta 10), the resampler
// of the stretch engine and the clip mix.
//
// Output sample i is the channel at position start + i * step. Positions
// outside 0 .. length - 1 read as silence: every output divides by the sum of
// all the kernel weights in reach, those outside the channel included, so the
// gain is 1 at any fraction and the channel's edges fade as if it were padded
// with zeros. Reading faster than one sample per sample (|step| > 1) lowers
// the cutoff to 1/|step| and widens the reach to 16 |step| samples each side,
// so each output costs about 32 |step| + 1 taps: the caller bounds the step.
// Step exactly 1 at a whole start is a plain copy.
//
// Positions are formed in double and checked before any index is made: an
// output whose reach lies wholly outside the channel (a non-finite position
// included) is 0 without looping.
//
// The kernel is one table built on first use (thread-safe; a build that
// throws is tried again by the next call) and kept for the process. Nothing
// else is kept; reads allocate nothing once the table exists.
#pragma once

#include <cstddef>
#include <vector>

namespace zent::engine::jobs {

// 8194 entries: entry i is the kernel at x = i / 512 for i <= 8192, entry 8193 is 0.
const std::vector<double>& interpolationKernel();

// Writes out[0 .. count - 1] from values[0 .. length - 1].
void readInterpolated(const float* values, size_t length, size_t count, float* out, double step, double start);

}  // namespace zent::engine::jobs
