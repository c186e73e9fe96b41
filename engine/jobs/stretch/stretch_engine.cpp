/*
 * Turns a request into stretched channels in two stages: the plan cuts the time line into
 * segments, then an Engine walks them in order and adds each into per-channel accumulators whose
 * index 0 is plan.start. A copy segment is added there directly; a stretch segment is first built
 * from overlapping frames in a buffer of its own, scaled, and then joined with its fades. Within a
 * frame the order is fixed: read the spectra, find the rotations from the last synthesis, then
 * overwrite that synthesis. An Engine serves one run, since its accumulators are added to and
 * never cleared.
 */
#include "engine/jobs/stretch/stretch_engine.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <utility>

#include "engine/foundations/fft/fft.h"
#include "engine/foundations/maths/maths.h"
#include "engine/foundations/memory/memory_limit.h"
#include "engine/jobs/stretch/interpolated_read.h"

namespace zent::engine::jobs {

namespace {

constexpr double kTwoPi = 6.283185307179586;
// Both parts of a magnitude below this leave a peak's phase as it is.
constexpr double kSilentPower = 1e-24;
// Hann applied twice at four frames a window sums to 1.5.
constexpr double kOverlapGain = 0.6666666666666666;
// The frames' share of the progress when a pitch read-back follows.
constexpr double kFrameShare = 0.88;
constexpr double kReadShare = 0.12;
// Buffers beyond this many samples cannot be held.
constexpr double kMaxSamples = 4611686018427387904.0;  // 2^62

// Is the whole number x an index of a buffer of n samples?
bool inside(double x, size_t n) { return x >= 0 && x < static_cast<double>(n); }

// The range test is negated so that NaN, which fails both comparisons, throws as well; converting
// it to size_t would be undefined.
size_t bufferSize(double samples) {
  if (!(samples >= 0 && samples < kMaxSamples)) throw std::bad_alloc();
  return static_cast<size_t>(samples);
}

// The spectra of one channel: bins 0 .. N/2 as separate real and imaginary parts.
struct Spectrum {
  dsp::AlignedDoubles re, im;
  explicit Spectrum(size_t bins) : re(bins), im(bins) {}
};

// synthesis carries the last output frame into the next, whose rotation starts from its phase;
// previous is the analysis one hop before current. The first frame of a stretch segment that is
// synthesised overwrites synthesis without reading it, so no phase passes from one segment to the
// next.
struct ChannelState {
  Spectrum current, previous, synthesis;
  std::vector<float> temp;
  ChannelState(size_t bins) : current(bins), previous(bins), synthesis(bins) {}
};

// Keeps references to the request, the plan and the progress function, so all three must outlive
// it.
class Engine {
 public:
  Engine(const StretchRequest& request, const StretchPlan& plan, size_t channels,
         const std::function<void(double)>& progress)
      : request_(request),
        plan_(plan),
        p_(stretchPitch(request)),
        N_(static_cast<int>(plan.N)),
        hop_(N_ / 4),
        half_(N_ / 2),
        bins_(static_cast<size_t>(N_ / 2 + 1)),
        window_(dsp::periodicHann(N_)),
        fft_(N_),
        frame_(N_),
        inverse_(N_),
        magnitude_(bins_),
        rotCos_(bins_, 1.0),
        rotSin_(bins_, 0.0),
        progress_(progress) {
    // A window or transform of the wrong size is treated as a failed allocation, before any frame
    // is read through it.
    if (window_.size() != static_cast<size_t>(N_) || fft_.size() != N_) throw std::bad_alloc();
    // There can be no more peaks than bins, so push_back in findRotations never reallocates.
    peaks_.reserve(bins_);
    // Each channel's accumulator and segment buffer of the held span, and the
    // read-back of outLength after a pitch shift, checked before they exist.
    const double readBack = p_ == 1.0 ? 0.0 : request.outLength;
    // The sum is formed in double, so a huge length cannot wrap round. Mono at pitch 1 with 48000
    // output samples asks for 4 * 2 * 48000 = 384000 bytes.
    if (!fitsInMemory(static_cast<double>(channels) * sizeof(float) * (2 * (plan.end - plan.start) + readBack)))
      throw std::bad_alloc();
    const size_t held = bufferSize(plan.end - plan.start);
    for (size_t c = 0; c < channels; ++c) {
      states_.emplace_back(bins_);
      accumulators_.emplace_back(held, 0.0f);
    }
    totalSteps_ = 1;
    for (const StretchSegment& s : plan.segments) {
      if (s.kind != StretchSegment::Stretch) continue;
      const double span = std::min(s.outTimes.back(), plan.end) - std::max(s.outTimes.front(), plan.start);
      // Frames run from k = -3 while their centre lies less than two hops past the end. A span of
      // 10000 at hop 1024 gives k = -3 .. 11, which is 15 frames: ceil(9.77) + 5.
      if (span > 0) totalSteps_ += std::ceil(span / hop_) + 5;
    }
  }

