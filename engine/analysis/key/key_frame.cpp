/*
 * Turns one block of samples into a loudness, a measure of how noise-like it is and a list of
 * tonal peaks. keyBands fixes the range of bins for a rate; analyse windows and transforms the
 * block, measures flatness over that range and passes the magnitudes to findKeyPeaks. One
 * KeyFrameWork serves many blocks, so its frame record holds the latest block until the next call
 * overwrites it.
 */
#include "engine/analysis/key/key_frame.h"

#include <algorithm>
#include <cmath>

#include "engine/analysis/base/es_math.h"
#include "engine/foundations/maths/maths.h"

namespace zent::engine::analysis {

KeyBands keyBands(double rate) {
  KeyBands b;
  b.binHz = rate * 0x1p-13;
  // The limits 2 and 4094 keep a bin's neighbours inside the 4096 magnitudes. At 22050 Hz a bin is
  // 2.69 Hz wide, which gives bins 14 to 1858.
  b.lowBin = static_cast<int>(std::max(2.0, std::floor(40 / b.binHz)));
  b.highBin = static_cast<int>(std::min(4094.0, std::ceil(5000 / b.binHz)));
  return b;
}

namespace {

// The mean of the band's magnitudes around bin i, its own and two
// neighbours on each side left out; mag[i] when nothing is left.
double background(const double* mag, const KeyBands& bands, int i) {
  // The reach grows with frequency but is at least 6 bins: bin 40 looks 6 bins each way, bin 100
  // looks 12.
  const int hw = std::max(6, static_cast<int>(esRound(0.12 * i)));
  const int from = std::max(bands.lowBin, i - hw);
  const int to = std::min(bands.highBin, i + hw);
  double sum = 0.0;
  int count = 0;
  for (int j = from; j <= to; ++j) {
    if (std::abs(j - i) < 3) continue;
    sum += mag[j];
    ++count;
  }
  return count > 0 ? sum / count : mag[i];
}

}  // namespace

void findKeyPeaks(const double* mag, const KeyBands& bands, std::vector<KeyPeak>& peaks) {
  // The background is only needed where a bin is a local maximum.
  for (int k = bands.lowBin + 1; k <= bands.highBin - 1; ++k) {
    // Strict on the left and not on the right, so a plateau counts once, at its left edge.
    if (!(mag[k - 1] < mag[k] && mag[k + 1] <= mag[k])) continue;
    const double q = mag[k] / (background(mag, bands, k) + 1e-12);
    // Written as a negation so that a NaN ratio is dropped too. A ratio of 2 or more makes log2(q)
    // at least 1, which keeps the peak's weight above 0.
    if (!(q >= 2)) continue;
    const double la = maths::log(mag[k - 1] + 1e-12);
    const double lb = maths::log(mag[k] + 1e-12);
    const double lc = maths::log(mag[k + 1] + 1e-12);
    const double den = la - 2 * lb + lc;
    double delta = 0.0;
    // The vertex of the parabola through the three log magnitudes, in bins from k. Logs of -1, 0
    // and -0.5 give den = -1.5 and delta = 0.17, towards the larger neighbour.
    if (den < 0) delta = esClamp(0.5 * (la - lc) / den, -0.5, 0.5);
    peaks.push_back({(k + delta) * bands.binHz, std::sqrt(mag[k]) * maths::log2(q)});
  }
}

KeyFrameWork::KeyFrameWork(const KeyBands& bands)
    : bands_(bands),
      fft_(kKeyFrameSize),
      window_(dsp::periodicHann(kKeyFrameSize)),
      re_(kKeyFrameSize),
      im_(kKeyFrameSize),
      mag_(kKeyFrameSize / 2) {}

bool KeyFrameWork::analyse(const float* samples) {
  KeyFrame& f = frame_;
  // The record is reused, so the last block's peaks and figures must go before the early return
  // below.
  f.peaks.clear();
  f.flatness = 1.0;
  f.weight = 0.0;
  double squares = 0.0;
  for (int i = 0; i < kKeyFrameSize; ++i) {
    const double x = samples[i];
    re_[i] = window_[i] * x;
    im_[i] = 0.0;
    squares += x * x;
  }
  f.meanSquare = squares / kKeyFrameSize;
  if (f.meanSquare < 1e-8) return false;

  fft_.forward(re_.data(), im_.data());
  for (int i = 0; i < kKeyFrameSize / 2; ++i) mag_[i] = maths::hypotEs(re_[i], im_[i]);

  const int low = bands_.lowBin, high = bands_.highBin;
  const int count = high - low + 1;
  double logs = 0.0, sum = 0.0;
  for (int i = low; i <= high; ++i) {
    logs += maths::log(mag_[i] + 1e-12);
    sum += mag_[i];
  }
  // With no magnitude in the band the flatness stays 1, which makes the weight 0.
  if (sum > 0) f.flatness = maths::exp(logs / count) / (sum / count);

  findKeyPeaks(mag_.data(), bands_, f.peaks);
  f.weight = std::sqrt(f.meanSquare) * esMax(0.0, 1 - f.flatness);
  return true;
}

}  // namespace zent::engine::analysis
