// The compressor's side-chain detector: its outputs must not depend on how
// the side chain is cut into chunks (single samples take the one-at-a-time
// path, longer chunks the wide one), across switches between the plain and
// the analytic form; and the analytic envelope of a sine must be its
// amplitude, channel by channel.
#include "engine/processors/channel/comp_detector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace zent::dsp {
namespace {

constexpr int kChunk = 128;

struct Outputs {
  std::vector<double> tL, tR, pL, pR;
};

// Runs the detector over the whole signal in chunks of the given sizes in
// turn, never across a multiple of kChunk; the form switches there, plain in
// every third stretch.
Outputs detect(const std::vector<double>& left, const std::vector<double>& right, const std::vector<int>& sizes) {
  CompDetector detector;
  std::string error;
  EXPECT_TRUE(detector.prepare(kChunk, error)) << error;
  const int total = static_cast<int>(left.size());
  Outputs o{std::vector<double>(total), std::vector<double>(total), std::vector<double>(total),
            std::vector<double>(total)};
  int at = 0;
  for (int turn = 0; at < total; ++turn) {
    const int edge = (at / kChunk + 1) * kChunk;
    const int n = std::min({sizes[turn % sizes.size()], edge - at, total - at});
    const bool analytic = (at / kChunk) % 3 != 2;
    detector.run(left.data() + at, right.data() + at, n, analytic, o.tL.data() + at, o.tR.data() + at,
                 o.pL.data() + at, o.pR.data() + at);
    at += n;
  }
  return o;
}

TEST(CompDetector, ChunkingDoesNotChangeABit) {
  std::mt19937 random(11);
  std::uniform_real_distribution<double> noise(-1.0, 1.0);
  const int total = 20 * kChunk + 37;
  std::vector<double> left(total), right(total);
  for (int i = 0; i < total; ++i) {
    left[i] = noise(random);
    right[i] = 0.25 * noise(random);
  }
  const Outputs reference = detect(left, right, {1});
  const std::vector<std::vector<int>> chunkings = {{128}, {4}, {5}, {3, 7, 64}, {2, 127, 1, 33}, {6, 9, 13}};
  for (const std::vector<int>& sizes : chunkings) {
    const Outputs o = detect(left, right, sizes);
    for (int i = 0; i < total; ++i) {
      SCOPED_TRACE("sample " + std::to_string(i) + ", first chunk size " + std::to_string(sizes[0]));
      ASSERT_EQ(o.tL[i], reference.tL[i]);
      ASSERT_EQ(o.tR[i], reference.tR[i]);
      ASSERT_EQ(o.pL[i], reference.pL[i]);
      ASSERT_EQ(o.pR[i], reference.pR[i]);
    }
  }
}

TEST(CompDetector, AnalyticEnvelopeOfASineIsItsAmplitude) {
  struct Case {
    double cycles;  // per sample
    double amplitudeL, amplitudeR;
  };
  for (const Case& c : {Case{0.125, 0.8, 0.3}, Case{0.25, 0.05, 1.0}, Case{0.2, 0.5, 0.0}}) {
    const int total = 8 * kChunk;
    std::vector<double> left(total), right(total);
    for (int i = 0; i < total; ++i) {
      const double phase = 2.0 * std::numbers::pi * c.cycles * i;
      left[i] = c.amplitudeL * std::sin(phase);
      right[i] = c.amplitudeR * std::cos(phase);
    }
    CompDetector detector;
    std::string error;
    ASSERT_TRUE(detector.prepare(kChunk, error));
    std::vector<double> tL(kChunk), tR(kChunk), pL(kChunk), pR(kChunk);
    for (int at = 0; at < total; at += kChunk) {
      detector.run(left.data() + at, right.data() + at, kChunk, true, tL.data(), tR.data(), pL.data(), pR.data());
      if (at == 0) continue;  // the history fills during the first chunk
      for (int l = 0; l < kChunk; ++l) {
        EXPECT_NEAR(tL[l], c.amplitudeL, 0.01 * c.amplitudeL + 1e-12);
        EXPECT_NEAR(tR[l], c.amplitudeR, 0.01 * c.amplitudeR + 1e-12);
        EXPECT_NEAR(pL[l], 0.5 * tL[l] * tL[l], 1e-12);
        EXPECT_NEAR(pR[l], 0.5 * tR[l] * tR[l], 1e-12);
      }
    }
  }
}

}  // namespace
}  // namespace zent::dsp
