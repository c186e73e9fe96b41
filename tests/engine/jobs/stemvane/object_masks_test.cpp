// The running median window and the object masks' edge cases.
#include "engine/jobs/stemvane/object_masks.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace zent::engine::jobs {
namespace {

TEST(MedianWindow, ReplacesAndStaysSorted) {
  MedianWindow w;
  EXPECT_EQ(w.median(), 0);
  // Seventeen replacements of a zero by 1..17 fill it.
  for (int i = 1; i <= 17; ++i) w.replace(0, i);
  EXPECT_EQ(w.median(), 9);
  // Duplicates: only the first equal value goes.
  w.replace(5, 9);
  w.replace(9, 20);
  std::array<double, 17> expected = {1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 20};
  EXPECT_EQ(w.values(), expected);
  // An outgoing value that is not among the first 16 takes the last one.
  w.replace(100, 0.5);
  expected = {0.5, 1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
  EXPECT_EQ(w.values(), expected);
  EXPECT_TRUE(std::is_sorted(w.values().begin(), w.values().end()));
}

TEST(ObjectMasks, SoftThreshold) {
  const struct {
    double share, mask;
  } cases[] = {{0.15, 0}, {0.1, 0}, {0.325, 0.325 * 0.5}, {0.5, 0.5}, {0.8, 0.8}};
  for (const auto& c : cases) EXPECT_NEAR(softThreshold(c.share), c.mask, 1e-15) << c.share;
}

TEST(ObjectMasks, CrossoverBands) {
  EXPECT_DOUBLE_EQ(1 - raisedCosineStep(160, 120, 200), 0.5);  // low at 160 Hz
  EXPECT_DOUBLE_EQ(1 - raisedCosineStep(7000, 5000, 9000), 0.5);  // mid's fall at 7 kHz
  EXPECT_EQ(raisedCosineStep(120, 120, 200), 0);
  EXPECT_EQ(raisedCosineStep(200, 120, 200), 1);
}

TEST(ObjectMasks, SharesOfABin) {
  // A harmonic bin (q = 0) inside the centre band: with z = 1 all of it is
  // centre harmonic, with z = 0 all of it other harmonic.
  BinMasks centred = binMasks(1, 0, 1, 0, 1);
  EXPECT_EQ(centred.mask[2], 1);
  EXPECT_EQ(centred.mask[3], 0);
  BinMasks side = binMasks(1, 0, 0, 0, 1);
  EXPECT_EQ(side.mask[2], 0);
  EXPECT_EQ(side.mask[3], 1);
  // Silence: no shares at all; and mask 4 never passes 1.
  EXPECT_EQ(binMasks(0, 0, 0, 1, 0).mask[4], 0);
  for (double z : {0.0, 0.5, 0.9, 1.0})
    for (double low : {0.0, 0.3, 1.0}) EXPECT_LE(binMasks(0.6, 0.4, z, low, 0.7).mask[4], 1.0);
}

// Identical channels give a centre measure of 1: a 1 kHz bin of a centred
// tone lands in mask 2. A click frame in silence is all percussive.
TEST(ObjectMasks, CentreMeasureAndClick) {
  const int N = 64, B = N / 2 + 1;
  const double rate = 64 * 1000.0 / 4;  // bin 4 at 1 kHz
  ObjectMasks masks(N, rate);
  std::vector<double> zero(B, 0.0), steady(B, 0.0);
  steady[4] = 2;  // power of the tone, summed over both channels
  for (int t = 0; t < 17; ++t) masks.advance(zero.data(), steady.data());
  std::vector<double> re(B, 0.0), im(B, 0.0), out(B);
  re[4] = 1;
  masks.masks(2, steady.data(), re.data(), im.data(), re.data(), im.data(), out.data());
  EXPECT_EQ(out[4], 1);

  ObjectMasks fresh(N, rate);
  std::vector<double> click(B, 1.0);
  fresh.advance(zero.data(), click.data());  // one frame of 17 holds the click
  fresh.masks(0, click.data(), re.data(), im.data(), nullptr, nullptr, out.data());
  for (int k = 0; k < B; ++k) EXPECT_EQ(out[k], 1) << k;
}

}  // namespace
}  // namespace zent::engine::jobs
