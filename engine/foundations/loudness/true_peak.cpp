#include "engine/foundations/loudness/true_peak.h"

#include <algorithm>
#include <cmath>

#include "engine/foundations/loudness/local_maximum.h"
#include "engine/foundations/loudness/sample_source.h"
#include "engine/foundations/loudness/true_peak_kernels.h"
#include "engine/foundations/maths/maths.h"
#include "engine/foundations/maths/bessel.h"

namespace zent::engine {

namespace {

constexpr int kTaps = TruePeak::kTaps;
constexpr int kHistory = TruePeak::kHistory;
constexpr int kFlushSamples = 25;
constexpr double kPi = 3.141592653589793;
constexpr double kKaiserBeta = 8.0;
constexpr double kHalfWidth = 24.0;

// Offers one produced value to the local-maximum detector.
inline void detect(double value, double& p2, double& p1, double& peak) {
  double mag = 0.0;
  if (detail::localMaximum(p2, p1, value, mag)) peak = std::max(peak, mag);
  p2 = p1;
  p1 = value;
}

inline bool skipInterpolation(double d23, double d24, double peak) {
  const double quarter = peak / 4.0;
  return -quarter < d23 && d23 < quarter && -quarter < d24 && d24 < quarter;
}

inline double interpolate(const double* d, const double* taps) {
  double sum = 0.0;
  for (int m = 0; m < kTaps; ++m) sum = sum + d[m] * taps[m];
  return sum;
}

// pushSamples works in blocks: the 64 samples before the block (oldest first)
// and then the block's own, so that push j of the block reads D[m] at
// buf[kLead + j + m].
constexpr int kBlock = 512;
constexpr int kLead = kHistory - (kTaps - 1);

struct Block {
  double buf[kHistory + kBlock + 4];
  double interpolated[3 * kBlock];      // phase after phase
  double produced[2 + 4 * kBlock + 4];  // previous2, previous1, then the block's values
  uint8_t active[kBlock + 4];           // not skipped at the block's starting peak
  uint8_t want[kBlock / 4];             // groups of four with an active push
};

// Interpolates every push the peak at the block's start does not skip. The
// peak only grows, so every push that is not skipped later lies among them.
void interpolateActive(const detail::TruePeakKernels& k, const TruePeak& tp, Block& b, int n) {
  k.markActive(b.buf + kLead + 23, n, tp.peak / 4.0, b.active, b.want);
  k.interpolateGroups(b.buf + kLead, tp.coefficients.data(), tp.factor - 1, b.want, (n + 3) / 4, b.interpolated,
                      kBlock);
}

// Lays out the block's produced values after previous2 and previous1, with
// the skip decisions taken at the block's start. Every value is written
// whether or not its push is active; an inactive push advances by one value
// and the next push overwrites the rest. Returns the count, and the last
// active push in lastActive (-1 for none).
template <int Phases>
int layOut(const Block& b, int n, double* p, int& lastActive) {
  int count = 2;
  for (int j = 0; j < n; ++j) {
    p[count] = b.buf[kLead + j + 23];
    for (int i = 0; i < Phases; ++i) p[count + 1 + i] = b.interpolated[i * kBlock + j];
    count += 1 + b.active[j] * Phases;
    lastActive = b.active[j] ? j : lastActive;
  }
  return count;
}

// The whole block at once, valid when its values do not raise the peak (then
// every skip decision is the one taken at the block's start). Returns false,
// changing nothing, when they would.
bool runSteady(const detail::TruePeakKernels& k, TruePeak& tp, Block& b, int n) {
  const int phases = tp.factor - 1;
  double* p = b.produced;
  p[0] = tp.previous2;
  p[1] = tp.previous1;
  int lastActive = -1;
  const int count = phases == 3 ? layOut<3>(b, n, p, lastActive) : layOut<1>(b, n, p, lastActive);
  if (!(k.largestLocalPeak(p, count) <= tp.peak)) return false;
  tp.previous2 = p[count - 2];
  tp.previous1 = p[count - 1];
  tp.outputs[0] = b.buf[kLead + n - 1 + 23];
  if (lastActive >= 0) {
    for (int i = 0; i < phases; ++i) tp.outputs[1 + i] = b.interpolated[i * kBlock + lastActive];
  }
  return true;
}

// The block push by push, exactly as push() runs it.
void replay(TruePeak& tp, const Block& b, int n) {
  const int phases = tp.factor - 1;
  const double* taps = tp.coefficients.data();
  double p2 = tp.previous2;
  double p1 = tp.previous1;
  for (int j = 0; j < n; ++j) {
    const double* d = b.buf + kLead + j;
    tp.outputs[0] = d[23];
    if (skipInterpolation(d[23], d[24], tp.peak)) {
      detect(tp.outputs[0], p2, p1, tp.peak);
      continue;
    }
    for (int i = 0; i < phases; ++i) {
      // Only a NaN peak reaches a push that was skipped at the block's start.
      tp.outputs[1 + i] = b.want[j / 4] ? b.interpolated[i * kBlock + j] : interpolate(d, taps + i * kTaps);
    }
    for (int v = 0; v <= phases; ++v) detect(tp.outputs[v], p2, p1, tp.peak);
  }
  tp.previous2 = p2;
  tp.previous1 = p1;
}

}  // namespace

void TruePeak::prepare(double rate) {
  factor = factorAt(rate);
  coefficients.assign(static_cast<size_t>(factor - 1) * kTaps, 0.0);
  const double i0Beta = maths::besselI0(kKaiserBeta);
  for (int i = 0; i + 1 < factor; ++i) {
    const double f = static_cast<double>(i + 1) / factor;
    double* taps = coefficients.data() + i * kTaps;
    for (int j = 0; j < kTaps; ++j) {
      const double a = (j - 23) - f;
      const double r = a / kHalfWidth;
      const double window = maths::besselI0(kKaiserBeta * std::sqrt(1.0 - r * r)) / i0Beta;
      const double sinc = zent::maths::sin(kPi * a) / (kPi * a);
      taps[j] = window * sinc;
    }
    double sum = 0.0;
    for (int j = 0; j < kTaps; ++j) sum = sum + taps[j];
    for (int j = 0; j < kTaps; ++j) taps[j] = taps[j] / sum;
  }
  std::fill(std::begin(history), std::end(history), 0.0);
  previous2 = 0.0;
  previous1 = 0.0;
  peak = 0.0;
}

void TruePeak::push(double x) {
  const int w = writeIndex;
  history[w] = x;
  history[w + kHistory] = x;
  const double* d = history + (w + 17) % kHistory;
  writeIndex = (w + 1) % kHistory;
  outputs[0] = d[23];
  int count = 1;
  if (!skipInterpolation(d[23], d[24], peak)) {
    count = factor;
    for (int i = 0; i + 1 < factor; ++i) outputs[1 + i] = interpolate(d, coefficients.data() + i * kTaps);
  }
  double p2 = previous2;
  double p1 = previous1;
  for (int v = 0; v < count; ++v) detect(outputs[v], p2, p1, peak);
  previous2 = p2;
  previous1 = p1;
}

void TruePeak::flush() {
  for (int i = 0; i < kFlushSamples; ++i) push(0.0);
}

double TruePeak::pushSamples(const double* samples, size_t count) {
  const detail::TruePeakKernels& kernels = detail::truePeakKernels();
  Block block;
  // Groups that need no interpolation keep whatever the array held; it must
  // hold numbers, since the steady run copies them before it drops them.
  std::fill(std::begin(block.interpolated), std::end(block.interpolated), 0.0);
  double largest = 0.0;
  for (int i = 0; i < kHistory; ++i) block.buf[i] = history[(writeIndex + i) % kHistory];
  size_t done = 0;
  while (done < count) {
    const int n = static_cast<int>(std::min<size_t>(kBlock, count - done));
    largest = std::max(largest, kernels.prepareSamples(samples + done, n, block.buf + kHistory));
    for (int j = n; j < n + 4; ++j) block.buf[kHistory + j] = 0.0;
    interpolateActive(kernels, *this, block, n);
    if (!runSteady(kernels, *this, block, n)) replay(*this, block, n);
    done += n;
    // Keep the last 64 samples in front of the next block.
    std::copy(block.buf + n, block.buf + n + kHistory, block.buf);
  }
  writeIndex = static_cast<int32_t>((writeIndex + count) % kHistory);
  for (int i = 0; i < kHistory; ++i) {
    const int at = (writeIndex + i) % kHistory;
    history[at] = block.buf[i];
    history[at + kHistory] = block.buf[i];
  }
  return largest;
}

double measureTruePeak(const Audio& audio) {
  const detail::AudioSource source(audio);
  const detail::Peaks peaks = detail::measurePeaks(source, audio.rate);
  return detail::peakDb(peaks.combined());
}

}  // namespace zent::engine
