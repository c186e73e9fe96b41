// One 8192-sample frame of the key analysis: its loudness, how noise-like
// its spectrum is, and its tonal peaks (interpolated frequency and weight)
// between 40 and 5000 Hz.
#pragma once

#include <vector>

#include "engine/foundations/fft/fft.h"

namespace zent::engine::analysis {

constexpr int kKeyFrameSize = 8192;
constexpr int kKeyHop = 4096;

// The bins analysed at an analysis rate R: lowBin..highBin of the 8192-point
// transform, about 40 to 5000 Hz.
struct KeyBands {
  double binHz = 0.0;
  int lowBin = 0;
  int highBin = 0;
};
KeyBands keyBands(double rate);

struct KeyPeak {
  double frequency = 0.0;  // Hz
  double weight = 0.0;     // > 0
};

struct KeyFrame {
  double meanSquare = 0.0;  // of the raw samples
  double flatness = 1.0;    // geometric over arithmetic mean of the band's magnitudes
  double weight = 0.0;      // sqrt(meanSquare) * max(0, 1 - flatness)
  std::vector<KeyPeak> peaks;  // ascending frequency
};

// The peaks of one frame's magnitudes mag[0..4095], in ascending frequency:
// local maxima of the band (a plateau's left edge) standing at least twice
// over their background, with parabolic interpolation in log magnitude.
// Appends to `peaks`.
void findKeyPeaks(const double* mag, const KeyBands& bands, std::vector<KeyPeak>& peaks);

// What one pass reuses for every frame: the transform, the window, the
// arrays and the frame record, whose peak list only grows.
class KeyFrameWork {
 public:
  explicit KeyFrameWork(const KeyBands& bands);

  // Analyses samples[0..8191]. False for a silent frame (mean square below
  // 1e-8), which has no peaks. The frame's record is frame().
  bool analyse(const float* samples);
  const KeyFrame& frame() const { return frame_; }

 private:
  KeyBands bands_;
  dsp::Fft fft_;
  std::vector<double> window_;
  dsp::AlignedDoubles re_;
  dsp::AlignedDoubles im_;
  std::vector<double> mag_;
  KeyFrame frame_;
};

}  // namespace zent::engine::analysis