  void run(std::vector<std::vector<float>>& out) {
    for (const StretchSegment& segment : plan_.segments) {
      if (segment.kind == StretchSegment::Copy) copySegment(segment);
      else stretchSegment(segment);
    }
    const double outLength = request_.outLength;
    // At pitch 1 the plan has no margin, so the accumulators already begin at output 0 and can be
    // handed over without a copy.
    if (p_ == 1.0) {
      out = std::move(accumulators_);
      return;
    }
    const size_t n = accumulators_.size();
    std::vector<std::vector<float>> result(n);
    for (size_t k = 0; k < n; ++k) {
      progress_(kFrameShare + kReadShare * static_cast<double>(k) / static_cast<double>(n));
      result[k].assign(bufferSize(outLength), 0.0f);
      // Stretched position 0 lies at index -plan.start, so output i is read at -plan.start + i *
      // p. The margin on both sides gives the kernel real samples to reach into at the first and
      // last outputs.
      readInterpolated(accumulators_[k].data(), accumulators_[k].size(), result[k].size(), result[k].data(), p_,
                       -plan_.start);
    }
    out = std::move(result);
  }

 private:
  const float* source(size_t c) const { return request_.channels[c].data(); }
  size_t sourceLength(size_t c) const { return request_.channels[c].size(); }

  void frameDone() {
    done_ += 1;
    // A segment that begins ahead of plan.start runs more frames than its clipped span was counted
    // for, so the fraction is capped at 1.
    const double fraction = std::min(1.0, done_ / totalSteps_);
    progress_(p_ == 1.0 ? fraction : fraction * kFrameShare);
  }

  // The attack's source, unchanged, from its lead (less the fade the stretched
  // part before it makes) to its tail, fading out over the last f samples.
  void copySegment(const StretchSegment& s) {
    const double f = plan_.f;
    const double kEnd = s.lead + s.tail;
    for (size_t c = 0; c < accumulators_.size(); ++c) {
      std::vector<float>& acc = accumulators_[c];
      const float* src = source(c);
      // Only the k whose output and source indices lie inside their buffers.
      const double outBase = s.out - s.lead - plan_.start;
      const double srcBase = s.src - s.lead;
      // Starts at k = f because the stretched part before the attack ends exactly there, its
      // cross-fade having already covered the first f samples. The other two bounds keep both
      // indices from going negative.
      const double kLo = std::max({f, -outBase, -srcBase});
      const double kHi = std::min({kEnd, static_cast<double>(acc.size()) - outBase,
                                   static_cast<double>(sourceLength(c)) - srcBase});
      for (double k = kLo; k < kHi; ++k) {
        // Complements the fade-in (Y - first + 0.5) / f that join gives the next stretched part:
        // at the same output sample the two gains sum to 1. With f = 144 the first faded sample
        // gets 143.5 / 144 here and 0.5 / 144 there.
        const double gain = k < kEnd - f ? 1.0 : (kEnd - k - 0.5) / f;
        float& o = acc[static_cast<size_t>(outBase + k)];
        o = static_cast<float>(o + src[static_cast<size_t>(srcBase + k)] * gain);
      }
    }
  }

