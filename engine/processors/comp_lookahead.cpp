#include "engine/processors/comp_lookahead.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace zent::dsp {

namespace {
double samplesOf(double seconds, double rate) { return std::floor(seconds * rate + 0.5); }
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
  now_ = s1_ = s2_ = s3_ = s4_ = e1_ = e2_ = e3_ = f1_ = f2_ = 0.0;
  t1_ = t2_ = -1e15;
  w1_ = l1_ = w2_ = l2_ = w_ = l_ = wDefault_;
  inverseL_ = l_ > 0.0 ? 1.0 / l_ : 1.0;
  for (Channel& c : channels_) {
    c.head = c.tail = 0;
    std::fill(c.sums.begin(), c.sums.end(), 0.0);
    c.p = 0;
    c.quiet = 2 * capacity_;
    c.active = false;
  }
}

void CompLookAhead::onset(double s, double e, double& flag, double& time, double& w, double& l) const {
  if (flag != 0.0) {
    if (s < -0.4 * e) flag = 0.0;
    return;
  }
  if (!(e > 1e-6 && s > 0.4 * e && e > 0.03 * e2_)) return;
  flag = 1.0;
  const double interval = now_ - time;
  time = now_;
  if (interval > tRecent_) {
    w = l = wLong_;
  } else {
    w = std::clamp(std::ceil(1.15 * interval), wDefault_, wMax_);
    l = std::max(lMin_, interval);
  }
}

void CompLookAhead::analyse(double left, double right) {
  now_ += 1.0;
  s1_ = tiny(s1_ + (left + right - s1_) * bandAlpha_, 1e-18);
  s2_ = tiny(s2_ + (s1_ - s2_) * bandAlpha_, 1e-18);
  s3_ = tiny(s3_ + (left - right - s3_) * bandAlpha_, 1e-18);
  s4_ = tiny(s4_ + (s3_ - s4_) * bandAlpha_, 1e-18);
  const auto follow = [this](double env, double v) { return tiny(env < v ? v : env * envelopePole_, 1e-30); };
  e1_ = follow(e1_, std::fabs(s2_));
  e2_ = follow(e2_, std::max(std::fabs(left), std::fabs(right)));
  e3_ = follow(e3_, std::fabs(s4_));
  onset(s2_, e1_, f1_, t1_, w1_, l1_);
  onset(s4_, e3_, f2_, t2_, w2_, l2_);

  double wt = wDefault_;
  double lt = 0.0;
  if (t1_ >= now_ - tRecent_) {
    wt = w1_;
    lt = l1_;
  }
  if (t2_ >= now_ - tRecent_ && l2_ > lt) {
    wt = w2_;
    lt = l2_;
  }
  if (lt == 0.0) lt = wDefault_;
  w_ = w_ <= wt ? wt : w_ - 1.0;
  if (l_ != lt) {
    l_ += lt > l_ ? 1.0 : -1.0;
    inverseL_ = 1.0 / l_;
  }
}

double CompLookAhead::smooth(int channel, double g) {
  Channel& c = channels_[channel];
  double* values = c.values.data();
  double* times = c.times.data();
  if (g == 0.0 && !c.active) {
    c.head = 0;
    c.tail = 1;
    values[0] = 0.0;
    times[0] = now_;
    return 0.0;
  }
  while (c.tail != c.head && values[(c.tail - 1) & mask_] <= g) c.tail = (c.tail - 1) & mask_;
  values[c.tail] = g;
  times[c.tail] = now_;
  c.tail = (c.tail + 1) & mask_;
  while (c.head != c.tail && times[c.head] <= now_ - w_) c.head = (c.head + 1) & mask_;
  const double m = values[c.head];

  const double dAbs = m > 0.0 ? m - g : 0.0;
  const double dRel = m > 0.0 ? (m - g) / m : 0.0;
  const int j = capacity_;
  double* s0 = c.sums.data();
  double* s1 = s0 + j;
  double* s2 = s1 + j;
  double* s3 = s2 + j;
  const int p = (c.p + 1) & mask_;
  const int prev = (p - 1) & mask_;
  const int old = (p - static_cast<int>(l_)) & mask_;
  c.p = p;
  s0[p] = s0[prev] + dAbs;
  s1[p] = s1[prev] + (s0[p] - s0[old]) * inverseL_;
  s2[p] = s2[prev] + dRel;
  s3[p] = s3[prev] + (s2[p] - s2[old]) * inverseL_;
  if (m > 0.0) {
    const double a = (s1[p] - s1[old]) * inverseL_;
    const double b = (s3[p] - s3[old]) * inverseL_ * m;
    c.quiet = 0;
    c.active = true;
    return std::max(0.0, m - std::min(a, b));
  }
  if (c.quiet < 2 * capacity_) ++c.quiet;
  c.active = m != 0.0 || c.quiet < 2 * capacity_;
  return m;
}

}  // namespace zent::dsp
