#include "engine/foundations/loudness/fine_true_peak.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "engine/foundations/maths/bessel.h"
#include "engine/foundations/maths/kernels.h"
#include "engine/foundations/maths/maths.h"
#include "engine/foundations/maths/run_wide.h"
#include "engine/foundations/oversampler/halfband.h"

namespace zent::engine {
namespace detail {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr int kHalfLength = 64;             // the half-band interpolator's half length
constexpr int kHalfTaps = 2 * kHalfLength;  // its taps: point n + 1/2 reads x[n - 63 .. n + 64]
constexpr int kShortTaps = 16;              // the quarter-step interpolators' taps
constexpr double kBeta = 8.0;
// Intervals n .. n + kChunk - 1 at a time, in groups of four (the lanes).
constexpr int kChunk = 1024;
constexpr int kGroups = kChunk / 4;
// The chunk's samples x[n0 - kLeadX ..] and halfway points m[n0 - kLeadM ..]:
// the halfway points of a group reach four intervals to each side, and
// each of them 63 and 64 samples.
constexpr int kLeadM = 4;
constexpr int kLeadX = kLeadM + kHalfLength - 1;
constexpr int kMCount = kChunk + 2 * kLeadM;
constexpr int kXCount = kMCount + kHalfTaps - 1;

struct Tables {
  // The first half of the half-band interpolator, doubled so that the
  // symmetric sum gives the halfway point itself (a power-of-two scale
  // changes no rounding).
  double half[kHalfLength];
  // Rows for the points 1/4, 2/4 and 3/4 of a step of the 2x sequence
  // after its tap 7; row r tap t.
  double quarter[3][kShortTaps];
};

// The quarter-step interpolator for the point `offset` (0 to 1) after its
// tap 7: a Kaiser-windowed sinc summing to 1.
void designFraction(double offset, double* out) {
  const double half = kShortTaps / 2;
  const double i0Beta = maths::besselI0(kBeta);
  double sum = 0.0;
  for (int t = 0; t < kShortTaps; ++t) {
    const double a = (t - half + 1) - offset;
    const double q = a / half;
    const double window = maths::besselI0(kBeta * std::sqrt(1.0 - q * q)) / i0Beta;
    out[t] = maths::sin(kPi * a) / (kPi * a) * window;
    sum = sum + out[t];
  }
  for (int t = 0; t < kShortTaps; ++t) out[t] = out[t] / sum;
}

const Tables& tables() {
  static const Tables built = [] {
    Tables t{};
    const dsp::HalfbandDesign design = dsp::designHalfband(kHalfLength, kBeta);
    for (int j = 0; j < kHalfLength; ++j) t.half[j] = design.taps[j] * 2.0;
    for (int r = 0; r < 3; ++r) designFraction((r + 1) * 0.25, t.quarter[r]);
    return t;
  }();
  return built;
}

// Four lanes, passed by reference: in the portable form they are two SSE2
// halves, and by value they would change the calling convention.
using Four = double __attribute__((vector_size(32)));

[[gnu::always_inline]] inline void load(Four& v, const double* p) { std::memcpy(&v, p, sizeof v); }

// |v| lane by lane, written into out.
[[gnu::always_inline]] inline void magnitude(Four& out, const Four& v) { out = v < Four{} ? -v : v; }

// best becomes the larger of itself and, lane by lane, the peak of |signal|
// around y1 from the points y0, y1, y2 in time order: y1 itself, raised to
// the vertex of the parabola through the three when it is a local maximum
// of the magnitude.
[[gnu::always_inline]] inline void raisePeak(Four& best, const Four& y0, const Four& y1, const Four& y2) {
  const Four zero = {};
  const auto negative = y1 < zero;
  const Four m = negative ? -y1 : y1;
  const Four a = negative ? -y0 : y0;
  const Four b = negative ? -y2 : y2;
  const Four e = a - 2.0 * m + b;
  const Four d = b - a;
  const Four raised = m + d * d / (-8.0 * e);
  const Four top = ((a <= m) & (b <= m) & (e < zero)) ? raised : m;
  best = best < top ? top : best;
}

// Taps 2q and 2q + 1 (c[0], c[1]) of one quarter-step row: into the point
// of the first half-step from m[n - 4 + q] (early) and x[n - 3 + q] (xs),
// into that of the second from xs and m[n - 3 + q] (late).
[[gnu::always_inline]] inline void addTaps(Four& first, Four& second, const double* c, const Four& early,
                                           const Four& xs, const Four& late) {
  first = first + early * c[0];
  first = first + xs * c[1];
  second = second + xs * c[0];
  second = second + late * c[1];
}

// The fine points and their peak for the four intervals n .. n + 3, with
// x and m pointing at x[n] and m[n]. The quarter points of a sample's first
// half-step read m[n - 4 .. n + 3] and x[n - 3 .. n + 4] alternately (taps
// 0 .. 15 of the 2x sequence around x[n]), those of its second half-step
// x[n - 3 .. n + 4] and m[n - 3 .. n + 4]; every sum runs from 0.0 in tap
// order. The point before x[n] (7/8 of interval n - 1) is the same sum one
// interval earlier: `last` when the group before was done (held), else
// summed here. `last` then holds this group's 7/8 of interval n + 3. Every
// point is thus a function of its place alone.
[[gnu::always_inline]] inline void groupPeak(const double* x, const double* m, const Tables& t, bool held, double& last,
                                             Four& best) {
  // a1 .. a3 at 1/8 .. 3/8 of each interval, b1 .. b3 at 5/8 .. 7/8.
  Four a1 = {}, a2 = {}, a3 = {}, b1 = {}, b2 = {}, b3 = {};
  for (int q = 0; q < kShortTaps / 2; ++q) {
    Four xs, early, late;
    load(xs, x - 3 + q);
    load(early, m - 4 + q);
    load(late, m - 3 + q);
    addTaps(a1, b1, t.quarter[0] + 2 * q, early, xs, late);
    addTaps(a2, b2, t.quarter[1] + 2 * q, early, xs, late);
    addTaps(a3, b3, t.quarter[2] + 2 * q, early, xs, late);
  }
  double before = last;
  if (!held) {
    before = 0.0;
    for (int q = 0; q < kShortTaps / 2; ++q) {
      before = before + x[q - 4] * t.quarter[2][2 * q];
      before = before + m[q - 4] * t.quarter[2][2 * q + 1];
    }
  }
  last = b3[3];
  const Four previous = {before, b3[0], b3[1], b3[2]};
  Four start, half, end;
  load(start, x);
  load(half, m);
  load(end, x + 1);
  raisePeak(best, previous, start, a1);
  raisePeak(best, start, a1, a2);
  raisePeak(best, a1, a2, a3);
  raisePeak(best, a2, a3, half);
  raisePeak(best, a3, half, b1);
  raisePeak(best, half, b1, b2);
  raisePeak(best, b1, b2, b3);
  raisePeak(best, b2, b3, end);
}

struct Chunk {
  double x[kXCount];
  double m[kMCount];
  uint8_t loud[kGroups + 1];
  uint8_t want[kGroups];
  uint8_t needM[kGroups + 2];  // halfway points in blocks of four
};

// Samples x[first .. first + count) of one channel: zeros outside the
// source, non-finite samples as 0.
[[gnu::always_inline]] inline void readSamples(const SampleSource& source, int channel, int64_t first, int count,
                                               double* out) {
  const int64_t frames = static_cast<int64_t>(source.frames());
  const int lead = static_cast<int>(std::clamp<int64_t>(-first, 0, count));
  const int present = static_cast<int>(std::clamp<int64_t>(frames - (first + lead), 0, count - lead));
  std::fill(out, out + lead, 0.0);
  if (present > 0) {
    const double* samples =
        source.read(channel, static_cast<uint64_t>(first + lead), static_cast<size_t>(present), out + lead);
    const Four largest = {DBL_MAX, DBL_MAX, DBL_MAX, DBL_MAX};
    int i = 0;
    for (; i + 4 <= present; i += 4) {
      Four v;
      load(v, samples + i);
      Four size;
      magnitude(size, v);
      const Four finite = size <= largest ? v : Four{};
      std::memcpy(out + lead + i, &finite, sizeof finite);
    }
    for (; i < present; ++i) out[lead + i] = std::fabs(samples[i]) <= DBL_MAX ? samples[i] : 0.0;
  }
  std::fill(out + lead + present, out + count, 0.0);
}

// The peak of the wanted groups of one chunk (intervals n0 .. n0 +
// kChunk - 1): those with a sample at `quarter` or above.
[[gnu::always_inline]] inline double chunkPeak(const SampleSource& source, int channel, int64_t n0, double quarter,
                                               const Tables& t, Chunk& c) {
  readSamples(source, channel, n0 - kLeadX, kXCount, c.x);
  const double* x0 = c.x + kLeadX;  // x[n0]
  // loud[g]: one of x[4g .. 4g + 3] reaches quarter; group g also reads x[4g + 4].
  const Four q = {quarter, quarter, quarter, quarter};
  for (int g = 0; g <= kGroups; ++g) {
    Four v;
    load(v, x0 + 4 * g);
    Four size;
    magnitude(size, v);
    const auto reached = size >= q;
    c.loud[g] = (reached[0] | reached[1] | reached[2] | reached[3]) != 0;
  }
  bool any = false;
  std::fill(std::begin(c.needM), std::end(c.needM), 0);
  for (int g = 0; g < kGroups; ++g) {
    const bool wanted = c.loud[g] || std::fabs(x0[4 * g + 4]) >= quarter;
    c.want[g] = wanted;
    if (wanted) c.needM[g] = c.needM[g + 1] = c.needM[g + 2] = 1;
    any = any || wanted;
  }
  if (!any) return 0.0;
  // Halfway points in runs of the blocks that wanted groups read.
  for (int b = 0; b < kGroups + 2;) {
    if (!c.needM[b]) {
      ++b;
      continue;
    }
    int end = b;
    while (end < kGroups + 2 && c.needM[end]) ++end;
    dsp::firSymmetric(t.half, kHalfTaps, c.x + 4 * b, 4 * (end - b), c.m + 4 * b);
    b = end;
  }
  const double* m0 = c.m + kLeadM;  // m[n0]
  Four best = {};
  bool held = false;
  double last = 0.0;
  for (int g = 0; g < kGroups; ++g) {
    if (c.want[g]) groupPeak(x0 + 4 * g, m0 + 4 * g, t, held, last, best);
    held = c.want[g];
  }
  return std::max({best[0], best[1], best[2], best[3]});
}

// The first interval of the chunk that holds interval n.
int64_t chunkStart(int64_t n) { return n - (n + 4) % kChunk; }

}  // namespace

LoudestSample loudestSample(const SampleSource& source) {
  constexpr size_t kRead = 8192;
  double scratch[kRead];
  LoudestSample loudest;
  dsp::runWide([&]() ZENT_WIDE {
    const Four largest = {DBL_MAX, DBL_MAX, DBL_MAX, DBL_MAX};
    for (int ch = 0; ch < source.channels(); ++ch) {
      for (uint64_t first = 0; first < source.frames(); first += kRead) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kRead, source.frames() - first));
        const double* samples = source.read(ch, first, n, scratch);
        // The block's largest finite magnitude, four lanes at a time; only
        // a block that beats the peak so far is searched for where it lies.
        Four lanes = {};
        size_t i = 0;
        for (; i + 4 <= n; i += 4) {
          Four v, size;
          load(v, samples + i);
          magnitude(size, v);
          const Four finite = size <= largest ? size : Four{};
          lanes = lanes < finite ? finite : lanes;
        }
        double block = std::max({lanes[0], lanes[1], lanes[2], lanes[3]});
        for (; i < n; ++i) {
          const double v = std::fabs(samples[i]);
          block = v <= DBL_MAX && v > block ? v : block;
        }
        if (!(block > loudest.magnitude)) continue;
        for (size_t k = 0;; ++k) {
          if (std::fabs(samples[k]) == block) {
            loudest = {block, ch, static_cast<int64_t>(first + k)};
            break;
          }
        }
      }
    }
  });
  return loudest;
}

