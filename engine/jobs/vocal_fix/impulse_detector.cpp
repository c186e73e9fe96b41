/*
 * Finds short bursts by comparing what a linear predictor fails to explain with the level of that
 * error nearby. Four stages run in a fixed order, each filling members the later ones read: pitch
 * lags, residual, block floor, then the scan. The scan walks the scores forward, turns each run
 * above the threshold into one span around its peak, and rejects spans that look like voice pulses
 * or onsets. The first two stages and the score cache are split over threads, with each range
 * writing only its own elements.
 */
#include "engine/jobs/vocal_fix/impulse_detector.h"

#include <algorithm>
#include <cmath>

#include "engine/foundations/fft/fft.h"
#include "engine/foundations/maths/maths.h"
#include "engine/jobs/vocal_fix/ar_interpolation.h"
#include "engine/jobs/vocal_fix/fan_out.h"
#include "engine/jobs/vocal_fix/frame_statistics.h"

namespace zent::engine::jobs::vocal_fix {

namespace {

// A full cache splits into 8 ranges of 32768 scores, the smallest range given to a thread.
constexpr int64_t kCacheSize = 262144;
// Lowest residual level used as a floor; it keeps score and marked from dividing by zero in
// silence.
constexpr double kFloorMinimum = 0.00003;

// The larger value; a NaN on the left loses.
double larger(double a, double b) { return a > b ? a : b; }

// Keeps references to both signals and the settings, so they must outlive it. Serves one run over
// a non-empty signal.
class Detector {
 public:
  Detector(const std::vector<double>& x, const std::vector<double>& u, const ImpulseSettings& s, double rate)
      : x_(x), u_(u), s_(s), rate_(rate), n_(int64_t(x.size())), hop_(s.frame / 2) {
    // Both counts round up, so a partly filled last hop or block still has its entry.
    frames_ = (n_ + hop_ - 1) / hop_;
    blocks_ = (n_ + s.block - 1) / s.block;
  }

  std::vector<ImpulseEvent> run() {
    pitchLags();
    residual();
    blockFloor();
    return scan();
  }

 private:
  // Stores one pitch lag per hop, 0 meaning that no clear pitch was found. The transform is twice
  // the window's length, so the autocorrelation does not wrap around.
  void pitchLags() {
    const int64_t frame = s_.frame, size = 4 * frame;
    const dsp::Fft fft{static_cast<int>(size)};
    const std::vector<double> w = dsp::periodicHann(int(2 * frame));
    dsp::AlignedDoubles a(static_cast<size_t>(size), 0.0), im(static_cast<size_t>(size), 0.0);
    std::copy(w.begin(), w.end(), a.begin());
    // The window's own autocorrelation, used below to undo the fall with lag that tapering causes.
    autocorrelationByFft(fft, a, im);
    // The lower bound of 2 keeps the local-maximum test, which reads lag - 1, away from the peak
    // at lag 0. At 48000 Hz the search starts at lag 48.
    const int64_t minLag = std::max<int64_t>(int64_t(std::floor(rate_ / 1000)), 2);
    // Beyond 3/4 of the window the window's own autocorrelation is near 0 and
    // the clarity divides noise by noise.
    const int64_t maxLag = std::min<int64_t>({int64_t(std::ceil(rate_ / 62.5)), 2 * frame - 1, 3 * frame / 2});
    lags_.assign(static_cast<size_t>(frames_), 0);
    fanOutRanges(frames_, 32, [&](int64_t first, int64_t last) {
      dsp::AlignedDoubles re(static_cast<size_t>(size)), imag(static_cast<size_t>(size));
      for (int64_t i = first; i < last; ++i) {
        // Centres the double-length window on the middle of hop i: with frame 1024 it starts 768
        // samples before the hop and its centre is 256 after it.
        const int64_t origin = i * hop_ - (hop_ + hop_ / 2);
        for (int64_t k = 0; k < size; ++k) {
          const int64_t j = origin + k;
          const bool inside = k < 2 * frame && j >= 0 && j < int64_t(u_.size());
          re[size_t(k)] = inside ? u_[size_t(j)] * w[size_t(k)] : 0.0;
        }
        autocorrelationByFft(fft, re, imag);
        // A silent frame, or one whose energy is NaN, keeps lag 0.
        if (!(re[0] > 0)) continue;
        double best = 0;
        int64_t bestLag = 0;
        for (int64_t lag = minLag; lag <= maxLag; ++lag) {
          const double r = re[size_t(lag)];
          if (!(r >= re[size_t(lag - 1)] && r >= re[size_t(lag + 1)])) continue;
          const double clarity = (r / re[0]) / (a[size_t(lag)] / a[0]);
          if (clarity > best) {
            best = clarity;
            bestLag = lag;
          }
        }
        if (best >= 0.5) lags_[size_t(i)] = int32_t(bestLag);
      }
    });
  }

