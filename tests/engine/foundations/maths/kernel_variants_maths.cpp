// The maths kernels' variants: the block forms of sin, cos, exp, log and tanh,
// and the scalar tanh, asin and atan2 compiled with fused multiply-add.
#include <cmath>
#include <vector>

#include "engine/foundations/maths/fma_forms.h"
#include "engine/foundations/maths/kernel_choice.h"
#include "engine/foundations/maths/vector_maths.h"
#include "tests/engine/foundations/maths/kernel_variants.h"

namespace zent::dsp::variants {

namespace {

using namespace zent::maths;

using Block = void (*)(const double*, int, double*);
using SinCos = void (*)(const double*, int, double*, double*);

// The arguments of a block: how far they spread and whether only positive
// ones mean anything.
struct Arguments {
  // The largest magnitude asked for. runUnary reads this field alone, and positive matters just to
  // runBlock.
  double range;
  bool positive;
};

// The arguments are a template parameter because a run function's signature has room for only the
// kernel, n and layout. A reference parameter needs an object with static storage, which the
// constants at namespace scope below have.
template <const Arguments& kArguments>
Written runBlock(Block kernel, int n, const Layout& layout) {
  const auto x = placedValues<double>(n, layout.in, kArguments.range, layout, static_cast<uint64_t>(n) + 1,
                                      kArguments.positive);
  Placed<double> out(n, layout.out);
  const Kept kept({&x});
  {
    const Modes modes(layout.flushing);
    kernel(x.data(), n, out.data());
  }
  kept.check({&out});
  Written written;
  append(written, out);
  return written;
}

// A separate run because the kernel fills two outputs in one call. The sines are recorded before
// the cosines.
Written runSinCos(SinCos kernel, int n, const Layout& layout) {
  const auto x = placedValues<double>(n, layout.in, 40.0, layout, static_cast<uint64_t>(n) + 1);
  Placed<double> s(n, layout.out), c(n, layout.out);
  const Kept kept({&x});
  {
    const Modes modes(layout.flushing);
    kernel(x.data(), n, s.data(), c.data());
  }
  kept.check({&s, &c});
  Written written;
  append(written, s);
  append(written, c);
  return written;
}

using Unary = double (*)(double);
using Binary = double (*)(double, double);

// n arguments spread over the binades where the fast paths work, and the
// awkward values where the layout asks.
template <const Arguments& kArguments>
Written runUnary(Unary f, int n, const Layout& layout) {
  const std::vector<double> x = values(n, 1.0, layout, static_cast<uint64_t>(n) + 7);
  // Drawn with a default Layout, so the awkward values a layout asks for go into x and not into
  // the exponent that spreads it.
  const std::vector<double> scale = values(n, 1.0, Layout{}, static_cast<uint64_t>(n) + 8, true);
  Written written;
  // Stays in force for the whole loop, so the arguments too are formed under the flushing mode,
  // unlike in the block runs. Both variants get the same arguments either way.
  const Modes modes(layout.flushing);
  // Even indices keep the full range and odd ones are shrunk towards zero. With range 20, x = 1
  // and scale = 0.5, an odd index gives 20 * 2^-20, about 1.9e-5.
  for (int i = 0; i < n; ++i) {
    // Magnitudes from kArguments.range times 2^-40 up to kArguments.range.
    const double a = x[i] * kArguments.range * (i % 2 == 0 ? 1.0 : std::exp2(-40.0 * scale[i]));
    appendValue(written, f(a));
  }
  return written;
}

// Only the first argument is scaled, by down to 2^-30, so the ratio of the two covers many
// binades: 1000 and 1000 with scale = 0.5 give a ratio of 2^-15.
Written runBinary(Binary f, int n, const Layout& layout) {
  const std::vector<double> y = values(n, 1e3, layout, static_cast<uint64_t>(n) + 9);
  const std::vector<double> x = values(n, 1e3, layout, static_cast<uint64_t>(n) + 10);
  const std::vector<double> scale = values(n, 1.0, Layout{}, static_cast<uint64_t>(n) + 11, true);
  Written written;
  const Modes modes(layout.flushing);
  for (int i = 0; i < n; ++i) appendValue(written, f(y[i] * std::exp2(-30.0 * scale[i]), x[i]));
  return written;
}

// A vector form (AVX2 or AVX-512) as a block kernel.
template <int (*Form)(const double*, int, double*)>
void formBlock(const double* x, int n, double* out) {
  // Drops the form's int result, so that its address fits the void Block type the portable kernels
  // have. Being a template parameter, the form needs no state here.
  Form(x, n, out);
}

// Written out by hand because formBlock fits forms with a single output.
void sinCosAvx2(const double* x, int n, double* s, double* c) { sinCosBlockAvx2(x, n, s, c); }

// The vector forms need both features; having AVX2 does not by itself imply fused multiply-add.
constexpr unsigned kVectorNeeds = kFeatureAvx2 | kFeatureFma;
constexpr unsigned kWideNeeds = kVectorNeeds | kFeatureAvx512f;
// A little over six turns of the circle to either side of zero.
constexpr Arguments kTrig{40.0, false};
// Passes both ends of the double range: exp overflows just below 710 and reaches zero a little
// below -745.
constexpr Arguments kExp{750.0, false};
// The logarithm is real for positive arguments alone, so this is the one set that asks for them.
constexpr Arguments kLog{1e6, true};
// Reaches just past 19, where tanh rounds to 1 in double precision.
constexpr Arguments kTanh{20.0, false};
// The shapers' tanh arguments: whole registers at most 1/8, where the
// series takes them, and the table past it.
constexpr Arguments kTanhSmall{0.2, false};
// The whole domain of asin, with its ends at -1 and 1.
constexpr Arguments kAsin{1.0, false};

}  // namespace

// The tanhBlockSmall rows run the same kernels as tanhBlock, with arguments small enough to reach
// the other path; the separate name tells which set failed. The scalar rows need just kFeatureFma.
std::vector<VariantRow> mathsVariantRows() {
  return {
      {"sinCosBlock", "avx2", kVectorNeeds,
       [] { expectGenericBits<SinCos>(sinCosBlockGeneric, sinCosAvx2, runSinCos); }},
      {"sinBlock", "avx2", kVectorNeeds,
       [] { expectGenericBits<Block>(sinBlockGeneric, formBlock<sinBlockAvx2>, runBlock<kTrig>); }},
      {"cosBlock", "avx2", kVectorNeeds,
       [] { expectGenericBits<Block>(cosBlockGeneric, formBlock<cosBlockAvx2>, runBlock<kTrig>); }},
      {"expBlock", "avx2", kVectorNeeds,
       [] { expectGenericBits<Block>(expBlockGeneric, formBlock<expBlockAvx2>, runBlock<kExp>); }},
      {"logBlock", "avx2", kVectorNeeds,
       [] { expectGenericBits<Block>(logBlockGeneric, formBlock<logBlockAvx2>, runBlock<kLog>); }},
      {"tanhBlock", "avx2", kVectorNeeds,
       [] { expectGenericBits<Block>(tanhBlockGeneric, formBlock<tanhBlockAvx2>, runBlock<kTanh>); }},
      {"tanhBlockSmall", "avx2", kVectorNeeds,
       [] { expectGenericBits<Block>(tanhBlockGeneric, formBlock<tanhBlockAvx2>, runBlock<kTanhSmall>); }},
      {"expBlock", "avx512", kWideNeeds,
       [] { expectGenericBits<Block>(expBlockGeneric, formBlock<expBlockAvx512>, runBlock<kExp>); }},
      {"logBlock", "avx512", kWideNeeds,
       [] { expectGenericBits<Block>(logBlockGeneric, formBlock<logBlockAvx512>, runBlock<kLog>); }},
      {"tanhBlock", "avx512", kWideNeeds,
       [] { expectGenericBits<Block>(tanhBlockGeneric, formBlock<tanhBlockAvx512>, runBlock<kTanh>); }},
      {"tanhBlockSmall", "avx512", kWideNeeds,
       [] { expectGenericBits<Block>(tanhBlockGeneric, formBlock<tanhBlockAvx512>, runBlock<kTanhSmall>); }},
      {"tanh", "fma", kFeatureFma, [] { expectGenericBits<Unary>(tanhPortable, tanhFma, runUnary<kTanh>); }},
      {"asin", "fma", kFeatureFma, [] { expectGenericBits<Unary>(asinPortable, asinFma, runUnary<kAsin>); }},
      {"atan2", "fma", kFeatureFma, [] { expectGenericBits<Binary>(atan2Portable, atan2Fma, runBinary); }},
  };
}

}  // namespace zent::dsp::variants
