// The foundations' loops that runWide (run_wide.h) compiles a second time
// for AVX2: the fine true-peak meter's search for the loudest sample and
// its interpolation. runWide takes the kernel choice at each call, so each
// row runs under the portable and the AVX2 choice.
#include <vector>

#include "engine/foundations/loudness/fine_true_peak.h"
#include "engine/foundations/loudness/sample_source.h"
#include "engine/foundations/maths/kernel_choice.h"
#include "tests/engine/foundations/maths/kernel_variants.h"

namespace zent::dsp::variants {

namespace {

using engine::detail::LoudestSample;
using engine::detail::SampleSource;

// Channels of placed samples, read in place.
class PlacedSource final : public SampleSource {
 public:
  PlacedSource(const std::vector<Placed<double>>& channels, int frames)
      : SampleSource(static_cast<int>(channels.size()), static_cast<uint64_t>(frames)), channels_(channels) {}
  const double* read(int channel, uint64_t first, size_t, double*) const override {
    return channels_[static_cast<size_t>(channel)].data() + first;
  }

 private:
  const std::vector<Placed<double>>& channels_;
};

// One and two channels of n frames, at full scale and at a hundredth of
// it; non-finite samples count as 0 to the meter.
Written runFinePeak(const char* choice, int n, const Layout& layout) {
  const KernelChoice chosen(choice);
  Written written;
  for (const int channels : {1, 2}) {
    for (const double range : {1.0, 0.01}) {
      std::vector<Placed<double>> samples;
      for (int c = 0; c < channels; ++c) {
        samples.push_back(placedValues<double>(static_cast<size_t>(n), layout.in, range, layout,
                                               static_cast<uint64_t>(n * 4 + c) + (range < 1.0 ? 2 : 0)));
      }
      const Kept kept({&samples[0], &samples.back()});
      const PlacedSource source(samples, n);
      LoudestSample loudest;
      double peak;
      {
        const Modes modes(layout.flushing);
        loudest = engine::detail::loudestSample(source);
        peak = engine::detail::fineTruePeak(source, loudest);
      }
      kept.check({});
      appendValue(written, loudest.magnitude);
      appendValue(written, loudest.channel);
      appendValue(written, loudest.frame);
      appendAnyNaN(written, peak);
    }
  }
  return written;
}

}  // namespace

std::vector<VariantRow> wideVariantRows() {
  return {
      {"fineTruePeak", "avx2", kFeatureAvx2, [] { expectGenericBits<const char*>("generic", "avx2", runFinePeak); }},
  };
}

}  // namespace zent::dsp::variants
