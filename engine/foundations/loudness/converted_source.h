// Internal to the loudness meter: a low-rate source read at 48 kHz. The
// K-weighting's shelf cannot be designed below about 3364 Hz, and designed
// above that at a rate below 44100 Hz its bilinear warping weighs 2 to 3 kHz
// more than the 48 kHz weighting does (0.5 dB at 8000 Hz, 0.08 at 22050 Hz,
// 0.03 at 32000 Hz; 0.005 at 44100 Hz). So audio below 44100 Hz is converted
// to 48 kHz (the engine's rate converter, channel by channel, as the meter
// reads it) and weighted there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/foundations/loudness/sample_source.h"
#include "engine/foundations/resample/resample.h"

namespace zent::engine::detail {

// Rates from which the meter weights the audio as it is, and the rate it
// converts lower ones to.
constexpr double kLowestWeightedRate = 44100.0;
constexpr double kWeightingRate = 48000.0;

// `source` at `rate` seen at kWeightingRate: frames are the converter's
// output count, and non-finite input samples are converted as 0. Reads of a
// channel go forwards (a read before the last one starts that channel's
// conversion again). Throws std::bad_alloc when no converter can be made.
class ConvertedSource final : public SampleSource {
 public:
  ConvertedSource(const SampleSource& source, double rate);
  const double* read(int channel, uint64_t first, size_t count, double* scratch) const override;

 private:
  struct Channel {
    src::StreamConverter converter;
    uint64_t pushed = 0;       // input frames handed to the converter
    bool finished = false;     // the converter has had the whole input
    std::vector<float> ready;  // converted frames from readyFirst on
    uint64_t readyFirst = 0;
  };

  void restart(Channel& c) const;
  void convertMore(Channel& c, int channel) const;

  const SampleSource& source_;
  double rate_;
  size_t inputChunk_;
  mutable std::vector<Channel> channels_;
  mutable std::vector<double> input_;
  mutable std::vector<float> plane_;
};

}  // namespace zent::engine::detail
