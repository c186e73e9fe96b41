// The period candidates of the tune processors' pitch detectors: the key
// maxima of the normalised square difference function (NSDF) of one
// analysis window, computed through an FFT autocorrelation, each refined at
// its fractional lag through the windowed-sinc table. No allocation.
#pragma once

#include "engine/foundations/fft/fft.h"

namespace zent::tune {

struct NsdfBuffers {
  double* input;       // the window, n samples; zeroed from n up to the plan's size
  double* spectrumRe;  // plan size / 2 + 1 each
  double* spectrumIm;
  double* autocorr;    // plan size
  double* nsdf;        // at least min(maxLag + 2, n - 1) + 9 entries each
  double* energy;
};

// Fills up to maxPeaks candidates (lag in analysis samples, value) for lags in
// [minLag, maxLag] and returns their count; `largest` receives the largest
// refined value (unchanged when there is none).
int nsdfPeaks(dsp::RealFft& fft, int n, double minLag, double maxLag, const NsdfBuffers& buffers, double* peakLag,
              double* peakValue, int maxPeaks, double& largest);

}  // namespace zent::tune
