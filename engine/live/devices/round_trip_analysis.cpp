/*
 * Finds each click by sliding its burst over the recording from the frame where it was played, so
 * the lag with the strongest correlation is that click's round trip in frames. Clicks with a weak
 * or ambiguous peak are rejected. The accepted lags are then reduced to a median, a spread and a
 * polarity vote.
 */
#include <algorithm>
#include <cmath>

#include "engine/foundations/maths/kernels.h"
#include "engine/live/devices/click_train.h"

namespace zent::engine::live {

namespace {

// Lags closer than this to the peak count as part of it, not as rivals.
constexpr int kSideDistance = 3;
constexpr double kLeastCorrelation = 0.3;

// The lag refined by a parabola through the peak's magnitude and its two
// neighbours'. At either edge of the window a neighbour is missing and the
// lag is kept whole.
double refinedLag(const std::vector<double>& c, int64_t l, double peak) {
  const int64_t w = static_cast<int64_t>(c.size());
  if (l == 0 || l + 1 == w) return static_cast<double>(l);
  const double before = std::fabs(c[l - 1]);
  const double after = std::fabs(c[l + 1]);
  // With magnitudes 0.5, 1.0 and 0.7 the curve is -0.8 and the shift 0.5 * -0.2 / -0.8 = 0.125
  // frames, towards the larger neighbour.
  const double curve = before - 2.0 * peak + after;
  if (curve == 0.0) return static_cast<double>(l);
  return static_cast<double>(l) + 0.5 * (before - after) / curve;
}

}  // namespace

RoundTripResult analyzeRoundTrip(const ClickTrain& train, const std::vector<float>& recording) {
  RoundTripResult result;
  result.clicks = static_cast<int32_t>(train.bursts.size());
  if (train.bursts.empty()) return result;
  const int n = train.burstFrames;
  // Keeps every window clear of the next burst: spacing 4800 and burst 256 give lags 0 to 4543. A
  // longer round trip cannot be measured.
  const int64_t w = std::max<int64_t>(train.spacingFrames - n, 0);
  const int64_t size = static_cast<int64_t>(recording.size());
  std::vector<double> c(static_cast<size_t>(w));
  std::vector<int32_t> accepted;
  int vote = 0;

  for (size_t b = 0; b < train.bursts.size(); ++b) {
    const std::vector<float>& burst = train.bursts[b];
    double energy = 0.0;
    for (const float v : burst) energy += static_cast<double>(v) * v;
    const int64_t start = train.leadFrames + static_cast<int64_t>(b) * train.spacingFrames;
    // Lags whose window runs past the end of the recording score 0.
    const int64_t scored = std::clamp<int64_t>(size - start - n + 1, 0, w);
    std::fill(c.begin(), c.end(), 0.0);
    // Each lag's sum runs over the burst in order, in double precision.
    if (scored > 0) dsp::correlate(recording.data() + start, burst.data(), n, static_cast<int>(scored), c.data());

    double peak = 0.0;
    int64_t l = -1;
    for (int64_t i = 0; i < w; ++i) {
      if (std::fabs(c[i]) > peak) {
        peak = std::fabs(c[i]);
        l = i;
      }
    }
    // Pushed before any rejection, so lags holds one entry per click and -1 marks a miss.
    result.lags.push_back(-1);
    if (l < 0) continue;

    double windowEnergy = 0.0;
    for (int j = 0; j < n; ++j) {
      const double v = recording[start + l + j];
      windowEnergy += v * v;
    }
    // Near 1 for a matching shape at any gain or polarity; the tiny term avoids dividing by zero.
    const double normalised = peak / std::sqrt(energy * windowEnergy + 1e-30);
    double side = 0.0;
    for (int64_t i = 0; i < w; ++i) {
      if (std::llabs(i - l) >= kSideDistance) side = std::max(side, std::fabs(c[i]));
    }
    // A rival above half the peak makes the lag ambiguous: 0.6 against 1.0 is rejected, 0.5
    // passes.
    if (normalised < kLeastCorrelation || 2.0 * side > peak) continue;

    result.lags.back() = static_cast<int32_t>(l);
    accepted.push_back(static_cast<int32_t>(l));
    result.correlation = std::min(result.correlation, normalised);
    vote += c[l] >= 0.0 ? 1 : -1;
    if (b == 0 || result.measuredExact == 0.0) result.measuredExact = refinedLag(c, l, peak);
  }

  result.heardClicks = static_cast<int32_t>(accepted.size());
  if (accepted.empty()) return result;
  std::sort(accepted.begin(), accepted.end());
  // An even count takes the upper middle: 100, 101, 102, 103 gives 102.
  result.measured = accepted[accepted.size() / 2];
  result.spread = accepted.back() - accepted.front();
  result.inverted = vote < 0;
  result.heard = 2 * result.heardClicks >= result.clicks;
  return result;
}

}  // namespace zent::engine::live
