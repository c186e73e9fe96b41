/*
 * Computes the taps of half-band filters and runs them over one channel, block by block, to double
 * or halve its rate. A stage points at a design's taps and owns what must last between blocks: the
 * recent inputs of each direction, a delay line and the carry. The plain up and down calls lay the
 * saved history in front of the new block, let a kernel filter that line, then save its tail for
 * the next block. The combined forms offer two stages, for one or two channels, to a single kernel
 * pass that may refuse.
 */
#include "engine/foundations/oversampler/halfband.h"

#include <cmath>
#include <cstring>
#include <new>

#include "engine/foundations/maths/kernels.h"
#include "engine/foundations/maths/maths.h"
#include "engine/foundations/maths/bessel.h"

namespace zent::dsp {

namespace {

constexpr double kPi = 3.141592653589793;

}  // namespace

HalfbandDesign designHalfband(int n, double beta) {
  HalfbandDesign design;
  if (n <= 0) return design;
  const int length = 2 * n;
  try {
    design.taps.resize(length);
  } catch (const std::bad_alloc&) {
    return HalfbandDesign{};
  }
  design.n = n;
  std::vector<double>& h = design.taps;
  const double i0Beta = maths::besselI0(beta);
  for (int i = 0; i < length; ++i) {
    // The offsets are odd: with n = 9 they run -17, -15, ..., 17. None is 0, so piA below is never
    // 0, and |r| stays under 1, which keeps the square root's argument positive.
    const double a = 2 * i - length + 1;
    const double r = a / length;
    const double w = maths::besselI0(beta * std::sqrt(1.0 - r * r)) / i0Beta;
    const double piA = kPi * a;
    const double s = zent::maths::sin(a * kPi * 0.5);
    h[i] = (s / piA) * w;
  }
  double sum = 0.0;
  for (int i = 0; i < length; ++i) sum = sum + h[i];
  const double scale = 0.5 / sum;
  for (int i = 0; i < length; ++i) h[i] = h[i] * scale;
  // Rounding can leave mirrored taps a few bits apart, so the first half is copied over the
  // second: with length 18, h[17] takes h[0] and h[9] takes h[8].
  for (int j = 0; j < n; ++j) h[length - 1 - j] = h[j];
  return design;
}

const HalfbandDesign& halfbandDesign40() {
  static const HalfbandDesign design = designHalfband(40, 11.0);
  return design;
}

const HalfbandDesign& halfbandDesign9() {
  static const HalfbandDesign design = designHalfband(9, 12.0);
  return design;
}

// An empty or inconsistent design leaves tapCount_ at 0, and upsample and downsample then write
// zeros. Otherwise the taps are pointed at, not copied, and the histories get their sizes: 79, 79
// and 40 samples for the n = 40 design.
HalfbandStage::HalfbandStage(const HalfbandDesign& design) {
  if (design.n <= 0 || static_cast<int>(design.taps.size()) != 2 * design.n) return;
  half_ = design.n;
  tapCount_ = 2 * design.n;
  coefficients_ = design.taps.data();
  upHistory_.assign(tapCount_ - 1, 0.0);
  downHistory_.assign(tapCount_ - 1, 0.0);
  downDelay_.assign(half_, 0.0);
}

void HalfbandStage::clear() {
  for (std::vector<double>* v : {&upHistory_, &downHistory_, &downDelay_}) {
    for (double& x : *v) x = 0.0;
  }
  carry = 0.0;
}

// Needs tapCount_ > 0, which callers test first: kept would otherwise be -1 and turn into a huge
// byte count.
void HalfbandStage::upLine(const double* x, int n, double* scratch) const {
  const int kept = tapCount_ - 1;
  std::memcpy(scratch, upHistory_.data(), kept * sizeof(double));
  std::memcpy(scratch + kept, x, n * sizeof(double));
}

// The line holds tapCount_ - 1 + n samples, so its tail starts at index n. Short blocks work too:
// with 80 taps and n = 16, entries 16 to 94 are kept, 63 old samples and 16 new ones.
void HalfbandStage::keepUpHistory(const double* scratch, int n) {
  std::memcpy(upHistory_.data(), scratch + n, (tapCount_ - 1) * sizeof(double));
}

void HalfbandStage::upsample(const double* x, int n, double* y, double* scratchIn, double* scratchOut) {
  if (n <= 0) return;
  if (tapCount_ == 0) {
    for (int k = 0; k < 2 * n; ++k) y[k] = 0.0;
    return;
  }
  upLine(x, n, scratchIn);
  halfbandUp(coefficients_, tapCount_, scratchIn, n, y, scratchOut);
  keepUpHistory(scratchIn, n);
}

void HalfbandStage::upsampleThrough(HalfbandStage& next, const double* x, int n, double* y, double* mid,
                                    double* scratchIn, double* scratchOut) {
  if (n > 0 && tapCount_ > 0 && next.tapCount_ > 0) {
    upLine(x, n, scratchIn);
    // The kernel gets next's history as a writable pointer, so only this stage's is saved here.
    // After a refusal the two calls below start from this stage's unchanged history, as upLine
    // wrote only to scratch.
    if (halfbandUpTwice(coefficients_, tapCount_, scratchIn, next.coefficients_, next.tapCount_,
                        next.upHistory_.data(), n, y)) {
      keepUpHistory(scratchIn, n);
      return;
    }
  }
  upsample(x, n, mid, scratchIn, scratchOut);
  next.upsample(mid, 2 * n, y, scratchIn, scratchOut);
}

bool HalfbandStage::upsampleThroughBoth(HalfbandStage& next, HalfbandStage& other, HalfbandStage& otherNext,
                                        const double* x, const double* xOther, int n, const double* scale,
                                        const double* then, double* y, double* scratch, double* scratchOther) {
  // Coefficients are compared by address: stages made from one design object match, while equal
  // taps in two tables do not.
  if (n <= 0 || tapCount_ == 0 || other.coefficients_ != coefficients_ || other.tapCount_ != tapCount_ ||
      otherNext.coefficients_ != next.coefficients_ || otherNext.tapCount_ != next.tapCount_) {
    return false;
  }
  upLine(x, n, scratch);
  other.upLine(xOther, n, scratchOther);
  const double* const in[2] = {scratch, scratchOther};
  double* const historyB[2] = {next.upHistory_.data(), otherNext.upHistory_.data()};
  if (!halfbandUpTwiceBoth(coefficients_, tapCount_, in, next.coefficients_, next.tapCount_, historyB, n, scale, then,
                           y)) {
    return false;
  }
  // The first stages' histories move on only once the kernel has accepted the block.
  keepUpHistory(scratch, n);
  other.keepUpHistory(scratchOther, n);
  return true;
}

void HalfbandStage::downsample(const double* filtered, const double* delayed, int n, double* y, double* scratchIn,
                               double* scratchOut) {
  if (n <= 0) return;
  if (tapCount_ > 0) std::memcpy(downLine(scratchIn), filtered, n * sizeof(double));
  downsampleLine(scratchIn, delayed, n, y, scratchOut);
}

bool HalfbandStage::downsampleThroughTakes(const HalfbandStage& next, int n) const {
  return halfbandDownTwiceTakes(tapCount_, next.tapCount_, n);
}

bool HalfbandStage::downsampleThrough(HalfbandStage& next, double* filtered, double* delayed, int n, double* y) {
  const HalfbandDownState self{coefficients_, tapCount_, downHistory_.data(), downDelay_.data()};
  const HalfbandDownState after{next.coefficients_, next.tapCount_, next.downHistory_.data(), next.downDelay_.data()};
  return halfbandDownTwice(self, after, carry, filtered, delayed, n, y);
}

bool HalfbandStage::downsampleThroughBothTakes(const HalfbandStage& next, int n) const {
  return halfbandDownTwiceBothTakes(tapCount_, next.tapCount_, n);
}

bool HalfbandStage::downsampleThroughBoth(HalfbandStage& next, HalfbandStage& other, HalfbandStage& otherNext,
                                          double* filtered, double* delayed, int n, double* y, double* yOther) {
  const HalfbandDownState b[2] = {{coefficients_, tapCount_, downHistory_.data(), downDelay_.data()},
                                  {other.coefficients_, other.tapCount_, other.downHistory_.data(),
                                   other.downDelay_.data()}};
  const HalfbandDownState a[2] = {
      {next.coefficients_, next.tapCount_, next.downHistory_.data(), next.downDelay_.data()},
      {otherNext.coefficients_, otherNext.tapCount_, otherNext.downHistory_.data(), otherNext.downDelay_.data()}};
  // The kernel works on copies of the carries, which are stored back only when it accepts.
  double carries[2] = {carry, other.carry};
  double* const outputs[2] = {y, yOther};
  if (!halfbandDownTwiceBoth(b, a, carries, filtered, delayed, n, outputs)) return false;
  carry = carries[0];
  other.carry = carries[1];
  return true;
}

double* HalfbandStage::downLine(double* line) const {
  if (tapCount_ == 0) return line;
  const int kept = tapCount_ - 1;
  std::memcpy(line, downHistory_.data(), kept * sizeof(double));
  return line + kept;
}

void HalfbandStage::downsampleLine(double* line, const double* delayed, int n, double* y, double* scratchOut) {
  if (n <= 0) return;
  if (tapCount_ == 0) {
    for (int k = 0; k < n; ++k) y[k] = 0.0;
    return;
  }
  const int kept = tapCount_ - 1;
  halfbandDown(coefficients_, tapCount_, line, n, downDelay_.data(), half_, delayed, y, scratchOut);
  double* delay = downDelay_.data();
  if (n >= half_) {
    std::memcpy(delay, delayed + n - half_, half_ * sizeof(double));
  } else {
    // A block shorter than the delay keeps some old samples: with half_ = 40 and n = 16, 24
    // samples slide to the front and the new 16 follow from index 24. The ranges can overlap,
    // hence memmove.
    std::memmove(delay, delay + n, (half_ - n) * sizeof(double));
    std::memcpy(delay + half_ - n, delayed, n * sizeof(double));
  }
  std::memcpy(downHistory_.data(), line + n, kept * sizeof(double));
}

}  // namespace zent::dsp
