/*
 * Finds breath-like stretches in the mean of the channels and turns them down in every channel.
 * BreathAnalysis measures each hop while it is being constructed; reduceBreaths then derives a
 * level threshold, marks voiced and candidate hops, and trims each run of candidates to its even
 * core. Cores that pass the length, neighbour and level tests become sample regions. The gain is
 * applied only after all regions are known, so the measurements never see reduced sound.
 */
#include "engine/jobs/vocal_fix/breaths.h"

#include <algorithm>
#include <cmath>

#include "engine/foundations/fft/fft.h"
#include "engine/foundations/maths/maths.h"
#include "engine/jobs/jobs.h"
#include "engine/jobs/vocal_fix/channel_mix.h"
#include "engine/jobs/vocal_fix/fan_out.h"
#include "engine/jobs/vocal_fix/frame_statistics.h"
#include "engine/tune/kernel/tables.h"

namespace zent::engine::jobs::vocal_fix {

namespace {

using zent::tune::roundHalfUp;

struct BreathRegion {
  int64_t start = 0;
  int64_t end = 0;
};

// Holds the mono signal by reference, so that vector must outlive the object. Entry a of each
// result describes a frame centred on sample a * hop().
class BreathAnalysis {
 public:
  BreathAnalysis(const std::vector<double>& mono, double rate, int64_t n)
      : mono_(mono),
        n_(n),
        hop_(int64_t(roundHalfUp(rate / 100))),
        frame_(rate > 70000 ? 4096 : 2048),
        size_(2 * frame_),
        binHz_(rate / double(size_)),
        fft_(int(size_)),
        window_(dsp::periodicHann(int(frame_))) {
    // At 48000 Hz a hop is 480 samples, so one second gives 101 hops, the last centred on the end
    // of the signal.
    hops_ = n / hop_ + 1;
    lowBin_ = int64_t(std::ceil(80 / binHz_));
    hfBin_ = int64_t(std::ceil(4000 / binHz_));
    highBin_ = std::min<int64_t>(size_ / 2, int64_t(std::floor(16000 / binHz_)));
    minLag_ = int64_t(std::floor(rate / 1000));
    // Past 3/4 of the frame the window's own autocorrelation is near 0 and
    // the ratio divides noise by noise.
    maxLag_ = std::min<int64_t>({frame_ - 1, int64_t(std::ceil(rate / 70)), 3 * frame_ / 4});
    // 3 * 0.125 is the mean square of the Hann window, so dividing by it makes levels independent
    // of the taper.
    norm_ = 1 / (double(frame_) * 3 * 0.125);
    dsp::AlignedDoubles re(static_cast<size_t>(size_), 0.0), im(static_cast<size_t>(size_), 0.0);
    std::copy(window_.begin(), window_.end(), re.begin());
    // The window's own autocorrelation is kept so that measure can divide out the fall it causes
    // at longer lags.
    autocorrelationByFft(fft_, re, im);
    windowCorrelation_ = std::move(re);
    level.assign(size_t(hops_), 0.0);
    periodicity.assign(size_t(hops_), 0.0);
    centroid.assign(size_t(hops_), 0.0);
    highShare.assign(size_t(hops_), 0.0);
    // Must come last, since measure reads the fields set above and writes into the sized vectors.
    // Each range writes only its own hops.
    fanOutRanges(hops_, 32, [this](int64_t first, int64_t last) { measure(first, last); });
  }

  int64_t hop() const { return hop_; }
  int64_t hops() const { return hops_; }

  std::vector<double> level, periodicity, centroid, highShare;

 private:
  double sample(int64_t i) const { return i >= 0 && i < n_ ? mono_[size_t(i)] : 0.0; }

