/*
 * Averages the power of overlapping windowed frames into one spectrum and reads band levels in
 * decibels from it. measurePowerSpectrum counts its frames first, adds up squared magnitudes per
 * bin across all channels, and scales the sums once at the end. bandLevelsDb needs only that
 * finished spectrum and a list of centres, such as bandCentres gives.
 */
#include "engine/jobs/analysis/band_spectrum.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "engine/foundations/fft/fft.h"
#include "engine/foundations/maths/maths.h"
#include "shared/audio/audio.h"

namespace zent::engine::jobs {

ChannelList channelPointers(const std::vector<std::vector<double>>& channels) {
  ChannelList list;
  list.reserve(channels.size());
  for (const std::vector<double>& channel : channels) list.push_back(&channel);
  return list;
}

ChannelList channelPointers(const std::vector<std::vector<double>>& channels, uint32_t mask) {
  ChannelList list = channelPointers(channels);
  swapSurroundPairs(list, mask);
  return list;
}

namespace {

double frameCount(size_t length, size_t N, size_t hop) {
  // Must agree with the frame loop in measurePowerSpectrum, as the average and the progress both
  // divide by it. With N = 4096 and hop = 2048, 10000 samples give 5904 / 2048 = 2, plus 1 = 3
  // frames, at 0, 2048 and 4096. The length test comes first because length - N would wrap for a
  // short channel.
  return length < N ? 1.0 : static_cast<double>((length - N) / hop + 1);
}

}  // namespace

PowerSpectrum measurePowerSpectrum(const ChannelList& channels, int fftSize,
                                   const std::function<void(double)>& progress, double rate) {
  const size_t N = static_cast<size_t>(fftSize);
  const size_t hop = N / 2;
  const size_t bins = N / 2 + 1;
  PowerSpectrum spectrum;
  spectrum.rate = rate;
  spectrum.fftSize = fftSize;
  spectrum.power.assign(bins, 0.0);

  const std::vector<double> window = dsp::periodicHann(fftSize);
  dsp::RealFft fft(fftSize);
  if (window.size() != N || fft.size() != fftSize) throw std::bad_alloc();
  dsp::AlignedDoubles frame(N);
  dsp::AlignedDoubles re(bins);
  dsp::AlignedDoubles im(bins);
  double* power = spectrum.power.data();

  double K = 0;
  for (const std::vector<double>* channel : channels) K += frameCount(channel->size(), N, hop);

  double done = 0;
  for (const std::vector<double>* channel : channels) {
    const size_t L = channel->size();
    const double* x = channel->data();
    for (size_t s = 0; s == 0 || s + N <= L; s += hop) {
      const size_t take = std::min(N, L - std::min(L, s));
      for (size_t i = 0; i < take; ++i) frame[i] = x[s + i] * window[i];
      // The frame buffer is reused, so without this a short channel would carry samples of an
      // earlier frame in its tail.
      std::fill(frame.begin() + take, frame.end(), 0.0);
      fft.forward(frame.data(), re.data(), im.data());
      for (size_t k = 0; k < bins; ++k) power[k] += re[k] * re[k] + im[k] * im[k];
      done += 1;
      if (progress && K > 0) progress(done / K);
      if (L < N) break;
    }
  }

  double windowEnergy = 0;
  for (double w : window) windowEnergy += w * w;
  // Undoes the transform's length and the window's loss; the 2 stands for the negative frequencies
  // a real transform leaves out. For N = 4096 windowEnergy is 1536, and a sine of amplitude 1
  // centred on a bin leaves 1024^2 + 2 * 512^2 = 1572864 in three bins, which 2 / (4096 * 1536)
  // turns into 0.5.
  const double scale = K > 0 ? 2.0 / (static_cast<double>(N) * K * windowEnergy) : 0.0;
  for (double& bin : spectrum.power) bin *= scale;
  spectrum.frames = K;
  return spectrum;
}

std::vector<double> bandCentres(double lowest, double highest, double perOctave) {
  // The 1e-9 keeps a range of whole steps from losing its last centre to rounding: 100 to 800 at 3
  // per octave is 9 steps, so 10 centres.
  const double count = std::floor(maths::log2(highest / lowest) * perOctave + 1e-9) + 1;
  std::vector<double> centres;
  // Written as a negation so that a NaN count also gives an empty list.
  if (!(count >= 1)) return centres;
  for (double i = 0; i < count; ++i) centres.push_back(lowest * maths::powEs(2.0, i / perOctave));
  return centres;
}

std::vector<double> thirdOctaveCentres() { return bandCentres(25, 20000, 3); }

std::vector<double> bandLevelsDb(const PowerSpectrum& spectrum, const std::vector<double>& centres,
                                 double widthOctaves) {
  const double half = maths::powEs(2.0, widthOctaves / 2);
  const double binHz = spectrum.rate / spectrum.fftSize;
  const std::vector<double>& power = spectrum.power;
  const double top = static_cast<double>(power.size()) - 1;
  std::vector<double> levels;
  levels.reserve(centres.size());
  for (double fc : centres) {
    // At 48000 Hz with fftSize 4096 a bin is 11.72 Hz wide, so a third-octave band at 1000 Hz
    // spans 890.9 to 1122.5 Hz and sums bins 77 to 95. Starting at 1 keeps DC out of the lowest
    // bands.
    const double lo = std::max(1.0, std::ceil(fc / half / binHz));
    const double hi = std::min(top, std::floor(half * fc / binHz));
    double P = 0;
    if (lo <= hi) {
      for (size_t k = static_cast<size_t>(lo); k <= static_cast<size_t>(hi); ++k) P += power[k];
    } else if (top >= 1 && lo <= top) {
      // Between two bins: the nearest, halves going up.
      const double x = fc / binHz;
      // Rounds without adding 0.5 to x first: x = 2.5 gives r = 3 and keeps it, x = 2.4 gives r =
      // 3 and steps back to 2.
      const double r = std::ceil(x);
      const double j = std::clamp(r - 0.5 <= x ? r : r - 1, 1.0, top);
      P = power[static_cast<size_t>(j)];
    }
    // The floor meets the formula, as 1e-20 is exactly -200 dB. A NaN power fails the comparison
    // and reads -200 too.
    levels.push_back(P > 1e-20 ? 10 * std::log10(P) : -200.0);
  }
  return levels;
}

double meanOverRange(const std::vector<double>& values, const std::vector<double>& freqs, double low,
                     double high) {
  double sum = 0;
  double count = 0;
  for (size_t i = 0; i < freqs.size(); ++i) {
    if (low <= freqs[i] && freqs[i] <= high) {
      sum += i < values.size() ? values[i] : 0.0;
      count += 1;
    }
  }
  return count > 0 ? sum / count : 0.0;
}

}  // namespace zent::engine::jobs
