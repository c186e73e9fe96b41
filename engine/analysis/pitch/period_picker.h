// Candidate periods of one frame of audio from its normalised square
// difference function (NSDF): the autocorrelation divided by the energy of
// the overlapping parts, whose positive lobes mark periods. Each lobe's
// peak gives a lag (refined between samples) and a strength (the peak's
// height, sinc-interpolated when it is high enough).
//
// One picker serves a whole tracking run: its vectors are made by the
// constructor and reused, and FFTs are made once per size and kept, so a
// pick allocates only the first time it needs an FFT of a new size. One
// thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "engine/foundations/fft/fft.h"

namespace zent::engine::analysis {

class PeriodPicker {
 public:
  // For frames of up to max(64, floor(frameLength)) samples.
  explicit PeriodPicker(double frameLength);

  // The candidates of a frame of w samples: their number k, with lags[0..k)
  // increasing and strengths[0..k). autocorrelation (autocorrelationLength
  // values from lag 0) is the frame's own when the caller has it, else null
  // and the picker computes it. Lags up to a little beyond rate / lowestHz
  // are looked at; a peak of at least interpolationFloor has its strength
  // interpolated. 0 for a frame under 64 samples or beyond the capacity, a
  // rate or lowestHz not above 0, or a frame without finite energy.
  int pick(const double* frame, int32_t w, const double* autocorrelation, int64_t autocorrelationLength,
           double rate, double lowestHz, double interpolationFloor);

  // A lag of the last pick measured over as many periods as half the frame
  // holds; the lag itself when fewer than two fit or the result moves by 2 %
  // or more.
  double refine(double lag) const;

  const std::vector<double>& lags() const { return lags_; }
  const std::vector<double>& strengths() const { return strengths_; }
  int32_t capacity() const { return capacity_; }

 private:
  void autocorrelate(const double* frame, int32_t w);
  double interpolatedStrength(double lag) const;

  std::vector<double> lags_;
  std::vector<double> strengths_;
  int32_t capacity_ = 0;
  std::vector<double> autocorrelation_;
  std::vector<double> energy_;
  std::vector<double> nsdf_;
  std::vector<int32_t> maxima_;
  int32_t length_ = 0;
  int32_t maxLag_ = 0;
  std::map<int32_t, std::unique_ptr<zent::dsp::Fft>> ffts_;
  zent::dsp::AlignedDoubles re_, im_;  // FFT work, as long as the autocorrelation
};

}  // namespace zent::engine::analysis