  void measure(int64_t first, int64_t last) {
    const size_t size = size_t(size_);
    dsp::AlignedDoubles re(size), im(size);
    std::vector<double> power(size / 2 + 1);
    for (int64_t a = first; a < last; ++a) {
      const int64_t origin = a * hop_ - frame_ / 2;
      // The frame fills half the buffer and the rest stays zero, so the circular autocorrelation
      // further down does not wrap round at the lags searched.
      std::fill(re.begin(), re.end(), 0.0);
      std::fill(im.begin(), im.end(), 0.0);
      for (int64_t j = 0; j < frame_; ++j) re[size_t(j)] = sample(origin + j) * window_[size_t(j)];
      fft_.forward(re.data(), im.data());
      for (size_t k = 0; k <= size / 2; ++k) power[k] = re[k] * re[k] + im[k] * im[k];
      double total = 0, hf = 0, moment = 0;
      for (int64_t k = lowBin_; k <= highBin_; ++k) {
        const double p = power[size_t(k)];
        total += p;
        if (k >= hfBin_) hf += p;
        moment += double(k) * binHz_ * p;
      }
      // The pre-emphasised frame's autocorrelation.
      std::fill(im.begin(), im.end(), 0.0);
      for (int64_t j = 0; j < int64_t(size); ++j) {
        const int64_t t = origin + j;
        re[size_t(j)] = j < frame_ && t >= 0 ? (sample(t) - 0.95 * sample(t - 1)) * window_[size_t(j)] : 0.0;
      }
      fft_.forward(re.data(), im.data());
      for (size_t k = 0; k <= size / 2; ++k) re[k] = re[k] * re[k] + im[k] * im[k];
      // Mirrors the power into the upper half; the inverse transform of this full, real spectrum
      // is the frame's autocorrelation.
      for (size_t k = 1; k < size / 2; ++k) re[size - k] = re[k];
      std::fill(im.begin(), im.end(), 0.0);
      fft_.inverse(re.data(), im.data());
      // The 2 stands for the mirrored bins that the sum over the band leaves out.
      const double v = norm_ * total * 2 / double(size_);
      level[size_t(a)] = v > 1e-20 ? 10 * maths::log10(v) : -200;
      centroid[size_t(a)] = total > 0 ? moment / total : 0;
      highShare[size_t(a)] = total > 0 && hf > 0 ? 10 * maths::log10(hf / total) : -100;
      double best = 0;
      if (re[0] > 0) {
        const dsp::AlignedDoubles& rw = windowCorrelation_;
        for (int64_t lag = minLag_; lag <= maxLag_; ++lag) {
          const double r = re[size_t(lag)];
          // Only local peaks count; otherwise the slope falling away from lag 0 would pass for a
          // strong pitch.
          if (!(r >= re[size_t(lag - 1)] && r >= re[size_t(lag + 1)])) continue;
          best = std::max(best, (r / re[0]) / (rw[size_t(lag)] / rw[0]));
        }
      }
      periodicity[size_t(a)] = best;
    }
  }