  void readFrame(size_t c, double position, const StretchSegment& s, Spectrum& spectrum) {
    readStretchFrame(source(c), sourceLength(c), position, s.startAttack, s.startSrc, s.endAttack, s.endSrc,
                     window_, frame_.data());
    fft_.forward(frame_.data(), spectrum.re.data(), spectrum.im.data());
  }

  // Adds values[i] * w[i] at stretched position y - N/2 + i of the segment's buffer.
  void overlapAdd(std::vector<float>& temp, const double* values, double y, double segStart) {
    // base is whole, as segment starts and hops are, so base + i is an exact index. The values
    // already carry the window once; applying it again here makes the squared Hann that
    // kOverlapGain evens out.
    const double base = y - half_ - segStart;
    const double from = std::max(0.0, -base);
    const double to = std::min(static_cast<double>(N_), static_cast<double>(temp.size()) - base);
    for (double i = from; i < to; ++i) {
      const size_t at = static_cast<size_t>(i);
      float& t = temp[static_cast<size_t>(base + i)];
      t = static_cast<float>(t + values[at] * window_[at]);
    }
  }

  // Builds one stretched part at a fixed output hop while the analysis position follows the
  // segment's time map. Only the piece inside the plan's held span gets a buffer, but frames are
  // counted from the segment's own start, so the phases do not depend on where the span begins.
  void stretchSegment(const StretchSegment& s) {
    const double segStart = std::max(s.outTimes.front(), plan_.start);
    const double segEnd = std::min(s.outTimes.back(), plan_.end);
    if (!(segStart < segEnd)) return;
    const size_t length = bufferSize(segEnd - segStart);
    const size_t channels = states_.size();
    for (ChannelState& state : states_) state.temp.assign(length, 0.0f);

    double lastAnalysis = NAN;
    for (int k = -3;; ++k) {
      const double y = s.outTimes.front() + static_cast<double>(k) * hop_;
      if (!(y - half_ < segEnd)) break;
      // Up to the segment's start the source is read at its own speed; after it the mapped
      // position is rounded, because frames are read at whole samples and the one-hop test below
      // needs exact equality.
      const double a = k <= 0 ? s.srcTimes.front() + static_cast<double>(k) * hop_
                              : nearestHalfUp(mapPoints(s.outTimes, s.srcTimes, y));
      const bool visible = y + half_ > segStart;
      // These frames keep their source phase, so they skip the transform. The one at k = -1
      // reaches one hop into the part and completes the four overlapping frames its first samples
      // need.
      if (k < 0) {
        if (visible) {
          for (size_t c = 0; c < channels; ++c) {
            readStretchFrame(source(c), sourceLength(c), a, s.startAttack, s.startSrc, s.endAttack, s.endSrc,
                             window_, frame_.data());
            overlapAdd(states_[c].temp, frame_.data(), y, segStart);
          }
        }
        frameDone();
        continue;
      }
      const bool hasPrevious = k >= 1;
      if (hasPrevious) {
        // The previous spectrum must lie exactly one output hop before the current one, so that
        // the phase difference is the advance to synthesise. Where the map runs at speed 1 the
        // last frame is that spectrum, and swapping it in saves a transform per channel; this has
        // to happen before current is overwritten.
        const bool oneHop = a - hop_ == lastAnalysis;
        for (size_t c = 0; c < channels; ++c) {
          if (oneHop) std::swap(states_[c].previous, states_[c].current);
          else readFrame(c, a - hop_, s, states_[c].previous);
        }
      }
      for (size_t c = 0; c < channels; ++c) readFrame(c, a, s, states_[c].current);
      // Must come before synthesise, which replaces the synthesis that the rotations are measured
      // from. The first frame has no predecessor and passes unrotated.
      const bool rotate = hasPrevious && findRotations();
      for (ChannelState& state : states_) synthesise(state, rotate);
      // Frames ahead of the held span are still analysed and synthesised, since later rotations
      // build on their phase; only the inverse transform and the add are skipped.
      if (visible) {
        for (ChannelState& state : states_) {
          fft_.inverse(state.synthesis.re.data(), state.synthesis.im.data(), inverse_.data());
          overlapAdd(state.temp, inverse_.data(), y, segStart);
        }
      }
      lastAnalysis = a;
      frameDone();
    }

    // Scaling comes before the join, which mixes these samples with source samples at full level.
    for (ChannelState& state : states_)
      for (float& v : state.temp) v = static_cast<float>(v * kOverlapGain);
    join(s, segStart, crossfadeWeight(s, segStart));
  }