  // Fits a predictor to each windowed frame and applies it to the unwindowed samples of that
  // frame's hop, so the hops tile the residual without overlap.
  void residual() {
    const int64_t frame = s_.frame, order = s_.order;
    const std::vector<double> w = dsp::periodicHann(int(frame));
    e_.assign(static_cast<size_t>(n_), 0.0);
    // A window running past the end would fit the predictor to a signal that
    // stops there, and the stop would read as an event: the stretches after
    // the last window the recording fills take that window's predictor.
    const int64_t filled = n_ + hop_ / 2 - frame;
    // With n = 48000 and frame 1024, filled is 47232 and the last full window is 92, so hop 93
    // borrows its predictor. A signal too short to fill one window gives frames_, which leaves
    // each hop its own.
    const int64_t lastFilled = filled >= 0 ? filled / hop_ : frames_;
    fanOutRanges(frames_, 64, [&](int64_t first, int64_t last) {
      std::vector<double> y(static_cast<size_t>(frame));
      std::vector<double> r(static_cast<size_t>(order + 1)), a(static_cast<size_t>(order + 1));
      for (int64_t i = first; i < last; ++i) {
        const int64_t origin = std::min(i, lastFilled) * hop_ - hop_ / 2;
        for (int64_t k = 0; k < frame; ++k) {
          const int64_t j = origin + k;
          y[size_t(k)] = j >= 0 && j < n_ ? x_[size_t(j)] * w[size_t(k)] : 0.0;
        }
        autocorrelation(y.data(), frame, int(order), r.data());
        r[0] *= 1.000000001;
        levinsonDurbin(r.data(), int(order), a.data());
        for (int64_t t = i * hop_; t < std::min((i + 1) * hop_, n_); ++t) {
          double sum = 0;
          // The sum reaches back into the previous hop's samples, so a hop edge causes no break;
          // the first samples use only the history that exists.
          for (int64_t j = 0; j <= std::min(order, t); ++j) sum += a[size_t(j)] * x_[size_t(t - j)];
          e_[size_t(t)] = sum;
        }
      }
    });
  }

  // Gives each block a residual level taken from its surroundings, as an amplitude rather than a
  // power.
  void blockFloor() {
    const int64_t b = s_.block;
    std::vector<double> power(static_cast<size_t>(blocks_));
    for (int64_t k = 0; k < blocks_; ++k) {
      const int64_t end = std::min((k + 1) * b, n_);
      double sum = 0;
      for (int64_t j = k * b; j < end; ++j) sum += e_[size_t(j)] * e_[size_t(j)];
      power[size_t(k)] = sum / double(end - k * b);
    }
    floor_.assign(static_cast<size_t>(blocks_), kFloorMinimum);
    if (s_.floorBlocks <= 0) return;
    std::vector<double> before, after;
    for (int64_t k = 0; k < blocks_; ++k) {
      before.clear();
      after.clear();
      // With guard 1 and 16 blocks, block k looks at k - 17 to k - 2 and k + 2 to k + 17. Leaving
      // out the nearest blocks keeps a burst from raising its own floor.
      for (int64_t j = k - s_.floorGuard - 1; j >= k - s_.floorGuard - s_.floorBlocks && j >= 0; --j) {
        before.push_back(power[size_t(j)]);
      }
      for (int64_t j = k + s_.floorGuard + 1; j <= k + s_.floorGuard + s_.floorBlocks && j < blocks_; ++j) {
        after.push_back(power[size_t(j)]);
      }
      double h = before.empty() ? 0 : larger(sortedQuantile(before, s_.floorQuantile), 0);
      // The louder side sets the floor, so a burst beside loud sound has to stand out from that
      // sound.
      if (!after.empty()) h = larger(h, sortedQuantile(after, s_.floorQuantile));
      floor_[size_t(k)] = larger(std::sqrt(h), kFloorMinimum);
    }
  }

  double energy(int64_t from, int64_t to) const {
    double sum = 0;
    for (int64_t j = from; j < std::min(to, n_); ++j) sum += e_[size_t(j)] * e_[size_t(j)];
    return sum;
  }

  // Mean residual power over the window from n, relative to the floor's power at the window's
  // middle. A threshold of 24 thus asks for about 4.9 times the floor in amplitude.
  double score(int64_t n) const {
    const int64_t c = std::min((n + s_.window / 2) / s_.block, blocks_ - 1);
    const double f = floor_[size_t(c)];
    return energy(n, n + s_.window) / s_.window / (f * f);
  }

  bool marked(int64_t n) const {
    return std::fabs(e_[size_t(n)]) / floor_[size_t(std::min(n / s_.block, blocks_ - 1))] >= s_.edgeRatio;
  }

  // Scores served from a look-ahead cache filled over thread ranges.
  double cachedScore(int64_t n) {
    if (n < cacheStart_) return score(n);
    // The cache moves forward with the scan, starting again at the first score it lacks. The score
    // only reads finished members, so the ranges can be filled in any order.
    if (n >= cacheEnd_) {
      cacheStart_ = n;
      cacheEnd_ = std::min(n + kCacheSize, n_);
      cache_.resize(size_t(cacheEnd_ - cacheStart_));
      fanOutRanges(cacheEnd_ - cacheStart_, 32768, [&](int64_t first, int64_t last) {
        for (int64_t i = first; i < last; ++i) cache_[size_t(i)] = score(cacheStart_ + i);
      });
    }
    return cache_[size_t(n - cacheStart_)];
  }

