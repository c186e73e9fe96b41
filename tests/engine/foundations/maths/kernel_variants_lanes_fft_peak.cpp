// The variants of the rate converter's lanes, of the FFT passes (a plan takes
// the kernel choice when it is made, so each variant's plans are made under
// its choice) and of the true-peak meter's kernels.
#include <random>
#include <string>
#include <vector>

#include "engine/foundations/fft/fft.h"
#include "engine/foundations/loudness/true_peak_kernels.h"
#include "engine/foundations/maths/kernel_choice.h"
#include "engine/foundations/resample/lanes.h"
#include "tests/engine/foundations/maths/kernel_variants.h"

namespace zent::dsp::variants {

namespace {

using engine::src::lanes::kLanes;
using engine::src::lanes::LaneKernel;

// The input offsets of a block's outputs: steps of 0 to 2 positions, and now
// and then a jump wider than the filter.
std::vector<int64_t> laneOffsets(int count, int taps, uint64_t seed) {
  std::mt19937_64 engine(seed);
  std::vector<int64_t> offsets;
  int64_t at = 0;
  for (int j = 0; j < count; ++j) {
    offsets.push_back(at);
    at += engine() % 32 == 0 ? taps + 1 : static_cast<int64_t>(engine() % 3);
  }
  return offsets;
}

Written runLanes(LaneKernel kernel, int n, const Layout& layout) {
  Written written;
  for (const int taps : {1, 5, 32}) {
    const std::vector<int64_t> offsets = laneOffsets(n, taps, static_cast<uint64_t>(n * 31 + taps));
    const int64_t span = (offsets.empty() ? 0 : offsets.back()) + taps;
    const auto x = placedValues<double>(span * kLanes, layout.in, 1.0, layout, static_cast<uint64_t>(n + taps));
    // Every output its own row, rows in no particular order.
    const auto bank = placedValues<double>(static_cast<size_t>(7 * taps), layout.in, 1.0, layout, 99);
    std::vector<const double*> rows;
    for (int j = 0; j < n; ++j) rows.push_back(bank.data() + (j * 3 % 7) * taps);
    Placed<double> result(static_cast<size_t>(n) * kLanes, layout.out);
    const Kept kept({&x, &bank});
    {
      const Modes modes(layout.flushing);
      kernel(x.data(), rows.data(), offsets.data(), n, taps, result.data());
    }
    kept.check({&result});
    appendAnyNaN(written, result);
  }
  return written;
}

LaneKernel laneVariant(const char* name) {
  int count = 0;
  const engine::src::lanes::LaneVariant* table = engine::src::lanes::laneVariants(count);
  for (int v = 0; v < count; ++v)
    if (std::string(table[v].name) == name) return table[v].kernel;
  ADD_FAILURE() << "no lane variant " << name;
  return table[0].kernel;
}

// Every size from 0 to 64 (those not a power of two make empty plans, which
// must touch nothing), and the sizes whose top stages run over the whole
// transform in passes of one and of two.
const std::vector<int> kFftSizes = [] {
  std::vector<int> sizes;
  for (int n = 0; n <= 64; ++n) sizes.push_back(n);
  sizes.push_back(2048);
  sizes.push_back(4096);
  return sizes;
}();

// A complex plan forward and back in place, and a real plan forward and back;
// choice names the variant ("generic", "avx2" or "avx512").
Written runFft(const char* choice, int n, const Layout& layout) {
  const KernelChoice chosen(choice);
  Written written;
  const Fft complex(n);
  auto re = placedValues<double>(n, layout.out, 1.0, layout, static_cast<uint64_t>(n) + 1);
  auto im = placedValues<double>(n, layout.out, 1.0, layout, static_cast<uint64_t>(n) + 2);
  {
    const Modes modes(layout.flushing);
    complex.forward(re.data(), im.data());
  }
  appendAnyNaN(written, re);
  appendAnyNaN(written, im);
  {
    const Modes modes(layout.flushing);
    complex.inverse(re.data(), im.data());
  }
  appendAnyNaN(written, re);
  appendAnyNaN(written, im);

  RealFft real(n);
  const size_t bins = n / 2 + 1;
  const auto in = placedValues<double>(n, layout.in, 1.0, layout, static_cast<uint64_t>(n) + 3);
  Placed<double> outRe(bins, layout.out), outIm(bins, layout.out), back(n, layout.out);
  const Kept kept({&in});
  {
    const Modes modes(layout.flushing);
    real.forward(in.data(), outRe.data(), outIm.data());
  }
  const Kept spectrum({&outRe, &outIm});
  {
    const Modes modes(layout.flushing);
    real.inverse(outRe.data(), outIm.data(), back.data());
  }
  kept.check({&re, &im, &outRe, &outIm, &back});
  spectrum.check({});
  for (const Placed<double>* output : {&outRe, &outIm, &back}) appendAnyNaN(written, *output);
  return written;
}

using engine::detail::TruePeakKernels;

// All four kernels of a set; n is the number of pushes, and of groups for
// interpolateGroups.
Written runTruePeak(const TruePeakKernels* kernels, int n, const Layout& layout) {
  Written written;
  const auto in = placedValues<double>(n, layout.in, 2.0, layout, static_cast<uint64_t>(n) + 1);
  Placed<double> prepared(n, layout.out);
  const Kept keptIn({&in});
  double largest;
  {
    const Modes modes(layout.flushing);
    largest = kernels->prepareSamples(in.data(), n, prepared.data());
  }
  keptIn.check({&prepared});
  append(written, prepared);
  appendValue(written, largest);

  const auto d = placedValues<double>(n + 1, layout.in, 0.5, layout, static_cast<uint64_t>(n) + 2);
  Placed<uint8_t> active(n + 3, layout.out), want((n + 3) / 4, layout.out);
  const Kept keptD({&d});
  {
    const Modes modes(layout.flushing);
    kernels->markActive(d.data(), n, 0.25, active.data(), want.data());
  }
  keptD.check({&active, &want});
  append(written, active);
  append(written, want);

  for (const int phases : {1, 3}) {
    const int groups = n;
    const int stride = 4 * groups + 3;
    const auto x = placedValues<double>(4 * groups + 47, layout.in, 1.0, layout, static_cast<uint64_t>(n) + 3);
    const auto coefficients = placedValues<double>(phases * 48, layout.in, 1.0, layout, 5);
    // Groups wanted at random, in runs and alone.
    Placed<uint8_t> wanted(groups, layout.in);
    std::mt19937_64 engine(static_cast<uint64_t>(n) + 4);
    for (int g = 0; g < groups; ++g) wanted[g] = engine() % 3 != 0;
    Placed<double> out(static_cast<size_t>(phases) * stride, layout.out);
    const Kept kept({&x, &coefficients, &wanted});
    {
      const Modes modes(layout.flushing);
      kernels->interpolateGroups(x.data(), coefficients.data(), phases, wanted.data(), groups, out.data(), stride);
    }
    kept.check({&out});
    appendAnyNaN(written, out);
  }

  const auto p = placedValues<double>(n, layout.in, 1.0, layout, static_cast<uint64_t>(n) + 6);
  const Kept keptP({&p});
  double peak;
  {
    const Modes modes(layout.flushing);
    peak = kernels->largestLocalPeak(p.data(), n);
  }
  keptP.check({});
  appendAnyNaN(written, peak);
  return written;
}

}  // namespace

std::vector<VariantRow> laneFftPeakVariantRows() {
  return {
      {"lanes", "avx2", kFeatureAvx2,
       [] { expectGenericBits(laneVariant("generic"), laneVariant("avx2"), runLanes); }},
      {"lanes", "avx512", kFeatureAvx2 | kFeatureAvx512f,
       [] { expectGenericBits(laneVariant("generic"), laneVariant("avx512"), runLanes); }},
      {"fft", "avx2", kFeatureAvx2, [] { expectGenericBits<const char*>("generic", "avx2", runFft, kFftSizes); }},
      {"fft", "avx512", kFeatureAvx2 | kFeatureAvx512f,
       [] { expectGenericBits<const char*>("generic", "avx512", runFft, kFftSizes); }},
      {"truePeak", "avx2", kFeatureAvx2,
       [] {
         expectGenericBits(&engine::detail::kTruePeakKernelsGeneric, &engine::detail::kTruePeakKernelsAvx2,
                           runTruePeak);
       }},
  };
}

}  // namespace zent::dsp::variants