  // The peaks of the summed power of the current frames and the rotation of
  // each peak's region; false when there is no peak.
  bool findRotations() {
    const size_t channels = states_.size();
    for (size_t b = 0; b < bins_; ++b) {
      double sum = 0;
      for (size_t c = 0; c < channels; ++c) {
        const Spectrum& x = states_[c].current;
        sum += x.re[b] * x.re[b] + x.im[b] * x.im[b];
      }
      magnitude_[b] = sum;
    }
    const double* m = magnitude_.data();
    const size_t top = static_cast<size_t>(half_);
    peaks_.clear();
    // A peak must exceed two neighbours on each side strictly, so a plateau gives none and two
    // peaks lie at least 3 bins apart, leaving a bin between them for the region boundary.
    for (size_t b = 2; b + 2 <= top; ++b) {
      if (m[b] > m[b - 2] && m[b] > m[b - 1] && m[b] > m[b + 1] && m[b] > m[b + 2]) peaks_.push_back(b);
    }
    if (peaks_.empty()) return false;

    const double omega = kTwoPi * hop_ / N_;
    size_t regionStart = 1;
    for (size_t i = 0; i < peaks_.size(); ++i) {
      const size_t b = peaks_[i];
      size_t regionEnd = top;
      if (i + 1 < peaks_.size()) {
        // The boundary is the weakest bin between two peaks, the lowest one on a tie, and belongs
        // to the upper region. Together the regions cover bins 1 .. top - 1 without gaps, so no
        // rotation from an earlier frame is reused.
        regionEnd = b + 1;
        for (size_t j = b + 2; j < peaks_[i + 1]; ++j)
          if (m[j] < m[regionEnd]) regionEnd = j;
      }
      const double rotation = peakRotation(b, omega);
      const double cosR = maths::cos(rotation);
      const double sinR = maths::sin(rotation);
      for (size_t j = regionStart; j < regionEnd; ++j) {
        rotCos_[j] = cosR;
        rotSin_[j] = sinR;
      }
      regionStart = regionEnd;
    }
    return true;
  }

  // The phase advance that keeps peak b coherent with the previous synthesis.
  // Stereo reads the peak from L + R, or L - R when that is the stronger.
  double peakRotation(size_t b, double omega) const {
    struct Value {
      double re, im;
    };
    const auto at = [&](const Spectrum ChannelState::*which, double sign) {
      const Spectrum& l = states_[0].*which;
      if (states_.size() == 1) return Value{l.re[b], l.im[b]};
      const Spectrum& r = states_[1].*which;
      return Value{l.re[b] + sign * r.re[b], l.im[b] + sign * r.im[b]};
    };
    double sign = 1;
    // Channels in opposite phase cancel in L + R and would leave no usable phase. The sign chosen
    // from the current frame is used for all three spectra, or their phases could not be compared.
    if (states_.size() > 1) {
      const Value minus = at(&ChannelState::current, -1);
      const Value plus = at(&ChannelState::current, 1);
      if (minus.re * minus.re + minus.im * minus.im > plus.re * plus.re + plus.im * plus.im) sign = -1;
    }
    const Value current = at(&ChannelState::current, sign);
    const Value previous = at(&ChannelState::previous, sign);
    const Value synthesis = at(&ChannelState::synthesis, sign);
    if (!(synthesis.re * synthesis.re + synthesis.im * synthesis.im > kSilentPower &&
          previous.re * previous.re + previous.im * previous.im > kSilentPower))
      return 0;
    // The measured advance is known only up to whole turns, so its distance from the bin's nominal
    // advance is wrapped. For b = 4 the nominal advance is 2 pi; a measured 0.3 gives d = -5.983,
    // wrapped to 0.3, hence an advance of 6.583. With a last synthesis phase of 1.0 and a current
    // phase of 0.5 the rotation is 7.083.
    const double binAdvance = static_cast<double>(b) * omega;
    const double currentPhase = maths::atan2(current.im, current.re);
    const double d = currentPhase - maths::atan2(previous.im, previous.re) - binAdvance;
    return wrapPhase(d) + binAdvance + maths::atan2(synthesis.im, synthesis.re) - currentPhase;
  }

