// The drum kit split's rows of the kernel variant table
// (tests/support/kernel_variants.h): the factorisation's three steps, whose
// AVX2 form the kernel choice picks at each call, under the portable and the
// AVX2 choice. The size is the number of bands, the vectors' dimension.
//
// A step works on the factorisation's own arrays, so it cannot be placed off
// alignment or between guard bytes. Instead each run takes a range that
// starts and ends inside the frames (or templates), as the fan-out's threads
// do, over rows of an odd number of bands: it must write its range and
// nothing outside it, which every output filled with the guard pattern
// first shows. The inputs are band magnitudes, templates and activations,
// finite and not negative as the split makes them, with exact zeros among
// the activations (which the template step passes over).
#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/foundations/maths/kernel_choice.h"
#include "engine/jobs/kit/kit_factorise.h"
#include "tests/support/kernel_variants.h"

namespace zent::dsp::variants {

namespace {

using engine::jobs::KitFactorisation;

constexpr size_t kFrames = 9;
constexpr size_t kSlots = 4;
constexpr size_t kTemplates = 8;
constexpr unsigned char kPattern = 0xA5;

template <typename T>
void fillPattern(std::vector<T>& v) {
  if (!v.empty()) std::memset(v.data(), kPattern, v.size() * sizeof(T));
}

bool holdsPattern(const void* data, size_t bytes) {
  static const std::vector<unsigned char> pattern(4096, kPattern);
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t done = 0; done < bytes; done += pattern.size()) {
    if (std::memcmp(p + done, pattern.data(), std::min(pattern.size(), bytes - done)) != 0) return false;
  }
  return true;
}

// Whether values [0, from) and [to, size) still hold the pattern.
template <typename T>
bool outsideUntouched(const std::vector<T>& v, size_t from, size_t to) {
  return holdsPattern(v.data(), from * sizeof(T)) && holdsPattern(v.data() + to, (v.size() - to) * sizeof(T));
}

std::vector<double> magnitudes(size_t count, uint64_t seed, bool zeros) {
  std::vector<double> v = values(count, 1.0, Layout{}, seed, true);
  if (zeros) {
    for (size_t i = 0; i < count; i += 5) v[i] = 0.0;
  }
  return v;
}

// The arrays the three steps read, made from one seed, with every output
// filled with the pattern.
struct KitArrays {
  KitArrays(size_t bands, uint64_t seed)
      : w(magnitudes(kTemplates * kSlots * bands, seed + 1, false)),
        w0(w),
        h(magnitudes(kTemplates * kFrames, seed + 2, true)) {
    for (const double m : magnitudes(kFrames * bands, seed, false)) v.push_back(static_cast<float>(m));
    f.v = &v;
    f.frames = kFrames;
    f.bands = bands;
    f.slots = kSlots;
    f.w = &w;
    f.w0 = &w0;
    f.h = &h;
    f.r.resize(kFrames * bands);
    for (size_t i = 0; i < f.r.size(); ++i) f.r[i] = static_cast<float>(v[i] / (1.0 + 0.01 * i));
    f.next.resize(kTemplates * kFrames);
    f.y.resize(kTemplates * kSlots * bands);
    f.x.resize(kTemplates * kSlots);
    f.lanes.resize(kTemplates * kSlots * bands);
    for (size_t t = 0; t < kTemplates; ++t) {
      double sum = 0.0;
      for (size_t c = 0; c < kSlots * bands; ++c) {
        sum += w[t * kSlots * bands + c];
        f.lanes[c * kTemplates + t] = w[t * kSlots * bands + c];
      }
      f.sigma[t] = t == 3 ? 0.0 : sum;  // one below the floor the step takes
    }
  }
  std::vector<float> v;
  std::vector<double> w, w0, h;
  KitFactorisation f;
};

enum class Step { ratio, activations, templates };

Written runStep(Step step, const char* choice, int n, const Layout& layout) {
  const KernelChoice chosen(choice);
  const size_t bands = static_cast<size_t>(n);
  KitArrays arrays(bands, static_cast<uint64_t>(n) * 31 + static_cast<uint64_t>(step));
  KitFactorisation& f = arrays.f;
  const std::vector<float> v = arrays.v, r = f.r;
  const std::vector<double> w = arrays.w, h = arrays.h;
  // A range inside the frames, or inside the templates for the template step.
  const size_t from = static_cast<size_t>(layout.in) % 4;
  const size_t to = (step == Step::templates ? kTemplates : kFrames) - static_cast<size_t>(layout.out) % 4;
  Written written;
  const Modes modes(layout.flushing);
  switch (step) {
    case Step::ratio:
      fillPattern(f.r);
      engine::jobs::kitModelRatio(f, from, to);
      EXPECT_TRUE(outsideUntouched(f.r, from * bands, to * bands)) << "wrote outside frames " << from << " to " << to;
      written.push_back(test::fnv1a(f.r));
      break;
    case Step::activations:
      fillPattern(f.next);
      engine::jobs::updateKitActivations(f, from, to);
      for (size_t t = 0; t < kTemplates; ++t) {
        const std::vector<double> row(f.next.begin() + t * kFrames, f.next.begin() + (t + 1) * kFrames);
        EXPECT_TRUE(outsideUntouched(row, from, to)) << "template " << t << " outside frames " << from << " to " << to;
      }
      written.push_back(test::fnv1a(f.next));
      break;
    case Step::templates:
      fillPattern(f.y);
      fillPattern(f.x);
      engine::jobs::accumulateKitTemplates(f, from, to);
      EXPECT_TRUE(outsideUntouched(f.y, from * kSlots * bands, to * kSlots * bands))
          << "wrote outside templates " << from << " to " << to;
      EXPECT_TRUE(outsideUntouched(f.x, from * kSlots, to * kSlots));
      written.push_back(test::fnv1a(f.y));
      written.push_back(test::fnv1a(f.x));
      break;
  }
  EXPECT_TRUE(f.r == r || step == Step::ratio) << "changed the ratio it reads";
  EXPECT_TRUE(arrays.v == v && arrays.w == w && arrays.h == h) << "changed an input";
  return written;
}

template <Step kStep>
Written runKitStep(const char* choice, int n, const Layout& layout) {
  return runStep(kStep, choice, n, layout);
}

std::vector<VariantRow> kitVariantRows() {
  return {
      {"kitModelRatio", "avx2", kFeatureAvx2,
       [] { expectGenericBits<const char*>("generic", "avx2", runKitStep<Step::ratio>); }},
      {"updateKitActivations", "avx2", kFeatureAvx2,
       [] { expectGenericBits<const char*>("generic", "avx2", runKitStep<Step::activations>); }},
      {"accumulateKitTemplates", "avx2", kFeatureAvx2,
       [] { expectGenericBits<const char*>("generic", "avx2", runKitStep<Step::templates>); }},
  };
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Kit, KernelVariant, ::testing::ValuesIn(kitVariantRows()), variantRowName);

}  // namespace zent::dsp::variants