  // Tells whether a comparable burst lies a few pitch periods before or after the peak, trying the
  // lags of the peak's hop and of its two neighbours.
  bool periodic(int64_t peak) const {
    const int64_t window = s_.window;
    const int64_t fi = std::min(peak / hop_, frames_ - 1);
    const double reference = s_.periodicRatio * energy(peak, peak + window) / window;
    for (int64_t f = std::max<int64_t>(fi - 1, 0); f <= std::min(fi + 1, frames_ - 1); ++f) {
      const int64_t lag = lags_[size_t(f)];
      if (lag == 0) continue;
      for (int64_t m = -s_.periods; m <= s_.periods; ++m) {
        if (m == 0) continue;
        // Allows 3 percent drift over the whole distance, at least 2 samples: lag 200 at three
        // periods searches 600 samples away, plus or minus 18.
        const int64_t tolerance = std::max<int64_t>(int64_t(std::floor(0.03 * double(std::llabs(m) * lag) + 0.5)), 2);
        for (int64_t o = -tolerance; o <= tolerance; ++o) {
          const int64_t t = peak + m * lag + o;
          if (t >= 0 && t < n_ && energy(t, t + window) / window >= reference) return true;
        }
      }
    }
    return false;
  }

  double squares(int64_t from, int64_t to) const {
    double sum = 0;
    for (int64_t j = std::max<int64_t>(from, 0); j < std::min(to, n_); ++j) sum += x_[size_t(j)] * x_[size_t(j)];
    return sum;
  }

  std::vector<ImpulseEvent> scan() {
    std::vector<ImpulseEvent> events;
    // Turns decibels into an energy ratio: 10 dB gives 10.
    const double gain = maths::powEs(10, s_.onsetDb / 10);
    const int64_t window = s_.window, longest = s_.maxLength;
    for (int64_t k = 0; k < n_;) {
      // Written as a negated comparison so that a NaN score counts as below the threshold.
      if (!(cachedScore(k) >= s_.threshold)) {
        ++k;
        continue;
      }
      int64_t peak = k, l = k + 1;
      double best = cachedScore(k);
      for (; l < n_; ++l) {
        const double s = cachedScore(l);
        if (!(s >= s_.threshold)) break;
        if (s > best) {
          peak = l;
          best = s;
        }
      }
      const int64_t runEnd = l;
      const bool repeats = periodic(peak);
      // A score covers the window that starts at its index, so the burst's edges are sought from
      // the peak forward. If no sample there is marked, the span stays one sample long.
      int64_t start = peak, end = peak + 1;
      const int64_t coreEnd = std::min(peak + window, n_);
      for (int64_t j = peak; j < coreEnd; ++j) {
        if (marked(j)) {
          start = j;
          break;
        }
      }
      for (int64_t j = coreEnd - 1; j >= peak; --j) {
        if (marked(j)) {
          end = j + 1;
          break;
        }
      }
      while (start > 0 && end - start < longest && marked(start - 1)) --start;
      if (end < n_) {
        while (end - start < longest && end < n_ && marked(end)) ++end;
      }
      bool keep = !repeats && end - start <= longest;
      if (keep) {
        const int64_t w = s_.onsetWindow;
        // Both energies are taken maxLength samples away from the span, which keeps the burst out
        // of them. Near the start pre is 0, so any sound in the later window drops the event; with
        // no room after the span the test is skipped.
        const double pre = start - longest > 0 ? squares(start - longest - w, start - longest) : 0.0;
        const int64_t postFrom = end + longest, postTo = std::min(end + longest + w, n_);
        if (postFrom < postTo) {
          const double post = squares(postFrom, postTo);
          if (post > pre * gain && post > 0) keep = false;
        }
      }
      if (keep) {
        // With window 16 and an event ending at 1000, a start of 1016 merges and 1017 opens a new
        // event.
        if (events.empty() || start > events.back().end + window) {
          events.push_back({start, end});
        } else {
          events.back().end = std::max(events.back().end, end);
        }
      }
      // runEnd is past k, so the scan always advances, and it also skips samples already inside
      // the span.
      k = std::max(runEnd, end);
    }
    return events;
  }

  const std::vector<double>& x_;
  const std::vector<double>& u_;
  const ImpulseSettings& s_;
  double rate_;
  int64_t n_, hop_, frames_ = 0, blocks_ = 0;
  std::vector<int32_t> lags_;
  std::vector<double> e_, floor_, cache_;
  int64_t cacheStart_ = 0, cacheEnd_ = 0;
};

}  // namespace

std::vector<ImpulseEvent> detectImpulses(const std::vector<double>& detect, const std::vector<double>& pitch,
                                         const ImpulseSettings& settings, double rate) {
  // Scores and floors index the last block, which an empty signal does not have.
  if (detect.empty()) return {};
  return Detector(detect, pitch, settings, rate).run();
}

}  // namespace zent::engine::jobs::vocal_fix
