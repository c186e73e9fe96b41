// The look-ahead and true-peak core shared by the limiter and the clipper.
//
// - True-peak interpolation: seven fractional-delay filters (Kaiser-windowed
//   sinc) that give the in-between values at 1/8 .. 7/8 of a sample, and the
//   parabolic peak estimate over three consecutive points.
// - The clip excess F(x): how far x exceeds a soft-clip curve that is the
//   identity up to the threshold T, bends over a knee of half-width K and is
//   flat at T + K beyond T + 2K (a hard clip at T when K = 0). F is odd.
// - Antiderivative anti-aliasing (ADAA) of that excess: the closed-form
//   integrals of F along a straight segment, and a stream that turns them
//   into one triangular-kernel sample per input sample, lagging one base
//   sample once an alignment ring is added.
// - OversampledClip: the excess of one or two channels computed at 8x (4x at
//   60 kHz and above) with the ADAA step and brought back to the base rate.
//
// Threads: the tables are built once under a thread-safe static guard and
// only read afterwards. The stream and clip objects are used by one thread
// at a time. Real time: only OversampledClip::prepare allocates (it may throw
// std::bad_alloc); everything else neither allocates nor locks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/processors/oversampling_chain.h"

namespace zent::dsp {

// Rows of an interpolation table, one per fractional position p / 8.
constexpr int kPeakPhases = 7;
// Row stride of the phase output of interpolatePeakPhases.
constexpr int kPeakPhaseStride = 128;

// Fills table (7 x taps) with the phase filters of `taps` taps and Kaiser
// beta: row p - 1 interpolates p / 8 of a sample after tap taps / 2 - 1;
// every row sums to 1. Sines come from the maths facade, so the taps are the
// same bits on every machine.
void designTruePeakPhases(int taps, double beta, double* table);

// The shared 48-tap, beta 10 table (7 x 48), built on first use.
const double* peakInterpolationTable();

// For n from 1 to 128: phases[p * 128 + i] = sum over h < taps of
// history[i + h] * table[p * taps + h], summed from 0.0 in increasing h.
// history holds n + taps - 1 samples and is readable up to n rounded up to
// a multiple of 4, plus taps - 1; the phase rows may be written that far.
void interpolatePeakPhases(const double* history, const double* table, int taps, int n, double* phases);
// Its portable form, and the AVX2 one (only call when the processor
// supports AVX2, kernelsAvx2()); the same bits. So for the Generic and Avx2
// forms below.
void interpolatePeakPhasesGeneric(const double* history, const double* table, int taps, int n, double* phases);
void interpolatePeakPhasesAvx2(const double* history, const double* table, int taps, int n, double* phases);

// interpolatePeakPhases for the groups of four outputs that start at
// groups[0 .. count - 1] (multiples of 4, below 128) only: the same bits in
// the same places.
void interpolatePeakGroups(const double* history, const double* table, int taps, const int* groups, int count,
                           double* phases);
void interpolatePeakGroupsGeneric(const double* history, const double* table, int taps, const int* groups, int count,
                                  double* phases);
void interpolatePeakGroupsAvx2(const double* history, const double* table, int taps, const int* groups, int count,
                               double* phases);

// What truePeakBounds needs of an interpolation table: its rows' centre
// taps, the largest magnitude over the rows of each tap next to them, and
// the sum of those magnitudes over the far taps.
struct PeakBoundTable {
  static constexpr int kCentre = 12;
  static constexpr int kNear = 12;  // half on each side of the centre
  int taps = 0;
  int first = 0;  // the first centre tap: taps / 2 - 6
  std::array<double, kPeakPhases * kCentre> centre{};
  std::array<int, kNear> nearTap{};
  std::array<double, kNear> near{};
  double far = 0.0;
};
// For an even number of taps from 24 to 64.
PeakBoundTable makePeakBoundTable(const double* table, int taps);

// For n from 1 to 128: bounds[i] is at least the magnitude of history[i +
// taps / 2 - 1] and of each phase interpolatePeakPhases gives for sample i,
// given largest, the largest magnitude in history, but for the rounding of
// the sums, which a caller covers by adding 1e-12 times largest (the error
// is far below). The centre taps' sums are exact, the near taps' terms
// bounded by magnitudes and the far ones' by largest; the cost is about a
// third of the interpolation's. history is read as interpolatePeakPhases
// reads it; bounds is written up to n rounded up to a multiple of 4.
void truePeakBounds(const double* history, const PeakBoundTable& table, double largest, int n, double* bounds);
void truePeakBoundsGeneric(const double* history, const PeakBoundTable& table, double largest, int n, double* bounds);
void truePeakBoundsAvx2(const double* history, const PeakBoundTable& table, double largest, int n, double* bounds);

// The largest sum of |taps| over the rows of a table: no interpolated value
// exceeds the largest input magnitude times this (before rounding).
double largestTapSum(const double* table, int taps);

// The detector's peak of each sample of a block (n from 1 to 128). Sample
// i's points are centre[i] and then phases[p * 128 + i] for p = 0 .. 6, in
// time order; peaks[i] is the largest of their magnitudes and of the
// parabolicPeak estimates around each point before them, the first two
// around the points carried in `points` (older first, the last two points
// of the block before). points then holds this block's last two points.
// The phase rows and centre are read, and peaks written, up to n rounded up
// to a multiple of 4. centre holds no NaN; a NaN phase or estimate is
// passed over.
void truePeakBlock(const double* centre, const double* phases, int n, double* points, double* peaks);
void truePeakBlockGeneric(const double* centre, const double* phases, int n, double* points, double* peaks);
// Only call when the processor supports AVX2; the same bits.
void truePeakBlockAvx2(const double* centre, const double* phases, int n, double* points, double* peaks);

// The peak of |signal| around y1, given the points y0, y1, x in time order:
// the vertex of the parabola through them when y1 is a local maximum of the
// magnitude, else 0.
inline double parabolicPeak(double y0, double y1, double x) {
  const double m = y1 < 0.0 ? -y1 : y1;
  const double a = y1 < 0.0 ? -y0 : y0;
  const double b = y1 < 0.0 ? -x : x;
  if (!(a <= m && b <= m)) return 0.0;
  const double e = a - 2.0 * m + b;
  return e < 0.0 ? m + (b - a) * (b - a) / (-8.0 * e) : m;
}

// The running minimum of the values pushed at the latest times: a monotonic
// deque in two rings of a power-of-two capacity, amortised O(1) per push.
// The capacity must exceed the number of entries a window can hold.
class SlidingMinimum {
 public:
  // Sizes both rings (a power of two) and empties the deque. May throw
  // std::bad_alloc.
  void prepare(size_t capacity) {
    times_.assign(capacity, 0.0);
    values_.assign(capacity, 0.0);
    mask_ = static_cast<int64_t>(capacity) - 1;
    clear();
  }
  void clear() { head_ = tail_ = 0; }
  size_t capacity() const { return times_.size(); }

