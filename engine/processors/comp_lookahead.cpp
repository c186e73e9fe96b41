/*
 * Smooths gain reduction by holding its recent maximum and letting go along averages whose length
 * follows the rhythm of low-frequency onsets. The analysis advances one clock shared by both
 * channels and yields a Step; the smoothing of each channel then runs under that Step, so a sample
 * must be analysed before it is smoothed. The chunk calls do the same in two passes, with the
 * steps stored in between. prepare must come first, as it sizes the rings and derives the
 * constants from the rate.
 */
#include "engine/processors/comp_lookahead.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace zent::dsp {

namespace {
double samplesOf(double seconds, double rate) { return std::floor(seconds * rate + 0.5); }
// Lets decaying filter states reach exact zero, which bandsSettled tests for.
double tiny(double x, double limit) { return std::fabs(x) < limit ? 0.0 : x; }
}  // namespace

bool CompLookAhead::prepare(double rate, std::string& error) {
  wDefault_ = samplesOf(0.0045, rate);
  wMax_ = samplesOf(0.058, rate);
  wLong_ = samplesOf(0.02, rate);
  tRecent_ = samplesOf(0.05, rate);
  lMin_ = std::max(1.0, samplesOf(0.0005, rate));
  bandAlpha_ = 1.0 - std::exp(-1570.7963267948965 / rate);
  envelopePole_ = std::exp(-1.0 / (0.1 * rate));
  // A power of two, so that mask_ can wrap indices. At 48 kHz wMax_ is 2784 and the capacity
  // becomes 4096.
  capacity_ = 1;
  while (capacity_ < wMax_ + 2.0) capacity_ *= 2;
  mask_ = capacity_ - 1;
  try {
    for (Channel& c : channels_) {
      c.values.assign(static_cast<size_t>(capacity_), 0.0);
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
  a.now = a.s1 = a.s2 = a.s3 = a.s4 = a.e1 = a.e2 = a.e3 = a.f1 = a.f2 = 0.0;
  // So far back that the first onset counts as isolated and takes the long window.
  a.t1 = a.t2 = -1e15;
  a.w1 = a.l1 = a.w2 = a.l2 = a.w = a.l = wDefault_;
  a.inverseL = a.l > 0.0 ? 1.0 / a.l : 1.0;
  for (Channel& c : channels_) {
    c.head = c.tail = 0;
    std::fill(c.sums.begin(), c.sums.end(), 0.0);
    c.p = 0;
    // Starts at the limit, as if silence had lasted, so zeros take the short way out of
    // smoothStep.
    c.quiet = 2 * capacity_;
    c.active = false;
  }
}

void CompLookAhead::onset(const Onsets& a, double s, double e, double& flag, double& time, double& w,
                          double& l) const {
  // After an onset the band must swing below -0.4 of its envelope before another can count, so one
  // cycle gives one onset.
  if (flag != 0.0) {
    if (s < -0.4 * e) flag = 0.0;
    return;
  }
  if (!(e > 1e-6 && s > 0.4 * e && e > 0.03 * a.e2)) return;
  flag = 1.0;
  const double interval = a.now - time;
  time = a.now;
  if (interval > tRecent_) {
    w = l = wLong_;
  } else {
    // At 48 kHz an interval of 1010 samples gives w = 1162 and l = 1010.
    w = std::clamp(std::ceil(1.15 * interval), wDefault_, wMax_);
    l = std::max(lMin_, interval);
  }
}

__attribute__((always_inline)) inline void CompLookAhead::analyseOn(Onsets& a, double left, double right) const {
  a.now += 1.0;
  a.s1 = tiny(a.s1 + (left + right - a.s1) * bandAlpha_, 1e-18);
  a.s2 = tiny(a.s2 + (a.s1 - a.s2) * bandAlpha_, 1e-18);
  a.s3 = tiny(a.s3 + (left - right - a.s3) * bandAlpha_, 1e-18);
  a.s4 = tiny(a.s4 + (a.s3 - a.s4) * bandAlpha_, 1e-18);
  const auto follow = [this](double env, double v) { return tiny(env < v ? v : env * envelopePole_, 1e-30); };
  a.e1 = follow(a.e1, std::fabs(a.s2));
  a.e2 = follow(a.e2, std::max(std::fabs(left), std::fabs(right)));
  a.e3 = follow(a.e3, std::fabs(a.s4));
  onset(a, a.s2, a.e1, a.f1, a.t1, a.w1, a.l1);
  onset(a, a.s4, a.e3, a.f2, a.t2, a.w2, a.l2);

  double wt = wDefault_;
  double lt = 0.0;
  if (a.t1 >= a.now - tRecent_) {
    wt = a.w1;
    lt = a.l1;
  }
  // With recent onsets in both bands, the longer length wins and brings its window along.
  if (a.t2 >= a.now - tRecent_ && a.l2 > lt) {
    wt = a.w2;
    lt = a.l2;
  }
  if (lt == 0.0) lt = wDefault_;
  // The window widens at once, so no maximum is lost, but narrows by one sample per sample.
  a.w = a.w <= wt ? wt : a.w - 1.0;
  // The exact comparison works because lengths are whole numbers and l moves in steps of one.
  if (a.l != lt) {
    a.l += lt > a.l ? 1.0 : -1.0;
    a.inverseL = 1.0 / a.l;
  }
}

void CompLookAhead::analyse(double left, double right) { analyseOn(o_, left, right); }

struct CompLookAhead::Run {
  double* values;
  double* times;
  double* s0;
  double* s1;
  double* s2;
  double* s3;
  int head, tail, p, quiet;
  bool active;
  double last0, last1, last2, last3;  // the sums at p
};

CompLookAhead::Run CompLookAhead::runOf(Channel& c) const {
  double* s0 = c.sums.data();
  const int j = capacity_;
  Run r{c.values.data(), c.times.data(), s0, s0 + j, s0 + 2 * j, s0 + 3 * j, c.head, c.tail, c.p, c.quiet, c.active,
        0.0, 0.0, 0.0, 0.0};
  r.last0 = r.s0[r.p];
  r.last1 = r.s1[r.p];
  r.last2 = r.s2[r.p];
  r.last3 = r.s3[r.p];
  return r;
}

// The newest sums need no copying back, since smoothStep has already stored them at p.
void CompLookAhead::keep(const Run& r, Channel& c) const {
  c.head = r.head;
  c.tail = r.tail;
  c.p = r.p;
  c.quiet = r.quiet;
  c.active = r.active;
}

// The running maximum over the window w (a deque of values and times) and
// the double moving averages of length l below it, in four running sums of
// j positions each.
__attribute__((always_inline)) inline double CompLookAhead::smoothStep(Run& c, double g, const Step& s) const {
  double* values = c.values;
  double* times = c.times;
  const double now = s.now;
  // An inactive channel has constant sums, so every difference over l is zero and p may stand
  // still.
  if (g == 0.0 && !c.active) {
    c.head = 0;
    c.tail = 1;
    values[0] = 0.0;
    times[0] = now;
    return 0.0;
  }
  while (c.tail != c.head && values[(c.tail - 1) & mask_] <= g) c.tail = (c.tail - 1) & mask_;
  // Older values not above g can no longer be the maximum. With them gone, the deque falls
  // strictly from head to tail and its head is the maximum.
  values[c.tail] = g;
  times[c.tail] = now;
  c.tail = (c.tail + 1) & mask_;
  while (c.head != c.tail && times[c.head] <= now - s.w) c.head = (c.head + 1) & mask_;
  const double m = values[c.head];

  const double dAbs = m > 0.0 ? m - g : 0.0;
  const double dRel = m > 0.0 ? (m - g) / m : 0.0;
  const int p = (c.p + 1) & mask_;
  const int old = (p - s.l) & mask_;
  c.p = p;
  // the sums at p - 1 are the newest ones, at hand in c.last*
  c.s0[p] = c.last0 = c.last0 + dAbs;
  c.s1[p] = c.last1 = c.last1 + (c.last0 - c.s0[old]) * s.inverseL;
  c.s2[p] = c.last2 = c.last2 + dRel;
  c.s3[p] = c.last3 = c.last3 + (c.last2 - c.s2[old]) * s.inverseL;
  if (m > 0.0) {
    // s1 sums averages already, so its difference over l is an average of averages.
    const double a = (c.last1 - c.s1[old]) * s.inverseL;
    const double b = (c.last3 - c.s3[old]) * s.inverseL * m;
    c.quiet = 0;
    c.active = true;
    // The smaller average keeps more reduction: m = 6, a = 2 and b = 1.5 give 4.5.
    return std::max(0.0, m - std::min(a, b));
  }
  // One capacity of zeros levels the first sums and a second one the sums built on them; only then
  // may the channel go inactive.
  if (c.quiet < 2 * capacity_) ++c.quiet;
  c.active = m != 0.0 || c.quiet < 2 * capacity_;
  return m;
}

double CompLookAhead::smooth(int channel, double g) {
  Channel& c = channels_[channel];
  Run r = runOf(c);
  const double out = smoothStep(r, g, stepOf(o_));
  keep(r, c);
  return out;
}

void CompLookAhead::analyseChunk(const double* left, const double* right, int n, Step* steps) {
  Onsets a = o_;  // in locals, apart from the steps stored
  for (int l = 0; l < n; ++l) {
    analyseOn(a, left[l], right[l]);
    steps[l] = stepOf(a);
  }
  o_ = a;
}

void CompLookAhead::smoothChunk(int channel, double* g, const Step* steps, int n) {
  Channel& c = channels_[channel];
  Run r = runOf(c);
  for (int l = 0; l < n; ++l) g[l] = smoothStep(r, g[l], steps[l]);
  keep(r, c);
}

}  // namespace zent::dsp
