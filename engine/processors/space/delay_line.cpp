#include "engine/processors/space/delay_line.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace zent::dsp {

int32_t DelayLine::sizeFor(int64_t minimum) {
  constexpr int64_t kLargest = int64_t{1} << 30;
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

double DelayLine::readCubic(double d) const {
  const double whole = std::floor(d);
  const double f = d - whole;
  const int64_t i = static_cast<int64_t>(writeIndex) - static_cast<int64_t>(whole);
  const double y0 = at(i);
  const double y1 = at(i - 1);   // one sample older
  const double ym1 = at(i + 1);  // one sample newer
  const double y2 = at(i - 2);
  const double c1 = 0.5 * (y1 - ym1);
  const double c2 = 2.0 * y1 - 2.5 * y0 + ym1 - 0.5 * y2;
  const double c3 = 1.5 * (y0 - y1) + 0.5 * (y2 - ym1);
  return ((c3 * f + c2) * f + c1) * f + y0;
}

}  // namespace zent::dsp
