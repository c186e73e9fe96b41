// copyFinite: every finite sample copied bit for bit (-0 and subnormals
// included), NaNs and infinities as +0, at lengths that do and do not fill
// whole registers; a missing source gives zeros.
#include "engine/processors/signal.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <vector>

namespace zent::dsp {
namespace {

TEST(CopyFinite, KeepsFiniteSamplesAndZeroesTheRest) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  const double pool[] = {0.25,  -0.0, kNaN, 5e-324, -kInf, 1.7976931348623157e308, kInf, -3.5,
                         -kNaN, 0.0,  1e-300, -1e-310};
  constexpr int kPool = sizeof(pool) / sizeof(pool[0]);
  for (int frames : {0, 1, 2, 3, 7, 12}) {
    for (int shift = 0; shift < 3; ++shift) {
      SCOPED_TRACE(testing::Message() << frames << " frames from " << shift);
      std::vector<double> in(static_cast<size_t>(frames)), out(static_cast<size_t>(frames) + 1, 9.0);
      for (int i = 0; i < frames; ++i) in[static_cast<size_t>(i)] = pool[(i + shift) % kPool];
      copyFinite(in.data(), out.data(), frames);
      for (int i = 0; i < frames; ++i) {
        const double x = in[static_cast<size_t>(i)];
        const bool finite = x == x && x != kInf && x != -kInf;
        EXPECT_EQ(std::bit_cast<uint64_t>(out[static_cast<size_t>(i)]), std::bit_cast<uint64_t>(finite ? x : 0.0))
            << "sample " << i;
      }
      EXPECT_EQ(out[static_cast<size_t>(frames)], 9.0);  // nothing past the end
    }
  }
  std::vector<double> out(5, 9.0);
  copyFinite(nullptr, out.data(), 5);
  for (double v : out) EXPECT_EQ(std::bit_cast<uint64_t>(v), 0u);
}

}  // namespace
}  // namespace zent::dsp
