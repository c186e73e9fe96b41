/*
 * Checks how foldChannels mixes separate input channels down to one or two outputs. A table sends
 * single frames of three to eight channels through both the mono and the stereo fold, and two
 * further tests cover a block of no frames and the float rounding of the six-channel fold.
 * Comparisons are exact, so even a reordered sum can fail them.
 */
#include <gtest/gtest.h>

#include <vector>

#include "engine/graph/fold.h"

namespace zent::engine {
namespace {

struct FoldCase {
  const char* name;
  std::vector<float> frame;  // one frame, one value per input channel
  float mono;
  float left;
  float right;
};

TEST(FoldChannels, OneFrameTable) {
  // Six and four channels are mixed, while the rows with three, five, seven and eight expect the
  // first two channels as left and right and the first alone as mono. For quad rear left, half of
  // 1 gives left 0.5, and the mean of 0.5 and 0 gives mono 0.25.
  const std::vector<FoldCase> cases = {
      {"5.1 centre only", {0, 0, 1, 0, 0, 0}, 1.0f, 0.70710677f, 0.70710677f},
      {"5.1 lfe only", {0, 0, 0, 1, 0, 0}, 0.0f, 0.0f, 0.0f},
      {"5.1 left only", {1, 0, 0, 0, 0, 0}, 0.70710677f, 1.0f, 0.0f},
      {"5.1 surrounds", {0, 0, 0, 0, 1, -1}, 0.0f, 0.70710677f, -0.70710677f},
      {"quad all full", {1, 1, 1, 1}, 1.0f, 1.0f, 1.0f},
      {"quad rear left", {0, 0, 1, 0}, 0.25f, 0.5f, 0.0f},
      {"three channels", {0.25f, -0.5f, 0.75f}, 0.25f, 0.25f, -0.5f},
      {"five channels", {0.5f, 0.25f, 1, 1, 1}, 0.5f, 0.5f, 0.25f},
      {"seven channels", {-1, 0.125f, 1, 1, 1, 1, 1}, -1.0f, -1.0f, 0.125f},
      {"eight channels", {0.75f, 0.5f, 1, 1, 1, 1, 1, 1}, 0.75f, 0.75f, 0.5f},
  };
  for (const auto& c : cases) {
    std::vector<const float*> in;
    // By reference, because the stored pointer must reach the value in the table; the address of a
    // loop copy would dangle.
    for (const float& v : c.frame) in.push_back(&v);
    const int channels = static_cast<int>(c.frame.size());
    // No row expects -9, so an output the fold leaves unwritten fails.
    float mono = -9, left = -9, right = -9;
    float* monoOut[2] = {&mono, nullptr};
    float* stereoOut[2] = {&left, &right};
    foldChannels(1, in.data(), channels, 1, monoOut);
    foldChannels(2, in.data(), channels, 1, stereoOut);
    EXPECT_EQ(mono, c.mono) << c.name;
    EXPECT_EQ(left, c.left) << c.name;
    EXPECT_EQ(right, c.right) << c.name;
  }
}

TEST(FoldChannels, ZeroFramesWritesNothing) {
  float in[6] = {1, 1, 1, 1, 1, 1};
  const float* channels[6] = {in, in + 1, in + 2, in + 3, in + 4, in + 5};
  float left = 7, right = 7;
  float* out[2] = {&left, &right};
  foldChannels(2, channels, 6, 0, out);
  EXPECT_EQ(left, 7.0f);
  EXPECT_EQ(right, 7.0f);
}

// The six-to-stereo fold runs in float in a fixed order: x = c2*k; l = c4*k + (c0 + x).
TEST(FoldChannels, SixToStereoKeepsItsFloatOrder) {
  const float c0 = 0.1f, c1 = 0.3f, c2 = 0.7f, c4 = 0.9f, c5 = 0.2f, lfe = 0.5f;
  const float* in[6] = {&c0, &c1, &c2, &lfe, &c4, &c5};
  float left, right;
  float* out[2] = {&left, &right};
  foldChannels(2, in, 6, 1, out);
  const float k = 0.70710677f;
  // Storing each step in a volatile float rounds it to float and keeps the compiler from fusing a
  // product and a sum into one operation with a single rounding, which could differ in the last
  // bit.
  volatile float x = c2 * k;
  volatile float a = c0 + x, b = x + c1;
  volatile float l1 = c4 * k, r1 = c5 * k;
  EXPECT_EQ(left, l1 + a);
  EXPECT_EQ(right, r1 + b);
}

}  // namespace
}  // namespace zent::engine
