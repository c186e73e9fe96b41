/*
 * Measures the loudness of a WAV image held in memory. The bytes are parsed into a view, WavSource
 * turns its samples into doubles on request, and measureSource does the measuring with one weight
 * per channel from the file's channel mask. Failure comes back as false with a message in error.
 */
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "engine/foundations/loudness/loudness.h"
#include "engine/foundations/loudness/loudness_core.h"
#include "shared/audio/audio_read.h"

namespace zent::engine {

namespace {

// The samples of a WAV image, converted as they are read.
class WavSource final : public detail::SampleSource {
 public:
  // Keeps only a reference, so the view must outlive the source.
  explicit WavSource(const WavView& view) : SampleSource(view.channels, view.frames), view_(view) {}
  // Returns scratch itself, so scratch needs room for count doubles and the result lasts only
  // until it is overwritten.
  const double* read(int channel, uint64_t first, size_t count, double* scratch) const override {
    for (size_t i = 0; i < count; ++i) scratch[i] = view_.sample(first + i, channel);
    return scratch;
  }

 private:
  const WavView& view_;
};

}  // namespace

bool measureWavLoudness(const std::vector<char>& bytes, LoudnessReport& report, std::string& error,
                        TruePeakMeter meter) {
  return measureWavLoudness(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), report, error, meter);
}

bool measureWavLoudness(const uint8_t* data, size_t size, LoudnessReport& report, std::string& error,
                        TruePeakMeter meter) {
  WavView view;
  if (!readWavView(data, size, view, error)) return false;
  try {
    const WavSource source(view);
    const std::vector<double> weights =
        detail::channelWeights(view.channels, view.channelMask, detail::ChannelOrder::kFile);
    // If measuring throws, this assignment never happens and report keeps its previous contents.
    report = detail::measureSource(source, static_cast<double>(view.rate), weights, nullptr, meter);
  } catch (const std::bad_alloc&) {
    error = "not enough memory to measure the loudness";
    return false;
  }
  return true;
}

}  // namespace zent::engine
