// The transforms' outputs on fixed inputs hashed against hashes taken once,
// for every size from 2 to 16384 points: a faster kernel must give exactly
// the same bits (fft_test also runs with the portable kernels, so both code
// paths meet the same hashes).
#include <gtest/gtest.h>

#include <algorithm>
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

// An array whose first value lies `offset` doubles past a cache-line
// boundary, so the transforms meet every placement a caller's buffer can have.
class Placed {
 public:
  Placed(size_t size, int offset) : storage_(size + 8), size_(size), offset_(offset) {}
  template <typename Iterator>
  Placed(Iterator first, Iterator last, int offset) : Placed(static_cast<size_t>(last - first), offset) {
    std::copy(first, last, data());
  }

  double* data() { return storage_.data() + offset_; }
  double& front() { return data()[0]; }
  double& back() { return data()[size_ - 1]; }
  uint64_t hash(uint64_t into) { return test::fnv1a(data(), size_ * sizeof(double), into); }

 private:
  AlignedDoubles storage_;
  size_t size_;
  int offset_;
};

uint64_t hashAllSizes(Kind kind, int offset) {
  uint64_t hash = test::kFnvStart;
  for (int n = 2; n <= 16384; n *= 2) {
    const std::vector<double> x0 = input(n, 0), x1 = input(n, 1);
    Placed re(x0.begin(), x0.end(), offset), im(x1.begin(), x1.end(), offset);
    if (kind == Kind::ComplexForward || kind == Kind::ComplexInverse) {
      Fft plan(n);
      if (kind == Kind::ComplexForward) plan.forward(re.data(), im.data());
      if (kind == Kind::ComplexInverse) plan.inverse(re.data(), im.data());
      hash = im.hash(re.hash(hash));
      continue;
    }
    RealFft plan(n);
    const size_t bins = static_cast<size_t>(n / 2 + 1);
    if (kind == Kind::RealForward) {
      Placed binsRe(bins, offset), binsIm(bins, offset);
      plan.forward(re.data(), binsRe.data(), binsIm.data());
      hash = binsIm.hash(binsRe.hash(hash));
    } else {
      Placed binsRe(x0.begin(), x0.begin() + n / 2 + 1, offset), binsIm(x1.begin(), x1.begin() + n / 2 + 1, offset);
      binsIm.front() = binsIm.back() = 0.0;
      Placed out(static_cast<size_t>(n), offset);
      plan.inverse(binsRe.data(), binsIm.data(), out.data());
      hash = out.hash(hash);
    }
  }
  return hash;
}

// The same bits wherever the caller's arrays start: 0 is a cache-line
// boundary, 2 the usual placement of a std::vector.
TEST(FftHash, EveryTransformIsPinned) {
  const struct {
    Kind kind;
    uint64_t hash;
  } cases[] = {{Kind::ComplexForward, 0x410ad60c00aaf2a3ull},
               {Kind::ComplexInverse, 0x92f17a1590401a04ull},
               {Kind::RealForward, 0xad914308d7855364ull},
               {Kind::RealInverse, 0x6ecece62e38c8516ull}};
  for (const int offset : {0, 1, 2, 5}) {
    for (const auto& c : cases) {
      const uint64_t h = hashAllSizes(c.kind, offset);
      EXPECT_EQ(h, c.hash) << "transform " << static_cast<int>(c.kind) << " with arrays " << offset
                           << " doubles past a cache line hashes to 0x" << std::hex << h;
    }
  }
}

}  // namespace
}  // namespace zent::dsp
