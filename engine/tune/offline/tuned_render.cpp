/*
 * Chooses the shifting core and, for cores 2 to 4, corrects the level of the resynthesis. Core 1
 * goes straight to renderTuneSpan. The others render a wider span into a SpanDetail, compare its
 * energy with the input's hop by hop, and mix the corrected result with the input over the
 * requested samples only. Core 4 first splits the input, so that grains and level sums use the low
 * band and the high band is added back unshifted. The gain curve is applied after all this, so it
 * does not disturb the level match.
 */
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "engine/tune/kernel/tables.h"
#include "engine/tune/offline/render.h"
#include "engine/tune/offline/render_steps.h"

namespace zent::tune {

namespace {

// The 6000 Hz split of one channel: low through the band filter (samples
// outside the channel count as 0), high the rest.
void splitBands(const float* x, long count, const std::vector<double>& taps, int half, std::vector<float>& low,
                std::vector<float>& high) {
  low.resize(static_cast<size_t>(count));
  high.resize(static_cast<size_t>(count));
  auto at = [&](long j) { return j >= 0 && j < count ? static_cast<double>(x[j]) : 0.0; };
  for (long j = 0; j < count; ++j) {
    double sum = taps[static_cast<size_t>(half)] * x[j];
    // Both branches compute the same symmetric sum; this one skips the bounds checks. With half 24
    // and count 1000 it serves samples 24 to 975.
    if (j >= half && j + half < count) {
      for (int m = 1; m <= half; ++m)
        sum += taps[static_cast<size_t>(half - m)] * (static_cast<double>(x[j - m]) + x[j + m]);
    } else {
      for (int m = 1; m <= half; ++m) sum += taps[static_cast<size_t>(half - m)] * (at(j - m) + at(j + m));
    }
    low[static_cast<size_t>(j)] = static_cast<float>(sum);
    // Taking the remainder instead of filtering again makes low and high add up to the input,
    // apart from rounding.
    high[static_cast<size_t>(j)] = static_cast<float>(x[j] - sum);
  }
}

BandSplit splitInput(const float* ch0, const float* ch1, long count, double rate) {
  // Half a millisecond on each side, at least 2: at 48000 Hz half is 24, which makes 49 taps.
  const int half = static_cast<int>(std::max(2.0, roundHalfUp(0.0005 * rate)));
  std::vector<double> taps(static_cast<size_t>(2 * half + 1));
  designLowpass(taps.data(), half, rate);
  BandSplit bands;
  splitBands(ch0, count, taps, half, bands.low0, bands.high0);
  if (ch1 != nullptr) {
    splitBands(ch1, count, taps, half, bands.low1, bands.high1);
  } else {
    bands.low1 = bands.low0;
    bands.high1 = bands.high0;
  }
  return bands;
}

// Number of counted samples, then sums of squares of input and resynthesis per channel.
struct HopLevels {
  double n = 0, in0 = 0, out0 = 0, in1 = 0, out1 = 0;
};

// Per-hop gains that bring the resynthesis to the input's level over nine
// hops around each hop, at most 0.4 down and 2.5 up.
void levelGains(const std::vector<HopLevels>& hops, std::vector<double>& g0, std::vector<double>& g1) {
  const long count = static_cast<long>(hops.size());
  g0.assign(hops.size(), 1.0);
  g1.assign(hops.size(), 1.0);
  for (long j = 0; j < count; ++j) {
    HopLevels sum;
    for (long k = std::max(0L, j - 4); k <= std::min(count - 1, j + 4); ++k) {
      const HopLevels& h = hops[static_cast<size_t>(k)];
      sum.n += h.n;
      sum.in0 += h.in0;
      sum.out0 += h.out0;
      sum.in1 += h.in1;
      sum.out1 += h.out1;
    }
    // Hops with no counted sample in reach keep a gain of 1.
    if (sum.n > 0) {
      // Root of the mean-square ratio: 0.04 in against 0.01 out gives about 2. The 1e-8 avoids a
      // division by zero and pulls near-silence towards 1; an absent second channel has zero sums
      // and gets 1.
      g0[static_cast<size_t>(j)] = std::sqrt((sum.in0 / sum.n + 1e-8) / (sum.out0 / sum.n + 1e-8));
      g1[static_cast<size_t>(j)] = std::sqrt((sum.in1 / sum.n + 1e-8) / (sum.out1 / sum.n + 1e-8));
    }
    g0[static_cast<size_t>(j)] = clampPlain(g0[static_cast<size_t>(j)], 0.4, 2.5);
    g1[static_cast<size_t>(j)] = clampPlain(g1[static_cast<size_t>(j)], 0.4, 2.5);
  }
}

}  // namespace

void renderTune(const float* ch0, const float* ch1, long count, const TunePlan& plan, const double* gain,
                long gainCount, double inputStart, double from, double to, double hop, double rate,
                std::vector<float>& out0, std::vector<float>& out1, int core) {
  if (core <= 1) {
    renderTuneSpan(ch0, ch1, count, plan, gain, gainCount, inputStart, from, to, hop, out0, out1, nullptr, nullptr);
    return;
  }
  core = std::min(core, 4);
  // The span widened to whole 5 ms hops, as alignSpan widens it.
  double h = roundHalfUp(0.005 * rate);
  if (h < 1) h = 1;
  const double c = (h - 1) / 2;
  // Four hops before give the first sample's hop its full window in levelGains. After the end it
  // takes five, because the mix also reads the gain of the following hop, which needs four more.
  const double q0 = std::floor((from - c) / h) - 4;
  const double q1 = std::floor((to - 1 - c) / h) + 5;
  const double a = q0 * h;
  const double b = (q1 + 1) * h;
  // Tests the widened span, not just [from, to), and does so before the outputs are touched.
  if (!(inputStart <= a) || !(b - inputStart <= static_cast<double>(count)))
    throw std::invalid_argument(kSpanOutsideMessage);
  out1.clear();
  if (!(to > from)) {
    out0.clear();
    return;
  }
  const auto hops = static_cast<long>(q1 - q0 + 1);
  const auto span = static_cast<long>(b - a);
  const auto step = static_cast<long>(h);

  BandSplit bands;
  if (core == 4) bands = splitInput(ch0, ch1, count, rate);
  SpanDetail detail;
  // renderTuneSpan writes only covered samples, so the sizes and zeros must be set here.
  detail.wet0.assign(static_cast<size_t>(span), 0.0);
  detail.wet1.assign(static_cast<size_t>(span), 0.0);
  detail.fade.assign(static_cast<size_t>(span), 0.0);
  detail.cover.assign(static_cast<size_t>(span), 0);
  if (core == 4) detail.highWeight.assign(static_cast<size_t>(span), 0.0);
  {
    // The span's own outputs are thrown away; only detail is used. No gain curve is passed, so
    // levels are compared without it.
    std::vector<float> scratch0, scratch1;
    renderTuneSpan(ch0, ch1, count, plan, nullptr, 0, inputStart, a, b, hop, scratch0, scratch1, &detail,
                   core == 4 ? &bands : nullptr);
  }

  // Level sums per hop over the samples inside a group's range.
  const float* x0 = core == 4 ? bands.low0.data() : ch0;
  const float* x1 = core == 4 ? bands.low1.data() : ch1;
  const auto first = static_cast<long>(a - inputStart);
  std::vector<HopLevels> levels(static_cast<size_t>(hops));
  for (long j = 0; j < hops; ++j) {
    HopLevels& level = levels[static_cast<size_t>(j)];
    for (long k = j * step; k < (j + 1) * step; ++k) {
      // Leaves out the flanks, where wet is already faded and would make the resynthesis look too
      // quiet.
      if (detail.cover[static_cast<size_t>(k)] < 2) continue;
      level.n += 1;
      const double in0 = x0[first + k];
      level.in0 += in0 * in0;
      level.out0 += detail.wet0[static_cast<size_t>(k)] * detail.wet0[static_cast<size_t>(k)];
      if (ch1 != nullptr) {
        const double in1 = x1[first + k];
        level.in1 += in1 * in1;
        level.out1 += detail.wet1[static_cast<size_t>(k)] * detail.wet1[static_cast<size_t>(k)];
      }
    }
  }
  std::vector<double> g0, g1;
  levelGains(levels, g0, g1);

  const auto len = static_cast<long>(to - from);
  const auto off = static_cast<long>(from - inputStart);
  out0.assign(ch0 + off, ch0 + off + len);
  if (ch1 != nullptr) out1.assign(ch1 + off, ch1 + off + len);
  for (long i = 0; i < len; ++i) {
    // k counts from the widened start a, i from the requested start, and off + i indexes the
    // input.
    const auto k = static_cast<size_t>(static_cast<long>(from - a) + i);
    if (detail.cover[k] == 0) continue;
    // Measures in hop centres, so gains glide from one centre to the next. With h 240, c 119.5 and
    // q0 -1, position 1000 gives z 3.67: entries 4 and 5, blended at 0.67.
    const double z = (from + static_cast<double>(i) - c) / h;
    const double zf = std::floor(z);
    const auto j = static_cast<size_t>(zf - q0);
    const double t = z - zf;
    const double gain0 = g0[j] + (g0[j + 1] - g0[j]) * t;
    const double gain1 = g1[j] + (g1[j + 1] - g1[j]) * t;
    const double f = detail.fade[k];
    const auto x = static_cast<size_t>(i);
    if (core == 4) {
      const double high0 = bands.high0[static_cast<size_t>(off + i)];
      // The high band gets no level gain, only its weight; out0 still holds the input here.
      out0[x] = static_cast<float>(out0[x] * (1 - f) + (high0 * detail.highWeight[k] + gain0 * detail.wet0[k]));
      if (ch1 != nullptr) {
        const double high1 = bands.high1[static_cast<size_t>(off + i)];
        out1[x] = static_cast<float>((1 - f) * out1[x] + (high1 * detail.highWeight[k] + gain1 * detail.wet1[k]));
      }
    } else {
      out0[x] = static_cast<float>(out0[x] * (1 - f) + gain0 * detail.wet0[k]);
      if (ch1 != nullptr) out1[x] = static_cast<float>((1 - f) * out1[x] + gain1 * detail.wet1[k]);
    }
  }
  if (gain != nullptr) applyGainCurve(gain, gainCount, hop, from, out0, out1);
}

}  // namespace zent::tune
