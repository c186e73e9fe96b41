/*
 * Sizes and zeroes the ring, whose power-of-two length lets a position wrap with a bit mask.
 */
#include "engine/processors/space/delay_line.h"

#include <algorithm>
#include <stdexcept>

namespace zent::dsp {

int32_t DelayLine::sizeFor(int64_t minimum) {
  constexpr int64_t kLargest = int64_t{1} << 30;
  // Checked before the doubling loop, so n stops at 2^30 or below and fits int32_t.
  if (minimum > kLargest) throw std::length_error("delay line too long");
  int64_t n = 1;
  while (n < minimum) n <<= 1;
  return static_cast<int32_t>(n);
}

void DelayLine::resize(int64_t minimum) {
  const int32_t n = sizeFor(minimum);
  samples.assign(static_cast<size_t>(n), 0.0f);
  size = n;
  mask = n - 1;
  writeIndex = 0;
}

void DelayLine::clear() { std::fill(samples.begin(), samples.end(), 0.0f); }

}  // namespace zent::dsp
