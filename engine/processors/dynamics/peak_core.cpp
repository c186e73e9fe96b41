/*
 * Finds peaks between samples and computes the part of a signal that a soft-clip curve removes.
 * For peaks, one filter table feeds both the interpolation, whose phase rows truePeakBlock scans
 * in time order, and a cheaper upper bound on the same values. For clipping,
 * OversampledClip::excess upsamples a block, AdaaExcess::run replaces each sample in place by an
 * integral over the segments on either side of it, and the chain brings the result back to the
 * base rate. The last points, segment moments and rings carry over between blocks, so blocks must
 * arrive in order and channel 0 must run before channel 1.
 */
#include "engine/processors/dynamics/peak_core.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "engine/foundations/loudness/true_peak_kernels.h"
#include "engine/foundations/maths/bessel.h"
#include "engine/foundations/maths/kernels.h"
#include "engine/foundations/maths/maths.h"

namespace zent::dsp {

namespace {

constexpr double kPi = 3.141592653589793;

}  // namespace

void designTruePeakPhases(int taps, double beta, double* table) {
  const double half = taps / 2;
  const double i0Beta = maths::besselI0(beta);
  for (int p = 0; p < kPeakPhases; ++p) {
    // Rows start at an eighth, not at zero, because the undelayed point is the input sample
    // itself. Row 3 has d = 0.5, so with 48 taps the two taps at j = 23 and 24 lie at f = -0.5 and
    // 0.5.
    const double d = (p + 1) * 0.125;
    double* row = table + p * taps;
    double sum = 0.0;
    for (int j = 0; j < taps; ++j) {
      const double f = (j - half + 1) - d;
      const double sinc = f == 0.0 ? 1.0 : maths::sin(kPi * f) / (kPi * f);
      const double q = f / half;
      const double w = std::fabs(q) < 1.0 ? maths::besselI0(beta * std::sqrt(1.0 - q * q)) / i0Beta : 0.0;
      row[j] = sinc * w;
      sum += row[j];
    }
    // Dividing by the row's sum gives every phase unit gain for a constant input; without it the
    // windowed sinc would leave a slightly different level in each phase.
    for (int j = 0; j < taps; ++j) row[j] /= sum;
  }
}

const double* peakInterpolationTable() {
  static const std::array<double, kPeakPhases * 48> table = [] {
    std::array<double, kPeakPhases * 48> t{};
    designTruePeakPhases(48, 10.0, t.data());
    return t;
  }();
  return table.data();
}

namespace {

// The plain sums, tap-major and four outputs to a vector; each output still
// sums its taps from 0.0 in order. n is rounded up to a multiple of 4.
typedef double Four __attribute__((vector_size(32), aligned(8), may_alias));
// Integer view of the same 32 bytes, used to clear sign bits. The 8-byte alignment allows loads
// from any double's address, and may_alias makes it legal to read doubles through it.
typedef uint64_t FourBits __attribute__((vector_size(32), aligned(8), may_alias));

void interpolatePlain(const double* history, const double* table, int taps, int n, double* phases) {
  // n = 5 gives 8, so no scalar tail is needed. The row stride of 128 is itself a multiple of 4,
  // so n up to 128 never spills into the next phase row.
  const int rounded = (n + 3) & ~3;
  for (int p = 0; p < kPeakPhases; ++p) {
    const double* h = table + p * taps;
    double* out = phases + p * kPeakPhaseStride;
    for (int i = 0; i < rounded; ++i) out[i] = 0.0;
    for (int j = 0; j < taps; ++j) {
      const double c = h[j];
      const double* x = history + j;
      for (int i = 0; i < rounded; i += 4) {
        *reinterpret_cast<Four*>(out + i) += *reinterpret_cast<const Four*>(x + i) * c;
      }
    }
  }
}

}  // namespace

void interpolatePeakPhases(const double* history, const double* table, int taps, int n, double* phases) {
  static const bool avx2 = kernelsAvx2();
  if (avx2) {
    interpolatePeakPhasesAvx2(history, table, taps, n, phases);
  } else {
    interpolatePeakPhasesGeneric(history, table, taps, n, phases);
  }
}

void interpolatePeakPhasesGeneric(const double* history, const double* table, int taps, int n, double* phases) {
  if (taps == 48) {
    // The true-peak meter's portable 48-tap kernel, one phase at a time:
    // the same sums in the same order, four outputs per step.
    static const std::array<uint8_t, kPeakPhaseStride / 4> every = [] {
      // One flag for each of the 32 groups in a full row, all set, so that no group is left out.
      std::array<uint8_t, kPeakPhaseStride / 4> all{};
      all.fill(1);
      return all;
    }();
    const engine::detail::TruePeakKernels& kernels = engine::detail::kTruePeakKernelsGeneric;
    const int groups = (n + 3) / 4;
    for (int p = 0; p < kPeakPhases; ++p) {
      kernels.interpolateGroups(history, table + p * taps, 1, every.data(), groups, phases + p * kPeakPhaseStride,
                                kPeakPhaseStride);
    }
    return;
  }
  interpolatePlain(history, table, taps, n, phases);
}

namespace {

// G groups of four outputs at groups[0 .. G - 1], every row: each output
// sums its taps from 0.0 in order, the rows and groups side by side.
template <int G>
[[gnu::always_inline]] inline void groupsOf(const double* history, const double* table, int taps, const int* groups,
                                            double* phases) {
  // The sums are held locally and stored only after the last tap, so the output rows are not
  // reloaded and rewritten for each tap.
  Four sums[kPeakPhases][G];
#pragma GCC unroll 7
  for (int p = 0; p < kPeakPhases; ++p) {
#pragma GCC unroll 2
    for (int g = 0; g < G; ++g) sums[p][g] = Four{0.0, 0.0, 0.0, 0.0};
  }
  for (int h = 0; h < taps; ++h) {
    // Each input vector is loaded once per tap and then shared by all seven rows, which differ
    // only in their coefficient.
    Four x[G];
#pragma GCC unroll 2
    for (int g = 0; g < G; ++g) x[g] = *reinterpret_cast<const Four*>(history + groups[g] + h);
#pragma GCC unroll 7
    for (int p = 0; p < kPeakPhases; ++p) {
      const double c = table[p * taps + h];
#pragma GCC unroll 2
      for (int g = 0; g < G; ++g) sums[p][g] += x[g] * c;
    }
  }
#pragma GCC unroll 7
  for (int p = 0; p < kPeakPhases; ++p) {
#pragma GCC unroll 2
    for (int g = 0; g < G; ++g) *reinterpret_cast<Four*>(phases + p * kPeakPhaseStride + groups[g]) = sums[p][g];
  }
}

[[gnu::always_inline]] inline void allGroups(const double* history, const double* table, int taps, const int* groups,
                                             int count, double* phases) {
  int k = 0;
  // Groups go in pairs, with a single one for an odd count: a count of 5 runs two pairs and then
  // one. Pairing does not change a result, since each output keeps its own sum.
  for (; k + 2 <= count; k += 2) groupsOf<2>(history, table, taps, groups + k, phases);
  if (k < count) groupsOf<1>(history, table, taps, groups + k, phases);
}

}  // namespace

void interpolatePeakGroups(const double* history, const double* table, int taps, const int* groups, int count,
                           double* phases) {
  static const bool avx2 = kernelsAvx2();
  if (avx2) {
    interpolatePeakGroupsAvx2(history, table, taps, groups, count, phases);
  } else {
    interpolatePeakGroupsGeneric(history, table, taps, groups, count, phases);
  }
}

void interpolatePeakGroupsGeneric(const double* history, const double* table, int taps, const int* groups, int count,
                                  double* phases) {
  allGroups(history, table, taps, groups, count, phases);
}

// The always_inline body is compiled again here for AVX2. That target does not enable fused
// multiply-add, so each product is still rounded before it is added and the bits match the generic
// form.
__attribute__((target("avx2"))) void interpolatePeakGroupsAvx2(const double* history, const double* table, int taps,
                                                               const int* groups, int count, double* phases) {
  allGroups(history, table, taps, groups, count, phases);
}

PeakBoundTable makePeakBoundTable(const double* table, int taps) {
  PeakBoundTable bound;
  constexpr int kCentre = PeakBoundTable::kCentre, kNear = PeakBoundTable::kNear;
  bound.taps = taps;
  // With 48 taps the centre is taps 18 to 29, the near taps are 12 to 17 and 30 to 35, and the
  // rest are far. With 24 taps the near taps reach both ends of the row and far stays 0.
  bound.first = taps / 2 - kCentre / 2;
  for (int h = 0; h < taps; ++h) {
    double largest = 0.0;
    for (int p = 0; p < kPeakPhases; ++p) largest = std::max(largest, std::fabs(table[p * taps + h]));
    const int k = h - bound.first;
    if (k >= 0 && k < kCentre) {
      for (int p = 0; p < kPeakPhases; ++p) bound.centre[static_cast<size_t>(p * kCentre + k)] = table[p * taps + h];
    } else if (k >= -kNear / 2 && k < kCentre + kNear / 2) {
      // Packs both sides into one array: k = -6 .. -1 goes to slots 0 .. 5 and k = 12 .. 17 to
      // slots 6 .. 11.
      const size_t at = static_cast<size_t>(k < 0 ? k + kNear / 2 : k - kCentre + kNear / 2);
      bound.nearTap[at] = h;
      bound.near[at] = largest;
    } else {
      bound.far += largest;
    }
  }
  return bound;
}

namespace {

// Four samples' bounds a step; the order of the sums does not matter here.
// The centre's sums and the near terms stay in registers.
[[gnu::always_inline]] inline void boundsOf(const double* history, const PeakBoundTable& table, double largest, int n,
                                            double* bounds) {
  constexpr int kCentre = PeakBoundTable::kCentre, kNear = PeakBoundTable::kNear;
  constexpr uint64_t kMagnitude = 0x7fffffffffffffffull;
  const FourBits magnitude = {kMagnitude, kMagnitude, kMagnitude, kMagnitude};
  const int rounded = (n + 3) & ~3;
  // No sample exceeds largest in magnitude, so the far taps together add at most this much to any
  // phase. It is one constant for the whole block, which is why those taps need no loads.
  const double farBound = largest * table.far;
  for (int i = 0; i < rounded; i += 4) {
    const double* x = history + i;
    Four sums[kPeakPhases];
#pragma GCC unroll 7
    for (int p = 0; p < kPeakPhases; ++p) sums[p] = Four{0.0, 0.0, 0.0, 0.0};
#pragma GCC unroll 12
    for (int k = 0; k < kCentre; ++k) {
      const Four v = *reinterpret_cast<const Four*>(x + table.first + k);
#pragma GCC unroll 7
      for (int p = 0; p < kPeakPhases; ++p) sums[p] += v * table.centre[static_cast<size_t>(p * kCentre + k)];
    }
    // The near terms are spread over three accumulators so that each addition need not wait for
    // the one before it. The far bound is the first one's starting value.
    Four near[3] = {Four{} + farBound, Four{0.0, 0.0, 0.0, 0.0}, Four{0.0, 0.0, 0.0, 0.0}};
#pragma GCC unroll 12
    for (int k = 0; k < kNear; ++k) {
      const FourBits v = *reinterpret_cast<const FourBits*>(x + table.nearTap[static_cast<size_t>(k)]);
      near[k % 3] += reinterpret_cast<Four>(v & magnitude) * table.near[static_cast<size_t>(k)];
    }
    Four top = Four{0.0, 0.0, 0.0, 0.0};
#pragma GCC unroll 7
    for (int p = 0; p < kPeakPhases; ++p) {
      const Four m = reinterpret_cast<Four>(reinterpret_cast<FourBits>(sums[p]) & magnitude);
      // Only the centre sums differ between phases. The near and far terms already use each tap's
      // largest magnitude over the rows, so adding them once to the largest centre sum covers all
      // seven phases.
      top = m > top ? m : top;
    }
    // This is the input sample that the phases of sample i follow in time. It is a peak candidate
    // too, so the bound must not fall below it.
    const FourBits middle = *reinterpret_cast<const FourBits*>(x + table.taps / 2 - 1);
    const Four centre = reinterpret_cast<Four>(middle & magnitude);
    const Four phases = top + (near[0] + (near[1] + near[2]));
    *reinterpret_cast<Four*>(bounds + i) = centre > phases ? centre : phases;
  }
}

}  // namespace

void truePeakBounds(const double* history, const PeakBoundTable& table, double largest, int n, double* bounds) {
  static const bool avx2 = kernelsAvx2();
  if (avx2) {
    truePeakBoundsAvx2(history, table, largest, n, bounds);
  } else {
    truePeakBoundsGeneric(history, table, largest, n, bounds);
  }
}

void truePeakBoundsGeneric(const double* history, const PeakBoundTable& table, double largest, int n, double* bounds) {
  boundsOf(history, table, largest, n, bounds);
}

__attribute__((target("avx2"))) void truePeakBoundsAvx2(const double* history, const PeakBoundTable& table,
                                                        double largest, int n, double* bounds) {
  boundsOf(history, table, largest, n, bounds);
}

double largestTapSum(const double* table, int taps) {
  double largest = 0.0;
  for (int p = 0; p < kPeakPhases; ++p) {
    double sum = 0.0;
    // Magnitudes are summed because the worst input matches the sign of every tap: taps 0.75, 0.5
    // and -0.25 sum to 1 but can give 1.5 times the input's peak.
    for (int h = 0; h < taps; ++h) sum += std::fabs(table[p * taps + h]);
    largest = std::max(largest, sum);
  }
  return largest;
}

void truePeakBlockGeneric(const double* centre, const double* phases, int n, double* points, double* peaks) {
  double y0 = points[0], y1 = points[1];
  for (int i = 0; i < n; ++i) {
    double peak = std::fabs(centre[i]);
    // Runs through eight points per sample, the centre and then seven phases. An estimate needs
    // the point after its vertex, so a peak at the last phase of sample i is counted in sample i +
    // 1.
    for (int p = 0; p <= kPeakPhases; ++p) {
      const double x = p == 0 ? centre[i] : phases[(p - 1) * kPeakPhaseStride + i];
      // The running peak must stay first in the list: std::max replaces it only when a later value
      // compares greater, which a NaN never does.
      peak = std::max({peak, parabolicPeak(y0, y1, x), std::fabs(x)});
      y0 = y1;
      y1 = x;
    }
    peaks[i] = peak;
  }
  // Carrying the last two points lets the next block test a vertex on the boundary, so the way a
  // signal is cut into blocks does not change its peaks.
  points[0] = y0;
  points[1] = y1;
}

void truePeakBlock(const double* centre, const double* phases, int n, double* points, double* peaks) {
  static const bool avx2 = kernelsAvx2();
  if (avx2) {
    truePeakBlockAvx2(centre, phases, n, points, peaks);
  } else {
    truePeakBlockGeneric(centre, phases, n, points, peaks);
  }
}

void clipAntiderivatives(double* mean, double* moment, double a, double b, double T, double K) {
  const double m = (a + b) / 2;
  if (T >= std::fabs(m)) {
    *mean = *moment = 0.0;
    return;
  }
  // F is odd, so a negative segment is mirrored to the positive side and the sign is put back on
  // both results.
  const double s = m < 0.0 ? -1.0 : 1.0;
  const double p0 = s * a;
  const double p1 = s * b;
  double mu, mo;
  // In the knee, with t = (x - T) / K running from 0 to 2, F is K (t^3 / 4 - t^4 / 16). At t = 2
  // this is K with slope 1, which joins the straight part x - (T + K) smoothly. Testing K first
  // also avoids a division by zero for a hard clip.
  if (K > 0.0 && std::fabs(m) < T + 2 * K) {
    const double A = (p0 - T) / K;
    const double D = (p1 - p0) / K;
    const double A2 = A * A, A3 = A2 * A, A4 = A3 * A;
    const double D2 = D * D, D3 = D2 * D, D4 = D3 * D;
    mu = K * ((A3 + 1.5 * A2 * D + A * D2 + D3 / 4) / 4 - (A4 + 2 * A3 * D + 2 * A2 * D2 + A * D3 + D4 / 5) / 16);
    mo = K * ((A3 / 2 + A2 * D + 0.75 * A * D2 + D3 / 5) / 4 -
              (A4 / 2 + 4.0 / 3.0 * A3 * D + 1.5 * A2 * D2 + 0.8 * A * D3 + D4 / 6) / 16);
  } else {
    // Beyond the knee F is linear. With T = 0.8 and K = 0.2, a segment from 1.2 to 1.6 has the
    // mean 1.4 - 1.0 = 0.4.
    mu = (p0 + p1) / 2 - (T + K);
    mo = p0 / 6 + p1 / 3 - (T + K) / 2;
  }
  *mean = s * mu;
  *moment = s * mo;
}

void clipSegmentAdaa(ClipSegment& segment) {
  const double a = segment.previous;
  const double b = segment.current;
  const double T = segment.threshold;
  const double K = segment.knee;
  // F is zero over the whole of [-T, T], so a segment with both ends inside needs no integration.
  if (a >= -T && a <= T && b >= -T && b <= T) {
    segment.mean = segment.moment = 0.0;
    return;
  }
  const double g = T + 2 * K;
  double points[4];
  int count = 0;
  auto consider = [&](double x) {
    // The strict comparisons leave out breakpoints at the segment's ends, which would only create
    // empty pieces.
    if ((a < x && x < b) || (b < x && x < a)) points[count++] = x;
  };
  // Breakpoints are added in the direction of travel, because the loop below needs them in order
  // from a to b. When K = 0, g equals T, so adding +-T as well would list the same points twice.
  if (b > a) {
    consider(-g);
    if (K > 0.0) {
      consider(-T);
      consider(T);
    }
    consider(g);
  } else if (b < a) {
    consider(g);
    if (K > 0.0) {
      consider(T);
      consider(-T);
    }
    consider(-g);
  }
  if (count == 0) {
    clipAntiderivatives(&segment.mean, &segment.moment, a, b, T, K);
    return;
  }
  double mean = 0.0, moment = 0.0;
  double x0 = a, u0 = 0.0;
  for (int i = 0; i <= count; ++i) {
    const double x1 = i < count ? points[i] : b;
    // The position as a fraction of the whole segment. From 0 to 1.6 with T = 0.8 and K = 0.2, the
    // breaks 0.8 and 1.2 fall at u = 0.5 and 0.75.
    const double u1 = i < count ? (x1 - a) / (b - a) : 1.0;
    const double r = u1 - u0;
    if (r > 0.0) {
      double m, mu;
      clipAntiderivatives(&m, &mu, x0, x1, T, K);
      mean += r * m;
      // A piece's own moment runs over v from 0 to 1. Substituting u = u0 + r v gives r (r mu + u0
      // m) as its share of the whole segment's moment.
      moment += r * (r * mu + u0 * m);
    }
    x0 = x1;
    u0 = u1;
  }
  segment.mean = mean;
  segment.moment = moment;
}

void AdaaExcess::run(int channel, double* z, int count, double threshold, double knee, bool active) {
  double partial = partial_[static_cast<size_t>(channel)];
  double last = last_[static_cast<size_t>(channel)];
  double* ring = ring_[static_cast<size_t>(channel)].data();
  const int factor = factor_;
  int index = index_;
  ClipSegment segment;
  segment.threshold = threshold;
  segment.knee = knee;
  for (int k = 0; k < count; ++k) {
    double completed = 0.0;
    if (active) {
      segment.previous = last;
      segment.current = z[k];
      clipSegmentAdaa(segment);
      // The previous segment's moment weights F by u, rising towards the shared sample, and mean -
      // moment weights the new segment by 1 - u, falling away from it. Together they form the
      // triangle centred on the previous sample, so the value comes out one top-rate sample late.
      completed = partial + segment.mean - segment.moment;
      partial = segment.moment;
    }
    // The input must be saved before z[k] is overwritten, since it is the start of the next
    // segment.
    last = z[k];
    z[k] = ring[index];
    // The slot is read again factor - 1 steps later. At a factor of 8 these 7 samples and the 1
    // from the triangle make 8, exactly one base-rate sample.
    ring[(index + factor - 1) % factor] = completed;
    index = (index + 1) % factor;
  }
  // While inactive the moment is dropped, so that the first active sample does not pick up an old
  // half triangle.
  partial_[static_cast<size_t>(channel)] = active ? partial : 0.0;
  last_[static_cast<size_t>(channel)] = last;
  // Channel 0 leaves the stored position alone so that channel 1 starts from the same slot.
  if (channel == 1) index_ = index;
}

// Once the rings hold only zeros, the slot at which reading resumes makes no difference.
void AdaaExcess::reset() {
  partial_ = {};
  last_ = {};
  for (auto& ring : ring_) ring.fill(0.0);
}

namespace {
// Three doubling stages turn 48 kHz into 384 kHz, and two do the same for 96 kHz. Both bytesFor
// and prepare take the count from here, so the reported size matches what is built.
int clipStages(double sampleRate) { return sampleRate < 60000.0 ? 3 : 2; }
}  // namespace

size_t OversampledClip::bytesFor(double sampleRate) {
  return std::tuple_size_v<decltype(chains_)> * OversamplingChain::bytesFor(clipStages(sampleRate), kMaxBlock);
}

void OversampledClip::prepare(double sampleRate) {
  const bool low = sampleRate < 60000.0;
  stages_ = clipStages(sampleRate);
  latency_ = low ? 93 : 89;
  // The ring length must equal the oversampling factor, or the ADAA delay would not be a whole
  // base-rate sample and latency_ would be wrong.
  adaa_.setFactor(1 << stages_);
  for (OversamplingChain& chain : chains_) chain.prepare(stages_, kMaxBlock);
}

void OversampledClip::excess(int channel, const double* input, double* output, int n, double ceiling) {
  OversamplingChain& chain = chains_[static_cast<size_t>(channel)];
  double* z = chain.up(input, n, stages_);
  const double T = 0.8 * ceiling;
  // Passing ceiling - T as the knee puts the curve's flat top T + K at the ceiling: a ceiling of
  // 1.0 gives T = 0.8 and a knee of 0.2. The count n << stages_ is a multiple of the ring length,
  // so each call ends on the ring slot where it began.
  adaa_.run(channel, z, n << stages_, T, ceiling - T, active);
  chain.down(n, stages_, output);
}

void OversampledClip::reset() {
  adaa_.reset();
  for (OversamplingChain& chain : chains_) chain.reset();
}

}  // namespace zent::dsp