  void synthesise(ChannelState& state, bool rotate) {
    Spectrum& out = state.synthesis;
    const Spectrum& in = state.current;
    if (!rotate) {
      std::copy(in.re.begin(), in.re.end(), out.re.begin());
      std::copy(in.im.begin(), in.im.end(), out.im.begin());
      return;
    }
    const size_t top = static_cast<size_t>(half_);
    // Bins 0 and N/2 belong to no region and keep their analysis values.
    out.re[0] = in.re[0];
    out.im[0] = in.im[0];
    out.re[top] = in.re[top];
    out.im[top] = in.im[top];
    for (size_t b = 1; b < top; ++b) {
      const double re = in.re[b], im = in.im[b];
      out.re[b] = re * rotCos_[b] - im * rotSin_[b];
      out.im[b] = re * rotSin_[b] + im * rotCos_[b];
    }
  }

  // Source sample c at index x, 0 outside the channel.
  float sourceAt(size_t c, double x) const {
    return inside(x, sourceLength(c)) ? source(c)[static_cast<size_t>(x)] : 0.0f;
  }

  // 2 x the correlation (clamped to -0.3 .. 1) of the stretched part's last f
  // samples with the source it hands over to; 0 without a following attack.
  double crossfadeWeight(const StretchSegment& s, double segStart) const {
    if (!s.endAttack) return 0;
    double dot = 0, e1 = 0, e2 = 0;
    for (double i = 0; i < plan_.f; ++i) {
      const double y = s.outTimes.back() - plan_.f + i - segStart;
      const double x = s.srcTimes.back() - plan_.f + i;
      for (size_t c = 0; c < states_.size(); ++c) {
        const std::vector<float>& temp = states_[c].temp;
        if (!inside(y, temp.size()) || !inside(x, sourceLength(c))) continue;
        const double t = temp[static_cast<size_t>(y)];
        const double v = source(c)[static_cast<size_t>(x)];
        dot += t * v;
        e1 += t * t;
        e2 += v * v;
      }
    }
    // Silence on either side makes the norm 0; the correlation then counts as 0 instead of
    // dividing by it.
    const double norm = std::sqrt(e1 * e2);
    const double correlation = norm > 1e-20 ? dot / norm : 0.0;
    return 2 * std::clamp(correlation, -0.3, 1.0);
  }