double fineTruePeak(const SampleSource& source, const LoudestSample& loudest) {
  if (!(loudest.magnitude > 0.0)) return loudest.magnitude;
  const Tables& t = tables();
  Chunk chunk;
  double peak = loudest.magnitude;
  dsp::runWide([&]() ZENT_WIDE {
    // The points around the loudest sample first: a quarter of their peak
    // is the threshold for the rest.
    const int64_t around = chunkStart(loudest.frame);
    peak = std::max(peak, chunkPeak(source, loudest.channel, around, loudest.magnitude, t, chunk));
    const double quarter = peak / 4.0;
    const int64_t frames = static_cast<int64_t>(source.frames());
    // Interval -1 lies between the silence before the audio and its first sample.
    for (int ch = 0; ch < source.channels(); ++ch)
      for (int64_t n0 = -4; n0 < frames; n0 += kChunk)
        peak = std::max(peak, chunkPeak(source, ch, n0, quarter, t, chunk));
  });
  return peak;
}

}  // namespace detail

double measureFineTruePeak(const Audio& audio) {
  if (audio.channels.empty() || !(audio.rate > 0)) return detail::peakDb(0.0);
  const detail::AudioSource source(audio);
  return detail::peakDb(detail::fineTruePeak(source, detail::loudestSample(source)));
}

}  // namespace zent::engine
