/*
 * Turns queued gain targets into one period of per-sample gains, carrying the last gain from
 * period to period in curve[0]. Render first appends the pending event, then holds the carried
 * gain if the oldest event lies ahead, writes the flat target once the newest approach has ended,
 * or else walks the events as segments, each running until its successor starts. Periods must be
 * rendered in time order, since every segment continues from the gain before it.
 */
#include "engine/processors/space/preview_gain.h"

#include <algorithm>
#include <cmath>

namespace zent::dsp {

namespace {

constexpr float kSettled = 4.539993e-5f;  // e^-10

// Whether the approach to g from v, started at t with constant c, has ended
// by the time now.
bool complete(float g, float v, double t, float c, double now) {
  if (now > t + 10.0 * c) return true;
  // A zero target needs an absolute limit: the test below scales with v, which itself shrinks
  // towards 0.
  if (g == 0.0f) return std::fabs(v) < kSettled;
  return std::fabs(v) * kSettled > std::fabs(g - v);
}

}  // namespace

void PreviewGainCurve::clear() {
  count = 0;
  curve.fill(1.0f);
}

void PreviewGainCurve::dropFront(int n) {
  // Needs 0 <= n <= count. The ranges may overlap, which a forward copy to a lower position
  // allows.
  std::copy(queue.begin() + n, queue.begin() + count, queue.begin());
  count -= n;
}

void PreviewGainCurve::append(const GainEvent& event) {
  if (count == kQueue) dropFront(1);
  queue[static_cast<size_t>(count++)] = event;
}

void PreviewGainCurve::fill(int from, int to, float v) {
  if (from >= to) return;
  std::fill(curve.begin() + 1 + from, curve.begin() + 1 + to, v);
}

bool PreviewGainCurve::render(int64_t t0, double rate, const GainEvent* pending) {
  const double r = rate;
  const int64_t t1 = t0 + kPeriod;
  if (pending != nullptr) append(GainEvent{pending->target, static_cast<double>(t0) / r, pending->constant});
  if (count == 0) return false;
  float v = curve[0];
  const GainEvent& last = queue[static_cast<size_t>(count - 1)];
  if (queue[0].start >= static_cast<double>(t1) / r) {
    fill(0, kPeriod, v);
  } else if (static_cast<double>(t0) / r > 192.0 / r + last.start &&
             complete(last.target, v, last.start, last.constant, static_cast<double>(t0) / r)) {
    fill(0, kPeriod, last.target);
    // The newest event stays queued, so count remains above 0 and later periods keep returning
    // true at its target.
    dropFront(count - 1);
  } else {
    int k = 0;
    if (queue[0].start > static_cast<double>(t0) / r) {
      double s = std::ceil(queue[0].start * r);
      if (!(s < static_cast<double>(t1))) s = static_cast<double>(t1);
      k = static_cast<int>(std::min<double>(kPeriod, s - static_cast<double>(t0)));
      fill(0, k, v);
    }
    int64_t p = t0 + k;
    int passed = 0;
    for (int m = 0; m < count && k < kPeriod; ++m) {
      const GainEvent& ev = queue[static_cast<size_t>(m)];
      const bool lastEvent = m == count - 1;
      if (!lastEvent && queue[static_cast<size_t>(m) + 1].start * r < static_cast<double>(p)) {
        ++passed;
        continue;
      }
      double e = static_cast<double>(t1);
      if (!lastEvent) {
        const double next = std::ceil(queue[static_cast<size_t>(m) + 1].start * r);
        if (next < static_cast<double>(t1)) e = next;
      }
      const int kEnd = static_cast<int>(std::min<double>(kPeriod, e - static_cast<double>(t0)));
      const float g = ev.target;
      const float step = static_cast<float>(1.0 - std::exp(-1.0 / (r * ev.constant)));
      const double at = static_cast<double>(p);
      // At the first sample on or after the start, the exact curve is evaluated for the fraction
      // of a sample elapsed: a start at sample 100.25 gives sample 101 an elapsed 0.75. Other
      // segments advance the carried gain by one step.
      if (at >= ev.start * r && at < ev.start * r + 1.0) {
        const float offset = v - g;
        v = static_cast<float>(g + offset * std::exp(-(at / r - ev.start) / ev.constant));
      } else {
        v = v + (g - v) * step;
      }
      if (complete(g, v, ev.start, ev.constant, at / r)) {
        fill(k, kEnd, g);
      } else if (k < kEnd) {
        // Weights 1 - (1 - step)^n for n = 1 to 4 steps; a step of 0.5 gives 0.5, 0.75, 0.875 and
        // 0.9375.
        const float w1 = step;
        const float w2 = (2.0f - step) * step;
        const float w3 = ((step - 3.0f) * step + 3.0f) * step;
        const float w4 = (((4.0f - step) * step - 6.0f) * step + 4.0f) * step;
        int j = k;
        float* out = curve.data() + 1;
        for (; j + 4 <= kEnd; j += 4) {
          const float d = g - v;
          out[j] = v + d * 0.0f;
          out[j + 1] = v + d * w1;
          out[j + 2] = v + d * w2;
          out[j + 3] = v + d * w3;
          v = v + d * w4;
        }
        for (; j < kEnd; ++j) {
          out[j] = v;
          v = v + (g - v) * step;
        }
        // The loops leave v one step past the last gain written; the next segment steps from the
        // written gain itself.
        v = out[kEnd - 1];
      }
      k = std::max(k, kEnd);
      p = t0 + k;
    }
    fill(k, kPeriod, v);
    if (passed > 0 && count >= 2) dropFront(std::min(passed, count - 1));
  }
  curve[0] = curve[kPeriod];
  return true;
}

}  // namespace zent::dsp
