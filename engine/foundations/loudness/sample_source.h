// Internal to the meters: random access to one piece of audio a channel range
// at a time, and the peak pass that the loudness and true-peak meters share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "shared/audio/audio.h"

namespace zent::engine::detail {

// Samples of count consecutive frames of one channel, raw (non-finite values
// included). A source may return its own memory or fill scratch, which holds
// at least count doubles.
class SampleSource {
 public:
  SampleSource(int channels, uint64_t frames) : channels_(channels), frames_(frames) {}
  virtual ~SampleSource() = default;
  virtual const double* read(int channel, uint64_t first, size_t count, double* scratch) const = 0;
  int channels() const { return channels_; }
  uint64_t frames() const { return frames_; }

 private:
  int channels_;
  uint64_t frames_;
};

// An Audio record; frames past the end of a short channel read as 0.
class AudioSource final : public SampleSource {
 public:
  explicit AudioSource(const Audio& audio);
  const double* read(int channel, uint64_t first, size_t count, double* scratch) const override;

 private:
  const Audio& audio_;
};

// Linear peak magnitudes over every channel.
struct Peaks {
  double sample = 0.0;     // largest |x|, non-finite samples as 0
  double detector = 0.0;   // the last channel's detector peak
  // max(detector, sample), NaN when either is NaN.
  double combined() const;
};

// Sample peak and true peak of every channel in order, each detector seeded
// with the peak reached before it. Zeros when there is no channel or rate <= 0.
Peaks measurePeaks(const SampleSource& source, double rate);

// 20*log10(m) for m > 0, else minus infinity (NaN stays NaN).
double peakDb(double magnitude);

}  // namespace zent::engine::detail
