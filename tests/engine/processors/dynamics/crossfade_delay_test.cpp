// The look-ahead line's block writes and reads against the plain history:
// right after sample t is written, the read at delay D plus extra gives
// sample t - D - extra (0 before the start), rounded to the line's type.
#include "engine/processors/dynamics_parts.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace zent::dsp {
namespace {

struct BlockCase {
  int length;  // of the line, a power of two
  int delay;
  int extra;
  int block;   // samples per block
  int blocks;
};

// Delays from none to near the length less a block, blocks that do and do
// not divide the length, enough blocks to wrap the line several times.
constexpr BlockCase kCases[] = {
    {64, 0, 0, 32, 20},  {64, 0, 5, 7, 40},    {64, 3, 24, 32, 20},  {64, 20, 11, 1, 300},
    {256, 88, 0, 32, 40}, {256, 100, 89, 13, 90}, {8192, 4095, 89, 32, 600}, {8192, 0, 88, 31, 600},
};

template <typename Sample>
void runCase(const BlockCase& c) {
  std::mt19937 random(11);
  std::uniform_real_distribution<double> noise(-1.0, 1.0);
  const int total = c.block * c.blocks;
  std::vector<double> left(static_cast<size_t>(total)), right(static_cast<size_t>(total));
  for (int t = 0; t < total; ++t) {
    left[static_cast<size_t>(t)] = noise(random);
    right[static_cast<size_t>(t)] = noise(random);
  }
  auto expected = [&](const std::vector<double>& x, int t) {
    const int from = t - c.delay - c.extra;
    return from < 0 ? 0.0 : static_cast<double>(static_cast<Sample>(x[static_cast<size_t>(from)]));
  };

  CrossfadeDelayOf<Sample> line;
  line.prepare(c.length, 48000.0);
  line.setTarget(c.delay);
  line.jumpToTarget();
  std::vector<double> outL(static_cast<size_t>(c.block)), outR(static_cast<size_t>(c.block));
  for (int start = 0; start < total; start += c.block) {
    ASSERT_FALSE(line.fading());
    line.writeBlock(left.data() + start, right.data() + start, c.block);
    line.readBlock(0, c.extra, outL.data(), c.block);
    line.readBlock(1, c.extra, outR.data(), c.block);
    line.skip(c.block);
    for (int l = 0; l < c.block; ++l) {
      ASSERT_EQ(outL[static_cast<size_t>(l)], expected(left, start + l)) << "sample " << start + l;
      ASSERT_EQ(outR[static_cast<size_t>(l)], expected(right, start + l)) << "sample " << start + l;
    }
  }
}

TEST(CrossfadeDelayBlocks, ReadWhatTheHistoryHeldDoubleLine) {
  for (const BlockCase& c : kCases) {
    SCOPED_TRACE(testing::Message() << "length " << c.length << " delay " << c.delay << " extra " << c.extra
                                    << " block " << c.block);
    runCase<double>(c);
  }
}

TEST(CrossfadeDelayBlocks, ReadWhatTheHistoryHeldFloatLine) {
  for (const BlockCase& c : kCases) {
    SCOPED_TRACE(testing::Message() << "length " << c.length << " delay " << c.delay << " extra " << c.extra
                                    << " block " << c.block);
    runCase<float>(c);
  }
}

}  // namespace
}  // namespace zent::dsp
