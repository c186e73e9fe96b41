// A ring of single-precision samples whose length is a power of two: the
// delay memory of the space processors (reverb, echo, modulation effects,
// multitap delay).
//
// Distances count from the next write: before a write, tap(d) is the sample
// written d samples before the one about to be written, so tap(1) is the
// newest. Writing stores the sample rounded to float at writeIndex and then
// advances writeIndex by one modulo the size.
//
// resize allocates (it may let std::bad_alloc or std::length_error out);
// every other call is real-time safe. A line that was never sized has size
// 0 and must not be read or written.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zent::dsp {

// The samples the long lines of the echo and the multitap reach at a rate:
// 4.2 s and a margin.
inline int64_t longLineReach(double rate) { return static_cast<int64_t>(std::ceil(4.2 * rate)) + 4; }

struct DelayLine {
  std::vector<float> samples;
  int32_t size = 0;
  int32_t mask = -1;
  int32_t writeIndex = 0;

  // The smallest power of two at least `minimum` (and at least 1); throws
  // std::length_error when that exceeds 2^30 samples.
  static int32_t sizeFor(int64_t minimum);
  // The bytes resize(minimum) holds.
  static size_t bytesFor(int64_t minimum) { return static_cast<size_t>(sizeFor(minimum)) * sizeof(float); }

  // Sizes the ring to sizeFor(minimum) samples, all zero, write index 0.
  void resize(int64_t minimum);

  // Zeroes every sample; the size and write index stay.
  void clear();

  void write(double x) {
    samples[static_cast<uint32_t>(writeIndex)] = static_cast<float>(x);
    writeIndex = (writeIndex + 1) & mask;
  }

  // The sample at an absolute position, masked into the ring.
  double at(int64_t position) const { return samples[static_cast<uint32_t>(position & mask)]; }

  // The sample written d samples before the next write.
  double tap(int64_t d) const { return at(static_cast<int64_t>(writeIndex) - d); }

  // Four-point cubic (Catmull-Rom) reading at a fractional distance d >= 0
  // from the next write, between tap(floor d) and tap(floor d + 1).
  double readCubic(double d) const { return readCubicAt(writeIndex, d); }
  // The same reading at distance d from an absolute position instead of the
  // next write.
  double readCubicAt(int64_t position, double d) const {
    const auto whole = static_cast<int64_t>(d);  // d >= 0: truncation is floor
    const double f = d - static_cast<double>(whole);
    const int64_t i = position - whole;
    const double y0 = at(i);
    const double y1 = at(i - 1);   // one sample older
    const double ym1 = at(i + 1);  // one sample newer
    const double y2 = at(i - 2);
    const double c1 = 0.5 * (y1 - ym1);
    const double c2 = 2.0 * y1 - 2.5 * y0 + ym1 - 0.5 * y2;
    const double c3 = 1.5 * (y0 - y1) + 0.5 * (y2 - ym1);
    return ((c3 * f + c2) * f + c1) * f + y0;
  }
};

}  // namespace zent::dsp
