// The look-ahead smoothing's step of one sample, inline, for the loops that
// run it beside other chains of the same samples (the compressor's ballistics
// and two-pole smoothing, comp_gain.cpp). Include it only where those loops
// are: it needs SSE2.
#pragma once

#include "engine/processors/channel/comp_lookahead.h"

#include <algorithm>
#include <cstddef>

#include <emmintrin.h>

namespace zent::dsp {

struct CompLookAhead::Run {
  double* values;
  double* times;
  // four sums a position: the first and third, then the second and fourth
  double* sums;
  std::size_t at;  // where the sums at p start: 4 p
  int head, tail, quiet;
  bool active, unordered;
  __m128d direct0, averaged0;  // the pairs at p
  // the newest value and the oldest one with its time, as the deque holds
  // them while it is not empty
  double back, front, frontTime;
};

__attribute__((always_inline)) inline CompLookAhead::Run CompLookAhead::runOf(int channel) {
  Channel& c = channels_[channel];
  double* sums = c.sums.data();
  return {c.values.data() + kMirrored,
          c.times.data(),
          sums,
          4 * static_cast<std::size_t>(c.p),
          c.head,
          c.tail,
          c.quiet,
          c.active,
          c.unordered,
          _mm_loadu_pd(sums + 4 * c.p),
          _mm_loadu_pd(sums + 4 * c.p + 2),
          c.values[static_cast<size_t>(kMirrored + ((c.tail - 1) & mask_))],
          c.values[static_cast<size_t>(kMirrored + c.head)],
          c.times[static_cast<size_t>(c.head)]};
}

__attribute__((always_inline)) inline void CompLookAhead::keep(const Run& r, int channel) {
  Channel& c = channels_[channel];
  c.head = r.head;
  c.tail = r.tail;
  c.p = static_cast<int>(r.at / 4);
  c.quiet = r.quiet;
  c.active = r.active;
  c.unordered = r.unordered;
}

// A value into its place, and into the place's mirror below 0 for the last
// kMirrored places.
__attribute__((always_inline)) inline void CompLookAhead::put(double* values, int i, double v) const {
  values[i] = v;
  if (i >= mirroredFrom_) [[unlikely]] values[i - capacity_] = v;
}

// The values at or below g leave the back of a deque one by one.
__attribute__((always_inline)) inline void CompLookAhead::popBack(Run& c, double g) const {
  while (c.tail != c.head && c.values[(c.tail - 1) & mask_] <= g) c.tail = (c.tail - 1) & mask_;
}

// The running maximum over the window w (a deque of values and times) and
// the double moving averages of length l below it: of the distance to the
// maximum (sums 0 and 1) and of that distance relative to it (sums 2 and 3).
__attribute__((always_inline)) inline double CompLookAhead::smoothStep(Run& c, double g, const Step& s) const {
  double* values = c.values;
  double* times = c.times;
  if (g == 0.0 && !c.active) {
    c.head = 0;
    c.tail = 1;
    values[0] = c.back = c.front = 0.0;
    times[0] = c.frontTime = s.now;
    if (counted_) {
      for (int k = capacity_ - kBelow; k < capacity_; ++k) put(values, k, kGone);
    }
    c.unordered = !counted_;
    return 0.0;
  }
  // The values at or below g leave from the back: none when g is below the
  // back (every sample while the reduction falls). While no NaN is in it the
  // deque falls strictly from front to back, so they are those of the
  // newest nine that compare at or below g, counted without jumps: the back
  // from the local, the eight below it from two-value reads (never of the
  // value the last sample stored; below place 0 they read the mirrored
  // places). The places below the front hold NaN, which never compares. Any
  // more leave one by one, and every one does once a NaN may be in the
  // deque (until it goes idle), or without counted_.
  const int at = c.tail;
  if (g < c.back) {
    // none leaves
  } else if (!c.unordered) [[likely]] {
    const double* below = values + at - 1 - kBelow;
    const __m128d gg = _mm_set1_pd(g);
    const auto atOrBelow = [&](int k) { return _mm_castpd_si128(_mm_cmple_pd(_mm_loadu_pd(below + k), gg)); };
    const __m128i masks = _mm_add_epi64(_mm_add_epi64(atOrBelow(0), atOrBelow(2)),
                                        _mm_add_epi64(atOrBelow(4), atOrBelow(6)));
    const __m128i sums = _mm_add_epi64(masks, _mm_castpd_si128(_mm_cmple_sd(_mm_set_sd(c.back), gg)));
    const int run = -static_cast<int>(_mm_cvtsi128_si64(_mm_add_epi64(sums, _mm_unpackhi_epi64(sums, sums))));
    c.tail = (at - run) & mask_;
    if (run == kBelow + 1) popBack(c, g);
    // a NaN g, below no back, comes this way; once it is in, the deque
    // is unordered (and takes the branch below)
    c.unordered = g != g;
  } else {
    popBack(c, g);
  }
  // g joins at the back, and is the front too when the deque emptied
  const bool alone = c.tail == c.head;
  put(values, c.tail, g);
  times[c.tail] = s.now;
  c.tail = (c.tail + 1) & mask_;
  c.back = g;
  c.front = alone ? g : c.front;
  c.frontTime = alone ? s.now : c.frontTime;
  if (c.frontTime <= s.expiry) {
    while (c.head != c.tail && times[c.head] <= s.expiry) {
      if (counted_) put(values, c.head, kGone);
      c.head = (c.head + 1) & mask_;
    }
    c.front = values[c.head];
    c.frontTime = times[c.head];
  }
  const double m = c.front;

  // The sums move by m - g and (m - g) / m while m > 0, else by zeros.
  // (4 p's and 4 l's wrap under the same mask 4 J - 1)
  const std::size_t mask = sumsMask_;
  c.at = (c.at + 4) & mask;
  double* here = c.sums + c.at;
  const double* old = c.sums + ((c.at - 4 * static_cast<std::size_t>(s.l)) & mask);
  const __m128d inverseL = _mm_set1_pd(s.inverseL);
  const auto advance = [&](__m128d d) {
    c.direct0 = _mm_add_pd(c.direct0, d);
    _mm_storeu_pd(here, c.direct0);
    c.averaged0 = _mm_add_pd(c.averaged0, _mm_mul_pd(_mm_sub_pd(c.direct0, _mm_loadu_pd(old)), inverseL));
    _mm_storeu_pd(here + 2, c.averaged0);
  };
  if (m > 0.0) {
    const double r = m - g;
    advance(_mm_unpacklo_pd(_mm_set_sd(r), _mm_set_sd(r / m)));
    // a in the low lane; b's factor in the high one
    const __m128d ab = _mm_mul_pd(_mm_sub_pd(c.averaged0, _mm_loadu_pd(old + 2)), inverseL);
    const __m128d mm = _mm_set1_pd(m);
    const __m128d b = _mm_mul_sd(_mm_unpackhi_pd(ab, ab), mm);
    c.quiet = 0;
    c.active = true;
    // std::min(a, b) is (b < a) ? b : a, and std::max(0.0, x) is
    // (0 < x) ? x : 0: minsd and maxsd with these operand orders
    return _mm_cvtsd_f64(_mm_max_sd(_mm_sub_sd(mm, _mm_min_sd(b, ab)), _mm_setzero_pd()));
  }
  advance(_mm_setzero_pd());
  if (c.quiet < 2 * capacity_) ++c.quiet;
  c.active = m != 0.0 || c.quiet < 2 * capacity_;
  return m;
}

}  // namespace zent::dsp