  const std::vector<double>& mono_;
  // Members are initialised in this order: size_ needs frame_, and binHz_ and fft_ need size_.
  int64_t n_, hop_, frame_, size_;
  double binHz_;
  dsp::Fft fft_;
  std::vector<double> window_;
  dsp::AlignedDoubles windowCorrelation_;
  int64_t hops_ = 0, lowBin_ = 0, hfBin_ = 0, highBin_ = 0, minLag_ = 0, maxLag_ = 0;
  double norm_ = 0;
};

}  // namespace

int64_t reduceBreaths(std::vector<std::vector<double>>& channels, double rate, int64_t n, double breathDb) {
  const std::vector<double> mono = meanOfChannels(channels, n);
  const BreathAnalysis f(mono, rate, n);
  const int64_t hops = f.hops(), hop = f.hop();
  const std::vector<double>& level = f.level;

  std::vector<double> sorted = level;
  std::sort(sorted.begin(), sorted.end(), nanLastLess);
  double threshold = -114;
  for (int64_t q = 1; q <= hops; ++q) {
    if (sorted[size_t(q - 1)] > -120) {
      // Takes the level 5% of the way up the hops above -120 dB and adds 6. With 1000 hops of
      // which 200 are at or below -120, q is 201 and the index is 200 + 39 = 239.
      threshold = sorted[size_t(q - 1 + int64_t(std::floor(double(hops - q) * 0.05)))] + 6;
      break;
    }
  }
  std::vector<uint8_t> voiced(size_t(hops), 0), candidate(size_t(hops), 0);
  for (int64_t a = 0; a < hops; ++a) voiced[size_t(a)] = f.periodicity[size_t(a)] >= 0.5 && level[size_t(a)] >= threshold;
  // Becomes the loudest voiced level within 100 hops, about one second, on either side. Where
  // there is none it stays -200, and since no level is lower than that, the 12 dB test below
  // cannot pass.
  std::vector<double> maxNear(size_t(hops), -200);
  for (int64_t b = 0; b < hops; ++b) {
    if (!voiced[size_t(b)]) continue;
    for (int64_t a = std::max<int64_t>(0, b - 100); a <= std::min(b + 100, hops - 1); ++a) {
      maxNear[size_t(a)] = std::max(maxNear[size_t(a)], level[size_t(b)]);
    }
  }
  for (int64_t a = 0; a < hops; ++a) {
    const size_t i = size_t(a);
    candidate[i] = !voiced[i] && level[i] >= threshold && level[i] <= maxNear[i] - 12 && f.centroid[i] < 5000 &&
                   f.highShare[i] < -3;
  }

  std::vector<BreathRegion> regions;
  std::vector<double> scratch;
  for (int64_t s = 0; s < hops;) {
    if (!candidate[size_t(s)]) {
      ++s;
      continue;
    }
    int64_t e = s;
    while (e < hops && candidate[size_t(e)]) ++e;
    scratch.assign(level.begin() + s, level.begin() + e);
    // Hops well above the stretch's usual level, or far from its median centroid, are kept out of
    // the core.
    const double limit = sortedQuantile(scratch, 0.75) + 4;
    scratch.assign(f.centroid.begin() + s, f.centroid.begin() + e);
    const double med = sortedQuantile(scratch, 0.5);

    int64_t before = s - 1;
    while (before >= 0 && !voiced[size_t(before)] && level[size_t(before)] >= threshold) --before;
    bool voicedBefore = false;
    for (int64_t j = std::max<int64_t>(0, before - 2); before >= 0 && j <= before; ++j) voicedBefore |= voiced[size_t(j)] != 0;
    int64_t after = e;
    while (after < hops && !voiced[size_t(after)] && level[size_t(after)] >= threshold) ++after;
    bool voicedAfter = false;
    for (int64_t j = after; after < hops && j < std::min(after + 3, hops); ++j) voicedAfter |= voiced[size_t(j)] != 0;

    auto core = [&](int64_t a) {
      return level[size_t(a)] < limit && std::fabs(f.centroid[size_t(a)] - med) < 1000;
    };
    int64_t lastCore = -1;
    for (int64_t a = s; a < e; ++a) {
      if (core(a)) lastCore = a;
    }
    bool first = true;
    for (int64_t b = s; b < e;) {
      if (!core(b)) {
        ++b;
        continue;
      }
      int64_t c = b;
      while (c < e && core(c)) ++c;
      // Only the first core run can border the voice before the stretch, and only the run that
      // holds lastCore the voice after it.
      const bool vb = first && voicedBefore, va = c > lastCore && voicedAfter;
      first = false;
      const int64_t length = c - b;
      // Allows about 120 ms to 1 s, and spares a run with voice on both sides.
      bool treat = length >= 12 && length <= 100 && !(vb && va);
      // With voice on just one side the run must also be darker, with a median centroid below 3000
      // Hz.
      if (treat && vb != va) {
        scratch.assign(f.centroid.begin() + b, f.centroid.begin() + c);
        treat = sortedQuantile(scratch, 0.5) < 3000;
      }
      if (treat) {
        double peak = -200, before2 = -200;
        for (int64_t j = b; j < c; ++j) peak = std::max(peak, level[size_t(j)]);
        for (int64_t j = std::max<int64_t>(0, b - 2); j < b; ++j) before2 = std::max(before2, level[size_t(j)]);
        // A run that starts within 3 dB of its peak, right after something at least as loud, looks
        // like the tail of that sound and is left alone.
        treat = !(peak <= before2 && level[size_t(b)] > peak - 3);
      }
      // Covers half a hop around the outer hop centres: with hop 480, hops 100 to 119 become
      // samples 47760 to 57360. Separate runs never overlap, so no sample is scaled twice.
      if (treat) regions.push_back({std::max<int64_t>(0, b * hop - hop / 2), std::min((c - 1) * hop + hop / 2, n)});
      b = c;
    }
    s = e;
  }
  if (regions.empty()) return 0;

  const double gain = maths::powEs(10, breathDb / -20);
  const int64_t fade = int64_t(roundHalfUp(0.015 * rate));
  for (std::vector<double>& channel : channels) {
    for (const BreathRegion& region : regions) {
      const int64_t length = region.end - region.start;
      if (length <= 0) continue;
      // Capped at half the region so that the two edges cannot overlap. A region of one sample
      // gets no fade, which also avoids dividing by zero below.
      const int64_t fadeLength = std::min(length / 2, fade);
      for (int64_t j = 0; j < length; ++j) {
        const int64_t d = std::min(j, length - 1 - j);
        const double shape = d < fadeLength ? 0.5 - 0.5 * maths::cos((double(d) + 0.5) * M_PI / double(fadeLength)) : 1;
        // The factor runs from nearly 1 at the edges to gain in the middle; 6 dB gives about
        // 0.501.
        channel[size_t(region.start + j)] *= 1 - shape * (1 - gain);
      }
    }
  }
  return int64_t(regions.size());
}

}  // namespace zent::engine::jobs::vocal_fix
