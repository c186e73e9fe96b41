// The band analyser of the measuring jobs: an averaged power spectrum (Welch
// average of periodic-Hann frames with 50 % overlap) and band levels read
// from it on centres spaced evenly in octaves.
//
// power[k] is bin k (frequency k * rate / fftSize, DC to Nyquist); the bins
// add up to the mean square of the signal averaged over its channels, so a
// sine of amplitude 1 sums to about 0.5 (-3 dB). Results are the same bits on
// every run: the window, the transform and every sum have one fixed order.
//
// Nothing is kept between calls. Memory exhaustion leaves as std::bad_alloc.
// Job thread only; progress is called on the calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace zent::engine::jobs {

struct PowerSpectrum {
  double rate = 0;            // Hz, as passed in; the bin spacing is rate / fftSize
  int32_t fftSize = 0;        // frame length N
  std::vector<double> power;  // N/2 + 1 bins
  double frames = 0;          // frames averaged over all channels
};

using ChannelList = std::vector<const std::vector<double>*>;

// One pointer to each channel, in order. The channels must outlive the list.
ChannelList channelPointers(const std::vector<std::vector<double>>& channels);
// The same in the order of the channels' file: a 7.1 or 7.1.4 record's pairs
// (shared/audio/audio.h) swapped back, so that sums over channels add in
// the order they always did.
ChannelList channelPointers(const std::vector<std::vector<double>>& channels, uint32_t mask);

// Frames of fftSize (a power of two, at least 4) start every fftSize/2
// samples while they fit; a channel shorter than fftSize (empty included)
// gives one zero-padded frame. All frames of all channels share one average.
// No channels: frames 0 and every bin 0. progress (may be empty) gets
// framesDone / frames after every frame; the last call passes 1.
PowerSpectrum measurePowerSpectrum(const ChannelList& channels, int fftSize,
                                   const std::function<void(double)>& progress, double rate);

// lowest * 2^(i / perOctave) for i = 0 .. floor(log2(highest / lowest) * perOctave + 1e-9).
std::vector<double> bandCentres(double lowest, double highest, double perOctave);
// bandCentres(25, 20000, 3): 29 centres, 25 Hz to 16126.99 Hz.
std::vector<double> thirdOctaveCentres();

// 10 log10 of the power in the band of widthOctaves around each centre (-200
// at or below 1e-20). A band covers the bins from ceil(fc / half / binHz) (at
// least 1) to floor(half * fc / binHz) (at most Nyquist), half =
// 2^(width/2); a band between two bins takes the nearest one (halves up); a
// band starting above Nyquist reads -200.
std::vector<double> bandLevelsDb(const PowerSpectrum& spectrum, const std::vector<double>& centres,
                                 double widthOctaves);

// The mean of values[i] over low <= freqs[i] <= high (a missing value counts
// as 0); 0 when no frequency is in range.
double meanOverRange(const std::vector<double>& values, const std::vector<double>& freqs, double low,
                     double high);

}  // namespace zent::engine::jobs
