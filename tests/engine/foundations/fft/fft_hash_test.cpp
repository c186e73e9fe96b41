// The transforms' outputs on fixed inputs hashed against hashes taken once,
// for every size from 2 to 16384 points: a faster kernel must give exactly
// the same bits (fft_test also runs with the portable kernels, so both code
// paths meet the same hashes).
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/foundations/fft/fft.h"
#include "tests/support/bit_hash.h"

namespace zent::dsp {
namespace {

std::vector<double> input(int n, int seed) {
  std::vector<double> x(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) x[static_cast<size_t>(i)] = std::sin(0.37 * i * (seed + 1)) + 0.25 * std::cos(1.9 * i + seed);
  return x;
}

enum class Kind { ComplexForward, ComplexInverse, RealForward, RealInverse };

uint64_t hashAllSizes(Kind kind) {
  uint64_t hash = test::kFnvStart;
  for (int n = 2; n <= 16384; n *= 2) {
    std::vector<double> re = input(n, 0), im = input(n, 1);
    if (kind == Kind::ComplexForward || kind == Kind::ComplexInverse) {
      Fft plan(n);
      if (kind == Kind::ComplexForward) plan.forward(re.data(), im.data());
      if (kind == Kind::ComplexInverse) plan.inverse(re.data(), im.data());
      hash = test::fnv1a(im, test::fnv1a(re, hash));
      continue;
    }
    RealFft plan(n);
    std::vector<double> binsRe(static_cast<size_t>(n / 2 + 1)), binsIm(static_cast<size_t>(n / 2 + 1));
    if (kind == Kind::RealForward) {
      plan.forward(re.data(), binsRe.data(), binsIm.data());
      hash = test::fnv1a(binsIm, test::fnv1a(binsRe, hash));
    } else {
      binsRe.assign(re.begin(), re.begin() + n / 2 + 1);
      binsIm.assign(im.begin(), im.begin() + n / 2 + 1);
      binsIm.front() = binsIm.back() = 0.0;
      std::vector<double> out(static_cast<size_t>(n));
      plan.inverse(binsRe.data(), binsIm.data(), out.data());
      hash = test::fnv1a(out, hash);
    }
  }
  return hash;
}

TEST(FftHash, EveryTransformIsPinned) {
  const struct {
    Kind kind;
    uint64_t hash;
  } cases[] = {{Kind::ComplexForward, 0x410ad60c00aaf2a3ull},
               {Kind::ComplexInverse, 0x92f17a1590401a04ull},
               {Kind::RealForward, 0xad914308d7855364ull},
               {Kind::RealInverse, 0x6ecece62e38c8516ull}};
  for (const auto& c : cases) {
    const uint64_t h = hashAllSizes(c.kind);
    EXPECT_EQ(h, c.hash) << "transform " << static_cast<int>(c.kind) << " hashes to 0x" << std::hex << h;
  }
}

}  // namespace
}  // namespace zent::dsp
