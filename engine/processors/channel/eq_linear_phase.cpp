/*
 * Turns the static bands into FIR filters and convolves the audio with them block by block. update
 * compares the band records with a cache and either designs at once or leaves a pending change;
 * design multiplies the bands' power responses and buildPartitions cuts the resulting FIR into
 * block spectra. process collects B_ samples, then processBlock transforms them, takes up a
 * pending design and calls convolve. Two filter slots let the old and new design sound together
 * during a crossfade. prepare must succeed first, and update must run before process, because L_
 * and P_ are 0 until then.
 */
#include "engine/processors/channel/eq_linear_phase.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <type_traits>

#include "engine/foundations/maths/maths.h"

namespace zent::dsp {
namespace {

constexpr int kFirLengths[3] = {4096, 8192, 16384};
constexpr int kPlacements = 5;
constexpr int kFirs = 4;  // left->left, right->left, left->right, right->right

// Both limits are exclusive: 48000 gives 1, 96000 gives 2 and 192000 gives 4.
int rateScale(double rate) { return rate > 100000.0 ? 4 : rate > 50000.0 ? 2 : 1; }

int resolutionOf(double lres) {
  if (!std::isfinite(lres)) lres = 1.0;
  return lres < 0.5 ? 0 : lres < 1.5 ? 1 : 2;
}

template <typename Vector>
void zero(Vector& v) {
  std::fill(v.begin(), v.end(), 0.0);
}

}  // namespace

// Half the FIR length, for example 4096 / 2 = 2048 samples for lres 0 at 48 kHz. It needs no
// prepared object, but must agree with the L_ that update picks, hence the shared helpers.
int EqLinearPhase::latencyFor(double lres, double rate) {
  return kFirLengths[resolutionOf(lres)] * rateScale(rate) / 2;
}

// Mirrors the allocations in prepare term by term, so a buffer added or resized there must be
// changed here too.
size_t EqLinearPhase::bytesFor(double rate) {
  const int scale = rateScale(rate);
  const int B = 256 * scale;
  const int N = 16384 * scale;
  const int maxL = kFirLengths[2] * scale;
  const size_t bins = static_cast<size_t>(maxL / 2 + 1);
  const size_t part = static_cast<size_t>(maxL / B - 1) * cacheLineRow(static_cast<size_t>(B) + 1);
  const size_t twoB = static_cast<size_t>(2 * B);
  size_t plans = RealFft::bytesFor(2 * B) + sizeof(RealFft);
  for (int i = 0; i < 3; ++i) plans += RealFft::bytesFor(kFirLengths[i] * scale) + sizeof(RealFft);
  const size_t doubles = 2 * static_cast<size_t>(N) + std::extent_v<decltype(power_)> * bins + 2 * bins +
                         2 * static_cast<size_t>(maxL) + 2 * kFirs * 2 * part + 4 * part + 3 * twoB + 4 * (twoB / 2) +
                         6 * (static_cast<size_t>(B) + 1) + 4 * static_cast<size_t>(maxL / 2);
  return plans + doubles * sizeof(double);
}

bool EqLinearPhase::prepare(double rate, std::string& error) {
  rate_ = rate;
  scale_ = rateScale(rate);
  B_ = 256 * scale_;
  N_ = 16384 * scale_;
  const int maxL = kFirLengths[2] * scale_;
  // One partition fewer than L / B, because the windowed FIR is 2B - 1 taps shorter than L: 16384
  // / 256 - 1 = 63.
  maxP_ = maxL / B_ - 1;
  const size_t bins = static_cast<size_t>(maxL / 2 + 1);
  const size_t part = static_cast<size_t>(maxP_) * row();
  const size_t twoB = static_cast<size_t>(2 * B_);
  try {
    for (int i = 0; i < 3; ++i) firFft_[i] = std::make_unique<RealFft>(kFirLengths[i] * scale_);
    blockFft_ = std::make_unique<RealFft>(2 * B_);
    cos_.assign(static_cast<size_t>(N_), 0.0);
    sin_.assign(static_cast<size_t>(N_), 0.0);
    for (auto& p : power_) p.assign(bins, 1.0);
    magnitude_.assign(bins, 0.0);
    zeroImag_.assign(bins, 0.0);
    timeResponse_.assign(static_cast<size_t>(maxL), 0.0);
    window_.assign(static_cast<size_t>(maxL), 0.0);
    spectra_.assign(2 * kFirs * 2 * part, 0.0);
    for (auto* v : {&fdlLeftRe_, &fdlLeftIm_, &fdlRightRe_, &fdlRightIm_}) v->assign(part, 0.0);
    for (auto* v : {&inLeft_, &inRight_, &timeScratch_}) v->assign(twoB, 0.0);
    for (auto* v : {&outLeft_, &outRight_, &oldLeft_, &oldRight_}) v->assign(twoB / 2, 0.0);
    for (auto* v : {&accLeftRe_, &accLeftIm_, &accRightRe_, &accRightIm_}) v->assign(static_cast<size_t>(B_ + 1), 0.0);
    for (auto* v : {&specRe_, &specIm_}) v->assign(static_cast<size_t>(B_ + 1), 0.0);
    for (auto* v : {&dryDetLeft_, &dryDetRight_, &dryKeyLeft_, &dryKeyRight_})
      v->assign(static_cast<size_t>(maxL / 2), 0.0);
  } catch (const std::bad_alloc&) {
    error = "not enough memory for the linear-phase equaliser";
    return false;
  }
  for (int i = 0; i < 3; ++i) {
    // A plan of size 0 is treated as one that could not be built.
    if (firFft_[i]->size() == 0) {
      error = "not enough memory for the linear-phase equaliser";
      return false;
    }
  }
  if (blockFft_->size() == 0) {
    error = "not enough memory for the linear-phase equaliser";
    return false;
  }
  const double twoPi = 2.0 * 3.141592653589793;
  // One full turn in N_ steps, the longest FIR's resolution; design steps through it with a stride
  // for shorter ones.
  for (int k = 0; k < N_; ++k) {
    cos_[static_cast<size_t>(k)] = maths::cos(twoPi * k / N_);
    sin_[static_cast<size_t>(k)] = maths::sin(twoPi * k / N_);
  }
  // NaN compares unequal to everything, so the first update sees each band and the solo setting as
  // changed. -1 in cachedSections_ marks a cascade that still has to be designed.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (auto& band : cache_) std::fill(std::begin(band), std::end(band), nan);
  std::fill(std::begin(cachedSections_), std::end(cachedSections_), -1);
  cachedSolo_ = nan;
  currentSlot_ = 0;
  slotUsesMatrix_[0] = slotUsesMatrix_[1] = false;
  // No valid setting yields -1, so the first update always sets the lengths and the window.
  resolution_ = -1;
  L_ = P_ = g_ = 0;
  pending_ = false;
  blocksSinceDesign_ = 8;
  designNow_ = true;
  reset();
  return true;
}

// Clears signal history and positions only; the designed filters, the current slot and a pending
// change survive.
void EqLinearPhase::reset() {
  for (auto* v : {&fdlLeftRe_, &fdlLeftIm_, &fdlRightRe_, &fdlRightIm_, &inLeft_, &inRight_}) zero(*v);
  for (auto* v : {&outLeft_, &outRight_, &oldLeft_, &oldRight_, &dryDetLeft_, &dryDetRight_, &dryKeyLeft_,
                  &dryKeyRight_})
    zero(*v);
  fdlIndex_ = 0;
  inputPosition_ = 0;
  delayIndex_ = 0;
  zeroRun_ = 0.0;
}

void EqLinearPhase::update(const EqBandRecord* bands, int soloIndex, double lres) {
  const int r = resolutionOf(lres);
  if (r != resolution_) {
    resolution_ = r;
    L_ = kFirLengths[r] * scale_;
    P_ = L_ / B_ - 1;
    // The FIR's centre tap. Its delay g_ plus the B_ samples of block buffering makes L_ / 2, the
    // delay of the dry lines: 1792 + 256 = 2048 for L_ = 4096.
    g_ = L_ / 2 - B_;
    const double pi = 3.141592653589793;
    for (int i = -g_; i <= g_; ++i) {
      // Blackman window, 1 at the centre. Dividing by g_ + 1 puts its zeros just outside the
      // range, so the outermost taps still count.
      const double x = pi * i / (g_ + 1);
      window_[static_cast<size_t>(g_ + i)] = 0.42 + 0.5 * std::cos(x) + 0.08 * std::cos(2.0 * x);
    }
    // The ring buffers wrap at P_ and L_ / 2, so positions and contents from the old lengths would
    // be misread.
    reset();
    designNow_ = true;
  }
  const double solo = static_cast<double>(soloIndex);
  bool changed = solo != cachedSolo_;
  cachedSolo_ = solo;
  for (int i = 0; i < kEqMaxDesignedBands; ++i) {
    const EqBandRecord& band = bands[i];
    double* cached = cache_[i];
    const double inFir = eqBandField(band, kEqBandOn) > 0.5 && !(eqBandField(band, kEqBandDynamic) > 0.5)
                             ? 1.0
                             : 0.0;
    if (inFir != cached[0]) {
      cached[0] = inFir;
      cachedSections_[i] = -1;
      changed = true;
    }
    // Settings of a band outside the FIRs are not tracked; they are compared when it comes back,
    // and its sections are redesigned anyway.
    if (inFir != 1.0) continue;
    constexpr int kFields[6] = {kEqBandFrequency, kEqBandGain,  kEqBandQ,
                                kEqBandShape,     kEqBandSlope, kEqBandPlacement};
    bool differs = false;
    for (int k = 0; k < 6; ++k) differs |= eqBandField(band, kFields[k]) != cached[k + 1];
    if (differs) {
      for (int k = 0; k < 6; ++k) cached[k + 1] = eqBandField(band, kFields[k]);
      cachedSections_[i] = -1;
      changed = true;
    }
  }
  // After a reset there is no old sound to fade from, so the slot in use can be overwritten.
  // Otherwise the change waits for processBlock, and several updates in between merge into one
  // design, because design reads the cache.
  if (designNow_) {
    design(currentSlot_);
    designNow_ = false;
    pending_ = false;
    blocksSinceDesign_ = 0;
  } else if (changed) {
    pending_ = true;
  }
}

// Slots, FIRs and real or imaginary halves follow each other in steps of maxP_ rows rather than
// P_, so the layout is the same at every resolution. Slot 1, FIR 3 starts at (1 * 4 + 3) * 2 = 14
// parts of 16.
double* EqLinearPhase::firRe(int slot, int fir, int partition) {
  const size_t part = static_cast<size_t>(maxP_) * row();
  return spectra_.data() + (static_cast<size_t>((slot * kFirs + fir) * 2) * part) +
         static_cast<size_t>(partition) * row();
}

double* EqLinearPhase::firIm(int slot, int fir, int partition) {
  const size_t part = static_cast<size_t>(maxP_) * row();
  return firRe(slot, fir, partition) + part;
}

// Overwrites all of the slot's filters that convolve will read, using the cached settings rather
// than live records. Each placement collects its own product of squared magnitudes; the square
// roots come once at the end.
void EqLinearPhase::design(int slot) {
  const int bins = L_ / 2 + 1;
  for (auto& p : power_) std::fill(p.begin(), p.begin() + bins, 1.0);
  bool used[kPlacements] = {false, false, false, false, false};
  const int stride = N_ / L_;
  // With a soloed band the powers stay at 1, which gives flat filters.
  if (cachedSolo_ < 0.0) {
    for (int i = 0; i < kEqMaxDesignedBands; ++i) {
      const double* cached = cache_[i];
      if (cached[0] != 1.0) continue;
      uint32_t k = maths::toUint32(cached[6]);
      // An unknown placement counts as 0, whose power enters every filter.
      if (k >= kPlacements) k = 0;
      if (cachedSections_[i] < 0) {
        EqBandRecord record = defaultEqBand();
        eqBandField(record, kEqBandOn) = 1.0;
        eqBandField(record, kEqBandFrequency) = cached[1];
        eqBandField(record, kEqBandGain) = cached[2];
        eqBandField(record, kEqBandQ) = cached[3];
        eqBandField(record, kEqBandShape) = cached[4];
        eqBandField(record, kEqBandSlope) = cached[5];
        eqBandField(record, kEqBandPlacement) = cached[6];
        cachedSections_[i] = designEqBand(record, cascade_[i], rate_);
      }
      used[k] = true;
      double* power = power_[k].data();
      for (int s = 0; s < cachedSections_[i]; ++s) {
        const double* c = cascade_[i] + 5 * s;
        for (int j = 0; j < bins; ++j) {
          const size_t i1 = static_cast<size_t>(j * stride);
          // The doubled angle reaches a full turn at the last bin, j = L_ / 2, where the index
          // would be N_; the modulo brings it back to 0.
          const size_t i2 = static_cast<size_t>((2 * j * stride) % N_);
          const double c1 = cos_[i1], s1 = sin_[i1], c2 = cos_[i2], s2 = sin_[i2];
          const double br = c[0] + c[1] * c1 + c[2] * c2;
          // The sines carry the opposite sign to the usual z^-1 convention in both numerator and
          // denominator. That only conjugates the response and leaves the squared magnitude
          // unchanged.
          const double bi = c[1] * s1 + c[2] * s2;
          const double ar = 1.0 + c[3] * c1 + c[4] * c2;
          const double ai = c[3] * s1 + c[4] * s2;
          power[j] *= (br * br + bi * bi) / (ar * ar + ai * ai + 1e-30);
        }
      }
    }
  }
  const bool matrix = used[3] || used[4];  // mid or side bands
  slotUsesMatrix_[slot] = matrix;
  const double* p0 = power_[0].data();
  const double* p1 = power_[1].data();
  const double* p2 = power_[2].data();
  const double* p3 = power_[3].data();
  const double* p4 = power_[4].data();
  for (int fir = 0; fir < kFirs; ++fir) {
    // These cross filters keep stale contents, which is harmless only because convolve skips them
    // when slotUsesMatrix_ is false.
    if (!matrix && (fir == 1 || fir == 2)) continue;
    // The power of the source channel, not the destination: right->left takes p2, so left and
    // right bands act ahead of the mid/side matrix.
    const double* own = fir < 2 ? (fir == 0 ? p1 : p2) : (fir == 2 ? p1 : p2);
    for (int j = 0; j < bins; ++j) {
      double m;
      if (matrix) {
        const double midPart = std::sqrt(p3[j] * p0[j]);
        const double sidePart = std::sqrt(p0[j] * p4[j]);
        const double sign = (fir == 0 || fir == 3) ? 1.0 : -1.0;
        // Mid gain 2 and side gain 1 give 1.5 on the direct paths and 0.5 on the cross paths, so
        // equal inputs double and opposite ones stay. A cross value may be negative, as with mid 1
        // and side 2, and must keep its sign.
        m = 0.5 * (midPart + sign * sidePart) * std::sqrt(own[j]);
      } else {
        m = std::sqrt(p0[j]) * std::sqrt(own[j]);
      }
      magnitude_[static_cast<size_t>(j)] = m;
    }
    buildPartitions(slot, fir);
  }
}

// A real spectrum gives a response symmetric about index 0, with its left half wrapped to the end.
// Reading it rotated by g_ makes it causal, then each B_ taps become one partition.
void EqLinearPhase::buildPartitions(int slot, int fir) {
  firFft_[resolution_]->inverse(magnitude_.data(), zeroImag_.data(), timeResponse_.data());
  const double* h = timeResponse_.data();
  const double* w = window_.data();
  double* scratch = timeScratch_.data();
  for (int i = 0; i < P_; ++i) {
    for (int j = 0; j < B_; ++j) {
      const int t = i * B_ + j;
      // With g_ = 1792 and L_ = 4096, t = 0 reads h[2304]. Beyond 2 * g_ the window may hold
      // values from a longer FIR, so those taps are set to 0 without reading it.
      scratch[j] = t <= 2 * g_ ? h[((t - g_) % L_ + L_) % L_] * w[t] : 0.0;
    }
    // The zero half gives each partition room for B_ new samples, so the second half of the
    // circular convolution is free of wraparound.
    std::fill(scratch + B_, scratch + 2 * B_, 0.0);
    blockFft_->forward(scratch, firRe(slot, fir, i), firIm(slot, fir, i));
  }
}

void EqLinearPhase::process(double* left, double* right, double* detectorLeft,
                            double* detectorRight, double* keyLeft, double* keyRight, int n) {
  const int half = L_ / 2;
  for (int i = 0; i < n; ++i) {
    const bool silent = left[i] == 0.0 && right[i] == 0.0 && keyLeft[i] == 0.0 && keyRight[i] == 0.0;
    zeroRun_ = silent ? zeroRun_ + 1.0 : 0.0;
    const size_t pos = static_cast<size_t>(inputPosition_);
    // New samples fill the second half of the input buffer; the first holds the previous block.
    // The output read here was computed at the last block boundary, which costs B_ samples of
    // delay.
    inLeft_[pos + static_cast<size_t>(B_)] = left[i];
    inRight_[pos + static_cast<size_t>(B_)] = right[i];
    const double dryLeft = left[i];
    const double dryRight = right[i];
    left[i] = outLeft_[pos];
    right[i] = outRight_[pos];
    const size_t d = static_cast<size_t>(delayIndex_);
    // The detector pair is output only: it receives the unfiltered audio delayed by L_ / 2, in
    // step with the filtered output. Reading each cell before writing it gives exactly that delay.
    detectorLeft[i] = dryDetLeft_[d];
    detectorRight[i] = dryDetRight_[d];
    dryDetLeft_[d] = dryLeft;
    dryDetRight_[d] = dryRight;
    std::swap(keyLeft[i], dryKeyLeft_[d]);
    std::swap(keyRight[i], dryKeyRight_[d]);
    if (++inputPosition_ == B_) {
      processBlock();
      inputPosition_ = 0;
    }
    if (++delayIndex_ >= half) delayIndex_ = 0;
  }
  zeroRun_ = std::min(zeroRun_, 1e9);
}

void EqLinearPhase::processBlock() {
  // Steps to the oldest spectrum in the ring and overwrites it with the newest, so fdlIndex_
  // always points at the current block.
  fdlIndex_ = (fdlIndex_ + 1) % P_;
  const size_t at = static_cast<size_t>(fdlIndex_) * row();
  blockFft_->forward(inLeft_.data(), fdlLeftRe_.data() + at, fdlLeftIm_.data() + at);
  blockFft_->forward(inRight_.data(), fdlRightRe_.data() + at, fdlRightIm_.data() + at);
  // Only after the transforms may the newest half become the overlap for the next block.
  std::copy(inLeft_.begin() + B_, inLeft_.end(), inLeft_.begin());
  std::copy(inRight_.begin() + B_, inRight_.end(), inRight_.begin());
  const int k = blocksSinceDesign_;
  blocksSinceDesign_ = k + 1;
  // k counts the blocks finished since the last design, so 7 is the first value to pass and
  // designs lie at least 8 blocks apart.
  if (pending_ && k > 6) {
    const int next = 1 - currentSlot_;
    // The new design goes into the idle slot, as the current one is still needed. Both slots then
    // filter the same input history, and the ramp runs from 1 / B_ to exactly 1, so the next block
    // continues on the new filter without a step.
    design(next);
    convolve(currentSlot_, oldLeft_.data(), oldRight_.data());
    convolve(next, outLeft_.data(), outRight_.data());
    for (int i = 0; i < B_; ++i) {
      const size_t u = static_cast<size_t>(i);
      const double t = static_cast<double>(i + 1) / B_;
      outLeft_[u] = oldLeft_[u] + (outLeft_[u] - oldLeft_[u]) * t;
      outRight_[u] = oldRight_[u] + (outRight_[u] - oldRight_[u]) * t;
    }
    currentSlot_ = next;
    pending_ = false;
    blocksSinceDesign_ = 0;
  } else {
    convolve(currentSlot_, outLeft_.data(), outRight_.data());
  }
}

// Writes B_ output samples for the newest block. It shares the accumulators and timeScratch_ with
// other calls and buildPartitions, so none of these may overlap.
void EqLinearPhase::convolve(int slot, double* outLeft, double* outRight) {
  const int bins = B_ + 1;
  for (auto* v : {&accLeftRe_, &accLeftIm_, &accRightRe_, &accRightIm_}) zero(*v);
  double* lr = accLeftRe_.data();
  double* li = accLeftIm_.data();
  double* rr = accRightRe_.data();
  double* ri = accRightIm_.data();
  const bool matrix = slotUsesMatrix_[slot];
  auto accumulate = [bins](double* accRe, double* accIm, const double* hr, const double* hi,
                           const double* xr, const double* xi) {
    for (int j = 0; j < bins; ++j) {
      accRe[j] += hr[j] * xr[j] - hi[j] * xi[j];
      accIm[j] += hr[j] * xi[j] + hi[j] * xr[j];
    }
  };
  for (int k = 0; k < P_; ++k) {
    // Partition k meets the input from k blocks ago. The added P_ keeps the index positive:
    // fdlIndex_ 0, k = 1 and P_ = 15 give 14.
    const int q = ((fdlIndex_ - k) % P_ + P_) % P_;
    const size_t at = static_cast<size_t>(q) * row();
    const double* xlr = fdlLeftRe_.data() + at;
    const double* xli = fdlLeftIm_.data() + at;
    const double* xrr = fdlRightRe_.data() + at;
    const double* xri = fdlRightIm_.data() + at;
    accumulate(lr, li, firRe(slot, 0, k), firIm(slot, 0, k), xlr, xli);
    accumulate(rr, ri, firRe(slot, 3, k), firIm(slot, 3, k), xrr, xri);
    // FIR 1 feeds right input into the left output, FIR 2 left input into the right.
    if (matrix) {
      accumulate(lr, li, firRe(slot, 1, k), firIm(slot, 1, k), xrr, xri);
      accumulate(rr, ri, firRe(slot, 2, k), firIm(slot, 2, k), xlr, xli);
    }
  }
  double* scratch = timeScratch_.data();
  blockFft_->inverse(lr, li, scratch);
  // The first half of the inverse is spoiled by circular wraparound, so only the second half is
  // output.
  std::copy(scratch + B_, scratch + 2 * B_, outLeft);
  blockFft_->inverse(rr, ri, scratch);
  std::copy(scratch + B_, scratch + 2 * B_, outRight);
}

}  // namespace zent::dsp
