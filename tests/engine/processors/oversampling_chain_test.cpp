/*
 * Drives an oversampling chain up and straight back down, checking its delay, its gain for a
 * constant and its reset. Each check prepares a fresh chain with the stages and block length it
 * will use, then calls up and down in pairs, as down takes no input and works on what up left in
 * the chain.
 */
#include "engine/processors/oversampling_chain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace zent::dsp {
namespace {

// Peak position of an impulse sent round the chain in blocks of 64.
int roundTripDelay(int stages, double* peak) {
  OversamplingChain chain;
  chain.prepare(stages, 64);
  std::vector<double> in(512, 0.0), out(512, 0.0);
  in[10] = 1.0;
  for (int at = 0; at < 512; at += 64) {
    chain.up(in.data() + at, 64, stages);
    chain.down(64, stages, out.data() + at);
  }
  const auto best = std::max_element(out.begin(), out.end(), [](double a, double b) { return std::fabs(a) < std::fabs(b); });
  *peak = *best;
  // The impulse went in at sample 10, so a peak at 89 is a delay of 79, found one block after the
  // input.
  return static_cast<int>(best - out.begin()) - 10;
}

TEST(OversamplingChain, RoundTripsAreWholeSampleDelays) {
  const int expected[] = {79, 88, 92, 94};
  for (int stages = 1; stages <= 4; ++stages) {
    double peak = 0.0;
    EXPECT_EQ(roundTripDelay(stages, &peak), expected[stages - 1]) << stages;
    EXPECT_NEAR(peak, 1.0, 0.03) << stages;  // a band-limited impulse
  }
}

TEST(OversamplingChain, DcPassesAtUnity) {
  for (int stages = 1; stages <= 4; ++stages) {
    OversamplingChain chain;
    chain.prepare(stages, 128);
    std::vector<double> in(128, 1.0), out(128, 0.0);
    for (int block = 0; block < 4; ++block) {
      chain.up(in.data(), 128, stages);
      chain.down(128, stages, out.data());
    }
    // Only the last of 512 samples is checked, as the filters start from silence and must settle
    // first.
    EXPECT_NEAR(out[127], 1.0, 1e-3) << stages;
  }
}

TEST(OversamplingChain, ResetForgetsTheHistories) {
  OversamplingChain chain;
  chain.prepare(2, 32);
  std::vector<double> loud(32, 0.7), out(32, 0.0);
  chain.up(loud.data(), 32, 2);
  chain.down(32, 2, out.data());
  chain.reset();
  std::vector<double> quiet(32, 0.0);
  chain.up(quiet.data(), 32, 2);
  chain.down(32, 2, out.data());
  EXPECT_EQ(out, quiet);
}

}  // namespace
}  // namespace zent::dsp
