// Noise profile learning: the mean power spectrum of a recording's pauses,
// or of the whole recording when it is declared noise.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "engine/foundations/maths/maths.h"
#include "engine/voice/repair.h"
#include "engine/voice/repair_frames.h"

namespace zent::engine::jobs {

namespace {

using Channels = std::vector<std::vector<double>>;

// Groups whose flatness decides them louder than the taken median by 6 dB
// (ln of 10^0.6) are dropped.
constexpr double kLouderThanMedian = 1.3815510557964275;
constexpr int32_t kGroup = 8;
constexpr double kFlatLimit = 2.6;  // dB, mean deviation of a flat band
// Lower and upper edges in Hz. The upper edge's bin is left out, so neighbouring bands do not
// share one.
constexpr double kBands[4][2] = {{300, 700}, {700, 1500}, {1500, 3000}, {3000, 5000}};

// Rounds to the nearest bin: 300 Hz at 48000 with n = 2048 is 12.8, so bin 13.
int64_t nearestBin(double frequency, int32_t n, double rate) {
  return static_cast<int64_t>(std::floor(frequency * n / rate + 0.5));
}

// Whether every examined speech band of the group spectrum stays within a
// mean of 2.6 dB of its local 17-bin average.
bool flatGroup(const std::vector<double>& group, std::vector<double>& decibels, int32_t n, double rate) {
  // The small offset keeps the logarithm finite. A group without a valid frame becomes a level
  // -300 dB and passes as flat, but selectPauses drops it for its invalid frames.
  for (size_t k = 0; k < group.size(); ++k) decibels[k] = 10.0 * maths::log10(group[k] + 1e-30);
  bool examined = false;
  for (const auto& band : kBands) {
    // Both limits keep eight bins of margin, so the 17-bin average stays within bins 0 to n/2. At
    // low rates a band can end up empty and is skipped.
    const int64_t lo = std::max<int64_t>(nearestBin(band[0], n, rate), 8);
    const int64_t hi = std::min<int64_t>(nearestBin(band[1], n, rate) - 1, n / 2 - 8);
    if (lo > hi) continue;
    examined = true;
    double sum = 0;
    for (int64_t i = lo; i <= hi; ++i) {
      double local = 0;
      for (int64_t j = i - 8; j <= i + 8; ++j) local += decibels[j];
      const double dev = std::fabs(decibels[i] - (1.0 / 17) * local);
      // Capping each deviation at 6 dB stops a single strong line from failing a whole band by
      // itself.
      sum += dev < 6 ? dev : 6;
    }
    if (sum / static_cast<double>(hi - lo + 1) > kFlatLimit) return false;
  }
  return examined;
}

// A frame is invalid when one of its quarters inside the recording holds
// only exact zeros in every channel.
bool validFrame(const Channels& channels, int64_t length, int64_t start, int32_t hop) {
  // Quarters wholly outside the recording are passed over, so zero padding alone does not make a
  // frame invalid.
  for (int32_t q = 0; q < 4; ++q) {
    const int64_t from = std::max<int64_t>(start + int64_t{q} * hop, 0);
    const int64_t to = std::min<int64_t>(start + int64_t{q + 1} * hop, length);
    if (from >= to) continue;
    bool silent = true;
    for (const auto& x : channels) {
      for (int64_t i = from; i < to && silent; ++i) silent = x[static_cast<size_t>(i)] == 0.0;
      if (!silent) break;
    }
    if (silent) return false;
  }
  return true;
}

// Adds each channel's power of the frame at `start` into `sum`.
void addPowers(FrameSpectrum& frame, const Channels& channels, int64_t length, int64_t start,
               std::vector<double>& sum) {
  // The sum runs over channels without dividing; callers divide by the channel count.
  for (const auto& x : channels) {
    frame.transform(x.data(), length, start);
    for (size_t k = 0; k < sum.size(); ++k) sum[k] += frame.power(static_cast<int32_t>(k));
  }
}

}  // namespace

// Doubling the size at high rates keeps the duration similar: 2048 at 48000 and 4096 at 96000 both
// last about 43 ms.
int32_t repairFrameSize(double rate) { return rate <= 70000 ? 2048 : 4096; }

// Marks the quietest groups in `selected` and returns how many frames it marked. Without `flat`,
// each fully valid group competes and no loudness limit applies. It only sets marks, so `selected`
// must arrive zeroed; a return of 0 means nothing was marked, which lets the caller try again with
// the same vector.
int64_t selectPauses(const std::vector<uint8_t>& valid, const std::vector<double>& loudness, int32_t groupSize,
                     const std::vector<uint8_t>* flat, std::vector<uint8_t>& selected) {
  struct Candidate {
    int64_t first;
    int64_t count;
    double loudness;
  };
  const int64_t frames = static_cast<int64_t>(valid.size());
  std::vector<Candidate> candidates;
  int64_t usable = 0;
  for (int64_t first = 0; first < frames; first += groupSize) {
    const int64_t count = std::min<int64_t>(groupSize, frames - first);
    if (!std::all_of(valid.begin() + first, valid.begin() + first + count, [](uint8_t v) { return v != 0; }))
      continue;
    // Counted before the flatness test, so the target is a share of all usable frames and not just
    // of the flat ones.
    usable += count;
    if (flat && (*flat)[static_cast<size_t>(first / groupSize)] != 1) continue;
    double sum = 0;
    for (int64_t i = first; i < first + count; ++i) sum += loudness[static_cast<size_t>(i)];
    candidates.push_back({first, count, sum / static_cast<double>(count)});
  }
  if (candidates.empty() || usable == 0) return 0;
  // A stable sort lets the earlier of two equally loud groups go first.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return nanLastLess(a.loudness, b.loudness); });
  // A tenth of the usable frames, but at least 16 and no more than exist: 400 usable give 40, 100
  // give 16, and 8 give 8.
  const int64_t target =
      std::min<int64_t>(std::max<int64_t>(16, static_cast<int64_t>(std::ceil(0.1 * static_cast<double>(usable)))),
                        usable);
  size_t taken = 0;
  // Groups are taken whole, so the count may overshoot: a target of 20 takes three groups of 8.
  for (int64_t frames_taken = 0; taken < candidates.size() && frames_taken < target; ++taken)
    frames_taken += candidates[taken].count;
  double limit = INFINITY;
  // With fewer than three groups the median says too little to reject one. Taken loudnesses of
  // -10, -9.5 and -7 give a limit of about -8.12, so the last is dropped.
  if (flat && taken >= 3) {
    // Taken in ascending order already: the middle one or two.
    const double median = taken % 2 ? candidates[taken / 2].loudness
                                    : 0.5 * (candidates[taken / 2 - 1].loudness + candidates[taken / 2].loudness);
    limit = median + kLouderThanMedian;
  }
  int64_t marked = 0;
  for (size_t c = 0; c < taken; ++c) {
    if (candidates[c].loudness > limit) continue;
    std::fill_n(selected.begin() + candidates[c].first, candidates[c].count, uint8_t{1});
    marked += candidates[c].count;
  }
  return marked;
}

// Returns mean power per frame and channel. If nothing can be measured the profile stays zero, and
// reduceNoise then passes those bins unchanged.
NoiseProfile learnNoiseProfile(const Channels& channels, bool learn, double rate) {
  const int32_t n = repairFrameSize(rate);
  const int32_t bins = n / 2 + 1;
  const int32_t hop = n / 4;
  NoiseProfile result;
  result.profile.assign(static_cast<size_t>(bins), 0.0);
  const int64_t length = channels.empty() ? 0 : static_cast<int64_t>(channels[0].size());
  if (length == 0) return result;
  const double count = static_cast<double>(channels.size());
  FrameSpectrum frame(n);

  if (learn) {
    result.pauses = true;
    int64_t frames = 0;
    // Only whole frames count here, so a recording shorter than n leaves the profile at zero with
    // `pauses` still true.
    for (int64_t start = 0; start <= length - n; start += hop, ++frames)
      addPowers(frame, channels, length, start, result.profile);
    if (frames == 0) return result;
    const double divisor = static_cast<double>(frames) * count;
    for (double& p : result.profile) p /= divisor;
    return result;
  }

  // The hop grid: whole frames, or every zero-padded frame overlapping a
  // recording shorter than one frame.
  const int64_t first = length >= n ? 0 : -3 * int64_t{hop};
  // With n = 2048, 10000 samples give 7952 / 512 + 1 = 16 whole frames, while 1000 samples give 5
  // padded ones starting at -1536.
  const int64_t frames = length >= n ? (length - n) / hop + 1 : (length - 1) / hop + 4;
  auto startOf = [&](int64_t f) { return first + f * hop; };

  std::vector<uint8_t> valid(static_cast<size_t>(frames), 0);
  std::vector<double> loudness(static_cast<size_t>(frames), 0.0);
  const int64_t groups = (frames + kGroup - 1) / kGroup;
  std::vector<uint8_t> flat(static_cast<size_t>(groups), 0);
  std::vector<double> group(static_cast<size_t>(bins)), decibels(static_cast<size_t>(bins));
  std::vector<double> sum(static_cast<size_t>(bins));
  for (int64_t g = 0; g < groups; ++g) {
    std::fill(group.begin(), group.end(), 0.0);
    for (int64_t f = g * kGroup; f < std::min<int64_t>(frames, (g + 1) * kGroup); ++f) {
      const int64_t start = startOf(f);
      if (!validFrame(channels, length, start, hop)) continue;
      valid[static_cast<size_t>(f)] = 1;
      std::fill(sum.begin(), sum.end(), 0.0);
      addPowers(frame, channels, length, start, sum);
      double logs = 0;
      // The mean of log powers, without the lowest and highest bins, is a geometric mean, so a few
      // strong bins raise it little. The natural logarithm matches the unit of kLouderThanMedian.
      for (int32_t k = 1; k < n / 2; ++k) logs += maths::log(sum[k] / count + 1e-30);
      loudness[static_cast<size_t>(f)] = logs / (n / 2 - 1);
      for (int32_t k = 0; k < bins; ++k) group[k] += sum[k] / count;
    }
    flat[static_cast<size_t>(g)] = flatGroup(group, decibels, n, rate) ? 1 : 0;
  }

  std::vector<uint8_t> selected(static_cast<size_t>(frames), 0);
  int64_t chosen = selectPauses(valid, loudness, kGroup, &flat, selected);
  // Set before the fallbacks, so `pauses` is true only when flat groups were found.
  result.pauses = chosen > 0;
  // Each fallback relaxes one demand: first flatness, then eight valid frames in a row.
  if (chosen == 0) chosen = selectPauses(valid, loudness, kGroup, nullptr, selected);
  if (chosen == 0) chosen = selectPauses(valid, loudness, 1, nullptr, selected);
  if (chosen == 0) return result;
  for (int64_t f = 0; f < frames; ++f) {
    // The first pass keeps only one loudness per frame, so the spectra of the chosen frames are
    // computed again.
    if (selected[static_cast<size_t>(f)]) addPowers(frame, channels, length, startOf(f), result.profile);
  }
  const double divisor = static_cast<double>(chosen) * count;
  for (double& p : result.profile) p /= divisor;
  return result;
}

}  // namespace zent::engine::jobs
