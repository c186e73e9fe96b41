#include "engine/analysis/transients.h"

#include <algorithm>
#include <cmath>

#include "engine/analysis/base/es_math.h"

namespace zent::engine::analysis {
namespace {

struct Windows {
  long w1, w2, a, b, s, r, d;
};

Windows windowsFor(double rate, int hop) {
  const auto nearest = [](double x) { return static_cast<long>(esRound(x)); };
  Windows w{};
  w.w1 = std::max(2L, nearest((0.016 * rate) / hop));
  w.w2 = std::max(4L, nearest((0.09 * rate) / hop));
  w.a = std::max(4L, nearest(rate * 0.0015));
  w.b = std::max(8L, nearest(rate * 0.004));
  w.s = nearest(0.003 * rate) + w.a;
  w.r = nearest(rate * 0.0015);
  w.d = nearest(0.03 * rate);
  return w;
}

// The running energy sums cum[0] = 0, cum[j + 1] = cum[j] + mono[j]^2, added
// in order as far as asked and kept for the last `ring` indices only, so a
// long input needs no array as long as itself. Candidates come in frame
// order, so the indices asked for only move forward, by less than the ring.
class PrefixEnergy {
 public:
  PrefixEnergy(const std::vector<float>& mono, size_t ring) : mono_(mono) {
    size_t size = 1;
    while (size < ring) size <<= 1;
    sums_.assign(size, 0.0);
    mask_ = size - 1;
  }

  // cum[i], 0 <= i <= mono.size(), not older than the ring.
  double operator[](long i) {
    const size_t at = static_cast<size_t>(i);
    while (known_ < at) {
      const double x = mono_[known_];
      const double next = sums_[known_ & mask_] + x * x;
      ++known_;
      sums_[known_ & mask_] = next;
    }
    return sums_[at & mask_];
  }

 private:
  const std::vector<float>& mono_;
  std::vector<double> sums_;
  size_t mask_ = 0;
  size_t known_ = 0;  // cum[known_] is the newest sum
};

// The sample of greatest after/before energy ratio around frame centre g; a
// later sample wins a tie. Without any comparable ratio, the centre.
long ratioSearch(PrefixEnergy& cum, long g, long half, long size, const Windows& w) {
  const long lo = std::max(0L, g - half);
  const long hi = std::min(g + half, size - 1);
  const long centre = std::max(0L, std::min(g, size - 1));
  if (lo >= hi) return centre;
  const auto c = [size](long x) { return std::clamp(x, 0L, size); };
  const double floor = (cum[hi + 1] - cum[lo]) / static_cast<double>(hi + 1 - lo) * 1e-5 + 1e-12;
  double best = -1.0;
  long p = centre;
  for (long m = lo; m <= hi; ++m) {
    const double after = (cum[c(m + w.a)] - cum[m]) / static_cast<double>(w.a) + floor;
    const double before = (cum[m] - cum[c(m - w.b)]) / static_cast<double>(w.b) + floor;
    const double ratio = after / before;
    if (ratio >= best) {
      best = ratio;
      p = m;
    }
  }
  return p;
}

// Moves p to where the attack reaches its level, then back to the foot of
// the rise.
long levelWalk(const std::vector<float>& mono, PrefixEnergy& cum, long p, const Windows& w) {
  const long size = static_cast<long>(mono.size());
  const long e = std::min(p + w.s, size);
  if (p >= e) return p;
  double peak = 0.0;
  for (long j = p; j < e; ++j) peak = esMax(peak, std::fabs(static_cast<double>(mono[j])));
  if (!(peak > 0.0)) return p;
  const auto c = [size](long x) { return std::clamp(x, 0L, size); };
  const double energy = esMax(0.0, cum[c(p)] - cum[c(p - w.b)]);
  const double base = 1.5 * std::sqrt(energy / static_cast<double>(w.b));
  const double level = base + 0.25 * esMax(0.0, peak - base);
  while (p < e - 1 && std::fabs(mono[p]) < level) ++p;
  long q = p;
  const long lim = std::max(0L, p - w.r);
  while (q > lim && std::fabs(mono[q]) > std::fabs(mono[q - 1])) --q;
  return q < p && 0.05 * peak > std::fabs(mono[q]) ? q + 1 : q;
}

}  // namespace

std::vector<Transient> pickTransients(const std::vector<double>& onsetCurve, const std::vector<float>& mono,
                                      double rate, int hop, int frameSize) {
  std::vector<Transient> out;
  double top = 0.0;
  for (double v : onsetCurve) top = esMax(top, v);
  if (onsetCurve.empty() || top < 0.002) return out;
  const double norm = esMax(0.05, top);
  const double vmin = 0.02 * top;
  const double t0 = 0.015 * top;
  const Windows w = windowsFor(rate, hop);
  const long size = static_cast<long>(mono.size());
  const long count = static_cast<long>(onsetCurve.size());

  // Every index a candidate reads lies within frameSize + a + b + s + 2 of
  // the others, and of the newest sum the one before it read.
  PrefixEnergy cum(mono, static_cast<size_t>(frameSize + w.a + w.b + w.s + 2));

  std::vector<double> window;
  window.reserve(static_cast<size_t>(2 * w.w2 + 1));
  std::vector<Transient> candidates;
  for (long k = 0; k < count; ++k) {
    const double v = onsetCurve[k];
    if (v < vmin || v < 0.002) continue;
    bool peak = true;
    for (long l = std::max(0L, k - w.w1); l <= std::min(k + w.w1, count - 1) && peak; ++l)
      if (l != k && (onsetCurve[l] > v || (onsetCurve[l] == v && l < k))) peak = false;
    if (!peak) continue;
    window.assign(onsetCurve.begin() + std::max(0L, k - w.w2), onsetCurve.begin() + std::min(k + w.w2 + 1, count));
    std::sort(window.begin(), window.end());
    if (1.6 * window[window.size() / 2] + t0 > v) continue;
    long p = ratioSearch(cum, k * hop, frameSize / 2, size, w);
    p = levelWalk(mono, cum, p, w);
    candidates.push_back({static_cast<double>(p), v / norm});
  }

  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Transient& x, const Transient& y) { return x.position < y.position; });
  for (const Transient& t : candidates) {
    if (!out.empty() && t.position - out.back().position < static_cast<double>(w.d)) {
      if (t.strength > out.back().strength) out.back() = t;
    } else {
      out.push_back(t);
    }
  }
  return out;
}

}  // namespace zent::engine::analysis
