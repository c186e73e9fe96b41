/*
 * Decides which of the sixteen quarter-beat positions of a four-beat bar is the downbeat, and
 * whether beats group in threes or fours. readBarPosition lays ticks over the beats, averages
 * harmonic and onset measures by tick slot, standardises them and scores every position with the
 * weighted sum of barFeatures. The best position then moves the anchor and the beats. readMeter
 * works apart from this, on beat times passed to it, comparing how strongly chroma changes recur
 * every three and every four beats.
 */
#include "engine/analysis/tempo/bar_position.h"

#include <algorithm>
#include <cmath>

#include "engine/analysis/base/es_math.h"
#include "engine/analysis/tempo/curve_stats.h"
#include "engine/foundations/maths/maths.h"

namespace zent::engine::analysis {
namespace {

struct Tick {
  double time;
  // Quarter beats counted from the beat nearest the anchor, so negative before it.
  int64_t index;
};

std::array<double, 16> standardise(const std::array<double, 16>& v) {
  double maxAbs = 0.0, sum = 0.0;
  for (double x : v) {
    maxAbs = esMax(maxAbs, std::fabs(x));
    sum += x;
  }
  const double mean = sum * 0.0625;
  double squares = 0.0;
  for (double x : v) squares += maths::powEs(x - mean, 2);
  const double sd = std::sqrt(squares * 0.0625);
  // The lower bound on the divisor stops tiny differences in a nearly flat row from looking large.
  // Fifteen values of 1 and one of 1.01 have a deviation near 0.0024; dividing by about 0.1
  // instead gives that one 0.09, not 3.9.
  double d = esMax(sd, (std::fabs(mean) + maxAbs) * 0.05);
  if (d == 0) d = 1;
  std::array<double, 16> z{};
  for (int s = 0; s < 16; ++s) z[s] = (v[s] - mean) / d;
  return z;
}

double dot(const Chroma& a, const Chroma& b) {
  double sum = 0.0;
  for (int i = 0; i < 12; ++i) sum += a[i] * b[i];
  return sum;
}

}  // namespace

std::vector<double> attackRise(const TempoFrames& tf) {
  const int64_t N = tf.frameCount;
  const double fps = tf.frameRate;
  const int64_t w5 = static_cast<int64_t>(esMax(2, esRound(fps * 0.05)));
  const int64_t w1 = static_cast<int64_t>(esMax(1, esRound(fps * 0.01)));
  const int64_t w3 = static_cast<int64_t>(esMax(1, esRound(fps * 0.03)));
  std::vector<double> S(static_cast<size_t>(N + 1), 0.0);
  for (int64_t i = 0; i < N; ++i) S[i + 1] = S[i] + tf.lowEnergy[i];
  std::vector<double> rise(static_cast<size_t>(N), 0.0);
  for (int64_t i = 0; i < N; ++i) {
    // The background runs from about 50 to 10 ms before the frame and the peak is sought up to 30
    // ms after it. At 100 frames per second, frame 20 compares the mean of 15 to 18 with the peak
    // of 20 to 23.
    const int64_t lo = std::max<int64_t>(0, i - w5), hi = i - w1;
    const double back = hi > lo ? (S[hi] - S[lo]) / static_cast<double>(hi - lo) + 1e-12 : 1e-12;
    double peak = 0.0;
    int64_t j = i;
    for (int64_t k = i; k <= std::min(i + w3, N - 1); ++k) {
      if (tf.lowEnergy[k] > peak) {
        peak = tf.lowEnergy[k];
        j = k;
      }
    }
    // A rise counts if the low energy is at least a tenth of the energy at the peak frame.
    rise[i] = static_cast<double>(tf.energy[j]) * 0.1 <= peak
                  ? esMax(0, 10 * maths::log10((peak + 1e-12) / back))
                  : 0.0;
  }
  return rise;
}

int32_t headSlotOf(double firstSound, double anchor, double period) {
  const double q0 = esRound((firstSound - anchor) * 4 / period);
  // A first sound more than 20 ms off the quarter-beat grid has no slot; the negated test sends
  // NaN here too, before the cast. With anchor 10 and period 0.5, a sound at 9.26 gives q0 = -6,
  // 0.01 s off the grid, and slot 10.
  if (!(std::fabs(firstSound - ((period * q0) * 0.25 + anchor)) <= 0.02)) return -1;
  const int64_t q = static_cast<int64_t>(q0);
  return static_cast<int32_t>(((q % 16) + 16) % 16);
}

std::array<double, 12> barFeatures(const std::array<std::array<double, 16>, 6>& z, int32_t s, bool weak,
                                   int32_t headSlot) {
  const int32_t c = s & 3;
  const auto r = [&](const std::array<double, 16>& x) {
    // Compares a position with the mean of the four that share its place within the beat, so a
    // trait common to every beat cancels out.
    return x[s] - 0.25 * (((x[c] + x[c + 4]) + x[c + 8]) + x[c + 12]);
  };
  std::array<double, 16> hb{}, h8{};
  for (int i = 0; i < 16; ++i) {
    // The mid curve one and three beats after each position; h8 below looks two beats after.
    hb[i] = (z[3][(i + 4) % 16] + z[3][(i + 12) % 16]) * 0.5;
    h8[i] = z[3][(i + 8) % 16];
  }
  std::array<double, 12> f{};
  f[0] = z[0][s];
  f[1] = z[1][s];
  f[2] = r(z[2]);
  // The weight for this entry is negative, so mid energy above its peers normally counts against a
  // downbeat. With weak attacks the sign flips and it counts in favour.
  f[3] = weak ? -r(z[3]) : r(z[3]);
  f[4] = r(z[4]);
  f[5] = barPositionContrast(z[2].data(), s);
  f[6] = barPositionContrast(z[3].data(), s);
  f[7] = barPositionContrast(z[5].data(), s);
  f[8] = weak ? 0.0 : r(hb);
  f[9] = weak ? 0.0 : r(h8);
  f[10] = c == 0 ? 1.0 : 0.0;
  f[11] = headSlot == s ? 1.0 : 0.0;
  return f;
}

BarReading readBarPosition(const BarInputs& in) {
  BarReading bar;
  const TempoFrames& tf = *in.frames;
  const TempoCurves& curves = *in.curves;
  const std::vector<double>& beats = *in.beatTimes;
  const double P = in.period, A = in.anchor, rate = in.rate, seconds = in.seconds;
  const int32_t hop = tf.hop;
  bar.rise = attackRise(tf);
  const FrameGeometry geometry{tf.frameCount, rate, hop};
  const std::vector<double> table = cumulativeChroma(tf);

  const size_t nb = beats.size();
  const size_t near = nearestIndex(beats, A);
  std::vector<Tick> ticks;
  if (nb >= 2) {
    const double start = esMax(0, in.firstSound - 0.02);
    for (size_t i = 1; i < nb; ++i) {
      const double b = beats[i - 1], d = beats[i] - b;
      const double fractions[4] = {d * 0.0 * 0.25, d * 0.25, (d + d) * 0.25, d * 3.0 * 0.25};
      for (int m = 0; m < 4; ++m) {
        const int64_t q = 4 * (static_cast<int64_t>(i) - 1 - static_cast<int64_t>(near)) + m;
        // A steady tempo puts ticks on the exact grid of period and anchor; otherwise they divide
        // the gap between neighbouring beats. The index q is the same either way.
        const double t = in.steadyVerdict ? (static_cast<double>(q) * P) * 0.25 + A : b + fractions[m];
        if (start <= t && t < seconds) ticks.push_back({t, q});
      }
    }
  }

  std::vector<double> mids;
  for (const Tick& tick : ticks)
    if (in.steady(tick.time) && frameWindowMax(bar.rise, tick.time, rate, hop) >= 10)
      mids.push_back(frameWindowMax(curves.mid, tick.time, rate, hop));
  std::sort(mids.begin(), mids.end());
  // The lower quartile of mid level at ticks with a clear attack: of nine sorted values, the
  // third. It is subtracted below in proportion to the attack, as the share of mid energy that an
  // attack brings by itself.
  const double floor = mids.empty() ? 0.0 : mids[static_cast<size_t>((mids.size() - 1) * 0.25)];

  double sums[32][6] = {}, counts[32][6] = {};
  const double lead = in.firstSound - 0.02;
  Chroma c1, c2;
  for (const Tick& tick : ticks) {
    const double t = tick.time;
    const int32_t slot = tickSlot(tick.index);
    // Both two-beat spans must lie within the sounding part, or silence would pass for a change of
    // harmony. The four-beat test below follows the same rule.
    if (lead <= t - 2 * P && t + 2 * P <= seconds) {
      cumulativeChromaBetween(geometry, table, c1, t - 2 * P, t);
      cumulativeChromaBetween(geometry, table, c2, t, t + 2 * P);
      sums[slot][0] = (sums[slot][0] + 1) - dot(c1, c2);
      counts[slot][0] += 1;
    }
    if (lead <= t - 4 * P && t + 4 * P <= seconds) {
      cumulativeChromaBetween(geometry, table, c1, t - 4 * P, t);
      cumulativeChromaBetween(geometry, table, c2, t, t + 4 * P);
      double squares = 0.0;
      for (int b = 0; b < 12; ++b) squares += maths::powEs(c2[b] - c1[b], 2);
      sums[slot][1] += std::sqrt(squares);
      counts[slot][1] += 1;
    }
    if (in.steady(t)) {
      const double att = esMax(0, esMin(frameWindowMax(bar.rise, t, rate, hop) / 10, 1));
      sums[slot][2] += att;
      sums[slot][3] += esMax(0, frameWindowMax(curves.mid, t, rate, hop) - att * floor);
      sums[slot][4] += frameWindowMax(curves.low, t, rate, hop);
      sums[slot][5] += frameWindowMax(curves.high, t, rate, hop);
      for (int e = 2; e < 6; ++e) counts[slot][e] += 1;
    }
  }

  std::array<std::array<double, 16>, 6> v{}, z{};
  for (int e = 0; e < 6; ++e)
    for (int s = 0; s < 16; ++s) {
      // Pools the two bars' sums and counts instead of averaging their means, so the bar with more
      // ticks weighs more: sum 3 over three ticks and 0 over one give 0.75.
      const double count = counts[s][e] + counts[s + 16][e];
      v[e][s] = count > 0 ? (sums[s][e] + sums[s + 16][e]) / count : 0.0;
    }
  for (int s = 0; s < 32; ++s) {
    bar.harmonicChange32[s] = counts[s][0] > 0 ? sums[s][0] / counts[s][0] : 0.0;
    bar.harmonicDistance32[s] = counts[s][1] > 0 ? sums[s][1] / counts[s][1] : 0.0;
  }
  for (int e = 0; e < 6; ++e) z[e] = standardise(v[e]);

  bar.headSlot = headSlotOf(in.firstSound, A, P);
  double maxAtt = 0.0;
  for (double x : v[2]) maxAtt = esMax(maxAtt, x);
  // No position averages even 2 dB of attack, as att is the rise over 10 dB.
  const bool weak = maxAtt < 0.2;
  constexpr double W[12] = {0.79, 1.01, 0.04, -0.73, 1.23, 1.24, 0.83, 0.06, -0.17, 1.08, 0.4, 1.08};
  std::array<double, 16> scores11{};
  for (int s = 0; s < 16; ++s) {
    const std::array<double, 12> f = barFeatures(z, s, weak, bar.headSlot);
    double score = 0.0;
    for (int k = 0; k < 12; ++k) {
      score += W[k] * f[k];
      // A snapshot without the last feature, the head slot, so best11 shows the choice made
      // without it. The order of W and f matters here.
      if (k == 10) scores11[s] = score;
    }
    bar.scores[s] = score;
  }
  for (int s = 1; s < 16; ++s) {
    if (bar.scores[s] > bar.scores[bar.best]) bar.best = s;
    if (scores11[s] > scores11[bar.best11]) bar.best11 = s;
  }
  double total = 0.0;
  // Subtracting the best score makes the largest term exp(0) = 1, so the sum cannot overflow or be
  // zero.
  for (int s = 0; s < 16; ++s) total += maths::exp(bar.scores[s] - bar.scores[bar.best]);
  for (int s = 0; s < 16; ++s) bar.probabilities[s] = maths::exp(bar.scores[s] - bar.scores[bar.best]) / total;

  bar.offset = positionOffset(bar.best);
  bar.shift = (P * 0.25) * bar.offset;
  bar.anchor = A + bar.shift;
  for (double t : beats) bar.shiftedBeats.push_back(t + bar.shift);
  // The offset went into the shift as quarter beats; what remains of best is turned into beats.
  // For best 5 and offset 1, the beats move by P / 4 and the downbeat is one beat after the new
  // anchor.
  bar.beatIndex = (bar.best - bar.offset) * 0.25;
  // Counts beats from the first shifted one: anchor 10, beatIndex 1, P 0.5 and a first beat at 8
  // give 2.5 / 0.5 = 5. The result is negative if the downbeat comes before that beat.
  if (!bar.shiftedBeats.empty())
    bar.downbeatIndex =
        static_cast<int64_t>(esRound(((bar.beatIndex * P + bar.anchor) - bar.shiftedBeats[0]) / P));
  return bar;
}

int32_t readMeter(const std::vector<double>& sb, double firstSound, double seconds, const FrameGeometry& geometry,
                  const TempoFrames& tf) {
  std::vector<double> values;
  Chroma c1, c2;
  for (size_t i = 2; i < sb.size(); ++i) {
    if (sb[i - 2] < firstSound || sb[i] > seconds) {
      // A placeholder keeps later values at their place in the cycle; cycleAccent skips it.
      values.push_back(NAN);
      continue;
    }
    chromaBetween(geometry, tf, c1, sb[i - 2], sb[i - 1]);
    chromaBetween(geometry, tf, c2, sb[i - 1], sb[i]);
    values.push_back(1 - dot(c1, c2));
  }
  const double m3 = cycleAccent(values, 3), m4 = cycleAccent(values, 4);
  // Three must stand out at least 1.3 times as much as four and by more than 0.05. With accent 0.1
  // for four, 0.2 gives 3 but 0.12 gives 4; with no usable values both are 0 and the answer is 4.
  return m4 * 1.3 <= m3 && m3 > 0.05 ? 3 : 4;
}

}  // namespace zent::engine::analysis
