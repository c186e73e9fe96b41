// The processors' rows of the kernel variant table (tests/support/kernel_variants.h):
// the equaliser's cascade and the limiter's and clipper's true-peak kernels,
// each AVX2 form against its portable form, and the compressor's character
// stage (both channels side by side, AVX2 and AVX-512) against its
// channel-by-channel portable code; with the rows of the forms that
// dispatched entries pick (kernel_variants_wide.h).
#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "engine/foundations/maths/kernel_choice.h"
#include "engine/processors/channel/comp_character.h"
#include "engine/processors/channel/eq_cascade.h"
#include "engine/processors/dynamics/peak_core.h"
#include "tests/engine/processors/kernel_variants_wide.h"
#include "tests/support/kernel_variants.h"

namespace zent::dsp::variants {

namespace {

uint64_t seedOf(int n, int shape, int part) { return static_cast<uint64_t>(n) * 7919u + shape * 131u + part; }

using Cascade = void (*)(const EqCascadeSection*, int, double*, double*, int, int, int, bool);

// Section counts across the portable form's groups of four and the AVX2
// form's groups of eight.
constexpr int kSectionCounts[] = {1, 2, 3, 5, 8, 9, 13};

// count sections with both channels' samples [1, n + 1) of n + 2, in place.
// Without flush every third section has increments; with it only sections 8
// on, so that a whole group of eight runs with fixed coefficients. Samples
// and states take the awkward values a signal may bring; the coefficients
// are a stable design's.
Written runCascade(Cascade kernel, int n, const Layout& layout) {
  Written written;
  for (const int count : kSectionCounts) {
    for (const bool flush : {false, true}) {
      const uint64_t seed = seedOf(n, count, flush ? 10 : 0);
      Placed<double> coefficients(5 * static_cast<size_t>(count), layout.in);
      Placed<double> increments(5 * static_cast<size_t>(count), layout.in);
      Values design(1.0, Layout{}, seed + 1);
      for (int k = 0; k < count; ++k) {
        double* c = coefficients.data() + 5 * k;
        const double a2 = 0.95 * design.next();
        c[0] = design.next();
        c[1] = design.next();
        c[2] = design.next();
        c[3] = 0.95 * (1.0 + a2) * design.next();
        c[4] = a2;
        const bool moving = flush ? k >= 8 : k % 3 == 1;
        for (int j = 0; j < 5; ++j) increments[5 * k + j] = moving ? 1e-5 * design.next() : 0.0;
      }
      auto states = placedValues<double>(4 * static_cast<size_t>(count), layout.out, 1.0, layout, seed + 2);
      auto left = placedValues<double>(static_cast<size_t>(n) + 2, layout.out, 1.0, layout, seed + 3);
      auto right = placedValues<double>(static_cast<size_t>(n) + 2, layout.out, 1.0, layout, seed + 4);
      std::vector<EqCascadeSection> sections;
      for (int k = 0; k < count; ++k) {
        sections.push_back(
            {coefficients.data() + 5 * k, increments.data() + 5 * k, states.data() + 4 * k, states.data() + 4 * k + 2});
      }
      const Kept kept({&coefficients, &increments});
      {
        const Modes modes(layout.flushing);
        kernel(sections.data(), count, left.data(), right.data(), 1, n + 1, 3, flush);
      }
      kept.check({&states, &left, &right});
      appendAnyNaN(written, left);
      appendAnyNaN(written, right);
      appendAnyNaN(written, states);
    }
  }
  return written;
}

// The block lengths the true-peak kernels take: 1 to 128.
const std::vector<int> kPeakSizes = [] {
  std::vector<int> sizes;
  for (int n = 1; n <= 64; ++n) sizes.push_back(n);
  for (const int n : {125, 127, 128}) sizes.push_back(n);
  return sizes;
}();

int rounded(int n) { return (n + 3) & ~3; }

// The interpolation tables the limiter (48 taps) and the clipper (48 and 64)
// use, placed.
struct PeakTable {
  PeakTable(int taps, int offset) : taps(taps), rows(7 * static_cast<size_t>(taps), offset) {
    std::vector<double> table(rows.size());
    designTruePeakPhases(taps, taps == 48 ? 10.0 : 8.0, table.data());
    std::copy(table.begin(), table.end(), rows.data());
  }
  int taps;
  Placed<double> rows;
};

constexpr int kPeakTaps[] = {48, 64};

// A history as the interpolation reads it: n rounded up to four, and the
// taps after. The limiter and clipper pass only finite samples.
Placed<double> peakHistory(int n, int taps, const Layout& layout, uint64_t seed) {
  return placedValues<double>(static_cast<size_t>(rounded(n) + taps - 1), layout.in, 2.0, finiteOnly(layout), seed);
}

using Phases = void (*)(const double*, const double*, int, int, double*);

Written runPhases(Phases kernel, int n, const Layout& layout) {
  Written written;
  for (const int taps : kPeakTaps) {
    const PeakTable table(taps, layout.in);
    const auto history = peakHistory(n, taps, layout, seedOf(n, taps, 1));
    Placed<double> phases(kPeakPhases * kPeakPhaseStride, layout.out);
    const Kept kept({&history, &table.rows});
    {
      const Modes modes(layout.flushing);
      kernel(history.data(), table.rows.data(), taps, n, phases.data());
    }
    kept.check({&phases});
    appendAnyNaN(written, phases);
  }
  return written;
}

using Groups = void (*)(const double*, const double*, int, const int*, int, double*);

// Every group of the block, one, and a rising choice of them (as the
// limiter picks the groups its marked samples read).
Written runGroups(Groups kernel, int n, const Layout& layout) {
  Written written;
  std::mt19937_64 engine(static_cast<uint64_t>(n));
  for (const int taps : kPeakTaps) {
    for (const int pick : {0, 1, 2}) {
      std::vector<int> chosen;
      for (int g = 0; g < rounded(n); g += 4) {
        if (pick == 0 || (pick == 1 && g + 4 >= rounded(n)) || (pick == 2 && engine() % 2 == 0)) chosen.push_back(g);
      }
      const PeakTable table(taps, layout.in);
      const auto history = peakHistory(n, taps, layout, seedOf(n, taps, 2));
      Placed<int> groups(chosen.size(), layout.in);
      std::copy(chosen.begin(), chosen.end(), groups.data());
      Placed<double> phases(kPeakPhases * kPeakPhaseStride, layout.out);
      const Kept kept({&history, &table.rows, &groups});
      {
        const Modes modes(layout.flushing);
        kernel(history.data(), table.rows.data(), taps, groups.data(), static_cast<int>(groups.size()), phases.data());
      }
      kept.check({&phases});
      appendAnyNaN(written, phases);
    }
  }
  return written;
}

using Bounds = void (*)(const double*, const PeakBoundTable&, double, int, double*);

Written runBounds(Bounds kernel, int n, const Layout& layout) {
  Written written;
  for (const int taps : kPeakTaps) {
    const PeakTable table(taps, layout.in);
    const PeakBoundTable bound = makePeakBoundTable(table.rows.data(), taps);
    const auto history = peakHistory(n, taps, layout, seedOf(n, taps, 3));
    double largest = 0.0;
    for (size_t i = 0; i < history.size(); ++i) largest = std::max(largest, std::fabs(history.data()[i]));
    Placed<double> bounds(static_cast<size_t>(rounded(n)), layout.out);
    const Kept kept({&history});
    {
      const Modes modes(layout.flushing);
      kernel(history.data(), bound, largest, n, bounds.data());
    }
    kept.check({&bounds});
    appendAnyNaN(written, bounds);
  }
  return written;
}

using Block = void (*)(const double*, const double*, int, double*, double*);

// The centre samples are finite, as the limiter's are; the phases may hold
// anything an interpolation of huge values gives, NaN included.
Written runBlock(Block kernel, int n, const Layout& layout) {
  const auto centre =
      placedValues<double>(static_cast<size_t>(rounded(n)), layout.in, 2.0, finiteOnly(layout), seedOf(n, 0, 4));
  const auto phases = placedValues<double>(kPeakPhases * kPeakPhaseStride, layout.in, 2.0, layout, seedOf(n, 0, 5));
  auto points = placedValues<double>(2, layout.out, 2.0, finiteOnly(layout), seedOf(n, 0, 6));
  Placed<double> peaks(static_cast<size_t>(rounded(n)), layout.out);
  const Kept kept({&centre, &phases});
  {
    const Modes modes(layout.flushing);
    kernel(centre.data(), phases.data(), n, points.data(), peaks.data());
  }
  kept.check({&points, &peaks});
  // Peaks past n are the AVX2 form's to write or not.
  Written written;
  written.push_back(hashAnyNaN(peaks.data(), static_cast<size_t>(n)));
  appendAnyNaN(written, points);
  return written;
}

// The character stage's shapers: tanh or polynomial, plain or anti-aliased,
// with or without the even-order term.
constexpr CompShaper kShapers[] = {
    {true, false, 0.0, false, 0.0},  {true, true, 0.0, false, 0.0},  {true, true, 0.0, true, 0.02},
    {false, false, 0.0, false, 0.0}, {false, true, 0.0, false, 0.0}, {false, true, 0.4, false, 0.02},
};

// Frame counts: within one chunk, across chunk ends and over many chunks.
const std::vector<int> kCharacterSizes = {0, 1, 2, 3, 4, 5, 7, 8, 9, 31, 63, 64, 65, 127, 128, 129, 255, 4095};

constexpr int kRing = 256;

// n frames of both channels through CompCharacter::shapeBoth under the
// kernel choice, in chunks of changing length (at most kChunk), the rings'
// start moving on and wrapping as the compressor's does. The rings hold the
// sane values the signal path writes; the samples come from the layout.
Written runCharacter(const char* choice, int n, const Layout& layout) {
  const KernelChoice chosen(choice);
  Written written;
  if (n == 0) return written;
  const Layout sane{layout.in, layout.out, layout.flushing, false};
  const auto gain = placedValues<double>(kRing, layout.in, 2.0, sane, seedOf(n, 0, 60), true);
  const auto drive = placedValues<double>(kRing, layout.in, 4.0, sane, seedOf(n, 0, 61), true);
  const auto coef = placedValues<double>(kRing, layout.in, 0.3, sane, seedOf(n, 0, 62));
  const auto left = placedValues<double>(static_cast<size_t>(n), layout.in, 2.0, layout, seedOf(n, 0, 63));
  const auto right = placedValues<double>(static_cast<size_t>(n), layout.in, 2.0, layout, seedOf(n, 0, 64));
  const Kept kept({&gain, &drive, &coef, &left, &right});
  for (const CompShaper& shaper : kShapers) {
    CompCharacter character;
    std::string error;
    EXPECT_TRUE(character.prepare(error)) << error;
    Placed<double> outLeft(static_cast<size_t>(n), layout.out), outRight(static_cast<size_t>(n), layout.out);
    {
      const Modes modes(layout.flushing);
      int start = kRing - 3;  // the first chunks wrap the rings
      for (int done = 0, k = 0; done < n; ++k) {
        const int chunk = std::min({n - done, CompCharacter::kChunk, k % 3 == 1 ? 37 : CompCharacter::kChunk});
        const CompRings rings{gain.data(), drive.data(), coef.data(), start};
        const CompRings ringsRight{gain.data(), drive.data(), coef.data(), (start + 5) % kRing};  // its own place
        character.shapeBoth(shaper, rings, ringsRight, left.data() + done, right.data() + done, outLeft.data() + done,
                            outRight.data() + done, chunk);
        done += chunk;
        start = (start + chunk) % kRing;
      }
    }
    kept.check({&outLeft, &outRight});
    appendAnyNaN(written, outLeft);
    appendAnyNaN(written, outRight);
    appendAnyNaN(written, character.evenMemory());
  }
  return written;
}

std::vector<VariantRow> processorVariantRows() {
  return {
      {"eqCascade", "avx2", kFeatureAvx2,
       [] { expectGenericBits<Cascade>(runEqCascadeGeneric, runEqCascadeAvx2, runCascade); }},
      {"interpolatePeakPhases", "avx2", kFeatureAvx2,
       [] {
         expectGenericBits<Phases>(interpolatePeakPhasesGeneric, interpolatePeakPhasesAvx2, runPhases, kPeakSizes);
       }},
      {"interpolatePeakGroups", "avx2", kFeatureAvx2,
       [] {
         expectGenericBits<Groups>(interpolatePeakGroupsGeneric, interpolatePeakGroupsAvx2, runGroups, kPeakSizes);
       }},
      {"truePeakBounds", "avx2", kFeatureAvx2,
       [] { expectGenericBits<Bounds>(truePeakBoundsGeneric, truePeakBoundsAvx2, runBounds, kPeakSizes); }},
      {"truePeakBlock", "avx2", kFeatureAvx2,
       [] { expectGenericBits<Block>(truePeakBlockGeneric, truePeakBlockAvx2, runBlock, kPeakSizes); }},
      {"compCharacter", "avx2", kFeatureAvx2,
       [] { expectGenericBits<const char*>("generic", "avx2", runCharacter, kCharacterSizes); }},
      {"compCharacter", "avx512", kFeatureAvx2 | kFeatureFma | kFeatureAvx512f,
       [] { expectGenericBits<const char*>("generic", "avx512", runCharacter, kCharacterSizes); }},
  };
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Processors, KernelVariant,
                         ::testing::ValuesIn(joinRows({processorVariantRows, wideVariantRows})), variantRowName);

}  // namespace zent::dsp::variants
