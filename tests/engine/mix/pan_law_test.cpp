#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "engine/mix/pan_law.h"

namespace zent::engine {
namespace {

// A stretch whose position changes every frame gets, frame by frame, the
// bits of a one-frame constant stretch at that position (the scalar path),
// across chunk ends and sign changes, at the edges and with an exponent;
// the memo ends on the last frame's gains.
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
  const struct {
    int32_t channels;
    double exponent;
  } laws[] = {{1, 1.0}, {1, 2.0}, {2, 1.0}};
  for (const auto& law : laws) {
    std::vector<double> gotL(kFrames, 0.5), gotR(kFrames, -0.25), wantL = gotL, wantR = gotR;
    const auto l = [&](int32_t j) { return left[j]; };
    const auto r = [&](int32_t j) { return right[j]; };
    PanMemo memo;
    panWith(positions.data(), false, law.channels, l, r, gotL.data(), gotR.data(), law.exponent, kFrames, &memo);
    for (int32_t j = 0; j < kFrames; ++j) {
      panWith(positions.data() + j, true, law.channels, [&](int32_t) { return left[j]; },
              [&](int32_t) { return right[j]; }, wantL.data() + j, wantR.data() + j, law.exponent, 1, nullptr);
    }
    for (int32_t j = 0; j < kFrames; ++j) {
      EXPECT_EQ(gotL[j], wantL[j]) << "frame " << j << ", channels " << law.channels << ", exponent " << law.exponent;
      EXPECT_EQ(gotR[j], wantR[j]) << "frame " << j << ", channels " << law.channels << ", exponent " << law.exponent;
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
