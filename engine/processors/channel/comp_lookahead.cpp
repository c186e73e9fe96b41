#include "engine/processors/channel/comp_lookahead.h"

#include "engine/processors/channel/comp_lookahead_step.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <new>

#include <immintrin.h>

#include "engine/foundations/maths/kernels.h"

namespace zent::dsp {

// The analysis and the smoothing do their two bands, or two of their sums,
// in the lanes of one SSE2 register: each lane does the scalar formula's
// operations in its order, so the values are the scalar ones.
namespace {
using V = __m128d;
V all(double x) { return _mm_set1_pd(x); }
V pick(V mask, V yes, V no) { return _mm_or_pd(_mm_and_pd(mask, yes), _mm_andnot_pd(mask, no)); }
// tiny of each lane
V tinyOf(V x, double limit) { return _mm_andnot_pd(_mm_cmplt_pd(_mm_andnot_pd(all(-0.0), x), all(limit)), x); }
double high(V x) { return _mm_cvtsd_f64(_mm_unpackhi_pd(x, x)); }

double samplesOf(double seconds, double rate) { return std::floor(seconds * rate + 0.5); }
}  // namespace

namespace {
// The deque's ring for windows of up to 58 ms: a power of two.
int ringCapacity(double rate) {
  int capacity = 1;
  while (capacity < samplesOf(0.058, rate) + 2.0) capacity *= 2;
  return capacity;
}
// The longest of the window lengths the table of reciprocals covers.
double longestLength(double rate) {
  return std::max(
      {samplesOf(0.0045, rate), samplesOf(0.02, rate), samplesOf(0.05, rate), std::max(1.0, samplesOf(0.0005, rate))});
}
}  // namespace

size_t CompLookAhead::bytesFor(double rate) {
  const size_t capacity = static_cast<size_t>(ringCapacity(rate));
  return (static_cast<size_t>(longestLength(rate)) + 1) * sizeof(Length) +
         std::tuple_size_v<decltype(channels_)> * (kMirrored + 6 * capacity) * sizeof(double);
}

bool CompLookAhead::prepare(double rate, std::string& error) {
  wDefault_ = samplesOf(0.0045, rate);
  wMax_ = samplesOf(0.058, rate);
  wLong_ = samplesOf(0.02, rate);
  tRecent_ = samplesOf(0.05, rate);
  lMin_ = std::max(1.0, samplesOf(0.0005, rate));
  bandAlpha_ = 1.0 - std::exp(-1570.7963267948965 / rate);
  envelopePole_ = std::exp(-1.0 / (0.1 * rate));
  capacity_ = ringCapacity(rate);
  // W is never below wDefault, so at one or more the newest value never
  // expires and the deque never empties
  counted_ = capacity_ >= 2 * kMirrored && wDefault_ >= 1.0;
  mask_ = capacity_ - 1;
  mirroredFrom_ = capacity_ - kMirrored;
  sumsMask_ = 4 * static_cast<std::size_t>(capacity_) - 1;
  try {
    lengths_.resize(static_cast<size_t>(longestLength(rate)) + 1);
    for (size_t l = 0; l < lengths_.size(); ++l) lengths_[l] = {1.0 / static_cast<double>(l), static_cast<int64_t>(l)};
    for (Channel& c : channels_) {
      c.values.assign(static_cast<size_t>(kMirrored + capacity_), counted_ ? kGone : 0.0);
      c.times.assign(static_cast<size_t>(capacity_), 0.0);
      c.sums.assign(static_cast<size_t>(capacity_) * 4, 0.0);
    }
  } catch (const std::bad_alloc&) {
    error = "not enough memory for the look-ahead smoothing";
    return false;
  }
  reset();
  return true;
}

void CompLookAhead::reset() {
  Onsets& a = o_;
  a.now = a.s1 = a.s2 = a.s3 = a.s4 = a.e1 = a.e2 = a.e3 = 0.0;
  a.w = a.l = wDefault_;
  a.inverseL = a.l > 0.0 ? 1.0 / a.l : 1.0;
  for (Band& b : bands_) b = {0.0, -1e15, wDefault_, wDefault_};
  for (Channel& c : channels_) {
    c.head = c.tail = 0;
    if (counted_) std::fill(c.values.begin(), c.values.end(), kGone);
    std::fill(c.sums.begin(), c.sums.end(), 0.0);
    c.p = 0;
    c.quiet = 2 * capacity_;
    c.active = false;
    c.unordered = !counted_;
  }
}

// s1 and s3, s2 and s4, e1 and e3, and whether the bands' flags are set
// (masks).
struct CompLookAhead::Lanes {
  V first, second, envelopes, flags;
};

CompLookAhead::Lanes CompLookAhead::lanesOf(const Onsets& a) const {
  return {_mm_set_pd(a.s3, a.s1), _mm_set_pd(a.s4, a.s2), _mm_set_pd(a.e3, a.e1),
          _mm_cmpneq_pd(_mm_set_pd(bands_[1].flag, bands_[0].flag), _mm_setzero_pd())};
}

void CompLookAhead::keepLanes(const Lanes& b, Onsets& a) {
  a.s1 = _mm_cvtsd_f64(b.first);
  a.s3 = high(b.first);
  a.s2 = _mm_cvtsd_f64(b.second);
  a.s4 = high(b.second);
  a.e1 = _mm_cvtsd_f64(b.envelopes);
  a.e3 = high(b.envelopes);
}

// A band's onset: its flag rises, its time, window and length follow the
// interval since its previous onset.
void CompLookAhead::onset(double now, Band& band) const {
  band.flag = 1.0;
  const double interval = now - band.time;
  band.time = now;
  if (interval > tRecent_) {
    band.w = band.l = wLong_;
  } else {
    band.w = std::clamp(std::ceil(1.15 * interval), wDefault_, wMax_);
    band.l = std::max(lMin_, interval);
  }
}

// The bands whose flag moves (bit 0 the first, bit 1 the second): a set
// flag falls, a clear one rises at an onset.
void CompLookAhead::onsets(double now, int moved) {
  for (int i = 0; i < 2; ++i) {
    if ((moved & (1 << i)) == 0) continue;
    Band& band = bands_[static_cast<size_t>(i)];
    if (band.flag != 0.0) {
      band.flag = 0.0;
    } else {
      onset(now, band);
    }
  }
}

// The band filters, envelopes and onset flags over n samples: the samples
// whose flags move go into at, their bits into moved; returns how many.
// The flags' onsets and falls are left to windowsOver (a flag moves by
// turning over).
int CompLookAhead::bandsOver(Onsets& a, const double* left, const double* right, int n, int* at,
                             int* moved) const {
  Lanes b = lanesOf(a);
  const V alpha = all(bandAlpha_), pole = all(envelopePole_);
  const double envelopePole = envelopePole_;
  double e2 = a.e2;
  int count = 0;
  for (int l = 0; l < n; ++l) {
    const V x = _mm_set_pd(left[l] - right[l], left[l] + right[l]);
    // The flushes (of the filters below 1e-18, of the envelopes below
    // 1e-30) are taken in a jump, out of the chains from one sample to the
    // next: a playing side chain never needs them. The envelopes are never
    // negative, so they are compared as they are.
    const V first = _mm_add_pd(b.first, _mm_mul_pd(_mm_sub_pd(x, b.first), alpha));
    V second = _mm_add_pd(b.second, _mm_mul_pd(_mm_sub_pd(first, b.second), alpha));
    V v = _mm_andnot_pd(all(-0.0), second);
    // env < v ? v : env pole
    V envelopes = pick(_mm_cmplt_pd(b.envelopes, v), v, _mm_mul_pd(b.envelopes, pole));
    const V firstTiny = _mm_cmplt_pd(_mm_andnot_pd(all(-0.0), first), all(1e-18));
    const V secondTiny = _mm_cmplt_pd(v, all(1e-18));
    const V envelopesTiny = _mm_cmplt_pd(envelopes, all(1e-30));
    if (_mm_movemask_pd(_mm_or_pd(_mm_or_pd(firstTiny, secondTiny), envelopesTiny)) != 0) [[unlikely]] {
      const V flushed = _mm_andnot_pd(firstTiny, first);
      second = tinyOf(_mm_add_pd(b.second, _mm_mul_pd(_mm_sub_pd(flushed, b.second), alpha)), 1e-18);
      v = _mm_andnot_pd(all(-0.0), second);
      envelopes = pick(_mm_cmplt_pd(b.envelopes, v), v, _mm_mul_pd(b.envelopes, pole));
      envelopes = _mm_andnot_pd(_mm_cmplt_pd(envelopes, all(1e-30)), envelopes);
      b.first = flushed;
    } else {
      b.first = first;
    }
    b.second = second;
    b.envelopes = envelopes;
    const double level = std::max(std::fabs(left[l]), std::fabs(right[l]));
    e2 = e2 < level ? level : e2 * envelopePole;
    e2 = e2 < 1e-30 ? 0.0 : e2;
    // a set flag falls when s < -0.4 e; a clear one rises when s > 0.4 e
    // and e > 1e-6 and e > 0.03 e2 (e > the larger of those, 0.03 e2 taken
    // when it is not a number)
    const V s = b.second, e = b.envelopes;
    const V falls = _mm_cmplt_pd(s, _mm_mul_pd(all(-0.4), e));
    const V floor = _mm_max_sd(_mm_set_sd(1e-6), _mm_set_sd(0.03 * e2));
    const V rises = _mm_and_pd(_mm_cmpgt_pd(s, _mm_mul_pd(all(0.4), e)),
                               _mm_cmpgt_pd(e, _mm_unpacklo_pd(floor, floor)));
    const V turns = pick(b.flags, falls, rises);
    b.flags = _mm_xor_pd(b.flags, turns);
    const int bits = _mm_movemask_pd(turns);
    at[count] = l;
    moved[count] = bits;
    count += static_cast<int>(bits != 0);
  }
  a.e2 = e2;
  keepLanes(b, a);
  return count;
}

// The AVX2 form keeps the four filters in one register, (s1, s3, s2, s4):
// a step takes the first stage to sample l and the second to sample l - 1,
// whose input (the first stage's value at l - 1) is the register's low half
// before the step. The envelopes are (e2, e2, e1, e3), e2 following the
// level by the same formula, so that the bands' envelopes sit beside their
// second stages. Each lane does the scalar operations in their order.
namespace {
using W = __m256d;

// The filters' step with the input x of the first stage, flushed below
// 1e-18 (in a jump, as in bandsOver); size gets the magnitudes.
__attribute__((target("avx2"), always_inline)) inline W filtersStep(W s, V x, W alpha, W& size) {
  const W input = _mm256_insertf128_pd(_mm256_castpd128_pd256(x), _mm256_castpd256_pd128(s), 1);
  W t = _mm256_add_pd(s, _mm256_mul_pd(_mm256_sub_pd(input, s), alpha));
  size = _mm256_andnot_pd(_mm256_set1_pd(-0.0), t);
  const W tiny = _mm256_cmp_pd(size, _mm256_set1_pd(1e-18), _CMP_LT_OQ);
  if (_mm256_movemask_pd(tiny) != 0) [[unlikely]] {
    t = _mm256_andnot_pd(tiny, t);
    size = _mm256_andnot_pd(tiny, size);
  }
  return t;
}

// A sample's left and right, each in both lanes.
struct Pair {
  V left, right;
};
__attribute__((target("avx2"), always_inline)) inline Pair pairAt(const double* left, const double* right, int l) {
  return {_mm_loaddup_pd(left + l), _mm_loaddup_pd(right + l)};
}
// (left + right, left - right)
__attribute__((target("avx2"), always_inline)) inline V inputOf(Pair p) {
  return _mm_add_pd(p.left, _mm_xor_pd(p.right, _mm_set_pd(-0.0, 0.0)));
}
// the larger magnitude, in both lanes (std::max's choice)
__attribute__((target("avx2"), always_inline)) inline V levelOf(Pair p) {
  const V magnitude = _mm_set1_pd(-0.0);
  return _mm_max_pd(_mm_andnot_pd(magnitude, p.right), _mm_andnot_pd(magnitude, p.left));
}

// The envelopes and the flags of the sample whose second stage s (its
// magnitudes in size) has just given, the flags in the high half; returns
// the flags' moves.
__attribute__((target("avx2"), always_inline)) inline int flagsStep(W s, W size, V level, W pole, W& envelopes,
                                                                    W& flags) {
  // env < v ? v : env pole, flushed below 1e-30 (never negative)
  const W v = _mm256_blend_pd(_mm256_castpd128_pd256(level), size, 0b1100);
  W e = _mm256_blendv_pd(_mm256_mul_pd(envelopes, pole), v, _mm256_cmp_pd(envelopes, v, _CMP_LT_OQ));
  const W tiny = _mm256_cmp_pd(e, _mm256_set1_pd(1e-30), _CMP_LT_OQ);
  if (_mm256_movemask_pd(tiny) != 0) [[unlikely]] e = _mm256_andnot_pd(tiny, e);
  envelopes = e;
  // the flags as bandsOver moves them, in the high half (the low half's
  // lanes are worked out and not used)
  const W falls = _mm256_cmp_pd(s, _mm256_mul_pd(_mm256_set1_pd(-0.4), e), _CMP_LT_OS);
  const W scaled = _mm256_mul_pd(_mm256_set1_pd(0.03), e);
  const W floor = _mm256_max_pd(_mm256_set1_pd(1e-6), _mm256_permute2f128_pd(scaled, scaled, 0x00));
  const W rises = _mm256_and_pd(_mm256_cmp_pd(s, _mm256_mul_pd(_mm256_set1_pd(0.4), e), _CMP_GT_OS),
                                _mm256_cmp_pd(e, floor, _CMP_GT_OS));
  const W turns = _mm256_blendv_pd(rises, falls, flags);
  flags = _mm256_xor_pd(flags, turns);
  return _mm256_movemask_pd(turns) >> 2;
}
}  // namespace

__attribute__((target("avx2"))) int CompLookAhead::bandsOverAvx2(Onsets& a, const double* left, const double* right,
                                                                  int n, int* at, int* moved) const {
  if (n <= 0) return 0;
  const W alpha = _mm256_set1_pd(bandAlpha_), pole = _mm256_set1_pd(envelopePole_);
  W s = _mm256_setr_pd(a.s1, a.s3, a.s2, a.s4);
  W envelopes = _mm256_setr_pd(a.e2, a.e2, a.e1, a.e3);
  W flags = _mm256_cmp_pd(_mm256_setr_pd(0.0, 0.0, bands_[0].flag, bands_[1].flag), _mm256_setzero_pd(), _CMP_NEQ_UQ);
  W size;
  // sample 0's first stage, the second stage's values kept
  Pair p = pairAt(left, right, 0);
  s = _mm256_blend_pd(filtersStep(s, inputOf(p), alpha, size), s, 0b1100);
  V level = levelOf(p);
  int count = 0;
  for (int l = 1; l < n; ++l) {
    p = pairAt(left, right, l);
    s = filtersStep(s, inputOf(p), alpha, size);
    const int bits = flagsStep(s, size, level, pole, envelopes, flags);
    level = levelOf(p);
    at[count] = l - 1;
    moved[count] = bits;
    count += static_cast<int>(bits != 0);
  }
  // the last sample's second stage, the first stage's values kept
  s = _mm256_blend_pd(s, filtersStep(s, _mm256_castpd256_pd128(s), alpha, size), 0b1100);
  const int bits = flagsStep(s, size, level, pole, envelopes, flags);
  at[count] = n - 1;
  moved[count] = bits;
  count += static_cast<int>(bits != 0);
  alignas(32) double keep[4];
  _mm256_store_pd(keep, s);
  a.s1 = keep[0];
  a.s3 = keep[1];
  a.s2 = keep[2];
  a.s4 = keep[3];
  _mm256_store_pd(keep, envelopes);
  a.e2 = keep[0];
  a.e1 = keep[2];
  a.e3 = keep[3];
  return count;
}

// The band whose latest onset is at most tRecent old and whose length is
// the longer gives W and L's targets (the default window and length when
// none is). A band stays recent to its time + tRecent (the values are whole
// numbers, so the sums are exact) and an old band stays old.
CompLookAhead::Targets CompLookAhead::targetsAt(double now) const {
  const Band& one = bands_[0];
  const Band& two = bands_[1];
  Targets t{wDefault_, 0.0, INFINITY};
  if (one.time >= now - tRecent_) {
    t = {one.w, one.l, one.time + tRecent_};
  }
  if (two.time >= now - tRecent_) {
    t.until = std::min(t.until, two.time + tRecent_);
    if (two.l > t.l) {
      t.w = two.w;
      t.l = two.l;
    }
  }
  if (t.l == 0.0) t.l = wDefault_;
  return t;
}

// n samples of W and L stepping toward their targets: W falls by one a
// sample to its target and takes a higher one at once, L moves by one a
// sample until it is there. W, L and their targets are whole numbers, so
// W's step is max(W - 1, target) and L's an integer's; the clock and W
// share a register, from which a step's first half (now, now - W) comes
// with one subtraction, and its second half (1 / L, L) is one store.
void CompLookAhead::windowsToward(Onsets& state, const Targets& t, int n, Step* steps) const {
  static_assert(sizeof(Step) == 32 && offsetof(Step, expiry) == 8 && offsetof(Step, inverseL) == 16 &&
                offsetof(Step, l) == 24 && sizeof(Length) == 16);
  Onsets a = state;  // a copy the stores to steps cannot touch
  const double lt = t.l;
  const int moves = static_cast<int>(std::min(static_cast<double>(n), std::fabs(lt - a.l)));
  V clock = _mm_set_pd(a.w, a.now);
  const V ahead = _mm_set_pd(-1.0, 1.0), least = _mm_set_pd(t.w, -INFINITY);
  const V windowLane = _mm_castsi128_pd(_mm_set_epi64x(-1, 0));
  const auto step = [&](Step& s, V second) {
    clock = _mm_max_pd(_mm_add_pd(clock, ahead), least);
    _mm_storeu_pd(&s.now, _mm_sub_pd(_mm_unpacklo_pd(clock, clock), _mm_and_pd(clock, windowLane)));
    _mm_storeu_pd(&s.inverseL, second);
  };
  const Length* lengths = lengths_.data();
  int l = 0;
  if (moves > 0) {
    const int by = lt > a.l ? 1 : -1;
    int length = static_cast<int>(a.l);
    for (; l < moves; ++l) {
      length += by;
      step(steps[l], _mm_loadu_pd(&lengths[length].inverse));
    }
    a.l = length;
    a.inverseL = lengths[length].inverse;
  }
  const V held = _mm_unpacklo_pd(_mm_set_sd(a.inverseL), _mm_castsi128_pd(_mm_cvtsi32_si128(static_cast<int>(a.l))));
  for (; l < n; ++l) step(steps[l], held);
  a.now = _mm_cvtsd_f64(clock);
  a.w = high(clock);
  state = a;
}

// W and L over n samples from the bands' records, the flags' moves (count
// of them, as bandsOver gives them) taken at their samples: between moves
// in runs over which the targets hold.
void CompLookAhead::windowsOver(Onsets& state, int n, const int* at, const int* moved, int count, Step* steps) {
  Onsets a = state;  // a copy the stores to steps cannot touch, so its values stay in registers
  int l = 0;
  for (int k = 0;; ++k) {
    // the samples up to the next move, then that one
    const int end = k < count ? at[k] : n;
    while (l < end) {
      const Targets t = targetsAt(a.now + 1.0);
      const int run = static_cast<int>(std::min(static_cast<double>(end - l), t.until - a.now));
      windowsToward(a, t, run, steps + l);
      l += run;
    }
    if (k == count) break;
    onsets(a.now + 1.0, moved[k]);
    windowsToward(a, targetsAt(a.now + 1.0), 1, steps + l);
    ++l;
  }
  state = a;
}

void CompLookAhead::analyse(double left, double right) {
  Step step;
  analyseChunk(&left, &right, 1, &step);
}

double CompLookAhead::smooth(int channel, double g) {
  Run r = runOf(channel);
  const double out = smoothStep(r, g, stepOf(o_));
  keep(r, channel);
  return out;
}

void CompLookAhead::analyseChunk(const double* left, const double* right, int n, Step* steps) {
  constexpr int kPart = 128;
  int at[kPart], moved[kPart];
  Onsets a = o_;  // in locals, apart from the steps stored
  for (int start = 0; start < n; start += kPart) {
    const int part = std::min(kPart, n - start);
    const int count = kernelsAvx2() ? bandsOverAvx2(a, left + start, right + start, part, at, moved)
                                    : bandsOver(a, left + start, right + start, part, at, moved);
    windowsOver(a, part, at, moved, count, steps + start);
  }
  o_ = a;
}

void CompLookAhead::smoothChunk(int channel, double* g, const Step* steps, int n) {
  Run r = runOf(channel);
  for (int l = 0; l < n; ++l) g[l] = smoothStep(r, g[l], steps[l]);
  keep(r, channel);
}

void CompLookAhead::smoothChunks(double* g0, double* g1, const Step* steps, int n) {
  Run r0 = runOf(0);
  Run r1 = runOf(1);
  for (int l = 0; l < n; ++l) {
    g0[l] = smoothStep(r0, g0[l], steps[l]);
    g1[l] = smoothStep(r1, g1[l], steps[l]);
  }
  keep(r0, 0);
  keep(r1, 1);
}

}  // namespace zent::dsp
