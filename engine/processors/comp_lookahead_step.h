// The look-ahead smoothing's step of one sample, inline, for the loops that
// run it beside other chains of the same samples (the compressor's ballistics
// and two-pole smoothing, comp_gain.cpp). Include it only where those loops
// are: it needs SSE2.
#pragma once

#include "engine/processors/comp_lookahead.h"

#include <algorithm>
#include <bit>

#include <emmintrin.h>

namespace zent::dsp {

struct CompLookAhead::Run {
  double* values;
  double* times;
  double* direct;    // the first and third sums, in pairs
  double* averaged;  // the second and fourth
  int head, tail, p, quiet;
  bool active;
  __m128d direct0, averaged0;  // the pairs at p
  // the newest value and the oldest one with its time, as the deque holds
  // them while it is not empty
  double back, front, frontTime;
};

__attribute__((always_inline)) inline CompLookAhead::Run CompLookAhead::runOf(int channel) {
  Channel& c = channels_[channel];
  double* direct = c.sums.data();
  double* averaged = direct + 2 * capacity_;
  return {c.values.data(),
          c.times.data(),
          direct,
          averaged,
          c.head,
          c.tail,
          c.p,
          c.quiet,
          c.active,
          _mm_loadu_pd(direct + 2 * c.p),
          _mm_loadu_pd(averaged + 2 * c.p),
          c.values[static_cast<size_t>((c.tail - 1) & mask_)],
          c.values[static_cast<size_t>(c.head)],
          c.times[static_cast<size_t>(c.head)]};
}

__attribute__((always_inline)) inline void CompLookAhead::keep(const Run& r, int channel) {
  Channel& c = channels_[channel];
  c.head = r.head;
  c.tail = r.tail;
  c.p = r.p;
  c.quiet = r.quiet;
  c.active = r.active;
}

// The running maximum over the window w (a deque of values and times) and
// the double moving averages of length l below it: of the distance to the
// maximum (sums 0 and 1) and of that distance relative to it (sums 2 and 3).
__attribute__((always_inline)) inline double CompLookAhead::smoothStep(Run& c, double g, const Step& s) const {
  double* values = c.values;
  double* times = c.times;
  const double now = s.now;
  if (g == 0.0 && !c.active) {
    c.head = 0;
    c.tail = 1;
    values[0] = c.back = c.front = 0.0;
    times[0] = c.frontTime = now;
    return 0.0;
  }
  // The values at or below g leave from the back: up to four of them
  // counted without jumps (the run of them from the back, no longer than
  // the deque), any more one by one.
  const int size = (c.tail - c.head) & mask_;
  const int at = c.tail;
  const unsigned below = static_cast<unsigned>(c.back <= g) |
                         static_cast<unsigned>(values[(at - 2) & mask_] <= g) << 1 |
                         static_cast<unsigned>(values[(at - 3) & mask_] <= g) << 2 |
                         static_cast<unsigned>(values[(at - 4) & mask_] <= g) << 3;
  const int run = std::min(std::countr_one(below), size);
  c.tail = (at - run) & mask_;
  if (run == 4) {
    while (c.tail != c.head && values[(c.tail - 1) & mask_] <= g) c.tail = (c.tail - 1) & mask_;
  }
  // g joins at the back, and is the front too when the deque emptied
  const bool alone = c.tail == c.head;
  values[c.tail] = g;
  times[c.tail] = now;
  c.tail = (c.tail + 1) & mask_;
  c.back = g;
  c.front = alone ? g : c.front;
  c.frontTime = alone ? now : c.frontTime;
  if (c.frontTime <= s.expiry) {
    while (c.head != c.tail && times[c.head] <= s.expiry) c.head = (c.head + 1) & mask_;
    c.front = values[c.head];
    c.frontTime = times[c.head];
  }
  const double m = c.front;

  // m - g and (m - g) / m while m > 0, else zeros (x / 1 is x)
  const __m128d positive = _mm_cmpgt_pd(_mm_set1_pd(m), _mm_setzero_pd());
  const __m128d d = _mm_and_pd(positive, _mm_div_pd(_mm_set1_pd(m - g), _mm_set_pd(m, 1.0)));
  const int p = (c.p + 1) & mask_;
  const int old = (p - s.l) & mask_;
  c.p = p;
  const __m128d inverseL = _mm_set1_pd(s.inverseL);
  c.direct0 = _mm_add_pd(c.direct0, d);
  _mm_storeu_pd(c.direct + 2 * p, c.direct0);
  c.averaged0 = _mm_add_pd(c.averaged0, _mm_mul_pd(_mm_sub_pd(c.direct0, _mm_loadu_pd(c.direct + 2 * old)), inverseL));
  _mm_storeu_pd(c.averaged + 2 * p, c.averaged0);
  if (m > 0.0) {
    const __m128d ab = _mm_mul_pd(_mm_sub_pd(c.averaged0, _mm_loadu_pd(c.averaged + 2 * old)), inverseL);
    const double a = _mm_cvtsd_f64(ab);
    const double b = _mm_cvtsd_f64(_mm_unpackhi_pd(ab, ab)) * m;
    c.quiet = 0;
    c.active = true;
    // std::max(0.0, x) is (0 < x) ? x : 0, which maxsd gives with x first
    return _mm_cvtsd_f64(_mm_max_sd(_mm_set_sd(m - std::min(a, b)), _mm_setzero_pd()));
  }
  if (c.quiet < 2 * capacity_) ++c.quiet;
  c.active = m != 0.0 || c.quiet < 2 * capacity_;
  return m;
}

}  // namespace zent::dsp
