// Conversions of a fixed signal hashed against hashes taken once: the
// converter's kernels must keep giving exactly the same bits, for exact and
// interpolating banks in both directions and for varispeed reads.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/foundations/resample/resample.h"
#include "tests/support/bit_hash.h"

namespace zent::engine::src {
namespace {

// The pinned hashes depend on this signal as much as on the converter, so a changed coefficient
// here invalidates them. The seed sets the first sine's frequency and the second's phase: seeds 0,
// 1 and 2 give 0.031, 0.062 and 0.093 radians per frame.
std::vector<float> input(uint64_t frames, int seed) {
  std::vector<float> x(frames);
  for (uint64_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i);
    x[i] = static_cast<float>(0.4 * std::sin(0.031 * t * (seed + 1)) + 0.3 * std::sin(0.7 * t + seed) +
                              0.1 * std::cos(2.9 * t));
  }
  return x;
}

uint64_t convertHash(double from, double to) {
  const std::vector<float> left = input(20011, 0), right = input(19000, 1);
  std::vector<std::vector<float>> out;
  // EXPECT rather than ASSERT, because a failing ASSERT returns without a value and this function
  // must return one.
  EXPECT_TRUE(convertAll({{left.data(), left.size()}, {right.data(), right.size()}}, out, from, to));
  uint64_t hash = test::kFnvStart;
  // Each channel's hash starts from the previous one, so a single number covers both channels and
  // their order.
  for (const std::vector<float>& channel : out) hash = test::fnv1a(channel, hash);
  return hash;
}

TEST(ResampleHash, ConversionsArePinned) {
  const struct {
    double from, to;
    uint64_t hash;
  } cases[] = {{96000, 44100, 0xbee26df409b1da9bull}, {44100, 48000, 0x6252b54235d3f891ull}, {48000, 44100, 0xfcd022c0aa043a83ull},
               {44100, 96000, 0x924683f3e42a1f9cull}, {48000, 47999.5, 0x3d34f1f2f0cb014dull}, {22050, 192000, 0x8b6982ec1f587f8full}};
  for (const auto& c : cases) {
    const uint64_t h = convertHash(c.from, c.to);
    EXPECT_EQ(h, c.hash) << c.from << " to " << c.to << " hashes to 0x" << std::hex << h;
  }
}

TEST(ResampleHash, VarispeedReadsArePinned) {
  const std::vector<float> in = input(30000, 2);
  // Output i reads the input at i * speed + start. From -40.5 at speed 1.7, outputs 0 to 23 lie
  // before the first sample (23 * 1.7 - 40.5 = -1.4) and output 24 is the first inside, at 0.3.
  const struct {
    double speed, start;
    uint64_t hash;
  } cases[] = {{0.5, 10.25, 0xbee0a5a5090ca6fdull}, {1.0, 3.0, 0x434cead98034c489ull}, {1.7, -40.5, 0x12349140d520ef5cull}, {3.3, 100.0, 0xeeb66da79d10da29ull}};
  for (const auto& c : cases) {
    std::vector<float> out(8000);
    ASSERT_TRUE(resampleAt(in.data(), in.size(), out.size(), out.data(), c.speed, c.start));
    const uint64_t h = test::fnv1a(out);
    EXPECT_EQ(h, c.hash) << "speed " << c.speed << " hashes to 0x" << std::hex << h;
  }
}

}  // namespace
}  // namespace zent::engine::src
