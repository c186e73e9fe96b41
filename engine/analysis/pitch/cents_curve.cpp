/*
 * Turns a pitch track in Hz into three aligned curves in cents: the track itself with short gaps
 * bridged, a smoothed one and a running median. The gaps are filled first, so that a run broken
 * for a frame or two is treated as one. Each voiced run is then handled on its own, which keeps
 * the zeros of unvoiced frames out of both the filter and the median.
 */
#include "engine/analysis/pitch/cents_curve.h"

#include <algorithm>
#include <cmath>

#include "engine/analysis/base/es_math.h"
#include "engine/foundations/maths/maths.h"

namespace zent::engine::analysis {

namespace {

// Frames on each side of the centre, so a full window holds 41 values.
constexpr size_t kMedianReach = 20;

// Bridges gaps of one or two frames between voiced frames.
void fillGaps(std::vector<double>& cents) {
  const size_t n = cents.size();
  if (n <= 1) return;
  for (size_t o = 1; o < n; ++o) {
    // A gap starts at an unvoiced frame right after a voiced one, so leading silence is not a gap.
    if (!(cents[o] <= 0 && cents[o - 1] > 0)) continue;
    size_t g = 1;
    while (o + g < n && !(cents[o + g] > 0)) ++g;
    // No voiced frame follows, so there is nothing to bridge to.
    if (o + g >= n) return;
    if (g <= 2) {
      // The line runs between the frames on either side: 6900, 0, 0, 7200 becomes 6900, 7000,
      // 7100, 7200.
      const double a = cents[o - 1], b = cents[o + g];
      for (size_t m = 0; m < g; ++m)
        cents[o + m] = a + static_cast<double>(m + 1) / static_cast<double>(g + 1) * (b - a);
    }
    // Lands on the voiced frame that ended the gap; the loop's own step then moves past it.
    o += g;
  }
}

struct LowPass {
  double b0, b1, b2, a1, a2;
};

// A second-order Butterworth low-pass at 2 Hz for frames at `frameRate` Hz.
LowPass lowPass(double frameRate) {
  // The bilinear transform with the cutoff prewarped: tan(pi * 2 / frameRate). The divisor below
  // is 1 / sqrt(2), the Q of a Butterworth section.
  const double k = maths::tan(2 * M_PI / frameRate);
  const double kq = k / 0.7071067811865476;
  const double norm = 1 / (1 + kq + k * k);
  const double b0 = k * k * norm;
  return {b0, 2 * b0, b0, 2 * (k * k - 1) * norm, (1 - kq + k * k) * norm};
}

// Forward then backward through the filter, in place; the history before
// each pass repeats its first value.
void filterBothWays(const LowPass& f, std::vector<double>& buf) {
  if (buf.empty()) return;
  // The filter has a gain of 1 at zero frequency, so starting from a history of the first value
  // leaves a constant run unchanged, with no swing up from 0.
  double x1 = buf.front(), x2 = x1, y1 = x1, y2 = x1;
  for (double& v : buf) {
    const double x = v;
    const double y = f.b0 * x + f.b1 * x1 + f.b2 * x2 - f.a1 * y1 - f.a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    v = y;
  }
  // The second pass runs from the end and cancels the delay of the first, so the smoothed curve
  // stays aligned with the frames.
  x1 = buf.back(), x2 = x1, y1 = x1, y2 = x1;
  for (auto it = buf.rbegin(); it != buf.rend(); ++it) {
    const double x = *it;
    const double y = f.b0 * x + f.b1 * x1 + f.b2 * x2 - f.a1 * y1 - f.a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    *it = y;
  }
}

// Sorts the values in place, so callers pass a copy. An even count gives the mean of the middle
// two.
double medianOf(double* values, size_t count) {
  std::sort(values, values + count);
  return count % 2 ? values[count / 2] : (values[count / 2 - 1] + values[count / 2]) / 2;
}

}  // namespace

// The ends are exclusive. The test is a negated comparison, so a NaN counts as unvoiced.
std::vector<std::pair<int64_t, int64_t>> voicedRuns(const std::vector<double>& values) {
  std::vector<std::pair<int64_t, int64_t>> runs;
  const auto n = static_cast<int64_t>(values.size());
  for (int64_t k = 0; k < n;) {
    if (!(values[static_cast<size_t>(k)] > 0)) {
      ++k;
      continue;
    }
    const int64_t start = k;
    while (k < n && values[static_cast<size_t>(k)] > 0) ++k;
    runs.emplace_back(start, k);
  }
  return runs;
}

void centsCurve(const std::vector<float>& pitch, double rate, double hop, std::vector<double>& cents,
                std::vector<double>& smoothed, std::vector<double>& median) {
  const size_t n = pitch.size();
  cents.assign(n, 0.0);
  for (size_t k = 0; k < n; ++k) {
    const double f = pitch[k];
    // Places A4 at 6900 and a semitone at 100. A pitch below about 8.18 Hz comes out under 0 and
    // is treated as unvoiced from here on.
    if (f > 0) cents[k] = 1200 * maths::log2(f / 440) + 6900;
  }
  fillGaps(cents);
  smoothed.assign(n, 0.0);
  median.assign(n, 0.0);

  const double frameRate = rate / hop;
  const double r = esRound(frameRate);
  const LowPass filter = lowPass(frameRate);
  std::vector<double> buf;
  double window[2 * kMedianReach + 1];
  for (const auto& [a, b] : voicedRuns(cents)) {
    const auto start = static_cast<size_t>(a);
    const auto length = static_cast<size_t>(b - a);
    const double longest = 4 * static_cast<double>(length);
    // Extends each side by about a second of frames, but by no more than four times the run. At
    // 100 frames per second a run of 10 gets 40 on each side, 90 values in all.
    const auto p = static_cast<size_t>(r >= 0 ? std::min(r, longest) : 0);  // a NaN frame rate extends nothing
    buf.resize(length + 2 * p);
    for (size_t m = 0; m < buf.size(); ++m)
      buf[m] = cents[start + std::min(m >= p ? m - p : 0, length - 1)];
    filterBothWays(filter, buf);
    // Drops the extensions, which were there to let the filter settle.
    std::copy_n(buf.begin() + static_cast<long>(p), length, smoothed.begin() + static_cast<long>(start));
    for (size_t i = 0; i < length; ++i) {
      // Near the ends of the run the window shrinks: the first frame of a long run sees itself and
      // the 20 after it.
      const size_t from = i >= kMedianReach ? i - kMedianReach : 0;
      const size_t to = std::min(length, i + kMedianReach + 1);
      std::copy(cents.begin() + static_cast<long>(start + from), cents.begin() + static_cast<long>(start + to), window);
      median[start + i] = medianOf(window, to - from);
    }
  }
}

}  // namespace zent::engine::analysis
