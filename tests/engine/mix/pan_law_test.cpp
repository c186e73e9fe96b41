#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/mix/pan_law.h"

namespace zent::engine {
namespace {

uint64_t bitsOf(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// A stretch whose position changes every frame gets, frame by frame, the
// bits of a one-frame constant stretch at that position (the scalar path),
// across chunk ends and sign changes, at the edges, with an exponent, with
// signed zeros in and out, added or stored; the memo ends on the last
// frame's gains.
TEST(PanLaw, ChangingPositionsGetEachFramesGains) {
  constexpr int32_t kFrames = 150;
  std::mt19937_64 engine(5);
  std::uniform_real_distribution<double> sample(-1.0, 1.0);
  std::vector<double> left(kFrames), right(kFrames), positions(kFrames);
  for (int32_t j = 0; j < kFrames; ++j) {
    left[j] = sample(engine);
    right[j] = sample(engine);
    positions[j] = -1.0 + 2.0 * j / (kFrames - 1);
  }
  for (const int32_t j : {3, 70, 71}) positions[j] = 0.0;
  positions[100] = -1e-30;
  positions[101] = 1.0;
  // Negative zeros on either side of the centre, alone and in pairs.
  for (const int32_t j : {3, 20, 21, 70, 120, 121}) left[j] = -0.0;
  for (const int32_t j : {3, 21, 71, 121, 122}) right[j] = -0.0;
  const struct {
    int32_t channels;
    double exponent;
    bool store;
  } laws[] = {{1, 1.0, false}, {1, 2.0, false}, {2, 1.0, false}, {1, 1.0, true}, {2, 1.0, true}};
  for (const auto& law : laws) {
    std::vector<double> gotL(kFrames, 0.5), gotR(kFrames, -0.25), wantL = gotL, wantR = gotR;
    for (const int32_t j : {20, 21, 120}) gotL[j] = gotR[j] = wantL[j] = wantR[j] = -0.0;
    const auto l = [&](int32_t j) { return left[j]; };
    const auto r = [&](int32_t j) { return right[j]; };
    PanMemo memo;
    const auto pan = [&](const double* at, bool constant, auto x, auto y, double* outL, double* outR, int32_t n,
                         PanMemo* m) {
      if (law.store) {
        panWith<true>(at, constant, law.channels, x, y, outL, outR, law.exponent, n, m);
      } else {
        panWith(at, constant, law.channels, x, y, outL, outR, law.exponent, n, m);
      }
    };
    pan(positions.data(), false, l, r, gotL.data(), gotR.data(), kFrames, &memo);
    for (int32_t j = 0; j < kFrames; ++j) {
      pan(positions.data() + j, true, [&](int32_t) { return left[j]; }, [&](int32_t) { return right[j]; },
          wantL.data() + j, wantR.data() + j, 1, nullptr);
    }
    for (int32_t j = 0; j < kFrames; ++j) {
      const std::string where = "frame " + std::to_string(j) + ", channels " + std::to_string(law.channels) +
                                ", exponent " + std::to_string(law.exponent) + ", store " + std::to_string(law.store);
      EXPECT_EQ(bitsOf(gotL[j]), bitsOf(wantL[j])) << where;
      EXPECT_EQ(bitsOf(gotR[j]), bitsOf(wantR[j])) << where;
    }
    double a, b;
    lawGains(static_cast<float>(positions[kFrames - 1]), law.channels, law.exponent, nullptr, a, b);
    EXPECT_TRUE(memo.valid);
    EXPECT_EQ(memo.gains[0], a);
    EXPECT_EQ(memo.gains[1], b);
  }
}

}  // namespace
}  // namespace zent::engine