  // Adds value at time, drops the entries timed at or before expiry (never
  // the new one) and returns the minimum of what is left.
  double push(double time, double value, double expiry) {
    while (tail_ > head_ && values_[slot(tail_ - 1)] >= value) --tail_;
    times_[slot(tail_)] = time;
    values_[slot(tail_)] = value;
    ++tail_;
    while (tail_ - head_ > 1 && times_[slot(head_)] <= expiry) ++head_;
    return values_[slot(head_)];
  }
  // Whether the deque holds exactly one entry, of this value.
  bool holdsOnly(double value) const { return tail_ - head_ == 1 && values_[slot(head_)] == value; }
  // Gives the oldest entry a new time.
  void retimeFront(double time) { times_[slot(head_)] = time; }

 private:
  size_t slot(int64_t counter) const { return static_cast<size_t>(counter & mask_); }

  std::vector<double> times_, values_;
  int64_t mask_ = 0;
  int64_t head_ = 0, tail_ = 0;  // entries head .. tail - 1 are live
};

// One segment of the ADAA clip: inputs previous, current, threshold, knee;
// outputs mean (the integral over u in [0, 1] of F(x(u))) and moment (the
// integral of u F(x(u))), with x(u) running linearly from previous to current.
struct ClipSegment {
  double previous = 0.0;
  double current = 0.0;
  double threshold = 0.0;
  double knee = 0.0;
  double mean = 0.0;
  double moment = 0.0;
};

// Both integrals for a segment from a to b that crosses no breakpoint of F
// (its region is chosen by the midpoint).
void clipAntiderivatives(double* mean, double* moment, double a, double b, double T, double K);

// Both integrals for any segment, split at the breakpoints +-T, +-(T + 2K).
void clipSegmentAdaa(ClipSegment& segment);

// The excess of two channels' top-rate streams, one triangular-kernel ADAA
// value per sample, delayed through an alignment ring of `factor` entries so
// that it lags exactly one base-rate sample. Both channels share the ring
// position: channel 0 runs first, channel 1 stores the position.
class AdaaExcess {
 public:
  static constexpr int kLongestRing = 16;

  // The ring length in use (the oversampling factor, at most 16).
  void setFactor(int factor) { factor_ = factor; }
  // Replaces z[0 .. count) by the delayed excess (zeros when not active).
  void run(int channel, double* z, int count, double threshold, double knee, bool active);
  // Clears the running values and the rings; the ring position is kept.
  void reset();

 private:
  std::array<double, 2> partial_{};
  std::array<double, 2> last_{};
  std::array<std::array<double, kLongestRing>, 2> ring_{};
  int index_ = 0;
  int factor_ = 8;
};

// The limiter's oversampled soft clip: the band-limited excess of a signal
// over the curve with T = 0.8 c and K = 0.2 c, whose flat top is the
// ceiling c. The excess lines up with the signal delayed by latency()
// base-rate samples (93 at 8x, 89 at 4x).
class OversampledClip {
 public:
  static constexpr int kMaxBlock = 128;

  // Oversamples 8x below 60 kHz, else 4x; rebuilds the stages with empty
  // histories. May throw std::bad_alloc.
  void prepare(double sampleRate);
  // The heap bytes prepare holds at a rate.
  static size_t bytesFor(double sampleRate);
  int latency() const { return latency_; }

  // False: the stages run but the excess is zero (priming).
  bool active = true;

  // n (1 .. 128) base-rate samples of channel 0 or 1 in, their excess out.
  // Callers run channel 0 and then channel 1 with the same n.
  void excess(int channel, const double* input, double* output, int n, double ceiling);

  // Clears the ADAA state, the rings and the stages' histories.
  void reset();

 private:
  int stages_ = 3;
  int latency_ = 93;
  std::array<OversamplingChain, 2> chains_;
  AdaaExcess adaa_;
};

}  // namespace zent::dsp
