// The drum kit split's shared geometry: frames of N samples (2048 up to
// 50 kHz, 4096 up to 100 kHz, else 8192) every N / 4 over the input padded
// with N zeros each side, triangular bands on a sixth-octave grid from 30 Hz
// (never closer than two bins), the periodic Hann window, and V, the band
// magnitudes of every frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zent::engine::jobs {

struct KitBand {
  int32_t lo = 0;
  int32_t centre = 0;
  int32_t hi = 0;
  double centreHz = 0.0;
};

struct KitGeometry {
  int32_t rate = 0;
  int32_t frameSize = 0;  // N
  int32_t hop = 0;
  int32_t bins = 0;       // B
  double binHz = 0.0;
  int channels = 0;       // C
  size_t length = 0;      // L
  size_t padded = 0;      // P = L + 2N
  size_t frames = 0;      // F
  int32_t slots = 0;      // J
  unsigned threads = 1;   // T
  std::vector<double> window;
  std::vector<KitBand> bands;  // K = bands.size()
};

// Triangular bands over `bins` bins of binHz each, up to maxHz; at least one.
std::vector<KitBand> buildKitBands(int32_t bins, double binHz, double maxHz);

// The weight of bin k in band b (0 outside lo..hi), and the band's weight sum.
double kitBandWeight(const KitBand& band, int32_t k);
double kitBandWeightSum(const KitBand& band);

// w[i] = 0.5 - 0.5 cos(2 pi i / n), the C library's cosine.
std::vector<double> kitWindow(int32_t n);

KitGeometry makeKitGeometry(int32_t rate, int channels, size_t length, unsigned threads);

// Rows [from, to) of V (frames x K floats): the triangular-weighted sums of
// the channels' root-mean-square spectrum magnitude.
void analyseKitFrames(const KitGeometry& geometry, const std::vector<std::vector<float>>& input, size_t from,
                      size_t to, std::vector<float>& v);

}  // namespace zent::engine::jobs