  // Adds the finished part to the accumulators, where a fade-in overlaps the tail of the copy
  // before it. Between two attacks the plan leaves at least 2f + 16 samples, so the two fades
  // never meet.
  void join(const StretchSegment& s, double segStart, double weight) {
    const double f = plan_.f;
    const double first = s.outTimes.front();
    const double last = s.outTimes.back();
    for (size_t c = 0; c < states_.size(); ++c) {
      const std::vector<float>& temp = states_[c].temp;
      std::vector<float>& acc = accumulators_[c];
      for (size_t i = 0; i < temp.size(); ++i) {
        const double Y = segStart + static_cast<double>(i);
        double v = temp[i];
        if (s.startAttack && Y < first + f) v *= (Y - first + 0.5) / f;
        if (s.endAttack && Y >= last - f) {
          const double a = (Y - (last - f) + 0.5) / f;
          const double x = sourceAt(c, Y - last + s.srcTimes.back());
          // The divisor holds the power level for the measured correlation: halfway, at a = 0.5,
          // it is 1 for identical signals (weight 2) and 0.707 for unrelated ones (weight 0). The
          // clamp at -0.3 keeps the value under the root at 0.35 or more.
          v = (a * x + (1 - a) * v) / std::sqrt(weight * a * (1 - a) + a * a + (1 - a) * (1 - a));
        }
        float& o = acc[static_cast<size_t>(Y - plan_.start)];
        o = static_cast<float>(o + v);
      }
    }
  }

  const StretchRequest& request_;
  const StretchPlan& plan_;
  const double p_;
  // Members are initialised in declaration order, and the hop, the bin count and the buffers are
  // computed from N_, so it must stay above them.
  const int N_;
  const int hop_;
  const int half_;
  const size_t bins_;
  std::vector<double> window_;
  dsp::RealFft fft_;
  dsp::AlignedDoubles frame_;
  dsp::AlignedDoubles inverse_;
  // Holds power summed over the channels, not its root; only comparisons use it.
  std::vector<double> magnitude_;
  std::vector<double> rotCos_;
  std::vector<double> rotSin_;
  std::vector<size_t> peaks_;
  std::vector<ChannelState> states_;
  std::vector<std::vector<float>> accumulators_;
  const std::function<void(double)>& progress_;
  double totalSteps_ = 1;
  double done_ = 0;
};

}  // namespace

// A half turn rounds up, so pi itself folds to -pi. For x = 7, 7 / 6.283 rounds to 1 and the
// result is 0.717.
double wrapPhase(double x) { return x - nearestHalfUp(x / kTwoPi) * kTwoPi; }

void readStretchFrame(const float* channel, size_t length, double position, bool startAttack, double startSrc,
                      bool endAttack, double endSrc, const std::vector<double>& window, double* frame) {
  const size_t N = window.size();
  const double x0 = position - static_cast<double>(N / 2);
  const double last = static_cast<double>(length) - 1;
  const double lo = startAttack ? std::max(0.0, startSrc) : 0.0;
  const double hi = endAttack ? std::min(last, endSrc) : last;
  // Fast path for a frame that needs neither mirroring nor zeros.
  if (x0 >= lo && x0 + static_cast<double>(N) - 1 <= hi) {
    const float* from = channel + static_cast<size_t>(x0);
    for (size_t i = 0; i < N; ++i) frame[i] = from[i] * window[i];
    return;
  }
  for (size_t i = 0; i < N; ++i) {
    double q = x0 + static_cast<double>(i);
    if (startAttack && q < startSrc) q = 2 * startSrc - q;
    if (endAttack && q > endSrc) q = 2 * endSrc - q;
    // In a part shorter than the frame the second mirror can land before the first attack. With
    // bounds 1000 and 1400, q = 500 becomes 1500, then 1300, but q = 2000 becomes 800 and is held
    // at 1000.
    if (startAttack) q = std::max(startSrc, q);
    frame[i] = inside(q, length) ? channel[static_cast<size_t>(q)] * window[i] : 0.0;
  }
}

bool stretchAudio(const StretchRequest& request, std::vector<std::vector<float>>& out,
                  const std::function<void(double)>& progress, std::string& error) {
  if (request.channels.empty()) {
    error = "a stretch needs a channel of audio";
    return false;
  }
  StretchPlan plan;
  if (!planStretch(request, plan, error)) return false;
  Engine engine(request, plan, std::min<size_t>(2, request.channels.size()), progress);
  engine.run(out);
  return true;
}

}  // namespace zent::engine::jobs
