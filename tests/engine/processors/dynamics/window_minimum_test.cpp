// The limiter's block-decomposed window minimum against the monotonic deque
// it stands in for, used as the limiter uses it: pushes at consecutive
// times with expiry time - window, windows that grow and shrink between
// blocks, clears, and the front retimed where only the top value is held.
#include "engine/processors/dynamics/window_minimum.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "engine/processors/dynamics/peak_core.h"

namespace zent::dsp {
namespace {

struct Mix {
  const char* name;
  double tops;    // share of values exactly 1 (the limiter's target with no peak)
  int levels;     // other values from this many levels (ties), 0 for any in (0, 1)
  double change;  // chance that a block comes with a new window
  double above;   // share of values just above 1 (a blend's rounding can land there)
};

TEST(WindowMinimum, GivesTheDequesMinimaBitForBit) {
  constexpr int kLongest = 300;
  const double above = std::nextafter(1.0, 2.0);
  for (const Mix& mix :
       {Mix{"ties", 0.4, 4, 0.05, 0.002}, Mix{"any", 0.5, 0, 0.05, 0.002}, Mix{"mostly top", 0.95, 3, 0.1, 0.002},
        Mix{"no top", 0.0, 0, 0.2, 0.002}, Mix{"above the top", 0.6, 2, 0.05, 0.3}}) {
    std::mt19937 gen(21);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    SlidingMinimum deque;
    deque.prepare(1024);
    WindowMinimum blocks;
    blocks.prepare(kLongest);
    int window = 96;
    double time = 0.0;
    std::vector<double> values(128), expected(128), got(128);
    for (int round = 0; round < 3000; ++round) {
      const double op = unit(gen);
      if (op < 0.02) {
        deque.clear();
        blocks.clear();
      } else if (op < 0.1 && deque.holdsOnly(1.0)) {
        time += 1 + static_cast<int>(unit(gen) * 300);
        deque.retimeFront(time - 1.0);
        blocks.holdTop(1.0);
      } else {
        if (unit(gen) < mix.change) window = std::array{1, 2, 7, 96, 98, 200, kLongest}[round % 7];
        const int n = 1 + static_cast<int>(unit(gen) * 128) % 128;
        for (int i = 0; i < n; ++i) {
          const double u = unit(gen);
          if (u < mix.tops) {
            values[i] = 1.0;
          } else if (u < mix.tops + mix.above) {
            values[i] = above;
          } else {
            const double v = unit(gen);
            values[i] = mix.levels > 0 ? std::ceil(v * mix.levels) / (mix.levels + 1) : v;
          }
          expected[i] = deque.push(time, values[i], time - window);
          time += 1.0;
        }
        blocks.pushBlock(values.data(), n, window, got.data());
        for (int i = 0; i < n; ++i) {
          ASSERT_EQ(std::memcmp(&got[i], &expected[i], sizeof(double)), 0)
              << mix.name << " round " << round << " i " << i << " window " << window << ": " << got[i] << " vs "
              << expected[i];
        }
      }
      ASSERT_EQ(blocks.holdsOnly(1.0), deque.holdsOnly(1.0)) << mix.name << " round " << round;
    }
  }
}

}  // namespace
}  // namespace zent::dsp
